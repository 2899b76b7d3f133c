# The compilers of both Windows builds: clang and lld for the mingw-w64 target
# named by ZODOROROV_MINGW_PREFIX, over the runtime of Debian's mingw-w64 GCC
# (its C runtime, libstdc++ and libgcc, linked in statically); lld writes the
# PDBs that Windows debuggers read. Included by the two toolchain files.
find_program(ZODOROROV_MINGW_GXX ${ZODOROROV_MINGW_PREFIX}-g++ REQUIRED)
execute_process(COMMAND ${ZODOROROV_MINGW_GXX} -print-libgcc-file-name
  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(ZODOROROV_MINGW_GCC_DIR ${libgcc} DIRECTORY)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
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
# lld 16 or later: the export table of older ones starts at ordinal 0, with
# an empty entry before the six.
find_program(ZODOROROV_LLD NAMES ld.lld-19 ld.lld-18 ld.lld-17 ld.lld-16 REQUIRED)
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
