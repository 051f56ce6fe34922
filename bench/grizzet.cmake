velmora_bench(grizzet_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/grizzet_bench.cpp
  LIBS grizzet_dsp mpchost_lib)
