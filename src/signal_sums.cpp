// The baseline side of the wide sums: whether they may run; built without
// AVX2, so that asking is safe on every processor.
#include "signal_sums.h"

#ifdef ZODOROROV_WIDE_SUMS
bool HasWideSums() {
  // Initialised here as well, in case a model is made before the runtime's
  // own constructor has run.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#else
bool HasWideSums() { return false; }

// Never called: HasWideSums is false.
void SumTwoListsWide(const double*, const double*, double, const int32_t*, int32_t, const int32_t*,
                     int32_t, TWideTotals&) {}
void SumTwoValueListsWide(const double*, int32_t, const double*, int32_t, double, TWideTotals&) {}
#endif
