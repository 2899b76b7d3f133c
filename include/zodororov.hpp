/*
 * zodororov.hpp - a C++ interface over zodororov.h: one zodororov::Model owns
 * one instance and destroys it (saving its state file, if it has one) when it
 * goes out of scope. Move-only, like the instance it holds. Header-only: link
 * the library as a C host does.
 *
 * Needs C++14 or later (std::exchange, default member initialisers in an
 * aggregate).
 */
#ifndef ZODOROROV_HPP
#define ZODOROROV_HPP

#if __cplusplus < 201402L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201402L)
#  error "zodororov.hpp needs C++14 or later (-std=c++14, /std:c++14)"
#endif

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "zodororov.h"

namespace zodororov {

// The value unit and the sizes of an instance, as Init takes them: the sizes
// named as in the header's table and starting at its defaults (Init clamps
// each into its range).
struct Sizes {
  double ValueUnit = 1.0;
#define ZODOROROV_HPP_SIZE(name, dflt, lowest, highest, meaning) int32_t name = dflt;
  ZODOROROV_SIZES(ZODOROROV_HPP_SIZE)
#undef ZODOROROV_HPP_SIZE
};

// The eleven tuning parameters of SetQAV, named as in the header's table and
// starting at its defaults (those of the replay tool and the Python package).
struct Params {
#define ZODOROROV_HPP_FIELD(name, type, dflt, lowest, highest, meaning) type name = dflt;
  ZODOROROV_PARAMETERS(ZODOROROV_HPP_FIELD)
#undef ZODOROROV_HPP_FIELD
};

class Model {
 public:
  // An instance without a state file, or with one in data_dir ("" for the
  // current directory) when persist is true. Throws std::bad_alloc when Init
  // finds no memory.
  explicit Model(const Sizes& sizes, bool persist = false, const std::string& data_dir = "",
                 bool reset_on_load = false)
      : handle_(::Init(sizes.ValueUnit, sizes.HorizonCount, sizes.LevelCount,
                       sizes.PatternLength, reset_on_load ? 1 : 0, sizes.FilterWindow,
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

  // Returns the pattern count; throws std::invalid_argument when the instance
  // has no storage (value unit at or below ZODOROROV_EPSILON).
  int32_t SetParams(const Params& p) {
#define ZODOROROV_HPP_ARGUMENT(name, type, dflt, lowest, highest, meaning) , p.name
    const int32_t patterns = ::SetQAV(handle_ ZODOROROV_PARAMETERS(ZODOROROV_HPP_ARGUMENT));
#undef ZODOROROV_HPP_ARGUMENT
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

  // The DataFileOp result: ZODOROROV_FILE_OK (also for an instance without
  // persistence), ZODOROROV_FILE_LOAD_FAILED, ZODOROROV_FILE_SAVE_FAILED, or
  // ZODOROROV_FILE_NOT_READY for an instance without storage.
  int32_t Load(bool reset = false) { return ::DataFileOp(handle_, ZODOROROV_MODE_LOAD, reset); }
  int32_t Save() { return ::DataFileOp(handle_, ZODOROROV_MODE_SAVE, 0); }

 private:
  zodororov_handle handle_;
};

}  // namespace zodororov

#endif /* ZODOROROV_HPP */
