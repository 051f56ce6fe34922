# The GitHub readers of outside input: pasted links, GitHub's refusals,
# source tarballs, and what the compiler writes.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
set(desk_github ${desk}/github)
file(GLOB desk_github_files CONFIGURE_DEPENDS ${desk_github}/*.h ${desk_github}/*.cpp ${desk}/packages/url*
     ${desk}/packages/text.* ${desk}/base/error.*)
set(desk_github_flags -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h)
set(desk_github_base ${desk}/packages/text.cpp ${desk}/base/error.cpp ${desk}/base/log.cpp)

velmora_fuzzer(desk_repo_link_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_repo_link_fuzz.cpp ${desk_github}/link.cpp ${desk}/packages/url.cpp
          ${desk}/packages/url_rules.cpp ${desk}/packages/path_rules.cpp ${desk_github_base}
  DEPENDS ${desk_github_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_github_flags}
  LIBS -lfmt -licuuc)

velmora_fuzzer(desk_github_answer_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_github_answer_fuzz.cpp ${desk_github}/api.cpp ${desk_github}/client.cpp
          ${desk}/packages/url.cpp ${desk}/packages/url_rules.cpp ${desk_github_base}
  DEPENDS ${desk_github_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_github_flags}
  LIBS -lfmt -licuuc -lcurl)

velmora_fuzzer(desk_unpack_source_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_unpack_source_fuzz.cpp ${desk_github}/archive.cpp ${desk_github}/review.cpp
          ${desk_github_base}
  DEPENDS ${desk_github_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_github_flags}
  LIBS -lfmt -licuuc -larchive)

velmora_fuzzer(desk_output_review_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desk_output_review_fuzz.cpp ${desk_github}/review.cpp ${desk_github_base}
  DEPENDS ${desk_github_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
  FLAGS ${desk_github_flags}
  LIBS -lfmt)
