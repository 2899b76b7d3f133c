# Builds the example hosts from an unpacked Windows archive with mingw-w64, as
# a host developer would (header and import library of the archive), and
# runs each under Wine beside the archive's DLL; then a CMake project finds the
# archive's CMake package, with the archive's top folder on its prefix path, and
# its program runs. Arguments: TOP (the unpacked archive), ARCH (x86, x64),
# CC, CXX, WINE, WORK_DIR, GENERATOR, VERSION.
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

# find_package(zodororov) from the archive, as a CMake user on Windows does it.
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/../consumer/project -B ${WORK_DIR}/cmake-consumer
    -G ${GENERATOR} -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_PREFIX_PATH=${TOP} -DEXPECTED_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${CMAKE_COMMAND} -DRUN_DIR=${WORK_DIR}/cmake-consumer/run -DCOPY=${TOP}/${ARCH}/ZODOROROV.dll
    "-DCOMMAND=${WINE}|${WORK_DIR}/cmake-consumer/consumer.exe" -P ${CMAKE_CURRENT_LIST_DIR}/run_example.cmake)
file(READ ${WORK_DIR}/cmake-consumer/run/output.txt consumer_output)
if(NOT consumer_output MATCHES "consumer: ok")
  message(FATAL_ERROR "the CMake consumer of the archive printed: ${consumer_output}")
endif()
