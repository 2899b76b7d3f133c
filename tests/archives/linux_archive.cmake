# Unpacks the Linux tarball (KIND=tgz, then moved to another directory: it
# must work from any prefix) or the four .deb packages (KIND=deb, dpkg-deb -x
# into a scratch root) into an empty WORK_DIR and uses it as a user would: the layout, a
# consumer project through find_package and through pkg-config, the replay
# tool (same CSV as the build's), the Python package, the plot script.
# Arguments: KIND, PACKAGES, VERSION, SOURCE_DIR, WORK_DIR, NATIVE_EXE,
# GENERATOR, C_COMPILER, CXX_COMPILER, PKG_CONFIG, PYTHON, READELF, SYMBOLIZER,
# DEB_LIBDIR, DPKG_DEB, DPKG, DPKG_QUERY and APT_GET (deb); PYTHON_PACKAGE_DIR
# (below the prefix) and PACKAGE_PYTHON where the build makes the Python package.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
set(RUN_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
string(REGEX MATCH "^[0-9]+" major ${VERSION})
# The tarball's libraries lie in lib, the .deb's in Debian's multiarch directory.
if(KIND STREQUAL "tgz")
  set(libdir lib)
else()
  set(libdir ${DEB_LIBDIR})
endif()
set(want
  bin/zodororov-replay bin/zodororov-plot-replay include/zodororov.h include/zodororov.hpp
  ${libdir}/libzodororov.so.${VERSION} ${libdir}/libzodororov.a
  ${libdir}/cmake/zodororov/zodororovConfig.cmake
  ${libdir}/cmake/zodororov/zodororovConfigVersion.cmake
  ${libdir}/cmake/zodororov/zodororovTargets.cmake
  ${libdir}/pkgconfig/zodororov.pc share/doc/zodororov/LICENSE
  share/man/man1/zodororov-replay.1.gz share/man/man1/zodororov-plot-replay.1.gz)
# The documents and the example hosts.
foreach(file guide.md reference.md state-file.md replay.md replay-dax.png examples/README.md
        examples/loadlibrary.c examples/implib.c examples/raii.cpp
        examples/ctypes_host.py examples/dax.csv)
  list(APPEND want share/doc/zodororov/${file})
endforeach()
set(links ${libdir}/libzodororov.so ${libdir}/libzodororov.so.${major})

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
  # Each package: its control fields as they must read.
  set(packages libzodororov1 libzodororov-dev zodororov-tools python3-zodororov)
  set(control_libzodororov1 "Multi-Arch|same" "Section|libs" "Depends|libc6")
  set(control_libzodororov-dev "Section|libdevel" "Depends|^libzodororov1 \\(= ${VERSION}\\)$")
  set(control_zodororov-tools "Suggests|python3-matplotlib" "Depends|python3")
  set(control_python3-zodororov "Suggests|python3-matplotlib" "Depends|python3")
  set(debs)
  foreach(package IN LISTS packages)
    set(deb ${PACKAGES}/${package}_${VERSION}_amd64.deb)
    list(APPEND debs ${deb})
    run(${DPKG_DEB} -x ${deb} unpacked)
    foreach(field Package Version Architecture Maintainer Recommends)
      run(${DPKG_DEB} -f ${deb} ${field})
      string(STRIP "${run_output}" ${field})
    endforeach()
    if(NOT Package STREQUAL package OR NOT Version STREQUAL VERSION
       OR NOT Architecture STREQUAL "amd64" OR Maintainer MATCHES "localhost" OR Recommends)
      message(FATAL_ERROR "${package}: ${Package} ${Version} ${Architecture}, maintainer "
        "'${Maintainer}', recommends '${Recommends}'")
    endif()
    foreach(check IN LISTS control_${package})
      string(REPLACE "|" ";" check "${check}")
      list(GET check 0 field)
      list(GET check 1 pattern)
      run(${DPKG_DEB} -f ${deb} ${field})
      string(STRIP "${run_output}" value)
      if(NOT value MATCHES "${pattern}")
        message(FATAL_ERROR "${package}: ${field} is '${value}', not '${pattern}'")
      endif()
    endforeach()
    # Each package has its own copyright file and changelog.
    foreach(file copyright changelog.gz)
      if(NOT EXISTS ${WORK_DIR}/unpacked/usr/share/doc/${package}/${file})
        message(FATAL_ERROR "${package} has no /usr/share/doc/${package}/${file}")
      endif()
    endforeach()
  endforeach()
  # apt would install them as they are: their dependencies resolve (a
  # simulation, which changes nothing).
  if(APT_GET)
    run(${APT_GET} -s install ${debs})
    foreach(package IN LISTS packages)
      if(NOT run_output MATCHES "Inst ${package} \\(${VERSION} ")
        message(FATAL_ERROR "apt-get would not install ${package}:\n${run_output}")
      endif()
    endforeach()
  endif()
  # Installed with dpkg into a root of its own and removed again: no
  # maintainer script runs, and dpkg -r leaves nothing that dpkg -P would
  # still remove (no files, no package in state "rc"). The library alone
  # installs without the others.
  if(DPKG)
    set(root ${WORK_DIR}/dpkg-root)
    file(MAKE_DIRECTORY ${root}/var/lib/dpkg/info ${root}/var/lib/dpkg/updates
         ${root}/var/lib/dpkg/triggers)
    file(TOUCH ${root}/var/lib/dpkg/status)
    set(dpkg ${DPKG} --root=${root} --force-not-root --force-depends)
    list(GET debs 0 library_deb)
    run(${dpkg} -i ${library_deb})
    file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root}/usr ${root}/usr/*)
    if(NOT "${libdir}/libzodororov.so.${VERSION}" IN_LIST installed OR "bin/zodororov-replay" IN_LIST installed)
      message(FATAL_ERROR "libzodororov1 installed ${installed}")
    endif()
    run(${dpkg} -i ${debs})
    file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${root}/usr ${root}/usr/*)
    foreach(file IN LISTS want)
      if(NOT file IN_LIST installed)
        message(FATAL_ERROR "dpkg did not install ${file}")
      endif()
    endforeach()
    run(${dpkg} -r ${packages})
    foreach(package IN LISTS packages)
      execute_process(COMMAND ${DPKG_QUERY} --root=${root} -W -f=\${db:Status-Abbrev} ${package}
        OUTPUT_VARIABLE status ERROR_QUIET)
      if(NOT status STREQUAL "")
        message(FATAL_ERROR "dpkg -r leaves ${package} in state '${status}'")
      endif()
    endforeach()
    file(GLOB_RECURSE left LIST_DIRECTORIES false ${root}/usr/*)
    if(left)
      message(FATAL_ERROR "dpkg -r leaves files: ${left}")
    endif()
  endif()
  file(GLOB top RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT top STREQUAL "usr")
    message(FATAL_ERROR "the package installs outside /usr: ${top}")
  endif()
  set(prefix ${WORK_DIR}/unpacked/usr)
  set(define_prefix ON)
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
set(binaries ${libdir}/libzodororov.so.${VERSION} bin/zodororov-replay)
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
  run(${READELF} --dyn-syms -W ${prefix}/${libdir}/libzodororov.so.${VERSION})
  if(NOT run_output MATCHES "([0-9a-f]+) +[0-9]+ FUNC +GLOBAL +DEFAULT +[0-9]+ Init[\r\n]")
    message(FATAL_ERROR "${KIND}: the library exports no Init:\n${run_output}")
  endif()
  run(${SYMBOLIZER} --obj=${prefix}/${libdir}/libzodororov.so.${VERSION} 0x${CMAKE_MATCH_1})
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
  # Named as the source tree names it, below the one directory Debian gives a
  # package's sources.
  string(REPLACE "." "\\." version_pattern ${VERSION})
  if(NOT symbolised MATCHES "Init[\r\n]+/usr/src/zodororov-${version_pattern}/src/ZODOROROV\\.cpp:[0-9]+")
    message(FATAL_ERROR "Init does not symbolise to its source line with the debug archive: ${symbolised}")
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
# (here the unpacked /usr is given as its prefix, and a run path).
set(ENV{PKG_CONFIG_PATH} ${prefix}/${libdir}/pkgconfig)
if(KIND STREQUAL "tgz")
  run(${PKG_CONFIG} --cflags --libs zodororov)
  separate_arguments(link UNIX_COMMAND "${run_output}")
else()
  run(${PKG_CONFIG} --cflags --libs zodororov)
  string(STRIP "${run_output}" flags)
  if(NOT flags STREQUAL "-lzodororov")
    message(FATAL_ERROR "the .deb's pkg-config flags are '${flags}', not -lzodororov")
  endif()
  run(${PKG_CONFIG} --define-variable=prefix=${prefix} --cflags --libs zodororov)
  separate_arguments(link UNIX_COMMAND "${run_output}")
  list(APPEND link -Wl,-rpath,${prefix}/${libdir})
endif()
run(${C_COMPILER} -Wall -Wextra -Werror ${examples}/implib.c ${link} -o example-implib)
# zodororov.hpp at the standard it states.
run(${CXX_COMPILER} -std=c++14 -Wall -Wextra -Werror ${examples}/raii.cpp ${link} -o example-raii)
# The static library: a C program links it with the C++ runtime its .pc names
# for --static, and needs no shared library at run time.
run(${PKG_CONFIG} --static --libs-only-l zodororov)
separate_arguments(static_libs UNIX_COMMAND "${run_output}")
list(REMOVE_ITEM static_libs -lzodororov)
run(${C_COMPILER} -Wall -Wextra -Werror -I${prefix}/include ${examples}/implib.c
    ${prefix}/${libdir}/libzodororov.a ${static_libs} -o example-static)
run(${READELF} -d ${WORK_DIR}/example-static)
if(run_output MATCHES "libzodororov")
  message(FATAL_ERROR "the program linked with libzodororov.a needs the shared library")
endif()
set(example_outputs "")
foreach(example "implib|${WORK_DIR}/example-implib" "raii|${WORK_DIR}/example-raii"
        "static|${WORK_DIR}/example-static"
        "ctypes|${PYTHON}|${examples}/ctypes_host.py|${prefix}/${libdir}/libzodororov.so.${major}")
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
