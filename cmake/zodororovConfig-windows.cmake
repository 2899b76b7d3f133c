# CMake package of the Windows archive, in its cmake/ folder: with the
# archive's top folder on CMAKE_PREFIX_PATH (or zodororov_DIR set to this
# folder), find_package(zodororov) gives the imported target
# zodororov::zodororov: the DLL of the consumer's bitness (x86/ or x64/),
# linked through the import library of its toolchain (ZODOROROV.lib for MSVC,
# clang-cl and lld-link, ZODOROROV.dll.a for mingw-w64), with include/ on its
# include path. The DLL still has to be shipped beside the host's .exe.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(zodororov_FOUND FALSE)
  set(zodororov_NOT_FOUND_MESSAGE "this is the Windows build of zodororov; the Linux tarball has its own")
  return()
endif()
get_filename_component(_zodororov_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_zodororov_arch x86)
else()
  set(_zodororov_arch x64)
endif()
if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_zodororov_implib ZODOROROV.lib)
else()
  set(_zodororov_implib ZODOROROV.dll.a)
endif()
if(NOT TARGET zodororov::zodororov)
  add_library(zodororov::zodororov SHARED IMPORTED)
  set_target_properties(zodororov::zodororov PROPERTIES
    IMPORTED_LOCATION "${_zodororov_root}/${_zodororov_arch}/ZODOROROV.dll"
    IMPORTED_IMPLIB "${_zodororov_root}/${_zodororov_arch}/${_zodororov_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_zodororov_root}/include")
endif()
unset(_zodororov_root)
unset(_zodororov_arch)
unset(_zodororov_implib)
