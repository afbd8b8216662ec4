# halvedo-send's manual as plain text for the Windows zip: groff's ASCII rendering without
# overstrikes or escapes, with CR LF line ends; its .TH line naming the project's VERSION.
#   cmake -DGROFF=groff -DMANUAL=halvedo-send.1 -DVERSION=1.0.0 -DTEXT=halvedo-send.txt -P render_manual.cmake
file(READ ${MANUAL} page)
string(REGEX REPLACE "(\n\\.TH [^\n]*)\"Halvedo [^\"]*\"" "\\1\"Halvedo ${VERSION}\"" page "${page}")
file(WRITE ${TEXT}.man "${page}")
execute_process(COMMAND ${GROFF} -ww -man -Tascii -P-cbou ${TEXT}.man
  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff could not render ${MANUAL} (status ${status}): ${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
