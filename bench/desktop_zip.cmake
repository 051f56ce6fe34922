# Checking a 20000-entry ~600 MB package the way an install by cable does,
# against Info-ZIP's `unzip -tq` of the same file, in the same run.
if(TARGET velmora_desk_packages)
  velmora_bench(desktop_zip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_zip_bench.cpp LIBS velmora_desk_packages)
endif()
