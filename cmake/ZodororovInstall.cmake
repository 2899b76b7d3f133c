# Installation of the shared library as C and C++ users expect it: the library,
# its header, a CMake package (find_package(zodororov) gives the imported target
# zodororov::zodororov) and a pkg-config file (zodororov.pc).
# Included from src/CMakeLists.txt once the target zodororov exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The same name inside this build as for a consumer of the installed package.
add_library(zodororov::zodororov ALIAS zodororov)

set(ZODOROROV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zodororov)

install(TARGETS zodororov EXPORT zodororovTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zodororov.h ${PROJECT_SOURCE_DIR}/include/zodororov.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT zodororovTargets
  NAMESPACE zodororov::
  FILE zodororovTargets.cmake
  DESTINATION ${ZODOROROV_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zodororovConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zodororovConfig.cmake
  INSTALL_DESTINATION ${ZODOROROV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zodororovConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/zodororovConfig.cmake
  ${PROJECT_BINARY_DIR}/zodororovConfigVersion.cmake
  DESTINATION ${ZODOROROV_CMAKE_DIR})

# The .pc file finds the prefix relative to itself, so an installed tree can be
# moved (or installed with --prefix) and still be found; and it links with the
# run path of that prefix, so that a program built with a plain
# `cc $(pkg-config --cflags --libs zodororov)` finds the library wherever the
# tree lies. (The .deb has its own, for /usr.)
file(RELATIVE_PATH ZODOROROV_PC_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZODOROROV_PC_PREFIX "\${pcfiledir}/${ZODOROROV_PC_PREFIX}")
set(ZODOROROV_PC_RUNPATH "")
if(UNIX)
  set(ZODOROROV_PC_RUNPATH "-Wl,-rpath,\${libdir} ")
endif()
get_target_property(ZODOROROV_PC_NAME zodororov OUTPUT_NAME)
if(NOT ZODOROROV_PC_NAME)
  set(ZODOROROV_PC_NAME zodororov)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zodororov.pc.in ${PROJECT_BINARY_DIR}/zodororov.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zodororov.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
