# Catalog installs against a loopback HTTPS server with a test CA (the
# catalog tests' server, which also serves files from a folder) onto folders
# standing in for drives. The system's python3 runs the server, also for the
# ARM builds whose tests run under the emulator.
find_program(VELMORA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
velmora_test(install_from_catalog_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_from_catalog_test.cpp
  LIBS vorn_packages LABELS packages)
target_compile_definitions(install_from_catalog_tests PRIVATE
  CATALOG_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/device/plugin/tests/catalog_server.py"
  CATALOG_TEST_PYTHON3="${VELMORA_SYSTEM_PYTHON3}")
