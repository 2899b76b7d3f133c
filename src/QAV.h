// TQAV: one model instance - its storage, parameters, update step and state file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "cMedFilter.h"
#include "compiler.h"
#include "learned.h"
#include "params.h"
#include "signal_pass.h"
#include "stateoutcome.h"
#include "zodororov.h"

class TQAVAccess;
class TStateFile;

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
  void WriteOutputs(int32_t h, const TSignalTotals& totals);
  int32_t MeanHits() const;

  void RebuildDerived() {
    BuildDerived(Size, Param, State, Derived);
    DerivedValid = true;
  }
  bool AddsToSums(int32_t hits) const { return ::AddsToSums(hits, Param.MinHits); }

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
  // How the signal pass chooses (TPassChoice); the sums in the widest vectors
  // that the processor has.
  TPassChoice Choice = {kSettledPassLimit, TSumKernel::kBaseline};
  // False after the learned arrays were written from outside the update step;
  // the next sample then builds Derived again.
  bool DerivedValid = false;
};
