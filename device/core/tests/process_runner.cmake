# The process runner, with real programs and scripts in a temporary folder.
velmora_test(process_runner_tests SOURCES process_runner_test.cpp LIBS vorn_core LABELS core)
# The ARM builds run under an emulator that cannot start threads here; the
# test of parallel calls then skips.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
target_compile_definitions(process_runner_tests PRIVATE PROCESS_RUNNER_EMULATOR="${emulator}")
