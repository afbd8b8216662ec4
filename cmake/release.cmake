# halvedo_release(CHANGELOG VERSION DATE EPOCH): this release as CHANGELOG's first heading,
# "## MAJOR.MINOR.PATCH (YYYY-MM-DD)", names it: its VERSION, its DATE, and EPOCH, what the
# release's files are dated: SOURCE_DATE_EPOCH when the builder sets it, else DATE at noon
# UTC, so that two builds of one release give the same bytes.
function(halvedo_release changelog version date epoch)
  file(STRINGS ${changelog} heading REGEX "^## " LIMIT_COUNT 1)
  if(NOT heading MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    message(FATAL_ERROR "${changelog}'s first heading is not "
      "\"## MAJOR.MINOR.PATCH (YYYY-MM-DD)\": ${heading}")
  endif()
  set(${version} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${date} ${CMAKE_MATCH_2} PARENT_SCOPE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(seconds "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT seconds MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${seconds}\", not a count of seconds since 1970")
    endif()
  else()
    halvedo_noon(${CMAKE_MATCH_2} +%s seconds)
  endif()
  set(${epoch} ${seconds} PARENT_SCOPE)
endfunction()

# halvedo_noon(DAY FORMAT RESULT): DAY (YYYY-MM-DD) at noon UTC as date(1)'s FORMAT gives it
# (+%s, -R); a DAY that is no day stops the configure.
function(halvedo_noon day format result)
  execute_process(COMMAND date -u -d "${day} 12:00" ${format} RESULT_VARIABLE status
    OUTPUT_VARIABLE text ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "The release date ${day} is no day (date: ${error})")
  endif()
  set(${result} ${text} PARENT_SCOPE)
endfunction()
