# The catalog read against a bare nlohmann::json::parse, the refresh at two
# sizes against itself, and catalog_get against python3's json.loads, each
# in the same run.
if(TARGET velmora_desk_catalog AND TARGET velmora_desk_commands)
  velmora_bench(desktop_catalog_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_catalog_bench.cpp
                LIBS velmora_desk_catalog velmora_desk_commands)
endif()
