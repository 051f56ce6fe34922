# The web server's start and stop through the Manager, inside private mount
# and network namespaces, where port 8770 itself is free.
velmora_test(web_lifecycle_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_lifecycle_test.cpp LIBS vorn_plugin
  LABELS web)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " web_lifecycle_emulator)
target_compile_definitions(web_lifecycle_tests PRIVATE
  VELMORA_TESTS_PROGRAM="$<TARGET_FILE:web_lifecycle_tests>" VELMORA_TESTS_EMULATOR="${web_lifecycle_emulator}")
