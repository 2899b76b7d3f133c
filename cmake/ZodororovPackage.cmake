# The release archives (ZODOROROV_DIST=ON, preset dist): the native build
# also cross-builds both Windows builds beside itself, and CPack makes
#   zodororov-<version>-linux-x86_64.tar.gz   the installed tree, relocatable, stripped
#   zodororov-<version>-linux-x86_64-debug.tar.gz  the debug files of its binaries
#   libzodororov1_<version>_amd64.deb        the shared library, under /usr/lib/<multiarch>
#   libzodororov-dev_<version>_amd64.deb     headers, .so link, static library, CMake and pkg-config files, documents
#   zodororov-tools_<version>_amd64.deb      the replay tool and the plot script, with man pages
#   python3-zodororov_<version>_amd64.deb    the Python package and its commands, with man pages
#   zodororov-<version>-windows.zip          x86/ and x64/ release files, header, docs
#   zodororov-<version>-windows-debug.zip    the debug information of those binaries
# in <build>/packages, one CPack configuration each (package presets dist-*).
include(GNUInstallDirs)

set(ZODOROROV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zodororov)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ZODOROROV_DOC_DIR} COMPONENT docs)
# The tarball has the licence at its top as well.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT tgz_extra EXCLUDE_FROM_ALL)
# The documents and the example hosts, in every archive: under
# share/doc/zodororov on Linux, in docs/ and examples/ of the Windows archive.
set(ZODOROROV_SHIPPED_DOCS guide.md reference.md state-file.md replay.md replay-dax.png)
list(TRANSFORM ZODOROROV_SHIPPED_DOCS PREPEND ${PROJECT_SOURCE_DIR}/docs/)
install(FILES ${ZODOROROV_SHIPPED_DOCS} DESTINATION ${ZODOROROV_DOC_DIR} COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${ZODOROROV_DOC_DIR}/examples
  COMPONENT docs)
# The files of the Windows archive that no Windows build makes.
install(FILES ${PROJECT_SOURCE_DIR}/include/zodororov.h ${PROJECT_SOURCE_DIR}/include/zodororov.hpp
  DESTINATION include COMPONENT windows_common EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/README-windows.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION . COMPONENT windows_common EXCLUDE_FROM_ALL)
install(FILES ${ZODOROROV_SHIPPED_DOCS} DESTINATION docs COMPONENT windows_common EXCLUDE_FROM_ALL)
# Its CMake package: one configuration for both builds, which picks the
# consumer's bitness itself (so its version file checks no pointer size).
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/windows/zodororovConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/zodororovConfig-windows.cmake
  DESTINATION cmake RENAME zodororovConfig.cmake COMPONENT windows_common EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/windows/zodororovConfigVersion.cmake
  DESTINATION cmake COMPONENT windows_common EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
  COMPONENT windows_common EXCLUDE_FROM_ALL)

if(NOT ZODOROROV_DIST)
  return()
endif()

# Both Windows builds, through their presets, inside this build tree.
set(ZODOROROV_WINDOWS_BUILDS x86 ${PROJECT_BINARY_DIR}/windows-x86 x64 ${PROJECT_BINARY_DIR}/windows-x64)
add_custom_target(zodororov_windows_builds ALL
  COMMAND ${CMAKE_COMMAND} -DPRESET=mingw32 -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DRELEASE_PATHS=${ZODOROROV_RELEASE_PATHS}
          -DBINARY_DIR=${PROJECT_BINARY_DIR}/windows-x86 -P ${PROJECT_SOURCE_DIR}/cmake/build_preset.cmake
  COMMAND ${CMAKE_COMMAND} -DPRESET=mingw64 -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DRELEASE_PATHS=${ZODOROROV_RELEASE_PATHS}
          -DBINARY_DIR=${PROJECT_BINARY_DIR}/windows-x64 -P ${PROJECT_SOURCE_DIR}/cmake/build_preset.cmake
  COMMENT "The 32-bit and the 64-bit Windows build"
  USES_TERMINAL
  VERBATIM)

# The .deb's layout of the library: below /usr/lib/<multiarch>, and a .pc
# that names its prefix, /usr, as it is: pkg-config then prints plain paths
# (none at all for the system's own directories), and no run path is needed.
set(deb_libdir ${ZODOROROV_DEB_LIBDIR})
zodororov_install_layout(${deb_libdir} deb_runtime deb_development ${PROJECT_BINARY_DIR}/deb
  /usr "" EXCLUDE_FROM_ALL)

# A man page for every command, written from its --help (cmake/manpage.cmake).
# Each: name | component | summary | the command line.
find_program(ZODOROROV_GZIP gzip REQUIRED)
set(man_dir ${PROJECT_BINARY_DIR}/man)
configure_file(${PROJECT_SOURCE_DIR}/tools/plot-replay.py ${man_dir}/zodororov-plot-replay COPYONLY)
set(man_pages
  "zodororov-replay|tools|feed a time series through one model instance, write its outputs as CSV|$<TARGET_FILE:zodororov-replay>"
  "zodororov-plot-replay|tools|draw a zodororov-replay CSV into a PNG|${Python3_EXECUTABLE}|${man_dir}/zodororov-plot-replay")
if(TARGET zodororov_native)
  list(APPEND man_pages
    "zodororov-eval|python|replay a series and score the model's calls against what followed|${PROJECT_BINARY_DIR}/python/bin/zodororov-eval"
    "zodororov-sweep|python|evaluate many parameter sets over series, in parallel|${PROJECT_BINARY_DIR}/python/bin/zodororov-sweep")
endif()
set(man_files)
foreach(entry IN LISTS man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry name component summary)
  string(REPLACE ";" "|" command "${entry}")
  set(page ${man_dir}/${name}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" -DNAME=${name} "-DSUMMARY=${summary}"
            -DVERSION=${PROJECT_VERSION} -DGZIP=${ZODOROROV_GZIP} -DOUTPUT=${page}
            -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake zodororov-replay ${man_dir}/zodororov-plot-replay
            $<TARGET_NAME_IF_EXISTS:zodororov_native> $<TARGET_NAME_IF_EXISTS:zodororov_python_files>
    VERBATIM)
  list(APPEND man_files ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(zodororov_man_pages ALL DEPENDS ${man_files})

# The Linux binaries ship stripped, as the Windows ones do: their debug
# information goes into .debug files of their own (<build>/linux-debug), which
# the debug tarball puts beside them and which each stripped binary names in
# its .gnu_debuglink. Each: target | installed directory | debug file name |
# the component that installs it there (the library twice: the tarball's
# layout and the .deb's).
set(linux_debug_dir ${PROJECT_BINARY_DIR}/linux-debug)
set(linux_binaries
  "zodororov|${CMAKE_INSTALL_LIBDIR}|libzodororov.so.${PROJECT_VERSION}.debug|runtime"
  "zodororov|${deb_libdir}|libzodororov.so.${PROJECT_VERSION}.debug|deb_runtime"
  "zodororov-replay|${CMAKE_INSTALL_BINDIR}|zodororov-replay.debug|tools")
if(TARGET zodororov_native)
  list(APPEND linux_binaries
    "zodororov_native|${ZODOROROV_PYTHON_INSTALL_DIR}/zodororov|_native.debug|python")
endif()
set(linux_debug_files)
foreach(entry IN LISTS linux_binaries)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 dir)
  list(GET entry 2 name)
  list(GET entry 3 component)
  set(exclude)
  if(component MATCHES "^deb_")
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(debug ${linux_debug_dir}/${name})
  if(NOT debug IN_LIST linux_debug_files)
    add_custom_command(OUTPUT ${debug}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${linux_debug_dir}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
      DEPENDS ${target}
      VERBATIM)
    list(APPEND linux_debug_files ${debug})
    install(FILES ${debug} DESTINATION ${dir} COMPONENT linux_debug EXCLUDE_FROM_ALL)
  endif()
  # After every other install rule of its component: the installed copy (its
  # run path already rewritten) loses its debug information.
  install(CODE "
  set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \${file} RESULT_VARIABLE rc1)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --add-gnu-debuglink=${debug} \${file} RESULT_VARIABLE rc2)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR \"could not strip \${file}\")
  endif()" COMPONENT ${component} ${exclude})
endforeach()
add_custom_target(zodororov_linux_debug ALL DEPENDS ${linux_debug_files})
# The static library keeps its symbols, not its debug information (a program
# linked with it carries its own).
foreach(entry "${CMAKE_INSTALL_LIBDIR}|development" "${deb_libdir}|deb_development|EXCLUDE_FROM_ALL")
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry dir component)
  install(CODE "
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:zodororov_static>\"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"could not strip the static library\")
  endif()" COMPONENT ${component} ${entry})
endforeach()

set(ZODOROROV_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages)
set(ZODOROROV_LINUX_NAME zodororov-${PROJECT_VERSION}-linux-x86_64)
set(ZODOROROV_WINDOWS_NAME zodororov-${PROJECT_VERSION}-windows)

# What every configuration shares (written out with @ONLY: a \${...} in it is
# for CPack to expand). The archives are the same bytes for the same
# commit: SOURCE_DATE_EPOCH (where not given) is the commit's time, which every
# staged file takes before it is packed, and CPack writes owners 0 and the
# entries in a fixed order.
find_program(ZODOROROV_GIT git)
find_program(ZODOROROV_TOUCH touch REQUIRED)
find_program(ZODOROROV_FIND find REQUIRED)
find_program(ZODOROROV_DPKG_DEB dpkg-deb REQUIRED)
set(common "
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} 0)
  execute_process(COMMAND \"${ZODOROROV_GIT}\" -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_time MATCHES \"^[0-9]+$\")
    set(ENV{SOURCE_DATE_EPOCH} \${commit_time})
  endif()
endif()
set(ZODOROROV_TOUCH \"${ZODOROROV_TOUCH}\")
set(ZODOROROV_FIND \"${ZODOROROV_FIND}\")
set(CPACK_PRE_BUILD_SCRIPTS \"${PROJECT_SOURCE_DIR}/cmake/normalise_staging.cmake\")

set(CPACK_PACKAGE_NAME zodororov)
set(CPACK_PACKAGE_VENDOR \"The ZODOROROV authors\")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"Online up/down pattern model of a numeric time series, with a C interface\")
set(CPACK_PACKAGE_DESCRIPTION \"\${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\")
set(CPACK_PACKAGE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(CPACK_PACKAGE_VERSION_PATCH ${PROJECT_VERSION_PATCH})
set(CPACK_PACKAGE_CONTACT \"The ZODOROROV authors\")
set(CPACK_RESOURCE_FILE_LICENSE \"${PROJECT_SOURCE_DIR}/LICENSE\")
set(CPACK_PACKAGE_DIRECTORY \"${ZODOROROV_PACKAGE_DIR}\")
set(CPACK_CMAKE_GENERATOR \"${CMAKE_GENERATOR}\")
set(CPACK_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_THREADS 0)
")
set(this "${PROJECT_BINARY_DIR};zodororov")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackLinuxConfig.cmake CONTENT "${common}
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME ${ZODOROROV_LINUX_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${this};ALL;/\" \"${this};tgz_extra;/\")
" @ONLY)

# The debug files of the tarball's binaries, to unpack over it.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackLinuxDebugConfig.cmake CONTENT "${common}
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME ${ZODOROROV_LINUX_NAME}-debug)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${this};linux_debug;/${ZODOROROV_LINUX_NAME}\")
" @ONLY)

# The .deb packages, as Debian splits a library: one package per component
# group, each with its copyright file (and a changelog, cmake/deb_changelog.cmake).
# Each: group | package | components | section.
set(deb_packages
  "lib|libzodororov1|deb_runtime|libs"
  "dev|libzodororov-dev|deb_development,docs|libdevel"
  "tools|zodororov-tools|tools|science"
  "python|python3-zodororov|python|python")
set(ZODOROROV_DEB_MAINTAINER "The ZODOROROV authors <authors@zodororov.invalid>" CACHE STRING
  "Maintainer field of the .deb packages: whoever publishes them")
# The Python extension module is built for one interpreter version.
set(deb_python "python3")
if(TARGET zodororov_native)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(deb_python "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor}), python3-numpy")
endif()
set(deb_config "")
set(deb_components "")
foreach(entry IN LISTS deb_packages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 group)
  list(GET entry 1 package)
  list(GET entry 2 components)
  list(GET entry 3 section)
  string(REPLACE "," ";" components "${components}")
  string(TOUPPER ${group} GROUP)
  list(GET components 0 first)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    RENAME copyright COMPONENT ${first} EXCLUDE_FROM_ALL)
  foreach(component IN LISTS components)
    string(TOUPPER ${component} COMPONENT)
    string(APPEND deb_config "set(CPACK_COMPONENT_${COMPONENT}_GROUP ${group})\n")
    list(APPEND deb_components ${component})
  endforeach()
  string(APPEND deb_config "set(CPACK_DEBIAN_${GROUP}_PACKAGE_NAME ${package})
set(CPACK_DEBIAN_${GROUP}_PACKAGE_SECTION ${section})
")
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackDebConfig.cmake CONTENT "${common}
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_FILE_NAME zodororov_${PROJECT_VERSION}_amd64)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${this};ALL;/\")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
${deb_config}
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"${ZODOROROV_DEB_MAINTAINER}\")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS \"libzodororov1 (= ${PROJECT_VERSION})\")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS \"python3\")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS \"python3-matplotlib\")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS \"${deb_python}\")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS \"python3-matplotlib, python3-pandas, python3-distributed\")
set(CPACK_DEBIAN_LIB_DESCRIPTION \"online up/down pattern model of a numeric time series
 A shared library with a C interface of six functions that learns online
 from one numeric time series and reads out eight signals per horizon.\")
set(CPACK_DEBIAN_DEV_DESCRIPTION \"online up/down pattern model - development files
 The C header zodororov.h, the C++ header zodororov.hpp, the static library,
 the CMake package and the pkg-config file of libzodororov, with the guide,
 the reference and the example hosts.\")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION \"online up/down pattern model - replay tool
 zodororov-replay feeds a time series through one model instance and writes
 its outputs as CSV, also live as the series grows; zodororov-plot-replay
 draws such a CSV.\")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION \"online up/down pattern model - Python 3 package
 The Python package zodororov (NumPy in, NumPy out), the ctypes module
 zodororov_ctypes and the commands zodororov-eval and zodororov-sweep.\")
set(ZODOROROV_DPKG_DEB \"${ZODOROROV_DPKG_DEB}\")
set(ZODOROROV_GZIP \"${ZODOROROV_GZIP}\")
set(ZODOROROV_VERSION ${PROJECT_VERSION})
set(CPACK_PRE_BUILD_SCRIPTS \"${PROJECT_SOURCE_DIR}/cmake/deb_changelog.cmake\"
  \"${PROJECT_SOURCE_DIR}/cmake/normalise_staging.cmake\")
set(CPACK_POST_BUILD_SCRIPTS \"${PROJECT_SOURCE_DIR}/cmake/deb_triggers.cmake\")
" @ONLY)

# The Windows archive: each build's release files under x86/ and x64/; then
# SHA256SUMS over everything in it.
set(windows_projects "\"${PROJECT_BINARY_DIR}/windows-x86;zodororov;windows;/x86\" \"${PROJECT_BINARY_DIR}/windows-x64;zodororov;windows;/x64\"")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackWindowsConfig.cmake CONTENT "${common}
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${ZODOROROV_WINDOWS_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_INSTALL_CMAKE_PROJECTS ${windows_projects} \"${this};windows_common;/\")
# SHA256SUMS first: it is staged too, and takes the fixed time after it.
set(CPACK_PRE_BUILD_SCRIPTS \"${PROJECT_SOURCE_DIR}/cmake/sha256sums.cmake\"
  \"${PROJECT_SOURCE_DIR}/cmake/normalise_staging.cmake\")
" @ONLY)
# The debug archive has the same top directory, so that unpacked over the
# release it puts each .debug file beside its binary.
string(REPLACE ";windows;/" ";windows_debug;/${ZODOROROV_WINDOWS_NAME}/" windows_debug_projects
       "${windows_projects}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackWindowsDebugConfig.cmake CONTENT "${common}
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${ZODOROROV_WINDOWS_NAME}-debug)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS ${windows_debug_projects})
" @ONLY)

# The archives unpacked and used (tests/archives; with the test suite on, the
# tests directory adds it itself).
enable_testing()
if(NOT ZODOROROV_BUILD_TESTS)
  add_subdirectory(tests/archives)
endif()
