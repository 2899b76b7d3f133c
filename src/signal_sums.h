// The in-order sums of two horizons' settled signal lists in 256-bit vectors,
// for processors with AVX2: a unit of its own, compiled for AVX2 alone and
// called only after the processor was asked (HasWideSums). Nothing here is
// inline, so no code built for AVX2 can be shared with the baseline build.
#pragma once

#include <cstdint>

// The sums and counts of four lanes: the idle and armed signals of list a,
// then those of list b.
struct TWideTotals {
  double Up[4], Down[4];
  int64_t UpCount[4], DownCount[4];
};

// True where the AVX2 sums are built in and the processor runs them.
bool HasWideSums();

// For each list, every listed pattern's idle and armed signal adds to its
// lane's up sum when above epsilon and to its down sum when below minus
// epsilon, in list order, by the same IEEE operations as the baseline kernel;
// a list that ended adds +0, which changes no sum.
void SumTwoListsWide(const double* idle, const double* armed, double epsilon, const int32_t* a,
                     int32_t count_a, const int32_t* b, int32_t count_b, TWideTotals& totals);
// The same sums, without the counts (left as they are), over two lists of
// values, each pattern's idle and armed signal side by side.
void SumTwoValueListsWide(const double* a, int32_t count_a, const double* b, int32_t count_b,
                          double epsilon, TWideTotals& totals);
