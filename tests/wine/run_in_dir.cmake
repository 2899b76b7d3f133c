# Runs COMMAND in RUN_DIR/files, a fresh empty directory, so that a run sees
# no state file of an earlier one.
file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR}/files)
execute_process(COMMAND ${COMMAND} WORKING_DIRECTORY ${RUN_DIR}/files RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${COMMAND} failed: ${result}")
endif()
