# Installation of the library as C and C++ users expect it: the shared library,
# its headers, a CMake package (find_package(zodororov) gives the imported
# target zodororov::zodororov, and zodororov::zodororov_static where the
# static library is built) and a pkg-config file (zodororov.pc).
# Included from src/CMakeLists.txt once the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The same name inside this build as for a consumer of the installed package.
add_library(zodororov::zodororov ALIAS zodororov)

# The .deb's library directory: Debian's multiarch directory, as its own
# libraries lie (cmake/ZodororovPackage.cmake installs that layout).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(ZODOROROV_DEB_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE INTERNAL "")
else()
  set(ZODOROROV_DEB_LIBDIR lib/x86_64-linux-gnu CACHE INTERNAL "")
endif()

# One layout of the library: its files below LIBDIR (and the headers in
# include), the shared library (and, on Windows, the DLL) in component RUNTIME,
# everything a program is built with in component DEVELOPMENT. GENERATED is the
# directory for the layout's package configuration and .pc file, whose prefix
# is PC_PREFIX and which links with PC_RUNPATH. Any further argument
# (EXCLUDE_FROM_ALL) goes to every rule. The default install is one layout,
# the .deb's multiarch tree another.
function(zodororov_install_layout libdir runtime development generated pc_prefix pc_runpath)
  set(exclude ${ARGN})
  set(cmake_dir ${libdir}/cmake/zodororov)
  set(libraries zodororov)
  if(TARGET zodororov_static)
    list(APPEND libraries zodororov_static)
  endif()
  install(TARGETS ${libraries} EXPORT zodororovTargets-${runtime}
    LIBRARY DESTINATION ${libdir} COMPONENT ${runtime} NAMELINK_COMPONENT ${development} ${exclude}
    ARCHIVE DESTINATION ${libdir} COMPONENT ${development} ${exclude}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${runtime} ${exclude})
  install(FILES ${PROJECT_SOURCE_DIR}/include/zodororov.h ${PROJECT_SOURCE_DIR}/include/zodororov.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${development} ${exclude})

  install(EXPORT zodororovTargets-${runtime}
    NAMESPACE zodororov::
    FILE zodororovTargets.cmake
    DESTINATION ${cmake_dir} COMPONENT ${development} ${exclude})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zodororovConfig.cmake.in
    ${generated}/zodororovConfig.cmake
    INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${generated}/zodororovConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES ${generated}/zodororovConfig.cmake ${generated}/zodororovConfigVersion.cmake
    DESTINATION ${cmake_dir} COMPONENT ${development} ${exclude})

  set(ZODOROROV_PC_PREFIX "${pc_prefix}")
  set(ZODOROROV_PC_LIBDIR ${libdir})
  set(ZODOROROV_PC_RUNPATH "${pc_runpath}")
  get_target_property(ZODOROROV_PC_NAME zodororov OUTPUT_NAME)
  if(NOT ZODOROROV_PC_NAME)
    set(ZODOROROV_PC_NAME zodororov)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zodororov.pc.in ${generated}/zodororov.pc @ONLY)
  install(FILES ${generated}/zodororov.pc
    DESTINATION ${libdir}/pkgconfig COMPONENT ${development} ${exclude})
endfunction()

# The default layout's .pc file finds the prefix relative to itself, so an
# installed tree can be moved (or installed with --prefix) and still be found;
# and it links with the run path of that prefix, so that a program built with
# a plain `cc $(pkg-config --cflags --libs zodororov)` finds the library
# wherever the tree lies.
file(RELATIVE_PATH pc_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_prefix "\${pcfiledir}/${pc_prefix}")
set(pc_runpath "")
if(UNIX)
  set(pc_runpath "-Wl,-rpath,\${libdir} ")
endif()
zodororov_install_layout(${CMAKE_INSTALL_LIBDIR} runtime development ${PROJECT_BINARY_DIR}
  "${pc_prefix}" "${pc_runpath}")
