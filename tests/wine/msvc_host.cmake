# Builds the no-CRT host with clang for the MSVC target and links it with
# lld-link against the MSVC-format ZODOROROV.lib of RELEASE_DIR, then runs it
# under Wine beside that DLL. Arguments: BITS, CLANG, LLD_LINK, DLLTOOL, WINE,
# READOBJ, SOURCE, INCLUDE_DIR, RELEASE_DIR, RUN_DIR.
set(RUN_DIRECTORY ${RUN_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

if(BITS EQUAL 32)
  set(target i686-pc-windows-msvc)
  set(machine x86)
  set(dlltool_args -m i386 -k)
  set(exit_process ExitProcess@4)
else()
  set(target x86_64-pc-windows-msvc)
  set(machine x64)
  set(dlltool_args -m i386:x86-64)
  set(exit_process ExitProcess)
endif()

file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR})
file(WRITE ${RUN_DIR}/kernel32.def "LIBRARY KERNEL32.dll\nEXPORTS\n  ${exit_process}\n")
run(${DLLTOOL} ${dlltool_args} -d kernel32.def -l kernel32.lib)
run(${CLANG} --target=${target} -ffreestanding -fno-builtin -fno-stack-protector -O1
    -Wall -Wextra -Werror -I${INCLUDE_DIR} -c ${SOURCE} -o host.obj)
run(${LLD_LINK} /nologo /machine:${machine} /subsystem:console /entry:zq_start /nodefaultlib
    /out:host.exe host.obj ${RELEASE_DIR}/ZODOROROV.lib kernel32.lib)

# The host imports the plain names from ZODOROROV.dll.
run(${READOBJ} --coff-imports host.exe)
foreach(name Init DeInit SetQAV Update GetOutputs DataFileOp)
  if(NOT run_output MATCHES "Symbol: ${name} ")
    message(FATAL_ERROR "host.exe does not import ${name} by its plain name:\n${run_output}")
  endif()
endforeach()

file(COPY ${RELEASE_DIR}/ZODOROROV.dll DESTINATION ${RUN_DIR})
execute_process(COMMAND ${WINE} host.exe WORKING_DIRECTORY ${RUN_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host.exe under Wine: ${rc} (the number of calls that went wrong)")
endif()
