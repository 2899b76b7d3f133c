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

namespace {

// Continues the sums of one list of values from pattern j on, those so far in
// up[lane] and down[lane], in four lanes (idle up, armed up, idle down, armed
// down): a down lane compares the negated value with epsilon, which is the
// same test as the value against minus epsilon (also for a NaN), and adds the
// value itself.
void SumValuesOnward(const double* v, int32_t j, int32_t n, double epsilon, double* up,
                     double* down) {
  const __m256d epsilon4 = _mm256_set1_pd(epsilon);
  const __m256d negate_down = _mm256_set_pd(-0.0, -0.0, 0.0, 0.0);
  __m256d sums = _mm256_set_pd(down[1], down[0], up[1], up[0]);
  for (; j < n; ++j) {
    const __m256d value = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(v + 2 * j));
    const __m256d counted = _mm256_cmp_pd(epsilon4, _mm256_xor_pd(value, negate_down), _CMP_LT_OQ);
    sums = _mm256_add_pd(sums, _mm256_and_pd(value, counted));
  }
  double s[4];
  _mm256_storeu_pd(s, sums);
  up[0] = s[0];
  up[1] = s[1];
  down[0] = s[2];
  down[1] = s[3];
}

void Store(const TWideSums& sums, TWideTotals& totals) {
  _mm256_storeu_pd(totals.Up, sums.up);
  _mm256_storeu_pd(totals.Down, sums.down);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals.UpCount), sums.up_count);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals.DownCount), sums.down_count);
  _mm256_zeroupper();
}

}  // namespace

void SumTwoValueListsWide(const double* a, int32_t count_a, const double* b, int32_t count_b,
                          double epsilon, TWideTotals& totals) {
  const __m256d epsilon4 = _mm256_set1_pd(epsilon), minus_epsilon4 = _mm256_set1_pd(-epsilon);
  __m256d up = _mm256_setzero_pd(), down = _mm256_setzero_pd();
  auto add = [&](int32_t j) {
    const __m256d value = Lanes(_mm_loadu_pd(a + 2 * j), _mm_loadu_pd(b + 2 * j));
    up = _mm256_add_pd(up, _mm256_and_pd(value, _mm256_cmp_pd(epsilon4, value, _CMP_LT_OQ)));
    down =
        _mm256_add_pd(down, _mm256_and_pd(value, _mm256_cmp_pd(value, minus_epsilon4, _CMP_LT_OQ)));
  };
  const int32_t both = count_a < count_b ? count_a : count_b;
  int32_t j = 0;
  // Two patterns of each list a round: fewer loop steps, the same order.
  for (; j + 1 < both; j += 2) {
    add(j);
    add(j + 1);
  }
  if (j < both) add(j++);
  _mm256_storeu_pd(totals.Up, up);
  _mm256_storeu_pd(totals.Down, down);
  // The rest of the longer list alone, its up and down sums side by side.
  const int32_t at = count_a > both ? 0 : 2;
  SumValuesOnward(at == 0 ? a : b, j, at == 0 ? count_a : count_b, epsilon, totals.Up + at,
                  totals.Down + at);
  _mm256_zeroupper();
}

void SumTwoListsWide(const double* idle, const double* armed, double epsilon, const int32_t* a,
                     int32_t count_a, const int32_t* b, int32_t count_b, TWideTotals& totals) {
  TWideSums sums(epsilon);
  const int32_t both = count_a < count_b ? count_a : count_b;
  int32_t j = 0;
  // Two patterns of each list a round: fewer loop steps, the same order.
  for (; j + 1 < both; j += 2) {
    sums.Add(Lanes(Pair(idle, armed, a[j]), Pair(idle, armed, b[j])));
    sums.Add(Lanes(Pair(idle, armed, a[j + 1]), Pair(idle, armed, b[j + 1])));
  }
  if (j < both) {
    sums.Add(Lanes(Pair(idle, armed, a[j]), Pair(idle, armed, b[j])));
    ++j;
  }
  Store(sums, totals);
  // The rest of the longer list alone, its up and down sums side by side.
  const int32_t at = count_a > both ? 0 : 2;
  const int32_t* const rest = at == 0 ? a : b;
  const int32_t n = at == 0 ? count_a : count_b;
  const __m256d epsilon4 = _mm256_set1_pd(epsilon);
  const __m256d negate_down = _mm256_set_pd(-0.0, -0.0, 0.0, 0.0);
  __m256d sums4 =
      _mm256_set_pd(totals.Down[at + 1], totals.Down[at], totals.Up[at + 1], totals.Up[at]);
  __m256i counts4 = _mm256_set_epi64x(totals.DownCount[at + 1], totals.DownCount[at],
                                      totals.UpCount[at + 1], totals.UpCount[at]);
  for (; j < n; ++j) {
    const __m128d pair = Pair(idle, armed, rest[j]);
    const __m256d value = Lanes(pair, pair);
    const __m256d counted = _mm256_cmp_pd(epsilon4, _mm256_xor_pd(value, negate_down), _CMP_LT_OQ);
    sums4 = _mm256_add_pd(sums4, _mm256_and_pd(value, counted));
    counts4 = _mm256_sub_epi64(counts4, _mm256_castpd_si256(counted));
  }
  double s[4];
  int64_t c[4];
  _mm256_storeu_pd(s, sums4);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), counts4);
  for (int lane = 0; lane < 2; ++lane) {
    totals.Up[at + lane] = s[lane];
    totals.Down[at + lane] = s[2 + lane];
    totals.UpCount[at + lane] = c[lane];
    totals.DownCount[at + lane] = c[2 + lane];
  }
  _mm256_zeroupper();
}
