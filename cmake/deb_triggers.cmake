# Run by CPack after it made the .deb. CPack gives a package with a shared
# library a postinst and a postrm that run ldconfig; a package with a postrm
# stays behind in state "rc" after dpkg -r, waiting for a purge that has
# nothing left to do. The package is rebuilt without either script, with a
# trigger instead: libc-bin runs ldconfig once after dpkg has installed or
# removed it, as Debian's own library packages do. dpkg-deb takes its times
# from SOURCE_DATE_EPOCH, so the package stays reproducible. Set by the
# configuration: ZODOROROV_DPKG_DEB, ZODOROROV_TOUCH.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/deb-triggers)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${ZODOROROV_DPKG_DEB} -R ${deb} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  execute_process(COMMAND ${ZODOROROV_TOUCH} -h -d @$ENV{SOURCE_DATE_EPOCH} ${tree}/DEBIAN
                          ${tree}/DEBIAN/triggers)
  execute_process(COMMAND ${ZODOROROV_DPKG_DEB} --root-owner-group -Zgzip --build ${tree} ${deb}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
