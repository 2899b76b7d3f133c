#include "QAV.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "signal_sums.h"
#include "statefile.h"
#include "statefile_name.h"

#ifdef __SSE2__
#  include <emmintrin.h>
#endif

TQAV::TWait::TWait(double threshold) {
  if (!(threshold < 9223372036854775808.0)) return;  // never, also for a NaN
  if (threshold < -9223372036854775808.0) {
    always = true;
    return;
  }
  floor = static_cast<int64_t>(std::floor(threshold));
}

namespace {

// Difference of two stamps as a 64-bit integer; wraps like the hardware
// instead of overflowing (only edited state files reach that far).
int64_t Elapsed(int64_t now, int64_t then) {
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

// A score survives only while it is at least Epsilon: a negative score and a
// NaN are flushed as well.
double Flush(double score) { return score >= ZODOROROV_EPSILON ? score : 0.0; }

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

}  // namespace

// The up and down sums of the signals of one horizon and how many patterns
// add to each; [0] idle, [1] armed. Zero when value-initialised ({}); left
// as it is otherwise, for the array that every pass fills.
struct TSignalTotals {
  double Up[2], Down[2];
  int64_t UpCount[2], DownCount[2];
};

TQAV::TQAV(double ValueUnit, const TSizes& sizes, int32_t ResetOnLoad, int32_t PersistFlag,
           const std::string& DataDir) {
  Unit = ValueUnit;
  Size = TSizes::Clamped(sizes);

  // Also refuses a ValueUnit that is not a number.
  if (!(Unit > ZODOROROV_EPSILON)) return;

  Filter = std::make_unique<TMedFilter>(Size.FilterWindow);
  Size.PatternCount = int32_t{1} << (Size.PatternLength - 1);
  State.Allocate(Size);
  Scratch.Allocate(Size);
  // What the update step derives from the arrays, sized once here as well.
  Derived.Allocate(Size);

  if (PersistFlag > 0) {
    File = std::make_unique<TStateFile>(DataDir, Size);
    Loaded = File->Open(Size, State, ResetOnLoad != 0, Changes);
    Last = Loaded;
  }

  RebuildDerived();
  WideSums = HasWideSums();
  Phase = TPhase::kNoParams;
}

TQAV::~TQAV() {
  try {
    SaveAtExit();
  } catch (...) {
    // A save that cannot run is ignored here, like one that cannot create its file.
  }
}

TStateOutcome TQAV::SaveAtExit() {
  if (!Ready() || File == nullptr || ExitSaved) return TStateOutcome{};
  ExitSaved = true;
  Last = File->SaveAtExit(Size, State, Changes);
  return Last;
}

const std::string& TQAV::StateFilePath() const {
  static const std::string none;
  return File != nullptr ? File->Path() : none;
}

size_t TSizes::Count(TExtent e) const {
  const size_t N = static_cast<size_t>(LevelCount);
  switch (e) {
    case TExtent::kCells:
      return Cells();
    case TExtent::kPatterns:
      return Patterns();
    case TExtent::kLevelHistories:
      return N * static_cast<size_t>(PatternLength);
    case TExtent::kLevels:
      return N;
    case TExtent::kHorizons:
      break;
  }
  return static_cast<size_t>(HorizonCount);
}

namespace {
// Sizes every array of a TLearned or a TScratch by its extent, in its list's order.
template <class T>
void AllocateArrays(T& arrays, const TSizes& sizes) {
  T::ForEachArray(
      [&](auto kind, auto member) { (arrays.*member).Allocate(sizes.Count(kind.kExtent)); });
}
}  // namespace

void TLearned::Allocate(const TSizes& sizes) { AllocateArrays(*this, sizes); }

void TScratch::Allocate(const TSizes& sizes) { AllocateArrays(*this, sizes); }

void TQAV::TDerived::Allocate(const TSizes& sizes) {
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

size_t TQAV::TDerived::Bytes() const {
  return ArmedCells.Bytes() + (VisitLists[0].size() + VisitLists[1].size()) * sizeof(int32_t) +
         VisitCount.size() * sizeof(int32_t) +
         (MovingLists[0].size() + MovingLists[1].size()) * sizeof(int32_t) +
         MovingCount.size() * sizeof(int32_t) + Terms.size() * sizeof(double) +
         ListValues.size() * sizeof(double) + ListPlaces.size() * sizeof(int32_t) +
         PatternFlags.size() * sizeof(uint8_t) + ChangedPatterns.size() * sizeof(int32_t);
}

void TQAV::TDerived::HitsChanged(int32_t before, int32_t after) {
  if (before > 0) {
    --HitCells;
    HitTotal -= before;
  }
  if (after > 0) {
    ++HitCells;
    HitTotal += after;
  }
}

int32_t TQAV::SetParams(const TParams& given) {
  if (!Ready()) return 0;

  const TParams p = TParams::Clamped(given);
  // The pattern sums depend on MinHits and ProbThreshold.
  const bool resum = p.MinHits != Param.MinHits || !SameBits(p.ProbThreshold, Param.ProbThreshold);
  // A settled signal is at the fixed point of one decay only.
  const bool unsettle = !SameBits(p.SignalDecay, Param.SignalDecay);
  Param = p;
  for (int32_t h = 0; h < Size.HorizonCount; ++h) {
    const double horizon = static_cast<double>(h + 1);
    Waits.Arm[h] = TWait(horizon * Param.ArmDelay * 60.0);
    Waits.Resolve[h] = TWait(horizon * Param.ResolveDelay * 60.0);
    // (h + 1) x MoveStep is below 2^34, so the product of doubles is exact.
    Waits.Move[h] = horizon * static_cast<double>(Param.MoveStep);
    Waits.MoveUnits[h] = Unit * Waits.Move[h];
  }
  for (int32_t l = 0; l < Size.LevelCount; ++l) {
    Levels.Threshold[l] = static_cast<double>(l + 1) * Param.LevelStep;
    Levels.Shift[l] = (Levels.Threshold[l] - Param.LevelOffset) * Unit;
  }
  Levels.Offset = Param.LevelOffset * Unit;
  if (resum) {
    RebuildDerived();
  } else if (unsettle) {
    UnsettleAll();
  }

  Phase = TPhase::kRunning;
  return Size.PatternCount;
}

int32_t TQAV::ProcessSample(bool UseFiltered, int64_t Time, double Value) {
  if (!ParamsSet()) return ZODOROROV_NO_PARAMS;
  ++Changes;
  State.LastTime = Time;
  // The filter sees every accepted sample, whichever value the model uses.
  const double filtered = Filter->Filter(Value);
  const double v = UseFiltered ? filtered : Value;
  return Compute(v);
}

int32_t TQAV::Compute(double v) {
  if (!DerivedValid) RebuildDerived();
  LearnLevels(v);
  return Aggregate();
}

// The learning pass, level by level. Most samples move no level far enough
// to touch its cells, so this loop keeps only the two comparisons of each
// level and leaves the rest to LevelMoved.
void TQAV::LearnLevels(double v) {
  const TLevelLimits& limits = Levels;
  const size_t L = static_cast<size_t>(Size.PatternLength);
  const int32_t N = Size.LevelCount;
  TLearned& s = State;
  double* history = s.History.data();
  double* const last = s.LastLevelValue.data();
  double* const threshold = Scratch.LevelThreshold.data();
  for (int32_t l = 0; l < N; ++l, history += L) {
    threshold[l] = limits.Threshold[l];
    // Only moves strictly above the level's threshold enter its history.
    if (std::fabs(v - history[0]) > limits.Shift[l]) {
      for (size_t j = L - 1; j > 0; --j) history[j] = history[j - 1];
      history[0] = v;
    }
    if (std::fabs(history[0] - last[l]) > limits.Offset) LevelMoved(l, v);
    last[l] = history[0];
  }
}

// Level l stands away from its last value: the cell of its pattern arms in
// every horizon that waited long enough, and its armed cells that waited long
// enough resolve.
void TQAV::LevelMoved(int32_t l, double v) {
  const TWaits& waits = Waits;
  const int32_t H = Size.HorizonCount;
  const size_t L = static_cast<size_t>(Size.PatternLength);
  const size_t P = static_cast<size_t>(Size.PatternCount);
  const TParams& param = Param;
  TLearned& s = State;
  const double* const history = &s.History[L * static_cast<size_t>(l)];
  int32_t* const rise = &Scratch.RiseBits[L * static_cast<size_t>(l)];

  // A flag is 1 when the newer of two neighbours is the higher one (or either
  // is a NaN). The last flag is never set here, but it is part of the code.
  int32_t code = 0;
  for (size_t j = 0; j + 1 < L; ++j) {
    const int32_t r = history[j + 1] >= history[j] ? 0 : 1;
    rise[j] = r;
    code += r << j;
  }
  code += rise[L - 1] << (L - 1);
  // Codes 0 and 1 share slot 0; every other code uses the slot one below it.
  const int32_t slot = code > 0 ? code - 1 : 0;

  for (int32_t h = 0; h < H; ++h) {
    const size_t k = Size.Cell(h, l, slot);
    if (s.Armed[k] == 0 && waits.Arm[h].ExceededBy(Elapsed(s.LastTime, s.ArmTime[k]))) {
      s.ArmTime[k] = s.LastTime;
      s.ArmValue[k] = v;
      s.Armed[k] = 1;
      Derived.ArmedCells.Set(k);
      // The armed/idle split matters only to a cell that adds to the sums.
      if (AddsToSums(s.Hits[k])) PatternChanged(h, slot);
    }
  }

  for (int32_t h = 0; h < H; ++h) {
    Scratch.MoveThreshold[h] = waits.Move[h];
    const TWait resolve_wait = waits.Resolve[h];
    const double m = waits.MoveUnits[h];
    const size_t first = Size.Cell(h, l, 0);
    // Only cells whose Armed is exactly 1 are looked at, in slot order.
    Derived.ArmedCells.ForEach(first, first + P, [&](size_t k) ZODOROROV_ALWAYS_INLINE {
      const double d = v - s.ArmValue[k];
      const double e = -d;
      if (!resolve_wait.ExceededBy(Elapsed(s.LastTime, s.ArmTime[k]))) return;
      const int32_t hits = s.Hits[k];
      // Up and down count a hit (capped), a no-move outcome with DecayIdle
      // takes one away (floored at 0).
      int64_t new_hits;
      if (d > m) {
        s.UpScore[k] = s.UpScore[k] / param.ScoreDecay + d;
        s.DownScore[k] = Flush(s.DownScore[k] / param.ScoreDecay);
        new_hits = std::min<int64_t>(int64_t{hits} + 1, ZODOROROV_MAX_HITS);
      } else if (e > m) {
        s.DownScore[k] = s.DownScore[k] / param.ScoreDecay + e;
        s.UpScore[k] = Flush(s.UpScore[k] / param.ScoreDecay);
        new_hits = std::min<int64_t>(int64_t{hits} + 1, ZODOROROV_MAX_HITS);
      } else if (param.DecayIdle != 0) {
        s.UpScore[k] = Flush(s.UpScore[k] / param.ScoreDecay);
        s.DownScore[k] = Flush(s.DownScore[k] / param.ScoreDecay);
        new_hits = std::max<int64_t>(int64_t{hits} - 1, 0);
      } else {
        return;  // the cell stays armed with its time and value
      }
      // A resolved cell is disarmed at the time of its outcome.
      s.ArmTime[k] = s.LastTime;
      s.Armed[k] = 0;
      s.Hits[k] = static_cast<int32_t>(new_hits);
      Derived.ArmedCells.Reset(k);
      Derived.HitsChanged(hits, s.Hits[k]);
      // A cell that adds to the sums neither before nor after changes none.
      if (AddsToSums(hits) || AddsToSums(s.Hits[k])) {
        PatternChanged(h, static_cast<int32_t>(k - first));
      }
    });
  }
}

void TQAV::PatternChanged(int32_t h, int32_t p) {
  const size_t q = Size.Pattern(h, p);
  if (Derived.PatternFlags[q] & kQueued) return;
  Derived.PatternFlags[q] |= kQueued;
  Derived.ChangedPatterns[static_cast<size_t>(Derived.ChangedCount++)] = static_cast<int32_t>(q);
}

// The arrays and parameters a cell's part in the sums reads, as locals of the
// loop that sums cells, so that they stay in registers while it runs.
struct TQAV::TCells {
  explicit TCells(const TQAV& m)
      : Hits(m.State.Hits.data()),
        Armed(m.State.Armed.data()),
        UpScore(m.State.UpScore.data()),
        DownScore(m.State.DownScore.data()),
        ProbThreshold(m.Param.ProbThreshold),
        MinHits(m.Param.MinHits) {}
  const int32_t* Hits;
  const int32_t* Armed;
  const double* UpScore;
  const double* DownScore;
  double ProbThreshold;
  int32_t MinHits;
};

ZODOROROV_HOT void TQAV::AddCell(const TCells& c, size_t k, TLevelSums& sums) {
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

ZODOROROV_HOT void TQAV::SetTerms(size_t q, const TLevelSums& sums, TDerived& d) {
  uint8_t flags = d.PatternFlags[q] & static_cast<uint8_t>(~kWeighted);
  d.Terms[2 * q] = kNoTerm;
  d.Terms[2 * q + 1] = kNoTerm;
  if (sums.IdleWeight > 0) {
    d.Terms[2 * q] = sums.IdleSum / sums.IdleWeight;
    flags |= kIdleWeighted;
  }
  if (sums.ArmedWeight > 0) {
    d.Terms[2 * q + 1] = sums.ArmedSum / sums.ArmedWeight;
    flags |= kArmedWeighted;
  }
  d.PatternFlags[q] = flags;
}

void TQAV::SumPattern(size_t q, TDerived& d) const {
  const size_t P = static_cast<size_t>(Size.PatternCount);
  const size_t levels = static_cast<size_t>(Size.LevelCount);
  const TCells cells(*this);
  TLevelSums sums;
  // The pattern's cells are P apart, level after level; P is a power of 2,
  // so its horizon and slot come without a division.
  const unsigned slot_bits = static_cast<unsigned>(Size.PatternLength - 1);
  size_t k = Size.Cell(q >> slot_bits, 0, q & (P - 1));
  for (size_t l = 0; l < levels; ++l, k += P) AddCell(cells, k, sums);
  SetTerms(q, sums, d);
}

void TQAV::BuildDerived(TDerived& d) const {
  const TLearned& s = State;
  const size_t P = static_cast<size_t>(Size.PatternCount);
  d.ArmedCells.Clear();
  d.HitTotal = 0;
  d.HitCells = 0;
  // A block of slots at a time, level-outer within it, so that the cells are
  // read in runs in memory order; each pattern still adds its levels in level
  // order, as SumPattern does.
  constexpr size_t kBlock = 64;
  TLevelSums sums[kBlock];
  const TCells cells(*this);
  for (size_t h = 0; h < static_cast<size_t>(Size.HorizonCount); ++h) {
    int32_t* const list = d.VisitLists[d.CurrentVisits[h]].data() + Size.Pattern(h, 0);
    int32_t listed = 0;
    for (size_t block = 0; block < P; block += kBlock) {
      const size_t n = std::min(kBlock, P - block);
      for (size_t i = 0; i < n; ++i) sums[i] = TLevelSums();
      for (size_t l = 0; l < static_cast<size_t>(Size.LevelCount); ++l) {
        const size_t first = Size.Cell(h, l, block);
        for (size_t i = 0; i < n; ++i) {
          const size_t k = first + i;
          if (s.Armed[k] == 1) d.ArmedCells.Set(k);
          d.HitsChanged(0, s.Hits[k]);
          AddCell(cells, k, sums[i]);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const size_t q = Size.Pattern(h, block + i);
        d.PatternFlags[q] = 0;
        SetTerms(q, sums[i], d);
        const bool weighted = (d.PatternFlags[q] & kWeighted) != 0;
        if (NeedsVisit(s.IdleSignal[q], s.ArmedSignal[q], weighted)) {
          // Nothing is settled until its next step shows it.
          d.PatternFlags[q] |= kListed;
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

// The aggregation: patterns whose cells changed are summed again, then per
// horizon every signal that needs a visit is decayed, renewed and counted, and
// the totals become the outputs.
int32_t TQAV::Aggregate() {
  SumChangedPatterns();
  TSignalTotals totals[ZODOROROV_MAX_HORIZONS];
  SignalPasses(totals);
  for (int32_t h = 0; h < Size.HorizonCount; ++h) WriteOutputs(h, totals[h]);
  ++Derived.Updates;
  return MeanHits();
}

// Patterns that start to move are kept at the front of ChangedPatterns, in
// slot order, for the signal pass: those that gain a weight and are not in
// their visit list enter it (marked kEntering), and settled ones move again,
// since their terms may have changed.
void TQAV::SumChangedPatterns() {
  TDerived& d = Derived;
  int32_t* const entering = d.ChangedPatterns.data();
  int32_t count = 0;
  for (int32_t i = 0; i < d.ChangedCount; ++i) {
    const size_t q = static_cast<size_t>(d.ChangedPatterns[static_cast<size_t>(i)]);
    d.PatternFlags[q] &= static_cast<uint8_t>(~kQueued);
    SumPattern(q, d);
    const uint8_t flags = d.PatternFlags[q];
    if ((flags & kListed) != 0) {
      if ((flags & kSettled) == 0) continue;  // already in its moving list
      d.PatternFlags[q] = static_cast<uint8_t>(flags & ~kSettled);
    } else if ((flags & kWeighted) != 0) {
      d.PatternFlags[q] = static_cast<uint8_t>(flags | kListed | kEntering);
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

// The norm that scales the up and down sums of one kind of signal.
double Norm(int32_t mode, double up, double down) {
  if (mode == ZODOROROV_NORM_EUCLIDEAN) return std::sqrt(up * up + down * down);
  return up + std::fabs(down);
}

// One step of the signal pass on one pattern: each signal is divided by the
// decay, its term added (kNoTerm where the weight is 0, which adds nothing),
// and flushed below the epsilon; a signal then counts as up when it is above the epsilon and as
// down when it is below minus the epsilon (a NaN counts nothing). The sums add
// in slot order; a signal that does not count adds +0, which changes no sum
// (an up sum is +0 or positive, a down sum +0 or negative). Both kernels below
// give the same bits. Step takes the step alone, Add adds a pattern's signals
// to the sums, Visit does both.

// What Step found, a number below 8: bit 0, both signals kept their bits;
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
  // Writes a moved pattern's signals over its kept pair, and counts what that
  // changes in the kept counts; CountChanges gives the sum of the changes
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
    const TPairMask kept = renewed & ~small;
    const TPair value = (TPair)(kept);
    *idle_signal = value[0];
    *armed_signal = value[1];
    // A lane that is not flushed is not +0: it is at least the epsilon in
    // magnitude, or a NaN, which is never small.
    found = NegativeLanes(small) << 1;
    if (kFindSame) found |= AllZero(kept ^ (TPairMask)(signal)) ? kSame : 0;
    return kept;
  }
  ZODOROROV_ALWAYS_INLINE void AddPair(TPairMask kept) {
    const TPair epsilon2 = {ZODOROROV_EPSILON, ZODOROROV_EPSILON};
    const TPair minus_epsilon2 = {-ZODOROROV_EPSILON, -ZODOROROV_EPSILON};
    const TPair value = (TPair)(kept);
    const TPairMask rises = (TPairMask)(value > epsilon2);
    const TPairMask falls = (TPairMask)(value < minus_epsilon2);
    up2 += (TPair)(kept & rises);
    down2 += (TPair)(kept & falls);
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
// is above 0, settled while listed and both signals kept their bits), then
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

// The pass of each horizon, chosen here and nowhere else: where its moving
// patterns are few, only they take a step and the sums then run over the
// whole list; elsewhere one fused pass steps and sums every listed pattern,
// and every 16th call also counts the patterns it left unmoved, from which
// the next choice is made. Both leave the same signals and lists. The sums of
// the horizons whose lists stay as they are run two horizons side by side.
void TQAV::SignalPasses(TSignalTotals* totals) {
  int32_t unchanged[ZODOROROV_MAX_HORIZONS];
  int32_t unchanged_count = 0;
  for (int32_t h = 0; h < Size.HorizonCount; ++h) {
    if (MostlySettled(h)) {
      const auto [enter, enter_end] = TakeEntering(h);
      Derived.Unmoved[h] = 0;  // the moving list is exact again
      const bool lists_change = StepMoving<TSignalKernel>(h, enter, enter_end) != 0;
      // The values of a list are kept where few of its patterns move (each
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

bool TQAV::MostlySettled(int32_t h) const {
  const size_t i = static_cast<size_t>(h);
  const int64_t moving = int64_t{Derived.MovingCount[i]} - Derived.Unmoved[i];
  return moving * 1000 < (int64_t{Derived.VisitCount[i]} + 1) * SettledPassLimit;
}

// The patterns of horizon h that start to move in this call (see
// SumChangedPatterns): the range of ChangedPatterns they take.
std::pair<const int32_t*, const int32_t*> TQAV::TakeEntering(int32_t h) {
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
// CountUnmoved it counts the patterns whose signals kept their bits.
template <class Kernel, bool CountUnmoved>
TSignalTotals TQAV::FusedPass(int32_t h) {
  TDerived& d = Derived;
  // Held in locals: the stores into the signal arrays would otherwise make the
  // compiler read the fields again for every pattern.
  double* const idle_signal = State.IdleSignal.data();
  double* const armed_signal = State.ArmedSignal.data();
  const double* const terms = d.Terms.data();
  uint8_t* const pattern_flags = d.PatternFlags.data();
  Kernel kernel(Param.SignalDecay);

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
  int32_t* kept = next;
  int32_t unmoved = 0;
  auto visit = [&](size_t q) ZODOROROV_ALWAYS_INLINE {
    const uint8_t flags = pattern_flags[q];
    const unsigned found =
        kernel.template Visit<CountUnmoved>(idle_signal + q, armed_signal + q, terms + 2 * q);
    if (CountUnmoved) unmoved += (found & kSame) != 0;
    // Without a branch: whether a pattern stays follows no pattern.
    const bool stays = (found & kBothZero) != kBothZero || (flags & kWeighted) != 0;
    *kept = static_cast<int32_t>(q);
    kept += stays;
    if (!stays) pattern_flags[q] = static_cast<uint8_t>(flags & ~kListed);
  };
  // The list's runs between the entering patterns, each entering one in its
  // place; the others that start to move are in the list already.
  for (;;) {
    const int32_t* const run_end =
        enter == enter_end ? from_end : std::lower_bound(from, from_end, *enter);
    // Counted up to 0 from below the run's end: no end to compare with,
    // which the 32-bit build read from memory for every pattern.
    for (ptrdiff_t i = from - run_end; i != 0; ++i) visit(static_cast<size_t>(run_end[i]));
    from = run_end;
    if (enter == enter_end) break;
    const size_t q = static_cast<size_t>(*enter++);
    if ((pattern_flags[q] & kEntering) == 0) continue;
    pattern_flags[q] = static_cast<uint8_t>(pattern_flags[q] & ~kEntering);
    visit(q);
  }
  // The list written here is the one the next call reads.
  d.VisitCount[h] = static_cast<int32_t>(kept - next);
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
int32_t TQAV::StepMoving(int32_t h, const int32_t* enter, const int32_t* const enter_end) {
  TDerived& d = Derived;
  double* const idle_signal = State.IdleSignal.data();
  double* const armed_signal = State.ArmedSignal.data();
  const double* const terms = d.Terms.data();
  uint8_t* const pattern_flags = d.PatternFlags.data();
  Kernel kernel(Param.SignalDecay);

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
    *moving = static_cast<int32_t>(q);
    moving += (outcome & kStaysMoving) != 0;
    changes += outcome >> 7;
  };
  for (;;) {
    const int32_t* const run_end =
        enter == enter_end ? from_end : std::lower_bound(from, from_end, *enter);
    for (; from != run_end; ++from) step(static_cast<size_t>(*from));
    if (enter == enter_end) break;
    step(static_cast<size_t>(*enter++));
  }
  d.MovingCount[h] = static_cast<int32_t>(moving - next);
  d.CurrentMoving[h] ^= 1;
  d.AllMoving[h] = false;
  return changes;
}

// The visit list of horizon h with its entering patterns merged in, in slot
// order: every pattern's signals add to the sums, and those still listed go
// to the list of the next call.
template <class Kernel>
TSignalTotals TQAV::SumListed(int32_t h, const int32_t* enter, const int32_t* const enter_end) {
  TDerived& d = Derived;
  const double* const idle_signal = State.IdleSignal.data();
  const double* const armed_signal = State.ArmedSignal.data();
  uint8_t* const pattern_flags = d.PatternFlags.data();
  Kernel kernel(Param.SignalDecay);

  const size_t first = Size.Pattern(h, 0);
  const int32_t* from = d.VisitLists[d.CurrentVisits[h]].data() + first;
  const int32_t* const from_end = from + d.VisitCount[h];
  int32_t* const next = d.VisitLists[d.CurrentVisits[h] ^ 1].data() + first;
  int32_t* kept = next;  // the end of the next list, as in FusedPass
  auto add = [&](size_t q) ZODOROROV_ALWAYS_INLINE {
    kernel.Add(idle_signal + q, armed_signal + q);
    *kept = static_cast<int32_t>(q);
    kept += (pattern_flags[q] & kListed) != 0;
  };
  for (;;) {
    const int32_t* const run_end =
        enter == enter_end ? from_end : std::lower_bound(from, from_end, *enter);
    for (; from != run_end; ++from) add(static_cast<size_t>(*from));
    if (enter == enter_end) break;
    const size_t q = static_cast<size_t>(*enter++);
    if ((pattern_flags[q] & kEntering) == 0) continue;
    pattern_flags[q] = static_cast<uint8_t>(pattern_flags[q] & ~kEntering);
    add(q);
  }
  d.VisitCount[h] = static_cast<int32_t>(kept - next);
  d.CurrentVisits[h] ^= 1;
  return kernel.Totals();
}

// Writes the values of horizon h's visit list, in list order, and each
// listed pattern's place in it.
void TQAV::KeepListValues(int32_t h) {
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

// The kept values of the patterns of horizon h that moved in this call, when
// its visit list stays: those of its moving list (a pattern that settled kept
// its bits).
void TQAV::RenewListValues(int32_t h) {
  TDerived& d = Derived;
  const int32_t* const moving = d.Moving(Size, h);
  const int32_t* const places = d.ListPlaces.data();
  const double* const idle_signal = State.IdleSignal.data();
  const double* const armed_signal = State.ArmedSignal.data();
  double* const values = d.ListValues.data() + 2 * Size.Pattern(h, 0);
  TSignalKernel kernel(Param.SignalDecay);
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
void TQAV::SumUnchanged(const int32_t* horizons, int32_t count, TSignalTotals* totals) const {
  constexpr int32_t kSideBySide = sizeof(void*) >= 8 ? 2 : 1;
  const TDerived& d = Derived;
  const double* const idle_signal = State.IdleSignal.data();
  const double* const armed_signal = State.ArmedSignal.data();
  // The rest of one list from j on, two patterns a round (fewer loop steps,
  // the same order); add(sums, j) adds the list's j-th pattern. Where both
  // lists' values are kept they are read in one stream, otherwise each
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
  for (int32_t i = 0; i < count; i += kSideBySide) {
    const int32_t a = order[i];
    const int32_t b = kSideBySide == 2 && i + 1 < count ? order[i + 1] : a;
    const bool stream = d.ValuesValid[a] && d.ValuesValid[b];
    const int32_t* const list_a = d.VisitLists[d.CurrentVisits[a]].data() + Size.Pattern(a, 0);
    const int32_t* const list_b = d.VisitLists[d.CurrentVisits[b]].data() + Size.Pattern(b, 0);
    // Only kept values are there to point at: without room the array is empty.
    const double* const values_a = stream ? d.ListValues.data() + 2 * Size.Pattern(a, 0) : nullptr;
    const double* const values_b = stream ? d.ListValues.data() + 2 * Size.Pattern(b, 0) : nullptr;
    const int32_t count_a = d.VisitCount[a];
    const int32_t count_b = b != a ? d.VisitCount[b] : 0;
    if (WideSums) {
      // The same operations in the same order, in 256-bit vectors.
      TWideTotals wide;
      if (stream) {
        SumTwoValueListsWide(values_a, count_a, values_b, count_b, ZODOROROV_EPSILON, wide);
      } else {
        SumTwoListsWide(idle_signal, armed_signal, ZODOROROV_EPSILON, list_a, count_a, list_b,
                        count_b, wide);
      }
      for (int32_t lane = 0; lane < 2; ++lane) {
        totals[a].Up[lane] = wide.Up[lane];
        totals[a].Down[lane] = wide.Down[lane];
        totals[a].UpCount[lane] = wide.UpCount[lane];
        totals[a].DownCount[lane] = wide.DownCount[lane];
        if (b == a) continue;
        totals[b].Up[lane] = wide.Up[2 + lane];
        totals[b].Down[lane] = wide.Down[2 + lane];
        totals[b].UpCount[lane] = wide.UpCount[2 + lane];
        totals[b].DownCount[lane] = wide.DownCount[2 + lane];
      }
    } else {
      Kernel sums_a(Param.SignalDecay), sums_b(Param.SignalDecay);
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
    // The counts of kept values are kept with them.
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

void TQAV::UnsettleAll() {
  TDerived& d = Derived;
  for (int32_t h = 0; h < Size.HorizonCount; ++h) d.AllMove(h);
  for (size_t q = 0; q < Size.Patterns(); ++q) {
    d.PatternFlags[q] = static_cast<uint8_t>(d.PatternFlags[q] & ~kSettled);
  }
}

ZODOROROV_HOT void TQAV::WriteOutputs(int32_t h, const TSignalTotals& t) {
  const double patterns = static_cast<double>(Size.PatternCount);
  TOutputs& out = Scratch.Outputs[static_cast<size_t>(h)];
  // Lane 0 is idle, lane 1 armed.
  static constexpr int32_t kUpSum[2] = {ZODOROROV_IDLE_UP_SUM, ZODOROROV_ARMED_UP_SUM};
  static constexpr int32_t kUpShare[2] = {ZODOROROV_IDLE_UP_SHARE, ZODOROROV_ARMED_UP_SHARE};
  static constexpr int32_t kDownSum[2] = {ZODOROROV_IDLE_DOWN_SUM, ZODOROROV_ARMED_DOWN_SUM};
  static constexpr int32_t kDownShare[2] = {ZODOROROV_IDLE_DOWN_SHARE, ZODOROROV_ARMED_DOWN_SHARE};
  for (int lane = 0; lane < 2; ++lane) {
    double up = t.Up[lane];
    double down = t.Down[lane];
    const double norm = Norm(Param.NormMode, up, down);
    if (norm > ZODOROROV_EPSILON) {
      up = up / norm;
      down = -down / norm;
    }
    out[kUpSum[lane]] = up;
    out[kDownSum[lane]] = down;
    // The counts are integers of at most 2^15, exact as doubles too; taken
    // through 32 bits, which the 32-bit build converts without the x87.
    const int32_t up_count = static_cast<int32_t>(t.UpCount[lane]);
    const int32_t down_count = static_cast<int32_t>(t.DownCount[lane]);
    out[kUpShare[lane]] = static_cast<double>(up_count) / patterns;
    // A down share counts down from +0 and is negated before its division:
    // with no count that is -0, which must stay -0.
    out[kDownShare[lane]] = (down_count > 0 ? static_cast<double>(down_count) : -0.0) / patterns;
  }
}

// Floor of the mean hit count over every cell with hits; 64-bit, since the
// total of a large model can pass 2^31.
int32_t TQAV::MeanHits() const {
  const int64_t total = Derived.HitTotal;
  const int64_t cells = Derived.HitCells;
  if (cells <= 0) return 0;
  // Every counted cell has a hit, so cells <= total: while the total fits in
  // 32 bits the quotient is the same in 32 bits, where the 32-bit build needs
  // no call for a 64-bit division.
  if (total <= INT32_MAX) return static_cast<int32_t>(total) / static_cast<int32_t>(cells);
  return static_cast<int32_t>(total / cells);
}

size_t TQAV::DerivedBytes() const { return Derived.Bytes(); }

void TBitSet::Clear() {
  if (!Words.empty()) std::memset(Words.data(), 0, Words.size() * sizeof(uint64_t));
  if (!Summary.empty()) std::memset(Summary.data(), 0, Summary.size() * sizeof(uint64_t));
}

double TQAV::GetOutput(int32_t type, int32_t index) const {
  if (!ParamsSet()) return ZODOROROV_OUT_NO_PARAMS;
  if (type < 0) return ZODOROROV_OUT_TYPE_LOW;
  if (type >= ZODOROROV_OUTPUT_COUNT) return ZODOROROV_OUT_TYPE_HIGH;
  if (index < 0) return ZODOROROV_OUT_INDEX_LOW;
  if (index >= Size.HorizonCount) return ZODOROROV_OUT_INDEX_HIGH;
  return Scratch.Outputs[static_cast<size_t>(index)][type];
}

int32_t TQAV::DataFileOp(int32_t mode, int32_t ResetFlag) {
  if (!Ready()) return ZODOROROV_FILE_NOT_READY;
  if (File == nullptr) return ZODOROROV_FILE_NOT_PERSISTENT;
  if (mode == ZODOROROV_MODE_SAVE) {
    Last = File->Save(Size, State, Changes);
    return Last.Code();
  }
  if (mode != ZODOROROV_MODE_LOAD) return mode;
  // A load overwrites the arrays, also when it fails part way.
  ++Changes;
  Last = File->Load(Size, State, ResetFlag != 0, Changes);
  RebuildDerived();
  return Last.Code();
}
