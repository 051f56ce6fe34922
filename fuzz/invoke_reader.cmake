# The desktop's reader of page calls: the body of POST /__shell/invoke, which
# any local process can send, then every argument kind on each key.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
velmora_fuzzer(invoke_reader_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/invoke_reader_fuzz.cpp ${desk}/shell/invoke_reader.cpp
          ${desk}/commands/args.cpp ${desk}/base/error.cpp
  DEPENDS ${desk}/shell/invoke_reader.h ${desk}/commands/args.h ${desk}/commands/invocation.h
          ${desk}/base/error.h ${desk}/base/json_nesting.h ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt)
