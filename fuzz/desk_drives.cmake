# The drive list's reader of mountinfo lines, which come from outside.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_drive_files CONFIGURE_DEPENDS ${desk}/drives/*.h ${desk}/drives/*.cpp ${desk}/base/error.h)

velmora_fuzzer(desk_mountinfo_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_mountinfo_fuzz.cpp ${desk}/drives/linux_volumes.cpp
          ${desk}/drives/system_root.cpp ${desk}/base/utf16.cpp
  DEPENDS ${desk_drive_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h -I/usr/include/blkid
  LIBS -lblkid)

# The Windows drive layer's readers of device ids and storage descriptions,
# which build on every system.
velmora_fuzzer(desk_device_ids_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_device_ids_fuzz.cpp ${desk}/drives/device_rules.cpp
  DEPENDS ${desk_drive_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h)
