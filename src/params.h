// The sizes and the tuning parameters as data: the public header's lists
// (ZODOROROV_SIZES, ZODOROROV_PARAMETERS) expanded into the structs the model
// takes, the clamping of Init and SetQAV, and a table for the tools and the
// Python package (names, defaults, ranges, and a line of meaning each for
// help texts, the header's comment in words).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "zodororov.h"

// The eleven tuning parameters, one field per entry of ZODOROROV_PARAMETERS.
// A value-initialised TParams is all zeros; TParams::Clamped makes of it what
// SetQAV makes of zeros.
struct TParams {
#define ZODOROROV_PARAM_FIELD(name, type, dflt, lowest, highest) type name = 0;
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
  int32_t Lowest;
  int32_t Highest;
};

namespace params {

#define ZODOROROV_PARAM_INDEX(name, type, dflt, lowest, highest) k##name,
enum TParamIndex : size_t { ZODOROROV_PARAMETERS(ZODOROROV_PARAM_INDEX) kCount };
#undef ZODOROROV_PARAM_INDEX

// What each parameter means, one line for a help text, in the table's order
// (checked below); the header's comment on the list says the same.
struct TParamMeaning {
  TParamIndex Index;
  const char* Text;
};
inline constexpr TParamMeaning kMeanings[] = {
    {kProbThreshold, "probability a cell side needs to count"},
    {kLevelStep, "threshold step between levels, in value units"},
    {kLevelOffset, "threshold offset, in value units"},
    {kArmDelay, "minutes before a cell can arm again"},
    {kResolveDelay, "minutes before an armed cell resolves"},
    {kScoreDecay, "divisor of the cell scores per outcome"},
    {kSignalDecay, "divisor of the pattern signals per update"},
    {kMoveStep, "move threshold step per horizon, in value units"},
    {kMinHits, "hits a cell needs (more than this) to count"},
    {kNormMode, "0: sum of magnitudes, 1: Euclidean norm"},
    {kDecayIdle, "nonzero: a no-move outcome resolves and decays"},
};
constexpr bool MeaningsInOrder() {
  if (sizeof kMeanings / sizeof kMeanings[0] != kCount) return false;
  for (size_t i = 0; i < kCount; ++i)
    if (kMeanings[i].Index != i) return false;
  return true;
}
static_assert(MeaningsInOrder(), "one meaning per parameter, in the table's order");

#define ZODOROROV_PARAM_SPEC(name, type, dflt, lowest, highest) \
  {#name, std::is_floating_point<type>::value, dflt, lowest, highest, kMeanings[k##name].Text},
inline constexpr TParamSpec kSpecs[kCount] = {ZODOROROV_PARAMETERS(ZODOROROV_PARAM_SPEC)};
#undef ZODOROROV_PARAM_SPEC

#define ZODOROROV_SIZE_INDEX(name, lowest, highest) k##name,
enum TSizeIndex : size_t { ZODOROROV_SIZES(ZODOROROV_SIZE_INDEX) kSizeCount };
#undef ZODOROROV_SIZE_INDEX

#define ZODOROROV_SIZE_SPEC(name, lowest, highest) {#name, lowest, highest},
inline constexpr TSizeSpec kSizeSpecs[kSizeCount] = {ZODOROROV_SIZES(ZODOROROV_SIZE_SPEC)};
#undef ZODOROROV_SIZE_SPEC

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
#define ZODOROROV_PARAM_VISIT(name, type, dflt, lowest, highest) f(k##name, p.name);
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_VISIT)
#undef ZODOROROV_PARAM_VISIT
}

// f(first, p.ProbThreshold, ..., p.DecayIdle): a call by position, such as
// SetQAV's, with the fields of p in the table's order.
template <class F, class First>
auto CallWith(F&& f, First&& first, const TParams& p) {
#define ZODOROROV_PARAM_ARGUMENT(name, type, dflt, lowest, highest) , p.name
  return f(std::forward<First>(first) ZODOROROV_PARAMETERS(ZODOROROV_PARAM_ARGUMENT));
#undef ZODOROROV_PARAM_ARGUMENT
}

// The same for the sizes of s (a TSizes).
template <class S, class F>
void ForEachSize(S& s, F&& f) {
#define ZODOROROV_SIZE_VISIT(name, lowest, highest) f(k##name, s.name);
  ZODOROROV_SIZES(ZODOROROV_SIZE_VISIT)
#undef ZODOROROV_SIZE_VISIT
}

}  // namespace params

inline TParams TParams::Clamped(const TParams& given) {
  TParams p;
#define ZODOROROV_PARAM_CLAMP(name, type, dflt, lowest, highest) \
  p.name = params::Clamp(given.name, params::k##name);
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_CLAMP)
#undef ZODOROROV_PARAM_CLAMP
  // The step is raised to the offset; the offset is never lowered.
  if (!(p.LevelStep >= p.LevelOffset)) p.LevelStep = p.LevelOffset;
  return p;
}

inline TParams TParams::Defaults() {
  TParams p;
#define ZODOROROV_PARAM_DEFAULT(name, type, dflt, lowest, highest) p.name = dflt;
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_DEFAULT)
#undef ZODOROROV_PARAM_DEFAULT
  return p;
}
