// A small C++ wrapper of the C interface: one zodororov::Model owns one
// instance and destroys it (saving its state file, if it has one) when it goes
// out of scope. Move-only, like the instance it holds. Header-only: include it
// after putting zodororov.h on the include path, and link the library as a C
// host does.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "zodororov.h"

namespace zodororov {

// The sizes of an instance, as Init takes them.
struct Sizes {
  double value_unit = 1.0;
  int32_t horizon_count = 2;
  int32_t level_count = 8;
  int32_t pattern_length = 5;
  int32_t filter_window = 5;
};

// The eleven tuning parameters of SetQAV, set to the values the examples use.
struct Params {
  double prob_threshold = 0.5;
  double level_step = 1.0;
  double level_offset = 0.5;
  double arm_delay = 0;     // minutes
  double resolve_delay = 0; // minutes
  double score_decay = 2.0;
  double signal_decay = 2.0;
  int32_t move_step = 1;
  int32_t min_hits = 1;
  int32_t norm_mode = ZODOROROV_NORM_SUM;
  int32_t decay_idle = 0;
};

class Model {
 public:
  // An instance without a state file, or with one in data_dir ("" for the
  // current directory) when persist is true.
  explicit Model(const Sizes& sizes, bool persist = false, const std::string& data_dir = "",
                 bool reset_on_load = false)
      : handle_(::Init(sizes.value_unit, sizes.horizon_count, sizes.level_count,
                       sizes.pattern_length, reset_on_load ? 1 : 0, sizes.filter_window,
                       persist ? 1 : 0, data_dir.c_str())) {
    if (handle_ == nullptr) throw std::bad_alloc();
  }
  ~Model() { ::DeInit(handle_); }

  Model(Model&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Model& operator=(Model&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Returns the pattern count; throws when the instance has no storage.
  int32_t SetParams(const Params& p) {
    const int32_t patterns = ::SetQAV(handle_, p.prob_threshold, p.level_step, p.level_offset,
                                      p.arm_delay, p.resolve_delay, p.score_decay,
                                      p.signal_decay, p.move_step, p.min_hits, p.norm_mode,
                                      p.decay_idle);
    if (patterns == ZODOROROV_NOT_READY) {
      throw std::invalid_argument("zodororov: no storage (value unit at or below 1e-9)");
    }
    return patterns;
  }

  // Feeds one sample; returns the mean hit count (ZODOROROV_NO_PARAMS before SetParams).
  int32_t Update(int32_t time, double value, bool use_filter = false) {
    return ::Update(handle_, time, value, use_filter ? 1 : 0);
  }

  // Output `type` (a zodororov_output) of horizon `horizon`, or a negative sentinel.
  double Output(int32_t type, int32_t horizon) const {
    return ::GetOutputs(handle_, type, horizon);
  }

  // The DataFileOp result: 0 when the load or save ran, and also when the
  // instance has no state file; ZODOROROV_FILE_LOAD_FAILED or
  // ZODOROROV_FILE_SAVE_FAILED when it did not work.
  int32_t Load(bool reset = false) { return ::DataFileOp(handle_, ZODOROROV_MODE_LOAD, reset); }
  int32_t Save() { return ::DataFileOp(handle_, ZODOROROV_MODE_SAVE, 0); }

 private:
  zodororov_handle handle_;
};

}  // namespace zodororov
