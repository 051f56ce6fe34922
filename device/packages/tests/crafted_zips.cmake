# Crafted zips that other readers would read otherwise, and packages made by
# zip, zipfile, bsdtar and ziptool, through the reader, the package rules and
# the install onto an ext4 loop image. The tests start this same program
# again inside a private mount namespace, through the emulator on the ARM
# builds.
velmora_test(crafted_zips_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/crafted_zips_test.cpp
  LIBS vorn_packages LABELS packages)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " crafted_zips_emulator)
target_compile_definitions(crafted_zips_tests PRIVATE
  CRAFTED_ZIPS_TESTS_PROGRAM="$<TARGET_FILE:crafted_zips_tests>"
  CRAFTED_ZIPS_TESTS_EMULATOR="${crafted_zips_emulator}")
