# SHA-256, SHA-512, HMAC and hex checks against published vectors and, on
# random inputs, against libsodium and OpenSSL (linked by this test only).
velmora_test(hash_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_test.cpp
  LIBS vorn_core testkit sodium crypto LABELS core)
