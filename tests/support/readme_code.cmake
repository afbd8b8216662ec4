# A guide's code for a language is the code the tests run: its first ```LANGUAGE block (or its
# BLOCK-th) is, line for line and in order, a run of lines of FILE (indentation aside, which the
# guide may set apart from the file's). WITHOUT is a word the block adds that no tool here takes
# (Delphi's "delayed"): the block without it must be FILE's lines. With OUT instead of FILE, the
# block is written to OUT as it stands, for a test to run.
#   cmake -DREADME=docs/integrating.md -DLANGUAGE=go -DFILE=halvedo.go -P readme_code.cmake
#   cmake -DREADME=docs/integrating.md -DLANGUAGE=c -DBLOCK=2 -DFILE=load.c -P readme_code.cmake
#   cmake ... -DLANGUAGE=pascal -DBLOCK=2 "-DWITHOUT= delayed" -DFILE=Halvedo.pas -P readme_code.cmake
#   cmake -DREADME=docs/integrating.md -DLANGUAGE=python -DOUT=readme.py -P readme_code.cmake

# `text` with each line's leading spaces and tabs removed and its lines counted.
function(unindent text out count_out)
  string(REGEX REPLACE "(^|\n)[ \t]+" "\\1" text "${text}")
  string(REGEX MATCHALL "\n" newlines "${text}")
  list(LENGTH newlines count)
  math(EXPR count "${count} + 1")
  set(${out} "${text}" PARENT_SCOPE)
  set(${count_out} ${count} PARENT_SCOPE)
endfunction()

if(NOT DEFINED BLOCK)
  set(BLOCK 1)
endif()
file(READ ${README} rest)
string(LENGTH "```${LANGUAGE}\n" fence)
set(which)  # how the messages name the block: "the c block number 2", or "the c block"
foreach(number RANGE 1 ${BLOCK})
  if(number GREATER 1)
    set(which " number ${number}")
  endif()
  string(FIND "${rest}" "```${LANGUAGE}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "FAIL no ```${LANGUAGE} block${which} in ${README}")
  endif()
  math(EXPR start "${start} + ${fence}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "FAIL the ```${LANGUAGE} block${which} in ${README} has no end")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} block)
  math(EXPR end "${end} + 4")
  string(SUBSTRING "${rest}" ${end} -1 rest)
endforeach()
if(DEFINED OUT)
  file(WRITE ${OUT} "${block}\n")
  return()
endif()
if(DEFINED WITHOUT)
  string(FIND "${block}" "${WITHOUT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "FAIL the ${LANGUAGE} block${which} of ${README} lacks \"${WITHOUT}\"")
  endif()
  string(REPLACE "${WITHOUT}" "" block "${block}")
  set(which "${which} without \"${WITHOUT}\"")
endif()
file(READ ${FILE} code)
unindent("${block}" block count)
unindent("${code}" code code_lines)
string(FIND "\n${code}\n" "\n${block}\n" at)
if(at EQUAL -1)
  # Name the first line of the block that the file lacks. (Lines are cut at "\n" by hand: a
  # CMake list would cut them at ";" too.)
  set(remaining "${block}\n")
  set(number 0)
  while(NOT remaining STREQUAL "")
    math(EXPR number "${number} + 1")
    string(FIND "${remaining}" "\n" line_end)
    string(SUBSTRING "${remaining}" 0 ${line_end} line)
    math(EXPR line_end "${line_end} + 1")
    string(SUBSTRING "${remaining}" ${line_end} -1 remaining)
    string(FIND "\n${code}\n" "\n${line}\n" line_at)
    if(line_at EQUAL -1)
      message(FATAL_ERROR "FAIL the ${LANGUAGE} block${which} of ${README} is not in ${FILE}: "
        "its line ${number} is not a line of the file: \"${line}\"")
    endif()
  endwhile()
  message(FATAL_ERROR "FAIL the ${LANGUAGE} block${which} of ${README} is not in ${FILE} as one piece: "
    "each of its ${count} lines is a line of the file, but not all in that order")
endif()
message("ok   the ${LANGUAGE} block${which} (${count} lines) of ${README} is in ${FILE}")
