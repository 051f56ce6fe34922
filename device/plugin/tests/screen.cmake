# The MPC screen through mpchost with the plugin in-process (in private
# mount and network namespaces, as the other Manager tests). The cases carry
# a "screen." prefix so that `ctest -R screen` finds them.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " screen_emulator)
add_executable(velmora_screen_tests ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp)
target_link_libraries(velmora_screen_tests PRIVATE vorn_plugin mpchost_lib GTest::gtest_main)
velmora_warnings(velmora_screen_tests)
gtest_discover_tests(velmora_screen_tests TEST_PREFIX "screen." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES LABELS velmora)
target_compile_definitions(velmora_screen_tests PRIVATE
  VELMORA_TESTS_PROGRAM="$<TARGET_FILE:velmora_screen_tests>" VELMORA_TESTS_EMULATOR="${screen_emulator}")
# The screen layout in the plugin folder the build makes beside the library.
set(screen_plugin_folder "$<TARGET_FILE_DIR:velmora>/OLVOMPC - VST - Velmora")
target_compile_definitions(velmora_screen_tests PRIVATE
  VELMORA_PLUGIN_FOLDER="${screen_plugin_folder}" VELMORA_SKIN_SOURCE="${PROJECT_SOURCE_DIR}/device/plugin/assets")
if(NOT VELMORA_SCREEN_TSAN_BUILD)
  add_dependencies(velmora_screen_tests velmora)
endif()

# mpchost draws the layout as text, before any switch-on.
if(COMMAND mpchost_cli)
  set(check ${PROJECT_SOURCE_DIR}/tools/mpchost/tests/check_cli.cmake)
  mpchost_cli(velmora_skin ARGS "${screen_plugin_folder}/libvelmora.so" skin
    OUT "^tab 0 \"Status\"\n  0 \"Velmora\" = \"v0\\.3\\.7\"\n  1 \"Status\" = \"Starting\\.\\.\\.\"\n"
        "\ntab 1 \"List\"\n  42 \"Row Picture 1\" = \"81\"\n  26 \"Row 1\" = \"Starting\\.\\.\\.\"\n"
        "\ntab 2 \"Details\"\n" "\n  52 \"List Y\" = \"0\\.000\"\n" "\n  24 \"Remove\" = \"Off\"\n$"
    ABSENT "no parameter")
  mpchost_cli(velmora_skin_missing RC 1 ARGS "${screen_plugin_folder}/libvelmora.so" "skin /nonexistent/TUI.json"
    ERR "^mpchost: cannot read /nonexistent/TUI.json\n$")
  set_tests_properties(mpchost_cli.velmora_skin mpchost_cli.velmora_skin_missing PROPERTIES LABELS velmora)
endif()

# The concurrent run once more under ThreadSanitizer, which cannot share a
# build with AddressSanitizer: the sanitized x86_64 build configures this
# source tree again in <build>/screen-tsan with -fsanitize=thread, builds only
# this test program there, and runs that one case from it.
option(VELMORA_SCREEN_TSAN "Run the screen's concurrency test under ThreadSanitizer" ON)
if(VELMORA_SANITIZE AND VELMORA_SCREEN_TSAN AND NOT CMAKE_CROSSCOMPILING AND NOT VELMORA_SCREEN_TSAN_BUILD)
  include(ExternalProject)
  set(tsan_dir ${CMAKE_BINARY_DIR}/screen-tsan)
  set(tsan_flags "-fsanitize=thread -fno-omit-frame-pointer")
  ExternalProject_Add(velmora_screen_tsan
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${tsan_dir}
    CMAKE_CACHE_ARGS -DCMAKE_BUILD_TYPE:STRING=RelWithDebInfo -DVELMORA_SANITIZE:BOOL=OFF -DVELMORA_FUZZ:BOOL=OFF
                     -DVELMORA_BENCH:BOOL=OFF -DVELMORA_TESTS:BOOL=ON -DVELMORA_SCREEN_TSAN_BUILD:BOOL=ON
                     -DCMAKE_C_FLAGS:STRING=${tsan_flags} -DCMAKE_CXX_FLAGS:STRING=${tsan_flags}
                     -DCMAKE_EXE_LINKER_FLAGS:STRING=-fsanitize=thread
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${tsan_dir} --target velmora_screen_tests -j 4
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  add_test(NAME screen.tsan.ScreenThread.TextsWhileTheListsChange
    COMMAND ${tsan_dir}/device/plugin/tests/velmora_screen_tests --gtest_filter=ScreenThread.TextsWhileTheListsChange)
  set_tests_properties(screen.tsan.ScreenThread.TextsWhileTheListsChange PROPERTIES
    LABELS velmora ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endif()
