# Runs one mpchost command and checks its exit status and output.
#   cmake -DRC=<status> -DRUN=<command list> [-DOUT=<regexes>] [-DERR=<regexes>]
#         [-DABSENT=<regexes>] -P check_cli.cmake
# Everything comes in as variables: cmake would take arguments after -P such
# as the emulator's -L for its own options. OUT patterns must match standard
# output, ERR patterns standard error, ABSENT patterns neither; a sanitizer
# report always fails the check.
if(NOT DEFINED RC OR NOT DEFINED RUN)
  message(FATAL_ERROR "check_cli.cmake: RC and RUN are required")
endif()
list(APPEND ABSENT "Sanitizer" "runtime error")

execute_process(COMMAND ${RUN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(failed FALSE)
if(NOT status STREQUAL RC)
  message(SEND_ERROR "exit status ${status}, expected ${RC}")
  set(failed TRUE)
endif()
foreach(re IN LISTS OUT)
  if(NOT out MATCHES "${re}")
    message(SEND_ERROR "standard output does not match: ${re}")
    set(failed TRUE)
  endif()
endforeach()
foreach(re IN LISTS ERR)
  if(NOT err MATCHES "${re}")
    message(SEND_ERROR "standard error does not match: ${re}")
    set(failed TRUE)
  endif()
endforeach()
foreach(re IN LISTS ABSENT)
  if(out MATCHES "${re}" OR err MATCHES "${re}")
    message(SEND_ERROR "output matches what it must not: ${re}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message("--- standard output\n${out}--- standard error\n${err}---")
endif()
