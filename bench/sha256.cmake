# Our SHA-256 against libsodium's and OpenSSL's on one 64 MiB buffer, in the
# same run (the two libraries only here, never in vorn_core).
if(TARGET vorn_core)
  velmora_bench(sha256_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sha256_bench.cpp LIBS vorn_core sodium crypto)
endif()
