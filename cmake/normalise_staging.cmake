# Run by CPack before it packs the staged files: every file and directory gets
# the time SOURCE_DATE_EPOCH (which the configuration sets from the commit the
# sources come from), so that the archives of two builds of one commit are the
# same bytes wherever and whenever they were made. Set by the configuration:
# ZODOROROV_TOUCH, ZODOROROV_FIND.
execute_process(COMMAND ${ZODOROROV_FIND} ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
                -exec ${ZODOROROV_TOUCH} -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not set the times of the staged files")
endif()
