# The page's crypto units under node --test, with the device's own group
# arithmetic and pairing answer (point_vectors) as their oracle. Node runs on
# the build machine only, so the units need a native build.
if(NOT CMAKE_CROSSCOMPILING AND EXISTS /usr/bin/node)
  add_executable(page_point_vectors ${CMAKE_CURRENT_LIST_DIR}/point_vectors.cpp)
  target_link_libraries(page_point_vectors PRIVATE vorn_web vorn_core)
  velmora_warnings(page_point_vectors)
  foreach(unit IN ITEMS sha256 hmac ed25519 spake2)
    add_test(NAME page_${unit}_units
             COMMAND /usr/bin/node --test ${CMAKE_CURRENT_LIST_DIR}/${unit}.test.mjs
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(page_${unit}_units PROPERTIES LABELS page
      ENVIRONMENT "VORN_POINT_VECTORS=$<TARGET_FILE:page_point_vectors>")
  endforeach()
endif()
