// The in-order sums of up to four horizons' unchanged signal lists at once,
// in 256-bit (AVX2) or 512-bit (AVX-512) vectors: each in a unit of its own,
// compiled for that unit alone and called only after the processor was asked
// (HasSumKernel). Nothing here is inline, so no code built for a vector unit
// can be shared with the baseline build.
#pragma once

#include <cstdint>

// The kernels of the in-order sums: the baseline one of the signal pass,
// then the vector units, narrowest first.
enum class TSumKernel : uint8_t { kBaseline, kAvx2, kAvx512 };
constexpr int kSumKernels = 3;

// True where the kernel is built in and the processor runs it (the baseline
// always).
bool HasSumKernel(TSumKernel kernel);
// The widest kernel that HasSumKernel allows.
TSumKernel WidestSumKernel();

// Up to four lists, longest first: each list's patterns (the indexed sums) or
// its kept values, each pattern's idle and armed signal side by side (the
// value sums), and its length.
struct TSumLists {
  int32_t Count = 0;
  const int32_t* Patterns[4] = {};
  const double* Values[4] = {};
  int32_t Length[4] = {};
};

// The sums and counts of eight lanes: the idle and armed signals of list 0,
// then those of lists 1, 2 and 3.
struct TWideTotals {
  double Up[8], Down[8];
  int64_t UpCount[8], DownCount[8];
};

// For each list, every listed pattern's idle and armed signal adds to its
// lane's up sum when above epsilon and to its down sum when below minus
// epsilon, in list order, by the same IEEE operations as the baseline kernel;
// a list that ended adds +0, which changes no sum (no sum is ever -0). The
// indexed sums count too; the counts of the value sums are kept with the
// values, so theirs are left undefined.
void SumListsAvx2(const double* idle, const double* armed, const TSumLists& lists, double epsilon,
                  TWideTotals& totals);
void SumValueListsAvx2(const TSumLists& lists, double epsilon, TWideTotals& totals);
void SumListsAvx512(const double* idle, const double* armed, const TSumLists& lists, double epsilon,
                    TWideTotals& totals);
void SumValueListsAvx512(const TSumLists& lists, double epsilon, TWideTotals& totals);
