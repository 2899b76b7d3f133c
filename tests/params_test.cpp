// The tables of the header: their defaults are values SetQAV and Init keep.
#include "params.h"

#include <gtest/gtest.h>

namespace {

TEST(ParamTable, EveryDefaultIsAValueSetQAVKeeps) {
  const TParams defaults = TParams::Defaults();
  const TParams clamped = TParams::Clamped(defaults);
#define ZODOROROV_PARAM_SAME(name, type, dflt, lowest, highest, meaning) \
  EXPECT_EQ(clamped.name, defaults.name) << #name;
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_SAME)
#undef ZODOROROV_PARAM_SAME
}

TEST(SizeTable, EveryDefaultIsAValueInitKeeps) {
  for (size_t i = 0; i < params::kSizeCount; ++i) {
    const TSizeSpec& spec = params::kSizeSpecs[i];
    EXPECT_EQ(params::ClampSize(spec.Default, static_cast<params::TSizeIndex>(i)), spec.Default)
        << spec.Name;
  }
}

}  // namespace
