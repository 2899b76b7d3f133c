/* Address space under repeated creation: the largest instance (4 horizons, 32
 * levels, pattern length 16: 4,194,304 cells, 168 MB) and a small persistent
 * one are created, used and destroyed again and again. A 32-bit process has
 * 2 to 4 GB of address space, so losing one large instance per round would
 * exhaust it within a few rounds; the free address space must end where it
 * began. */
#include <stdio.h>
#include <windows.h>

#include "zodororov.h"

enum { kRounds = 40 };

static unsigned long long available_address_space(void) {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullAvailVirtual;
}

static int round_trip(int round) {
  zodororov_handle big = Init(1.0, 4, 32, 16, 0, 5, 0, NULL);
  zodororov_handle kept;
  int i;
  if (big == NULL) {
    fprintf(stderr, "FAIL: round %d: the largest instance could not be created\n", round);
    return 0;
  }
  if (SetQAV(big, 0.5, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0) != 32768 ||
      Update(big, 60 * round, 100.0 + round, 0) < 0) {
    fprintf(stderr, "FAIL: round %d: the largest instance does not work\n", round);
    DeInit(big);
    return 0;
  }
  DeInit(big);

  /* Persistent: loads (or creates) its file at Init, saves at DeInit. */
  kept = Init(1.0, 2, 8, 5, 0, 5, 1, "state");
  if (kept == NULL || SetQAV(kept, 0.5, 1, 0, 1, 2, 1.05, 1.1, 1, 1, 0, 1) != 16) {
    fprintf(stderr, "FAIL: round %d: the persistent instance does not work\n", round);
    if (kept != NULL) DeInit(kept);
    return 0;
  }
  for (i = 0; i < 50; ++i) Update(kept, 60 * (50 * round + i), 100.0 + (i % 7), 0);
  if (DataFileOp(kept, ZODOROROV_MODE_SAVE, 0) != ZODOROROV_FILE_OK) {
    fprintf(stderr, "FAIL: round %d: the persistent instance cannot save\n", round);
    DeInit(kept);
    return 0;
  }
  DeInit(kept);
  return 1;
}

int main(void) {
  unsigned long long before, after;
  int round;
  /* One round first, so that the heap's own bookkeeping is in place. */
  if (!round_trip(0)) return 1;
  before = available_address_space();
  for (round = 1; round <= kRounds; ++round) {
    if (!round_trip(round)) return 1;
  }
  after = available_address_space();
  printf("memory: %d rounds; available address space %llu MB before, %llu MB after\n", kRounds,
         before >> 20, after >> 20);
  /* Far less than one large instance (168 MB) may go missing over all rounds. */
  if (before == 0 || after + (16ull << 20) < before) {
    fprintf(stderr, "FAIL: address space lost over %d rounds\n", kRounds);
    return 1;
  }
  return 0;
}
