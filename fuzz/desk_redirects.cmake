# Redirect targets that the catalog client reads from answers' heads.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
velmora_fuzzer(desk_redirects_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_redirects_fuzz.cpp ${desk}/catalog/redirects.cpp
          ${desk}/packages/url.cpp ${desk}/packages/url_rules.cpp ${desk}/packages/text.cpp
  DEPENDS ${desk}/catalog/redirects.h ${desk}/packages/url.h ${desk}/packages/url_rules.h
          ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  LIBS -lfmt -licuuc)
