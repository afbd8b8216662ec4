# halvedo-send's manual as plain text for the Windows zip: groff's ASCII rendering without
# overstrikes or escapes, with CR LF line ends.
#   cmake -DGROFF=groff -DMANUAL=halvedo-send.1 -DTEXT=halvedo-send.txt -P render_manual.cmake
execute_process(COMMAND ${GROFF} -ww -man -Tascii -P-cbou ${MANUAL}
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${MANUAL} (status ${status}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
