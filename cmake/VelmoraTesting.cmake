# GoogleTest is built from Debian's source package so the same tests build for
# every target, including the ARM ones that run under qemu-user.
set(VELMORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT TARGET GTest::gtest_main)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VELMORA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)

# Under wine a hung case costs this long at most; most cases take under a
# second there and the slowest honest ones about 6 s (a whole run at -j6),
# with room for a loaded machine. Slower cases name their own limit with
# SLOW_CASES "Suite.Case=seconds".
set(VELMORA_WINDOWS_TEST_TIMEOUT 60 CACHE STRING "Seconds one test case may take under wine")

# One GoogleTest program (LABELS select it with ctest -L); its cases are listed when the tests run, so
# discovery works the same natively and under an emulator.
function(velmora_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;LABELS;SLOW_CASES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  velmora_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Labels, a lock for programs whose cases share one system store, and the
  # time limits under wine are set after discovery: a list does not survive
  # the discovery script's argument parsing (only the first label would
  # arrive).
  set(after "")
  if(T_LABELS)
    string(APPEND after " LABELS \"${T_LABELS}\"")
  endif()
  if(T_LOCK)
    string(APPEND after " RESOURCE_LOCK ${T_LOCK}")
  endif()
  set(slow "")
  if(WIN32)
    string(APPEND after " TIMEOUT ${VELMORA_WINDOWS_TEST_TIMEOUT}")
    foreach(case IN LISTS T_SLOW_CASES)
      string(REPLACE "=" ";" parts "${case}")
      list(GET parts 0 case_name)
      list(GET parts 1 case_seconds)
      string(APPEND slow "  list(FIND ${name}_TESTS \"${case_name}\" at)\n  if(NOT at EQUAL -1)\n"
                         "    set_tests_properties(\"${case_name}\" PROPERTIES TIMEOUT ${case_seconds})\n  endif()\n")
    endforeach()
  endif()
  if(after)
    set(after_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_after.cmake)
    file(WRITE ${after_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${after})\n${slow}endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${after_file})
  endif()
endfunction()
