# Tessarel's worst-case block, against real time.
if(TARGET tessarel_dsp)
  velmora_bench(tessarel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tessarel_bench.cpp LIBS tessarel_dsp)
endif()
