# The package rules over crafted zip directories and small zips.
velmora_test(package_checks_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_checks_test.cpp
  LIBS vorn_packages LABELS packages)
