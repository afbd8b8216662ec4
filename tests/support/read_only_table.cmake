# The shipped libapi_com.so's system-call table is read-only once loaded (.data.rel.ro, made
# read-only after relocation, or .rodata): only the test build of the port code may fill it.
#   cmake -DLIBRARY=libapi_com.so -P read_only_table.cmake
execute_process(COMMAND readelf -sW ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -s ${LIBRARY} failed")
endif()
string(REGEX MATCH "OBJECT +[A-Z]+ +[A-Z]+ +([0-9]+) _ZN7api_com12system_callsE" found "${symbols}")
if(NOT found)
  message(FATAL_ERROR "no api_com::system_calls in the symbols of ${LIBRARY}")
endif()
set(index ${CMAKE_MATCH_1})
execute_process(COMMAND readelf -SW ${LIBRARY} OUTPUT_VARIABLE sections)
string(REGEX MATCH "\\[ *${index}\\] ([^ ]+)" found "${sections}")
set(section ${CMAKE_MATCH_1})
if(NOT section STREQUAL ".data.rel.ro" AND NOT section STREQUAL ".rodata")
  message(FATAL_ERROR "api_com::system_calls is in ${section}, which stays writable; expected .data.rel.ro or .rodata")
endif()
message(STATUS "api_com::system_calls is in ${section}")
