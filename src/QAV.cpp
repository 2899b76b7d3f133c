#include "QAV.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "numtext.h"
#include "platform.h"

namespace {

// elapsed > threshold, with the 64-bit elapsed time compared as a number: exact
// for every stamp, where a conversion to double would round beyond 2^53.
bool ElapsedExceeds(int64_t elapsed, double threshold) {
  if (!(threshold < 9223372036854775808.0)) return false;  // also a NaN
  if (threshold < -9223372036854775808.0) return true;
  // For an integer e, e > t holds exactly when e > floor(t).
  return elapsed > static_cast<int64_t>(std::floor(threshold));
}

// Difference of two stamps as a 64-bit integer; wraps like the hardware
// instead of overflowing (only edited state files reach that far).
int64_t Elapsed(int64_t now, int64_t then) {
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

// A score survives only while it is at least Epsilon: a negative score and a
// NaN are flushed as well.
double Flush(double score, double epsilon) { return score >= epsilon ? score : 0.0; }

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

// A hint to load the cache line at p; changes no result.
inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// A pattern must be visited on every call while a signal is not +0 (it decays)
// or a weight is above 0 (it is renewed).
bool NeedsVisit(double idle, double armed, bool weighted) {
  return weighted || NotPlusZero(idle) || NotPlusZero(armed);
}

}  // namespace

TQAV::TQAV(double ValueUnit_, int32_t HorizonCount_, int32_t LevelCount_, int32_t PatternLength_,
           int32_t ResetOnLoad_, int32_t FilterWindow_, int32_t PersistFlag,
           const std::string& DataDir) {
  ValueUnit = ValueUnit_;
  HorizonCount = HorizonCount_;
  LevelCount = LevelCount_;
  PatternLength = PatternLength_;
  FilterWindow = FilterWindow_;
  ResetOnLoad = ResetOnLoad_;

  // Each lower bound before its upper bound.
  if (HorizonCount < 1) HorizonCount = 1;
  if (HorizonCount > MaxHorizons) HorizonCount = MaxHorizons;
  if (LevelCount < 2) LevelCount = 2;
  if (LevelCount > MaxLevels) LevelCount = MaxLevels;
  if (PatternLength < 2) PatternLength = 2;
  if (PatternLength > MaxPatternLength) PatternLength = MaxPatternLength;
  if (FilterWindow < 2) FilterWindow = 2;

  Persist = PersistFlag > 0;

  // Also refuses a ValueUnit that is not a number.
  if (!(ValueUnit > Epsilon)) return;

  Filter = std::make_unique<TMedFilter>(FilterWindow);

  PatternCount = 1;
  for (int32_t i = 0; i < PatternLength - 1; ++i) PatternCount *= 2;

  const size_t H = static_cast<size_t>(HorizonCount);
  const size_t N = static_cast<size_t>(LevelCount);
  const size_t L = static_cast<size_t>(PatternLength);
  const size_t P = static_cast<size_t>(PatternCount);
  MoveThreshold.Allocate(H);
  ArmedUpSum.Allocate(H);
  ArmedDownSum.Allocate(H);
  IdleUpSum.Allocate(H);
  IdleDownSum.Allocate(H);
  ArmedUpShare.Allocate(H);
  ArmedDownShare.Allocate(H);
  IdleUpShare.Allocate(H);
  IdleDownShare.Allocate(H);
  LastLevelValue.Allocate(N);
  LevelThreshold.Allocate(N);
  History.Allocate(L * N);
  RiseBits.Allocate(L * N);
  IdleSignal.Allocate(P * H);
  ArmedSignal.Allocate(P * H);
  Armed.Allocate(P * N * H);
  Hits.Allocate(P * N * H);
  ArmTime.Allocate(P * N * H);
  ArmValue.Allocate(P * N * H);
  UpScore.Allocate(P * N * H);
  DownScore.Allocate(P * N * H);
  // What the update step derives from the arrays, sized once here as well.
  ArmedCells.Allocate(P * N * H);
  ActivePatterns.Allocate(P * H);
  Terms.Allocate(2 * P * H);
  PatternFlags.Allocate(P * H);
  ChangedPatterns.Allocate(P * H);

  if (Persist) {
    // A directory that cannot be made shows up later as a failing file operation.
    if (!DataDir.empty() && !platform::IsDirectory(DataDir)) platform::MakeDirectories(DataDir);

    // The sizes run together without a separator: QAV_<H><N><L>_<P>.txt.
    std::string name = "QAV_" + numtext::FormatInt32(HorizonCount) +
                       numtext::FormatInt32(LevelCount) + numtext::FormatInt32(PatternLength) +
                       "_" + numtext::FormatInt32(PatternCount) + ".txt";
    FileName = DataDir.empty() ? name : DataDir + "\\" + name;

    FileState = 1;
    // No loadable file: write a fresh one so that a state file exists from now
    // on - but never over a file that exists and could not be read, which may
    // hold the only copy of what was learned.
    if (RunStateFileOp(FileState, ResetOnLoad) != 0 &&
        !platform::PathExists(FileName.substr(0, MaxPathLength))) {
      FileState = 2;
      RunStateFileOp(FileState, ResetOnLoad);
    }
    FileState = 0;
  }

  RebuildDerived();
  Ready = true;
}

TQAV::~TQAV() {
  if (Ready && Persist) {
    FileState = 2;
    try {
      RunStateFileOp(FileState, ResetOnLoad);
    } catch (...) {
      // A save that cannot run is ignored here, like one that cannot create its file.
    }
  }
}

int32_t TQAV::RunStateFileOp(int32_t mode, int32_t ResetFlag) {
  return StateFileOp(FileName, mode, ResetFlag, HorizonCount, LevelCount, PatternLength,
                     static_cast<int64_t>(PatternCount), LastTime, ArmTime, History, LastLevelValue,
                     ArmValue, UpScore, DownScore, IdleSignal, ArmedSignal, Armed, Hits);
}

int32_t TQAV::SetParams(double ProbThreshold_, double LevelStep_, double LevelOffset_,
                        double ArmDelay_, double ResolveDelay_, double ScoreDecay_,
                        double SignalDecay_, int32_t MoveStep_, int32_t MinHits_, int32_t NormMode_,
                        int32_t DecayIdle_) {
  if (!Ready) return 0;

  ProbThreshold = ProbThreshold_;
  LevelStep = LevelStep_;
  LevelOffset = LevelOffset_;
  ArmDelay = ArmDelay_;
  ResolveDelay = ResolveDelay_;
  ScoreDecay = ScoreDecay_;
  SignalDecay = SignalDecay_;
  MoveStep = MoveStep_;
  MinHits = MinHits_;
  NormMode = NormMode_;
  DecayIdle = DecayIdle_;

  // "not at least the bound" so that a NaN takes the bound.
  if (!(ProbThreshold >= 0)) ProbThreshold = 0;
  if (ProbThreshold > 1) ProbThreshold = 1;
  if (MoveStep < 1) MoveStep = 1;
  if (!(LevelStep >= 0)) LevelStep = 0;
  if (!(LevelOffset >= 0)) LevelOffset = 0;
  if (!(ArmDelay >= 0)) ArmDelay = 0;
  if (!(ResolveDelay >= 0)) ResolveDelay = 0;
  if (!(ScoreDecay >= 1)) ScoreDecay = 1;
  if (!(SignalDecay >= 1)) SignalDecay = 1;
  if (NormMode < 0) NormMode = 0;
  if (NormMode > 1) NormMode = 1;
  if (MinHits < 1) MinHits = 1;
  // The step is raised to the offset; the offset is never lowered.
  if (!(LevelStep >= LevelOffset)) LevelStep = LevelOffset;

  // The pattern sums depend on MinHits and ProbThreshold.
  if (MinHits != SummedMinHits || !SameBits(ProbThreshold, SummedProbThreshold)) RebuildDerived();

  ParamsSet = true;
  return PatternCount;
}

int32_t TQAV::ProcessSample(bool UseFiltered, int64_t Time, double Value) {
  if (!ParamsSet) return -1;
  LastTime = Time;
  // The filter sees every accepted sample, whichever value the model uses.
  const double filtered = Filter->Filter(Value);
  const double v = UseFiltered ? filtered : Value;
  return Compute(v);
}

int32_t TQAV::Compute(double v) {
  // Pattern sums formed under other parameters (a direct write of the fields)
  // are formed again.
  if (!DerivedValid || MinHits != SummedMinHits || !SameBits(ProbThreshold, SummedProbThreshold) ||
      !SameBits(Epsilon, SummedEpsilon)) {
    RebuildDerived();
  }
  for (int32_t l = 0; l < LevelCount; ++l) LearnLevel(l, v);
  return Aggregate();
}

void TQAV::LearnLevel(int32_t l, double v) {
  const int32_t H = HorizonCount;
  const int32_t L = PatternLength;
  const int32_t P = PatternCount;
  double* history = &History[static_cast<size_t>(L) * static_cast<size_t>(l)];
  int32_t* rise = &RiseBits[static_cast<size_t>(L) * static_cast<size_t>(l)];

  LevelThreshold[l] = static_cast<double>(l + 1) * LevelStep;

  // Only moves strictly above the level's threshold enter its history.
  if (std::fabs(v - history[0]) > (LevelThreshold[l] - LevelOffset) * ValueUnit) {
    for (int32_t j = L - 2; j >= 0; --j) history[j + 1] = history[j];
    history[0] = v;
  }

  if (std::fabs(history[0] - LastLevelValue[l]) > LevelOffset * ValueUnit) {
    // A flag is 1 when the newer of two neighbours is the higher one (or either is a NaN).
    for (int32_t j = 0; j <= L - 2; ++j) rise[j] = history[j + 1] >= history[j] ? 0 : 1;
    int32_t code = 0;
    for (int32_t j = 0; j < L; ++j) code += rise[j] << j;
    // Codes 0 and 1 share slot 0; every other code uses the slot one below it.
    const int32_t slot = code > 0 ? code - 1 : 0;

    for (int32_t h = 0; h < H; ++h) {
      const size_t k = Cell(h, l, slot);
      const double arm_wait = static_cast<double>(h + 1) * ArmDelay * 60.0;
      if (Armed[k] == 0 && ElapsedExceeds(Elapsed(LastTime, ArmTime[k]), arm_wait)) {
        ArmTime[k] = LastTime;
        ArmValue[k] = v;
        Armed[k] = 1;
        ArmedCells.Set(k);
        // The armed/idle split matters only to a cell that adds to the sums.
        if (AddsToSums(Hits[k])) PatternChanged(h, slot);
      }
    }

    for (int32_t h = 0; h < H; ++h) {
      // A 64-bit product: a huge MoveStep cannot wrap.
      MoveThreshold[h] = static_cast<double>(static_cast<int64_t>(h + 1) * MoveStep);
      const double resolve_wait = static_cast<double>(h + 1) * ResolveDelay * 60.0;
      const size_t first = Cell(h, l, 0);
      // Only cells whose Armed is exactly 1 are looked at, in slot order.
      ArmedCells.ForEach(first, first + static_cast<size_t>(P), [&](size_t k) {
        const double m = ValueUnit * MoveThreshold[h];
        const double d = v - ArmValue[k];
        const double e = -d;
        if (!ElapsedExceeds(Elapsed(LastTime, ArmTime[k]), resolve_wait)) return;
        const int32_t hits = Hits[k];
        if (d > m) {
          ArmTime[k] = LastTime;
          UpScore[k] = UpScore[k] / ScoreDecay + d;
          DownScore[k] = Flush(DownScore[k] / ScoreDecay, Epsilon);
          Armed[k] = 0;
          Hits[k] = static_cast<int32_t>(std::min<int64_t>(int64_t{hits} + 1, MaxHits));
        } else if (e > m) {
          ArmTime[k] = LastTime;
          DownScore[k] = DownScore[k] / ScoreDecay + e;
          UpScore[k] = Flush(UpScore[k] / ScoreDecay, Epsilon);
          Armed[k] = 0;
          Hits[k] = static_cast<int32_t>(std::min<int64_t>(int64_t{hits} + 1, MaxHits));
        } else if (DecayIdle != 0) {
          ArmTime[k] = LastTime;
          UpScore[k] = Flush(UpScore[k] / ScoreDecay, Epsilon);
          DownScore[k] = Flush(DownScore[k] / ScoreDecay, Epsilon);
          Armed[k] = 0;
          Hits[k] = static_cast<int32_t>(std::max<int64_t>(int64_t{hits} - 1, 0));
        } else {
          return;  // the cell stays armed with its time and value
        }
        ArmedCells.Reset(k);
        HitsChanged(hits, Hits[k]);
        // A cell that adds to the sums neither before nor after changes none.
        if (AddsToSums(hits) || AddsToSums(Hits[k])) {
          PatternChanged(h, static_cast<int32_t>(k - first));
        }
      });
    }
  }

  LastLevelValue[l] = history[0];
}

void TQAV::PatternChanged(int32_t h, int32_t p) {
  const size_t q =
      static_cast<size_t>(PatternCount) * static_cast<size_t>(h) + static_cast<size_t>(p);
  if (PatternFlags[q] & kQueued) return;
  PatternFlags[q] |= kQueued;
  ChangedPatterns[static_cast<size_t>(ChangedCount++)] = static_cast<int32_t>(q);
}

void TQAV::HitsChanged(int32_t before, int32_t after) {
  if (before > 0) {
    --HitCells;
    HitTotal -= before;
  }
  if (after > 0) {
    ++HitCells;
    HitTotal += after;
  }
}

void TQAV::SumPattern(size_t q) {
  const size_t P = static_cast<size_t>(PatternCount);
  const size_t N = static_cast<size_t>(LevelCount);
  const size_t h = q / P;
  const size_t p = q % P;
  double idle_sum = 0, idle_weight = 0, armed_sum = 0, armed_weight = 0;
  for (size_t l = 0; l < N; ++l) {
    const size_t k = p + P * (l + N * h);
    const int32_t n = Hits[k];
    if (!AddsToSums(n)) continue;
    const double u = UpScore[k] / (DownScore[k] + UpScore[k] + Epsilon);
    const double w = 1 - u;
    double& sum = Armed[k] != 0 ? armed_sum : idle_sum;
    double& weight = Armed[k] != 0 ? armed_weight : idle_weight;
    const double hits = static_cast<double>(n);
    if (u >= ProbThreshold) {
      sum = sum + hits * u;
      weight = weight + hits;
    }
    if (w >= ProbThreshold) {
      sum = sum - hits * w;
      weight = weight + hits;
    }
  }
  uint8_t flags = PatternFlags[q] & kQueued;
  Terms[2 * q] = 0;
  Terms[2 * q + 1] = 0;
  if (idle_weight > 0) {
    Terms[2 * q] = idle_sum / idle_weight;
    flags |= kIdleWeighted;
  }
  if (armed_weight > 0) {
    Terms[2 * q + 1] = armed_sum / armed_weight;
    flags |= kArmedWeighted;
  }
  PatternFlags[q] = flags;
}

void TQAV::RebuildDerived() {
  const size_t cells = Hits.size();
  const size_t patterns = IdleSignal.size();
  SummedMinHits = MinHits;
  SummedProbThreshold = ProbThreshold;
  SummedEpsilon = Epsilon;
  ArmedCells.Clear();
  ActivePatterns.Clear();
  HitTotal = 0;
  HitCells = 0;
  for (size_t k = 0; k < cells; ++k) {
    if (Armed[k] == 1) ArmedCells.Set(k);
    HitsChanged(0, Hits[k]);
  }
  for (size_t q = 0; q < patterns; ++q) {
    PatternFlags[q] = 0;
    SumPattern(q);
    const bool weighted = (PatternFlags[q] & kWeighted) != 0;
    if (NeedsVisit(IdleSignal[q], ArmedSignal[q], weighted)) ActivePatterns.Set(q);
  }
  ChangedCount = 0;
  DerivedValid = true;
}

int32_t TQAV::Aggregate() {
  const int32_t H = HorizonCount;
  const int32_t P = PatternCount;
  const double patterns = static_cast<double>(P);

  // Patterns whose cells changed in the learning pass are summed again.
  for (int32_t i = 0; i < ChangedCount; ++i) {
    const size_t q = static_cast<size_t>(ChangedPatterns[static_cast<size_t>(i)]);
    PatternFlags[q] &= static_cast<uint8_t>(~kQueued);
    SumPattern(q);
    if (PatternFlags[q] & kWeighted) ActivePatterns.Set(q);
  }
  ChangedCount = 0;

  for (int32_t h = 0; h < H; ++h) {
    double idle_up = 0, idle_down = 0, armed_up = 0, armed_down = 0;
    // The shares count in steps of 1, which a double holds exactly up to 2^53.
    double idle_up_count = 0, idle_down_count = 0, armed_up_count = 0, armed_down_count = 0;

    // A signal is decayed and renewed, then counted; patterns are taken in
    // slot order so that the sums add the same terms in the same order.
    // Held in locals: the stores into the signal arrays below would otherwise
    // make the compiler read the fields again for every pattern.
    const double epsilon = Epsilon;
    const double decay = SignalDecay;
    double* const idle_signal = IdleSignal.data();
    double* const armed_signal = ArmedSignal.data();
    const double* const terms = Terms.data();
    const uint8_t* const pattern_flags = PatternFlags.data();
    const bool skip_inactive = decay > 0;
    // A signal counts as up when |x| > Epsilon and x > 0, that is x > bound,
    // and as down when x < -bound, with bound = Epsilon raised to 0 (a NaN
    // stays a NaN and counts nothing).
    const double bound = epsilon < 0 ? 0.0 : epsilon;
#ifdef ZODOROROV_PAIRED_SIGNALS
    const TPair decay2 = {decay, decay};
    const TPair epsilon2 = {epsilon, epsilon};
    const TPair bound2 = {bound, bound};
    const TPair minus_bound2 = {-bound, -bound};
    const TPair one2 = {1.0, 1.0};
    const TPairMask magnitude = {INT64_MAX, INT64_MAX};
    // Lane 0 idle, lane 1 armed; by the weight bits of PatternFlags.
    const TPairMask weighted_lanes[4] = {{0, 0}, {-1, 0}, {0, -1}, {-1, -1}};
    // Each lane adds in slot order, as the scalar sums do.
    TPair up2 = {0, 0}, down2 = {0, 0}, up_count2 = {0, 0}, down_count2 = {0, 0};
#endif
    // A +0 stays +0: such patterns are not in ActivePatterns and are skipped
    // (while SignalDecay is above 0).
    const size_t first = static_cast<size_t>(P) * static_cast<size_t>(h);
    const size_t end = first + static_cast<size_t>(P);
    for (size_t word = first >> 6; word <= (end - 1) >> 6; ++word) {
      uint64_t bits = skip_inactive ? ActivePatterns.Word(word) : ~uint64_t{0};
      // The next 64 patterns' data, fetched while these are worked on: at the
      // largest sizes it is not in cache between calls.
      const size_t ahead = (word + 1) << 6;
      if (ahead < end) {
        for (size_t line = 0; line < 64; line += 8) {
          Prefetch(idle_signal + ahead + line);
          Prefetch(armed_signal + ahead + line);
          Prefetch(terms + 2 * (ahead + line));
          Prefetch(terms + 2 * (ahead + line) + 8);
        }
      }
      if (word == first >> 6) bits &= ~uint64_t{0} << (first & 63);
      if (word == (end - 1) >> 6) bits &= ~uint64_t{0} >> (63 - ((end - 1) & 63));
      while (bits != 0) {
        const size_t q = (word << 6) + LowestBit(bits);
        bits &= bits - 1;
        const uint8_t flags = pattern_flags[q];
        bool nonzero;
#ifdef ZODOROROV_PAIRED_SIGNALS
        const TPair signal = {idle_signal[q], armed_signal[q]};
        const TPair decayed = signal / decay2;
        TPair term;
        std::memcpy(&term, terms + 2 * q, sizeof term);
        const TPair renewed = term + decayed;
        const TPairMask weighted = weighted_lanes[flags & kWeighted];
        const TPairMask chosen =
            ((TPairMask)(renewed)&weighted) | ((TPairMask)(decayed) & ~weighted);
        const TPairMask size_bits = chosen & magnitude;
        const TPairMask small = (TPairMask)((TPair)(size_bits) < epsilon2);
        const TPairMask kept = chosen & ~small;
        const TPair value = (TPair)(kept);
        idle_signal[q] = value[0];
        armed_signal[q] = value[1];
        const TPairMask rises = (TPairMask)(value > bound2);
        const TPairMask falls = (TPairMask)(value < minus_bound2);
        const TPairMask one_bits = (TPairMask)(one2);
        const TPairMask up_bits = kept & rises;
        const TPairMask down_bits = kept & falls;
        const TPairMask up_one = one_bits & rises;
        const TPairMask down_one = one_bits & falls;
        up2 += (TPair)(up_bits);
        down2 += (TPair)(down_bits);
        up_count2 += (TPair)(up_one);
        down_count2 += (TPair)(down_one);
        nonzero = (kept[0] | kept[1]) != 0;
#else
        double idle = idle_signal[q] / decay;
        if (flags & kIdleWeighted) idle = terms[2 * q] + idle;
        if (std::fabs(idle) < epsilon) idle = 0;
        idle_signal[q] = idle;
        double armed = armed_signal[q] / decay;
        if (flags & kArmedWeighted) armed = terms[2 * q + 1] + armed;
        if (std::fabs(armed) < epsilon) armed = 0;
        armed_signal[q] = armed;
        if (idle > bound) {
          idle_up += idle;
          idle_up_count += 1;
        } else if (idle < -bound) {
          idle_down += idle;
          idle_down_count += 1;
        }
        if (armed > bound) {
          armed_up += armed;
          armed_up_count += 1;
        } else if (armed < -bound) {
          armed_down += armed;
          armed_down_count += 1;
        }
        nonzero = NotPlusZero(idle) || NotPlusZero(armed);
#endif
        if (!nonzero && (flags & kWeighted) == 0) {
          ActivePatterns.Reset(q);
        } else if (!skip_inactive) {
          ActivePatterns.Set(q);
        }
      }
    }
#ifdef ZODOROROV_PAIRED_SIGNALS
    idle_up = up2[0];
    armed_up = up2[1];
    idle_down = down2[0];
    armed_down = down2[1];
    idle_up_count = up_count2[0];
    armed_up_count = up_count2[1];
    idle_down_count = down_count2[0];
    armed_down_count = down_count2[1];
#endif

    // A down share counts down from +0 and is negated before its division:
    // with no count that is -0, which must stay -0.
    const double idle_up_n = idle_up_count / patterns;
    const double idle_down_n = (idle_down_count > 0 ? idle_down_count : -0.0) / patterns;
    const double armed_up_n = armed_up_count / patterns;
    const double armed_down_n = (armed_down_count > 0 ? armed_down_count : -0.0) / patterns;

    double idle_norm, armed_norm;
    if (NormMode == 1) {
      idle_norm = std::sqrt(idle_up * idle_up + idle_down * idle_down);
      armed_norm = std::sqrt(armed_up * armed_up + armed_down * armed_down);
    } else {
      idle_norm = idle_up + std::fabs(idle_down);
      armed_norm = armed_up + std::fabs(armed_down);
    }
    if (idle_norm > Epsilon) {
      idle_up = idle_up / idle_norm;
      idle_down = -idle_down / idle_norm;
    }
    if (armed_norm > Epsilon) {
      armed_up = armed_up / armed_norm;
      armed_down = -armed_down / armed_norm;
    }

    IdleUpSum[h] = idle_up;
    IdleUpShare[h] = idle_up_n;
    IdleDownSum[h] = idle_down;
    IdleDownShare[h] = idle_down_n;
    ArmedUpSum[h] = armed_up;
    ArmedUpShare[h] = armed_up_n;
    ArmedDownSum[h] = armed_down;
    ArmedDownShare[h] = armed_down_n;
  }

  // Floor of the mean hit count over every cell with hits; 64-bit, since the
  // total of a large model can pass 2^31.
  return HitCells > 0 ? static_cast<int32_t>(HitTotal / HitCells) : 0;
}

size_t TQAV::DerivedBytes() const {
  return ArmedCells.Bytes() + ActivePatterns.Bytes() + Terms.size() * sizeof(double) +
         PatternFlags.size() * sizeof(uint8_t) + ChangedPatterns.size() * sizeof(int32_t);
}

void TBitSet::Clear() {
  if (!Words.empty()) std::memset(Words.data(), 0, Words.size() * sizeof(uint64_t));
  if (!Summary.empty()) std::memset(Summary.data(), 0, Summary.size() * sizeof(uint64_t));
}

double TQAV::GetOutput(int32_t type, int32_t index) const {
  if (!ParamsSet) return -100.0;
  if (type < 0) return -101.0;
  if (type > 7) return -102.0;
  if (index < 0) return -201.0;
  if (index >= HorizonCount) return -202.0;
  const TRealVector* outputs[8] = {&ArmedUpSum, &ArmedUpShare, &ArmedDownSum, &ArmedDownShare,
                                   &IdleUpSum,  &IdleUpShare,  &IdleDownSum,  &IdleDownShare};
  return (*outputs[type])[static_cast<size_t>(index)];
}

int32_t TQAV::DataFileOp(int32_t mode, int32_t ResetFlag) {
  if (!Ready) return 1;
  if (!Persist) return 0;
  if (mode < 1 || mode > 2) return mode;
  const int32_t result = RunStateFileOp(mode, ResetFlag);
  // A load overwrites the arrays, also when it fails part way.
  if (mode == 1) RebuildDerived();
  return result;
}
