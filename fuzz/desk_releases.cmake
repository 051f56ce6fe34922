# The desktop's reader of the signed release list, with the built-in keys.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_releases_files CONFIGURE_DEPENDS ${desk}/catalog/*.h ${desk}/catalog/*.cpp ${desk}/base/log.*)

velmora_fuzzer(desktop_releases_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_releases_fuzz.cpp ${desk}/catalog/releases.cpp
          ${desk}/catalog/catalog_model.cpp ${desk}/catalog/catalog_json.cpp ${desk}/base/log.cpp
          ${desk}/packages/manifest.cpp ${desk}/packages/codes.cpp ${desk}/packages/files.cpp
          ${desk}/packages/path_rules.cpp ${desk}/packages/text.cpp ${desk}/packages/versions.cpp
          ${desk}/packages/url_rules.cpp ${desk}/packages/url.cpp ${desk}/base/error.cpp
  DEPENDS ${desk_releases_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lsodium -licuuc -lcrypto)

velmora_fuzzer(desk_cache_state_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_cache_state_fuzz.cpp ${desk}/catalog/cache_state.cpp
  DEPENDS ${desk_releases_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt)
