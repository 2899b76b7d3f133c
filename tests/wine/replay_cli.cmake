# zodororov-replay.exe under Wine, as a Windows user runs it, against the
# native tool: a replay of the example series writes the same CSV to the
# byte; a bad line stops the run with its line number and no state file; a
# --state-dir given as a drive-absolute Windows path with backslashes gets
# the same state file as the native tool's, and a second run that loads it
# writes the same CSV again; a damaged state file is kept aside, and an --out
# that is the state file is refused.
# Arguments: WINE, EXE, NATIVE_EXE, CSV, RUN_DIR.
function(tool expect_rc)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${RUN_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "exit ${rc}, expected ${expect_rc}: ${command}\n${out}\n${err}")
  endif()
  set(tool_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_same_file a b)
  file(SHA256 ${RUN_DIR}/${a} ha)
  file(SHA256 ${RUN_DIR}/${b} hb)
  if(NOT ha STREQUAL hb)
    message(FATAL_ERROR "${a} and ${b} differ")
  endif()
endfunction()

file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR})
file(COPY ${CSV} DESTINATION ${RUN_DIR})
get_filename_component(csv ${CSV} NAME)
set(options --quiet --value-unit 10 --horizon-count 3 --resolve-delay 1440)

# 1. A replay.
tool(0 ${NATIVE_EXE} ${options} ${csv} --out native.csv)
tool(0 ${WINE} ${EXE} ${options} ${csv} --out windows.csv)
expect_same_file(native.csv windows.csv)

# 2. A bad line (the third, after the header and one row): exit 1, the line named, the state directory untouched.
file(STRINGS ${RUN_DIR}/${csv} lines LIMIT_COUNT 20)
list(TRANSFORM lines APPEND "\n")
list(REMOVE_AT lines 2)
list(INSERT lines 2 "not-a-date,12x\n")
string(JOIN "" text ${lines})
file(WRITE ${RUN_DIR}/bad.csv "${text}")
tool(1 ${WINE} ${EXE} ${options} --state-dir bad-state bad.csv --out bad-out.csv)
if(NOT tool_err MATCHES "line 3: ")
  message(FATAL_ERROR "the message does not name line 3: ${tool_err}")
endif()
if(EXISTS ${RUN_DIR}/bad-state)
  message(FATAL_ERROR "a bad line created the state directory")
endif()

# 3. --state-dir as a Windows path (Wine's drive Z: is the root of the file
# system), with missing parents; then a second run that loads the state.
string(REPLACE "/" "\\" windows_dir "Z:${RUN_DIR}/windows-state/a/b")
foreach(round 1 2)
  tool(0 ${NATIVE_EXE} ${options} --state-dir native-state ${csv} --out native-${round}.csv)
  tool(0 ${WINE} ${EXE} ${options} --state-dir ${windows_dir} ${csv} --out windows-${round}.csv)
  expect_same_file(native-${round}.csv windows-${round}.csv)
endforeach()
expect_same_file(native-1.csv native.csv)
file(GLOB state_files RELATIVE ${RUN_DIR} ${RUN_DIR}/native-state/QAV_*.txt)
if(NOT state_files MATCHES "^native-state/QAV_[0-9]+_[0-9]+\\.txt$")
  message(FATAL_ERROR "the native tool saved '${state_files}', not one state file")
endif()
string(REPLACE "native-state/" "windows-state/a/b/" windows_file "${state_files}")
get_filename_component(state_name ${windows_file} NAME)
expect_same_file(${state_files} ${windows_file})
message(STATUS "the Windows replay tool writes what the native one writes")

# 4. A damaged state file: kept aside with the same bytes under a name that
# says so, and named in the message; an --out that is the state file is
# refused with nothing touched.
# Cut to its first 300 bytes: it ends early.
file(READ ${RUN_DIR}/${windows_file} damaged LIMIT 300)
file(WRITE ${RUN_DIR}/${windows_file} "${damaged}")
file(SHA256 ${RUN_DIR}/${windows_file} damaged_hash)
tool(0 ${WINE} ${EXE} ${options} --state-dir ${windows_dir} ${csv} --out windows-3.csv)
file(GLOB kept RELATIVE ${RUN_DIR} ${RUN_DIR}/${windows_file}.damaged-*)
list(LENGTH kept kept_count)
if(NOT kept_count EQUAL 1 OR NOT tool_err MATCHES "is damaged .*it was kept as")
  message(FATAL_ERROR "the damaged file was not kept aside and named: '${kept}'\n${tool_err}")
endif()
file(SHA256 ${RUN_DIR}/${kept} kept_hash)
if(NOT kept_hash STREQUAL damaged_hash)
  message(FATAL_ERROR "the kept copy ${kept} does not hold the damaged file's bytes")
endif()
file(SHA256 ${RUN_DIR}/${windows_file} before)
tool(1 ${WINE} ${EXE} ${options} --state-dir ${windows_dir} ${csv} --out ${windows_dir}\\${state_name})
file(SHA256 ${RUN_DIR}/${windows_file} after)
if(NOT before STREQUAL after OR NOT tool_err MATCHES "is the state file")
  message(FATAL_ERROR "--out as the state file was not refused untouched\n${tool_err}")
endif()
message(STATUS "the Windows replay tool keeps a damaged state file and refuses --out over it")
