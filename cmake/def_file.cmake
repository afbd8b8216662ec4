# halvedo_def(SOURCE RESULT [NEWLINE_STYLE STYLE]): the module-definition (.def) list SOURCE as
# this build links it, generated into the calling folder's build folder (with STYLE's line
# ends, file(GENERATE)'s, when named); RESULT names the generated file. The lists
# carry the 32-bit stdcall decoration (com_send@8); 64-bit Windows has none, so it is dropped.
function(halvedo_def source result)
  get_filename_component(name ${source} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(READ ${source} text)
  if(HALVEDO_PLATFORM STREQUAL "win64")
    string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" text "${text}")
  endif()
  file(GENERATE OUTPUT ${out} CONTENT "${text}" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(${result} ${out} PARENT_SCOPE)
endfunction()
