# Run by CPack after it made the .deb packages. CPack gives a package with a
# shared library a postinst and a postrm that run ldconfig; a package with a
# postrm stays behind in state "rc" after dpkg -r, waiting for a purge that has
# nothing left to do. Such a package is rebuilt without either script, with a
# trigger instead: libc-bin runs ldconfig once after dpkg has installed or
# removed it, as Debian's own library packages do; and, its files lying in
# the multiarch directory, it is marked Multi-Arch: same. dpkg-deb takes its
# times from SOURCE_DATE_EPOCH, so the package stays reproducible. Set by the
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
  if(EXISTS ${tree}/DEBIAN/postinst)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
    file(READ ${tree}/DEBIAN/control control)
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
           "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
    execute_process(COMMAND ${ZODOROROV_TOUCH} -h -d @$ENV{SOURCE_DATE_EPOCH} ${tree}/DEBIAN
                            ${tree}/DEBIAN/triggers ${tree}/DEBIAN/control)
    execute_process(COMMAND ${ZODOROROV_DPKG_DEB} --root-owner-group -Zgzip --build ${tree} ${deb}
      RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
    endif()
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
