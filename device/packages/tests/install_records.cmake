# installed.json and the inventory of installed plugins.
velmora_test(install_records_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_records_test.cpp
  LIBS vorn_packages LABELS packages)
