# The device plugin's audio callback against the framework's test synthesizer.
if(TARGET vorn_plugin AND TARGET mpc_test_synth)
  velmora_bench(velmora_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/velmora_bench.cpp
    LIBS vorn_plugin mpc_test_synth)
  if(TARGET testkit_rt)
    target_link_libraries(velmora_bench PRIVATE testkit_rt)
    target_compile_definitions(velmora_bench PRIVATE VELMORA_BENCH_COUNTS=1)
  endif()
endif()
