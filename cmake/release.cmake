# halvedo_release(CHANGELOG VERSION DATE EPOCH): this release as CHANGELOG's first heading,
# "## MAJOR.MINOR.PATCH (YYYY-MM-DD)", names it: its VERSION, its DATE, and EPOCH, what the
# release's files are dated: SOURCE_DATE_EPOCH when the builder sets it, else DATE at noon
# UTC, so that two builds of one release give the same bytes.
function(halvedo_release changelog version date epoch)
  file(STRINGS ${changelog} heading REGEX "^## " LIMIT_COUNT 1)
  if(NOT heading MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    message(FATAL_ERROR "CHANGELOG.md's first heading is not \"## MAJOR.MINOR.PATCH (YYYY-MM-DD)\": ${heading}")
  endif()
  set(${version} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${date} ${CMAKE_MATCH_2} PARENT_SCOPE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(seconds $ENV{SOURCE_DATE_EPOCH})
  else()
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_2} 12:00" +%s
      OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${epoch} ${seconds} PARENT_SCOPE)
endfunction()
