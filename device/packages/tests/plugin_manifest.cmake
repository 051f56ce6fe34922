# plugin.json, mpc-plugin.json, plugin-meta.xml and version.xml.
velmora_test(plugin_manifest_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_manifest_test.cpp
  LIBS vorn_packages LABELS packages)
