# scan_sources over a generated tree of 2000 headers (about 100 MB) against
# clang's preprocessor over the same sources, in the same run.
if(TARGET velmora_desk_guard)
  velmora_bench(guard_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/guard_bench.cpp LIBS velmora_desk_guard)
endif()
