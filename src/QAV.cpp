#include "QAV.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "signal_sums.h"
#include "statefile.h"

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

}  // namespace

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
  Choice.Sums = WidestSumKernel();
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
    Derived.UnsettleAll(Size);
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
      if (AddsToSums(s.Hits[k])) Derived.PatternChanged(Size.Pattern(h, slot));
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
      // takes one away (floored at 0). In 32 bits without overflow, for any
      // stored count: +1 only below the cap, -1 only above 0.
      int32_t new_hits;
      if (d > m) {
        s.UpScore[k] = s.UpScore[k] / param.ScoreDecay + d;
        s.DownScore[k] = Flush(s.DownScore[k] / param.ScoreDecay);
        new_hits = hits < ZODOROROV_MAX_HITS ? hits + 1 : ZODOROROV_MAX_HITS;
      } else if (e > m) {
        s.DownScore[k] = s.DownScore[k] / param.ScoreDecay + e;
        s.UpScore[k] = Flush(s.UpScore[k] / param.ScoreDecay);
        new_hits = hits < ZODOROROV_MAX_HITS ? hits + 1 : ZODOROROV_MAX_HITS;
      } else if (param.DecayIdle != 0) {
        s.UpScore[k] = Flush(s.UpScore[k] / param.ScoreDecay);
        s.DownScore[k] = Flush(s.DownScore[k] / param.ScoreDecay);
        new_hits = hits > 0 ? hits - 1 : 0;
      } else {
        return;  // the cell stays armed with its time and value
      }
      // A resolved cell is disarmed at the time of its outcome.
      s.ArmTime[k] = s.LastTime;
      s.Armed[k] = 0;
      s.Hits[k] = new_hits;
      Derived.ArmedCells.Reset(k);
      Derived.HitsChanged(hits, s.Hits[k]);
      // A cell that adds to the sums neither before nor after changes none.
      if (AddsToSums(hits) || AddsToSums(s.Hits[k])) {
        Derived.PatternChanged(Size.Pattern(h, k - first));
      }
    });
  }
}

// The aggregation: patterns whose cells changed are summed again, then per
// horizon every signal that needs a visit is decayed, renewed and counted, and
// the totals become the outputs.
int32_t TQAV::Aggregate() {
  SumChangedPatterns(Size, Param, State, Derived);
  TSignalTotals totals[ZODOROROV_MAX_HORIZONS];
  SignalPasses(Size, Param.SignalDecay, Choice, State, Derived, totals);
  for (int32_t h = 0; h < Size.HorizonCount; ++h) WriteOutputs(h, totals[h]);
  ++Derived.Updates;
  return MeanHits();
}

namespace {

// The norm that scales the up and down sums of one kind of signal.
double Norm(int32_t mode, double up, double down) {
  if (mode == ZODOROROV_NORM_EUCLIDEAN) return std::sqrt(up * up + down * down);
  return up + std::fabs(down);
}

}  // namespace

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
