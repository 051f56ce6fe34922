# Both catalog readers, one target per format from the same source.
set(core ${PROJECT_SOURCE_DIR}/device/core)
set(packages ${PROJECT_SOURCE_DIR}/device/packages)
set(catalog_core_sources ${core}/json.cpp ${core}/text.cpp ${core}/name_rules.cpp ${core}/version.cpp
    ${core}/hex.cpp ${core}/paths.cpp ${core}/device_info.cpp ${core}/files.cpp ${core}/random.cpp ${core}/system_paths.cpp)
velmora_fuzzer(vorn_catalog_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/catalog_fuzz.cpp ${packages}/catalog_model.cpp ${packages}/catalog_vorn.cpp
          ${catalog_core_sources}
  FLAGS -DCATALOG_FORMAT=1 -DVORN_CPU_KIND=2 -D_FILE_OFFSET_BITS=64)
velmora_fuzzer(openmpc_catalog_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/catalog_fuzz.cpp ${packages}/catalog_model.cpp ${packages}/catalog_openmpc.cpp
          ${catalog_core_sources}
  FLAGS -DCATALOG_FORMAT=2 -DVORN_CPU_KIND=2 -D_FILE_OFFSET_BITS=64)
