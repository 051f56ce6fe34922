velmora_fuzzer(screen_text_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_text_fuzz.cpp ${PROJECT_SOURCE_DIR}/device/core/screen_rows.cpp
          ${PROJECT_SOURCE_DIR}/device/core/text.cpp ${PROJECT_SOURCE_DIR}/device/core/version.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/device/core/screen_rows.h)
