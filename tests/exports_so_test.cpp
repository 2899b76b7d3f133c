// The six exports as a host sees them: only the shared library and its public
// header. Expected results are worked out by hand from the model's rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "test_files.h"
#include "test_params.h"
#include "zodororov.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unit 1, no persistence.
zodororov_handle Make(int32_t h, int32_t n, int32_t l, int32_t window = 2) {
  zodororov_handle handle = Init(1.0, h, n, l, 0, window, 0, nullptr);
  EXPECT_NE(handle, nullptr);
  return handle;
}

// The defaults with probability threshold 0.5: level step 1, offset 0.5
// (level 0 moves on a change above 0.5, level 1 above 1.5), no delays, score
// and signal decay 2, move step 1, min hits 1, sum norm, no idle decay.
int32_t SetDefaults(zodororov_handle handle) {
  TestParams p;
  p.ProbThreshold = 0.5;
  return SetQAVWith(handle, p);
}

TEST(Exports, WorkedExampleThroughUpdate) {
  zodororov_handle m = Make(1, 2, 3);
  zodororov_handle other = Make(1, 2, 3);  // fed other values in between: shares nothing
  ASSERT_EQ(SetDefaults(m), 4);
  TestParams lowest;  // at the bottoms of their ranges, but the Euclidean norm and idle decay
  lowest.ProbThreshold = lowest.LevelStep = lowest.LevelOffset = 0;
  lowest.ScoreDecay = lowest.SignalDecay = 1;
  lowest.NormMode = lowest.DecayIdle = 1;
  ASSERT_EQ(SetQAVWith(other, lowest), 4);
  struct {
    int32_t t;
    double v;
    int32_t result;
  } calls[] = {{60, 1, 0}, {120, 2, 0}, {180, 4, 1}, {240, 1, 1}, {300, 3, 1}, {360, 0.5, 1}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Update(m, c.t, c.v, 0), c.result);
    Update(other, c.t + 7, -3.0 * c.v + 11.0, 1);
    if (c.t < 360) {
      // No cell has more than one hit yet, so no pattern signal exists.
      for (int32_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type)
        EXPECT_EQ(GetOutputs(m, type, 0), 0.0) << type;
    }
  }
  // After call 6 pattern 0 holds two idle cells with two hits that both lean
  // down: one negative idle signal, so the idle down sum normalises to 1 and
  // one pattern in four leans down.
  const double want[ZODOROROV_OUTPUT_COUNT] = {0, 0, 0, 0, 0, 0, 1, 0.25};
  for (int32_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type)
    EXPECT_EQ(GetOutputs(m, type, 0), want[type]) << type;
  EXPECT_EQ(GetOutputs(m, ZODOROROV_IDLE_DOWN_SUM, 1), ZODOROROV_OUT_INDEX_HIGH);
  DeInit(other);
  DeInit(m);
}

TEST(Exports, UseFilterCountsOnlyWhenPositive) {
  // Window 2. Call 3's raw value 2.5 rises 1.5 above the value armed on call 1
  // (a hit); its median with the previous sample, 1.75, rises only 0.75 (no hit).
  struct {
    int32_t flag;
    int32_t third_result;
  } cases[] = {{INT32_MIN, 1}, {-1, 1}, {0, 1}, {1, 0}, {2, 0}, {INT32_MAX, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    zodororov_handle m = Make(1, 2, 2, 2);
    ASSERT_EQ(SetDefaults(m), 2);
    EXPECT_EQ(Update(m, 60, 1.0, c.flag), 0);
    EXPECT_EQ(Update(m, 120, 1.0, c.flag), 0);
    EXPECT_EQ(Update(m, 180, 2.5, c.flag), c.third_result);
    DeInit(m);
  }
}

TEST(Exports, UpdateBeforeSetQAVChangesNothing) {
  zodororov_handle m = Make(1, 2, 2, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Update(m, 10 + i, 100.0, 1), ZODOROROV_NO_PARAMS);
  for (int32_t type : {INT32_MIN, -1, 0, 7, 8})
    for (int32_t index : {-1, 0, 1, INT32_MAX})
      EXPECT_EQ(GetOutputs(m, type, index), ZODOROROV_OUT_NO_PARAMS) << type << "," << index;
  ASSERT_EQ(SetDefaults(m), 2);
  // Had the filter taken the rejected samples, call 1 would use the median 50.5
  // and call 2 would score a fall.
  EXPECT_EQ(Update(m, 60, 1.0, 1), 0);
  EXPECT_EQ(Update(m, 120, 1.0, 1), 0);
  EXPECT_EQ(Update(m, 180, 2.5, 1), 0);
  DeInit(m);
}

TEST(Exports, NegativeTimeIsSignExtended) {
  // With no arming delay a cell arms only when the time exceeds its ArmTime of
  // 0: times -2 and -1 arm nothing. Read as large unsigned times they would arm
  // on the first call and score a rise on the second.
  zodororov_handle m = Make(1, 2, 2);
  ASSERT_EQ(SetDefaults(m), 2);
  EXPECT_EQ(Update(m, -2, 1.0, 0), 0);
  EXPECT_EQ(Update(m, -1, 3.0, 0), 0);
  EXPECT_EQ(Update(m, 60, 5.0, 0), 0);   // arms both levels
  EXPECT_EQ(Update(m, 120, 7.0, 0), 1);  // both rise by 2
  DeInit(m);

  zodororov_handle positive = Make(1, 2, 2);
  ASSERT_EQ(SetDefaults(positive), 2);
  EXPECT_EQ(Update(positive, 1, 1.0, 0), 0);
  EXPECT_EQ(Update(positive, 2, 3.0, 0), 1);
  DeInit(positive);
}

TEST(Exports, GetOutputsSentinelsInOrder) {
  zodororov_handle m = Make(2, 2, 2);
  ASSERT_EQ(SetDefaults(m), 2);
  ASSERT_EQ(Update(m, 60, 1.0, 0), 0);
  struct {
    int32_t type, index;
    double want;
  } cases[] = {
      {ZODOROROV_OUTPUT_COUNT, -1, ZODOROROV_OUT_TYPE_HIGH},
      {-1, -1, ZODOROROV_OUT_TYPE_LOW},
      {-1, 2, ZODOROROV_OUT_TYPE_LOW},
      {INT32_MIN, 0, ZODOROROV_OUT_TYPE_LOW},
      {INT32_MAX, 0, ZODOROROV_OUT_TYPE_HIGH},
      {0, -1, ZODOROROV_OUT_INDEX_LOW},
      {ZODOROROV_OUTPUT_COUNT - 1, INT32_MIN, ZODOROROV_OUT_INDEX_LOW},
      {0, 2, ZODOROROV_OUT_INDEX_HIGH},
      {3, INT32_MAX, ZODOROROV_OUT_INDEX_HIGH},
      {0, 1, 0.0},
      {7, 0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetOutputs(m, c.type, c.index), c.want) << c.type << "," << c.index;
  EXPECT_EQ(ZODOROROV_OUT_NO_PARAMS, -100.0);
  EXPECT_EQ(ZODOROROV_OUT_TYPE_LOW, -101.0);
  EXPECT_EQ(ZODOROROV_OUT_TYPE_HIGH, -102.0);
  EXPECT_EQ(ZODOROROV_OUT_INDEX_LOW, -201.0);
  EXPECT_EQ(ZODOROROV_OUT_INDEX_HIGH, -202.0);
  DeInit(m);
}

TEST(Exports, SetQAVReturnsPatternCountWhateverTheValues) {
  struct {
    int32_t l, p;
  } cases[] = {{1, 2}, {2, 2}, {5, 16}, {40, 32768}};
  // Values out of their ranges or not numbers (DecayIdle takes any).
  TestParams junk;
  junk.ProbThreshold = junk.LevelStep = junk.ResolveDelay = kNaN;
  junk.LevelOffset = junk.ArmDelay = -1;
  junk.ScoreDecay = 0;
  junk.SignalDecay = -5;
  junk.MoveStep = junk.MinHits = INT32_MIN;
  junk.NormMode = 9;
  junk.DecayIdle = -3;
  for (const auto& c : cases) {
    zodororov_handle m = Make(1, 2, c.l);
    EXPECT_EQ(SetQAVWith(m, junk), c.p);
    EXPECT_EQ(SetDefaults(m), c.p);
    EXPECT_EQ(Update(m, 60, 0.0, 0), 0);
    DeInit(m);
  }
}

TEST(Exports, NotReadyInstanceAnswersWithItsCodes) {
  const std::filesystem::path dir =
      std::filesystem::path(testfiles::TestRoot()) / "exports_not_ready";
  std::filesystem::remove_all(dir);
  for (double unit : {1e-9, 0.0, -2.0, kNaN}) {
    SCOPED_TRACE(unit);
    // Persistence asked for, yet without storage nothing touches the file system.
    zodororov_handle m = Init(unit, 2, 3, 4, 0, 5, 1, dir.string().c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SetDefaults(m), ZODOROROV_NOT_READY);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Update(m, 60 * (i + 1), 1.0 + i, 1), -1);
    for (int32_t type : {-1, 0, 7, 8})
      for (int32_t index : {-1, 0, 1, 2}) EXPECT_EQ(GetOutputs(m, type, index), -100.0);
    for (int32_t mode : {INT32_MIN, -5, 0, 1, 2, 3, 7}) EXPECT_EQ(DataFileOp(m, mode, 0), 1);
    DeInit(m);
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST(Exports, DataFileOpWithoutPersistenceReturnsZero) {
  const std::filesystem::path dir =
      std::filesystem::path(testfiles::TestRoot()) / "exports_no_persist";
  std::filesystem::remove_all(dir);
  zodororov_handle m = Init(1.0, 1, 2, 2, 0, 2, 0, dir.string().c_str());
  ASSERT_NE(m, nullptr);
  for (int32_t mode : {INT32_MIN, -5, 0, 1, 2, 3, 5, 7}) {
    EXPECT_EQ(DataFileOp(m, mode, 0), ZODOROROV_FILE_NOT_PERSISTENT) << mode;
    EXPECT_EQ(DataFileOp(m, mode, 1), 0) << mode;
  }
  ASSERT_EQ(SetDefaults(m), 2);
  EXPECT_EQ(DataFileOp(m, ZODOROROV_MODE_SAVE, 0), 0);
  DeInit(m);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A host whose Init failed, or that never stored the handle, must not be
// brought down by its next call: each answers as an instance without storage.
TEST(Exports, NullHandleAnswersAsNotReady) {
  EXPECT_EQ(SetQAVWith(nullptr, TestParams()), ZODOROROV_NOT_READY);
  EXPECT_EQ(Update(nullptr, 60, 1.0, 1), ZODOROROV_NO_PARAMS);
  for (int32_t type : {-1, 0, 8})
    for (int32_t index : {-1, 0, 4}) EXPECT_EQ(GetOutputs(nullptr, type, index), -100.0);
  for (int32_t mode : {INT32_MIN, 0, 1, 2, 7})
    EXPECT_EQ(DataFileOp(nullptr, mode, 1), ZODOROROV_FILE_NOT_READY);
  DeInit(nullptr);
}

}  // namespace
