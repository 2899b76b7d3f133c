// Built with -mavx2 (and no FMA, no contraction); see signal_sums.h.
#include <immintrin.h>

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

struct TWideSums {
  explicit TWideSums(double epsilon)
      : epsilon4(_mm256_set1_pd(epsilon)), minus_epsilon4(_mm256_set1_pd(-epsilon)) {}
  void Add(__m256d value) {
    const __m256d rises = _mm256_cmp_pd(epsilon4, value, _CMP_LT_OQ);
    const __m256d falls = _mm256_cmp_pd(value, minus_epsilon4, _CMP_LT_OQ);
    up = _mm256_add_pd(up, _mm256_and_pd(value, rises));
    down = _mm256_add_pd(down, _mm256_and_pd(value, falls));
    // A true lane is -1: subtracting counts one.
    up_count = _mm256_sub_epi64(up_count, _mm256_castpd_si256(rises));
    down_count = _mm256_sub_epi64(down_count, _mm256_castpd_si256(falls));
  }
  const __m256d epsilon4, minus_epsilon4;
  __m256d up = _mm256_setzero_pd(), down = _mm256_setzero_pd();
  __m256i up_count = _mm256_setzero_si256(), down_count = _mm256_setzero_si256();
};

}  // namespace

void SumTwoListsWide(const double* idle, const double* armed, double epsilon, const int32_t* a,
                     int32_t count_a, const int32_t* b, int32_t count_b, TWideTotals& totals) {
  TWideSums sums(epsilon);
  const int32_t both = count_a < count_b ? count_a : count_b;
  int32_t j = 0;
  for (; j < both; ++j) sums.Add(Lanes(Pair(idle, armed, a[j]), Pair(idle, armed, b[j])));
  const __m128d zero = _mm_setzero_pd();
  for (int32_t k = j; k < count_a; ++k) sums.Add(Lanes(Pair(idle, armed, a[k]), zero));
  for (int32_t k = j; k < count_b; ++k) sums.Add(Lanes(zero, Pair(idle, armed, b[k])));
  _mm256_storeu_pd(totals.Up, sums.up);
  _mm256_storeu_pd(totals.Down, sums.down);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals.UpCount), sums.up_count);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals.DownCount), sums.down_count);
  _mm256_zeroupper();
}
