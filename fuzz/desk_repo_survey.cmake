# The repository inspection's readers of GitHub answers: a file from the
# contents API (plugin.json in base64) and one element of a release list.
set(desk ${PROJECT_SOURCE_DIR}/desktop)
set(desk_repo_survey_sources ${desk}/github/repo_survey.cpp ${desk}/github/api.cpp ${desk}/github/client.cpp
    ${desk}/github/link.cpp ${desk}/packages/url.cpp ${desk}/packages/url_rules.cpp ${desk}/packages/path_rules.cpp
    ${desk}/packages/text.cpp ${desk}/base/error.cpp ${desk}/base/log.cpp)
file(GLOB desk_repo_survey_files CONFIGURE_DEPENDS ${desk}/github/*.h ${desk}/packages/url* ${desk}/packages/text.*
     ${desk}/base/error.*)

foreach(target desk_repo_contents_fuzz desk_repo_release_fuzz)
  velmora_fuzzer(${target}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${desk_repo_survey_sources}
    DEPENDS ${desk_repo_survey_files} ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
    FLAGS -include ${CMAKE_CURRENT_SOURCE_DIR}/expected_compat.h
    LIBS -lfmt -licuuc -lcurl -lsodium)
endforeach()
