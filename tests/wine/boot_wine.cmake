# Creates (or updates) the Wine prefix named by WINEPREFIX and waits until
# Wine has settled, so that the runs after it start quickly.
execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot failed: ${result}")
endif()
execute_process(COMMAND ${WINESERVER} -w)
