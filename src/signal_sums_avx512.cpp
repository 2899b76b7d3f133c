// Built with -mavx512f (and no FMA, no contraction); see signal_sums.h.
#include "signal_sums.h"
#include "signal_sums_walk.h"

namespace {

// The sums of the lists, longest first, pair(i, j) giving list i's j-th
// pattern's signals: while three or four lists go on, all in one vector of
// eight lanes, each lane adding its own list in order (a list that ended
// adds +0); then the last two as in 256 bits. A lane adds its value only
// where it counts, through a zeroing select: the same as adding +0 there,
// since no sum is ever -0, and the select stays off the chain of additions.
// Flattened: every step and load inlined into its loop.
template <bool kCount, class PairOf>
__attribute__((flatten)) void SumLists(const TSumLists& lists, double epsilon, TWideTotals& totals,
                                       PairOf&& pair) {
  const __m512d epsilon8 = _mm512_set1_pd(epsilon), minus_epsilon8 = _mm512_set1_pd(-epsilon);
  // One up count, one down count (packed as in StoreCounts).
  const __m512i one_up8 = _mm512_set1_epi64(1), one_down8 = _mm512_set1_epi64(int64_t{1} << 32);
  __m512d up = _mm512_setzero_pd(), down = _mm512_setzero_pd();
  __m512i counts = _mm512_setzero_si512();
  auto add = [&](__m256d low, __m256d high) {
    // Lanes 0 to 3 from low, 4 to 7 from high (the zero-masking form, whose
    // other operand is defined, keeps GCC 12 from warning of the undefined
    // one the plain form passes).
    const __m512d value = _mm512_maskz_insertf64x4(0xFF, _mm512_castpd256_pd512(low), high, 1);
    const __mmask8 rises = _mm512_cmp_pd_mask(epsilon8, value, _CMP_LT_OQ);
    const __mmask8 falls = _mm512_cmp_pd_mask(value, minus_epsilon8, _CMP_LT_OQ);
    up = _mm512_add_pd(up, _mm512_maskz_mov_pd(rises, value));
    down = _mm512_add_pd(down, _mm512_maskz_mov_pd(falls, value));
    if (!kCount) return;
    counts = _mm512_mask_add_epi64(counts, rises, counts, one_up8);
    counts = _mm512_mask_add_epi64(counts, falls, counts, one_down8);
  };
  int32_t j = 0;
  j = Run(j, Length(lists, 3),
          [&](int32_t i) { add(Lanes(pair(0, i), pair(1, i)), Lanes(pair(2, i), pair(3, i))); });
  j = Run(j, Length(lists, 2), [&](int32_t i) {
    add(Lanes(pair(0, i), pair(1, i)), Lanes(pair(2, i), _mm_setzero_pd()));
  });
  _mm512_storeu_pd(totals.Up, up);
  _mm512_storeu_pd(totals.Down, down);
  int64_t packed[8];
  _mm512_storeu_si512(packed, counts);
  StoreCounts(packed, 8, totals, 0);
  // Lanes 4 to 7 are final; lists 0 and 1 go on from their sums so far.
  TSums<kCount> first;
  first.up = _mm256_loadu_pd(totals.Up);
  first.down = _mm256_loadu_pd(totals.Down);
  first.up_count =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first.kPacked ? packed : totals.UpCount));
  first.down_count = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(totals.DownCount));
  SumLastTwo(lists, j, epsilon, first, totals, pair);
  _mm256_zeroupper();
}

}  // namespace

void SumListsAvx512(const double* idle, const double* armed, const TSumLists& lists, double epsilon,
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

void SumValueListsAvx512(const TSumLists& lists, double epsilon, TWideTotals& totals) {
  const double* const v0 = lists.Values[0];
  const double* const v1 = lists.Values[1];
  const double* const v2 = lists.Values[2];
  const double* const v3 = lists.Values[3];
  SumLists<false>(lists, epsilon, totals, [&](int i, int32_t j) {
    const double* const values = i == 0 ? v0 : i == 1 ? v1 : i == 2 ? v2 : v3;
    return _mm_loadu_pd(values + 2 * j);
  });
}
