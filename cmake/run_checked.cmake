# run(COMMAND...): runs a command in RUN_DIRECTORY (the current directory when
# unset), stops the script with the command, its exit status and its output
# when it fails, and leaves its standard output in run_output. For the scripts
# that tests run with cmake -P.
function(run)
  if(DEFINED RUN_DIRECTORY)
    set(where WORKING_DIRECTORY ${RUN_DIRECTORY})
  else()
    set(where)
  endif()
  execute_process(COMMAND ${ARGN} ${where}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
