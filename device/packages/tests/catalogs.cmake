# The catalog model and both catalog readers.
velmora_test(catalog_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalog_model_test.cpp ${CMAKE_CURRENT_LIST_DIR}/catalog_vorn_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/catalog_openmpc_test.cpp
  LIBS vorn_packages LABELS packages)
