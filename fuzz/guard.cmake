# The source guard reads files from any GitHub repository.
set(guard ${PROJECT_SOURCE_DIR}/desktop/github/guard)
set(guard_sources ${guard}/utf8.cpp ${guard}/lexer.cpp ${guard}/include_rules.cpp ${guard}/guard.cpp)
set(guard_headers ${guard}/utf8.h ${guard}/lexer.h ${guard}/include_rules.h ${guard}/guard.h
  ${PROJECT_SOURCE_DIR}/desktop/base/utf8.h)
velmora_fuzzer(guard_lex_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/guard_lex_fuzz.cpp ${guard_sources} DEPENDS ${guard_headers})
velmora_fuzzer(guard_scan_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/guard_scan_fuzz.cpp ${guard_sources} DEPENDS ${guard_headers})
