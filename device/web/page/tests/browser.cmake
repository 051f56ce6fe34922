# The page in headless Chromium (browser.mjs with playwright-core) against the
# device plugin in mpchost. Node and the browser run on the build machine only,
# so the test needs a native build; it skips at run time, with the reason, when
# /usr/bin/chromium, playwright-core (npm ci here), root or namespaces are missing.
find_program(PAGE_NODE node PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT CMAKE_CROSSCOMPILING AND PAGE_NODE)
  find_program(PAGE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  velmora_test(web_page_browser_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_test.cpp
               LIBS vorn_plugin mpchost_lib LABELS page)
  target_compile_definitions(web_page_browser_tests PRIVATE
    VELMORA_TESTS_PROGRAM="$<TARGET_FILE:web_page_browser_tests>" VELMORA_TESTS_EMULATOR=""
    PAGE_TEST_NODE="${PAGE_NODE}" PAGE_TEST_PYTHON3="${PAGE_PYTHON3}"
    PAGE_TEST_FOLDER="${CMAKE_CURRENT_LIST_DIR}" PAGE_WEB_FOLDER="${PROJECT_BINARY_DIR}/device/plugin/OLVOMPC - VST - Velmora/Content/web"
    PAGE_CLIENT_SCRIPT="${PROJECT_SOURCE_DIR}/device/web/tests/client/vorn_client.py"
    PACKAGE_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tools/mpchost/tests/package_server.py")
  # The test serves the page files the build copied into the plugin folder.
  add_dependencies(web_page_browser_tests velmora_page)
endif()
