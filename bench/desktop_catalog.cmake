# parse_vorn_catalog on a generated 32 MiB catalog against a bare
# nlohmann::json::parse of the same text, in the same run.
if(TARGET velmora_desk_catalog)
  velmora_bench(desktop_catalog_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_catalog_bench.cpp
                LIBS velmora_desk_catalog)
endif()
