# Windows builds: version resources, and the release files in <build>/release:
# the DLL and the replay tool stripped (their debug information in
# release/debug: a PDB each, and a DWARF .debug file linked by .gnu_debuglink), the import libraries of both
# toolchains (mingw's .dll.a and an MSVC-format .lib) and the module definition.
# Included from the top-level CMakeLists.txt once every target exists.

# Compiles a version resource into TARGET: DESCRIPTION and FILE_NAME are what
# Windows shows in the file's properties; the versions are the project's.
function(zodororov_version_resource target description file_name)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZR_RC_FILETYPE VFT_DLL)
  else()
    set(ZR_RC_FILETYPE VFT_APP)
  endif()
  set(ZR_RC_DESCRIPTION "${description}")
  set(ZR_RC_FILENAME "${file_name}")
  string(REGEX REPLACE "\\.[a-z]+$" "" ZR_RC_INTERNAL "${file_name}")
  set(rc ${PROJECT_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ZodororovVersion.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

zodororov_version_resource(zodororov "ZODOROROV time series pattern model" ZODOROROV.dll)
if(TARGET zodororov-replay)
  zodororov_version_resource(zodororov-replay "ZODOROROV replay tool" zodororov-replay.exe)
endif()

# The MSVC-format import library is written from the module definition by
# LLVM's dlltool; -k keeps the decorated stdcall names (_Init@36) for the
# linker and imports the undecorated exports.
find_program(ZODOROROV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(machine i386)
  set(kill_at -k)
else()
  set(machine i386:x86-64)
  set(kill_at)
endif()
# The module definition the DLL was linked with (an absolute path).
get_target_property(def_file zodororov SOURCES)
list(FILTER def_file INCLUDE REGEX "\\.def$")

set(release ${PROJECT_BINARY_DIR}/release)
set(outputs ${release}/ZODOROROV.dll.a ${release}/ZODOROROV.def)
set(commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${release}/debug
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:zodororov> ${release}/ZODOROROV.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${def_file} ${release}/ZODOROROV.def)
set(binaries zodororov)
if(TARGET zodororov-replay)
  list(APPEND binaries zodororov-replay)
endif()
set(debug_files)
foreach(target IN LISTS binaries)
  if(target STREQUAL "zodororov")
    set(name ZODOROROV.dll)
  else()
    set(name ${target}.exe)
  endif()
  # The PDB, for Visual Studio and WinDbg: the binary's CodeView record names
  # it without a directory, so that a debugger looks for it beside the binary
  # (or on its symbol path), wherever the binary was built.
  string(REGEX REPLACE "\\.[a-z]+$" ".pdb" pdb ${name})
  # The path relative to the build's top, where the link runs, so that the
  # PDB's record of the link names no directory of this machine.
  get_target_property(dir ${target} BINARY_DIR)
  file(RELATIVE_PATH dir ${PROJECT_BINARY_DIR} ${dir})
  target_link_options(${target} PRIVATE "LINKER:--pdb=${dir}/${pdb}"
    "LINKER:--Xlink=-pdbaltpath:${pdb}")
  if(ZODOROROV_RELEASE_PATHS)
    # The PDB names each source below this directory, not below the build's.
    target_link_options(${target} PRIVATE
      "LINKER:--Xlink=-pdbsourcepath:C:\\zodororov-${PROJECT_VERSION}")
  endif()
  list(APPEND outputs ${release}/${name})
  list(APPEND debug_files ${release}/debug/${name}.debug ${release}/debug/${pdb})
  list(APPEND commands
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${release}/debug/${name}.debug
    COMMAND ${CMAKE_STRIP} --strip-all -o ${release}/${name} $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${release}/debug/${name}.debug ${release}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/${dir}/${pdb} ${release}/debug/${pdb})
endforeach()
if(ZODOROROV_LLVM_DLLTOOL)
  list(APPEND outputs ${release}/ZODOROROV.lib)
  list(APPEND commands
    COMMAND ${ZODOROROV_LLVM_DLLTOOL} -m ${machine} ${kill_at} -d ${def_file} -D ZODOROROV.dll
            -l ${release}/ZODOROROV.lib)
else()
  message(STATUS "No llvm-dlltool: the MSVC-format ZODOROROV.lib is not made")
endif()
add_custom_command(OUTPUT ${outputs} ${debug_files}
  ${commands}
  DEPENDS ${binaries} ${def_file}
  COMMENT "Release files in ${release}"
  VERBATIM)
add_custom_target(zodororov_release ALL DEPENDS ${outputs} ${debug_files})

# What the Windows archives take from this build (installed only when asked
# for by component).
install(FILES ${outputs} DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
install(FILES ${debug_files} DESTINATION . COMPONENT windows_debug EXCLUDE_FROM_ALL)
