# Included by tests/CMakeLists.txt in the Windows builds. Hosts built as Visual C++ builds them,
# against Halvedo.lib: clang-cl for Microsoft's ABI, lld-link, no C run time (their imports of
# kernel32.dll and msvcrt.dll are import libraries made here from .def lists).
# - msvc_header_switches: halvedo.h under each default-convention switch the header names, as C
#   and as C++, with clang-cl's predefined macros and with Visual C++'s alone; and as an old
#   compiler without <stdint.h>.
# - msvc_host: results, bytes, ordinal 1 and compiler-made SEH frames, under the emulator beside
#   Halvedo.dll and the recording api_com.dll (on 32-bit once more beside the one whose com_send
#   has the C convention).
# They need Halvedo.lib; when it is made on request (HALVEDO_MSVC_IMPORT_LIBRARY=ON), they are
# required too.

set(msvc_tools)
if(HALVEDO_MSVC_IMPORT_LIBRARY_FILE)
  find_program(CLANG_CL NAMES clang-cl clang-cl-14)
  find_program(LLD_LINK NAMES lld-link lld-link-14)
  find_program(LLVM_NM NAMES llvm-nm llvm-nm-14)
  find_program(LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14)
  if(CLANG_CL AND LLD_LINK AND LLVM_NM AND LLVM_READOBJ)
    set(msvc_tools ON)
  endif()
endif()
if(NOT msvc_tools)
  if(HALVEDO_MSVC_IMPORT_LIBRARY STREQUAL "ON")
    message(FATAL_ERROR "No clang-cl, lld-link, llvm-nm or llvm-readobj for the Visual C++-ABI "
      "host tests: install clang, lld and llvm")
  endif()
  message(STATUS "Visual C++-ABI hosts: not tested (no Halvedo.lib, or no clang-cl, lld-link, llvm-nm, llvm-readobj)")
  return()
endif()

set(msvc_source ${CMAKE_CURRENT_SOURCE_DIR}/msvc)
set(msvc_work ${CMAKE_CURRENT_BINARY_DIR}/msvc)
if(HALVEDO_PLATFORM STREQUAL "win32")
  set(msvc_target i686-pc-windows-msvc)
  set(msvc_seh_handler _except_handler3)
else()
  set(msvc_target x86_64-pc-windows-msvc)
  set(msvc_seh_handler __C_specific_handler)
endif()

add_test(NAME msvc_header_switches COMMAND ${msvc_source}/header_switches_test.sh ${HALVEDO_PLATFORM}
  ${PROJECT_SOURCE_DIR} ${HALVEDO_MSVC_IMPORT_LIBRARY_FILE} ${msvc_work}/header_switches
  ${CLANG_CL} ${LLD_LINK} ${LLVM_NM} ${LLVM_READOBJ})
set_tests_properties(msvc_header_switches PROPERTIES TIMEOUT 120)

# The import libraries: kernel32.dll's functions keep their stdcall decoration on the 32-bit link
# symbol only; msvcrt.dll gives the width's handler of compiler-made SEH frames.
file(READ ${msvc_source}/kernel32.def kernel32_def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${msvc_source}/kernel32.def)
if(NOT HALVEDO_PLATFORM STREQUAL "win32")
  string(REGEX REPLACE "@[0-9]+" "" kernel32_def "${kernel32_def}")
endif()
file(CONFIGURE OUTPUT ${msvc_work}/kernel32.def CONTENT "${kernel32_def}" @ONLY)
file(CONFIGURE OUTPUT ${msvc_work}/msvcrt.def
  CONTENT "LIBRARY msvcrt.dll\nEXPORTS\n  ${msvc_seh_handler}\n" @ONLY)
set(msvc_libraries)
foreach(def ${msvc_work}/kernel32.def ${msvc_work}/msvcrt.def ${msvc_source}/recorder.def)
  get_filename_component(name ${def} NAME_WE)
  add_custom_command(OUTPUT ${msvc_work}/${name}.lib
    COMMAND ${LLVM_DLLTOOL} -m ${HALVEDO_LLVM_DLLTOOL_MACHINE} -d ${def} -l ${msvc_work}/${name}.lib
      ${HALVEDO_DLLTOOL_KILL_AT}
    DEPENDS ${def} VERBATIM)
  list(APPEND msvc_libraries ${msvc_work}/${name}.lib)
endforeach()

# The host, where it runs: beside the test programs' Halvedo.dll and recording api_com.dll.
set(msvc_host_dirs ${test_dir})
set(msvc_host_tests msvc_host)
set(msvc_beside test_support_beside recording_api_com)
if(HALVEDO_PLATFORM STREQUAL "win32")
  list(APPEND msvc_host_dirs ${c_convention_dir})
  list(APPEND msvc_host_tests msvc_host_c_convention)
  list(APPEND msvc_beside test_support_c_convention_beside recording_api_com_c_convention)
endif()
set(msvc_copies)
foreach(dir ${msvc_host_dirs})
  list(APPEND msvc_copies COMMAND ${CMAKE_COMMAND} -E copy ${msvc_work}/msvc_host.exe ${dir}/)
endforeach()
list(TRANSFORM msvc_host_dirs APPEND /msvc_host.exe OUTPUT_VARIABLE msvc_hosts)
# /GS- and /Oi-: no C run time for the stack cookie's check or for memset.
add_custom_command(OUTPUT ${msvc_work}/msvc_host.exe ${msvc_hosts}
  COMMAND ${CLANG_CL} --target=${msvc_target} /nologo /X /W4 /WX /O2 /Oi- /GS- /c
    /I${PROJECT_SOURCE_DIR}/include /I${CMAKE_CURRENT_SOURCE_DIR} /Fo${msvc_work}/msvc_host.obj
    -- ${msvc_source}/msvc_host.c
  COMMAND ${LLD_LINK} /nologo /entry:start /subsystem:console /nodefaultlib ${msvc_work}/msvc_host.obj
    ${HALVEDO_MSVC_IMPORT_LIBRARY_FILE} ${msvc_libraries} /out:${msvc_work}/msvc_host.exe
  ${msvc_copies}
  DEPENDS msvc/msvc_host.c recorder/recorder.h ${PROJECT_SOURCE_DIR}/include/halvedo.h
    ${msvc_libraries} Halvedo
  COMMENT "clang-cl and lld-link: the Visual C++-ABI host" VERBATIM)
add_custom_target(msvc_host ALL DEPENDS ${msvc_hosts})
add_dependencies(msvc_host ${msvc_beside})

# Passed only with the host's own summary of no failed check: a crash fails however it exits.
foreach(name dir IN ZIP_LISTS msvc_host_tests msvc_host_dirs)
  add_test(NAME ${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${dir}/msvc_host.exe)
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${dir} TIMEOUT 120
    PASS_REGULAR_EXPRESSION "msvc host: [0-9]+ checks, 0 failed" FAIL_REGULAR_EXPRESSION "FAIL")
endforeach()
