# The serve door's files, with and without brotli, against python's
# http.server serving the same files unpacked from desktop/ui.
if(TARGET velmora-desktop)
  velmora_bench(desktop_assets_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_assets_bench.cpp)
  target_compile_definitions(desktop_assets_bench PRIVATE
    VELMORA_DESKTOP="$<TARGET_FILE:velmora-desktop>" VELMORA_UI_FOLDER="${PROJECT_SOURCE_DIR}/desktop/ui")
  add_dependencies(desktop_assets_bench velmora-desktop)
endif()
