# HTTPS downloads against a loopback server on python3's ssl module, with a
# test CA that openssl makes at test time. The python3 is the build machine's,
# also for the ARM builds whose tests run under the emulator.
find_program(VELMORA_PYTHON3 python3)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " downloader_emulator)
velmora_test(downloader_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloader_test.cpp
  LIBS vorn_packages LABELS packages)
# A library with the six functions that refuses the protocol options.
add_library(downloader_old_curl MODULE ${CMAKE_CURRENT_LIST_DIR}/old_curl_stub.cpp)
set_target_properties(downloader_old_curl PROPERTIES PREFIX "")
velmora_warnings(downloader_old_curl)
add_dependencies(downloader_tests downloader_old_curl)
# The seams start this program again, one test each, with a fresh binding.
target_compile_definitions(downloader_tests PRIVATE
  DOWNLOADER_TESTS_PROGRAM="$<TARGET_FILE:downloader_tests>" DOWNLOADER_TESTS_EMULATOR="${downloader_emulator}"
  HTTPS_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/https_server.py" TEST_PYTHON3="${VELMORA_PYTHON3}"
  OLD_CURL_STUB="$<TARGET_FILE:downloader_old_curl>")

# Our libcurl declarations side by side with the system's curl.h
# (libcurl4-openssl-dev), which exists for the build machine only.
if(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  velmora_test(downloader_abi_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloader_abi_test.cpp
    LIBS vorn_packages LABELS packages)
endif()
