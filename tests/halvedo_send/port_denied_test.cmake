# halvedo-send to a port the user may not open: the system's words, and the group to join only
# where one helps, a character device whose group may read and write it (through a link too, as
# /dev/serial/by-id/ names one).
#   cmake -DPROGRAM=... -DLIBRARY=... -DAPI_COM=... -DSUPPORT=tests/support -DWORK=... -P port_denied_test.cmake
# LIBRARY is the Halvedo library by the name halvedo-send loads beside itself, API_COM the
# reference api_com. Root, whom no mode refuses, runs it as nobody; the build tree may be in a
# folder only its owner enters (as mktemp -d makes them), so nobody runs a copy of the program
# and its libraries, beside the ports, in a folder made for these runs in TMPDIR (or /tmp) and
# removed after. Where nobody cannot enter that either, the cases are not run, and the test says
# which folder stopped it.
set(nl "\r?\n")
set(failures 0)
include(${SUPPORT}/run_program.cmake)
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(tmp $ENV{TMPDIR})
if(NOT tmp)
  set(tmp /tmp)
endif()
execute_process(COMMAND mktemp -d ${tmp}/halvedo-port-denied.XXXXXX OUTPUT_VARIABLE runs
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot make a folder in ${tmp} for the runs")
endif()
set(all PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_WRITE GROUP_EXECUTE
  WORLD_READ WORLD_WRITE WORLD_EXECUTE)
set(open PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
file(CHMOD ${runs} ${open})
if(uid EQUAL 0)
  execute_process(COMMAND sh ${SUPPORT}/closed_folder.sh ${runs} OUTPUT_VARIABLE closed
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(closed)
    file(REMOVE_RECURSE ${runs})
    message("not run as nobody: nobody cannot enter ${closed}, on the way to ${tmp}, where"
      " these runs need a copy of halvedo-send; set TMPDIR to a folder every user may enter")
    return()
  endif()
endif()
file(MAKE_DIRECTORY ${runs}/program)
execute_process(COMMAND cp -L ${PROGRAM} ${LIBRARY} ${API_COM} ${runs}/program RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot copy halvedo-send and its libraries to ${runs}/program")
endif()
get_filename_component(name ${PROGRAM} NAME)
set(program ${runs}/program/${name})
# A coverage build's counters, which nobody may not write beside the build, go to a folder of
# their own.
file(MAKE_DIRECTORY ${runs}/counters)
file(CHMOD ${runs}/counters ${all})
set(as_the_user sh -c "[ \"$(id -u)\" != 0 ] || exec setpriv --reuid=65534 --regid=65534 --clear-groups env GCOV_PREFIX=\"$1\" \"$0\" abc && exec \"$0\" abc" ${program} ${runs}/counters)
set(join "its group is dialout: add this user to it, then log in again")
set(ports ${runs}/ports)
file(MAKE_DIRECTORY ${ports}/closed)
file(WRITE ${ports}/file "")
file(CHMOD ${ports}/file PERMISSIONS OWNER_READ)
set(denied_cases "file|${ports}/file|")
# Character devices as root's serial ports are (the null device's numbers): mode 660 of a
# group, 640 of a group that may only read, and 600 of root's own; and a file of a group that
# may read and write it, which is no device.
set(made 1)
foreach(node "dialout|660|group" "dialout|660|with a space" "dialout|660|closed/inside" "root|600|root's"
    "dialout|640|group_reads" "dialout|660|group_file|file")
  string(REPLACE "|" ";" node "${node}")
  list(GET node 0 group)
  list(GET node 1 mode)
  list(GET node 2 name)
  set(make "mknod -m $1 \"$3\" c 1 3")
  if(node MATCHES ";file$")
    set(make ": >\"$3\" && chmod $1 \"$3\"")
  endif()
  execute_process(COMMAND sh -c "${make} && chgrp $2 \"$3\"" - ${mode} ${group}
    "${ports}/${name}" RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(made 0)
  endif()
endforeach()
file(CHMOD ${ports}/closed PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ln -s group ${ports}/by-id)
if(uid EQUAL 0 AND made)
  list(APPEND denied_cases "by-id|${ports}/by-id|${join}" "with_a_space|${ports}/with a space|${join}"
    "root_s|${ports}/root's|" "in_a_closed_folder|${ports}/closed/inside|"
    "group_reads_only|${ports}/group_reads|" "no_device|${ports}/group_file|")
else()
  message("skipped the denied character devices: they need root and mknod")
endif()
foreach(denied IN LISTS denied_cases)
  string(REGEX MATCH "^([^|]+)\\|([^|]+)\\|(.*)$" parts "${denied}")
  set(name ${CMAKE_MATCH_1})
  set(port "${CMAKE_MATCH_2}")
  set(hint "${CMAKE_MATCH_3}")
  if(hint)
    set(hint " \\(${hint}\\)")
  endif()
  run(port_denied_${name} COMMAND ${as_the_user} PORT "${port}" STATUS 1
    STDERR "^line 1: result -2: cannot open ${port}: Permission denied${hint}${nl}$")
endforeach()
file(REMOVE_RECURSE ${runs})

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} halvedo-send case(s) failed")
endif()
