# The update check's readers: version texts and update-check.json.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
velmora_fuzzer(desktop_update_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_update_fuzz.cpp ${desk}/catalog/update_version.cpp
          ${desk}/base/error.cpp
  DEPENDS ${desk}/catalog/update_check.h ${desk}/catalog/update_version.cpp ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt)
