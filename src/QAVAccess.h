// The one way for tests, the reference loops, the fuzz targets and the
// benchmarks to reach a model's learned state from outside the update step;
// the project's hosts go through model_host.h instead, which is built on it.
// Reads are free; every write goes through Edit, after which the model builds
// what it derives from that state again before it next uses it.
#pragma once

#include <string>
#include <type_traits>

#include "QAV.h"
#include "signal_sums.h"
#include "statefile.h"

class TQAVAccess {
 public:
  static const TLearned& State(const TQAV& m) { return m.State; }
  static const TScratch& Scratch(const TQAV& m) { return m.Scratch; }

  // Calls edit(TLearned&) on the model's state, or edit(TLearned&, TScratch&)
  // where the edit writes the per-sample values too (a copy of the model, or
  // its update step written out).
  template <class F>
  static void Edit(TQAV& m, F&& edit) {
    if constexpr (std::is_invocable_v<F&, TLearned&, TScratch&>) {
      edit(m.State, m.Scratch);
    } else {
      edit(m.State);
    }
    ++m.Changes;
    m.DerivedValid = false;
  }

  // From now on the model keeps its state in the file at path, or in none
  // when path is empty (then nothing is saved at destruction either).
  static void UseStateFile(TQAV& m, const std::string& path) {
    m.File = path.empty() ? nullptr : std::make_unique<TStateFile>(path);
  }

  // The running median filter; it feeds the update step but derives nothing.
  // What is written through this reference is sorted afresh by the next sample.
  static TMedFilter& Filter(TQAV& m) {
    m.Filter->WindowEdited();
    return *m.Filter;
  }
  static const TMedFilter* FilterOf(const TQAV& m) { return m.Filter.get(); }

  // Which signal pass the horizons take: kAlwaysFused, kAlwaysSettled, or
  // the model's own choice by the share of moving patterns (kOwnChoice).
  static constexpr int32_t kAlwaysFused = 0;
  static constexpr int32_t kAlwaysSettled = 1001;
  static constexpr int32_t kOwnChoice = kSettledPassLimit;
  static void ChooseSignalPass(TQAV& m, int32_t limit) { m.Choice.SettledPassLimit = limit; }

  // The kernel of the in-order sums; one the processor lacks gives the baseline.
  static void UseSumKernel(TQAV& m, TSumKernel kernel) {
    m.Choice.Sums = HasSumKernel(kernel) ? kernel : TSumKernel::kBaseline;
  }

  // Listed and settled patterns over every horizon.
  struct TSignalShare {
    int64_t listed = 0, settled = 0;
    int64_t longest = 0;  // the longest horizon's list
  };
  static TSignalShare SignalShare(const TQAV& m);

  // Builds the derived bookkeeping from the state alone into scratch and
  // compares it with the model's own, which the update step keeps current
  // sample by sample: the name of the first part that differs, or "". A
  // settled pattern must be at the fixed point of its step, and the moving
  // lists must be the visit lists without the settled patterns.
  static std::string DerivedMismatch(const TQAV& m);
};
