// TQAV: one model instance - its storage, parameters, update step and state file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "cMedFilter.h"
#include "compiler.h"
#include "params.h"
#include "stateoutcome.h"
#include "vectors.h"
#include "zodororov.h"

// A set of indices 0..n-1 as bits, with one summary bit per word of 64, so
// that a walk over a sparse range skips empty words 64 at a time.
class TBitSet {
 public:
  void Allocate(size_t n) {
    Words.Allocate((n + 63) / 64);
    Summary.Allocate((Words.size() + 63) / 64);
  }
  void Clear();
  bool Test(size_t i) const { return (Words[i >> 6] >> (i & 63)) & 1; }
  void Set(size_t i) {
    Words[i >> 6] |= uint64_t{1} << (i & 63);
    Summary[i >> 12] |= uint64_t{1} << ((i >> 6) & 63);
  }
  void Reset(size_t i) {
    const uint64_t w = Words[i >> 6] &= ~(uint64_t{1} << (i & 63));
    if (w == 0) Summary[i >> 12] &= ~(uint64_t{1} << ((i >> 6) & 63));
  }
  // Calls f(i) for every index in [begin, end) that is in the set, ascending.
  // f may add or remove the index it is given, and only that one.
  template <class F>
  void ForEach(size_t begin, size_t end, F&& f);
  uint64_t Word(size_t w) const { return Words[w]; }
  size_t Bytes() const { return (Words.size() + Summary.size()) * sizeof(uint64_t); }

 private:
  storage::Vector<uint64_t> Words;
  storage::Vector<uint64_t> Summary;  // bit w: Words[w] is not 0
};

// How many elements a learned array has: one per cell, per pattern, per
// level and history slot (N x L), per level (N) or per horizon (H).
enum class TExtent { kCells, kPatterns, kLevelHistories, kLevels, kHorizons };

// The sizes of one model, one field per entry of ZODOROROV_SIZES, clamped at
// construction and fixed from then on.
struct TSizes {
#define ZODOROROV_SIZE_FIELD(name, lowest, highest) int32_t name = lowest;
  ZODOROROV_SIZES(ZODOROROV_SIZE_FIELD)
#undef ZODOROROV_SIZE_FIELD
  int32_t PatternCount = 0;  // P = 2^(L-1); 0 for a model without storage

  // What Init makes of `given`: each size clamped into its range, no patterns yet.
  static TSizes Clamped(const TSizes& given) {
    TSizes s;
#define ZODOROROV_SIZE_CLAMP(name, lowest, highest) \
  s.name = params::ClampSize(given.name, params::k##name);
    ZODOROROV_SIZES(ZODOROROV_SIZE_CLAMP)
#undef ZODOROROV_SIZE_CLAMP
    return s;
  }

  // Index of cell (h, l, p) in the per-cell arrays: the pattern varies fastest.
  size_t Cell(size_t h, size_t l, size_t p) const {
    return p + static_cast<size_t>(PatternCount) * (l + static_cast<size_t>(LevelCount) * h);
  }
  // Index of pattern (h, p) in the per-pattern arrays.
  size_t Pattern(size_t h, size_t p) const { return p + static_cast<size_t>(PatternCount) * h; }
  size_t Patterns() const { return Pattern(static_cast<size_t>(HorizonCount), 0); }
  size_t Cells() const { return Patterns() * static_cast<size_t>(LevelCount); }
  // The number of elements of an array of extent e.
  size_t Count(TExtent e) const;
};

// The outputs of one horizon, indexed by zodororov_output.
using TOutputs = double[ZODOROROV_OUTPUT_COUNT];

// What a load does with a stored array: reads it, or with the reset flag
// reads its lines all the same and sets it to 0.
enum class TStorage { kStored, kZeroedByReset };

// One array's name (its member's) and extent, as types, so that a walk over
// the arrays can choose what it does at compile time.
template <TExtent E>
struct TArrayKind {
  static constexpr TExtent kExtent = E;
  const char* Name;
};
// The same for a stored array, with what the reset flag does with it.
template <TExtent E, TStorage S>
struct TStoredKind {
  static constexpr TExtent kExtent = E;
  static constexpr TStorage kStorage = S;
  const char* Name;
};

// Everything the update step keeps between samples, apart from the filter and
// what it derives for speed: what the state file holds. (LastTime is written,
// not read back.)
struct TLearned {
  int64_t LastTime = 0;
  TInt32Vector Armed;          // per cell
  TInt32Vector Hits;           // per cell
  TRealVector ArmValue;        // per cell
  TInt64Vector ArmTime;        // per cell
  TRealVector UpScore;         // per cell
  TRealVector DownScore;       // per cell
  TRealVector IdleSignal;      // per pattern
  TRealVector ArmedSignal;     // per pattern
  TRealVector History;         // N x L, newest first
  TRealVector LastLevelValue;  // N

  // Calls f(kind, member) for every stored array, member pointing to it (so
  // that one walk serves any number of TLearned), while f returns true; true
  // when it always did. This is the one list of the stored arrays, in the
  // order they are allocated. Among the arrays of one extent the order is the
  // order of their values in the state file's records (per cell: Armed to
  // DownScore; per pattern: IdleSignal, ArmedSignal; per level: History, then
  // LastLevelValue); which record comes where is the file's layout
  // (statefile.cpp).
  template <class F>
  ZODOROROV_ALWAYS_INLINE static constexpr bool AllArrays(F&& f) {
    using T = TLearned;
    constexpr TStorage kStored = TStorage::kStored, kReset = TStorage::kZeroedByReset;
    constexpr TExtent kCells = TExtent::kCells, kPatterns = TExtent::kPatterns,
                      kLevelHistories = TExtent::kLevelHistories, kLevels = TExtent::kLevels;
    return f(TStoredKind<kCells, kStored>{"Armed"}, &T::Armed) &&
           f(TStoredKind<kCells, kStored>{"Hits"}, &T::Hits) &&
           f(TStoredKind<kCells, kReset>{"ArmValue"}, &T::ArmValue) &&
           f(TStoredKind<kCells, kReset>{"ArmTime"}, &T::ArmTime) &&
           f(TStoredKind<kCells, kStored>{"UpScore"}, &T::UpScore) &&
           f(TStoredKind<kCells, kStored>{"DownScore"}, &T::DownScore) &&
           f(TStoredKind<kPatterns, kStored>{"IdleSignal"}, &T::IdleSignal) &&
           f(TStoredKind<kPatterns, kStored>{"ArmedSignal"}, &T::ArmedSignal) &&
           f(TStoredKind<kLevelHistories, kReset>{"History"}, &T::History) &&
           f(TStoredKind<kLevels, kReset>{"LastLevelValue"}, &T::LastLevelValue);
  }
  // Calls f(kind, member) for every stored array.
  template <class F>
  ZODOROROV_ALWAYS_INLINE static constexpr void ForEachArray(F&& f) {
    AllArrays([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
      f(kind, member);
      return true;
    });
  }

  void Allocate(const TSizes& sizes);
};

// What every sample that uses it writes before it reads it, so no file holds
// it; allocated right after TLearned.
struct TScratch {
  TInt32Vector RiseBits;              // N x L
  TRealVector LevelThreshold;         // N
  TRealVector MoveThreshold;          // H
  storage::Vector<TOutputs> Outputs;  // H

  // Calls f(kind, member) for every scratch array, in the order they are allocated.
  template <class F>
  static constexpr void ForEachArray(F&& f) {
    using T = TScratch;
    f(TArrayKind<TExtent::kLevelHistories>{"RiseBits"}, &T::RiseBits);
    f(TArrayKind<TExtent::kLevels>{"LevelThreshold"}, &T::LevelThreshold);
    f(TArrayKind<TExtent::kHorizons>{"MoveThreshold"}, &T::MoveThreshold);
    f(TArrayKind<TExtent::kHorizons>{"Outputs"}, &T::Outputs);
  }

  void Allocate(const TSizes& sizes);
};

class TQAVAccess;
class TStateFile;
struct TSignalTotals;

class TQAV {
 public:
  // Clamps the sizes, builds the storage when ValueUnit exceeds the epsilon
  // and, with persistence on, opens the state file (TStateFile::Open). Throws
  // std::bad_alloc when memory is exhausted.
  TQAV(double ValueUnit, const TSizes& sizes, int32_t ResetOnLoad, int32_t PersistFlag,
       const std::string& DataDir);
  // Saves the state file when Ready and persistent (TStateFile::SaveAtExit).
  ~TQAV();
  TQAV(const TQAV&) = delete;
  TQAV& operator=(const TQAV&) = delete;

  // Stores the parameters, clamped (TParams::Clamped); returns PatternCount,
  // or 0 when not Ready.
  int32_t SetParams(const TParams& given);

  // One sample; returns the mean hit count, or -1 before SetParams.
  int32_t ProcessSample(bool UseFiltered, int64_t Time, double Value);

  // Output `type` of horizon `index`, or a negative sentinel.
  double GetOutput(int32_t type, int32_t index) const;

  // The data-file operation behind DataFileOp.
  int32_t DataFileOp(int32_t mode, int32_t ResetFlag);

  const TSizes& Sizes() const { return Size; }
  const TParams& Params() const { return Param; }
  double ValueUnit() const { return Unit; }
  // True once the storage is built (ValueUnit above the epsilon).
  bool Ready() const { return Phase != TPhase::kNoStorage; }
  // True once SetParams succeeded.
  bool ParamsSet() const { return Phase == TPhase::kRunning; }

  // Bytes held by the derived bookkeeping, beyond the learned arrays.
  size_t DerivedBytes() const;

  // The path of the state file; empty without persistence.
  const std::string& StateFilePath() const;
  // What the load at creation did (kind kNone without persistence).
  const TStateOutcome& LoadOutcome() const { return Loaded; }
  // What the latest load or save did, those of DataFileOp included.
  TStateOutcome LastOutcome() const { return Last; }
  // The save of the destruction, made now (what DeInit would do, guards
  // included); the destructor then saves no more.
  TStateOutcome SaveAtExit();

 private:
  friend class TQAVAccess;

  // A pattern's sums and weights over its levels, idle and armed apart.
  struct TLevelSums {
    double IdleSum = 0, IdleWeight = 0, ArmedSum = 0, ArmedWeight = 0;
  };

  // What the update step derives from the learned arrays and the parameters
  // (which cells are armed, the per-pattern sums over the levels, which
  // signals need a visit and which of them still move, the hit total), kept
  // up to date by every sample.
  struct TDerived {
    TBitSet ArmedCells;  // per cell: Armed is exactly 1
    // Per horizon h, from Pattern(h, 0) on: the patterns whose signals are not
    // both +0 or that have a weight, VisitCount[h] of them, ascending. The
    // signal pass reads VisitLists[CurrentVisits[h]] and writes the other
    // when the list changes.
    TInt32Vector VisitLists[2];
    TInt32Vector VisitCount;
    uint8_t CurrentVisits[ZODOROROV_MAX_HORIZONS] = {};
    // The same for the listed patterns that are not settled, MovingCount[h] of
    // them; while none is settled (AllMoving[h]) the visit list stands for it
    // and the lists here are not written.
    TInt32Vector MovingLists[2];
    TInt32Vector MovingCount;
    uint8_t CurrentMoving[ZODOROROV_MAX_HORIZONS] = {};
    bool AllMoving[ZODOROROV_MAX_HORIZONS] = {};
    // Where the learned arrays leave room for them (kListValueLevels): per
    // horizon h, from 2 x Pattern(h, 0) on, the signals of its visit list in
    // list order, each pattern's idle and armed signal side by side, so that
    // the sums of a list that stays read one stream (while ValuesValid[h]);
    // and per listed pattern its place in that list.
    TRealVector ListValues;
    TInt32Vector ListPlaces;
    bool ValuesValid[ZODOROROV_MAX_HORIZONS] = {};
    // With the kept values of a horizon: how many count as up (above the
    // epsilon) and as down (below minus it), [0] idle, [1] armed; integers,
    // so kept by what each change adds and takes away.
    struct TCounts {
      int64_t Up[2] = {}, Down[2] = {};
      // Adds a pattern's idle and armed signal `by` times.
      void Add(const double* pair, int64_t by) {
        for (int lane = 0; lane < 2; ++lane) {
          Up[lane] += pair[lane] > ZODOROROV_EPSILON ? by : 0;
          Down[lane] += pair[lane] < -ZODOROROV_EPSILON ? by : 0;
        }
      }
    };
    TCounts ListCounts[ZODOROROV_MAX_HORIZONS];
    // Per horizon: of its moving patterns, those whose last counted fused step
    // kept their bits (the fused pass marks none settled; see SignalPasses).
    int32_t Unmoved[ZODOROROV_MAX_HORIZONS] = {};
    uint32_t Updates = 0;  // calls of the signal pass, wrapping
    // Per pattern q, at 2q and 2q+1: the idle and armed sum / weight, or
    // kNoTerm where that weight is 0.
    TRealVector Terms;
    storage::Vector<uint8_t> PatternFlags;  // per pattern: the bits below
    // The patterns queued in this call; once summed again, those that start
    // to move (they enter the visit list, or were settled), ascending:
    // EnteringCount of them, from EnteringNext on not yet visited.
    TInt32Vector ChangedPatterns;
    int32_t ChangedCount = 0;
    int32_t EnteringCount = 0;
    int32_t EnteringNext = 0;
    int64_t HitTotal = 0;  // sum of Hits over cells with Hits > 0
    int64_t HitCells = 0;  // number of cells with Hits > 0

    void Allocate(const TSizes& sizes);
    size_t Bytes() const;
    // The moving list of horizon h, MovingCount[h] long.
    const int32_t* Moving(const TSizes& sizes, int32_t h) const {
      const size_t first = sizes.Pattern(static_cast<size_t>(h), 0);
      return AllMoving[h] ? VisitLists[CurrentVisits[h]].data() + first
                          : MovingLists[CurrentMoving[h]].data() + first;
    }
    // Every listed pattern of horizon h moves.
    // The kept list values are given up too (the fused pass does not write them).
    void AllMove(int32_t h) {
      MovingCount[h] = VisitCount[h];
      AllMoving[h] = true;
      Unmoved[h] = 0;
      ValuesValid[h] = false;
    }
    // Hits of a cell went from `before` to `after`.
    void HitsChanged(int32_t before, int32_t after);
  };
  // Bits of PatternFlags.
  static constexpr uint8_t kIdleWeighted = 1;   // idle weight above 0
  static constexpr uint8_t kArmedWeighted = 2;  // armed weight above 0
  static constexpr uint8_t kWeighted = kIdleWeighted | kArmedWeighted;
  static constexpr uint8_t kQueued = 4;  // in ChangedPatterns
  static constexpr uint8_t kListed = 8;  // in its horizon's visit list
  // Listed, and its last step gave both signals their own bits again: the
  // step is a fixed function of the signal, the term, the weight and the
  // decay, so it gives the same bits until one of those changes, and the
  // pattern takes no step until then (it is summed again or the decay or the
  // arrays change).
  static constexpr uint8_t kSettled = 16;
  static constexpr uint8_t kEntering = 32;  // joins its visit list in this call
  // The term of a signal whose weight is 0: -0 added to any value the step
  // divides out (never a signalling NaN) gives that value's own bits, so the
  // step adds every term and needs no select by the weight.
  static constexpr double kNoTerm = -0.0;

  // The update step: the learning pass per level, then the aggregation.
  int32_t Compute(double v);
  // elapsed > threshold, with the 64-bit elapsed time compared as a number:
  // exact for every stamp, where a conversion to double would round beyond
  // 2^53. The threshold is floored once, so each cell costs one integer
  // compare (and the 32-bit build no floor and no conversion through x87).
  struct TWait {
    int64_t floor = INT64_MAX;  // for an integer e, e > t holds exactly when e > floor(t)
    bool always = false;        // a threshold below every 64-bit time

    explicit TWait(double threshold);
    TWait() = default;
    bool ExceededBy(int64_t elapsed) const { return always || elapsed > floor; }
  };
  // What a sample compares with per horizon, from the parameters alone.
  struct TWaits {
    TWait Arm[ZODOROROV_MAX_HORIZONS];
    TWait Resolve[ZODOROROV_MAX_HORIZONS];
    double Move[ZODOROROV_MAX_HORIZONS] = {};       // MoveThreshold
    double MoveUnits[ZODOROROV_MAX_HORIZONS] = {};  // ValueUnit x MoveThreshold
  };
  // What a sample compares each level with, from the parameters alone.
  struct TLevelLimits {
    double Threshold[ZODOROROV_MAX_LEVELS] = {};  // LevelThreshold
    // How far the value must move from the newest history entry, in value
    // units, to enter the history: (LevelThreshold - LevelOffset) x ValueUnit.
    double Shift[ZODOROROV_MAX_LEVELS] = {};
    // How far the newest entry must stand from the level's last value for
    // its cells to arm and resolve: LevelOffset x ValueUnit.
    double Offset = 0;
  };
  void LearnLevels(double v);
  void LevelMoved(int32_t l, double v);
  int32_t Aggregate();
  // The phases of Aggregate.
  void SumChangedPatterns();
  void SignalPasses(TSignalTotals* totals);
  bool MostlySettled(int32_t h) const;
  template <class Kernel, bool CountUnmoved>
  TSignalTotals FusedPass(int32_t h);
  template <class Kernel>
  int32_t StepMoving(int32_t h, const int32_t* enter, const int32_t* enter_end);
  template <class Kernel>
  TSignalTotals SumListed(int32_t h, const int32_t* enter, const int32_t* enter_end);
  template <class Kernel>
  void SumUnchanged(const int32_t* horizons, int32_t count, TSignalTotals* totals) const;
  std::pair<const int32_t*, const int32_t*> TakeEntering(int32_t h);
  void KeepListValues(int32_t h);
  void RenewListValues(int32_t h);
  // Every listed pattern moves again (the decay changed).
  void UnsettleAll();
  void WriteOutputs(int32_t h, const TSignalTotals& totals);
  int32_t MeanHits() const;

  // Builds `d` from the learned arrays and the parameters alone.
  void BuildDerived(TDerived& d) const;
  void RebuildDerived() {
    BuildDerived(Derived);
    DerivedValid = true;
  }
  // Adds cell k to its pattern's sums, as the aggregation pass defines it.
  struct TCells;
  static void AddCell(const TCells& cells, size_t k, TLevelSums& sums);
  // The terms and weight bits of pattern q in d from its sums.
  static void SetTerms(size_t q, const TLevelSums& sums, TDerived& d);
  // Sums pattern q over its levels into d.
  void SumPattern(size_t q, TDerived& d) const;
  // Cell (h, l, p) changed: pattern (h, p) is summed again before its visit.
  void PatternChanged(int32_t h, int32_t p);
  // A cell needs hits, and strictly more than MinHits, to add to a signal.
  bool AddsToSums(int32_t hits) const { return AddsToSums(hits, Param.MinHits); }
  static bool AddsToSums(int32_t hits, int32_t min_hits) { return hits > 0 && hits > min_hits; }

  TSizes Size;
  TParams Param = TParams::Clamped(TParams{});
  TWaits Waits;         // set with Param
  TLevelLimits Levels;  // set with Param
  double Unit = 0;
  // Where the instance stands: no storage (never leaves it), storage built,
  // parameters set (Update runs).
  enum class TPhase { kNoStorage, kNoParams, kRunning };
  TPhase Phase = TPhase::kNoStorage;
  TLearned State;
  TScratch Scratch;
  std::unique_ptr<TMedFilter> Filter;
  std::unique_ptr<TStateFile> File;  // null without persistence
  TStateOutcome Loaded;              // the load at creation
  TStateOutcome Last;                // the latest load or save
  uint64_t Changes = 0;              // changes of the learned state so far
  bool ExitSaved = false;            // SaveAtExit has run
  TDerived Derived;
  // A horizon takes the settled pass while its moving patterns are fewer than
  // (listed + 1) x SettledPassLimit / 1000 (see MostlySettled).
  int32_t SettledPassLimit = kSettledPassLimit;
  static constexpr int32_t kSettledPassLimit = 500;
  // The levels from which the visit lists' values are kept (TDerived::ListValues).
  static constexpr int32_t kListValueLevels = 8;
  // The sums of unchanged settled lists in 256-bit vectors (signal_sums.h),
  // where the processor has them.
  bool WideSums = false;
  // False after the learned arrays were written from outside the update step;
  // the next sample then builds Derived again.
  bool DerivedValid = false;
};

template <class F>
void TBitSet::ForEach(size_t begin, size_t end, F&& f) {
  if (begin >= end) return;
  const size_t first = begin >> 6;
  const size_t last = (end - 1) >> 6;
  const uint64_t first_mask = ~uint64_t{0} << (begin & 63);
  const uint64_t last_mask = ~uint64_t{0} >> (63 - ((end - 1) & 63));
  if (first == last) {
    // Within one word (every range of a small model): no summary to read.
    uint64_t bits = Words[first] & first_mask & last_mask;
    while (bits != 0) {
      const size_t i = (first << 6) + LowestBit(bits);
      bits &= bits - 1;
      f(i);
    }
    return;
  }
  const size_t s_last = last >> 6;
  size_t s = first >> 6;
  uint64_t words = Summary[s] & (~uint64_t{0} << (first & 63));
  for (;;) {
    if (s == s_last) words &= ~uint64_t{0} >> (63 - (last & 63));
    while (words != 0) {
      const size_t w = (s << 6) + LowestBit(words);
      words &= words - 1;
      uint64_t bits = Words[w];
      if (w == first) bits &= first_mask;
      if (w == last) bits &= last_mask;
      while (bits != 0) {
        const size_t i = (w << 6) + LowestBit(bits);
        bits &= bits - 1;
        f(i);
      }
    }
    if (s == s_last) break;
    words = Summary[++s];
  }
}
