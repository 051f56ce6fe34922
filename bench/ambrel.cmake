# Ambrel's block cost against real time; --instructions N serves
# bench/plugin_instructions.sh.
if(TARGET ambrel_dsp)
  velmora_bench(ambrel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ambrel_bench.cpp LIBS ambrel_dsp mpchost_lib)
endif()
