# Every test of a build has a time limit of its own (its TIMEOUT property), the ones GoogleTest's
# discovery adds after the build included: a test without one would run until CTest's default.
#   cmake -DBUILD=BUILD_DIR -DCTEST=CTEST_COMMAND -P time_limits.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../support/test_listing.cmake)
read_test_listing(listing last)
set(without)
foreach(i RANGE ${last})
  test_property("${listing}" ${i} TIMEOUT limit)
  if(NOT limit)
    string(JSON name GET "${listing}" tests ${i} name)
    list(APPEND without ${name})
  endif()
endforeach()
math(EXPR count "${last} + 1")
if(without)
  list(JOIN without ", " names)
  message(FATAL_ERROR "tests without a time limit (give each a TIMEOUT suited to it): ${names}")
endif()
message(STATUS "every one of the ${count} tests has a time limit")
