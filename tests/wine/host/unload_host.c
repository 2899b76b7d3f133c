/* Loads a DLL, uses it and frees it again, many times: a plug-in host that
 * reloads its indicator DLLs. Prints the growth of the process's committed
 * private memory per cycle, first for a trivial DLL of the same toolchain
 * (the baseline), then for ZODOROROV.dll, which creates one instance, feeds
 * it 100 samples, reads its outputs, destroys it and is freed. Fails when
 * ZODOROROV.dll grows by more than kAllowance bytes per cycle over the
 * baseline. Argument: the number of cycles. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "exports_fn.h"
#include "zodororov.h"

enum { kWarmup = 20, kAllowance = 2048 };

typedef int (*TrivialFn)(int);

/* Committed private memory of the process: every committed page of a private
 * region (heaps, VirtualAlloc), not the mapped images or files. */
static unsigned long long committed_private(void) {
  unsigned long long total = 0;
  const char* address = NULL;
  MEMORY_BASIC_INFORMATION info;
  while (VirtualQuery(address, &info, sizeof info) == sizeof info) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    address = (const char*)info.BaseAddress + info.RegionSize;
    if (address < (const char*)info.BaseAddress) break; /* the top of the address space */
  }
  return total;
}

static FARPROC must_find(HMODULE dll, const char* name) {
  FARPROC f = GetProcAddress(dll, name);
  if (f == NULL) {
    fprintf(stderr, "FAIL: no export %s\n", name);
    exit(1);
  }
  return f;
}

static void trivial_cycle(void) {
  HMODULE dll = LoadLibraryA("zodororov_trivial.dll");
  if (dll == NULL) {
    fprintf(stderr, "FAIL: zodororov_trivial.dll does not load\n");
    exit(1);
  }
  if (((TrivialFn)(void (*)(void))must_find(dll, "Trivial"))(1) != 2) exit(1);
  FreeLibrary(dll);
}

static void zodororov_cycle(int cycle) {
  HMODULE dll = LoadLibraryA("ZODOROROV.dll");
  zq_init_fn init;
  zq_deinit_fn deinit;
  zq_set_qav_fn set_qav;
  zq_update_fn update;
  zq_get_outputs_fn get_outputs;
  zodororov_handle h;
  int i;
  if (dll == NULL) {
    fprintf(stderr, "FAIL: ZODOROROV.dll does not load\n");
    exit(1);
  }
  init = (zq_init_fn)(void (*)(void))must_find(dll, "Init");
  deinit = (zq_deinit_fn)(void (*)(void))must_find(dll, "DeInit");
  set_qav = (zq_set_qav_fn)(void (*)(void))must_find(dll, "SetQAV");
  update = (zq_update_fn)(void (*)(void))must_find(dll, "Update");
  get_outputs = (zq_get_outputs_fn)(void (*)(void))must_find(dll, "GetOutputs");
  h = init(1.0, 2, 8, 5, 0, 5, 0, NULL);
  if (h == NULL || set_qav(h, 0.5, 1, 0.5, 0, 0, 2, 2, 1, 1, 0, 0) != 16) {
    fprintf(stderr, "FAIL: cycle %d: the instance does not work\n", cycle);
    exit(1);
  }
  for (i = 0; i < 100; ++i) {
    if (update(h, 60 * i, 100.0 + (i * 7) % 13, i % 2) < 0) exit(1);
  }
  if (get_outputs(h, 0, 0) < 0.0) exit(1);
  deinit(h);
  FreeLibrary(dll);
}

/* Growth per cycle, in bytes, over `cycles` cycles after a warm-up. */
static double growth(void (*cycle)(int), int cycles) {
  unsigned long long before, after;
  int i;
  for (i = 0; i < kWarmup; ++i) cycle(i);
  before = committed_private();
  for (i = 0; i < cycles; ++i) cycle(i);
  after = committed_private();
  return ((double)after - (double)before) / cycles;
}

static void trivial_adapter(int cycle) {
  (void)cycle;
  trivial_cycle();
}

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? atoi(argv[1]) : 1000;
  const double baseline = growth(trivial_adapter, cycles);
  const double grown = growth(zodororov_cycle, cycles);
  printf("unload: %d cycles; committed private memory per cycle: trivial DLL %.0f bytes, "
         "ZODOROROV.dll %.0f bytes\n",
         cycles, baseline, grown);
  if (grown - baseline > kAllowance) {
    fprintf(stderr, "FAIL: ZODOROROV.dll leaves %.0f bytes per load and free behind\n",
            grown - baseline);
    return 1;
  }
  return 0;
}
