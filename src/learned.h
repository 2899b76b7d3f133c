// The sizes of a model and the arrays they size: what it learns (TLearned,
// which the state file holds) and what each sample writes before it reads
// it (TScratch).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler.h"
#include "params.h"
#include "vectors.h"
#include "zodororov.h"

// How many elements a learned array has: one per cell, per pattern, per
// level and history slot (N x L), per level (N) or per horizon (H).
enum class TExtent { kCells, kPatterns, kLevelHistories, kLevels, kHorizons };

// The sizes of one model, one field per entry of ZODOROROV_SIZES, clamped at
// construction and fixed from then on.
struct TSizes {
#define ZODOROROV_SIZE_FIELD(name, dflt, lowest, highest, meaning) int32_t name = lowest;
  ZODOROROV_SIZES(ZODOROROV_SIZE_FIELD)
#undef ZODOROROV_SIZE_FIELD
  int32_t PatternCount = 0;  // P = 2^(L-1); 0 for a model without storage

  // What Init makes of `given`: each size clamped into its range, no patterns yet.
  static TSizes Clamped(const TSizes& given) {
    TSizes s;
#define ZODOROROV_SIZE_CLAMP(name, dflt, lowest, highest, meaning) \
  s.name = params::ClampSize(given.name, params::k##name);
    ZODOROROV_SIZES(ZODOROROV_SIZE_CLAMP)
#undef ZODOROROV_SIZE_CLAMP
    return s;
  }
  // The table's defaults (in range, so not clamped).
  static TSizes Defaults() {
    TSizes s;
#define ZODOROROV_SIZE_DEFAULT(name, dflt, lowest, highest, meaning) s.name = dflt;
    ZODOROROV_SIZES(ZODOROROV_SIZE_DEFAULT)
#undef ZODOROROV_SIZE_DEFAULT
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
