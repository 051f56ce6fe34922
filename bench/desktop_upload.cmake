# Uploading a 256 MiB package to a loopback sink that reads and discards,
# against `curl --data-binary @file` to the same sink, in the same run.
if(TARGET velmora_desk_link)
  velmora_bench(desktop_upload_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_upload_bench.cpp LIBS velmora_desk_link)
endif()
