# The release files of both Windows builds (<build>/release): the import
# libraries checked with LLVM's object tools, a no-CRT host linked with
# lld-link against the MSVC-format .lib, the version resources read back,
# and the standalone replay tool run as a user runs it.
# Included from tests/wine/CMakeLists.txt, whose variables it uses.
find_program(ZODOROROV_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14)
find_program(ZODOROROV_LLVM_NM NAMES llvm-nm llvm-nm-14)
find_program(ZODOROROV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
find_program(ZODOROROV_LLD_LINK NAMES lld-link lld-link-14)
find_program(ZODOROROV_CLANG NAMES clang clang-14)
set(llvm_missing "")
foreach(tool LLVM_READOBJ LLVM_NM LLVM_DLLTOOL LLD_LINK CLANG)
  if(NOT ZODOROROV_${tool})
    string(APPEND llvm_missing " ${tool}")
  endif()
endforeach()
if(NOT llvm_missing STREQUAL "")
  add_test(NAME wine.release.skipped
    COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: the release file tests need:${llvm_missing}")
  set_tests_properties(wine.release.skipped PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:" LABELS wine)
  return()
endif()

foreach(bits 32 64)
  set(release ${work}/mingw${bits}/release)
  add_test(NAME wine.implib${bits}.tables
    COMMAND ${CMAKE_COMMAND} -DBITS=${bits} -DREADOBJ=${ZODOROROV_LLVM_READOBJ}
            -DNM=${ZODOROROV_LLVM_NM} -DRELEASE_DIR=${release}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/check_implib.cmake)
  set_tests_properties(wine.implib${bits}.tables PROPERTIES
    FIXTURES_REQUIRED zq_mingw${bits} LABELS wine)

  add_test(NAME wine.msvc_host${bits}
    COMMAND ${CMAKE_COMMAND} -DBITS=${bits} -DCLANG=${ZODOROROV_CLANG}
            -DLLD_LINK=${ZODOROROV_LLD_LINK} -DDLLTOOL=${ZODOROROV_LLVM_DLLTOOL}
            -DREADOBJ=${ZODOROROV_LLVM_READOBJ} -DWINE=${ZODOROROV_WINE}
            -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/msvc/nocrt_host.c
            -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include -DRELEASE_DIR=${release}
            -DRUN_DIR=${work}/runs/msvc_host${bits}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/msvc_host.cmake)
  set_tests_properties(wine.msvc_host${bits} PROPERTIES ENVIRONMENT "${wine_env}"
    FIXTURES_REQUIRED "zq_mingw${bits};zq_wineprefix" TIMEOUT 300 LABELS wine)

  zodororov_wine_run(version${bits} "zq_mingw${bits};zq_wineprefix" "${wine_env}"
    ${ZODOROROV_WINE} ${work}/mingw${bits}/src/zodororov_version_check.exe
    ${release}/ZODOROROV.dll ${release}/zodororov-replay.exe)

  if(TARGET zodororov-replay)
    add_test(NAME wine.replay${bits}
      COMMAND ${CMAKE_COMMAND} -DWINE=${ZODOROROV_WINE} -DEXE=${release}/zodororov-replay.exe
              -DNATIVE_EXE=$<TARGET_FILE:zodororov-replay>
              -DCSV=${PROJECT_SOURCE_DIR}/examples/dax.csv -DRUN_DIR=${work}/runs/replay${bits}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/replay_cli.cmake)
    set_tests_properties(wine.replay${bits} PROPERTIES ENVIRONMENT "${wine_env}"
      FIXTURES_REQUIRED "zq_mingw${bits};zq_wineprefix" TIMEOUT 300 LABELS wine)
  endif()
endforeach()

# The example hosts of examples/, each run in a fresh directory beside a copy
# of the DLL; they print what the native build's examples print.
set(example_outputs "")
foreach(bits 32 64)
  set(bin ${work}/mingw${bits}/src)
  foreach(name loadlibrary implib raii)
    set(dir ${work}/runs/example${bits}.${name})
    add_test(NAME wine.example${bits}.${name}
      COMMAND ${CMAKE_COMMAND} -DRUN_DIR=${dir} -DCOPY=${bin}/ZODOROROV.dll
              "-DCOMMAND=${ZODOROROV_WINE}|${bin}/zodororov_example_${name}.exe"
              -P ${PROJECT_SOURCE_DIR}/tests/examples/run_example.cmake)
    set_tests_properties(wine.example${bits}.${name} PROPERTIES ENVIRONMENT "${wine_env}"
      FIXTURES_REQUIRED "zq_mingw${bits};zq_wineprefix" FIXTURES_SETUP zq_wine_examples
      TIMEOUT 300 LABELS wine)
    list(APPEND example_outputs ${dir}/output.txt)
  endforeach()
endforeach()
string(REPLACE ";" "|" example_outputs "${example_outputs}")
if(TEST example.compare)
  add_test(NAME wine.examples.compare
    COMMAND ${CMAKE_COMMAND} -DREFERENCE=${CMAKE_BINARY_DIR}/tests/examples/runs/implib/output.txt
            "-DOUTPUTS=${example_outputs}"
            -P ${PROJECT_SOURCE_DIR}/tests/examples/compare_outputs.cmake)
  set_tests_properties(wine.examples.compare PROPERTIES
    FIXTURES_REQUIRED "zq_examples;zq_wine_examples" LABELS wine)
endif()
