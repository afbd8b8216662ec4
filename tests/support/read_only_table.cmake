# A shipped binary's table of system calls is read-only once loaded: in an ELF file in
# .data.rel.ro (made read-only after relocation) or .rodata, in a PE file in .rdata (nm's R),
# not filled by a constructor at load. Only a test build may fill it. The table is
# api_com::system_calls unless SYMBOL (its mangled name) and NAME say another.
#   cmake -DLIBRARY=libapi_com.so -P read_only_table.cmake
#   cmake -DLIBRARY=api_com.dll -DNM=x86_64-w64-mingw32-nm -P read_only_table.cmake
#   cmake -DLIBRARY=halvedo-send -DSYMBOL=send_calls -DNAME=send_calls -P read_only_table.cmake
if(NOT DEFINED SYMBOL)
  set(SYMBOL _ZN7api_com12system_callsE)
  set(NAME api_com::system_calls)
endif()

# The first group of `pattern` in what `tool` with `option` lists of LIBRARY, into `out`.
function(table_symbol tool option pattern out)
  execute_process(COMMAND ${tool} ${option} ${LIBRARY} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${tool} ${option} ${LIBRARY} failed")
  endif()
  if(NOT symbols MATCHES "${pattern}")
    message(FATAL_ERROR "no ${NAME} in the symbols of ${LIBRARY}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

if(DEFINED NM)
  table_symbol(${NM} -g " ([A-Za-z]) _?${SYMBOL}\n" kind)
  if(NOT kind MATCHES "^[Rr]$")
    message(FATAL_ERROR "${NAME} is of nm's kind ${kind}, which stays writable; "
      "expected R (.rdata)")
  endif()
  message(STATUS "${NAME} is in .rdata")
  return()
endif()
table_symbol(readelf -sW "OBJECT +[A-Z]+ +[A-Z]+ +([0-9]+) ${SYMBOL}\n" index)
execute_process(COMMAND readelf -SW ${LIBRARY} OUTPUT_VARIABLE sections)
string(REGEX MATCH "\\[ *${index}\\] ([^ ]+)" found "${sections}")
set(section ${CMAKE_MATCH_1})
if(NOT section STREQUAL ".data.rel.ro" AND NOT section STREQUAL ".rodata")
  message(FATAL_ERROR "${NAME} is in ${section}, which stays writable; "
    "expected .data.rel.ro or .rodata")
endif()
message(STATUS "${NAME} is in ${section}")
