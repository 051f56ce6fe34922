set(core ${PROJECT_SOURCE_DIR}/device/core)
velmora_fuzzer(config_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_fuzz.cpp ${PROJECT_SOURCE_DIR}/device/plugin/config_rules.cpp
          ${PROJECT_SOURCE_DIR}/device/packages/drives.cpp ${core}/json.cpp ${core}/text.cpp ${core}/paths.cpp
          ${core}/files.cpp ${core}/random.cpp ${core}/system_paths.cpp)
