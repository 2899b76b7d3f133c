# The compilers of both Windows builds: clang and lld for the mingw-w64 target
# named by ZODOROROV_MINGW_PREFIX, over the runtime of Debian's mingw-w64 GCC
# (its C runtime, libstdc++ and libgcc, linked in statically); lld writes the
# PDBs that Windows debuggers read. Included by the two toolchain files.
find_program(ZODOROROV_MINGW_GXX ${ZODOROROV_MINGW_PREFIX}-g++ REQUIRED)
execute_process(COMMAND ${ZODOROROV_MINGW_GXX} -print-libgcc-file-name
  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(ZODOROROV_MINGW_GCC_DIR ${libgcc} DIRECTORY)

# clang and lld 16 or later: the export tables of older lld start at ordinal
# 0, with an empty entry before the six, and older clang cannot leave its
# command line (with the build's directories) out of the CodeView records.
foreach(version 19 18 17 16)
  find_program(ZODOROROV_CLANG_${version} clang-${version})
  find_program(ZODOROROV_CLANGXX_${version} clang++-${version})
  find_program(ZODOROROV_LLD_${version} ld.lld-${version})
  if(ZODOROROV_CLANG_${version} AND ZODOROROV_CLANGXX_${version} AND ZODOROROV_LLD_${version})
    set(CMAKE_C_COMPILER ${ZODOROROV_CLANG_${version}})
    set(CMAKE_CXX_COMPILER ${ZODOROROV_CLANGXX_${version}})
    set(ZODOROROV_LLD ${ZODOROROV_LLD_${version}})
    break()
  endif()
endforeach()
if(NOT ZODOROROV_LLD)
  message(FATAL_ERROR "The Windows builds need clang, clang++ and ld.lld of LLVM 16 or later")
endif()
set(CMAKE_C_COMPILER_TARGET ${ZODOROROV_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${ZODOROROV_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${ZODOROROV_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${ZODOROROV_MINGW_PREFIX}-dlltool)
# LLVM's object tools keep the CodeView record of a stripped binary.
set(CMAKE_OBJCOPY llvm-objcopy)
set(CMAKE_STRIP llvm-strip)

# clang does not find the headers and libraries of Debian's versioned GCC
# directory (12-win32) by itself.
set(cxx_include ${ZODOROROV_MINGW_GCC_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${cxx_include} ${cxx_include}/${ZODOROROV_MINGW_PREFIX} ${cxx_include}/backward)
# -brepro: the time stamp in the header and the PDB's signature are hashes of
# the contents, so the same sources link to the same bytes.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
    "-fuse-ld=lld --ld-path=${ZODOROROV_LLD} -L${ZODOROROV_MINGW_GCC_DIR} -Wl,--Xlink=-brepro")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${ZODOROROV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
