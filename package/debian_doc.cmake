# What each Debian package keeps in /usr/share/doc/PACKAGE: the changelog, made from
# CHANGELOG.md's entries, compressed as Debian wants it (gzip -9n), and the copyright file in
# Debian's machine-readable format, with the LICENSE's text.
#   cmake -DCHANGELOG=CHANGELOG.md -DLICENSE=LICENSE -DMAINTAINER="..." -DOUT=folder -P debian_doc.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/release.cmake)
file(STRINGS ${CHANGELOG} lines)
set(entries "")
set(entry "")
macro(end_entry)
  if(version)
    string(APPEND entries "halvedo (${version}) unstable; urgency=medium\n\n${entry}\n -- ${MAINTAINER}  ${stamp}\n\n")
  endif()
endmacro()
set(version "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)")
    end_entry()
    set(version ${CMAKE_MATCH_1})
    set(entry "")
    halvedo_noon(${CMAKE_MATCH_2} -R stamp)
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "${CHANGELOG}: a heading that names no release, "
      "not \"## VERSION (YYYY-MM-DD)\": ${line}")
  elseif(version AND line MATCHES "^- (.*)")
    string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
  elseif(version AND line MATCHES "^  +(.*)")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
end_entry()
string(REPLACE "`" "" entries "${entries}")
string(REGEX REPLACE "\n\n$" "\n" entries "${entries}")
file(MAKE_DIRECTORY ${OUT})
file(WRITE ${OUT}/changelog "${entries}")
execute_process(COMMAND gzip -9nf ${OUT}/changelog RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()

# The licence's text, each line indented by one space and empty lines as " .".
file(STRINGS ${LICENSE} licence)
list(POP_FRONT licence title)
set(text "")
foreach(line IN LISTS licence)
  if(line STREQUAL "")
    string(APPEND text " .\n")
  else()
    string(APPEND text " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" text "${text}")
file(STRINGS ${LICENSE} holder REGEX "^Copyright")
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" holder "${holder}")
file(WRITE ${OUT}/copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Halvedo

Files: *
Copyright: ${holder}
License: Expat

License: Expat
${text}")
