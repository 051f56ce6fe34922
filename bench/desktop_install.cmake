# Installing a ~300 MB package onto a drive by cable (an ext4 loop image as
# root) against cp -r, sync, dd iflag=nocache and sha256sum of the same
# files on the same file system, in the same run.
if(TARGET velmora_desk_install)
  velmora_bench(desktop_install_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_install_bench.cpp
                LIBS velmora_desk_install)
endif()
