# The zip reader against hand-made zips and against zips made by Info-ZIP zip,
# Python's zipfile and libzip's ziptool, built once by make_zips.py.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(zip_fixtures ${CMAKE_CURRENT_BINARY_DIR}/zip_fixtures)
add_custom_command(
  OUTPUT ${zip_fixtures}/manifest.tsv
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_zips.py ${zip_fixtures}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_zips.py
  COMMENT "Making zips with zip, zipfile and ziptool"
  VERBATIM)
add_custom_target(zip_fixtures DEPENDS ${zip_fixtures}/manifest.tsv)

set(zip_test_sources zip_reader_test.cpp)
# Our zlib declarations against the system's header, where that header is for this CPU.
include(CheckIncludeFileCXX)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  check_include_file_cxx(zlib.h VELMORA_HAVE_ZLIB_H)
  if(VELMORA_HAVE_ZLIB_H)
    list(APPEND zip_test_sources zlib_declarations_test.cpp)
  endif()
endif()
velmora_test(zip_reader_tests SOURCES ${zip_test_sources} LIBS vorn_packages LABELS packages)
add_dependencies(zip_reader_tests zip_fixtures)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " zip_emulator)
target_compile_definitions(zip_reader_tests PRIVATE
  ZIP_FIXTURES="${zip_fixtures}" ZIP_TESTS_PROGRAM="$<TARGET_FILE:zip_reader_tests>"
  ZIP_TESTS_EMULATOR="${zip_emulator}")
