# Unpacks the Linux tarball (KIND=tgz, then moved to another directory: it
# must work from any prefix) or the .deb (KIND=deb, dpkg-deb -x into a scratch
# root) into an empty WORK_DIR and uses it as a user would: the layout, a
# consumer project through find_package and through pkg-config, the replay
# tool (same CSV as the build's), the Python package, the plot script.
# Arguments: KIND, PACKAGES, VERSION, SOURCE_DIR, WORK_DIR, NATIVE_EXE,
# GENERATOR, C_COMPILER, CXX_COMPILER, PKG_CONFIG, PYTHON, READELF, SYMBOLIZER, DPKG_DEB, DPKG, DPKG_QUERY and APT_GET (deb); PYTHON_PACKAGE_DIR
# (below the prefix) and PACKAGE_PYTHON where the build makes the Python package.
set(RUN_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
string(REGEX MATCH "^[0-9]+" major ${VERSION})
set(want
  bin/zodororov-replay bin/zodororov-plot-replay include/zodororov.h include/zodororov.hpp
  lib/libzodororov.so.${VERSION} lib/cmake/zodororov/zodororovConfig.cmake
  lib/cmake/zodororov/zodororovConfigVersion.cmake lib/cmake/zodororov/zodororovTargets.cmake
  lib/pkgconfig/zodororov.pc share/doc/zodororov/LICENSE)
# The documents and the example hosts.
foreach(file guide.md reference.md state-file.md replay.md replay-dax.png examples/README.md
        examples/loadlibrary.c examples/implib.c examples/raii.cpp
        examples/ctypes_host.py examples/dax.csv)
  list(APPEND want share/doc/zodororov/${file})
endforeach()
set(links lib/libzodororov.so lib/libzodororov.so.${major})

if(KIND STREQUAL "tgz")
  set(name zodororov-${VERSION}-linux-x86_64)
  run(${CMAKE_COMMAND} -E chdir unpacked ${CMAKE_COMMAND} -E tar xf ${PACKAGES}/${name}.tar.gz)
  file(GLOB top RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT top STREQUAL name)
    message(FATAL_ERROR "the tarball's top level is '${top}', not ${name}")
  endif()
  # Moved elsewhere after unpacking: nothing may point back to where it was.
  file(RENAME ${WORK_DIR}/unpacked/${name} ${WORK_DIR}/moved)
  set(prefix ${WORK_DIR}/moved)
  set(define_prefix OFF)
  list(APPEND want LICENSE)
  set(top_level bin include lib share LICENSE)
else()
  set(deb ${PACKAGES}/zodororov_${VERSION}_amd64.deb)
  run(${DPKG_DEB} -x ${deb} unpacked)
  foreach(field Package Version Architecture Depends)
    run(${DPKG_DEB} -f ${deb} ${field})
    string(STRIP "${run_output}" ${field})
  endforeach()
  if(NOT Package STREQUAL "zodororov" OR NOT Version STREQUAL VERSION
     OR NOT Architecture STREQUAL "amd64" OR NOT Depends MATCHES "libc6")
    message(FATAL_ERROR "control: ${Package} ${Version} ${Architecture}, depends '${Depends}'")
  endif()
  # apt would install it as it is: its dependencies resolve (a simulation,
  # which changes nothing).
  if(APT_GET)
    run(${APT_GET} -s install ${deb})
    if(NOT run_output MATCHES "Inst zodororov \\(${VERSION} ")
      message(FATAL_ERROR "apt-get would not install the package:\n${run_output}")
    endif()
  endif()
  # Installed with dpkg into a root of its own and removed again: no
  # maintainer script runs, and dpkg -r leaves nothing that dpkg -P would
  # still remove (no files, no package in state "rc").
  if(DPKG)
    set(root ${WORK_DIR}/dpkg-root)
    file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates
         ${root}/var/lib/dpkg/triggers)
    file(TOUCH ${root}/var/lib/dpkg/status)
    set(dpkg ${DPKG} --root=${root} --force-not-root --force-depends)
    run(${dpkg} -i ${deb})
    file(GLOB_RECURSE installed LIST_DIRECTORIES false ${root}/usr/*)
    if(NOT installed)
      message(FATAL_ERROR "dpkg installed no files")
    endif()
    run(${dpkg} -r zodororov)
    execute_process(COMMAND ${DPKG_QUERY} --root=${root} -W -f=\${db:Status-Abbrev} zodororov
      OUTPUT_VARIABLE status ERROR_QUIET)
    file(GLOB_RECURSE left LIST_DIRECTORIES false ${root}/usr/*)
    if(NOT status STREQUAL "" OR left)
      message(FATAL_ERROR "dpkg -r leaves the package in state '${status}', and files: ${left}")
    endif()
  endif()
  file(GLOB top RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT top STREQUAL "usr")
    message(FATAL_ERROR "the package installs outside /usr: ${top}")
  endif()
  set(prefix ${WORK_DIR}/unpacked/usr)
  set(define_prefix ON)
  list(APPEND want share/doc/zodororov/copyright)
  set(top_level bin include lib share)
endif()

foreach(file IN LISTS want links)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${KIND}: ${file} is missing")
  endif()
endforeach()
foreach(link IN LISTS links)
  if(NOT IS_SYMLINK ${prefix}/${link})
    message(FATAL_ERROR "${KIND}: ${link} is not a symbolic link")
  endif()
endforeach()
file(GLOB found RELATIVE ${prefix} ${prefix}/*)
list(SORT found)
list(SORT top_level)
if(NOT found STREQUAL top_level)
  message(FATAL_ERROR "${KIND}: the top level holds '${found}', not '${top_level}'")
endif()
file(SHA256 ${prefix}/share/doc/zodororov/LICENSE a)
file(SHA256 ${SOURCE_DIR}/LICENSE b)
if(NOT a STREQUAL b)
  message(FATAL_ERROR "${KIND}: the licence is not the project's LICENSE")
endif()

# The binaries are stripped, each naming its debug file in .gnu_debuglink.
set(binaries lib/libzodororov.so.${VERSION} bin/zodororov-replay)
if(PYTHON_PACKAGE_DIR)
  file(GLOB native RELATIVE ${prefix} ${prefix}/${PYTHON_PACKAGE_DIR}/zodororov/_native*.so)
  list(APPEND binaries ${native})
endif()
foreach(binary IN LISTS binaries)
  run(${READELF} -S -W ${prefix}/${binary})
  if(run_output MATCHES "\\.debug_info" OR NOT run_output MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "${KIND}: ${binary} is not stripped with a debug link:\n${run_output}")
  endif()
endforeach()

# The tarball's debug archive, unpacked over it, puts each debug file beside
# its binary: an address in the library then symbolises to a source line.
function(symbolise_init var)
  run(${READELF} --dyn-syms -W ${prefix}/lib/libzodororov.so.${VERSION})
  if(NOT run_output MATCHES "([0-9a-f]+) +[0-9]+ FUNC +GLOBAL +DEFAULT +[0-9]+ Init[\r\n]")
    message(FATAL_ERROR "${KIND}: the library exports no Init:\n${run_output}")
  endif()
  run(${SYMBOLIZER} --obj=${prefix}/lib/libzodororov.so.${VERSION} 0x${CMAKE_MATCH_1})
  set(${var} "${run_output}" PARENT_SCOPE)
endfunction()
if(KIND STREQUAL "tgz")
  symbolise_init(symbolised)
  if(symbolised MATCHES "ZODOROROV\\.cpp")
    message(FATAL_ERROR "the library symbolises without its debug file: ${symbolised}")
  endif()
  file(MAKE_DIRECTORY ${WORK_DIR}/debug)
  set(RUN_DIRECTORY ${WORK_DIR}/debug)
  run(${CMAKE_COMMAND} -E tar xf ${PACKAGES}/${name}-debug.tar.gz)
  set(RUN_DIRECTORY ${WORK_DIR})
  file(GLOB_RECURSE debug_files RELATIVE ${WORK_DIR}/debug/${name} ${WORK_DIR}/debug/${name}/*)
  list(LENGTH binaries want_count)
  list(LENGTH debug_files count)
  if(NOT count EQUAL want_count)
    message(FATAL_ERROR "the debug archive holds ${debug_files}, not one file per binary")
  endif()
  file(COPY ${WORK_DIR}/debug/${name}/ DESTINATION ${prefix})
  symbolise_init(symbolised)
  if(NOT symbolised MATCHES "Init[\r\n]+[^\r\n]*ZODOROROV\\.cpp:[0-9]+")
    message(FATAL_ERROR "Init does not symbolise to a line with the debug archive: ${symbolised}")
  endif()
endif()

# A consumer project, as a user's.
run(${CMAKE_COMMAND} -DPREFIX=${prefix} -DWORK_DIR=${WORK_DIR}/consumer
    -DPROJECT_DIR=${SOURCE_DIR}/tests/consumer/project -DGENERATOR=${GENERATOR}
    -DC_COMPILER=${C_COMPILER} -DPKG_CONFIG=${PKG_CONFIG} -DVERSION=${VERSION}
    -DPKG_CONFIG_DEFINE_PREFIX=${define_prefix}
    -P ${SOURCE_DIR}/tests/consumer/consumer_test.cmake)

# The replay tool finds its library beside it ($ORIGIN), and writes the
# build's CSV.
unset(ENV{LD_LIBRARY_PATH})
set(options --quiet --value-unit 10 --horizon-count 3 --resolve-delay 1440
    ${SOURCE_DIR}/examples/dax.csv)
run(${prefix}/bin/zodororov-replay ${options} --out packaged.csv)
run(${NATIVE_EXE} ${options} --out built.csv)
file(SHA256 ${WORK_DIR}/packaged.csv a)
file(SHA256 ${WORK_DIR}/built.csv b)
if(NOT a STREQUAL b)
  message(FATAL_ERROR "${KIND}: the packaged replay tool writes another CSV")
endif()

# The example hosts, built from the package's own copies against its library:
# they all print the same numbers.
set(examples ${prefix}/share/doc/zodororov/examples)
# The tarball's .pc gives the run path of wherever it lies: a plain
# `cc $(pkg-config ...)` build runs from the moved tree. The .deb's names /usr
# as it is: no relative part, no flags at all for the system's directories
# (here the unpacked /usr is found with --define-prefix, and given a run path).
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
if(KIND STREQUAL "tgz")
  run(${PKG_CONFIG} --cflags --libs zodororov)
  separate_arguments(link UNIX_COMMAND "${run_output}")
else()
  run(${PKG_CONFIG} --cflags --libs zodororov)
  string(STRIP "${run_output}" flags)
  if(NOT flags STREQUAL "-lzodororov")
    message(FATAL_ERROR "the .deb's pkg-config flags are '${flags}', not -lzodororov")
  endif()
  run(${PKG_CONFIG} --define-prefix --cflags --libs zodororov)
  separate_arguments(link UNIX_COMMAND "${run_output}")
  list(APPEND link -Wl,-rpath,${prefix}/lib)
endif()
run(${C_COMPILER} -Wall -Wextra -Werror ${examples}/implib.c ${link} -o example-implib)
run(${CXX_COMPILER} -Wall -Wextra -Werror ${examples}/raii.cpp ${link} -o example-raii)
set(example_outputs "")
foreach(example "implib|${WORK_DIR}/example-implib" "raii|${WORK_DIR}/example-raii"
        "ctypes|${PYTHON}|${examples}/ctypes_host.py|${prefix}/lib/libzodororov.so.${major}")
  string(FIND "${example}" "|" cut)
  string(SUBSTRING "${example}" 0 ${cut} name)
  math(EXPR cut "${cut} + 1")
  string(SUBSTRING "${example}" ${cut} -1 example)
  run(${CMAKE_COMMAND} -DRUN_DIR=${WORK_DIR}/examples/${name} "-DCOMMAND=${example}"
      -P ${SOURCE_DIR}/tests/examples/run_example.cmake)
  list(APPEND example_outputs ${WORK_DIR}/examples/${name}/output.txt)
endforeach()
string(REPLACE ";" "|" example_outputs "${example_outputs}")
run(${CMAKE_COMMAND} -DREFERENCE=${WORK_DIR}/examples/implib/output.txt "-DOUTPUTS=${example_outputs}"
    -P ${SOURCE_DIR}/tests/examples/compare_outputs.cmake)
unset(ENV{PKG_CONFIG_PATH})

# The Python package imports from the archive, extension module and all.
if(PYTHON_PACKAGE_DIR)
  set(site ${prefix}/${PYTHON_PACKAGE_DIR})
  set(ENV{PYTHONPATH} ${site})
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  # (Lines, not ";": the code passes through a CMake list.)
  run(${PACKAGE_PYTHON} -c "import zodororov, zodororov_ctypes\nprint(zodororov.__version__)\nprint(zodororov.__file__)")
  if(NOT run_output MATCHES "^${VERSION}\n${site}/zodororov/__init__.py")
    message(FATAL_ERROR "${KIND}: the Python package does not import from ${site}:\n${run_output}")
  endif()
  unset(ENV{PYTHONPATH})
endif()

# The plot script draws it, where the interpreter has matplotlib.
execute_process(COMMAND ${PYTHON} -c "import matplotlib" RESULT_VARIABLE no_matplotlib
  OUTPUT_QUIET ERROR_QUIET)
if(PYTHON AND no_matplotlib EQUAL 0)
  run(${PYTHON} ${prefix}/bin/zodororov-plot-replay packaged.csv -o plot.png)
  file(SIZE ${WORK_DIR}/plot.png size)
  if(size LESS 1000)
    message(FATAL_ERROR "${KIND}: the plot script drew no picture")
  endif()
else()
  message(STATUS "no matplotlib: the plot script is not run")
endif()
message(STATUS "${KIND}: the package works from ${prefix}")
