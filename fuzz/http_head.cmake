set(core ${PROJECT_SOURCE_DIR}/device/core)
velmora_fuzzer(http_head_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_head_fuzz.cpp ${PROJECT_SOURCE_DIR}/device/web/http_request.cpp
          ${core}/text.cpp ${core}/json.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/device/web/http_request.h ${core}/text.h ${core}/json.h)
