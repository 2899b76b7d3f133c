# Configures and builds one of the project's presets into BINARY_DIR.
# Arguments: PRESET, SOURCE_DIR, BINARY_DIR; RELEASE_PATHS (ON or OFF, passed
# on as ZODOROROV_RELEASE_PATHS) where given.
set(extra)
if(DEFINED RELEASE_PATHS)
  set(extra -DZODOROROV_RELEASE_PATHS=${RELEASE_PATHS})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --preset ${PRESET} -B ${BINARY_DIR} ${extra}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring ${PRESET} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building ${PRESET} failed")
endif()
