#include "scoring.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace scoring {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// PCG64's multiplier, high and low halves.
constexpr uint64_t kMultHigh = 2549297995355413924ULL;
constexpr uint64_t kMultLow = 4865540595714422341ULL;

#ifdef __SIZEOF_INT128__
void MulAdd128(uint64_t& high, uint64_t& low, uint64_t inc_high, uint64_t inc_low) {
  using u128 = unsigned __int128;
  const u128 state = (u128{high} << 64 | low) * (u128{kMultHigh} << 64 | kMultLow) +
                     (u128{inc_high} << 64 | inc_low);
  high = static_cast<uint64_t>(state >> 64);
  low = static_cast<uint64_t>(state);
}
#else
uint64_t MulHigh64(uint64_t a, uint64_t b) {
  const uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32, b_lo = b & 0xffffffffu, b_hi = b >> 32;
  const uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
  const uint64_t cross = (lo_lo >> 32) + (hi_lo & 0xffffffffu) + lo_hi;
  return hi_hi + (hi_lo >> 32) + (cross >> 32);
}
void MulAdd128(uint64_t& high, uint64_t& low, uint64_t inc_high, uint64_t inc_low) {
  const uint64_t product_low = low * kMultLow;
  const uint64_t product_high = MulHigh64(low, kMultLow) + low * kMultHigh + high * kMultLow;
  low = product_low + inc_low;
  high = product_high + inc_high + (low < product_low ? 1 : 0);
}
#endif

// NumPy's pairwise sum of a run of at most 8192: eight running sums in turn
// above eight doubles, halves (at a multiple of eight) above 128.
double Pairwise(const double* a, size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  size_t half = n / 2;
  half -= half % 8;
  return Pairwise(a, half) + Pairwise(a + half, n - half);
}

// What one counted sample adds to each total.
void Contribution(uint8_t f, int32_t majority, int32_t* lane) {
  const bool call = (f & kCall) != 0, out_up = (f & kOutUp) != 0, call_up = (f & kCallUp) != 0;
  const bool last_up = (f & kLastUp) != 0, last_calls = (f & kLastCalls) != 0;
  const bool hit = call && call_up == out_up;
  lane[kCalls] = call;
  lane[kHits] = hit;
  lane[kUps] = call && out_up;
  lane[kUpHits] = hit && out_up;
  lane[kUpCalls] = call && call_up;
  lane[kLastHits] = call && last_calls && last_up == out_up;
  lane[kMajorityHits] = majority != 0 && call && out_up == (majority > 0);
}



// lane += the rows rows[at[j]] (kLanes 16-bit counts each) for every j.
void AddNarrowRows(const uint16_t* rows, const uint32_t* at, size_t count, int32_t* lane) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
  for (size_t j = 0; j < count; ++j) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + at[j] * kLanes));
    low = _mm_add_epi32(low, _mm_unpacklo_epi16(row, zero));
    high = _mm_add_epi32(high, _mm_unpackhi_epi16(row, zero));
  }
  int32_t sum[kLanes];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 4), high);
  for (size_t k = 0; k < kLanes; ++k) lane[k] += sum[k];
#else
  for (size_t j = 0; j < count; ++j) {
    for (size_t k = 0; k < kLanes; ++k) lane[k] += rows[at[j] * kLanes + k];
  }
#endif
}

}  // namespace

void ReplicateTotals(const TRecordsView* records, size_t count, int64_t block, int replicates,
                     const TPcg64& seed, TBootstrapScratch& scratch) {
  int64_t length = 0;
  for (size_t r = 0; r < count; ++r) length += records[r].length;
  if (length == 0 || block < 1 || block > length || replicates < 1) {
    throw std::invalid_argument("a bootstrap needs samples, a block of 1 to their number and "
                                "replicates");
  }
  if (length >= (int64_t{1} << 30)) {
    throw std::length_error("a bootstrap over " + std::to_string(length) +
                            " samples: the counts would overflow");
  }
  // The running totals of the samples' contributions: a run's totals are
  // the difference of two.
  std::vector<int32_t>& cum = scratch.sums;
  cum.assign(static_cast<size_t>(length + 1) * kLanes, 0);
  int64_t offset = 0;
  for (size_t r = 0; r < count; ++r) {
    const TRecordsView& rec = records[r];
    for (size_t k = 0; k < rec.count; ++k) {
      Contribution(rec.flags[k], rec.majority, &cum[(offset + rec.positions[k] + 1) * kLanes]);
    }
    offset += rec.length;
  }
  for (int64_t i = 1; i <= length; ++i) {
    for (size_t j = 0; j < kLanes; ++j) cum[i * kLanes + j] += cum[(i - 1) * kLanes + j];
  }
  const auto add_run = [&cum](int32_t* lane, int64_t start, int64_t run) {
    const int32_t* from = &cum[start * kLanes];
    const int32_t* to = &cum[(start + run) * kLanes];
    for (size_t k = 0; k < kLanes; ++k) lane[k] += to[k] - from[k];
  };
  // A replicate is as long as the window: `whole` blocks, then a last one of
  // `rest` samples. NumPy drew a chunk of replicates at a time: the whole
  // blocks' starts of all of them, then their last blocks' starts (and
  // nothing where only one start is possible).
  const int64_t whole = (length + block - 1) / block - 1;
  const int64_t rest = length - whole * block;
  const auto top_whole = static_cast<uint32_t>(length - block);
  const auto top_rest = static_cast<uint32_t>(length - rest);
  const int64_t chunk = std::max<int64_t>(1, 2000000 / (whole + 1));
  TDraws rng(seed);
  std::vector<uint32_t>& starts = scratch.starts;
  starts.assign(static_cast<size_t>(whole), 0);
  std::vector<int32_t>& lanes = scratch.lanes;
  lanes.assign(static_cast<size_t>(replicates) * kLanes, 0);
  // The whole blocks' totals at each start, as 16-bit counts where a block
  // is short enough (a block holds no more of anything than its length): a
  // draw then reads one 16-byte row, which stays in a core's cache longer.
  std::vector<uint16_t>& blocks = scratch.blocks;
  const bool narrow = block <= UINT16_MAX;
  if (narrow) {
    blocks.resize(static_cast<size_t>(top_whole + 1) * kLanes);
    for (size_t i = 0; i <= top_whole; ++i) {
      for (size_t k = 0; k < kLanes; ++k) {
        blocks[i * kLanes + k] =
            static_cast<uint16_t>(cum[(i + block) * kLanes + k] - cum[i * kLanes + k]);
      }
    }
  }
  for (int64_t done = 0; done < replicates; done += chunk) {
    const int64_t size = std::min<int64_t>(chunk, replicates - done);
    for (int64_t rep = done; rep < done + size; ++rep) {
      if (top_whole > 0) rng.Fill(top_whole, starts.data(), starts.size());
      int32_t lane[kLanes] = {};  // a local array: nothing it could alias
      if (narrow) {
        AddNarrowRows(blocks.data(), starts.data(), starts.size(), lane);
      } else {
        for (const uint32_t start : starts) add_run(lane, start, block);
      }
      std::copy(lane, lane + kLanes, &lanes[rep * kLanes]);
    }
    for (int64_t rep = done; rep < done + size; ++rep) {
      add_run(&lanes[rep * kLanes], top_rest > 0 ? rng.UpTo(top_rest) : 0, rest);
    }
  }
}

namespace {

// NumPy's median of whole numbers: the middle one, or the mean of the two.
double Median(std::vector<int64_t>& x) {
  if (x.empty()) return 0.0;
  const size_t mid = x.size() / 2;
  std::nth_element(x.begin(), x.begin() + mid, x.end());
  const double upper = static_cast<double>(x[mid]);
  if (x.size() % 2) return upper;
  const double lower = static_cast<double>(*std::max_element(x.begin(), x.begin() + mid));
  return (0.0 + lower + upper) / 2.0;
}

// Ranks from 0 of the values v[order[0..n)] (order sorts them), ties sharing
// their mean rank, written to rank[order[k]].
template <class Value>
void TiedRanks(size_t n, Value&& value, const int32_t* order, double* rank) {
  size_t first = 0;
  while (first < n) {
    size_t last = first + 1;
    while (last < n && value(order[last]) == value(order[first])) ++last;
    const double mean = static_cast<double>(first + last - 1) / 2.0;
    for (size_t k = first; k < last; ++k) rank[order[k]] = mean;
    first = last;
  }
}

// The order of x[0..n) from the smallest (ties in any order) into
// r.order: a radix sort of the doubles' bits made monotonic, eleven bits a
// pass, a pass skipped where every value has the same digit.
void SortedOrder(const double* x, size_t n, TRankScratch& r) {
  r.keys.resize(n);
  r.order.resize(n);
  r.spare_keys.resize(n);
  r.spare_order.resize(n);
  for (size_t k = 0; k < n; ++k) {
    uint64_t bits;
    std::memcpy(&bits, &x[k], sizeof bits);
    r.keys[k] = bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
    r.order[k] = static_cast<int32_t>(k);
  }
  constexpr int kDigit = 11;
  constexpr size_t kBuckets = size_t{1} << kDigit;
  for (int shift = 0; shift < 64; shift += kDigit) {
    size_t counts[kBuckets + 1] = {};
    for (size_t k = 0; k < n; ++k) ++counts[((r.keys[k] >> shift) & (kBuckets - 1)) + 1];
    if (counts[((r.keys[0] >> shift) & (kBuckets - 1)) + 1] == n) continue;
    for (size_t b = 1; b <= kBuckets; ++b) counts[b] += counts[b - 1];
    for (size_t k = 0; k < n; ++k) {
      const size_t at = counts[(r.keys[k] >> shift) & (kBuckets - 1)]++;
      r.spare_keys[at] = r.keys[k];
      r.spare_order[at] = r.order[k];
    }
    r.keys.swap(r.spare_keys);
    r.order.swap(r.spare_order);
  }
}

}  // namespace

uint64_t TPcg64::Next64() {
  MulAdd128(state_high, state_low, inc_high, inc_low);
  const uint64_t x = state_high ^ state_low;
  const unsigned rot = static_cast<unsigned>(state_high >> 58);
  return (x >> rot) | (x << ((64 - rot) & 63));
}

TDraws::TDraws(const TPcg64& seed) : gen_(seed) {
  if (gen_.has_half) {  // the buffered half is the first word
    gen_.has_half = false;
    words_[kBatch - 1] = gen_.half;
    at_ = kBatch - 1;
  }
}

void TDraws::Refill() {
  at_ = 0;
#ifdef __SIZEOF_INT128__
  // Four outputs at a time from four states a step apart, each advanced by
  // four steps at once: state * M**4 + inc * (M**3 + M**2 + M + 1).
  using u128 = unsigned __int128;
  const u128 mult = u128{kMultHigh} << 64 | kMultLow;
  const u128 inc = u128{gen_.inc_high} << 64 | gen_.inc_low;
  const u128 mult4 = mult * mult * mult * mult;
  const u128 inc4 = inc * (((mult + 1) * mult + 1) * mult + 1);
  const auto put = [this](size_t k, u128 state) {
    const uint64_t high = static_cast<uint64_t>(state >> 64), x = high ^ static_cast<uint64_t>(state);
    const unsigned rot = static_cast<unsigned>(high >> 58);
    const uint64_t out = (x >> rot) | (x << ((64 - rot) & 63));
    words_[k] = static_cast<uint32_t>(out);
    words_[k + 1] = static_cast<uint32_t>(out >> 32);
  };
  u128 s0 = (u128{gen_.state_high} << 64 | gen_.state_low) * mult + inc;
  u128 s1 = s0 * mult + inc, s2 = s1 * mult + inc, s3 = s2 * mult + inc;
  for (size_t k = 0;; k += 8) {
    put(k, s0);
    put(k + 2, s1);
    put(k + 4, s2);
    put(k + 6, s3);
    if (k + 8 == kBatch) break;
    s0 = s0 * mult4 + inc4;
    s1 = s1 * mult4 + inc4;
    s2 = s2 * mult4 + inc4;
    s3 = s3 * mult4 + inc4;
  }
  // The generator stands at the state of the last output made.
  gen_.state_high = static_cast<uint64_t>(s3 >> 64);
  gen_.state_low = static_cast<uint64_t>(s3);
#else
  for (size_t k = 0; k < kBatch; k += 2) {
    const uint64_t x = gen_.Next64();
    words_[k] = static_cast<uint32_t>(x);
    words_[k + 1] = static_cast<uint32_t>(x >> 32);
  }
#endif
}

void TDraws::Fill(uint32_t top, uint32_t* out, size_t count) {
  const uint32_t range = top + 1;
  size_t k = 0;
  while (k < count) {
    if (at_ == kBatch) Refill();
    const size_t run = std::min(count - k, kBatch - at_);
    uint32_t second_look = 0;
    size_t j = 0;
#ifdef __SSE2__
    // Four words at a time: the 64-bit products of the even and the odd
    // words, their high halves the draws, their low halves the check.
    const __m128i wide_range = _mm_set1_epi32(static_cast<int>(range));
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    const __m128i signed_range = _mm_xor_si128(wide_range, sign);
    __m128i look = _mm_setzero_si128();
    for (; j + 4 <= run; j += 4) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words_ + at_ + j));
      const __m128i even = _mm_shuffle_epi32(_mm_mul_epu32(w, wide_range), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i odd = _mm_shuffle_epi32(_mm_mul_epu32(_mm_srli_epi64(w, 32), wide_range),
                                            _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + j), _mm_unpackhi_epi32(even, odd));
      const __m128i low = _mm_xor_si128(_mm_unpacklo_epi32(even, odd), sign);
      look = _mm_or_si128(look, _mm_cmplt_epi32(low, signed_range));
    }
    second_look = static_cast<uint32_t>(_mm_movemask_epi8(look));
#endif
    for (; j < run; ++j) {
      const uint64_t m = uint64_t{words_[at_ + j]} * range;
      out[k + j] = static_cast<uint32_t>(m >> 32);
      second_look |= static_cast<uint32_t>(static_cast<uint32_t>(m) < range);
    }
    if (second_look == 0) {
      at_ += run;
      k += run;
      continue;
    }
    for (const size_t stop = k + run; k < stop; ++k) out[k] = UpTo(top);
  }
}

double NumpySum(const double* x, size_t n) {
  constexpr size_t kRun = 8192;  // NumPy's buffer, reduced one run at a time
  double sum = 0.0;
  for (size_t at = 0; at < n; at += kRun) sum += Pairwise(x + at, std::min(kRun, n - at));
  return sum;
}

void RecordTotals(const TRecordsView* records, size_t count, int64_t* totals) {
  std::fill(totals, totals + kTotalCount, int64_t{0});
  for (size_t r = 0; r < count; ++r) {
    const TRecordsView& rec = records[r];
    for (size_t k = 0; k < rec.count; ++k) {
      int32_t lane[kLanes];
      Contribution(rec.flags[k], rec.majority, lane);
      for (size_t t = 0; t < kTotalCount; ++t) totals[t] += lane[t];
    }
  }
}

namespace {

// The maxima (or minima) of the values over a binary tree of ranges, for the
// first sample from a start on whose value passes a test; a range passes
// when its extreme does, which holds for a test that grows (falls) with the
// value, as v - v_i > m does (and v_i - v > m).
class TExtremeTree {
 public:
  TExtremeTree(const double* values, int64_t n, bool highest) : n_(n) {
    while (leaves_ < n) leaves_ *= 2;
    const double none = highest ? -HUGE_VAL : HUGE_VAL;
    tree_.assign(static_cast<size_t>(2 * leaves_), none);
    std::copy(values, values + n, tree_.begin() + leaves_);
    for (int64_t i = leaves_ - 1; i >= 1; --i) {
      tree_[i] = highest ? std::max(tree_[2 * i], tree_[2 * i + 1])
                         : std::min(tree_[2 * i], tree_[2 * i + 1]);
    }
  }

  // The first index from `start` on whose value passes, n when none does.
  template <class Passes>
  int64_t First(int64_t start, Passes&& passes) const {
    if (start >= n_) return n_;
    int64_t i = start + leaves_;
    while (!passes(tree_[i])) {
      while (i & 1) i >>= 1;  // the last of its level under its parent: up
      if (i == 0) return n_;
      ++i;
      if ((i & (i - 1)) == 0) return n_;  // past the last range of its level
    }
    while (i < leaves_) {
      i *= 2;
      if (!passes(tree_[i])) ++i;
    }
    return std::min(i - leaves_, n_);
  }

 private:
  int64_t n_, leaves_ = 1;
  std::vector<double> tree_;
};

}  // namespace

void ResolveOutcomes(const int64_t* times, const double* values, int64_t n, int32_t horizons,
                     double unit, int32_t move_step, double delay, int8_t* outcome,
                     int64_t* resolved_at, double* forward) {
  // The model's clamps, so that the rule matches what it resolves.
  move_step = std::max(move_step, 1);
  delay = delay >= 0 ? delay : 0.0;
  const TExtremeTree highs(values, n, true), lows(values, n, false);
  for (int32_t h = 0; h < horizons; ++h) {
    const double wait = static_cast<double>(h + 1) * delay * 60.0;
    const double m = unit * static_cast<double>((h + 1) * move_step);
    // Elapsed whole seconds e pass the wait when e > wait, i.e. e >= floor(wait) + 1.
    const bool ever = wait < 1099511627776.0;  // 2**40 s: no series waits that long
    const int64_t after = ever ? static_cast<int64_t>(std::floor(wait)) + 1 : 0;
    int64_t first = 0;
    for (int64_t i = 0; i < n; ++i) {
      if (!ever) {
        first = n;
      } else {
        while (first < n && times[first] < times[i] + after) ++first;
      }
      const double v = values[i];
      const int64_t up = highs.First(first, [&](double x) { return x - v > m; });
      const int64_t down = lows.First(first, [&](double x) { return v - x > m; });
      const size_t at = static_cast<size_t>(i) * horizons + h;
      resolved_at[at] = std::min(up, down);
      outcome[at] = static_cast<int8_t>(up == down ? 0 : up < down ? 1 : -1);
      forward[at] = first < n ? values[first] - v : std::numeric_limits<double>::quiet_NaN();
    }
  }
}

std::vector<int8_t> LastMoves(const double* values, int64_t n) {
  std::vector<int8_t> last_move(static_cast<size_t>(std::max<int64_t>(n, 0)), 0);
  int8_t last = 0;
  for (int64_t i = 1; i < n; ++i) {
    const double d = values[i] - values[i - 1];
    if (d > 0) last = 1;
    if (d < 0) last = -1;
    last_move[i] = last;
  }
  return last_move;
}

TPlan::TPlan(const TOutcomesView& o, const std::vector<std::pair<int64_t, int64_t>>& bounds)
    : horizons(o.horizons) {
  const int64_t n = o.n;
  const int32_t H = o.horizons;
  if (n >= (int64_t{1} << 31)) throw std::invalid_argument("a series of 2**31 samples or more");
  const std::vector<int8_t> last_move = LastMoves(o.values, n);
  lowest = n;
  highest = 0;
  std::vector<int64_t> waits;
  for (const auto& [start, end] : bounds) {
    if (!(0 <= start && start < end && end <= n)) {
      throw std::invalid_argument("the scoring window is empty (samples " + std::to_string(start) +
                                  " to " + std::to_string(end) + " of " + std::to_string(n) + ")");
    }
    lowest = std::min(lowest, start);
    highest = std::max(highest, end);
    for (int32_t h = 0; h < H; ++h) {
      TWindowPlan w;
      w.start = start;
      w.end = end;
      // The baselines, from the outcomes known before the window.
      int64_t ups = 0, downs = 0, right = 0, wrong = 0;
      for (int64_t i = 0; i < start; ++i) {
        const int8_t out = o.outcome[i * H + h];
        if (out == 0 || o.resolved_at[i * H + h] >= start) continue;
        (out > 0 ? ups : downs) += 1;
        right += last_move[i] == out;
        wrong += last_move[i] == -out;
      }
      w.majority = ups + downs == 0 ? 0 : ups >= downs ? 1 : -1;
      w.follow = wrong > right ? -1 : 1;
      waits.clear();
      for (int64_t i = start; i < end; ++i) {
        const int8_t out = o.outcome[i * H + h];
        const int64_t at = o.resolved_at[i * H + h];
        if (out == 0 || at >= end) continue;
        w.index.push_back(static_cast<int32_t>(i));
        w.flags.push_back(static_cast<uint8_t>((out > 0 ? kOutUp : 0) |
                                               (w.follow * last_move[i] > 0 ? kLastUp : 0) |
                                               (last_move[i] != 0 ? kLastCalls : 0)));
        w.forward.push_back(o.forward[i * H + h]);
        waits.push_back(at - i);
      }
      w.wait = Median(waits);
      w.by_forward.resize(w.index.size());
      for (size_t k = 0; k < w.by_forward.size(); ++k) w.by_forward[k] = static_cast<int32_t>(k);
      std::sort(w.by_forward.begin(), w.by_forward.end(),
                [&](int32_t a, int32_t b) { return w.forward[a] < w.forward[b]; });
      windows.push_back(std::move(w));
    }
  }
  if (lowest > highest) lowest = highest;
}

TScorer::TScorer(std::shared_ptr<const TPlan> plan, int32_t up_type, int32_t down_type,
                 double value_unit, std::vector<int64_t> blocks, int replicates,
                 const TPcg64& seed)
    : plan_(std::move(plan)),
      up_type_(up_type),
      down_type_(down_type),
      unit_(value_unit),
      blocks_(std::move(blocks)),
      replicates_(replicates),
      seed_(seed) {
  blocks_.resize(plan_->windows.size(), 0);
  scores_.assign(static_cast<size_t>(plan_->highest - plan_->lowest) * plan_->horizons, 0.0);
}

void TScorer::Finish() {
  results_.assign(plan_->windows.size(), TWindowResult{});
  for (size_t w = 0; w < plan_->WindowCount(); ++w) {
    for (int32_t h = 0; h < plan_->horizons; ++h) {
      ScoreWindow(plan_->At(w, h), blocks_[w * plan_->horizons + h], results_[w * plan_->horizons + h]);
    }
  }
  finished_ = true;
}

void TScorer::ScoreWindow(const TWindowPlan& plan, int64_t block, TWindowResult& out) {
  const int32_t H = plan_->horizons;
  const int32_t h = static_cast<int32_t>(&plan - plan_->windows.data()) % H;
  const size_t count = plan.index.size();
  out.resolved = static_cast<int64_t>(count);
  out.positions.resize(count);
  out.flags.resize(count);
  TRankScratch& r = ranks_;
  r.called.clear();
  r.scores.clear();
  r.moves.clear();
  for (size_t k = 0; k < count; ++k) {
    const int64_t i = plan.index[k];
    const double s = scores_[(i - plan_->lowest) * H + h];
    out.positions[k] = static_cast<int32_t>(i - plan.start);
    out.flags[k] = static_cast<uint8_t>(plan.flags[k] | (s != 0 ? kCall : 0) | (s > 0 ? kCallUp : 0));
    if (s != 0) {
      r.called.push_back(static_cast<int32_t>(k));
      r.scores.push_back(s);
      r.moves.push_back(s > 0 ? plan.forward[k] : -plan.forward[k]);  // the move times the call
    }
  }
  const TRecordsView view{out.positions.data(), out.flags.data(), count, plan.majority,
                          plan.end - plan.start, plan.wait};
  RecordTotals(&view, 1, out.totals);
  const size_t calls = r.called.size();
  out.replicates.clear();
  if (block > 0 && calls > 0) {
    ReplicateTotals(&view, 1, block, replicates_, seed_, scratch_);
    out.replicates = scratch_.lanes;
  }
  out.mean_move = calls ? NumpySum(r.moves.data(), calls) / static_cast<double>(calls) / unit_ : kNaN;
  out.rank_corr = kNaN;
  if (calls < 2) return;
  // The ranks of the calls' scores, and of their forward moves (in the
  // order the plan keeps of all counted samples' moves).
  r.rank_x.resize(calls);
  r.rank_y.resize(calls);
  SortedOrder(r.scores.data(), calls, r);
  TiedRanks(calls, [&](int32_t c) { return r.scores[c]; }, r.order.data(), r.rank_x.data());
  r.ordinal.assign(count, -1);
  for (size_t c = 0; c < calls; ++c) r.ordinal[r.called[c]] = static_cast<int32_t>(c);
  size_t c = 0;
  for (const int32_t k : plan.by_forward) {
    if (r.ordinal[k] >= 0) r.order[c++] = r.ordinal[k];
  }
  TiedRanks(calls, [&](int32_t j) { return plan.forward[r.called[j]]; }, r.order.data(),
            r.rank_y.data());
  // Pearson's correlation of the ranks, as NumPy computed it: the means by
  // its sums, the sums of products in turn (exact while they stay below 2**53
  // quarters, which holds for fewer than 300,000 calls).
  const double mean_x = NumpySum(r.rank_x.data(), calls) / static_cast<double>(calls);
  const double mean_y = NumpySum(r.rank_y.data(), calls) / static_cast<double>(calls);
  double xx = 0.0, yy = 0.0, xy = 0.0;
  for (size_t j = 0; j < calls; ++j) {
    const double x = r.rank_x[j] - mean_x, y = r.rank_y[j] - mean_y;
    xx += x * x;
    yy += y * y;
    xy += x * y;
  }
  const double denom = std::sqrt(xx * yy);
  if (denom > 0) out.rank_corr = xy / denom;
}

}  // namespace scoring
