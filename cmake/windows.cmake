# Windows x86_64 with Debian's mingw-w64 (posix threads). The libraries come
# from the prefix scripts/windows-libs builds; tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(VELMORA_MINGW_PREFIX /opt/velmora-mingw/current CACHE PATH "The cross-built libraries (scripts/windows-libs)")
if(NOT EXISTS ${VELMORA_MINGW_PREFIX}/READY)
  message(FATAL_ERROR "No cross-built libraries in ${VELMORA_MINGW_PREFIX}: run scripts/bootstrap")
endif()
# The real folder, so that the paths in its pkg-config files count as inside
# the find root.
file(REAL_PATH ${VELMORA_MINGW_PREFIX} mingw_prefix)
set(CMAKE_FIND_ROOT_PATH ${mingw_prefix} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${mingw_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Windows 10 and wide-character Win32 calls throughout.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
# The .exe files need no mingw DLLs beside them (libgcc, libstdc++, winpthread).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
