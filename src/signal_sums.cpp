// The baseline side of the vector sums: which of them may run; built without
// any vector unit beyond the baseline, so that asking is safe on every
// processor.
#include "signal_sums.h"

#include <initializer_list>

namespace {

#if defined(ZODOROROV_AVX2_SUMS) || defined(ZODOROROV_AVX512_SUMS)
// What the processor runs, asked once. The runtime also checks that the
// system saves the wider registers. Initialised here as well, in case a
// model is made before the runtime's own constructor has run.
struct TUnits {
  bool avx2, avx512;
};
const TUnits& Units() {
  static const TUnits units = [] {
    __builtin_cpu_init();
    return TUnits{__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0};
  }();
  return units;
}
#endif

}  // namespace

bool HasSumKernel(TSumKernel kernel) {
  switch (kernel) {
    case TSumKernel::kBaseline:
      return true;
    case TSumKernel::kAvx2:
#ifdef ZODOROROV_AVX2_SUMS
      return Units().avx2;
#else
      return false;
#endif
    case TSumKernel::kAvx512:
#ifdef ZODOROROV_AVX512_SUMS
      return Units().avx512;
#else
      return false;
#endif
  }
  return false;
}

TSumKernel WidestSumKernel() {
  for (const TSumKernel k : {TSumKernel::kAvx512, TSumKernel::kAvx2}) {
    if (HasSumKernel(k)) return k;
  }
  return TSumKernel::kBaseline;
}

// Never called where they are not built: HasSumKernel is false for them.
#ifndef ZODOROROV_AVX2_SUMS
void SumListsAvx2(const double*, const double*, const TSumLists&, double, TWideTotals&) {}
void SumValueListsAvx2(const TSumLists&, double, TWideTotals&) {}
#endif
#ifndef ZODOROROV_AVX512_SUMS
void SumListsAvx512(const double*, const double*, const TSumLists&, double, TWideTotals&) {}
void SumValueListsAvx512(const TSumLists&, double, TWideTotals&) {}
#endif
