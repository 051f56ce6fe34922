# The compiler archives' table as a build given the stand-in archive's
# digest and size for x86_64-linux makes it.
#   cmake -DARCHIVE=... -DTEMPLATE=... -DOUT=... -P standin_archives.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../toolchain/zig_archives.cmake)
file(SHA256 ${ARCHIVE} VELMORA_ZIG_X86_64_LINUX_SHA256)
file(SIZE ${ARCHIVE} VELMORA_ZIG_X86_64_LINUX_SIZE)
velmora_zig_archives(${TEMPLATE} ${OUT})
