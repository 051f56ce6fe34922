velmora_bench(quellis_bench SOURCES quellis_bench.cpp LIBS quellis_dsp)
