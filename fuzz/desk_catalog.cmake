# The desktop's catalog readers of outside input.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_catalog_files CONFIGURE_DEPENDS ${desk}/catalog/*.h ${desk}/catalog/*.cpp ${desk}/packages/manifest.*
     ${desk}/packages/text.*)

velmora_fuzzer(desk_catalog_sources_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_catalog_sources_fuzz.cpp ${desk}/catalog/sources.cpp
          ${desk}/packages/manifest.cpp ${desk}/packages/codes.cpp ${desk}/packages/files.cpp
          ${desk}/packages/path_rules.cpp ${desk}/packages/text.cpp ${desk}/base/error.cpp
  DEPENDS ${desk_catalog_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lsodium -lcrypto)

velmora_fuzzer(desktop_catalog_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_catalog_fuzz.cpp ${desk}/catalog/catalog_model.cpp
          ${desk}/catalog/catalog_json.cpp ${desk}/catalog/vorn_catalog.cpp ${desk}/catalog/openmpc_catalog.cpp
          ${desk}/packages/manifest.cpp ${desk}/packages/codes.cpp ${desk}/packages/files.cpp
          ${desk}/packages/path_rules.cpp ${desk}/packages/text.cpp ${desk}/packages/versions.cpp
          ${desk}/packages/url_rules.cpp ${desk}/packages/url.cpp ${desk}/base/error.cpp
  DEPENDS ${desk_catalog_files} ${desk}/packages/url_rules.h ${desk}/packages/url.h
          ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lsodium -licuuc -lcrypto)
