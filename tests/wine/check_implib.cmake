# Checks the release files of one Windows build with LLVM's object tools: the
# DLL exports exactly the six functions at their ordinals, and both import
# libraries (MSVC-format .lib, mingw .dll.a) define exactly the symbols a host
# links against; on 32-bit these are the stdcall names (_Init@36), which the
# .lib imports by the undecorated name; the DLL and the replay tool import
# system DLLs only. Arguments: BITS, READOBJ, NM, RELEASE_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

# name, argument bytes, ordinal: the interface of the DLL.
set(exports DataFileOp 12 1 GetOutputs 12 2 Update 20 3 SetQAV 76 4 DeInit 4 5 Init 36 6)
set(want_exports "")
set(want_symbols "")
while(exports)
  list(POP_FRONT exports name bytes ordinal)
  string(APPEND want_exports "${ordinal}:${name};")
  if(BITS EQUAL 32)
    list(APPEND want_symbols _${name}@${bytes} __imp__${name}@${bytes})
  else()
    list(APPEND want_symbols ${name} __imp_${name})
  endif()
endwhile()
list(SORT want_symbols)

# 1. The DLL's export table.
run(${READOBJ} --coff-exports ${RELEASE_DIR}/ZODOROROV.dll)
string(REGEX MATCHALL "Ordinal: [0-9]+[\r\n ]+Name: [^\r\n]+" found "${run_output}")
set(got_exports "")
foreach(entry IN LISTS found)
  string(REGEX REPLACE "Ordinal: ([0-9]+)[\r\n ]+Name: (.+)" "\\1:\\2" entry "${entry}")
  string(APPEND got_exports "${entry};")
endforeach()
if(NOT got_exports STREQUAL want_exports)
  message(FATAL_ERROR "ZODOROROV.dll exports '${got_exports}', not '${want_exports}'")
endif()

# 2. Each import library: the defined symbols, exactly.
foreach(lib ZODOROROV.lib ZODOROROV.dll.a)
  run(${NM} --defined-only ${RELEASE_DIR}/${lib})
  string(REGEX MATCHALL "[^\r\n]+ [TI] [^\r\n]+" lines "${run_output}")
  set(symbols "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".* [TI] " "" symbol "${line}")
    # The import descriptors and thunks of the DLL are not host symbols; they
    # are named after the DLL alone (not after a build directory).
    if(NOT symbol MATCHES "^(__IMPORT_DESCRIPTOR_ZODOROROV|__NULL_IMPORT_DESCRIPTOR|.ZODOROROV_NULL_THUNK_DATA|_*head_ZODOROROV_dll(_a)?|_*ZODOROROV_dll(_a)?_iname)$")
      list(APPEND symbols ${symbol})
    endif()
  endforeach()
  list(SORT symbols)
  if(NOT symbols STREQUAL want_symbols)
    message(FATAL_ERROR "${lib} defines '${symbols}', not '${want_symbols}'")
  endif()
endforeach()

# 3. The .lib's members import from ZODOROROV.dll: by the plain name on
# 32-bit (the linker strips _ and @N), by the name as it is on 64-bit.
if(BITS EQUAL 32)
  set(name_type undecorate)
else()
  set(name_type name)
endif()
run(${READOBJ} ${RELEASE_DIR}/ZODOROROV.lib)
string(REGEX MATCHALL "File: [^\r\n]+[\r\n]+Format: COFF-import-file[\r\n]+Type: [a-z]+[\r\n]+Name type: [a-z]+"
       members "${run_output}")
list(LENGTH members count)
if(NOT count EQUAL 6)
  message(FATAL_ERROR "ZODOROROV.lib has ${count} import members, not 6:\n${run_output}")
endif()
foreach(member IN LISTS members)
  if(NOT member MATCHES "^File: ZODOROROV.dll[\r\n]+Format: COFF-import-file[\r\n]+Type: code[\r\n]+Name type: ${name_type}$")
    message(FATAL_ERROR "ZODOROROV.lib member is not a code import by ${name_type} from ZODOROROV.dll:\n${member}")
  endif()
endforeach()
# 4. The DLL and the replay tool stand alone: they import system DLLs only.
foreach(binary ZODOROROV.dll zodororov-replay.exe)
  run(${READOBJ} --coff-imports ${RELEASE_DIR}/${binary})
  string(REGEX MATCHALL "Import {[\r\n ]+Name: [^\r\n]+" imports "${run_output}")
  foreach(import IN LISTS imports)
    string(REGEX REPLACE ".*Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES "^(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase)\\.dll$|^api-ms-win-")
      message(FATAL_ERROR "${binary} imports ${dll}, which is not a Windows system DLL")
    endif()
  endforeach()
  if(NOT imports)
    message(FATAL_ERROR "${binary}: no import table found")
  endif()
endforeach()
message(STATUS "the six exports, as a host links them; system imports only")
