# Writes a command's man page from its own --help, so that the two never
# differ: NAME(1), a NAME line with SUMMARY, and the help text as it is.
# Compressed as Debian ships man pages (gzip -9n: no name, no time, the same
# bytes every build). Arguments: COMMAND (the command line, "|" between the
# words, without --help), NAME, SUMMARY, VERSION, GZIP, OUTPUT (the .1.gz).
string(REPLACE "|" ";" command "${COMMAND}")
# The help text as an 80-column terminal shows it, whoever builds.
set(ENV{COLUMNS} 80)
execute_process(COMMAND ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${NAME} --help failed (${rc}): ${err}")
endif()
# roff: a backslash is written \e and a minus sign \-; a line that starts with
# a period or an apostrophe would be a request, \& keeps it text.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER "${NAME}" title)
string(REPLACE "-" "\\-" name "${NAME}")
file(WRITE ${OUTPUT}.tmp ".TH ${title} 1 \"\" \"zodororov ${VERSION}\" \"User Commands\"
.SH NAME
${name} \\- ${SUMMARY}
.SH DESCRIPTION
.nf
${help}.fi
")
execute_process(COMMAND ${GZIP} -9nc ${OUTPUT}.tmp OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
file(REMOVE ${OUTPUT}.tmp)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${OUTPUT} failed")
endif()
