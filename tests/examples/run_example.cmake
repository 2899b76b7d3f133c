# Runs one example host in RUN_DIR, a fresh empty directory, and keeps what it
# printed in RUN_DIR/output.txt (line ends as LF). Arguments: RUN_DIR, COMMAND
# (its words separated by |, which survives being passed on through other
# scripts), COPY (a file put into RUN_DIR first, such as the DLL).
string(REPLACE "|" ";" COMMAND "${COMMAND}")
file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR})
if(COPY)
  file(COPY ${COPY} DESTINATION ${RUN_DIR})
endif()
execute_process(COMMAND ${COMMAND} WORKING_DIRECTORY ${RUN_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  string(REPLACE ";" " " command "${COMMAND}")
  message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
endif()
string(REPLACE "\r\n" "\n" out "${out}")
file(WRITE ${RUN_DIR}/output.txt "${out}")
