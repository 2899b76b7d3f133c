# Run by CTest in script mode: install (unless PREFIX is given), configure, build
# and run the consumer.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

# PREFIX: a package already unpacked there; else the build is installed first.
file(REMOVE_RECURSE ${WORK_DIR})
if(PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK_DIR}/prefix)
  set(config_args)
  if(CONFIG)
    set(config_args --config ${CONFIG})
  endif()
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})
endif()

# 1. find_package(zodororov) and the imported target.
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    -DEXPECTED_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
if(NOT run_output MATCHES "consumer: ok")
  message(FATAL_ERROR "unexpected output of the CMake consumer: ${run_output}")
endif()

# 2. pkg-config.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "")
  file(GLOB_RECURSE pc_files ${prefix}/*/zodororov.pc)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  # PKG_CONFIG_DEFINE_PREFIX: a .pc of a fixed prefix (the .deb's, /usr)
  # unpacked elsewhere, given where it lies (--define-prefix would guess the
  # prefix from a lib/pkgconfig directory, not from the multiarch one).
  set(pc_args)
  if(PKG_CONFIG_DEFINE_PREFIX)
    set(pc_args --define-variable=prefix=${prefix})
  endif()
  run(${PKG_CONFIG} ${pc_args} --modversion zodororov)
  string(STRIP "${run_output}" modversion)
  if(NOT modversion STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports version '${modversion}', expected '${VERSION}'")
  endif()
  run(${PKG_CONFIG} ${pc_args} --cflags --libs zodororov)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  string(REGEX MATCH "-L[^;]*" libdir_flag "${flags}")
  string(SUBSTRING "${libdir_flag}" 2 -1 libdir)
  run(${C_COMPILER} ${PROJECT_DIR}/main.c ${flags} -Wl,-rpath,${libdir}
      -o ${WORK_DIR}/consumer-pc)
  run(${WORK_DIR}/consumer-pc)
  if(NOT run_output MATCHES "consumer: ok")
    message(FATAL_ERROR "unexpected output of the pkg-config consumer: ${run_output}")
  endif()
endif()
message(STATUS "the installed package works through find_package and pkg-config")
