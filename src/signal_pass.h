// The signal pass: what the update step derives from the learned arrays and
// the parameters for speed (which cells are armed, each pattern's terms, the
// lists of the patterns a pass visits and of those that still move, the hit
// total), and the passes that decay, renew and sum the signals through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler.h"
#include "learned.h"
#include "params.h"
#include "signal_sums.h"
#include "vectors.h"
#include "zodororov.h"

// A set of indices 0..n-1 as bits, in words of the machine's width (so that
// the 32-bit build shifts and masks in one register, not in pairs), with one
// summary bit per word, so that a walk over a sparse range skips empty words
// a word's width at a time.
class TBitSet {
 public:
  using TWord = size_t;
  static constexpr size_t kBits = sizeof(TWord) * 8;
  static constexpr size_t kShift = kBits == 64 ? 6 : 5;
  static constexpr TWord kOne = 1;
  static constexpr TWord kAll = ~TWord{0};

  void Allocate(size_t n) {
    Words.Allocate((n + kBits - 1) / kBits);
    Summary.Allocate((Words.size() + kBits - 1) / kBits);
  }
  void Clear();
  bool Test(size_t i) const { return (Words[i >> kShift] >> (i & (kBits - 1))) & 1; }
  void Set(size_t i) {
    Words[i >> kShift] |= kOne << (i & (kBits - 1));
    Summary[i >> (2 * kShift)] |= kOne << ((i >> kShift) & (kBits - 1));
  }
  void Reset(size_t i) {
    const TWord w = Words[i >> kShift] &= ~(kOne << (i & (kBits - 1)));
    if (w == 0) Summary[i >> (2 * kShift)] &= ~(kOne << ((i >> kShift) & (kBits - 1)));
  }
  // Calls f(i) for every index in [begin, end) that is in the set, ascending.
  // f may add or remove the index it is given, and only that one.
  template <class F>
  void ForEach(size_t begin, size_t end, F&& f);
  // The words that hold indices 0..n-1, and word w.
  static size_t WordsFor(size_t n) { return (n + kBits - 1) / kBits; }
  TWord Word(size_t w) const { return Words[w]; }
  size_t Bytes() const { return (Words.size() + Summary.size()) * sizeof(TWord); }

 private:
  storage::Vector<TWord> Words;
  storage::Vector<TWord> Summary;  // bit w: Words[w] is not 0
};

template <class F>
void TBitSet::ForEach(size_t begin, size_t end, F&& f) {
  if (begin >= end) return;
  const size_t first = begin >> kShift;
  const size_t last = (end - 1) >> kShift;
  const TWord first_mask = kAll << (begin & (kBits - 1));
  const TWord last_mask = kAll >> (kBits - 1 - ((end - 1) & (kBits - 1)));
  if (first == last) {
    // Within one word (every range of a small model): no summary to read.
    TWord bits = Words[first] & first_mask & last_mask;
    while (bits != 0) {
      const size_t i = (first << kShift) + LowestBit(bits);
      bits &= bits - 1;
      f(i);
    }
    return;
  }
  const size_t s_last = last >> kShift;
  size_t s = first >> kShift;
  TWord words = Summary[s] & (kAll << (first & (kBits - 1)));
  for (;;) {
    if (s == s_last) words &= kAll >> (kBits - 1 - (last & (kBits - 1)));
    while (words != 0) {
      const size_t w = (s << kShift) + LowestBit(words);
      words &= words - 1;
      TWord bits = Words[w];
      if (w == first) bits &= first_mask;
      if (w == last) bits &= last_mask;
      while (bits != 0) {
        const size_t i = (w << kShift) + LowestBit(bits);
        bits &= bits - 1;
        f(i);
      }
    }
    if (s == s_last) break;
    words = Summary[++s];
  }
}

// A cell needs hits, and strictly more than MinHits, to add to a signal.
inline bool AddsToSums(int32_t hits, int32_t min_hits) { return hits > 0 && hits > min_hits; }

// The up and down sums of the signals of one horizon and how many patterns
// add to each; [0] idle, [1] armed. Zero when value-initialised ({}); left
// as it is otherwise, for the array that every pass fills.
struct TSignalTotals {
  double Up[2], Down[2];
  int64_t UpCount[2], DownCount[2];
};

// The bits of a pattern's flags (TDerived::PatternFlags).
struct TPatternFlags {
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
};

// What the update step derives from the learned arrays and the parameters
// (which cells are armed, the per-pattern sums over the levels, which
// signals need a visit and which of them still move, the hit total), brought
// up to date by every sample.
struct TDerived : TPatternFlags {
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
  // With the cached values of a horizon: how many count as up (above the
  // epsilon) and as down (below minus it), [0] idle, [1] armed; integers,
  // so renewed by what each change adds and takes away.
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
  // left them unchanged to the bit (the fused pass marks none settled; see
  // SignalPasses).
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
  // The cached list values are given up too (the fused pass does not write them).
  void AllMove(int32_t h) {
    MovingCount[h] = VisitCount[h];
    AllMoving[h] = true;
    Unmoved[h] = 0;
    ValuesValid[h] = false;
  }
  // Hits of a cell went from `before` to `after`.
  void HitsChanged(int32_t before, int32_t after) {
    if (before > 0) {
      --HitCells;
      HitTotal -= before;
    }
    if (after > 0) {
      ++HitCells;
      HitTotal += after;
    }
  }

  // The levels from which the visit lists' values are cached (ListValues).
  static constexpr int32_t kListValueLevels = 8;

  // Pattern q has a changed cell: it is summed again before its visit.
  void PatternChanged(size_t q) {
    if (PatternFlags[q] & kQueued) return;
    PatternFlags[q] |= kQueued;
    ChangedPatterns[static_cast<size_t>(ChangedCount++)] = static_cast<int32_t>(q);
  }
  // Every listed pattern moves again (the decay changed).
  void UnsettleAll(const TSizes& sizes);
};

// Builds `d` from the learned arrays and the parameters alone.
void BuildDerived(const TSizes& sizes, const TParams& params, const TLearned& state, TDerived& d);

// Sums the patterns queued in d again (PatternChanged), from the cells.
void SumChangedPatterns(const TSizes& sizes, const TParams& params, const TLearned& state,
                        TDerived& d);

// How the horizons' passes are chosen: a horizon takes the settled pass while
// its moving patterns are fewer than (listed + 1) x SettledPassLimit / 1000;
// the sums of unchanged lists run in the kernel Sums (signal_sums.h).
struct TPassChoice {
  int32_t SettledPassLimit;
  TSumKernel Sums;
};
constexpr int32_t kSettledPassLimit = 500;

// Per horizon, every signal that needs a visit is decayed, renewed and
// counted into totals[h], through the lists of d.
void SignalPasses(const TSizes& sizes, double decay, TPassChoice choice, TLearned& state,
                  TDerived& d, TSignalTotals* totals);
