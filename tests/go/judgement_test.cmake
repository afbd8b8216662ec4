# The Go hosts' judgement, as CTest holds it: each test named in JUDGED must have a pass
# expression, and its pass and fail expressions, read from the build's tests themselves (not
# from the variables that set them), must take a host's full summary and reject every other
# output below: passed when the output matches a PASS_REGULAR_EXPRESSION and no
# FAIL_REGULAR_EXPRESSION, as CTest judges. One of those outputs is a real program's: it ran
# the test named RUN (its line "[ RUN      ] RUN" is in the output) and exited 0 before any
# summary.
#   cmake -DBUILD=BUILD_DIR -DCTEST=CTEST_COMMAND -DJUDGED=TEST[;TEST...] -DRUN=SUITE.NAME
#         -P judgement_test.cmake -- PROGRAM [ARG...]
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
if(NOT command OR NOT DEFINED BUILD OR NOT DEFINED CTEST OR NOT JUDGED OR NOT DEFINED RUN)
  message(FATAL_ERROR "usage: cmake -DBUILD=BUILD_DIR -DCTEST=CTEST -DJUDGED=TEST[;TEST...] "
    "-DRUN=TEST -P judgement_test.cmake -- PROGRAM [ARG...]")
endif()

# The real program's output.
execute_process(COMMAND ${command} OUTPUT_VARIABLE program_output ERROR_VARIABLE program_output
  RESULT_VARIABLE status TIMEOUT 100)
string(REPLACE "." "\\." run_regex "${RUN}")
if(NOT program_output MATCHES "\\[ RUN      \\] ${run_regex}\r?\n")
  message(FATAL_ERROR "the program did not run ${RUN} (exit status ${status}); its output:\n${program_output}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the program exited with status ${status}, not 0; its output:\n${program_output}")
endif()

# name, output (\n for a line's end; PROGRAM: the real program's), whether the judgement must
# pass it
set(cases
  "the program ending 0 before its summary|PROGRAM|FAIL"
  "the full summary|ok   send: 165\\ngo host: 0 check(s) failed\\n|PASS"
  "nothing|\\n|FAIL"
  "checks without a summary|ok   send: 165\\nok   negative: -2\\n|FAIL"
  "a failed check before the summary of none|FAIL send: got 3\\ngo host: 0 check(s) failed\\n|FAIL"
  "a summary of one failed check|ok   send: 165\\ngo host: 1 check(s) failed\\n|FAIL"
  "a summary of ten failed checks|go host: 10 check(s) failed\\n|FAIL"
  "a summary's words without its count|go host: check(s) failed\\n|FAIL")

include(${CMAKE_CURRENT_LIST_DIR}/../support/test_listing.cmake)
read_test_listing(listing last)
set(failures 0)
foreach(judged IN LISTS JUDGED)
  set(found FALSE)
  foreach(i RANGE ${last})
    string(JSON name GET "${listing}" tests ${i} name)
    if(name STREQUAL judged)
      set(found TRUE)
      test_property("${listing}" ${i} PASS_REGULAR_EXPRESSION pass_expressions)
      test_property("${listing}" ${i} FAIL_REGULAR_EXPRESSION fail_expressions)
      break()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no test ${judged} in ${BUILD}")
  endif()
  if(NOT pass_expressions)
    message("FAIL ${judged}: no PASS_REGULAR_EXPRESSION, so its exit status alone judges it")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()

  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 what)
    list(GET fields 1 output)
    list(GET fields 2 expected)
    string(REPLACE "\\n" "\n" output "${output}")
    if(output STREQUAL "PROGRAM")
      set(output "${program_output}")
    endif()
    # CTest's rule: any pass expression matched, and no fail expression.
    set(verdict FAIL)
    foreach(expression IN LISTS pass_expressions)
      if(output MATCHES "${expression}")
        set(verdict PASS)
      endif()
    endforeach()
    foreach(expression IN LISTS fail_expressions)
      if(output MATCHES "${expression}")
        set(verdict FAIL)
      endif()
    endforeach()
    if(verdict STREQUAL expected)
      message("ok   ${judged}: ${what}: ${verdict}")
    else()
      message("FAIL ${judged}: ${what}: ${verdict}, expected ${expected} (pass: ${pass_expressions}; "
        "fail: ${fail_expressions})")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the Go hosts' judgement: ${failures} case(s) failed")
endif()
message(STATUS "the Go hosts' judgement takes their summary and rejects the rest")
