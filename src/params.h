// The sizes and the tuning parameters as data: the public header's lists
// (ZODOROROV_SIZES, ZODOROROV_PARAMETERS) expanded into the structs the model
// takes, the clamping of Init and SetQAV, and a table for the tools and the
// Python package (names, defaults, ranges, and a line of meaning each for
// help texts).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "zodororov.h"

// The eleven tuning parameters, one field per entry of ZODOROROV_PARAMETERS.
// A value-initialised TParams is all zeros; TParams::Clamped makes of it what
// SetQAV makes of zeros.
struct TParams {
#define ZODOROROV_PARAM_FIELD(name, type, dflt, lowest, highest, meaning) type name = 0;
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_FIELD)
#undef ZODOROROV_PARAM_FIELD

  // What SetQAV makes of `given`: each value clamped into its range, then
  // LevelStep raised to LevelOffset.
  static TParams Clamped(const TParams& given);
  // The defaults of the table (not clamped: they are in range).
  static TParams Defaults();
};

struct TParamSpec {
  const char* Name;  // as in SetQAV, e.g. "ProbThreshold"
  bool IsReal;       // double, else int32_t
  double Default;
  double Lowest;
  double Highest;  // HUGE_VAL: no upper limit
  const char* Meaning;
};

struct TSizeSpec {
  const char* Name;  // as in Init, e.g. "HorizonCount"
  int32_t Default;
  int32_t Lowest;
  int32_t Highest;
  const char* Meaning;
};

namespace params {

#define ZODOROROV_PARAM_INDEX(name, type, dflt, lowest, highest, meaning) k##name,
enum TParamIndex : size_t { ZODOROROV_PARAMETERS(ZODOROROV_PARAM_INDEX) kCount };
#undef ZODOROROV_PARAM_INDEX

#define ZODOROROV_PARAM_SPEC(name, type, dflt, lowest, highest, meaning) \
  {#name, std::is_floating_point<type>::value, dflt, lowest, highest, meaning},
inline constexpr TParamSpec kSpecs[kCount] = {ZODOROROV_PARAMETERS(ZODOROROV_PARAM_SPEC)};
#undef ZODOROROV_PARAM_SPEC

#define ZODOROROV_SIZE_INDEX(name, dflt, lowest, highest, meaning) k##name,
enum TSizeIndex : size_t { ZODOROROV_SIZES(ZODOROROV_SIZE_INDEX) kSizeCount };
#undef ZODOROROV_SIZE_INDEX

#define ZODOROROV_SIZE_SPEC(name, dflt, lowest, highest, meaning) \
  {#name, dflt, lowest, highest, meaning},
inline constexpr TSizeSpec kSizeSpecs[kSizeCount] = {ZODOROROV_SIZES(ZODOROROV_SIZE_SPEC)};
#undef ZODOROROV_SIZE_SPEC

// The output types of GetOutputs, in type order.
struct TOutputSpec {
  const char* Name;  // as in the header, e.g. "ARMED_UP_SUM"
  const char* Meaning;
};
#define ZODOROROV_OUTPUT_SPEC(name, meaning) {#name, meaning},
inline constexpr TOutputSpec kOutputSpecs[ZODOROROV_OUTPUT_COUNT] = {
    ZODOROROV_OUTPUTS(ZODOROROV_OUTPUT_SPEC)};
#undef ZODOROROV_OUTPUT_SPEC

// The name of output `type` as the tool's columns and Python spell it:
// "armed_up_sum".
inline std::string OutputName(size_t type) {
  std::string name = kOutputSpecs[type].Name;
  for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}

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

inline double Clamp(double x, TParamIndex i) { return ClampReal(x, i); }
inline int32_t Clamp(int32_t x, TParamIndex i) { return ClampInt(x, i); }

inline int32_t ClampSize(int32_t x, TSizeIndex i) {
  const TSizeSpec& s = kSizeSpecs[i];
  return x < s.Lowest ? s.Lowest : x > s.Highest ? s.Highest : x;
}

// Calls f(index, field) for every field of p (a TParams, const or not), in
// the table's order.
template <class P, class F>
void ForEachParam(P& p, F&& f) {
#define ZODOROROV_PARAM_VISIT(name, type, dflt, lowest, highest, meaning) f(k##name, p.name);
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_VISIT)
#undef ZODOROROV_PARAM_VISIT
}

// f(first, p.ProbThreshold, ..., p.DecayIdle): a call by position, such as
// SetQAV's, with the fields of p in the table's order.
template <class F, class First>
auto CallWith(F&& f, First&& first, const TParams& p) {
#define ZODOROROV_PARAM_ARGUMENT(name, type, dflt, lowest, highest, meaning) , p.name
  return f(std::forward<First>(first) ZODOROROV_PARAMETERS(ZODOROROV_PARAM_ARGUMENT));
#undef ZODOROROV_PARAM_ARGUMENT
}

// The same for the sizes of s (a TSizes).
template <class S, class F>
void ForEachSize(S& s, F&& f) {
#define ZODOROROV_SIZE_VISIT(name, dflt, lowest, highest, meaning) f(k##name, s.name);
  ZODOROROV_SIZES(ZODOROROV_SIZE_VISIT)
#undef ZODOROROV_SIZE_VISIT
}

}  // namespace params

inline TParams TParams::Clamped(const TParams& given) {
  TParams p;
#define ZODOROROV_PARAM_CLAMP(name, type, dflt, lowest, highest, meaning) \
  p.name = params::Clamp(given.name, params::k##name);
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_CLAMP)
#undef ZODOROROV_PARAM_CLAMP
  // The step is raised to the offset; the offset is never lowered.
  if (!(p.LevelStep >= p.LevelOffset)) p.LevelStep = p.LevelOffset;
  return p;
}

inline TParams TParams::Defaults() {
  TParams p;
#define ZODOROROV_PARAM_DEFAULT(name, type, dflt, lowest, highest, meaning) p.name = dflt;
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_DEFAULT)
#undef ZODOROROV_PARAM_DEFAULT
  return p;
}
