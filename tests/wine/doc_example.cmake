# The LoadLibrary example of docs/README-windows.md, taken from the document
# as it stands, built with mingw-w64 and run under Wine beside the release DLL.
# Arguments: DOC, CC, WINE, RELEASE_DIR, RUN_DIR, VERSION.
file(READ ${DOC} text)
string(FIND "${text}" "```c\n/* Loads ZODOROROV.dll at run time" start)
if(start LESS 0)
  message(FATAL_ERROR "${DOC} has no LoadLibrary example")
endif()
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n```\n" end)
math(EXPR length "${end} - 4")
string(SUBSTRING "${text}" 5 ${length} code)

file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR})
file(WRITE ${RUN_DIR}/example.c "${code}\n")
file(COPY ${RELEASE_DIR}/ZODOROROV.dll DESTINATION ${RUN_DIR})
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Werror -static example.c -lversion -o example.exe
  WORKING_DIRECTORY ${RUN_DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example does not build:\n${err}")
endif()
execute_process(COMMAND ${WINE} example.exe WORKING_DIRECTORY ${RUN_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the example failed (${rc}):\n${out}\n${err}")
endif()
# Its version line, the pattern count 2^(3-1), and the sentinels it prints.
foreach(expected "ZODOROROV.dll ${VERSION}\r?\n" "patterns: 4\r?\n" "type 8: -102\r?\n"
        "no state file: 0\r?\n" "update 9: [0-9]+\r?\n")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the example's output lacks '${expected}':\n${out}")
  endif()
endforeach()
