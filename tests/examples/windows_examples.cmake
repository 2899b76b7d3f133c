# Builds the example hosts from an unpacked Windows archive with mingw-w64, as
# a host developer would (header and import library of the archive), and
# runs each under Wine beside the archive's DLL. Arguments: TOP (the unpacked
# archive), ARCH (x86, x64), CC, CXX, WINE, WORK_DIR.
set(RUN_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(src ${TOP}/examples)
set(lib ${TOP}/${ARCH}/ZODOROROV.dll.a)
set(flags -Wall -Wextra -Werror -static -I${TOP}/include)
run(${CC} ${flags} ${src}/loadlibrary.c -lversion -o loadlibrary.exe)
run(${CC} ${flags} ${src}/implib.c ${lib} -o implib.exe)
run(${CXX} ${flags} ${src}/raii.cpp ${lib} -o raii.exe)
foreach(name loadlibrary implib raii)
  run(${CMAKE_COMMAND} -DRUN_DIR=${WORK_DIR}/${name} -DCOPY=${TOP}/${ARCH}/ZODOROROV.dll
      "-DCOMMAND=${WINE}|${WORK_DIR}/${name}.exe" -P ${CMAKE_CURRENT_LIST_DIR}/run_example.cmake)
endforeach()
