# The check of a built plugin folder: library bytes and screen files of any content.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_built_plugin_files CONFIGURE_DEPENDS ${desk}/github/*.h ${desk}/github/*.cpp ${desk}/github/build/*
     ${desk}/packages/*.h ${desk}/base/error.* ${desk}/base/progress.*)
velmora_fuzzer(desk_built_plugin_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_built_plugin_fuzz.cpp ${desk}/github/elf_check.cpp
          ${desk}/github/project.cpp ${desk}/github/link.cpp ${desk}/github/archive.cpp ${desk}/github/review.cpp
          ${desk}/github/build/build_log.cpp ${desk}/base/progress.cpp ${desk}/packages/files.cpp
          ${desk}/packages/text.cpp ${desk}/packages/entry_names.cpp ${desk}/packages/cp437.cpp ${desk}/packages/url.cpp
          ${desk}/packages/url_rules.cpp ${desk}/packages/path_rules.cpp ${desk}/base/error.cpp
          ${desk}/base/log.cpp
  DEPENDS ${desk_built_plugin_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -licuuc -larchive -lsodium -lcrypto)
