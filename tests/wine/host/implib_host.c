/* A host that links ZODOROROV.dll through its import library and the public
 * header, as a C program built with any Windows toolchain would. */
#include <stdio.h>

#include "zodororov.h"

int main(void) {
  const zodororov_handle h = Init(1.0, 1, 2, 2, 0, 2, 0, NULL);
  int failures = 0;
  if (h == NULL) return 1;
  failures += SetQAV(h, 0.5, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0) != 2;
  failures += Update(h, 60, 1.0, 0) != 0;
  failures += GetOutputs(h, 8, 0) != ZODOROROV_OUT_TYPE_HIGH;
  failures += GetOutputs(h, 0, 0) != 0.0;
  failures += DataFileOp(h, ZODOROROV_MODE_SAVE, 0) != ZODOROROV_FILE_NOT_PERSISTENT;
  DeInit(h);
  if (failures != 0)
    fprintf(stderr, "FAIL: %d calls through the import library went wrong\n", failures);
  return failures == 0 ? 0 : 1;
}
