# A manual page as installed: its .TH line naming the project's version, compressed with
# gzip -9n (no name, no time: the same bytes from every build), as Debian ships manual pages.
#   cmake -DMANUAL=halvedo-send.1 -DVERSION=1.0.0 -DOUT=halvedo-send.1.gz -P manual_page.cmake
file(READ ${MANUAL} text)
string(REGEX REPLACE "(\n\\.TH [^\n]*)\"Halvedo [^\"]*\"" "\\1\"Halvedo ${VERSION}\"" text "${text}")
get_filename_component(name ${OUT} NAME_WLE)
set(plain ${OUT}.in)
file(WRITE ${plain} "${text}")
execute_process(COMMAND gzip -9nc ${plain} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${name}")
endif()
