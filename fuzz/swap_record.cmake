set(core ${PROJECT_SOURCE_DIR}/device/core)
set(packages ${PROJECT_SOURCE_DIR}/device/packages)
velmora_fuzzer(swap_record_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/swap_record_fuzz.cpp ${packages}/swap_record.cpp ${packages}/drives.cpp
          ${packages}/install_records.cpp ${packages}/plugin_manifest.cpp
          ${core}/json.cpp ${core}/text.cpp ${core}/paths.cpp ${core}/files.cpp ${core}/random.cpp ${core}/hex.cpp
          ${core}/log.cpp ${core}/clock.cpp ${core}/system_paths.cpp ${core}/name_rules.cpp ${core}/device_info.cpp
  FLAGS -DVORN_CPU_KIND=2 -D_FILE_OFFSET_BITS=64
  LIBS -lpthread)
