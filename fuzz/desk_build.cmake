# The build machinery's readers of compiler output.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_build_files CONFIGURE_DEPENDS ${desk}/github/build/*.h ${desk}/github/build/*.cpp ${desk}/github/review.*)
velmora_fuzzer(desk_compiler_failure_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_compiler_failure_fuzz.cpp ${desk}/github/build/compiler_args.cpp
          ${desk}/github/review.cpp ${desk}/packages/text.cpp ${desk}/base/error.cpp ${desk}/base/log.cpp
  DEPENDS ${desk_build_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt)
