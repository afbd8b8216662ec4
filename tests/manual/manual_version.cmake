# The manual's .TH line: section 1 (user commands, where man1/ installs it) and the project's
# version.
#   cmake -DMANUAL=halvedo-send.1 -DVERSION=1.0.0 -P manual_version.cmake
file(STRINGS ${MANUAL} title REGEX "^\\.TH ")
if(NOT title MATCHES "^\\.TH [A-Z-]+ 1 ")
  message(FATAL_ERROR "FAIL ${MANUAL}: not in section 1: ${title}")
endif()
if(NOT title MATCHES "\"Halvedo ([^\"]*)\"")
  message(FATAL_ERROR "FAIL ${MANUAL}: no \"Halvedo VERSION\" on its .TH line: ${title}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "FAIL ${MANUAL} is for Halvedo ${CMAKE_MATCH_1}, the project is ${VERSION}")
endif()
message("ok   ${MANUAL}: Halvedo ${VERSION}")
