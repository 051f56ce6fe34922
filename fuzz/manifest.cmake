set(core ${PROJECT_SOURCE_DIR}/device/core)
set(packages ${PROJECT_SOURCE_DIR}/device/packages)
velmora_fuzzer(manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/manifest_fuzz.cpp ${packages}/plugin_manifest.cpp ${core}/json.cpp
          ${core}/text.cpp ${core}/paths.cpp ${core}/files.cpp ${core}/random.cpp ${core}/name_rules.cpp
          ${core}/device_info.cpp ${core}/system_paths.cpp
  FLAGS -DVORN_CPU_KIND=2 -D_FILE_OFFSET_BITS=64)
