/* Times a stream of samples through ZODOROROV.dll, for the bench's comparison
 * of the 32-bit and the 64-bit build under Wine. The model loads the state file
 * that the native bench saved in DATA-DIR and continues the bench's walk.
 * Usage: zodororov_dll_bench DATA-DIR H N L TIME VALUE-BITS WALK-STATE UPDATES
 * Prints the nanoseconds per Update. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "bench_host.h"
#include "zodororov.h"

int main(int argc, char** argv) {
  int64_t t;
  uint64_t bits, walk;
  double x;
  long long updates, i;
  int32_t sink = 0;
  zodororov_handle m;
  LARGE_INTEGER frequency, start, stop;
  if (argc != 9) {
    fprintf(stderr, "usage: %s DATA-DIR H N L TIME VALUE-BITS WALK-STATE UPDATES\n", argv[0]);
    return 2;
  }
  t = _strtoi64(argv[5], NULL, 10);
  bits = _strtoui64(argv[6], NULL, 16);
  memcpy(&x, &bits, sizeof x);
  walk = _strtoui64(argv[7], NULL, 16);
  updates = _strtoi64(argv[8], NULL, 10);

  m = Init(0.0001, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), 0, 5, 1, argv[1]);
  if (m == NULL || zq_bench_set_qav(m) <= 0) return 1;
  /* The first updates fill the median window, bring the arrays in and let the
     signals that the state file rounded settle again. */
  for (i = -256; i < updates; ++i) {
    if (i == 0) QueryPerformanceCounter(&start);
    t += 60;
    x = zq_bench_step(&walk, x);
    sink += Update(m, (int32_t)t, x, 1);
  }
  QueryPerformanceCounter(&stop);
  QueryPerformanceFrequency(&frequency);
  printf(
      "%.3f %d\n",
      (double)(stop.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart / (double)updates,
      (int)sink);
  /* No DeInit: it would save over the state file that the other build's run loads. */
  return 0;
}
