# GitHub downloads from the loopback fake against the curl tool, and source
# unpacking against `tar -xzf`, each in the same run.
if(TARGET velmora_fake_github)
  velmora_bench(github_download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/github_download_bench.cpp
                LIBS velmora_desk_github velmora_fake_github)
endif()
if(TARGET velmora_desk_github)
  velmora_bench(github_unpack_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/github_unpack_bench.cpp
                LIBS velmora_desk_github)
endif()
