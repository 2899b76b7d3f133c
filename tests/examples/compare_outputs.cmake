# The example hosts feed the same series through the same settings, so every
# one of them, on every platform, must print the same pattern count, update
# results and outputs (to the last digit) as the reference run. Arguments:
# REFERENCE (an output.txt), OUTPUTS (more of them, separated by |).
string(REPLACE "|" ";" OUTPUTS "${OUTPUTS}")
if(NOT OUTPUTS)
  message(FATAL_ERROR "no example outputs to compare")
endif()
function(numbers file var)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: its example did not run")
  endif()
  file(STRINGS ${file} lines REGEX "^(patterns|update [0-9]+|output [0-7]): ")
  list(LENGTH lines count)
  # The pattern count, ten updates and eight outputs.
  if(NOT count EQUAL 19)
    message(FATAL_ERROR "${file} holds ${count} result lines, not 19")
  endif()
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

numbers(${REFERENCE} want)
foreach(output IN LISTS OUTPUTS)
  numbers(${output} got)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n" got "${got}")
    string(REPLACE ";" "\n" want_text "${want}")
    message(FATAL_ERROR "${output} differs from ${REFERENCE}:\n${got}\n--- not ---\n${want_text}")
  endif()
endforeach()
list(LENGTH OUTPUTS count)
message(STATUS "${count} example runs print what ${REFERENCE} prints")
