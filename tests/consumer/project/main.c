/* A tiny host of the installed library: one instance, a few samples, the
 * outputs read back and the sentinels checked. */
#include <stdio.h>

#include <zodororov.h>

static int failures = 0;

/* The header's list of the parameters, as SetQAV's arguments from the second on. */
#define DEFAULT_ARGUMENT(name, type, dflt, lowest, highest, meaning) , (type)(dflt)

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  zodororov_handle model = Init(1.0, 2, 4, 3, 0, 3, 0, NULL);
  int32_t result = 0;
  int t;
  check(model != NULL, "Init returns a handle");
  if (model == NULL) return 1;
  check(Update(model, 60, 1.0, 0) == ZODOROROV_NO_PARAMS, "Update before SetQAV");
  check(SetQAV(model ZODOROROV_PARAMETERS(DEFAULT_ARGUMENT)) == 4, "SetQAV with the defaults");
  check(SetQAV(model, 0.5, 1.0, 0.5, 0, 0, 2, 2, 1, 1, 0, 0) == 4, "SetQAV returns 2^(L-1)");
  for (t = 1; t <= 200; ++t) {
    result = Update(model, t * 60, (double)((t * 7) % 11), 0);
    check(result >= 0, "Update result");
  }
  check(result > 0, "cells have hits after 200 samples");
  check(GetOutputs(model, ZODOROROV_ARMED_UP_SHARE, 1) >= 0.0, "an output of horizon 2");
  check(GetOutputs(model, ZODOROROV_OUTPUT_COUNT, 0) == ZODOROROV_OUT_TYPE_HIGH,
        "the sentinel of the type past the last");
  check(GetOutputs(model, 0, 2) == ZODOROROV_OUT_INDEX_HIGH, "index 2 sentinel");
  check(DataFileOp(model, ZODOROROV_MODE_SAVE, 0) == ZODOROROV_FILE_NOT_PERSISTENT,
        "no state file without persistence");
  DeInit(model);
  if (failures != 0) return 1;
  printf("consumer: ok\n");
  return 0;
}
