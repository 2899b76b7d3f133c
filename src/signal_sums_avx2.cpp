// Built with -mavx2 (and no FMA, no contraction); see signal_sums.h.
#include "signal_sums.h"
#include "signal_sums_walk.h"

namespace {

// The sums of the lists, longest first, pair(i, j) giving list i's j-th
// pattern's signals: lists 0 and 1 in one vector, 2 and 3 in another while
// three or four go on, so that four chains of additions overlap; each lane
// adds its own list in order, and a list that ended adds +0.
// Flattened: every step and load inlined into its loop.
template <bool kCount, class PairOf>
__attribute__((flatten)) void SumLists(const TSumLists& lists, double epsilon, TWideTotals& totals,
                                       PairOf&& pair) {
  const __m256d epsilon4 = _mm256_set1_pd(epsilon), minus_epsilon4 = _mm256_set1_pd(-epsilon);
  TSums<kCount> first, second;
  int32_t j = 0;
  j = Run(j, Length(lists, 3), [&](int32_t i) {
    first.Add(Lanes(pair(0, i), pair(1, i)), epsilon4, minus_epsilon4);
    second.Add(Lanes(pair(2, i), pair(3, i)), epsilon4, minus_epsilon4);
  });
  j = Run(j, Length(lists, 2), [&](int32_t i) {
    first.Add(Lanes(pair(0, i), pair(1, i)), epsilon4, minus_epsilon4);
    second.Add(Lanes(pair(2, i), _mm_setzero_pd()), epsilon4, minus_epsilon4);
  });
  second.Store(totals, 4);
  SumLastTwo(lists, j, epsilon, first, totals, pair);
  _mm256_zeroupper();
}

}  // namespace

void SumListsAvx2(const double* idle, const double* armed, const TSumLists& lists, double epsilon,
                  TWideTotals& totals) {
  const int32_t* const p0 = lists.Patterns[0];
  const int32_t* const p1 = lists.Patterns[1];
  const int32_t* const p2 = lists.Patterns[2];
  const int32_t* const p3 = lists.Patterns[3];
  SumLists<true>(lists, epsilon, totals, [&](int i, int32_t j) {
    const int32_t* const list = i == 0 ? p0 : i == 1 ? p1 : i == 2 ? p2 : p3;
    return Pair(idle, armed, list[j]);
  });
}

void SumValueListsAvx2(const TSumLists& lists, double epsilon, TWideTotals& totals) {
  const double* const v0 = lists.Values[0];
  const double* const v1 = lists.Values[1];
  const double* const v2 = lists.Values[2];
  const double* const v3 = lists.Values[3];
  SumLists<false>(lists, epsilon, totals, [&](int i, int32_t j) {
    const double* const values = i == 0 ? v0 : i == 1 ? v1 : i == 2 ? v2 : v3;
    return _mm_loadu_pd(values + 2 * j);
  });
}
