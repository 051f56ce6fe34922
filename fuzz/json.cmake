velmora_fuzzer(json_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_fuzz.cpp ${PROJECT_SOURCE_DIR}/device/core/json.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/device/core/json.h)
