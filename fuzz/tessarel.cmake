set(tessarel_dir ${PROJECT_SOURCE_DIR}/plugins/harmonizer)
velmora_fuzzer(tessarel_fuzz SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tessarel_fuzz.cpp ${VELMORA_FRAMEWORK_SOURCES}
  ${tessarel_dir}/tessarel.cpp ${tessarel_dir}/tessarel_params.cpp
  ${tessarel_dir}/tessarel_voice.cpp ${tessarel_dir}/tessarel_scope.cpp
  DEPENDS ${tessarel_dir}/tessarel.h)
