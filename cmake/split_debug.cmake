# halvedo_split_debug(TARGET SHIPPED DEBUG): TARGET's binary as it ships, stripped and naming
# its debug file in a .gnu_debuglink section (the file's name and CRC, which gdb checks), and
# that debug file, NAME.debug, holding what was stripped. SHIPPED and DEBUG name the two
# files, made by the build (target TARGET_split). objcopy and strip write the PE time stamp
# anew: SOURCE_DATE_EPOCH's, as the link's.
function(halvedo_split_debug target shipped debug)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(name ${output_name}.exe)
  else()
    set(name ${output_name}.dll)
  endif()
  set(epoch ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${HALVEDO_SOURCE_DATE_EPOCH})
  set(ship_dir ${CMAKE_CURRENT_BINARY_DIR}/shipped)
  set(debug_dir ${CMAKE_CURRENT_BINARY_DIR}/symbols)
  add_custom_command(OUTPUT ${ship_dir}/${name} ${debug_dir}/${name}.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ship_dir} ${debug_dir}
    COMMAND ${epoch} ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_dir}/${name}.debug
    COMMAND ${epoch} ${CMAKE_STRIP} --strip-all -o ${ship_dir}/${name} $<TARGET_FILE:${target}>
    COMMAND ${epoch} ${CMAKE_OBJCOPY} --add-gnu-debuglink=${debug_dir}/${name}.debug ${ship_dir}/${name}
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}_split ALL DEPENDS ${ship_dir}/${name})
  set(${shipped} ${ship_dir}/${name} PARENT_SCOPE)
  set(${debug} ${debug_dir}/${name}.debug PARENT_SCOPE)
endfunction()
