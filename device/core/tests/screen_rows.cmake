# The screen's rows, pages, texts and the List pad gesture, as tables. The
# cases carry a "screen." prefix so that `ctest -R screen` finds them.
add_executable(screen_rows_tests ${CMAKE_CURRENT_LIST_DIR}/screen_rows_test.cpp)
target_link_libraries(screen_rows_tests PRIVATE vorn_core GTest::gtest_main)
velmora_warnings(screen_rows_tests)
gtest_discover_tests(screen_rows_tests TEST_PREFIX "screen." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES LABELS core)
