# halvedo-send as a user runs it, through the reference api_com's standard-output sink:
#   cmake -DPROGRAM=... [-DEMULATOR=...] -DWORK=... -P halvedo_send_test.cmake
# Checks the exact bytes on standard output, the results on standard error, the exit status.
string(REPEAT " " 160 fill)
set(failures 0)

function(run name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INPUT;PORT;STATUS;STDOUT;STDOUT_MATCHES" "ARGS;STDERR")
  set(out ${WORK}/${name}.out)
  set(input)
  if(DEFINED arg_INPUT)
    file(WRITE ${WORK}/${name}.in "${arg_INPUT}")
    set(input INPUT_FILE ${WORK}/${name}.in)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=API_COM_BAUD API_COM_PORT=${arg_PORT}
            ${EMULATOR} ${PROGRAM} ${arg_ARGS}
    ${input} OUTPUT_FILE ${out} ERROR_VARIABLE err RESULT_VARIABLE status)
  file(READ ${out} got HEX)
  string(HEX "${arg_STDOUT}" want)
  set(problems)
  if(NOT status EQUAL arg_STATUS)
    list(APPEND problems "exit status ${status}, expected ${arg_STATUS}")
  endif()
  if(DEFINED arg_STDOUT AND NOT got STREQUAL want)
    list(APPEND problems "standard output (hex) ${got}, expected ${want}")
  endif()
  if(DEFINED arg_STDOUT_MATCHES)
    file(READ ${out} text)
    if(NOT text MATCHES "${arg_STDOUT_MATCHES}")
      list(APPEND problems "standard output lacks \"${arg_STDOUT_MATCHES}\"")
    endif()
  endif()
  foreach(pattern IN LISTS arg_STDERR)
    if(NOT err MATCHES "${pattern}")
      list(APPEND problems "standard error lacks \"${pattern}\"")
    endif()
  endforeach()
  if(problems)
    message("FAIL ${name}: ${problems}\n  standard error was: ${err}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
  else()
    message("ok   ${name}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${WORK})
run(texts ARGS abc "x" "two  words" STATUS 0
  STDOUT "\r\nabc${fill}\r\nx${fill}\r\ntwo  words${fill}"
  STDERR "line 1: result 165" "line 2: result 163" "line 3: result 172")
run(standard_input INPUT "one\r\ntwo\n\nlast" STATUS 0
  STDOUT "\r\none${fill}\r\ntwo${fill}\r\n${fill}\r\nlast${fill}"
  STDERR "line 1: result 165" "line 4: result 166")
run(bad_port ARGS abc PORT /nonexistent/halvedo-port STATUS 1 STDOUT "" STDERR "line 1: result -2")
run(no_library ARGS --library nonexistent-halvedo-library abc STATUS 2 STDOUT ""
  STDERR "halvedo-send: .*nonexistent-halvedo-library")
run(help ARGS --help STATUS 0 STDOUT_MATCHES "^usage: halvedo-send ")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} halvedo-send case(s) failed")
endif()
