# The host reader of the downloader; its file brings the binding along.
set(core ${PROJECT_SOURCE_DIR}/device/core)
velmora_fuzzer(url_host_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/url_host_fuzz.cpp ${PROJECT_SOURCE_DIR}/device/packages/downloader.cpp
          ${core}/clock.cpp ${core}/files.cpp ${core}/log.cpp ${core}/paths.cpp ${core}/system_paths.cpp
          ${core}/text.cpp ${core}/random.cpp
  DEPENDS ${PROJECT_SOURCE_DIR}/device/packages/downloader.h)
