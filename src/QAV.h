// TQAV: one model instance - its storage, parameters, update step and state file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cMedFilter.h"
#include "vectors.h"

// Position of the lowest set bit of a word that is not 0.
inline size_t LowestBit(uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return static_cast<size_t>(__builtin_ctzll(x));
#else
  size_t n = 0;
  while ((x & 1) == 0) {
    x >>= 1;
    ++n;
  }
  return n;
#endif
}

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

class TQAV {
 public:
  // Clamps the sizes, builds the storage when ValueUnit exceeds 1e-9 and, with
  // persistence on, loads the state file (writing a fresh one when the load
  // fails). Throws std::bad_alloc when memory is exhausted.
  TQAV(double ValueUnit, int32_t HorizonCount, int32_t LevelCount, int32_t PatternLength,
       int32_t ResetOnLoad, int32_t FilterWindow, int32_t PersistFlag, const std::string& DataDir);
  // Saves the state file when Ready and Persist.
  ~TQAV();
  TQAV(const TQAV&) = delete;
  TQAV& operator=(const TQAV&) = delete;

  // Stores and clamps the eleven parameters; returns PatternCount, or 0 when not Ready.
  int32_t SetParams(double ProbThreshold, double LevelStep, double LevelOffset, double ArmDelay,
                    double ResolveDelay, double ScoreDecay, double SignalDecay, int32_t MoveStep,
                    int32_t MinHits, int32_t NormMode, int32_t DecayIdle);

  // One sample; returns the mean hit count, or -1 before SetParams.
  int32_t ProcessSample(bool UseFiltered, int64_t Time, double Value);

  // Output `type` of horizon `index`, or a negative sentinel.
  double GetOutput(int32_t type, int32_t index) const;

  // The data-file operation behind DataFileOp.
  int32_t DataFileOp(int32_t mode, int32_t ResetFlag);

  // Loads (mode 1) or saves (mode 2) the state file at FileName; 0 on success,
  // -111 when the load cannot open or read, -112 when the save cannot complete,
  // -113 for any other mode.
  int32_t StateFileOp(const std::string& FileName, int32_t mode, int32_t ResetFlag, int32_t H,
                      int32_t N, int32_t L, int64_t P, int64_t LastTime, TInt64Vector& ArmTime,
                      TRealVector& History, TRealVector& LastLevelValue, TRealVector& ArmValue,
                      TRealVector& UpScore, TRealVector& DownScore, TRealVector& IdleSignal,
                      TRealVector& ArmedSignal, TInt32Vector& Armed, TInt32Vector& Hits);

  // The update step keeps what it derives from the learned arrays (which cells
  // are armed, the per-pattern sums over the levels, which signals need a
  // visit, the hit total) and updates only what a sample changed. Code that
  // writes Armed, Hits, UpScore, DownScore, IdleSignal or ArmedSignal other
  // than through ProcessSample or DataFileOp (a test, a direct StateFileOp)
  // must call this before the next ProcessSample; the next one then rebuilds
  // everything from the arrays. Direct writes of MinHits, ProbThreshold or
  // Epsilon are noticed without it.
  void InvalidateDerived() { DerivedValid = false; }

  // Bytes held by the derived bookkeeping, beyond the arrays above.
  size_t DerivedBytes() const;

  // The first "," becomes ".", later ones are removed; uses no state.
  static std::string NormalizeDecimal(const std::string& s);

  // Index of cell (h, l, p) in the per-cell arrays.
  size_t Cell(int32_t h, int32_t l, int32_t p) const {
    return static_cast<size_t>(p) +
           static_cast<size_t>(PatternCount) *
               (static_cast<size_t>(l) + static_cast<size_t>(LevelCount) * static_cast<size_t>(h));
  }

  // A state file path is bound to its first MaxPathLength characters.
  static constexpr size_t MaxPathLength = 255;

  // Limits.
  double Epsilon = 1e-9;
  int32_t MaxPatternLength = 16;
  int32_t MaxHits = 1000000;
  int32_t MaxHorizons = 4;
  int32_t MaxLevels = 32;

  int64_t LastTime = 0;
  std::string FileName;
  bool ParamsSet = false;
  bool Ready = false;
  bool Persist = false;

  // Parameters (see SetParams for their ranges).
  double ArmDelay = 0;
  double ResolveDelay = 0;
  double ScoreDecay = 1.0;
  double SignalDecay = 1.0;
  double ValueUnit = 0;
  double ProbThreshold = 0;
  double LevelStep = 0;
  double LevelOffset = 0;

  // Sizes: H, N, L, filter window, P.
  int32_t HorizonCount = 1;
  int32_t LevelCount = 2;
  int32_t PatternLength = 2;
  int32_t FilterWindow = 2;
  int32_t PatternCount = 0;

  int32_t MinHits = 1;
  int32_t FileState = 0;  // 0 none, 1 loading, 2 saving (creation and destruction only)
  int32_t ResetOnLoad = 0;
  int32_t NormMode = 0;
  int32_t MoveStep = 1;
  int32_t DecayIdle = 0;

  std::unique_ptr<TMedFilter> Filter;

  TInt64Vector ArmTime;        // per cell
  TInt32Vector RiseBits;       // N x L
  TInt32Vector Armed;          // per cell
  TInt32Vector Hits;           // per cell
  TRealVector MoveThreshold;   // H
  TRealVector LevelThreshold;  // N
  TRealVector IdleSignal;      // H x P
  TRealVector ArmedSignal;     // H x P
  TRealVector History;         // N x L, newest first
  TRealVector LastLevelValue;  // N
  TRealVector ArmValue;        // per cell
  TRealVector UpScore;         // per cell
  TRealVector DownScore;       // per cell
  TRealVector ArmedUpSum;      // output 0
  TRealVector ArmedDownSum;    // output 2
  TRealVector IdleUpSum;       // output 4
  TRealVector IdleDownSum;     // output 6
  TRealVector ArmedUpShare;    // output 1
  TRealVector ArmedDownShare;  // output 3
  TRealVector IdleUpShare;     // output 5
  TRealVector IdleDownShare;   // output 7

 private:
  // StateFileOp on this instance's own file, sizes and arrays.
  int32_t RunStateFileOp(int32_t mode, int32_t ResetFlag);
  int32_t Compute(double v);
  void LearnLevel(int32_t l, double v);
  int32_t Aggregate();

  // Derived bookkeeping of the update step (see InvalidateDerived).
  void RebuildDerived();
  // Cell (h, l, p) changed: pattern (h, p) is summed again before its visit.
  void PatternChanged(int32_t h, int32_t p);
  // Sums pattern (h, p) over its levels, as the aggregation pass defines it.
  void SumPattern(size_t q);
  // A cell needs hits, and strictly more than MinHits, to add to a signal.
  bool AddsToSums(int32_t hits) const { return hits > 0 && hits > MinHits; }
  // Hits of a cell went from `before` to `after`.
  void HitsChanged(int32_t before, int32_t after);

  // Bits of PatternFlags.
  static constexpr uint8_t kIdleWeighted = 1;   // idle weight above 0
  static constexpr uint8_t kArmedWeighted = 2;  // armed weight above 0
  static constexpr uint8_t kWeighted = kIdleWeighted | kArmedWeighted;
  static constexpr uint8_t kQueued = 4;  // in ChangedPatterns

  bool DerivedValid = false;
  // The parameters the pattern sums were formed with.
  int32_t SummedMinHits = 0;
  double SummedProbThreshold = 0;
  double SummedEpsilon = 0;
  TBitSet ArmedCells;                     // per cell: Armed is exactly 1
  TBitSet ActivePatterns;                 // per (h, p): a signal is not +0, or a weight is above 0
  TRealVector Terms;                      // per (h, p), at 2q and 2q+1: idle and armed sum / weight
  storage::Vector<uint8_t> PatternFlags;  // per (h, p): the three bits below
  TInt32Vector ChangedPatterns;           // q = p + P x h of the patterns queued in this call
  int32_t ChangedCount = 0;
  int64_t HitTotal = 0;  // sum of Hits over cells with Hits > 0
  int64_t HitCells = 0;  // number of cells with Hits > 0
};

template <class F>
void TBitSet::ForEach(size_t begin, size_t end, F&& f) {
  if (begin >= end) return;
  const size_t first = begin >> 6;
  const size_t last = (end - 1) >> 6;
  const uint64_t first_mask = ~uint64_t{0} << (begin & 63);
  const uint64_t last_mask = ~uint64_t{0} >> (63 - ((end - 1) & 63));
  for (size_t s = first >> 6; s <= (last >> 6); ++s) {
    uint64_t words = Summary[s];
    if (s == (first >> 6)) words &= ~uint64_t{0} << (first & 63);
    if (s == (last >> 6)) words &= ~uint64_t{0} >> (63 - (last & 63));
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
  }
}
