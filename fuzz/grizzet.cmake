set(crusher ${PROJECT_SOURCE_DIR}/plugins/crusher)
velmora_fuzzer(grizzet_fuzz SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/grizzet_fuzz.cpp ${VELMORA_FRAMEWORK_SOURCES}
  ${crusher}/grizzet.cpp ${crusher}/grizzet_params.cpp
  DEPENDS ${crusher}/grizzet.h)
