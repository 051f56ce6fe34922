# An install's swap record as a drive holds it.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
velmora_fuzzer(desk_swap_record_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_swap_record_fuzz.cpp ${desk}/packages/backup_names.cpp
          ${desk}/packages/text.cpp ${desk}/packages/files.cpp ${desk}/base/error.cpp ${desk}/base/log.cpp
  DEPENDS ${desk}/packages/install.h ${desk}/packages/backup_names.cpp ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lcrypto)
