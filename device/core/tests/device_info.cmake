# Device information and the own folder. The probe library is copied into
# plugin-like folders by the test and loaded from there.
add_library(own_folder_probe MODULE own_folder_probe.cpp)
target_link_libraries(own_folder_probe PRIVATE vorn_core)
set_target_properties(own_folder_probe PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX "")
velmora_warnings(own_folder_probe)

list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
velmora_test(device_info_tests SOURCES device_info_test.cpp LIBS vorn_core LABELS core)
add_dependencies(device_info_tests own_folder_probe)
# The address test starts this program again inside a network namespace.
target_compile_definitions(device_info_tests PRIVATE OWN_FOLDER_PROBE="$<TARGET_FILE:own_folder_probe>"
  DEVICE_INFO_TESTS_PROGRAM="$<TARGET_FILE:device_info_tests>" DEVICE_INFO_TESTS_EMULATOR="${emulator}")
