// The scoring classes of zodororov._native (see scoring_module.cpp), and what
// update_many needs to feed a scorer as the model runs.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "scoring.h"

void BindScoring(pybind11::module_& m);

// The scorer an argument names, or null for None (TypeError for anything else).
scoring::TScorer* ScorerOf(const pybind11::object& score);

// Marks a scorer as in a call for its length, as the model's own mark does:
// tested and set with the GIL held, so a second thread's use is refused.
class ScorerBusy {
 public:
  explicit ScorerBusy(scoring::TScorer* s) : s_(s) {
    if (s_ == nullptr) return;
    if (s_->busy) throw std::runtime_error("the scorer is in a call from another thread");
    s_->busy = true;
  }
  ~ScorerBusy() {
    if (s_ != nullptr) s_->busy = false;
  }
  ScorerBusy(const ScorerBusy&) = delete;
  ScorerBusy& operator=(const ScorerBusy&) = delete;

 private:
  scoring::TScorer* s_;
};
