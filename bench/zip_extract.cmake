# Unpacking a ~100 MB package: our zip reader with the package rules against
# Info-ZIP's unzip onto the same file system, in the same run.
if(TARGET vorn_packages)
  velmora_bench(zip_extract_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_extract_bench.cpp LIBS vorn_packages)
endif()
