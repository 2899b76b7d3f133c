# Run by CPack before it packs the .deb packages: each package gets the
# changelog.gz Debian expects beside its copyright file, one entry for this
# version, dated SOURCE_DATE_EPOCH (the commit's time) so that the packages
# stay reproducible. The project's history is its git log; the entry says so.
# Set by the configuration: ZODOROROV_GZIP, ZODOROROV_VERSION, and the
# maintainer in CPACK_DEBIAN_PACKAGE_MAINTAINER.
file(GLOB_RECURSE copyrights ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/copyright)
list(FILTER copyrights INCLUDE REGEX "/share/doc/[^/]+/copyright$")
if(NOT copyrights)
  message(FATAL_ERROR "no copyright file in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(copyright IN LISTS copyrights)
  get_filename_component(dir ${copyright} DIRECTORY)
  get_filename_component(package ${dir} NAME)
  file(WRITE ${dir}/changelog "${package} (${ZODOROROV_VERSION}) unstable; urgency=medium

  * Release ${ZODOROROV_VERSION}; the changes are in the project's history.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
  execute_process(COMMAND ${ZODOROROV_GZIP} -9nf ${dir}/changelog RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${dir}/changelog failed")
  endif()
endforeach()
