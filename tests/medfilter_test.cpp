// Running median filter: warm-up, median positions, window clamp, the
// insertion sort's stability and NaN behaviour, overflow-free means, and the
// window kept in order from call to call against a sort of every window.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "cMedFilter.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMax = DBL_MAX;
const double kBelowMax = std::nextafter(DBL_MAX, 0.0);

// Equal as values, with NaN equal to NaN and the sign of zero significant.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

struct SequenceCase {
  const char* name;
  int32_t window;
  std::vector<double> inputs;
  std::vector<double> outputs;
};

class MedFilterSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(MedFilterSequence, ReturnsExpectedValues) {
  const SequenceCase& c = GetParam();
  ASSERT_EQ(c.inputs.size(), c.outputs.size());
  TMedFilter f(c.window);
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const double got = f.Filter(c.inputs[i]);
    EXPECT_TRUE(SameDouble(got, c.outputs[i]))
        << "call " << i + 1 << ": got " << got << ", expected " << c.outputs[i];
  }
  // The work area's slot 0 is never used.
  EXPECT_TRUE(SameDouble(f.SortBuffer[0], 0.0));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, MedFilterSequence,
    testing::Values(
        // The W-th call still returns its input; then the median of the last three.
        SequenceCase{"W3", 3, {5, 1, 9, 20, 3}, {5, 1, 9, 9, 9}},
        // Even window: mean of the two middle values (10, 4, 3, 2 -> 3.5).
        SequenceCase{"W4", 4, {1, 2, 3, 4, 10}, {1, 2, 3, 4, 3.5}},
        // W = 2: from the third call on, the mean of the current and previous sample.
        SequenceCase{"W2", 2, {-1, 3, 5, -7, -7}, {-1, 3, 4, -1, -7}},
        SequenceCase{"W5", 5, {1, 2, 3, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 4, 4}},
        // A single outlier in steady state never reaches the output.
        SequenceCase{"W3Outlier", 3, {1, 1, 1, 100, 1, 1, -50, 1}, {1, 1, 1, 1, 1, 1, 1, 1}},
        SequenceCase{"EqualValues", 4, {2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2}},
        // Windows below 2 are raised to 2.
        SequenceCase{"Window1", 1, {1, 3, 5}, {1, 3, 4}},
        SequenceCase{"Window0", 0, {1, 3, 5}, {1, 3, 4}},
        SequenceCase{"WindowNegative", -7, {1, 3, 5}, {1, 3, 4}},
        // The sum of the middle pair must not overflow: (MAX + below-MAX) / 2 rounds
        // to even, which is below-MAX.
        SequenceCase{"NearMaxPositive", 2, {kMax, kBelowMax, kMax}, {kMax, kBelowMax, kBelowMax}},
        SequenceCase{
            "NearMaxNegative", 2, {-kMax, -kBelowMax, -kMax}, {-kMax, -kBelowMax, -kBelowMax}},
        SequenceCase{"MaxPair", 4, {kMax, kMax, kMax, kMax, kMax}, {kMax, kMax, kMax, kMax, kMax}},
        // A NaN stops the insertion where it stands: window {NaN, 3, 2} sorts to
        // {NaN, 2, 3}, median 2; window {5, NaN, 3} stays as it is, median NaN.
        SequenceCase{"NaNInWindow", 3, {1, 2, 3, kNaN, 5}, {1, 2, 3, 2, kNaN}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST(MedFilter, WindowClampAndStorage) {
  struct {
    int32_t arg;
    int32_t window;
  } cases[] = {{INT32_MIN, 2}, {-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {17, 17}};
  for (const auto& c : cases) {
    TMedFilter f(c.arg);
    EXPECT_EQ(f.WindowSize, c.window) << c.arg;
    EXPECT_EQ(f.SampleCount, 0);
    EXPECT_EQ(f.Samples.size(), static_cast<size_t>(c.window));
    EXPECT_EQ(f.SortBuffer.size(), static_cast<size_t>(c.window) + 1);
  }
}

TEST(MedFilter, WarmUpKeepsNewestFirstAndZeroTail) {
  TMedFilter f(4);
  f.Filter(7);
  f.Filter(8);
  EXPECT_EQ(f.SampleCount, 2);
  const double expected[] = {8, 7, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.Samples[i], expected[i]) << i;
  f.Filter(9);
  f.Filter(10);
  f.Filter(11);
  EXPECT_EQ(f.SampleCount, 4);  // stays at W
  const double full[] = {11, 10, 9, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.Samples[i], full[i]) << i;
}

struct SortCase {
  const char* name;
  std::vector<double> before;  // slots 1..n
  std::vector<double> after;
};

class MedFilterSort : public testing::TestWithParam<SortCase> {};

TEST_P(MedFilterSort, SortsSlotsOneToN) {
  const SortCase& c = GetParam();
  std::vector<double> a;
  a.push_back(-12345.0);  // slot 0: never read or written
  a.insert(a.end(), c.before.begin(), c.before.end());
  TMedFilter::SortAscending(static_cast<int32_t>(c.before.size()), a.data());
  EXPECT_EQ(a[0], -12345.0);
  for (size_t i = 0; i < c.after.size(); ++i) {
    EXPECT_TRUE(SameDouble(a[i + 1], c.after[i]))
        << "slot " << i + 1 << ": got " << a[i + 1] << ", expected " << c.after[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sorts, MedFilterSort,
    testing::Values(SortCase{"Descending", {4, 3, 2, 1}, {1, 2, 3, 4}},
                    SortCase{"Mixed", {3, -1, 2, -5, 0}, {-5, -1, 0, 2, 3}},
                    // Equal values keep their order: +0 stays before -0.
                    SortCase{"StableZeros", {1, 0.0, -0.0, -1}, {-1, 0.0, -0.0, 1}},
                    SortCase{"StableZerosReversed", {-0.0, 1, 0.0}, {-0.0, 0.0, 1}},
                    // A NaN is never moved past and stops values that would pass it.
                    SortCase{"NaNMiddle", {3, kNaN, 1}, {3, kNaN, 1}},
                    SortCase{"NaNFirst", {kNaN, 3, 1}, {kNaN, 1, 3}},
                    SortCase{"NaNInside", {3, 1, kNaN, 2, 0}, {1, 3, kNaN, 0, 2}},
                    SortCase{"Single", {5}, {5}}),
    [](const testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// What the filter must return past its warm-up: the window, newest first,
// through the insertion sort, and its middle (the mean of the middle two
// formed as the filter forms it).
double SortedMedian(const std::vector<double>& newest_first) {
  const int32_t w = static_cast<int32_t>(newest_first.size());
  std::vector<double> a(newest_first.size() + 1, 0.0);
  for (int32_t i = 0; i < w; ++i) a[static_cast<size_t>(i) + 1] = newest_first[i];
  TMedFilter::SortAscending(w, a.data());
  const int32_t h = w / 2;
  if (w % 2 != 0) return a[h + 1];
  return static_cast<double>((static_cast<long double>(a[h]) + a[h + 1]) / 2.0L);
}

// Streams drawn from few values, so that ties are common: signed zeros that
// compare equal but differ in bits, repeated values, infinities, and NaNs
// that enter the window and leave it again.
TEST(MedFilter, RunningOrderMatchesASortOfEveryWindow) {
  const double values[] = {0.0, -0.0, 1.0, 1.0, -1.0, 2.5, -kMax, kMax, HUGE_VAL, -HUGE_VAL, kNaN};
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int32_t w : {2, 3, 4, 5, 6, 9}) {
    for (bool with_nan : {false, true}) {
      TMedFilter f(w);
      std::vector<double> window;
      for (int call = 0; call < 4000; ++call) {
        // NaNs are rare, so that the window is also free of them for long runs.
        size_t pick = next() % (std::size(values) - 1);
        if (with_nan && next() % 40 == 0) pick = std::size(values) - 1;
        const double x = values[pick];
        window.insert(window.begin(), x);
        if (window.size() > static_cast<size_t>(w)) window.pop_back();
        const double got = f.Filter(x);
        const double want = call < w ? x : SortedMedian(window);
        ASSERT_TRUE(SameDouble(got, want))
            << "window " << w << ", call " << call + 1 << ": got " << got << ", expected " << want;
      }
    }
  }
}

// A window written from outside is sorted afresh by the next call.
TEST(MedFilter, EditedWindowIsSortedAgain) {
  TMedFilter f(3);
  for (double x : {1.0, 2.0, 3.0, 4.0}) f.Filter(x);
  f.Samples[0] = 10;
  f.Samples[1] = -0.0;
  f.Samples[2] = 0.0;
  f.WindowEdited();
  // Window {5, 10, -0}: median 5.
  EXPECT_TRUE(SameDouble(f.Filter(5), 5.0));
  // Window {0, 5, 10} with the +0 newest: median 5; then {-0, 0, 5}: the
  // newer zero sorts first, so the median is the older +0.
  EXPECT_TRUE(SameDouble(f.Filter(0.0), 5.0));
  EXPECT_TRUE(SameDouble(f.Filter(-0.0), 0.0));
}

}  // namespace
