# vorn::Json against nlohmann::json on a catalog-shaped text (nlohmann only here).
find_package(nlohmann_json 3 QUIET)
if(TARGET vorn_core AND nlohmann_json_FOUND)
  velmora_bench(json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp
                LIBS vorn_core nlohmann_json::nlohmann_json)
else()
  message(STATUS "bench: nlohmann_json or vorn_core missing, json_bench skipped")
endif()
