set(core ${PROJECT_SOURCE_DIR}/device/core)
velmora_fuzzer(mount_table_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mount_table_fuzz.cpp ${PROJECT_SOURCE_DIR}/device/packages/drives.cpp
          ${core}/text.cpp ${core}/paths.cpp ${core}/files.cpp ${core}/random.cpp ${core}/system_paths.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/device/packages/drives.h ${core}/text.h ${core}/paths.h ${core}/files.h)
