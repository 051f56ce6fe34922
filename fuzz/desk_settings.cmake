# The desktop's readers of its own files, which any program of the user can
# change: settings.json and the included-packages manifest.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_settings_files CONFIGURE_DEPENDS ${desk}/commands/*.h ${desk}/catalog/*.h ${desk}/packages/*.h
     ${desk}/base/log.* ${desk}/link/address.*)
set(desk_settings_common ${desk}/base/error.cpp ${desk}/packages/files.cpp ${desk}/packages/text.cpp
    ${desk}/base/log.cpp)

velmora_fuzzer(desk_settings_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_settings_fuzz.cpp ${desk}/commands/settings.cpp ${desk}/commands/args.cpp
          ${desk}/link/address.cpp ${desk_settings_common}
  DEPENDS ${desk_settings_files} ${desk}/commands/settings.cpp ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lsodium -lcrypto)

velmora_fuzzer(desk_bundled_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_bundled_manifest_fuzz.cpp ${desk}/catalog/bundled_manifest.cpp
          ${desk}/catalog/catalog_model.cpp ${desk}/catalog/catalog_json.cpp ${desk}/packages/codes.cpp
          ${desk}/packages/path_rules.cpp ${desk}/packages/url_rules.cpp ${desk}/packages/url.cpp
          ${desk}/packages/versions.cpp ${desk}/packages/manifest.cpp ${desk_settings_common}
  DEPENDS ${desk_settings_files} ${desk}/catalog/bundled_manifest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lsodium -licuuc -lcrypto)
