# The desktop's package readers of outside input. libstdc++'s std::expected
# needs a newer clang than Debian's, hence expected_compat.h.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
set(desk_packages ${desk}/packages)
file(GLOB desk_package_files CONFIGURE_DEPENDS ${desk_packages}/*.h ${desk_packages}/*.cpp ${desk}/base/error.*)
set(desk_fuzz_flags -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h)

velmora_fuzzer(desk_plugin_json_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_plugin_json_fuzz.cpp ${desk_packages}/manifest.cpp
          ${desk_packages}/codes.cpp ${desk_packages}/files.cpp ${desk_packages}/path_rules.cpp
          ${desk_packages}/text.cpp ${desk}/base/error.cpp
  DEPENDS ${desk_package_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_fuzz_flags}
  LIBS -lfmt -lsodium -lcrypto)

velmora_fuzzer(desk_https_url_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_https_url_fuzz.cpp ${desk_packages}/url_rules.cpp
          ${desk_packages}/url.cpp ${desk_packages}/text.cpp
  DEPENDS ${desk_package_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_fuzz_flags}
  LIBS -lfmt -licuuc)

velmora_fuzzer(desk_versions_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_versions_fuzz.cpp ${desk_packages}/versions.cpp ${desk_packages}/text.cpp
  DEPENDS ${desk_package_files})

velmora_fuzzer(desktop_zip_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_zip_fuzz.cpp ${desk_packages}/zip_open.cpp
          ${desk_packages}/zip_records.cpp ${desk_packages}/zip_validate.cpp ${desk_packages}/package_check.cpp
          ${desk_packages}/entry_names.cpp ${desk_packages}/cp437.cpp ${desk_packages}/manifest.cpp
          ${desk_packages}/elf_check.cpp
          ${desk_packages}/codes.cpp ${desk_packages}/files.cpp ${desk_packages}/path_rules.cpp
          ${desk_packages}/versions.cpp ${desk_packages}/text.cpp ${desk}/base/error.cpp
  DEPENDS ${desk_package_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_fuzz_flags}
  LIBS -lfmt -lsodium -licuuc -lzip -lcrypto)
