# The desktop's drive listing of ten fake drives against mountinfo plus
# statvfs in the same run.
if(TARGET velmora_desk_drives)
  velmora_bench(drive_list_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_list_bench.cpp LIBS velmora_desk_drives)
endif()
