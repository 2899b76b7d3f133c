# Starts every command of COMMANDS (separated by "|") at once in RUN_DIR, a
# fresh directory, and fails unless every one exits with 0.
file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR})
string(REPLACE "|" ";" commands "${COMMANDS}")
set(args "")
foreach(command IN LISTS commands)
  string(REPLACE " " ";" command "${command}")
  list(APPEND args COMMAND ${command})
endforeach()
# execute_process runs its commands side by side (as a pipeline); the hosts
# report on standard error, which all of them share.
execute_process(${args} WORKING_DIRECTORY ${RUN_DIR} RESULTS_VARIABLE results
  ERROR_VARIABLE report OUTPUT_QUIET)
message(STATUS "${report}")
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "a process failed (exit codes: ${results})")
  endif()
endforeach()
