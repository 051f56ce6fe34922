set(synth ${PROJECT_SOURCE_DIR}/plugins/synth)
velmora_fuzzer(quellis_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/quellis_fuzz.cpp ${VELMORA_FRAMEWORK_SOURCES}
          ${synth}/quellis.cpp ${synth}/quellis_params.cpp ${synth}/quellis_notes.cpp
          ${synth}/quellis_voice.cpp ${synth}/quellis_effects.cpp
  DEPENDS ${synth}/quellis.h)
