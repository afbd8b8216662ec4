# The examples in examples/ as their users run them, beside the reference api_com, whose
# standard-output sink shows the exact line; and their failure paths: a negative result, a
# library that cannot be loaded or has no ComSend_Str, with the loader's own reason.
#   cmake -DSOURCE=DIR -DEXAMPLES=DIR -DSCRIPTED=DIR -DWORK=DIR -DPLATFORM=posix|win32|win64
#         [-DEMULATOR=...] [-DLIBRARY=libHalvedo.so.1's path -DPYTHON=python3] -P examples_test.cmake
# EXAMPLES holds the example programs beside the library and the reference api_com;
# EXAMPLES/alone holds them beside the library without api_com. SCRIPTED holds the library
# (libHalvedo.so.1 alone on Linux, no development link) beside an api_com whose com_send returns
# the result a line asks for ("result N"), and on Windows the example programs too.
string(REPEAT " " 160 fill)
set(failures 0)
set(no_port /nonexistent/halvedo-port)  # the reference api_com cannot open it: -2

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_program.cmake)
unset(ENV{LD_LIBRARY_PATH})  # the libraries are found as a user's are, or not at all

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/not_a_library.dll "A text file where a library should be, longer than a library's header.\n")
set(alone ${EXAMPLES}/alone)

if(PLATFORM STREQUAL "posix")
  set(exe "")
  set(library ${LIBRARY})
  get_filename_component(library_name ${LIBRARY} NAME)
  set(library_alone ${alone}/${library_name})
  set(missing_api_com "cannot load ${library_alone}: libapi_com.so: cannot open shared object file")
  set(not_a_library "cannot load ${WORK}/not_a_library.dll: .*invalid ELF header")
  # A library without ComSend_Str: the reference api_com itself.
  get_filename_component(library_folder ${LIBRARY} DIRECTORY)
  set(no_entry ${library_folder}/libapi_com.so)
  set(no_entry_reason "no ComSend_Str: ${no_entry}: undefined symbol: ComSend_Str")
else()
  set(exe .exe)
  set(library Halvedo.dll)
  set(library_alone Halvedo.dll)
  # ERROR_MOD_NOT_FOUND names no file; ERROR_BAD_EXE_FORMAT's text names the one given.
  set(missing_api_com "cannot load Halvedo.dll: error 126: [^\n]")
  set(not_a_library "cannot load ${WORK}/not_a_library.dll: error 193: [^\n]*not_a_library.dll")
  set(no_entry api_com.dll)
  set(no_entry_reason "no ComSend_Str in api_com.dll: error 127: [^\n]")
endif()
set(send_line ${EMULATOR} ${EXAMPLES}/send_line${exe})
set(load_at_run_time ${EMULATOR} ${EXAMPLES}/load_at_run_time${exe})

# examples/c/send_line.c, linked against the library.
run(send_line DIR ${EXAMPLES} COMMAND ${send_line} "linked"
  STATUS 0 STDOUT "\r\nlinked${fill}" STDERR "^ComSend_Str: 168\r?\n$")
run(send_line_negative DIR ${EXAMPLES} PORT ${no_port} COMMAND ${send_line} "linked"
  STATUS 1 STDOUT "" STDERR "^ComSend_Str: -2\r?\n$")

# examples/c/load_at_run_time.c: LoadLibrary or dlopen.
run(load_at_run_time DIR ${EXAMPLES} COMMAND ${load_at_run_time} "loaded" ${library}
  STATUS 0 STDOUT "\r\nloaded${fill}" STDERR "^ComSend_Str: 168\r?\n$")
run(load_at_run_time_negative DIR ${EXAMPLES} PORT ${no_port}
  COMMAND ${load_at_run_time} "loaded" ${library}
  STATUS 1 STDOUT "" STDERR "^ComSend_Str: -2\r?\n$")
run(load_at_run_time_without_api_com DIR ${alone}
  COMMAND ${EMULATOR} ${alone}/load_at_run_time${exe} "not sent" ${library_alone}
  STATUS 2 STDOUT "" STDERR "${missing_api_com}")
run(load_at_run_time_not_a_library DIR ${EXAMPLES}
  COMMAND ${load_at_run_time} "not sent" ${WORK}/not_a_library.dll
  STATUS 2 STDOUT "" STDERR "${not_a_library}")
run(load_at_run_time_no_entry DIR ${EXAMPLES} COMMAND ${load_at_run_time} "not sent" ${no_entry}
  STATUS 2 STDOUT "" STDERR "${no_entry_reason}")
if(NOT PLATFORM STREQUAL "posix")
  # By its full path from another folder: the api_com.dll beside it is found there. The path as
  # Windows spells it, on the drive that Wine maps to /.
  string(REPLACE "/" "\\" full_path "Z:${EXAMPLES}/Halvedo.dll")
  run(load_at_run_time_by_path DIR ${alone}
    COMMAND ${EMULATOR} ${alone}/load_at_run_time${exe} "by path" ${full_path}
    STATUS 0 STDOUT "\r\nby path${fill}" STDERR "^ComSend_Str: 169\r?\n$")
endif()

# examples/python/send_line.py: ctypes.
if(DEFINED PYTHON AND NOT PYTHON)
  message("FAIL python: no python3 to run examples/python/send_line.py with")
  math(EXPR failures "${failures} + 1")
elseif(PYTHON)
  set(python ${PYTHON} ${SOURCE}/examples/python/send_line.py)
  set(python_scripted ${python})
  run(python DIR ${EXAMPLES} COMMAND ${python} "from Python" ${library}
    STATUS 0 STDOUT "\r\nfrom Python${fill}" STDERR "^ComSend_Str: 173\n$")
  # A POSIX argument's bytes go out as given: UTF-8 as UTF-8, a latin-1 é (0xE9) and a 0xFF,
  # which are no UTF-8, as themselves.
  string(ASCII 233 e_acute)
  string(ASCII 255 byte_ff)
  foreach(case "utf8|café|167" "latin1|caf${e_acute}|166" "byte_ff|${byte_ff}|163")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 name)
    list(GET case 1 text)
    list(GET case 2 count)
    run(python_bytes_${name} DIR ${EXAMPLES} COMMAND ${python} "${text}" ${library}
      STATUS 0 STDOUT "\r\n${text}${fill}" STDERR "^ComSend_Str: ${count}\n$")
  endforeach()
  run(python_negative DIR ${EXAMPLES} PORT ${no_port} COMMAND ${python} "from Python" ${library}
    STATUS 1 STDOUT "" STDERR "^ComSend_Str: -2\n$")
  run(python_without_api_com DIR ${alone} COMMAND ${python} "not sent" ${library_alone}
    STATUS 2 STDOUT "" STDERR "${missing_api_com}")
  run(python_no_entry DIR ${EXAMPLES} COMMAND ${python} "not sent" ${no_entry}
    STATUS 2 STDOUT "" STDERR "^no ComSend_Str in ${no_entry}: [^\n]*ComSend_Str\n$")
endif()

# Each example beside the scripted api_com, run with no library argument: the library is found
# by its name as the loader finds it (on Linux its soname, in a folder without libHalvedo.so).
# A result of 0 is no failure, -1 is one; no TEXT sends the example's own
# ("Hello from Halvedo", 18 bytes).
if(PLATFORM STREQUAL "posix")
  set(scripted_examples ${EXAMPLES})
  set(scripted_env ENV LD_LIBRARY_PATH=${SCRIPTED})
else()
  set(scripted_examples ${SCRIPTED})
  set(scripted_env)
endif()
set(scripted_programs "send_line|${EMULATOR} ${scripted_examples}/send_line${exe}"
  "load_at_run_time|${EMULATOR} ${scripted_examples}/load_at_run_time${exe}")
if(python_scripted)
  list(JOIN python_scripted " " python_scripted)
  list(APPEND scripted_programs "python|${python_scripted}")
endif()
foreach(program IN LISTS scripted_programs)
  string(REGEX MATCH "^([^|]+)\\|(.*)$" parts "${program}")
  set(name ${CMAKE_MATCH_1})
  separate_arguments(command UNIX_COMMAND "${CMAKE_MATCH_2}")
  foreach(case "result_0|result 0|0|0" "result_-1|result -1|-1|1" "no_text||180|0")
    string(REGEX MATCH "^([^|]+)\\|([^|]*)\\|([^|]+)\\|([^|]+)$" parts "${case}")
    set(case_name ${CMAKE_MATCH_1})
    set(args)
    if(CMAKE_MATCH_2)
      set(args "${CMAKE_MATCH_2}")
    endif()
    set(result ${CMAKE_MATCH_3})
    set(status ${CMAKE_MATCH_4})
    run(${name}_scripted_${case_name} DIR ${SCRIPTED} ${scripted_env} COMMAND ${command} ${args}
      STATUS ${status} STDOUT "" STDERR "^ComSend_Str: ${result}\r?\n$")
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures} of the examples' runs failed")
endif()
