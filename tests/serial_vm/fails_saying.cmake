# Runs COMMAND (a list), which must fail and print EXPECTED.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(status EQUAL 0)
  message(FATAL_ERROR "it passed: ${output}${errors}")
endif()
string(FIND "${output}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "it failed (${status}) without saying \"${EXPECTED}\": ${output}${errors}")
endif()
