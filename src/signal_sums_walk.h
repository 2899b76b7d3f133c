// What the vector sums share, for the vector units alone (signal_sums_*.cpp):
// internal to each, so that each is compiled for its own unit and none is
// shared with another or with the baseline build.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "signal_sums.h"

namespace {

// The idle and armed signal of pattern p.
inline __m128d Pair(const double* idle, const double* armed, int32_t p) {
  return _mm_loadh_pd(_mm_load_sd(idle + p), armed + p);
}

// Lanes 0 and 1 from a, 2 and 3 from b.
inline __m256d Lanes(__m128d a, __m128d b) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
}

// The length of list i, 0 past the last.
inline int32_t Length(const TSumLists& lists, int i) {
  return i < lists.Count ? lists.Length[i] : 0;
}

// Calls step(j) for every j from j to end, in order, two a round (fewer
// loop steps); returns end.
template <class Step>
inline int32_t Run(int32_t j, const int32_t end, Step&& step) {
  for (; j + 1 < end; j += 2) {
    step(j);
    step(j + 1);
  }
  if (j < end) step(j++);
  return j;
}

// The counts of a lane packed in one 64-bit lane: up counts in the low, down
// counts in the high half (a count stays below 2^31), so that they take one
// vector register, not two. Unpacked into lanes at to at + width - 1.
inline void StoreCounts(const int64_t* packed, int width, TWideTotals& totals, int at) {
  for (int lane = 0; lane < width; ++lane) {
    totals.UpCount[at + lane] = packed[lane] & 0xFFFFFFFF;
    totals.DownCount[at + lane] = packed[lane] >> 32;
  }
}

// The sums of four lanes (two lists) in 256-bit vectors, and with kCount
// their counts: in two registers, or on 32-bit x86, whose 8 vector registers
// would spill them to memory in every step, packed into one.
template <bool kCount>
struct TSums {
  static constexpr bool kPacked = sizeof(void*) < 8;
  void Add(__m256d value, __m256d epsilon4, __m256d minus_epsilon4) {
    const __m256d rises = _mm256_cmp_pd(epsilon4, value, _CMP_LT_OQ);
    const __m256d falls = _mm256_cmp_pd(value, minus_epsilon4, _CMP_LT_OQ);
    up = _mm256_add_pd(up, _mm256_and_pd(value, rises));
    down = _mm256_add_pd(down, _mm256_and_pd(value, falls));
    if (!kCount) return;
    // A true lane is -1: subtracting counts one.
    const __m256i up_one = _mm256_castpd_si256(rises), down_one = _mm256_castpd_si256(falls);
    if (kPacked) {
      up_count =
          _mm256_sub_epi64(up_count, _mm256_add_epi64(up_one, _mm256_slli_epi64(down_one, 32)));
    } else {
      up_count = _mm256_sub_epi64(up_count, up_one);
      down_count = _mm256_sub_epi64(down_count, down_one);
    }
  }
  // Into lanes at to at + 3.
  void Store(TWideTotals& totals, int at) const {
    _mm256_storeu_pd(totals.Up + at, up);
    _mm256_storeu_pd(totals.Down + at, down);
    if (!kCount) return;
    if (kPacked) {
      int64_t packed[4];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed), up_count);
      StoreCounts(packed, 4, totals, at);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals.UpCount + at), up_count);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals.DownCount + at), down_count);
    }
  }
  __m256d up = _mm256_setzero_pd(), down = _mm256_setzero_pd();
  // Packed: both counts in up_count.
  __m256i up_count = _mm256_setzero_si256(), down_count = _mm256_setzero_si256();
};

// The end of the sums, from position j on, where at most lists 0 and 1 go
// on: lists 0 and 1 side by side in `first` (lanes 0 to 3) while both do,
// then list 0 alone with its up and down sums side by side, so that each
// position costs one vector addition on one chain. A down lane there
// compares the negated value with epsilon, which is the same test as the
// value against minus epsilon (also for a NaN), and adds the value itself.
// pair(i, j) gives list i's j-th pattern's signals. Writes lanes 0 to 3.
template <bool kCount, class PairOf>
inline void SumLastTwo(const TSumLists& lists, int32_t j, double epsilon, TSums<kCount>& first,
                       TWideTotals& totals, PairOf&& pair) {
  const __m256d epsilon4 = _mm256_set1_pd(epsilon), minus_epsilon4 = _mm256_set1_pd(-epsilon);
  j = Run(j, Length(lists, 1),
          [&](int32_t i) { first.Add(Lanes(pair(0, i), pair(1, i)), epsilon4, minus_epsilon4); });
  first.Store(totals, 0);
  const __m256d negate_down = _mm256_set_pd(-0.0, -0.0, 0.0, 0.0);
  // idle up, armed up, idle down, armed down of list 0
  __m256d sums = _mm256_set_pd(totals.Down[1], totals.Down[0], totals.Up[1], totals.Up[0]);
  __m256i counts = _mm256_setzero_si256();
  if (kCount) {
    counts = _mm256_set_epi64x(totals.DownCount[1], totals.DownCount[0], totals.UpCount[1],
                               totals.UpCount[0]);
  }
  Run(j, Length(lists, 0), [&](int32_t i) {
    const __m128d p = pair(0, i);
    const __m256d value = Lanes(p, p);
    const __m256d counted = _mm256_cmp_pd(epsilon4, _mm256_xor_pd(value, negate_down), _CMP_LT_OQ);
    sums = _mm256_add_pd(sums, _mm256_and_pd(value, counted));
    if (kCount) counts = _mm256_sub_epi64(counts, _mm256_castpd_si256(counted));
  });
  double s[4];
  int64_t c[4];
  _mm256_storeu_pd(s, sums);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), counts);
  for (int lane = 0; lane < 2; ++lane) {
    totals.Up[lane] = s[lane];
    totals.Down[lane] = s[2 + lane];
    if (!kCount) continue;
    totals.UpCount[lane] = c[lane];
    totals.DownCount[lane] = c[2 + lane];
  }
}

}  // namespace
