# The process runner, with real programs and scripts in a temporary folder.
velmora_test(process_runner_tests SOURCES process_runner_test.cpp LIBS vorn_core LABELS core)
