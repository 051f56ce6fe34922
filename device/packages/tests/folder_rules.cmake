# The plugin folder rules and the ELF library check, over ELF files built here
# from one C source with the host's and Debian's ARM cross compilers.
find_program(VELMORA_FIXTURE_ARM32_CC arm-linux-gnueabihf-gcc)
find_program(VELMORA_FIXTURE_ARM64_CC aarch64-linux-gnu-gcc)
find_program(VELMORA_FIXTURE_X86_64_CC NAMES x86_64-linux-gnu-gcc)

set(elf_source ${CMAKE_CURRENT_LIST_DIR}/elf_fixture.c)
set(elf_dir ${CMAKE_CURRENT_BINARY_DIR}/elf_fixtures)
set(elf_outputs "")
set(elf_missing "")
# elf_fixture(<output name> <compiler variable> <flags...>)
function(elf_fixture output compiler)
  if(NOT ${compiler})
    set(elf_missing "${elf_missing} ${compiler}" PARENT_SCOPE)
    return()
  endif()
  add_custom_command(OUTPUT ${elf_dir}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${elf_dir}
    COMMAND ${${compiler}} -nostdlib -O1 ${ARGN} ${elf_source} -o ${elf_dir}/${output}
    DEPENDS ${elf_source}
    COMMENT "ELF fixture ${output}"
    VERBATIM)
  set(elf_outputs ${elf_outputs} ${elf_dir}/${output} PARENT_SCOPE)
endfunction()
elf_fixture(arm32.so VELMORA_FIXTURE_ARM32_CC -shared -fPIC)
elf_fixture(arm64.so VELMORA_FIXTURE_ARM64_CC -shared -fPIC)
elf_fixture(x86_64.so VELMORA_FIXTURE_X86_64_CC -shared -fPIC)
elf_fixture(arm32-exec VELMORA_FIXTURE_ARM32_CC -DFIXTURE_EXECUTABLE -no-pie -fno-pic)
elf_fixture(arm64-exec VELMORA_FIXTURE_ARM64_CC -DFIXTURE_EXECUTABLE -no-pie -fno-pic)
# Debian's compilers make PIE executables by default: those are ET_DYN.
elf_fixture(arm64-pie VELMORA_FIXTURE_ARM64_CC -DFIXTURE_EXECUTABLE -pie -fPIE)
add_custom_target(elf_fixtures DEPENDS ${elf_outputs})

velmora_test(folder_rules_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_rules_test.cpp
  LIBS vorn_packages LABELS packages)
add_dependencies(folder_rules_tests elf_fixtures)
target_compile_definitions(folder_rules_tests PRIVATE ELF_FIXTURE_DIR="${elf_dir}"
  ELF_FIXTURES_MISSING="${elf_missing}")
