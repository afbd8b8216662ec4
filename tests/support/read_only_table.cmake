# The shipped api_com's system-call table is read-only once loaded: in libapi_com.so in
# .data.rel.ro (made read-only after relocation) or .rodata, in api_com.dll in .rdata (nm's R),
# not filled by a constructor at load. Only the test build of the port code may fill it.
#   cmake -DLIBRARY=libapi_com.so -P read_only_table.cmake
#   cmake -DLIBRARY=api_com.dll -DNM=x86_64-w64-mingw32-nm -P read_only_table.cmake

# The first group of `pattern` in what `tool` with `option` lists of LIBRARY, into `out`.
function(table_symbol tool option pattern out)
  execute_process(COMMAND ${tool} ${option} ${LIBRARY} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${tool} ${option} ${LIBRARY} failed")
  endif()
  if(NOT symbols MATCHES "${pattern}")
    message(FATAL_ERROR "no api_com::system_calls in the symbols of ${LIBRARY}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

if(DEFINED NM)
  table_symbol(${NM} -g " ([A-Za-z]) _?_ZN7api_com12system_callsE" kind)
  if(NOT kind MATCHES "^[Rr]$")
    message(FATAL_ERROR "api_com::system_calls is of nm's kind ${kind}, which stays writable; "
      "expected R (.rdata)")
  endif()
  message(STATUS "api_com::system_calls is in .rdata")
  return()
endif()
table_symbol(readelf -sW "OBJECT +[A-Z]+ +[A-Z]+ +([0-9]+) _ZN7api_com12system_callsE" index)
execute_process(COMMAND readelf -SW ${LIBRARY} OUTPUT_VARIABLE sections)
string(REGEX MATCH "\\[ *${index}\\] ([^ ]+)" found "${sections}")
set(section ${CMAKE_MATCH_1})
if(NOT section STREQUAL ".data.rel.ro" AND NOT section STREQUAL ".rodata")
  message(FATAL_ERROR "api_com::system_calls is in ${section}, which stays writable; "
    "expected .data.rel.ro or .rodata")
endif()
message(STATUS "api_com::system_calls is in ${section}")
