# halvedo-send as a user runs it, through the reference api_com's standard-output sink, and
# beside an api_com that returns the result each line asks for ("result N"):
#   cmake -DPROGRAM=... -DLIBRARY=... -DSCRIPTED_LIBRARY=... -DPLATFORM=posix|win32|win64
#         [-DZERO_ADDRESS_LIBRARY=...] [-DEMULATOR=...] -DWORK=... -P halvedo_send_test.cmake
# Checks the exact bytes on standard output, the results on standard error, the exit status.
string(REPEAT " " 160 fill)
set(nl "\r?\n")  # a line end on standard error: Windows' C run time writes CR LF
set(failures 0)

include(${CMAKE_CURRENT_LIST_DIR}/support/run_program.cmake)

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

# Every option, and usage errors, which send nothing.
run(help ARGS --help STATUS 0 STDOUT_MATCHES "^usage: halvedo-send .*--code-page N.*--keep-going")
# Every exit status it can end with.
run(help_exit_statuses ARGS --help STATUS 0
  STDOUT_MATCHES "1 when .*a NUL byte or was too long to send.*standard output written.*130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP")
run(help_short ARGS -h STATUS 0 STDOUT_MATCHES "^usage: halvedo-send ")
# Run by halvedo-try, under the name that runs it.
run(help_as_halvedo_try ARGS --help ENV HALVEDO_SEND_AS=halvedo-try STATUS 0 STDOUT_MATCHES "^usage: halvedo-try ")
run(usage_error_as_halvedo_try ARGS --bogus ENV HALVEDO_SEND_AS=halvedo-try STATUS 2 STDOUT ""
  STDERR "^halvedo-try: unknown option --bogus${nl}usage: halvedo-try .*Try 'halvedo-try --help'")
run(unknown_option ARGS --bogus abc STATUS 2 STDOUT "" STDERR "unknown option --bogus" "usage:")
run(options_end_at_the_first_text ARGS abc --library STATUS 0 STDOUT "\r\nabc${fill}\r\n--library${fill}")
run(a_dash_is_a_text ARGS -q - STATUS 0 STDOUT "\r\n-${fill}")
run(library_option ARGS --library ${LIBRARY} abc STATUS 0 STDOUT "\r\nabc${fill}")
get_filename_component(library_folder ${LIBRARY} DIRECTORY)
get_filename_component(library_name ${LIBRARY} NAME)
run(library_relative_to_the_current_folder ARGS --library ${library_name} abc DIR ${library_folder}
  STATUS 0 STDOUT "\r\nabc${fill}")
run(library_option_alone ARGS --library STATUS 2 STDOUT "" STDERR "--library needs a path")
run(library_equals ARGS --library=${LIBRARY} abc STATUS 0 STDOUT "\r\nabc${fill}")
run(library_equals_empty ARGS --library= abc STATUS 2 STDOUT "" STDERR "--library needs a path")
run(library_twice ARGS --library ${LIBRARY} --library=${LIBRARY} abc STATUS 2 STDOUT ""
  STDERR "--library is given twice")
run(double_dash ARGS -q -- -x --help STATUS 0 STDOUT "\r\n-x${fill}\r\n--help${fill}")
run(quiet ARGS -q abc STATUS 0 STDOUT "\r\nabc${fill}" STDERR_LACKS "line 1")
run(quiet_long ARGS --quiet abc STATUS 0 STDOUT "\r\nabc${fill}" STDERR_LACKS "line 1")
run(quiet_failure ARGS -q abc PORT /nonexistent/halvedo-port STATUS 1 STDERR "line 1: result -2")
run(code_page_without_a_number ARGS --code-page STATUS 2 STDOUT ""
  STDERR "^halvedo-send: --code-page needs a code page number, such as 1252 or 65001${nl}usage:")
run(code_page_not_a_number ARGS --code-page=x1 abc STATUS 2 STDOUT ""
  STDERR "--code-page needs a code page number, such as 1252 or 65001, not x1")
if(PLATFORM STREQUAL "posix")
  # No code pages here: a TEXT goes out as its bytes are, and the option says so.
  run(code_page_is_for_windows ARGS --code-page 1252 abc STATUS 2 STDOUT ""
    STDERR "--code-page: code pages are for Windows")
  run(code_page_equals_is_for_windows ARGS --code-page=65001 abc STATUS 2 STDOUT ""
    STDERR "--code-page: code pages are for Windows")
else()
  run(code_page ARGS --code-page 1252 abc STATUS 0 STDOUT "\r\nabc${fill}")
  run(code_page_equals ARGS --code-page=65001 abc STATUS 0 STDOUT "\r\nabc${fill}")
  run(code_page_unknown ARGS --code-page 12345 abc STATUS 2 STDOUT ""
    STDERR "code page 12345 is not one this system converts to")
endif()

# Standard input: its bytes as they are (no text mode: 0x1A is no end, CR is kept but for the
# one before LF), and a line with a NUL byte in it is not sent cut short.
string(ASCII 26 sub)
run(binary_input INPUT_BYTES "x\\032y\\na\\r\\r\\nz" STATUS 0
  STDOUT "\r\nx${sub}y${fill}\r\na\r${fill}\r\nz${fill}" STDERR "line 3: result 163")
# A last line without its LF has no end to remove: a CR there is one of its bytes.
run(last_line_keeps_its_cr INPUT_BYTES "a\\r\\nz\\r" STATUS 0 STDOUT "\r\na${fill}\r\nz\r${fill}"
  STDERR "line 2: result 164")
run(nul_in_a_line INPUT_BYTES "first\\nsec\\000ond\\nthird\\n" STATUS 1 STDOUT "\r\nfirst${fill}"
  STDERR "line 2 holds a NUL byte at offset 3: not sent"
  "stopped at line 2: 6 bytes read from line 3 on were not sent, and the rest of standard input was not read"
  STDERR_LACKS "line 3: result")
# Every message of the run begins with the name it is run by, not only the usage lines.
run(nul_in_a_line_as_halvedo_try INPUT_BYTES "a\\000b\\nc" ENV HALVEDO_SEND_AS=halvedo-try STATUS 1 STDOUT ""
  STDERR "^halvedo-try: line 1 holds a NUL byte at offset 1: not sent${nl}halvedo-try: stopped at line 1: 1 byte read from line 2 on was not sent, and the rest of standard input was not read${nl}$")

# Lines across the input reader's 64 KiB buffer: one that ends at its last byte, one whose
# CR LF it splits, one it cuts in two, one longer than it, and a last line without its LF.
function(boundary_case name)
  set(input)
  set(expected)
  foreach(line IN LISTS ARGN)
    string(REGEX MATCH "^([a-z])([0-9]+)(.*)$" parts "${line}")
    string(REPEAT "${CMAKE_MATCH_1}" ${CMAKE_MATCH_2} text)
    set(end "${CMAKE_MATCH_3}")
    string(REPLACE "CRLF" "\r\n" end "${end}")
    string(REPLACE "LF" "\n" end "${end}")
    string(APPEND input "${text}${end}")
    string(APPEND expected "\r\n${text}${fill}")
  endforeach()
  file(WRITE ${WORK}/${name}.expected "${expected}")
  list(LENGTH ARGN lines)
  run(${name} INPUT "${input}" STATUS 0 STDOUT_FILE ${WORK}/${name}.expected
    STDERR "line ${lines}: result")
endfunction()
boundary_case(boundary_at_the_last_byte a65535LF b10LF)
boundary_case(boundary_between_cr_and_lf a65535CRLF b10CRLF)
boundary_case(boundary_after_the_cr a65534CRLF b10CRLF)
boundary_case(line_across_the_boundary a65530LF b100LF c20)
boundary_case(line_longer_than_the_buffer a10LF b200000LF c65536LF d70000)
boundary_case(lines_filling_buffers a65535LF b65535LF c65535LF d1LF)

# A device's own api_com (here one without api_com_last_error) gives no reason, and its results
# are its own: each negative one is shown as it is, said once to come without a reason, never
# explained as the reference api_com's would be, nor with settings only that one reads.
set(no_reason "halvedo-send: this api_com gives no reason for a result: what its results mean is the device's to say")
foreach(result -1 -2 -3 -4 -5 -6 -7)
  run(result${result} ARGS --library ${SCRIPTED_LIBRARY} "result ${result}" b STATUS 1
    STDERR "^line 1: result ${result}${nl}${no_reason}${nl}halvedo-send: stopped at line 1: 1 more line was not sent${nl}$")
endforeach()
run(no_meaning_guessed_for_another_api_com ARGS --keep-going --library ${SCRIPTED_LIBRARY} "result -2" "result -3" "result -2"
  ENV API_COM_PORT=/dev/lp-not-read API_COM_BAUD=12345 STATUS 1
  STDERR "^line 1: result -2${nl}${no_reason}${nl}line 2: result -3${nl}line 3: result -2${nl}$")
# The reference api_com's own reason for a failure: the step, the port as it takes it (without
# the spaces around it) and the system's words.
if(PLATFORM STREQUAL "posix")
  set(not_found "No such file or directory")
else()
  set(not_found ".+")  # Wine's words for a path that is no device's
endif()
string(REPEAT "p" 1024 long_port)
run(port_named ARGS abc PORT /nonexistent/halvedo-port STATUS 1
  STDERR "^line 1: result -2: cannot open /nonexistent/halvedo-port: ${not_found}${nl}")
run(port_named_as_taken ARGS abc ENV "API_COM_PORT= /nonexistent/halvedo-port\t" STATUS 1
  STDERR "^line 1: result -2: cannot open /nonexistent/halvedo-port: ${not_found}${nl}")
run(port_too_long ARGS abc ENV API_COM_PORT=${long_port} STATUS 1
  STDERR "^line 1: result -2: API_COM_PORT is longer than any port name \\(at most 1023 bytes\\)${nl}")
# A port the user may not open: halvedo_send/port_denied_test.cmake.
if(NOT PLATFORM STREQUAL "posix")
  # The reason comes in the ANSI code page; it is written in UTF-8, as all of this program's text.
  run(port_named_beyond_ascii ARGS abc PORT "COMé5" STATUS 1
    STDERR "^line 1: result -2: cannot open COMé5: .+${nl}$")
  # So are the system's own words, here in German: Wine's for ERROR_INVALID_FUNCTION (not
  # anchored: a shell on the way may warn of a locale this machine lacks).
  run(system_words_beyond_ascii INPUT_FILE / ENV LC_ALL=de_DE.UTF-8 STATUS 1 STDOUT ""
    STDERR "halvedo-send: cannot read standard input: error 1: Ungültige Funktion\\.${nl}$")
endif()
# Control bytes of a setting are shown escaped, in the reason and in a setting quoted: a CR
# would send the terminal back over the line, an ESC begin a sequence.
string(ASCII 27 esc)
run(port_with_a_cr ARGS abc PORT "/nonexistent/halvedo-port\r" STATUS 1
  STDERR "^line 1: result -2: cannot open /nonexistent/halvedo-port\\\\r: ${not_found}${nl}$")
run(port_with_an_esc ARGS abc PORT "/nonexistent/${esc}[2Jport" STATUS 1
  STDERR "^line 1: result -2: cannot open /nonexistent/\\\\x1b\\[2Jport: ${not_found}${nl}$")
# DEL is a control byte too; bytes above it, those of UTF-8, are kept.
string(ASCII 127 del)
run(port_with_a_del ARGS abc PORT "/nonexistent/halvedo${del}port" STATUS 1
  STDERR "^line 1: result -2: cannot open /nonexistent/halvedo\\\\x7fport: ${not_found}${nl}$")
if(PLATFORM STREQUAL "posix")  # a Windows port's name is converted: above, beyond ASCII
  run(port_beyond_ascii ARGS abc PORT "/nonexistent/café" STATUS 1
    STDERR "^line 1: result -2: cannot open /nonexistent/café: ${not_found}${nl}$")
endif()
run(setting_with_an_esc ARGS abc ENV "API_COM_FRAME=7${esc}1" STATUS 1
  STDERR "^line 1: result -3: API_COM_FRAME=7\\\\x1b1 is not a value the library takes${nl}$")
if(PLATFORM STREQUAL "posix")
  # A FIFO that no program reads: the system's words (ENXIO), and what they mean there.
  file(REMOVE ${WORK}/unread.fifo)
  execute_process(COMMAND mkfifo ${WORK}/unread.fifo)
  run(fifo_without_a_reader ARGS abc PORT ${WORK}/unread.fifo STATUS 1
    STDERR "^line 1: result -2: cannot open ${WORK}/unread.fifo: No such device or address \\(no program is reading the FIFO\\)${nl}$")
  # A ComSend_Str at address 0: dlsym's null with no message from dlerror, said as such.
  run(com_send_str_at_address_0 ARGS --library ${ZERO_ADDRESS_LIBRARY} abc STATUS 2 STDOUT ""
    STDERR "^halvedo-send: ComSend_Str in .*zero_address_library.so is at address 0${nl}$")
  # The reference api_com's sink without a port fails as standard output does, here closed.
  run(standard_output_closed COMMAND sh -c "exec \"$0\" abc >&-" ${PROGRAM} STATUS 1 STDOUT ""
    STDERR "^line 1: result -4: cannot write to standard output: Bad file descriptor${nl}$")
endif()
run(setting_named ARGS abc ENV API_COM_BAUD=12345 "API_COM_FRAME= " STATUS 1 STDOUT ""
  STDERR "^line 1: result -3: API_COM_BAUD=12345 is not a rate the library takes${nl}")
# A library that ends the program itself: the results so far are written all the same.
run(a_library_that_ends_the_program ARGS --library ${SCRIPTED_LIBRARY} one two "exit 3" STATUS 3
  STDERR "^line 1: result 165${nl}line 2: result 165${nl}$")
run(result0 ARGS --library ${SCRIPTED_LIBRARY} "result 0" "result 0" STATUS 0
  STDERR "^line 1: result 0${nl}line 2: result 0${nl}$")
run(results_at_the_32_bit_ends ARGS --keep-going --library ${SCRIPTED_LIBRARY} "result 2147483647"
  "result -2147483648" "result 9" "result -10" STATUS 1
  STDERR "^line 1: result 2147483647${nl}line 2: result -2147483648${nl}${no_reason}${nl}line 3: result 9${nl}line 4: result -10${nl}$")
run(keep_going_through_results ARGS --keep-going --library=${SCRIPTED_LIBRARY} "result -4" "result 0" x
  "result -1" STATUS 1
  STDERR "^line 1: result -4${nl}${no_reason}${nl}line 2: result 0${nl}line 3: result 163${nl}line 4: result -1${nl}$")
run(last_text_fails ARGS --library ${SCRIPTED_LIBRARY} a "result -3" STATUS 1
  STDERR "line 2: result -3" STDERR_LACKS "not sent")
# Standard input whose end was read: nothing of it is left unread.
run(last_line_fails INPUT "a\nresult -3" ARGS --library ${SCRIPTED_LIBRARY} STATUS 1
  STDERR "line 2: result -3" STDERR_LACKS "not read")

# The first negative result stops the run, and says where; with standard input at once,
# without reading the rest.
run(stops_at_a_failure ARGS a b c PORT /nonexistent/halvedo-port STATUS 1 STDOUT ""
  STDERR "line 1: result -2: cannot open /nonexistent/halvedo-port" "stopped at line 1: 2 more lines were not sent"
  STDERR_LACKS "line 2")
run(stops_at_a_failure_on_input INPUT "a\nb\nc\n" PORT /nonexistent/halvedo-port STATUS 1
  STDOUT "" STDERR "line 1: result -2"
  "stopped at line 1: 4 bytes read from line 2 on were not sent, and the rest of standard input was not read"
  STDERR_LACKS "line 2: ")
run(stops_at_a_failure_on_input_later INPUT "a\nresult -5\nc\n" ARGS --library ${SCRIPTED_LIBRARY}
  STATUS 1 STDERR "line 2: result -5"
  "stopped at line 2: 2 bytes read from line 3 on were not sent, and the rest of standard input was not read"
  STDERR_LACKS "line 3: ")
run(keep_going ARGS --keep-going a b PORT /nonexistent/halvedo-port STATUS 1 STDOUT ""
  STDERR "line 1: result -2" "line 2: result -2" STDERR_LACKS "not sent")
run(keep_going_on_input INPUT "result -2\nb\n" ARGS --keep-going --library ${SCRIPTED_LIBRARY} STATUS 1
  STDERR "line 1: result -2" "line 2: result 163" STDERR_LACKS "stopped")
# Piped, standard error shows results only: no progress line.
run(no_progress_when_piped INPUT "a\nb\n" STATUS 0 STDERR "line 2: result 163"
  STDERR_LACKS "sent" "\r")
# A folder as standard input cannot be read before any line: said so, with the system's reason
# (Wine's is ERROR_INVALID_FUNCTION).
run(unreadable_input INPUT_FILE / STATUS 1 STDOUT ""
  STDERR "^halvedo-send: cannot read standard input: (Is a directory|error 1: .*)${nl}$")

# The standard option parser: short options together, a long one by a prefix of its own, an
# option that takes no value given one; the name messages begin with is the program's file
# name, whatever it was renamed to.
run(short_options_together ARGS -qh STATUS 0 STDOUT_MATCHES "^usage: halvedo-send ")
run(long_option_by_a_prefix ARGS --qui abc STATUS 0 STDOUT "\r\nabc${fill}" STDERR_LACKS "line 1")
run(option_given_a_value_it_takes_not ARGS --quiet=yes abc STATUS 2 STDOUT ""
  STDERR "^halvedo-send: --quiet takes no value${nl}usage: halvedo-send ")
run(unknown_short_option ARGS -qx abc STATUS 2 STDOUT "" STDERR "^halvedo-send: unknown option -x${nl}usage:")
# A dash among short options given together is no option, and the argument is named whole: not
# "--", nor (MinGW's parser) the rest taken as a long option by its prefix (-q-k, --keep-going).
run(dash_among_short_options ARGS -q-k abc STATUS 2 STDOUT ""
  STDERR "^halvedo-send: unknown option -q-k${nl}usage:")
run(dash_ending_short_options ARGS -q- abc STATUS 2 STDOUT ""
  STDERR "^halvedo-send: unknown option -q-${nl}usage:")
get_filename_component(program_extension ${PROGRAM} LAST_EXT)
file(COPY_FILE ${PROGRAM} ${WORK}/printer-send${program_extension})
run(named_by_its_file COMMAND ${EMULATOR} ${WORK}/printer-send${program_extension} --bogus STATUS 2 STDOUT ""
  STDERR "^printer-send: unknown option --bogus${nl}usage: printer-send .*Try 'printer-send --help'")

# A UTF-8 byte-order mark at the very start of standard input (a file saved by a Windows
# editor) is no text of the first line; anywhere else its bytes go out as they are.
string(ASCII 239 187 191 bom)
string(ASCII 239 187 part_of_a_bom)
run(byte_order_mark_at_the_start INPUT_BYTES "\\357\\273\\277first\\n\\357\\273\\277second\\n" STATUS 0
  STDOUT "\r\nfirst${fill}\r\n${bom}second${fill}" STDERR "line 1: result 167")
run(byte_order_mark_alone INPUT_BYTES "\\357\\273\\277" STATUS 0 STDOUT "" STDERR_LACKS "line 1")
run(part_of_a_byte_order_mark INPUT_BYTES "\\357\\273x\\n" STATUS 0 STDOUT "\r\n${part_of_a_bom}x${fill}"
  STDERR "line 1: result 165")

# A stop after a failure says that the lines reported sent may be short of the device: a port's
# driver may still hold them, and a device that went took them with it.
run(stop_after_a_failure_says_what_sent_means ARGS --library ${SCRIPTED_LIBRARY} a "result -5" c STATUS 1
  STDERR "^line 1: result 163${nl}line 2: result -5${nl}${no_reason}${nl}halvedo-send: stopped at line 2: 1 more line was not sent\\; the lines reported sent may not all have reached the device${nl}$")

if(PLATFORM STREQUAL "posix")
  # Output that cannot be written ends it with 1 and says why, as cat does.
  run(help_to_a_full_output COMMAND sh -c "exec \"$0\" --help >/dev/full" ${PROGRAM} STATUS 1
    STDERR "^halvedo-send: cannot write to standard output: No space left on device${nl}$")
  run(help_to_a_closed_output COMMAND sh -c "exec \"$0\" --help >&-" ${PROGRAM} STATUS 1
    STDERR "^halvedo-send: cannot write to standard output: Bad file descriptor${nl}$")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} halvedo-send case(s) failed")
endif()
