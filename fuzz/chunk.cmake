velmora_fuzzer(chunk_fuzz SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/chunk_fuzz.cpp ${VELMORA_FRAMEWORK_SOURCES}
  ${PROJECT_SOURCE_DIR}/plugins/framework/tests/test_synth.cpp)
