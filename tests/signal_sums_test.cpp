// Every vector kernel of the in-order sums that this processor runs, against
// the sums written out one lane at a time: the same bits for lists of every
// mix of lengths, with values at and around the epsilon, signed zeros,
// infinities and NaNs.
#include "signal_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zodororov.h"

namespace {

constexpr double kEps = ZODOROROV_EPSILON;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A value for pattern p of list i: mostly ordinary, with the cases that
// decide a lane's count and sum now and then.
double Value(uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  const uint64_t r = state >> 33;
  static const double kOdd[] = {kEps,
                                -kEps,
                                std::nextafter(kEps, 1.0),
                                std::nextafter(-kEps, -1.0),
                                0.0,
                                -0.0,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                1e300,
                                -1e-300};
  if (r % 7 == 0) return kOdd[(r >> 8) % (sizeof kOdd / sizeof kOdd[0])];
  return (static_cast<double>(r % 2000001) - 1000000.0) * 1e-7;
}

struct Shape {
  int32_t count;
  int32_t lengths[4];
};

// Longest first, as the pass orders them: equal, every segment of three,
// two and one list going on, single and empty lists.
const Shape kShapes[] = {
    {1, {0, 0, 0, 0}},    {1, {1, 0, 0, 0}},    {1, {37, 0, 0, 0}},    {2, {5, 5, 0, 0}},
    {2, {40, 3, 0, 0}},   {2, {9, 0, 0, 0}},    {3, {20, 11, 2, 0}},   {3, {7, 7, 7, 0}},
    {4, {1, 1, 1, 1}},    {4, {64, 33, 17, 5}}, {4, {50, 50, 50, 49}}, {4, {30, 0, 0, 0}},
    {4, {100, 99, 1, 0}}, {4, {3, 2, 1, 0}},
};

// The sums one lane at a time, in list order, as the signal pass defines them.
void Expected(const std::vector<std::vector<double>>& pairs, TWideTotals& t) {
  for (int lane = 0; lane < 8; ++lane) {
    t.Up[lane] = 0.0;
    t.Down[lane] = 0.0;
    t.UpCount[lane] = 0;
    t.DownCount[lane] = 0;
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (size_t k = 0; k < pairs[i].size(); ++k) {
      const int lane = static_cast<int>(2 * i + k % 2);
      const double x = pairs[i][k];
      t.Up[lane] += x > kEps ? x : 0.0;
      t.Down[lane] += x < -kEps ? x : 0.0;
      t.UpCount[lane] += x > kEps;
      t.DownCount[lane] += x < -kEps;
    }
  }
}

TEST(SignalSums, EveryKernelOfThisProcessorGivesTheLaneByLaneSums) {
  int kernels = 0;
  for (const TSumKernel kernel : {TSumKernel::kAvx2, TSumKernel::kAvx512}) {
    if (!HasSumKernel(kernel)) continue;
    ++kernels;
    const bool widest = kernel == TSumKernel::kAvx512;
    for (size_t s = 0; s < sizeof kShapes / sizeof kShapes[0]; ++s) {
      const Shape& shape = kShapes[s];
      SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", shape " +
                   std::to_string(s));
      uint64_t state = 0x9E3779B97F4A7C15u + s;
      // The signals of 128 patterns, and each list's kept values and patterns.
      std::vector<double> idle(128), armed(128);
      for (size_t p = 0; p < idle.size(); ++p) {
        idle[p] = Value(state);
        armed[p] = Value(state);
      }
      std::vector<std::vector<double>> pairs(static_cast<size_t>(shape.count));
      std::vector<std::vector<int32_t>> patterns(static_cast<size_t>(shape.count));
      TSumLists lists;
      lists.Count = shape.count;
      for (int32_t i = 0; i < shape.count; ++i) {
        for (int32_t j = 0; j < shape.lengths[i]; ++j) {
          const int32_t p = static_cast<int32_t>((state >> 40) % 128);
          Value(state);
          patterns[i].push_back(p);
          pairs[i].push_back(idle[p]);
          pairs[i].push_back(armed[p]);
        }
        lists.Patterns[i] = patterns[i].data();
        lists.Values[i] = pairs[i].data();
        lists.Length[i] = shape.lengths[i];
      }
      TWideTotals want;
      Expected(pairs, want);
      TWideTotals indexed, values;
      (widest ? SumListsAvx512 : SumListsAvx2)(idle.data(), armed.data(), lists, kEps, indexed);
      (widest ? SumValueListsAvx512 : SumValueListsAvx2)(lists, kEps, values);
      for (int lane = 0; lane < 2 * shape.count; ++lane) {
        SCOPED_TRACE("lane " + std::to_string(lane));
        EXPECT_TRUE(SameBits(indexed.Up[lane], want.Up[lane])) << indexed.Up[lane];
        EXPECT_TRUE(SameBits(indexed.Down[lane], want.Down[lane])) << indexed.Down[lane];
        EXPECT_EQ(indexed.UpCount[lane], want.UpCount[lane]);
        EXPECT_EQ(indexed.DownCount[lane], want.DownCount[lane]);
        EXPECT_TRUE(SameBits(values.Up[lane], want.Up[lane])) << values.Up[lane];
        EXPECT_TRUE(SameBits(values.Down[lane], want.Down[lane])) << values.Down[lane];
      }
    }
  }
  if (kernels == 0) GTEST_SKIP() << "this processor runs no vector kernel of the sums";
}

}  // namespace
