# The desktop link's readers of what devices answer.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
file(GLOB desk_link_files CONFIGURE_DEPENDS ${desk}/link/*.h ${desk}/link/*.cpp)
velmora_fuzzer(desktop_link_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_link_fuzz.cpp ${desk}/link/answers.cpp ${desk}/link/crypto.cpp
          ${desk}/link/spake2.cpp ${desk}/link/address.cpp ${desk}/packages/text.cpp ${desk}/packages/files.cpp
          ${desk}/base/error.cpp
  DEPENDS ${desk_link_files} ${desk}/base/json_nesting.h ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -lsodium -lcrypto)
