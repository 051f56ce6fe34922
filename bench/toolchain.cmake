# The compiler archive's install against `tar -xJf` of the same stand-in.
if(TARGET velmora_desk_build AND TARGET velmora_standin_toolchain)
  velmora_bench(toolchain_install_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/toolchain_install_bench.cpp
                LIBS velmora_desk_build)
  add_dependencies(toolchain_install_bench velmora_standin_toolchain)
  target_compile_definitions(toolchain_install_bench PRIVATE
    STANDIN_ARCHIVE="${CMAKE_BINARY_DIR}/tests/fixtures/toolchain/zig-x86_64-linux-0.17.1.tar.xz")
endif()
