# The release archives (ZODOROROV_DIST=ON, preset dist): the native build
# also cross-builds both Windows builds beside itself, and CPack makes
#   zodororov-<version>-linux-x86_64.tar.gz   the installed tree, relocatable, stripped
#   zodororov-<version>-linux-x86_64-debug.tar.gz  the debug files of its binaries
#   zodororov_<version>_amd64.deb            the same under /usr
#   zodororov-<version>-windows.zip          x86/ and x64/ release files, header, docs
#   zodororov-<version>-windows-debug.zip    the debug information of those binaries
# in <build>/packages, one CPack configuration each (package presets dist-*).
include(GNUInstallDirs)

set(ZODOROROV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zodororov)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ZODOROROV_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ZODOROROV_DOC_DIR}
  RENAME copyright COMPONENT deb_extra EXCLUDE_FROM_ALL)
# The .deb's .pc names its prefix, /usr, as it is: pkg-config then prints plain
# paths (none at all for the system's own directories), and no run path is
# needed. It replaces the relocatable one of the default install.
set(ZODOROROV_PC_PREFIX /usr)
set(ZODOROROV_PC_RUNPATH "")
set(ZODOROROV_PC_NAME zodororov)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zodororov.pc.in ${PROJECT_BINARY_DIR}/deb/zodororov.pc @ONLY)
# (Copied, not installed: an install skips a file whose copy is not older.)
install(CODE "file(COPY_FILE \"${PROJECT_BINARY_DIR}/deb/zodororov.pc\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/zodororov.pc\")"
  COMPONENT deb_extra EXCLUDE_FROM_ALL)
# The tarball has the licence at its top as well.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT tgz_extra EXCLUDE_FROM_ALL)
# The documents and the example hosts, in every archive: under
# share/doc/zodororov on Linux, in docs/ and examples/ of the Windows archive.
set(ZODOROROV_SHIPPED_DOCS guide.md reference.md state-file.md replay.md replay-dax.png)
list(TRANSFORM ZODOROROV_SHIPPED_DOCS PREPEND ${PROJECT_SOURCE_DIR}/docs/)
install(FILES ${ZODOROROV_SHIPPED_DOCS} DESTINATION ${ZODOROROV_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${ZODOROROV_DOC_DIR}/examples)
# The files of the Windows archive that no Windows build makes.
install(FILES ${PROJECT_SOURCE_DIR}/include/zodororov.h ${PROJECT_SOURCE_DIR}/include/zodororov.hpp
  DESTINATION include COMPONENT windows_common EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/docs/README-windows.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION . COMPONENT windows_common EXCLUDE_FROM_ALL)
install(FILES ${ZODOROROV_SHIPPED_DOCS} DESTINATION docs COMPONENT windows_common EXCLUDE_FROM_ALL)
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

# The Linux binaries ship stripped, as the Windows ones do: their debug
# information goes into .debug files of their own (<build>/linux-debug), which
# the debug tarball puts beside them and which each stripped binary names in
# its .gnu_debuglink. Each: target | installed directory | debug file name.
set(linux_debug_dir ${PROJECT_BINARY_DIR}/linux-debug)
set(linux_binaries
  "zodororov|${CMAKE_INSTALL_LIBDIR}|libzodororov.so.${PROJECT_VERSION}.debug"
  "zodororov-replay|${CMAKE_INSTALL_BINDIR}|zodororov-replay.debug")
if(TARGET zodororov_native)
  list(APPEND linux_binaries "zodororov_native|${ZODOROROV_PYTHON_INSTALL_DIR}/zodororov|_native.debug")
endif()
set(linux_debug_files)
set(strip_code "")
foreach(entry IN LISTS linux_binaries)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 dir)
  list(GET entry 2 name)
  set(debug ${linux_debug_dir}/${name})
  add_custom_command(OUTPUT ${debug}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${linux_debug_dir}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    DEPENDS ${target}
    VERBATIM)
  list(APPEND linux_debug_files ${debug})
  install(FILES ${debug} DESTINATION ${dir} COMPONENT linux_debug EXCLUDE_FROM_ALL)
  string(APPEND strip_code "
  set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \${file} RESULT_VARIABLE rc1)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --add-gnu-debuglink=${debug} \${file} RESULT_VARIABLE rc2)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR \"could not strip \${file}\")
  endif()")
endforeach()
add_custom_target(zodororov_linux_debug ALL DEPENDS ${linux_debug_files})
# After every other install rule of the default component: the installed
# copies (their run paths already rewritten) lose their debug information.
install(CODE "${strip_code}")

set(ZODOROROV_PACKAGE_DIR ${PROJECT_BINARY_DIR}/packages)
set(ZODOROROV_LINUX_NAME zodororov-${PROJECT_VERSION}-linux-x86_64)
set(ZODOROROV_WINDOWS_NAME zodororov-${PROJECT_VERSION}-windows)
set(ZODOROROV_DEB_NAME zodororov_${PROJECT_VERSION}_amd64.deb)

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
# The Python extension module is built for one interpreter version.
set(deb_recommends "python3, python3-matplotlib")
if(TARGET zodororov_native)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(deb_recommends "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor}), python3-numpy, python3-matplotlib")
endif()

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

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackDebConfig.cmake CONTENT "${common}
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_FILE_NAME zodororov_${PROJECT_VERSION}_amd64)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS \"${this};ALL;/\" \"${this};deb_extra;/\")
set(CPACK_DEBIAN_FILE_NAME ${ZODOROROV_DEB_NAME})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"The ZODOROROV authors <zodororov@localhost>\")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS \"${deb_recommends}\")
set(ZODOROROV_DPKG_DEB \"${ZODOROROV_DPKG_DEB}\")
set(CPACK_POST_BUILD_SCRIPTS \"${PROJECT_SOURCE_DIR}/cmake/deb_triggers.cmake\")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION \"A shared library with a C interface of six functions that learns online from
one numeric time series, with its header, CMake package and pkg-config file,
the replay tool, the plot script and the Python package.\")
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
