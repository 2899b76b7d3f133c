// The tuning parameters as data: the public header's list, one entry per
// parameter in SetQAV's argument order, read by SetParams to clamp and by the
// Python package for its defaults and ranges.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zodororov.h"

struct TParamSpec {
  const char* Name;  // as in SetQAV, e.g. "ProbThreshold"
  bool IsReal;       // double, else int32_t
  double Default;
  double Lowest;
  double Highest;  // HUGE_VAL: no upper limit
};

namespace params {

#define ZODOROROV_PARAM_INDEX(name, type, dflt, lowest, highest) k##name,
enum TParamIndex : size_t { ZODOROROV_PARAMETERS(ZODOROROV_PARAM_INDEX) kCount };
#undef ZODOROROV_PARAM_INDEX

#define ZODOROROV_PARAM_SPEC(name, type, dflt, lowest, highest) \
  {#name, std::is_floating_point<type>::value, dflt, lowest, highest},
inline constexpr TParamSpec kSpecs[kCount] = {ZODOROROV_PARAMETERS(ZODOROROV_PARAM_SPEC)};
#undef ZODOROROV_PARAM_SPEC

// "Not at least the lowest" so that a NaN takes the lowest.
inline double ClampReal(double x, TParamIndex i) {
  const TParamSpec& s = kSpecs[i];
  return !(x >= s.Lowest) ? s.Lowest : x > s.Highest ? s.Highest : x;
}

inline int32_t ClampInt(int32_t x, TParamIndex i) {
  const TParamSpec& s = kSpecs[i];
  const auto lowest = static_cast<int32_t>(s.Lowest);
  const auto highest = static_cast<int32_t>(s.Highest);
  return x < lowest ? lowest : x > highest ? highest : x;
}

}  // namespace params
