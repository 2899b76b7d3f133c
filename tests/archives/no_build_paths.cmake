# No file of any release archive (binaries, debug files, PDBs, scripts) holds
# the directory it was built in or the source tree it came from. Unpacks each
# archive into WORK_DIR and searches every byte. Arguments: PACKAGES, VERSION,
# WORK_DIR, DPKG_DEB, GREP, and the directories: SOURCE_DIR, BINARY_DIR.
set(RUN_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(GLOB archives ${PACKAGES}/*.zip ${PACKAGES}/*.tar.gz ${PACKAGES}/*.deb)
list(LENGTH archives count)
if(count LESS 5)
  message(FATAL_ERROR "only ${count} archives in ${PACKAGES}")
endif()
foreach(archive IN LISTS archives)
  get_filename_component(name ${archive} NAME)
  set(dir ${WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${dir})
  if(name MATCHES "\\.deb$")
    run(${DPKG_DEB} -x ${archive} ${dir})
  else()
    set(RUN_DIRECTORY ${dir})
    run(${CMAKE_COMMAND} -E tar xf ${archive})
    set(RUN_DIRECTORY ${WORK_DIR})
  endif()
  foreach(path IN ITEMS ${SOURCE_DIR} ${BINARY_DIR})
    # grep answers 1 when nothing matches, 0 with the files that do.
    execute_process(COMMAND ${GREP} -r -l -a -F ${path} ${dir}
      RESULT_VARIABLE rc OUTPUT_VARIABLE found ERROR_VARIABLE err)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${name}: these files hold ${path}:\n${found}")
    elseif(NOT rc EQUAL 1)
      message(FATAL_ERROR "grep failed (${rc}): ${err}")
    endif()
  endforeach()
endforeach()
message(STATUS "${count} archives, no build or source directory in any file")
