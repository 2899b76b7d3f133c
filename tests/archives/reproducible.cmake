# Builds the release archives a second time, from a fresh clone of the commit
# in another directory, and compares them with this build's, byte for byte:
# the SHA-256 of every archive must be the same. A source tree with changes
# that are not committed cannot be cloned as it is: the test is then skipped.
# Arguments: SOURCE_DIR, PACKAGES (this build's archives), WORK_DIR, GIT.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

set(RUN_DIRECTORY ${SOURCE_DIR})
run(${GIT} status --porcelain --untracked-files=no)
if(NOT run_output STREQUAL "")
  message("SKIPPED: the source tree has uncommitted changes:\n${run_output}")
  return()
endif()

# The sums of one build's archives, one "<hash>  <name>" line each, sorted.
function(archive_sums dir var)
  file(GLOB archives RELATIVE ${dir} ${dir}/*.zip ${dir}/*.tar.gz ${dir}/*.deb)
  list(SORT archives)
  set(sums "")
  foreach(archive IN LISTS archives)
    file(SHA256 ${dir}/${archive} hash)
    string(APPEND sums "${hash}  ${archive}\n")
  endforeach()
  set(${var} "${sums}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(clone ${WORK_DIR}/second-clone)
set(RUN_DIRECTORY ${WORK_DIR})
run(${GIT} clone --quiet --no-hardlinks ${SOURCE_DIR} ${clone})
set(RUN_DIRECTORY ${clone})
run(${GIT} -C ${SOURCE_DIR} rev-parse HEAD)
string(STRIP "${run_output}" commit)
run(${GIT} checkout --quiet --detach ${commit})
run(${CMAKE_COMMAND} --preset dist)
run(${CMAKE_COMMAND} --build --preset dist)
foreach(preset dist-linux dist-linux-debug dist-deb dist-windows dist-windows-debug)
  run(${CMAKE_COMMAND} -E env CPACK_ARCHIVE_THREADS=1 cpack --preset ${preset})
endforeach()

archive_sums(${PACKAGES} first)
archive_sums(${clone}/build/dist/packages second)
file(WRITE ${WORK_DIR}/SHA256SUMS.first "${first}")
file(WRITE ${WORK_DIR}/SHA256SUMS.second "${second}")
if(first STREQUAL "" OR NOT first STREQUAL second)
  message(FATAL_ERROR "the two builds' archives differ:\n${first}--- and, from ${clone}:\n${second}")
endif()
message(STATUS "two builds in two directories, the same archives:\n${first}")
