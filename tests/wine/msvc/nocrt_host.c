/* A host built with the MSVC toolchain conventions (clang for the -msvc
 * target, lld-link) against ZODOROROV.lib, without any C runtime: the entry
 * point is its own and ExitProcess is its only other import. Its exit code is
 * the number of calls that went wrong. */
#include <stdint.h>

#include "zodororov.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The MSVC compilers reference this symbol from any code that uses floating
 * point; the C runtime would define it. */
int _fltused = 0;

void __stdcall zq_start(void) {
  unsigned int failures = 0;
  int32_t t;
  const zodororov_handle h = Init(1.0, 2, 3, 3, 0, 3, 0, 0);
  if (h == 0) ExitProcess(100);
  failures += SetQAV(h, 0.5, 1.0, 0.5, 0, 0, 2.0, 2.0, 1, 1, 0, 0) != 4;
  failures += Update(h, 60, 1.0, 0) != 0;
  for (t = 2; t <= 50; ++t) failures += Update(h, 60 * t, (double)((t * 7) % 11), 0) < 0;
  failures += GetOutputs(h, ZODOROROV_ARMED_UP_SHARE, 1) < 0.0;
  failures += GetOutputs(h, 8, 0) != ZODOROROV_OUT_TYPE_HIGH;
  failures += GetOutputs(h, 0, 2) != ZODOROROV_OUT_INDEX_HIGH;
  failures += DataFileOp(h, ZODOROROV_MODE_SAVE, 0) != ZODOROROV_FILE_NOT_PERSISTENT;
  DeInit(h);
  ExitProcess(failures);
}
