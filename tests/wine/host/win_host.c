/* The Windows test host: loads ZODOROROV.dll as a host application would,
 * checks its export and import tables, then runs the cross-build scenario
 * through the exports and writes its trace.
 * Usage: zodororov_win_host TRACE-FILE [hostile] [separator=C] */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "direct_api.h"

#if defined(__i386__)
/* probe32.c: the checking stdcall thunk. */
void zq_probe_api(const zq_exports* exports, zq_api* api);
void zq_probe_self_test(void);
#endif

/* resolve_exports stores addresses by position in this table and casts found[0] to found[5] to
   fixed function types, so reordering rows without changing those casts would call functions
   through the wrong signature. */
static const struct {
  const char* name;
  WORD ordinal;
} kExports[] = {
    {"DataFileOp", 1}, {"GetOutputs", 2}, {"Update", 3}, {"SetQAV", 4}, {"DeInit", 5}, {"Init", 6},
};
enum { kExportCount = sizeof kExports / sizeof kExports[0] };

/* Windows' own DLLs: the only ones the library may import. */
static int is_system_dll(const char* name) {
  static const char* const kSystem[] = {"kernel32.dll", "msvcrt.dll",   "ntdll.dll",
                                        "user32.dll",   "advapi32.dll", "ucrtbase.dll"};
  size_t i;
  /* Compares the first 11 characters only, so the numbered API set names, such as
     api-ms-win-crt-heap-l1-1-0.dll, pass without a list entry each. */
  if (_strnicmp(name, "api-ms-win-", 11) == 0) return 1;
  for (i = 0; i < sizeof kSystem / sizeof kSystem[0]; ++i) {
    if (_stricmp(name, kSystem[i]) == 0) return 1;
  }
  return 0;
}

/* A module handle is the address at which the image is mapped, so the headers can be read in
   place. The VirtualAddress of the entry returned is an offset from that base, not a pointer. */
static const IMAGE_DATA_DIRECTORY* data_directory(HMODULE dll, int which) {
  const BYTE* base = (const BYTE*)dll;
  const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  return &nt->OptionalHeader.DataDirectory[which];
}

/* The loaded image's own tables: exactly the six exports, system imports only. */
static void check_image_tables(HMODULE dll) {
  const BYTE* base = (const BYTE*)dll;
  const IMAGE_DATA_DIRECTORY* exp_dir = data_directory(dll, IMAGE_DIRECTORY_ENTRY_EXPORT);
  const IMAGE_DATA_DIRECTORY* imp_dir = data_directory(dll, IMAGE_DIRECTORY_ENTRY_IMPORT);
  const IMAGE_EXPORT_DIRECTORY* exports =
      (const IMAGE_EXPORT_DIRECTORY*)(base + exp_dir->VirtualAddress);
  const IMAGE_IMPORT_DESCRIPTOR* import;
  /* The zero test must come first: without an export directory, exports would point at the DOS
     header. NumberOfFunctions counts the address slots from Base upwards, gaps included, so six
     slots with Base 1 mean ordinals 1 to 6. */
  if (exp_dir->VirtualAddress == 0 || exports->NumberOfFunctions != kExportCount ||
      exports->NumberOfNames != kExportCount || exports->Base != 1) {
    zq_fail("the export table holds other entries than the six exports at ordinals 1 to 6");
  }
  printf("imports:");
  /* A descriptor whose Name is 0 ends the array. The directory test stands before the read of
     Name, so an image without imports prints an empty list. */
  for (import = (const IMAGE_IMPORT_DESCRIPTOR*)(base + imp_dir->VirtualAddress);
       imp_dir->VirtualAddress != 0 && import->Name != 0; ++import) {
    const char* name = (const char*)(base + import->Name);
    printf(" %s", name);
    if (!is_system_dll(name)) {
      fprintf(stderr, "FAIL: the library imports %s, which is not a Windows system DLL\n", name);
      ++zq_failures;
    }
  }
  printf("\n");
}

/* Fills the function table only from lookups by name, and uses the ordinals as a cross-check. A
   name that is not found leaves a null pointer in the table, so the caller must look at
   zq_failures before calling through it. */
static void resolve_exports(HMODULE dll, zq_exports* out) {
  FARPROC found[kExportCount];
  int i;
  for (i = 0; i < kExportCount; ++i) {
    FARPROC by_name = GetProcAddress(dll, kExports[i].name);
    FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
    if (by_name == NULL || by_name != by_ordinal) {
      fprintf(stderr, "FAIL: %s by name (%p) and by ordinal %u (%p) differ\n", kExports[i].name,
              (void*)by_name, kExports[i].ordinal, (void*)by_ordinal);
      ++zq_failures;
    }
    found[i] = by_name;
  }
  if (GetProcAddress(dll, MAKEINTRESOURCEA(7)) != NULL) zq_fail("ordinal 7 is exported");
  /* 32-bit stdcall decoration appends the argument bytes: one double, six 32-bit integers and a
     pointer make 8 + 24 + 4 = 36. */
  if (GetProcAddress(dll, "Init@36") != NULL || GetProcAddress(dll, "_Init@36") != NULL) {
    zq_fail("a decorated name is exported");
  }
  /* Casts through void* from FARPROC: the addresses are the functions. */
  out->data_file_op = (zq_data_file_op_fn)(void*)found[0];
  out->get_outputs = (zq_get_outputs_fn)(void*)found[1];
  out->update = (zq_update_fn)(void*)found[2];
  out->set_qav = (zq_set_qav_fn)(void*)found[3];
  out->deinit = (zq_deinit_fn)(void*)found[4];
  out->init = (zq_init_fn)(void*)found[5];
}

int main(int argc, char** argv) {
  HMODULE dll;
  zq_exports exports;
  zq_api api;
  char want_separator = 0;
  int i, code;
  if (argc < 2) {
    fprintf(stderr, "usage: %s TRACE-FILE [hostile] [separator=C]\n", argv[0]);
    return 2;
  }
  for (i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "hostile") == 0) zq_fpenv_hostile = 1;
    /* "separator=," stores the comma at index 10. With nothing after the equals sign the
       terminator is stored, which leaves the locale check off. */
    if (strncmp(argv[i], "separator=", 10) == 0) want_separator = argv[i][10];
  }
  if (want_separator != 0) {
    /* The run is only worth its name when the thread really has that locale. */
    char text[16] = {0};
    GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, text, sizeof text);
    if (text[0] != want_separator) {
      fprintf(stderr, "FAIL: the thread's decimal separator is \"%s\", not \"%c\"\n", text,
              want_separator);
      return 1;
    }
  }

  dll = LoadLibraryA("ZODOROROV.dll");
  if (dll == NULL) {
    fprintf(stderr, "FAIL: cannot load ZODOROROV.dll (error %lu)\n", GetLastError());
    return 1;
  }
  check_image_tables(dll);
  resolve_exports(dll, &exports);
  /* Stops before the first call into the library, because exports may hold null pointers after a
     failed lookup. */
  if (zq_failures != 0) return 1;

#if defined(__i386__)
  zq_probe_self_test();
  zq_probe_api(&exports, &api);
#else
  zq_direct_api(&exports, &api);
#endif

  /* The function table points into the DLL, so the trace must be complete before FreeLibrary
     unmaps it. The code is 0 for success, 1 for failed checks and 2 for a trace file that cannot
     be opened. */
  code = zq_write_trace(&api, argv[1]);
  FreeLibrary(dll);
  return code;
}
