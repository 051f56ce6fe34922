# Signed GET /api/state round trips against the Manager's web server on
# loopback, with each step of a round trip measured alone (OpenSSL only here,
# as the client's crypto, never in the device libraries).
if(TARGET vorn_plugin)
  velmora_bench(web_roundtrip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_roundtrip_bench.cpp LIBS vorn_plugin crypto)
endif()
