# The Go hosts' judgement, tried on a program that must fail by it: the program is run, it must
# have run the test named RUN (its line "[ RUN      ] RUN" is in the output) and exited 0, and
# the judgement (PASS, FAIL: the tests' pass and fail expressions) must reject its output, as
# CTest would: passed when the output matches PASS and not FAIL.
#   cmake -DRUN=SUITE.NAME -DPASS=REGEX -DFAIL=REGEX -P judgement_test.cmake -- PROGRAM [ARG...]
set(command)
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()
if(NOT command OR NOT DEFINED RUN OR NOT DEFINED PASS OR NOT DEFINED FAIL)
  message(FATAL_ERROR "usage: cmake -DRUN=TEST -DPASS=REGEX -DFAIL=REGEX -P judgement_test.cmake -- PROGRAM [ARG...]")
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE output
  RESULT_VARIABLE status TIMEOUT 100)
string(REPLACE "." "\\." run_regex "${RUN}")
if(NOT output MATCHES "\\[ RUN      \\] ${run_regex}\r?\n")
  message(FATAL_ERROR "the program did not run ${RUN} (exit status ${status}); its output:\n${output}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program exited with status ${status}, not 0; its output:\n${output}")
endif()
if(output MATCHES "${PASS}" AND NOT output MATCHES "${FAIL}")
  message(FATAL_ERROR "the judgement took the program's output; its output:\n${output}")
endif()
message(STATUS "ran ${RUN}, exited 0, and the judgement rejects it")
