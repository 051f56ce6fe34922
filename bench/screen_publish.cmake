# The texts the host asks for at one screen publish, with a large catalog.
if(TARGET vorn_plugin)
  velmora_bench(screen_publish_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_publish_bench.cpp LIBS vorn_plugin)
endif()
