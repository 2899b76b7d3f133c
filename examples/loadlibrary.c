/* A Windows host that loads ZODOROROV.dll at run time: it prints the DLL's
 * version, resolves the six functions (Init by ordinal, the others by name),
 * feeds a short series and reads the outputs back. It needs neither the
 * header nor an import library. From this folder:
 *
 *   cl loadlibrary.c version.lib
 *   i686-w64-mingw32-gcc loadlibrary.c -lversion -o loadlibrary.exe
 *
 * Run it beside the ZODOROROV.dll of its bitness (x86\ or x64\). */
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

#if defined(_M_IX86) || defined(__i386__)
#  define ZCALL __stdcall /* 32-bit: stdcall */
#else
#  define ZCALL /* 64-bit: the one x64 convention */
#endif

typedef void* (ZCALL *InitFn)(double, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                              const char*);
typedef void (ZCALL *DeInitFn)(void*);
typedef int32_t (ZCALL *SetQAVFn)(void*, double, double, double, double, double, double,
                                  double, int32_t, int32_t, int32_t, int32_t);
typedef int32_t (ZCALL *UpdateFn)(void*, int32_t, double, int32_t);
typedef double (ZCALL *GetOutputsFn)(void*, int32_t, int32_t);
typedef int32_t (ZCALL *DataFileOpFn)(void*, int32_t, int32_t);

/* Prints the file version of a loaded module from its version resource. */
static void print_version(HMODULE module) {
  char path[MAX_PATH];
  DWORD ignored = 0, size;
  void* info;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (GetModuleFileNameA(module, path, sizeof path) == 0) return;
  size = GetFileVersionInfoSizeA(path, &ignored);
  info = size != 0 ? HeapAlloc(GetProcessHeap(), 0, size) : NULL;
  if (info != NULL && GetFileVersionInfoA(path, 0, size, info) &&
      VerQueryValueA(info, "\\", (void**)&fixed, &length) && length >= sizeof *fixed) {
    printf("version: %u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS));
  }
  if (info != NULL) HeapFree(GetProcessHeap(), 0, info);
}

int main(void) {
  HMODULE dll = LoadLibraryA("ZODOROROV.dll");
  InitFn Init;
  DeInitFn DeInit;
  SetQAVFn SetQAV;
  UpdateFn Update;
  GetOutputsFn GetOutputs;
  DataFileOpFn DataFileOp;
  void* model;
  const double values[] = {100, 101, 103, 102, 104, 107, 105, 104, 106, 109};
  int i, type;

  if (dll == NULL) {
    fprintf(stderr, "cannot load ZODOROROV.dll (error %lu)\n", GetLastError());
    return 1;
  }
  print_version(dll);
  /* By ordinal (6 is Init) or by name: the same function. Cast through a
     plain function pointer, as FARPROC is declared without arguments. */
  Init = (InitFn)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(6));
  DeInit = (DeInitFn)(void (*)(void))GetProcAddress(dll, "DeInit");
  SetQAV = (SetQAVFn)(void (*)(void))GetProcAddress(dll, "SetQAV");
  Update = (UpdateFn)(void (*)(void))GetProcAddress(dll, "Update");
  GetOutputs = (GetOutputsFn)(void (*)(void))GetProcAddress(dll, "GetOutputs");
  DataFileOp = (DataFileOpFn)(void (*)(void))GetProcAddress(dll, "DataFileOp");
  if (!Init || !DeInit || !SetQAV || !Update || !GetOutputs || !DataFileOp) {
    fprintf(stderr, "ZODOROROV.dll lacks an export\n");
    return 1;
  }

  /* ValueUnit 1, 2 horizons, 4 levels, patterns of length 3, no reset,
     median window 3, no state file. */
  model = Init(1.0, 2, 4, 3, 0, 3, 0, NULL);
  if (model == NULL) return 1; /* memory exhausted */
  /* ProbThreshold, LevelStep, LevelOffset, ArmDelay, ResolveDelay (minutes),
     ScoreDecay, SignalDecay, MoveStep, MinHits, NormMode, DecayIdle */
  printf("patterns: %d\n", SetQAV(model, 0.5, 1.0, 0.5, 0, 0, 2.0, 2.0, 1, 1, 0, 0));
  for (i = 0; i < 10; ++i) {
    printf("update %d: %d\n", i, Update(model, 60 * (i + 1), values[i], 0));
  }
  for (type = 0; type < 8; ++type) printf("output %d: %.17g\n", type, GetOutputs(model, type, 0));
  printf("type 8: %g\n", GetOutputs(model, 8, 0)); /* -102: no such output type */
  /* 0, as for a save that ran: an instance without a state file has nothing
     to save. */
  printf("no state file: %d\n", DataFileOp(model, 2, 0));
  DeInit(model);
  FreeLibrary(dll);
  return 0;
}
