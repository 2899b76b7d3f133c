#include "signal_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "signal_sums.h"

#ifdef __SSE2__
#  include <emmintrin.h>
#endif

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bits other than those of +0 (so -0 and every NaN count).
bool NotPlusZero(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits != 0;
}

// The signal pass works on (idle, armed) pairs of one pattern as two-lane
// vectors where the compiler offers them: every lane operation is the same
// IEEE double operation as its scalar form, and the selects are bit masks,
// so the results are the same bits; the pair only halves the instructions.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(ZODOROROV_SCALAR_SIGNALS)
#  define ZODOROROV_PAIRED_SIGNALS 1
typedef double TPair __attribute__((vector_size(16)));
typedef int64_t TPairMask __attribute__((vector_size(16)));
#endif

// A pattern must be visited on every call while a signal is not +0 (it decays)
// or a weight is above 0 (it is renewed).
bool NeedsVisit(double idle, double armed, bool weighted) {
  return weighted || NotPlusZero(idle) || NotPlusZero(armed);
}

// A pattern's sums and weights over its levels, idle and armed apart.
struct TLevelSums {
  double IdleSum = 0, IdleWeight = 0, ArmedSum = 0, ArmedWeight = 0;
};

// The arrays and parameters a cell's part in the sums reads, as locals of the
// loop that sums cells, so that they stay in registers while it runs.
struct TCells {
  TCells(const TLearned& s, const TParams& p)
      : Hits(s.Hits.data()),
        Armed(s.Armed.data()),
        UpScore(s.UpScore.data()),
        DownScore(s.DownScore.data()),
        ProbThreshold(p.ProbThreshold),
        MinHits(p.MinHits) {}
  const int32_t* Hits;
  const int32_t* Armed;
  const double* UpScore;
  const double* DownScore;
  double ProbThreshold;
  int32_t MinHits;
};

ZODOROROV_HOT void AddCell(const TCells& c, size_t k, TLevelSums& sums) {
  const int32_t n = c.Hits[k];
  if (!AddsToSums(n, c.MinHits)) return;
    // u = up / (down + up + epsilon), w = 1 - u. Each part is added when its
    // share reaches ProbThreshold, without a branch on the share, which no
    // predictor foresees: a part not taken adds +0, which changes no sum, since
    // no sum is ever -0 (each starts at +0, and a sum of doubles is -0 only
    // when both addends are).
#ifdef __SSE2__
  // In the low lanes, as scalar SSE2 operations: the same IEEE operations,
  // and the comparison's mask selects the part.
  const __m128d up_score = _mm_load_sd(c.UpScore + k);
  const __m128d down_score = _mm_load_sd(c.DownScore + k);
  const __m128d u = _mm_div_sd(
      up_score, _mm_add_sd(_mm_add_sd(down_score, up_score), _mm_set_sd(ZODOROROV_EPSILON)));
  const __m128d w = _mm_sub_sd(_mm_set_sd(1.0), u);
  const __m128d hits = _mm_cvtsi32_sd(_mm_setzero_pd(), n);
  const __m128d threshold = _mm_set_sd(c.ProbThreshold);
  const __m128d up = _mm_cmple_sd(threshold, u);
  const __m128d down = _mm_cmple_sd(threshold, w);
  const double up_part = _mm_cvtsd_f64(_mm_and_pd(up, _mm_mul_sd(hits, u)));
  const double up_hits = _mm_cvtsd_f64(_mm_and_pd(up, hits));
  const double down_part = _mm_cvtsd_f64(_mm_and_pd(down, _mm_mul_sd(hits, w)));
  const double down_hits = _mm_cvtsd_f64(_mm_and_pd(down, hits));
#else
  const double u = c.UpScore[k] / (c.DownScore[k] + c.UpScore[k] + ZODOROROV_EPSILON);
  const double w = 1 - u;
  const double hits = static_cast<double>(n);
  const bool up = u >= c.ProbThreshold;
  const bool down = w >= c.ProbThreshold;
  const double up_part = up ? hits * u : 0.0;
  const double up_hits = up ? hits : 0.0;
  const double down_part = down ? hits * w : 0.0;
  const double down_hits = down ? hits : 0.0;
#endif
  auto add = [&](double& sum, double& weight) ZODOROROV_ALWAYS_INLINE {
    sum = sum + up_part;
    weight = weight + up_hits;
    sum = sum - down_part;
    weight = weight + down_hits;
  };
  // Two copies rather than a reference chosen at run time, so that the sums
  // of a pattern stay in registers.
  if (c.Armed[k] != 0) {
    add(sums.ArmedSum, sums.ArmedWeight);
  } else {
    add(sums.IdleSum, sums.IdleWeight);
  }
}

ZODOROROV_HOT void SetTerms(size_t q, const TLevelSums& sums, TDerived& d) {
  uint8_t flags = d.PatternFlags[q] & static_cast<uint8_t>(~TDerived::kWeighted);
  d.Terms[2 * q] = TDerived::kNoTerm;
  d.Terms[2 * q + 1] = TDerived::kNoTerm;
  if (sums.IdleWeight > 0) {
    d.Terms[2 * q] = sums.IdleSum / sums.IdleWeight;
    flags |= TDerived::kIdleWeighted;
  }
  if (sums.ArmedWeight > 0) {
    d.Terms[2 * q + 1] = sums.ArmedSum / sums.ArmedWeight;
    flags |= TDerived::kArmedWeighted;
  }
  d.PatternFlags[q] = flags;
}

void SumPattern(const TSizes& sizes, const TCells& cells, size_t q, TDerived& d) {
  const size_t P = static_cast<size_t>(sizes.PatternCount);
  const size_t levels = static_cast<size_t>(sizes.LevelCount);
  TLevelSums sums;
  // The pattern's cells are P apart, level after level; P is a power of 2,
  // so its horizon and slot come without a division.
  const unsigned slot_bits = static_cast<unsigned>(sizes.PatternLength - 1);
  size_t k = sizes.Cell(q >> slot_bits, 0, q & (P - 1));
  for (size_t l = 0; l < levels; ++l, k += P) AddCell(cells, k, sums);
  SetTerms(q, sums, d);
}

}  // namespace

void BuildDerived(const TSizes& sizes, const TParams& params, const TLearned& s, TDerived& d) {
  const size_t P = static_cast<size_t>(sizes.PatternCount);
  d.ArmedCells.Clear();
  d.HitTotal = 0;
  d.HitCells = 0;
  // A block of slots at a time, level-outer within it, so that the cells are
  // read in runs in memory order; each pattern still adds its levels in level
  // order, as SumPattern does.
  constexpr size_t kBlock = 64;
  TLevelSums sums[kBlock];
  const TCells cells(s, params);
  for (size_t h = 0; h < static_cast<size_t>(sizes.HorizonCount); ++h) {
    int32_t* const list = d.VisitLists[d.CurrentVisits[h]].data() + sizes.Pattern(h, 0);
    int32_t listed = 0;
    for (size_t block = 0; block < P; block += kBlock) {
      const size_t n = std::min(kBlock, P - block);
      for (size_t i = 0; i < n; ++i) sums[i] = TLevelSums();
      for (size_t l = 0; l < static_cast<size_t>(sizes.LevelCount); ++l) {
        const size_t first = sizes.Cell(h, l, block);
        for (size_t i = 0; i < n; ++i) {
          const size_t k = first + i;
          if (s.Armed[k] == 1) d.ArmedCells.Set(k);
          d.HitsChanged(0, s.Hits[k]);
          AddCell(cells, k, sums[i]);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const size_t q = sizes.Pattern(h, block + i);
        d.PatternFlags[q] = 0;
        SetTerms(q, sums[i], d);
        const bool weighted = (d.PatternFlags[q] & TDerived::kWeighted) != 0;
        if (NeedsVisit(s.IdleSignal[q], s.ArmedSignal[q], weighted)) {
          // Nothing is settled until its next step shows it.
          d.PatternFlags[q] |= TDerived::kListed;
          list[listed++] = static_cast<int32_t>(q);
        }
      }
    }
    d.VisitCount[h] = listed;
    d.AllMove(static_cast<int32_t>(h));
  }
  d.ChangedCount = 0;
  d.EnteringCount = 0;
  d.EnteringNext = 0;
}

// Patterns that start to move are placed at the front of ChangedPatterns, in
// slot order, for the signal pass: those that gain a weight and are not in
// their visit list enter it (marked kEntering), and settled ones move again,
// since their terms may have changed.
void SumChangedPatterns(const TSizes& sizes, const TParams& params, const TLearned& s,
                        TDerived& d) {
  const TCells cells(s, params);
  int32_t* const entering = d.ChangedPatterns.data();
  int32_t count = 0;
  for (int32_t i = 0; i < d.ChangedCount; ++i) {
    const size_t q = static_cast<size_t>(d.ChangedPatterns[static_cast<size_t>(i)]);
    d.PatternFlags[q] &= static_cast<uint8_t>(~TDerived::kQueued);
    SumPattern(sizes, cells, q, d);
    const uint8_t flags = d.PatternFlags[q];
    if ((flags & TDerived::kListed) != 0) {
      if ((flags & TDerived::kSettled) == 0) continue;  // already in its moving list
      d.PatternFlags[q] = static_cast<uint8_t>(flags & ~TDerived::kSettled);
    } else if ((flags & TDerived::kWeighted) != 0) {
      d.PatternFlags[q] = static_cast<uint8_t>(flags | TDerived::kListed | TDerived::kEntering);
    } else {
      continue;
    }
    entering[count++] = static_cast<int32_t>(q);
  }
  std::sort(entering, entering + count);
  d.ChangedCount = 0;
  d.EnteringCount = count;
  d.EnteringNext = 0;
}

namespace {

// One step of the signal pass on one pattern: each signal is divided by the
// decay, its term added (kNoTerm where the weight is 0, which adds nothing),
// and flushed below the epsilon; a signal then counts as up when it is above the epsilon and as
// down when it is below minus the epsilon (a NaN counts nothing). The sums add
// in slot order; a signal that does not count adds +0, which changes no sum
// (an up sum is +0 or positive, a down sum +0 or negative). Both kernels below
// give the same bits. Step takes the step alone, Add adds a pattern's signals
// to the sums, Visit does both.

// What Step found, a number below 8: bit 0, both signals are unchanged to the bit;
// bits 1 and 2, the idle and the armed signal is now +0.
constexpr unsigned kSame = 1;
constexpr unsigned kBothZero = 6;
// A signal is now other than +0.
constexpr bool Nonzero(unsigned found) { return (found & kBothZero) != kBothZero; }

struct TScalarSignals {
  explicit TScalarSignals(double decay) : decay(decay) {}

  unsigned Step(double* idle_signal, double* armed_signal, const double* term) {
    const double idle = Next(*idle_signal, term[0]);
    const double armed = Next(*armed_signal, term[1]);
    const bool same = SameBits(idle, *idle_signal) && SameBits(armed, *armed_signal);
    *idle_signal = idle;
    *armed_signal = armed;
    return (NotPlusZero(idle) ? 0 : 2) | (NotPlusZero(armed) ? 0 : 4) | (same ? kSame : 0);
  }
  void Add(const double* idle_signal, const double* armed_signal) {
    AddLane(*idle_signal, 0);
    AddLane(*armed_signal, 1);
  }
  // The sums alone (not the counts), for a pattern's signals side by side.
  void AddValueSums(const double* pair) {
    for (int lane = 0; lane < 2; ++lane) {
      const double x = pair[lane];
      totals.Up[lane] += x > ZODOROROV_EPSILON ? x : 0.0;
      totals.Down[lane] += x < -ZODOROROV_EPSILON ? x : 0.0;
    }
  }
  template <bool kFindSame>
  unsigned Visit(double* idle_signal, double* armed_signal, const double* term) {
    const unsigned found = Step(idle_signal, armed_signal, term);
    Add(idle_signal, armed_signal);
    return found;
  }
  double Next(double signal, double term) const {
    double x = term + signal / decay;
    if (std::fabs(x) < ZODOROROV_EPSILON) x = 0;
    return x;
  }
  void AddLane(double x, int lane) {
    const bool rises = x > ZODOROROV_EPSILON;
    const bool falls = x < -ZODOROROV_EPSILON;
    totals.Up[lane] += rises ? x : 0.0;
    totals.Down[lane] += falls ? x : 0.0;
    totals.UpCount[lane] += rises;
    totals.DownCount[lane] += falls;
  }
  TSignalTotals Totals() const { return totals; }
  // Writes a moved pattern's signals over its cached pair, and counts what that
  // changes in the cached counts; CountChanges gives the sum of the changes
  // (each count's, which may be below 0).
  void Renew(double* pair, double idle, double armed) {
    const double now[2] = {idle, armed};
    for (int lane = 0; lane < 2; ++lane) {
      totals.UpCount[lane] += (now[lane] > ZODOROROV_EPSILON) - (pair[lane] > ZODOROROV_EPSILON);
      totals.DownCount[lane] +=
          (now[lane] < -ZODOROROV_EPSILON) - (pair[lane] < -ZODOROROV_EPSILON);
      pair[lane] = now[lane];
    }
  }
  TSignalTotals CountChanges() const { return totals; }

  const double decay;
  TSignalTotals totals{};
};

#ifdef ZODOROROV_PAIRED_SIGNALS
// Both lanes are 0.
ZODOROROV_HOT bool AllZero(TPairMask v) {
#  ifdef __SSE2__
  return _mm_movemask_epi8(_mm_cmpeq_epi32((__m128i)(v), _mm_setzero_si128())) == 0xFFFF;
#  else
  return (v[0] | v[1]) == 0;
#  endif
}

// Bit i: lane i is negative (its sign bit is set).
ZODOROROV_HOT unsigned NegativeLanes(TPairMask v) {
#  ifdef __SSE2__
  return static_cast<unsigned>(_mm_movemask_pd((__m128d)(v)));
#  else
  return (v[0] < 0 ? 1u : 0u) | (v[1] < 0 ? 2u : 0u);
#  endif
}

// The same step on the (idle, armed) pair as one two-lane vector: lane-wise
// IEEE operations and bit-mask selects, so the same bits in half the
// instructions.
struct TPairedSignals {
  explicit TPairedSignals(double decay) : decay2{decay, decay} {}

  // Without kFindSame, found tells only which signals are +0.
  template <bool kFindSame>
  ZODOROROV_ALWAYS_INLINE TPairMask StepPair(double* idle_signal, double* armed_signal,
                                             const double* term_pair, unsigned& found) {
    const TPair epsilon2 = {ZODOROROV_EPSILON, ZODOROROV_EPSILON};
    const TPairMask magnitude = {INT64_MAX, INT64_MAX};
    const TPair signal = {*idle_signal, *armed_signal};
    TPair term;
    std::memcpy(&term, term_pair, sizeof term);
    const TPairMask renewed = (TPairMask)(term + signal / decay2);
    const TPairMask small = (TPairMask)((TPair)(renewed & magnitude) < epsilon2);
    const TPairMask flushed = renewed & ~small;
    const TPair value = (TPair)(flushed);
    *idle_signal = value[0];
    *armed_signal = value[1];
    // A lane that is not flushed is not +0: it is at least the epsilon in
    // magnitude, or a NaN, which is never small.
    found = NegativeLanes(small) << 1;
    if (kFindSame) found |= AllZero(flushed ^ (TPairMask)(signal)) ? kSame : 0;
    return flushed;
  }
  ZODOROROV_ALWAYS_INLINE void AddPair(TPairMask signal) {
    const TPair epsilon2 = {ZODOROROV_EPSILON, ZODOROROV_EPSILON};
    const TPair minus_epsilon2 = {-ZODOROROV_EPSILON, -ZODOROROV_EPSILON};
    const TPair value = (TPair)(signal);
    const TPairMask rises = (TPairMask)(value > epsilon2);
    const TPairMask falls = (TPairMask)(value < minus_epsilon2);
    up2 += (TPair)(signal & rises);
    down2 += (TPair)(signal & falls);
    // Up counts in the low, down counts in the high half of each lane: one
    // register fewer, which the 32-bit build needs; a count stays below 2^31.
    // A true mask lane is -1, so subtracting counts one.
    counts2 -= rises + (falls << 32);
  }
  unsigned Step(double* idle_signal, double* armed_signal, const double* term_pair) {
    unsigned found;
    StepPair<true>(idle_signal, armed_signal, term_pair, found);
    return found;
  }
  void Add(const double* idle_signal, const double* armed_signal) {
    const TPair value = {*idle_signal, *armed_signal};
    AddPair((TPairMask)(value));
  }
  void AddValueSums(const double* pair) {
    const TPair epsilon2 = {ZODOROROV_EPSILON, ZODOROROV_EPSILON};
    const TPair minus_epsilon2 = {-ZODOROROV_EPSILON, -ZODOROROV_EPSILON};
    TPair value;
    std::memcpy(&value, pair, sizeof value);
    up2 += (TPair)((TPairMask)(value) & (TPairMask)(value > epsilon2));
    down2 += (TPair)((TPairMask)(value) & (TPairMask)(value < minus_epsilon2));
  }
  template <bool kFindSame>
  unsigned Visit(double* idle_signal, double* armed_signal, const double* term_pair) {
    unsigned found;
    AddPair(StepPair<kFindSame>(idle_signal, armed_signal, term_pair, found));
    return found;
  }
  TSignalTotals Totals() const {
    return {{up2[0], up2[1]},
            {down2[0], down2[1]},
            {counts2[0] & 0xFFFFFFFF, counts2[1] & 0xFFFFFFFF},
            {counts2[0] >> 32, counts2[1] >> 32}};
  }
  void Renew(double* pair, double idle, double armed) {
    const TPair epsilon2 = {ZODOROROV_EPSILON, ZODOROROV_EPSILON};
    const TPair minus_epsilon2 = {-ZODOROROV_EPSILON, -ZODOROROV_EPSILON};
    TPair old;
    std::memcpy(&old, pair, sizeof old);
    const TPair now = {idle, armed};
    // A true mask lane is -1: the old value's count is taken away by adding
    // its mask, the new one's added by subtracting its mask.
    up_changes2 += (TPairMask)(old > epsilon2) - (TPairMask)(now > epsilon2);
    down_changes2 += (TPairMask)(old < minus_epsilon2) - (TPairMask)(now < minus_epsilon2);
    std::memcpy(pair, &now, sizeof now);
  }
  TSignalTotals CountChanges() const {
    return {{0, 0}, {0, 0}, {up_changes2[0], up_changes2[1]}, {down_changes2[0], down_changes2[1]}};
  }

  const TPair decay2;
  // Each lane adds in slot order, as the scalar sums do.
  TPair up2 = {0, 0}, down2 = {0, 0};
  TPairMask counts2 = {0, 0};
  TPairMask up_changes2 = {0, 0}, down_changes2 = {0, 0};  // for Renew
};
#endif

// The kernel of the signal pass, chosen here and nowhere else.
#ifdef ZODOROROV_PAIRED_SIGNALS
using TSignalKernel = TPairedSignals;
#else
using TSignalKernel = TScalarSignals;
#endif

// What a step of the settled pass does to a pattern, looked up by its flags
// (below 64) and what the step found, at flags * 8 + found: the flags after
// the step in the low six bits (listed while a signal is not +0 or a weight
// is above 0, settled while listed and both signals unchanged to the bit), then
// kStaysMoving and kListChanges. One load in place of a dozen bit operations
// and the registers they hold, which the 32-bit build runs short of.
constexpr uint8_t kStaysMoving = 64;   // listed and not settled
constexpr uint8_t kListChanges = 128;  // it leaves its visit list, or joins it now
struct TStepOutcomes {
  uint8_t at[512];
};
constexpr TStepOutcomes StepOutcomes(uint8_t listed, uint8_t settled, uint8_t weighted,
                                     uint8_t entering) {
  TStepOutcomes t{};
  for (unsigned flags = 0; flags < 64; ++flags) {
    for (unsigned found = 0; found < 8; ++found) {
      const bool stays = Nonzero(found) || (flags & weighted) != 0;
      const bool same = (found & kSame) != 0;
      const unsigned after =
          (flags & ~(listed | settled)) | (stays ? listed : 0) | (stays && same ? settled : 0);
      t.at[flags * 8 + found] =
          static_cast<uint8_t>(after | (stays && !same ? kStaysMoving : 0) |
                               (!stays || (flags & entering) != 0 ? kListChanges : 0));
    }
  }
  return t;
}

}  // namespace

namespace {

// The runs between entering patterns: calls visit(q) for every pattern of
// the list [from, from_end) and of the patterns that start to move [enter,
// enter_end), both ascending, in slot order; each of the latter is visited in
// its place where take(q) holds (those of a visit list that are in it
// already are not).
template <class Take, class Visit>
ZODOROROV_HOT void Merged(const int32_t* from, const int32_t* const from_end, const int32_t* enter,
                          const int32_t* const enter_end, Take&& take, Visit&& visit) {
  for (;;) {
    const int32_t* const run_end =
        enter == enter_end ? from_end : std::lower_bound(from, from_end, *enter);
    // Counted up to 0 from below the run's end: no end to compare with,
    // which the 32-bit build read from memory for every pattern.
    for (ptrdiff_t i = from - run_end; i != 0; ++i) visit(static_cast<size_t>(run_end[i]));
    from = run_end;
    if (enter == enter_end) break;
    const size_t q = static_cast<size_t>(*enter++);
    if (take(q)) visit(q);
  }
}

// The take of a pass over a visit list: a pattern that joins the list in
// this call, which is then marked as joined.
auto Joins(uint8_t* pattern_flags) {
  return [pattern_flags](size_t q) ZODOROROV_ALWAYS_INLINE {
    if ((pattern_flags[q] & TPatternFlags::kEntering) == 0) return false;
    pattern_flags[q] = static_cast<uint8_t>(pattern_flags[q] & ~TPatternFlags::kEntering);
    return true;
  };
}

// One call of the signal pass over the lists of d: the sizes, the signals
// and the choice it reads, as references for the call's length.
struct TPass : TPatternFlags {
  TPass(const TSizes& sizes, double decay, TPassChoice choice, TLearned& state, TDerived& d)
      : Size(sizes),
        State(state),
        Derived(d),
        Decay(decay),
        SettledPassLimit(choice.SettledPassLimit),
        Sums(choice.Sums) {}

  void Run(TSignalTotals* totals);
  bool MostlySettled(int32_t h) const;
  template <class Kernel, bool CountUnmoved>
  TSignalTotals FusedPass(int32_t h);
  template <class Kernel>
  int32_t StepMoving(int32_t h, const int32_t* enter, const int32_t* enter_end);
  template <class Kernel>
  TSignalTotals SumListed(int32_t h, const int32_t* enter, const int32_t* enter_end);
  template <class Kernel>
  void SumUnchanged(const int32_t* horizons, int32_t count, TSignalTotals* totals) const;
  void SumUnchangedWide(const int32_t* order, int32_t count, TSignalTotals* totals) const;
  std::pair<const int32_t*, const int32_t*> TakeEntering(int32_t h);
  void KeepListValues(int32_t h);
  void RenewListValues(int32_t h);

  const TSizes Size;  // a copy: one load less for each of its reads
  TLearned& State;
  TDerived& Derived;
  const double Decay;
  const int32_t SettledPassLimit;
  const TSumKernel Sums;
};

}  // namespace

// The pass of each horizon, chosen here and nowhere else: where its moving
// patterns are few, only they take a step and the sums then run over the
// whole list; elsewhere one fused pass steps and sums every listed pattern,
// and every 16th call also counts the patterns it left unmoved, from which
// the next choice is made. Both leave the same signals and lists. The sums of
// the horizons whose lists stay as they are run two horizons side by side.
void TPass::Run(TSignalTotals* totals) {
  int32_t unchanged[ZODOROROV_MAX_HORIZONS];
  int32_t unchanged_count = 0;
  for (int32_t h = 0; h < Size.HorizonCount; ++h) {
    if (MostlySettled(h)) {
      const auto [enter, enter_end] = TakeEntering(h);
      Derived.Unmoved[h] = 0;  // the moving list is exact again
      const bool lists_change = StepMoving<TSignalKernel>(h, enter, enter_end) != 0;
      // The values of a list are cached where few of its patterns move (each
      // that moves costs about three times what its value saves the sums),
      // written out once with the list.
      const bool keep = !Derived.ListValues.empty() &&
                        int64_t{Derived.MovingCount[h]} * 8 < Derived.VisitCount[h];
      if (!keep) Derived.ValuesValid[h] = false;
      if (lists_change || (keep && !Derived.ValuesValid[h])) {
        totals[h] = SumListed<TSignalKernel>(h, enter, enter_end);
        if (keep) KeepListValues(h);
      } else {
        if (keep) RenewListValues(h);
        unchanged[unchanged_count++] = h;
      }
    } else if ((Derived.Updates & 15) == 0) {
      totals[h] = FusedPass<TSignalKernel, true>(h);
    } else {
      totals[h] = FusedPass<TSignalKernel, false>(h);
    }
  }
  SumUnchanged<TSignalKernel>(unchanged, unchanged_count, totals);
}

bool TPass::MostlySettled(int32_t h) const {
  const size_t i = static_cast<size_t>(h);
  // In 32 bits, which the 32-bit build multiplies without a call: a list
  // holds at most 2^15 patterns and the limit is at most 1001, so both
  // products stay below 2^26.
  static_assert(ZODOROROV_MAX_PATTERN_LENGTH <= 16, "lists of at most 2^15 patterns");
  const int32_t moving = Derived.MovingCount[i] - Derived.Unmoved[i];
  return moving * 1000 < (Derived.VisitCount[i] + 1) * SettledPassLimit;
}

// The patterns of horizon h that start to move in this call (see
// SumChangedPatterns): the range of ChangedPatterns they take.
std::pair<const int32_t*, const int32_t*> TPass::TakeEntering(int32_t h) {
  TDerived& d = Derived;
  const int32_t* const entering = d.ChangedPatterns.data();
  const int32_t* const begin = entering + d.EnteringNext;
  const int32_t* const end = std::lower_bound(begin, entering + d.EnteringCount,
                                              static_cast<int32_t>(Size.Pattern(h + 1, 0)));
  d.EnteringNext = static_cast<int32_t>(end - entering);
  return {begin, end};
}

// Steps and sums every listed pattern of horizon h in slot order: its visit
// list with the entering patterns merged in. A pattern whose signals are both
// +0 and that has no weight stays +0 and leaves the list; the others go to the
// list of the next call, and all of them move: the fused pass marks none
// settled, and those the settled pass marked move again first. With
// CountUnmoved it counts the patterns whose signals are unchanged to the bit.
template <class Kernel, bool CountUnmoved>
TSignalTotals TPass::FusedPass(int32_t h) {
  TDerived& d = Derived;
  // Held in locals: the stores into the signal arrays would otherwise make the
  // compiler read the fields again for every pattern.
  double* const idle_signal = State.IdleSignal.data();
  double* const armed_signal = State.ArmedSignal.data();
  const double* const terms = d.Terms.data();
  uint8_t* const pattern_flags = d.PatternFlags.data();
  Kernel kernel(Decay);

  const size_t first = Size.Pattern(h, 0);
  const int32_t* from = d.VisitLists[d.CurrentVisits[h]].data() + first;
  const int32_t* const from_end = from + d.VisitCount[h];
  if (d.MovingCount[h] != d.VisitCount[h]) {
    for (const int32_t* i = from; i != from_end; ++i) {
      pattern_flags[*i] = static_cast<uint8_t>(pattern_flags[*i] & ~kSettled);
    }
  }
  int32_t* const next = d.VisitLists[d.CurrentVisits[h] ^ 1].data() + first;
  auto [enter, enter_end] = TakeEntering(h);

  // Every pattern is written to the next list, and the end moves past those
  // that stay: one pointer less for the 32-bit build to keep.
  int32_t* end = next;
  int32_t unmoved = 0;
  auto visit = [&](size_t q) ZODOROROV_ALWAYS_INLINE {
    const uint8_t flags = pattern_flags[q];
    const unsigned found =
        kernel.template Visit<CountUnmoved>(idle_signal + q, armed_signal + q, terms + 2 * q);
    if (CountUnmoved) unmoved += (found & kSame) != 0;
    // Without a branch: whether a pattern stays follows no pattern.
    const bool stays = (found & kBothZero) != kBothZero || (flags & kWeighted) != 0;
    *end = static_cast<int32_t>(q);
    end += stays;
    if (!stays) pattern_flags[q] = static_cast<uint8_t>(flags & ~kListed);
  };
  // The list's runs between the entering patterns, each entering one in its
  // place; the others that start to move are in the list already.
  Merged(from, from_end, enter, enter_end, Joins(pattern_flags), visit);
  // The list written here is the one the next call reads.
  d.VisitCount[h] = static_cast<int32_t>(end - next);
  d.CurrentVisits[h] ^= 1;
  d.AllMove(h);
  if (CountUnmoved) d.Unmoved[h] = unmoved;
  return kernel.Totals();
}

// The moving list of horizon h with the patterns that start to move merged in
// (none of them is in it), in slot order: each takes its step, and stays in
// the list unless it settled or left the visit list. Returns how many
// patterns enter or leave the visit list.
template <class Kernel>
int32_t TPass::StepMoving(int32_t h, const int32_t* enter, const int32_t* const enter_end) {
  TDerived& d = Derived;
  double* const idle_signal = State.IdleSignal.data();
  double* const armed_signal = State.ArmedSignal.data();
  const double* const terms = d.Terms.data();
  uint8_t* const pattern_flags = d.PatternFlags.data();
  Kernel kernel(Decay);

  const size_t first = Size.Pattern(h, 0);
  const int32_t* from = d.Moving(Size, h);
  const int32_t* const from_end = from + d.MovingCount[h];
  int32_t* const next = d.MovingLists[d.CurrentMoving[h] ^ 1].data() + first;
  int32_t* moving = next;  // the end of the next list, as in FusedPass
  int32_t changes = 0;
  static_assert((kWeighted | kQueued | kListed | kSettled | kEntering) < 64, "six flag bits");
  static constexpr TStepOutcomes kOutcomes = StepOutcomes(kListed, kSettled, kWeighted, kEntering);
  auto step = [&](size_t q) ZODOROROV_ALWAYS_INLINE {
    const unsigned found = kernel.Step(idle_signal + q, armed_signal + q, terms + 2 * q);
    const uint8_t outcome = kOutcomes.at[pattern_flags[q] * 8u + found];
    pattern_flags[q] = static_cast<uint8_t>(outcome & (kStaysMoving - 1));
    // A branch, which the patterns of a list mostly take the same way, rather
    // than an end moved by the step's result: each next store would wait for
    // that result, division and all (medium 1.65 -> 1.58 us).
    if ((outcome & kStaysMoving) != 0) *moving++ = static_cast<int32_t>(q);
    changes += outcome >> 7;
  };
  // None of the patterns that start to move is in the moving list.
  Merged(
      from, from_end, enter, enter_end, [](size_t) { return true; }, step);
  d.MovingCount[h] = static_cast<int32_t>(moving - next);
  d.CurrentMoving[h] ^= 1;
  d.AllMoving[h] = false;
  return changes;
}

// The visit list of horizon h with its entering patterns merged in, in slot
// order: every pattern's signals add to the sums, and those still listed go
// to the list of the next call.
template <class Kernel>
TSignalTotals TPass::SumListed(int32_t h, const int32_t* enter, const int32_t* const enter_end) {
  TDerived& d = Derived;
  const double* const idle_signal = State.IdleSignal.data();
  const double* const armed_signal = State.ArmedSignal.data();
  uint8_t* const pattern_flags = d.PatternFlags.data();
  Kernel kernel(Decay);

  const size_t first = Size.Pattern(h, 0);
  const int32_t* from = d.VisitLists[d.CurrentVisits[h]].data() + first;
  const int32_t* const from_end = from + d.VisitCount[h];
  int32_t* const next = d.VisitLists[d.CurrentVisits[h] ^ 1].data() + first;
  int32_t* end = next;  // the end of the next list, as in FusedPass
  auto add = [&](size_t q) ZODOROROV_ALWAYS_INLINE {
    kernel.Add(idle_signal + q, armed_signal + q);
    *end = static_cast<int32_t>(q);
    end += (pattern_flags[q] & kListed) != 0;
  };
  Merged(from, from_end, enter, enter_end, Joins(pattern_flags), add);
  d.VisitCount[h] = static_cast<int32_t>(end - next);
  d.CurrentVisits[h] ^= 1;
  return kernel.Totals();
}

// Writes the values of horizon h's visit list, in list order, and each
// listed pattern's place in it.
void TPass::KeepListValues(int32_t h) {
  TDerived& d = Derived;
  const size_t first = Size.Pattern(h, 0);
  const int32_t* const list = d.VisitLists[d.CurrentVisits[h]].data() + first;
  double* const values = d.ListValues.data() + 2 * first;
  TDerived::TCounts& counts = d.ListCounts[h];
  counts = TDerived::TCounts();
  for (int32_t i = 0; i < d.VisitCount[h]; ++i) {
    const size_t q = static_cast<size_t>(list[i]);
    values[2 * i] = State.IdleSignal[q];
    values[2 * i + 1] = State.ArmedSignal[q];
    d.ListPlaces[q] = i;
    counts.Add(values + 2 * i, 1);
  }
  d.ValuesValid[h] = true;
}

// The cached values of the patterns of horizon h that moved in this call,
// when its visit list stays: those of its moving list (a pattern that settled
// is unchanged to the bit).
void TPass::RenewListValues(int32_t h) {
  TDerived& d = Derived;
  const int32_t* const moving = d.Moving(Size, h);
  const int32_t* const places = d.ListPlaces.data();
  const double* const idle_signal = State.IdleSignal.data();
  const double* const armed_signal = State.ArmedSignal.data();
  double* const values = d.ListValues.data() + 2 * Size.Pattern(h, 0);
  TSignalKernel kernel(Decay);
  for (int32_t i = 0; i < d.MovingCount[h]; ++i) {
    const size_t q = static_cast<size_t>(moving[i]);
    kernel.Renew(values + 2 * static_cast<size_t>(places[q]), idle_signal[q], armed_signal[q]);
  }
  const TSignalTotals changes = kernel.CountChanges();
  for (int lane = 0; lane < 2; ++lane) {
    d.ListCounts[h].Up[lane] += changes.UpCount[lane];
    d.ListCounts[h].Down[lane] += changes.DownCount[lane];
  }
}

// The sums of the given horizons, whose visit lists stay as they are: two
// horizons at a time side by side, so that their chains of additions overlap;
// each still adds its own list in slot order. Two lists' sums side by side
// hold twice the vector registers of one: the 8 of 32-bit x86 would spill
// them, and each addition would then wait on memory, so there (kSideBySide
// 1) each list is summed alone.
template <class Kernel>
void TPass::SumUnchanged(const int32_t* horizons, int32_t count, TSignalTotals* totals) const {
  if (count == 0) return;
  constexpr int32_t kSideBySide = sizeof(void*) >= 8 ? 2 : 1;
  const TDerived& d = Derived;
  const double* const idle_signal = State.IdleSignal.data();
  const double* const armed_signal = State.ArmedSignal.data();
  // The rest of one list from j on, two patterns a round (fewer loop steps,
  // the same order); add(sums, j) adds the list's j-th pattern. Where both
  // lists' values are cached they are read in one stream, otherwise each
  // pattern's signals through its index.
  auto sum_rest = [](Kernel& sums, int32_t j, int32_t n, auto&& add) {
    for (; j + 1 < n; j += 2) {
      add(sums, j);
      add(sums, j + 1);
    }
    if (j < n) add(sums, j);
  };
  auto sum_two = [&](Kernel& sums_a, Kernel& sums_b, int32_t count_a, int32_t count_b, auto&& add_a,
                     auto&& add_b) {
    const int32_t both = std::min(count_a, count_b);
    int32_t j = 0;
    for (; j < both; ++j) {
      add_a(sums_a, j);
      add_b(sums_b, j);
    }
    sum_rest(sums_a, j, count_a, add_a);
    sum_rest(sums_b, j, count_b, add_b);
  };
  // The longest lists side by side, so that little is left over when the
  // shorter of two ends.
  int32_t order[ZODOROROV_MAX_HORIZONS];
  for (int32_t i = 0; i < count; ++i) {
    int32_t at = i;
    for (; at > 0 && d.VisitCount[order[at - 1]] < d.VisitCount[horizons[i]]; --at) {
      order[at] = order[at - 1];
    }
    order[at] = horizons[i];
  }
  if (Sums != TSumKernel::kBaseline) {
    SumUnchangedWide(order, count, totals);
    return;
  }
  for (int32_t i = 0; i < count; i += kSideBySide) {
    const int32_t a = order[i];
    const int32_t b = kSideBySide == 2 && i + 1 < count ? order[i + 1] : a;
    const bool stream = d.ValuesValid[a] && d.ValuesValid[b];
    const int32_t* const list_a = d.VisitLists[d.CurrentVisits[a]].data() + Size.Pattern(a, 0);
    const int32_t* const list_b = d.VisitLists[d.CurrentVisits[b]].data() + Size.Pattern(b, 0);
    // Only cached values are there to point at: without room the array is empty.
    const double* const values_a = stream ? d.ListValues.data() + 2 * Size.Pattern(a, 0) : nullptr;
    const double* const values_b = stream ? d.ListValues.data() + 2 * Size.Pattern(b, 0) : nullptr;
    const int32_t count_a = d.VisitCount[a];
    const int32_t count_b = b != a ? d.VisitCount[b] : 0;
    {
      Kernel sums_a(Decay), sums_b(Decay);
      if (stream) {
        sum_two(
            sums_a, sums_b, count_a, count_b,
            [&](Kernel& k, int32_t j) ZODOROROV_ALWAYS_INLINE { k.AddValueSums(values_a + 2 * j); },
            [&](Kernel& k, int32_t j)
                ZODOROROV_ALWAYS_INLINE { k.AddValueSums(values_b + 2 * j); });
      } else {
        auto indexed = [&](const int32_t* list) {
          return [=](Kernel& k, int32_t j) ZODOROROV_ALWAYS_INLINE {
            const size_t p = static_cast<size_t>(list[j]);
            k.Add(idle_signal + p, armed_signal + p);
          };
        };
        sum_two(sums_a, sums_b, count_a, count_b, indexed(list_a), indexed(list_b));
      }
      totals[a] = sums_a.Totals();
      if (b != a) totals[b] = sums_b.Totals();
    }
    // The counts of cached values are renewed with them.
    if (stream) {
      for (const int32_t h : {a, b}) {
        for (int32_t lane = 0; lane < 2; ++lane) {
          totals[h].UpCount[lane] = d.ListCounts[h].Up[lane];
          totals[h].DownCount[lane] = d.ListCounts[h].Down[lane];
        }
      }
    }
  }
}

// The sums of the given horizons, longest list first, in the vector unit of
// Sums: those whose values are kept in one call, the others in another, each
// with all its lists side by side (up to four, in up to eight lanes), so that
// all their chains of additions overlap; each lane adds its own list in order.
void TPass::SumUnchangedWide(const int32_t* order, int32_t count, TSignalTotals* totals) const {
  static_assert(ZODOROROV_MAX_HORIZONS <= 4, "four lists side by side");
  const TDerived& d = Derived;
  const bool widest = Sums == TSumKernel::kAvx512;
  for (const bool stream : {true, false}) {
    TSumLists lists;
    int32_t horizon[4];
    for (int32_t i = 0; i < count; ++i) {
      const int32_t h = order[i];
      if (d.ValuesValid[h] != stream) continue;
      const int32_t n = lists.Count++;
      const size_t first = Size.Pattern(static_cast<size_t>(h), 0);
      horizon[n] = h;
      lists.Patterns[n] = d.VisitLists[d.CurrentVisits[h]].data() + first;
      // Only kept values are there to point at: without room the array is empty.
      if (stream) lists.Values[n] = d.ListValues.data() + 2 * first;
      lists.Length[n] = d.VisitCount[h];
    }
    if (lists.Count == 0) continue;
    TWideTotals wide;
    if (stream) {
      (widest ? SumValueListsAvx512 : SumValueListsAvx2)(lists, ZODOROROV_EPSILON, wide);
    } else {
      (widest ? SumListsAvx512 : SumListsAvx2)(State.IdleSignal.data(), State.ArmedSignal.data(),
                                               lists, ZODOROROV_EPSILON, wide);
    }
    for (int32_t n = 0; n < lists.Count; ++n) {
      const int32_t h = horizon[n];
      for (int32_t lane = 0; lane < 2; ++lane) {
        totals[h].Up[lane] = wide.Up[2 * n + lane];
        totals[h].Down[lane] = wide.Down[2 * n + lane];
        // The counts of kept values are kept with them.
        totals[h].UpCount[lane] = stream ? d.ListCounts[h].Up[lane] : wide.UpCount[2 * n + lane];
        totals[h].DownCount[lane] =
            stream ? d.ListCounts[h].Down[lane] : wide.DownCount[2 * n + lane];
      }
    }
  }
}

void TDerived::UnsettleAll(const TSizes& sizes) {
  for (int32_t h = 0; h < sizes.HorizonCount; ++h) AllMove(h);
  for (size_t q = 0; q < sizes.Patterns(); ++q) {
    PatternFlags[q] = static_cast<uint8_t>(PatternFlags[q] & ~kSettled);
  }
}

void TDerived::Allocate(const TSizes& sizes) {
  ArmedCells.Allocate(sizes.Cells());
  VisitLists[0].Allocate(sizes.Patterns());
  VisitLists[1].Allocate(sizes.Patterns());
  VisitCount.Allocate(static_cast<size_t>(sizes.HorizonCount));
  MovingLists[0].Allocate(sizes.Patterns());
  MovingLists[1].Allocate(sizes.Patterns());
  MovingCount.Allocate(static_cast<size_t>(sizes.HorizonCount));
  Terms.Allocate(2 * sizes.Patterns());
  // The list values cost 20 bytes a pattern, against 40 x L + 16 of the
  // learned arrays: from kListValueLevels levels on they keep all that is
  // derived within 15% of the arrays; below, the sums read through the lists.
  if (sizes.LevelCount >= kListValueLevels) {
    ListValues.Allocate(2 * sizes.Patterns());
    ListPlaces.Allocate(sizes.Patterns());
  }
  PatternFlags.Allocate(sizes.Patterns());
  ChangedPatterns.Allocate(sizes.Patterns());
}

size_t TDerived::Bytes() const {
  return ArmedCells.Bytes() + (VisitLists[0].size() + VisitLists[1].size()) * sizeof(int32_t) +
         VisitCount.size() * sizeof(int32_t) +
         (MovingLists[0].size() + MovingLists[1].size()) * sizeof(int32_t) +
         MovingCount.size() * sizeof(int32_t) + Terms.size() * sizeof(double) +
         ListValues.size() * sizeof(double) + ListPlaces.size() * sizeof(int32_t) +
         PatternFlags.size() * sizeof(uint8_t) + ChangedPatterns.size() * sizeof(int32_t);
}

void TBitSet::Clear() {
  if (!Words.empty()) std::memset(Words.data(), 0, Words.size() * sizeof(TWord));
  if (!Summary.empty()) std::memset(Summary.data(), 0, Summary.size() * sizeof(TWord));
}

void SignalPasses(const TSizes& sizes, double decay, TPassChoice choice, TLearned& state,
                  TDerived& d, TSignalTotals* totals) {
  TPass(sizes, decay, choice, state, d).Run(totals);
}
