# A 256 MiB package through download_package from the loopback HTTPS stand-in,
# against `curl -o` and `sha256sum` of the same address, in the same run.
if(TARGET velmora_desk_catalog AND TARGET velmora_desk_https_stand_in)
  velmora_bench(desktop_download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_download_bench.cpp
    LIBS velmora_desk_catalog velmora_desk_https_stand_in)
endif()
