// The model object driven directly: construction and clamping, parameters,
// the learning pass (histories, patterns, arming, outcomes) and the
// aggregation pass (signals, outputs, mean hit count). Every instance here is
// created without persistence, so no file is touched.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "test_files.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Has to equal ZODOROROV_EPSILON, which the construction test pins at 1e-9. Expected probabilities
// are rebuilt with this value and then compared for exact equality, so even a small difference
// between the two would fail those tests.
const double kEps = 1e-9;

// Two NaNs count as equal whatever their payload, while +0 and -0 differ. The outcome table needs
// both: a score flushed to 0 must not pass as -0, and a NaN left in a score must not match an
// expected number. SameValue is stricter, since it compares bytes and so tells NaN payloads apart.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// The tests' base parameters, in the table's order: probability threshold
// 0.5, step 1, offset 0.5, no delays, decays 2, move step 1, min hits 1, sum
// norm, no idle decay.
// The same value: a double to the bit (NaN and -0.0 included).
template <class A, class B>
bool SameValue(const A& a, const B& b) {
  // SameParams pairs every field of one set with every field of the other, so this is also
  // instantiated for mixed types such as a double with an int32_t. Such a pair only has to
  // compile; the index test at run time keeps it out of the result.
  if constexpr (!std::is_same_v<A, B>) {
    return false;
  } else if constexpr (std::is_floating_point_v<A>) {
    // With == a NaN would differ from itself and -0.0 would pass for 0.0. The clamping cases that
    // expect -0.0 to be stored with its sign depend on the byte comparison.
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else {
    return a == b;
  }
}

// Every field of got is want's, compared over the table (so a parameter
// added to it is compared too), and named where it is not.
::testing::AssertionResult SameParams(const TParams& got, const TParams& want) {
  std::string differ;
  // The visitor walks one parameter set at a time, so the inner walk looks through all of want for
  // the field with the outer index. With 11 parameters that makes 121 visits, of which the 11 with
  // equal indices are compared.
  params::ForEachParam(got, [&](params::TParamIndex i, const auto& g) {
    params::ForEachParam(want, [&](params::TParamIndex j, const auto& w) {
      if (i == j && !SameValue(g, w)) {
        // std::to_string prints six decimals, so two doubles that differ only in their last bits
        // are reported here with the same digits. The name from the table still tells which
        // parameter it was.
        differ += std::string(differ.empty() ? "" : ", ") + params::kSpecs[i].Name + " " +
                  std::to_string(g) + " instead of " + std::to_string(w);
      }
    });
  });
  if (differ.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differ;
}

// Only the threshold is set here and the rest comes from the defaults. The worked examples and the
// outcome table are computed by hand from those defaults, such as a decay of 2 and a move step of
// 1, so a changed default changes their expected numbers too.
TParams Base() {
  TParams p = TParams::Defaults();
  p.ProbThreshold = 0.5;
  return p;
}

// The second zero switches persistence off and the directory is empty, so neither creation nor
// destruction reaches for a file. No parameters are set yet: until SetParams is called,
// ProcessSample answers -1 and GetOutput answers -100.
std::unique_ptr<TQAV> Model(int32_t h, int32_t n, int32_t l, double unit = 1.0,
                            int32_t window = 2) {
  return std::make_unique<TQAV>(unit, TSizes{h, n, l, window}, 0, 0, std::string());
}

// A ready instance with parameters set.
std::unique_ptr<TQAV> ReadyModel(int32_t h, int32_t n, int32_t l, const TParams& p = Base(),
                                 double unit = 1.0) {
  auto m = Model(h, n, l, unit);
  // On success SetParams answers with the pattern count, for example 4 for L = 3, and with 0 on an
  // instance that is not ready. EXPECT is used because the ASSERT macros need a function that
  // returns void.
  EXPECT_EQ(m->SetParams(p), m->Sizes().PatternCount);
  return m;
}

// Types come in pairs, a normalised strength followed by the share of pattern slots that carry it:
// 0 and 1 for armed up, 2 and 3 for armed down, 4 and 5 for idle up, 6 and 7 for idle down. A
// refused type or horizon shows up as a negative sentinel in the same double.
double Output(const TQAV& m, int32_t type, int32_t h = 0) { return m.GetOutput(type, h); }

// A reference into the live instance, not a snapshot: a value needed after the next sample has to
// be copied first, as the test of a second SetParams call does with its arm time.
const TLearned& State(const TQAV& m) { return TQAVAccess::State(m); }
const TScratch& Scratch(const TQAV& m) { return TQAVAccess::Scratch(m); }

// Sets cells by hand, as an edited state file could.
template <class F>
void Edit(TQAV& m, F&& edit) {
  // Values go in as they are, without clamping. The outcome table relies on this to start cells
  // with Armed at 2 or -1, hit counts at both ends of 32 bits, and negative or NaN scores.
  TQAVAccess::Edit(m, edit);
}

// ---------------------------------------------------------------- construction

TEST(ModelConstruction, SizesAreClamped) {
  struct {
    int32_t h, n, l, w;
    // The accepted ranges are 1 to 4 horizons, 2 to 32 levels and a pattern length of 2 to 16. The
    // filter window has a lower limit of 2, and 1000 passes unchanged. The pattern count follows
    // from the clamped length as 2^(L-1): L = 2 gives 2, L = 12 gives 2048 and L = 16 gives 32768.
    int32_t want_h, want_n, want_l, want_w, want_p;
  } cases[] = {
      {0, 1, 1, 0, 1, 2, 2, 2, 2},
      {9, 100, 40, 3, 4, 32, 16, 3, 32768},
      {-5, -5, -5, -5, 1, 2, 2, 2, 2},
      {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 1, 2, 2, 2, 2},
      {INT32_MAX, INT32_MAX, INT32_MAX, 1000, 4, 32, 16, 1000, 32768},
      {2, 8, 5, 7, 2, 8, 5, 7, 16},
      {1, 2, 12, 2, 1, 2, 12, 2, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "," << c.n << "," << c.l << "," << c.w);
    auto m = Model(c.h, c.n, c.l, 1.0, c.w);
    ASSERT_TRUE(m->Ready());
    EXPECT_EQ(m->Sizes().HorizonCount, c.want_h);
    EXPECT_EQ(m->Sizes().LevelCount, c.want_n);
    EXPECT_EQ(m->Sizes().PatternLength, c.want_l);
    EXPECT_EQ(m->Sizes().FilterWindow, c.want_w);
    EXPECT_EQ(m->Sizes().PatternCount, c.want_p);
    ASSERT_NE(TQAVAccess::FilterOf(*m), nullptr);
    EXPECT_EQ(TQAVAccess::FilterOf(*m)->WindowSize, c.want_w);
  }
}

TEST(ModelConstruction, StorageHasFinalSizesAndIsZero) {
  auto m = Model(3, 5, 4);  // P = 8, cells = 8 * 5 * 3
  ASSERT_TRUE(m->Ready());
  // Three shapes of storage: 8 * 5 * 3 = 120 cells, 8 * 3 = 24 signals (one for each pattern and
  // horizon) and 5 * 4 = 20 history entries (L for each level, shared by all horizons).
  const size_t cells = 120, hp = 24, nl = 20;
  EXPECT_EQ(State(*m).Armed.size(), cells);
  EXPECT_EQ(State(*m).Hits.size(), cells);
  EXPECT_EQ(State(*m).ArmTime.size(), cells);
  EXPECT_EQ(State(*m).ArmValue.size(), cells);
  EXPECT_EQ(State(*m).UpScore.size(), cells);
  EXPECT_EQ(State(*m).DownScore.size(), cells);
  EXPECT_EQ(State(*m).IdleSignal.size(), hp);
  EXPECT_EQ(State(*m).ArmedSignal.size(), hp);
  EXPECT_EQ(State(*m).History.size(), nl);
  EXPECT_EQ(Scratch(*m).RiseBits.size(), nl);
  EXPECT_EQ(State(*m).LastLevelValue.size(), 5u);
  EXPECT_EQ(Scratch(*m).LevelThreshold.size(), 5u);
  EXPECT_EQ(Scratch(*m).MoveThreshold.size(), 3u);
  EXPECT_EQ(Scratch(*m).Outputs.size(), 3u);
  for (size_t h = 0; h < 3; ++h) {
    for (double x : Scratch(*m).Outputs[h]) ASSERT_EQ(x, 0.0);
  }
  for (size_t i = 0; i < cells; ++i) {
    ASSERT_EQ(State(*m).Armed[i], 0);
    ASSERT_EQ(State(*m).Hits[i], 0);
    ASSERT_EQ(State(*m).ArmTime[i], 0);
    ASSERT_EQ(State(*m).ArmValue[i], 0.0);
    ASSERT_EQ(State(*m).UpScore[i], 0.0);
    ASSERT_EQ(State(*m).DownScore[i], 0.0);
  }
  // The pattern runs fastest, then the level, then the horizon. The largest index of each gives 7
  // + 8 * 14 = 119, the last of the 120 cells, so this also shows that the index stays inside the
  // arrays.
  EXPECT_EQ(m->Sizes().Cell(2, 4, 7), 7u + 8u * (4u + 5u * 2u));
  EXPECT_FALSE(m->ParamsSet());
  EXPECT_TRUE(m->StateFilePath().empty());
  // Defaults before any parameters.
  EXPECT_EQ(m->Params().MinHits, 1);
  EXPECT_EQ(m->Params().MoveStep, 1);
  EXPECT_EQ(m->Params().ScoreDecay, 1.0);
  EXPECT_EQ(m->Params().SignalDecay, 1.0);
  // The tables below write the hit cap as 1000000 and kEps as 1e-9. These two checks tie those
  // literals to the constants of the header.
  EXPECT_EQ(ZODOROROV_MAX_HITS, 1000000);
  EXPECT_EQ(ZODOROROV_EPSILON, 1e-9);
}

TEST(ModelConstruction, ValueUnitMustExceedEpsilon) {
  struct {
    // The comparison with Epsilon is strict: 1e-9 itself is refused and the next double above it
    // is accepted. NaN is refused because it is not greater than anything, while +infinity passes.
    double unit;
    bool ready;
  } cases[] = {{1e-9, false},
               {std::nextafter(1e-9, kInf), true},
               {std::nextafter(1e-9, 0.0), false},
               {0.0, false},
               {-0.0, false},
               {-1.0, false},
               {kNaN, false},
               {-kInf, false},
               {kInf, true},
               {0.01, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    // Three of the four sizes lie outside their range, so both outcomes show the clamping: 0
    // becomes 1 horizon, 40 becomes 32 levels, the length stays 3 and the window -1 becomes 2.
    auto m = std::make_unique<TQAV>(c.unit, TSizes{0, 40, 3, -1}, 0, 0, std::string());
    EXPECT_EQ(m->Ready(), c.ready);
    // The sizes are clamped whether or not storage is built.
    EXPECT_EQ(m->Sizes().HorizonCount, 1);
    EXPECT_EQ(m->Sizes().LevelCount, 32);
    EXPECT_EQ(m->Sizes().PatternLength, 3);
    EXPECT_EQ(m->Sizes().FilterWindow, 2);
    if (c.ready) {
      EXPECT_EQ(m->Sizes().PatternCount, 4);
      EXPECT_NE(TQAVAccess::FilterOf(*m), nullptr);
      EXPECT_EQ(State(*m).Armed.size(), 4u * 32u);
    } else {
      // Unlike the clamped sizes, the pattern count stays 0 when no storage is built. It is also
      // the answer SetParams gives on such an instance, so a caller can tell refusal from success
      // by it.
      EXPECT_EQ(m->Sizes().PatternCount, 0);
      EXPECT_EQ(TQAVAccess::FilterOf(*m), nullptr);
      EXPECT_TRUE(State(*m).Armed.empty());
      EXPECT_TRUE(State(*m).History.empty());
      EXPECT_TRUE(State(*m).IdleSignal.empty());
      EXPECT_TRUE(Scratch(*m).Outputs.empty());
    }
  }
}

TEST(ModelConstruction, NotReadyInstanceAnswersWithItsCodes) {
  auto m = std::make_unique<TQAV>(1e-9, TSizes{2, 3, 4, 5}, 0, 0, std::string());
  ASSERT_FALSE(m->Ready());
  // Each of these values differs from what clamping makes of a zero, for example 0.7 against 0 and
  // a decay of 5 against 1. Had any one of them been stored, the comparison below would name it.
  EXPECT_EQ(m->SetParams({0.7, 2, 1, 3, 4, 5, 6, 7, 8, 1, 1}), 0);
  EXPECT_FALSE(m->ParamsSet());
  // Nothing was stored: the parameters are what SetQAV makes of zeros.
  EXPECT_TRUE(SameParams(m->Params(), TParams::Clamped(TParams{})));
  EXPECT_EQ(m->ProcessSample(true, 60, 1.0), -1);
  EXPECT_EQ(State(*m).LastTime, 0);
  // Being not ready is decided before the arguments are looked at. Type -1 and type 8 would give
  // -101 and -102 on an instance with parameters, but here they answer -100 like the valid ones.
  for (int32_t type : {-1, 0, 7, 8})
    for (int32_t index : {-1, 0, 2}) EXPECT_EQ(m->GetOutput(type, index), -100.0);
  for (int32_t mode : {INT32_MIN, -5, 0, 1, 2, 3, 7}) EXPECT_EQ(m->DataFileOp(mode, 0), 1);
}

TEST(ModelConstruction, WithoutPersistenceNothingTouchesTheFileSystem) {
  const std::filesystem::path dir =
      std::filesystem::path(testfiles::TestRoot()) / "model_no_persist" / "sub";
  // The parent goes first, so that a directory left by an earlier run is not mistaken for one
  // created here. Checking the parent afterwards notices the creation of either level.
  std::filesystem::remove_all(dir.parent_path());
  for (int32_t flag : {0, -1, INT32_MIN}) {
    {
      // The inner block ends the instance's life before the directory is checked, so a save at
      // destruction would be noticed as well as one at creation or through DataFileOp.
      TQAV m(1.0, {1, 2, 2, 2}, 0, flag, dir.string());
      EXPECT_TRUE(m.Ready());
      EXPECT_TRUE(m.StateFilePath().empty());
      EXPECT_EQ(m.SetParams(Base()), 2);
      m.ProcessSample(false, 60, 1.0);
      // With persistence off, a ready instance answers 0 to each of these modes, known or not. The
      // answer 1 belongs to an instance that is not ready.
      for (int32_t mode : {INT32_MIN, -5, 0, 1, 2, 3, 5, 7}) EXPECT_EQ(m.DataFileOp(mode, 1), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path())) << flag;
  }
}

// ---------------------------------------------------------------- parameters

struct ParamCase {
  const char* name;
  // Takes the input and the expected set together, so a case writes only the fields it is about
  // and the rest stay equal in both. It is a std::function because some cases capture negzero,
  // which a plain function pointer cannot hold.
  std::function<void(TParams& in, TParams& want)> change;
};

TEST(ModelParams, ClampedAsSpecified) {
  // A valid set that every case starts from; each case changes some inputs and
  // states what must be stored.
  TParams base = Base();
  base.ProbThreshold = 0.25;
  // The step must not end below the offset. The offset is brought to at least 0 and the step is
  // then raised to it: step 0.2 with offset 0.5 stores 0.5 for both, and a NaN step with offset
  // 0.3 stores 0.3. Starting at 1.5 over 0.5 keeps this rule idle unless a case asks for it.
  base.LevelStep = 1.5;
  base.LevelOffset = 0.5;
  base.ArmDelay = 1;
  base.ResolveDelay = 2;
  base.ScoreDecay = 2;
  base.SignalDecay = 3;
  base.MoveStep = 2;
  base.MinHits = 3;
  base.NormMode = 1;
  base.DecayIdle = 1;
  // Minus zero compares equal to 0, so it counts as inside a range that begins at 0 and is stored
  // with its sign. Rewriting a clamp so that it answers +0 instead would fail the NegZero cases.
  const double negzero = -0.0;
  // clang-format off
  const ParamCase cases[] = {
      {"Valid", [](TParams&, TParams&) {}},
      {"ProbNegative", [](TParams& i, TParams& w) { i.ProbThreshold = -0.5; w.ProbThreshold = 0; }},
      {"ProbAboveOne", [](TParams& i, TParams& w) { i.ProbThreshold = 1.5; w.ProbThreshold = 1; }},
      {"ProbNaN", [](TParams& i, TParams& w) { i.ProbThreshold = kNaN; w.ProbThreshold = 0; }},
      {"ProbInf", [](TParams& i, TParams& w) { i.ProbThreshold = kInf; w.ProbThreshold = 1; }},
      {"ProbMinusInf", [](TParams& i, TParams& w) { i.ProbThreshold = -kInf; w.ProbThreshold = 0; }},
      {"ProbOne", [](TParams& i, TParams& w) { i.ProbThreshold = 1; w.ProbThreshold = 1; }},
      {"ProbNegZero", [&](TParams& i, TParams& w) { i.ProbThreshold = negzero; w.ProbThreshold = negzero; }},
      {"MoveStepZero", [](TParams& i, TParams& w) { i.MoveStep = 0; w.MoveStep = 1; }},
      {"MoveStepMin", [](TParams& i, TParams& w) { i.MoveStep = INT32_MIN; w.MoveStep = 1; }},
      {"MoveStepBig", [](TParams& i, TParams& w) { i.MoveStep = 1000; w.MoveStep = 1000; }},
      {"StepRaisedToOffset",
       [](TParams& i, TParams& w) { i.LevelStep = 0.2; i.LevelOffset = 0.5; w.LevelStep = 0.5; w.LevelOffset = 0.5; }},
      {"StepAndOffsetNegative",
       [](TParams& i, TParams& w) { i.LevelStep = -1; i.LevelOffset = -1; w.LevelStep = 0; w.LevelOffset = 0; }},
      {"StepNaN",
       [](TParams& i, TParams& w) { i.LevelStep = kNaN; i.LevelOffset = 0.3; w.LevelStep = 0.3; w.LevelOffset = 0.3; }},
      {"StepMinusInf",
       [](TParams& i, TParams& w) { i.LevelStep = -kInf; i.LevelOffset = 0.1; w.LevelStep = 0.1; w.LevelOffset = 0.1; }},
      {"StepInf",
       [](TParams& i, TParams& w) { i.LevelStep = kInf; i.LevelOffset = 0.3; w.LevelStep = kInf; w.LevelOffset = 0.3; }},
      {"OffsetInfRaisesStep",
       [](TParams& i, TParams& w) { i.LevelStep = 0.3; i.LevelOffset = kInf; w.LevelStep = kInf; w.LevelOffset = kInf; }},
      {"OffsetNaN",
       [](TParams& i, TParams& w) { i.LevelStep = 0.3; i.LevelOffset = kNaN; w.LevelStep = 0.3; w.LevelOffset = 0; }},
      {"StepNegZero",
       [&](TParams& i, TParams& w) { i.LevelStep = negzero; i.LevelOffset = 0; w.LevelStep = negzero; w.LevelOffset = 0; }},
      {"OffsetNegZero",
       [&](TParams& i, TParams& w) {
         i.LevelStep = 0.2; i.LevelOffset = negzero; w.LevelStep = 0.2; w.LevelOffset = negzero; }},
      {"ArmDelayNegative", [](TParams& i, TParams& w) { i.ArmDelay = -2; w.ArmDelay = 0; }},
      {"ArmDelayFraction", [](TParams& i, TParams& w) { i.ArmDelay = 2.5; w.ArmDelay = 2.5; }},
      {"ArmDelayNaN", [](TParams& i, TParams& w) { i.ArmDelay = kNaN; w.ArmDelay = 0; }},
      {"ArmDelayInf", [](TParams& i, TParams& w) { i.ArmDelay = kInf; w.ArmDelay = kInf; }},
      {"ArmDelayNegZero",
       [&](TParams& i, TParams& w) { i.ArmDelay = negzero; w.ArmDelay = negzero; }},
      {"ResolveDelayNegative",
       [](TParams& i, TParams& w) { i.ResolveDelay = -0.1; w.ResolveDelay = 0; }},
      {"ResolveDelayNaN", [](TParams& i, TParams& w) { i.ResolveDelay = kNaN; w.ResolveDelay = 0; }},
      {"ResolveDelayNegZero",
       [&](TParams& i, TParams& w) { i.ResolveDelay = negzero; w.ResolveDelay = negzero; }},
      {"ScoreDecayBelowOne", [](TParams& i, TParams& w) { i.ScoreDecay = 0.5; w.ScoreDecay = 1; }},
      {"ScoreDecayOne", [](TParams& i, TParams& w) { i.ScoreDecay = 1; w.ScoreDecay = 1; }},
      {"ScoreDecayNaN", [](TParams& i, TParams& w) { i.ScoreDecay = kNaN; w.ScoreDecay = 1; }},
      {"ScoreDecayInf", [](TParams& i, TParams& w) { i.ScoreDecay = kInf; w.ScoreDecay = kInf; }},
      {"SignalDecayNaN", [](TParams& i, TParams& w) { i.SignalDecay = kNaN; w.SignalDecay = 1; }},
      {"SignalDecayMinusInf",
       [](TParams& i, TParams& w) { i.SignalDecay = -kInf; w.SignalDecay = 1; }},
      {"SignalDecayJustBelowOne",
       [](TParams& i, TParams& w) { i.SignalDecay = std::nextafter(1.0, 0.0); w.SignalDecay = 1; }},
      {"NormModeNegative", [](TParams& i, TParams& w) { i.NormMode = -3; w.NormMode = 0; }},
      {"NormModeSeven", [](TParams& i, TParams& w) { i.NormMode = 7; w.NormMode = 1; }},
      {"NormModeZero", [](TParams& i, TParams& w) { i.NormMode = 0; w.NormMode = 0; }},
      {"MinHitsNegative", [](TParams& i, TParams& w) { i.MinHits = -5; w.MinHits = 1; }},
      {"MinHitsZero", [](TParams& i, TParams& w) { i.MinHits = 0; w.MinHits = 1; }},
      {"MinHitsMax", [](TParams& i, TParams& w) { i.MinHits = INT32_MAX; w.MinHits = INT32_MAX; }},
      {"DecayIdleNegative", [](TParams& i, TParams& w) { i.DecayIdle = -7; w.DecayIdle = -7; }},
      {"DecayIdleZero", [](TParams& i, TParams& w) { i.DecayIdle = 0; w.DecayIdle = 0; }},
      {"DecayIdleMin",
       [](TParams& i, TParams& w) { i.DecayIdle = INT32_MIN; w.DecayIdle = INT32_MIN; }},
  };
  // clang-format on
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    TParams in = base, want = base;
    c.change(in, want);
    auto m = Model(2, 3, 4);
    // Out-of-range input is corrected, not refused, so every case expects the same answer: the
    // pattern count 2^(4-1) = 8.
    ASSERT_EQ(m->SetParams(in), 8);
    EXPECT_TRUE(m->ParamsSet());
    EXPECT_TRUE(SameParams(m->Params(), want));
  }
}

TEST(ModelParams, SecondCallReplacesEverythingAndKeepsLearnedState) {
  auto m = ReadyModel(1, 2, 3);
  m->ProcessSample(false, 60, 1.0);
  // The first value 1 is a change of 1 from the initial 0. That passes level 0's test and arms
  // slot 0 at t = 60, which gives the second SetParams call some learned state that it could
  // disturb.
  const int64_t arm_time = State(*m).ArmTime[m->Sizes().Cell(0, 0, 0)];
  ASSERT_EQ(arm_time, 60);
  // Every parameter other than before: at the top of its range, or at the
  // bottom where the top is its default.
  TParams second;
  params::ForEachParam(second, [&](params::TParamIndex i, auto& field) {
    const TParamSpec& spec = params::kSpecs[i];
    // The cast brings a limit from the table to the field's own type, so one loop serves the
    // double and the integer parameters. The limits belong to the accepted range, which is why the
    // comparison below expects them back unchanged.
    field = static_cast<std::decay_t<decltype(field)>>(
        spec.Default == spec.Highest ? spec.Lowest : spec.Highest);
  });
  EXPECT_EQ(m->SetParams(second), 4);
  EXPECT_TRUE(SameParams(m->Params(), second));
  EXPECT_EQ(State(*m).LastTime, 60);
  EXPECT_EQ(State(*m).History[0], 1.0);
  EXPECT_EQ(State(*m).ArmTime[m->Sizes().Cell(0, 0, 0)], arm_time);
  EXPECT_EQ(State(*m).Armed[m->Sizes().Cell(0, 0, 0)], 1);
  EXPECT_EQ(TQAVAccess::FilterOf(*m)->SampleCount, 1);
  // Any values at all are taken.
  EXPECT_EQ(
      m->SetParams({kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, INT32_MIN, INT32_MIN, INT32_MIN, 0}),
      4);
}

// ---------------------------------------------------------------- ProcessSample and outputs

TEST(ModelSample, BeforeParamsNothingChanges) {
  auto m = Model(2, 2, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->ProcessSample(i % 2 == 0, 60 * (i + 1), 5.0), -1);
  EXPECT_EQ(State(*m).LastTime, 0);
  // The refusal comes before the filter: samples sent too early do not enter the median window, so
  // its warm-up begins with the first sample after SetParams.
  EXPECT_EQ(TQAVAccess::FilterOf(*m)->SampleCount, 0);
  EXPECT_EQ(State(*m).History[0], 0.0);
  for (int32_t type : {INT32_MIN, -1, 0, 7, 8})
    for (int32_t index : {-1, 0, 1, 2}) EXPECT_EQ(m->GetOutput(type, index), -100.0);
}

TEST(ModelSample, OutputSentinelsInOrder) {
  auto m = ReadyModel(2, 2, 2);
  struct {
    // The type is checked before the index and, for each, too low is told apart from too high. So
    // type -1 with index 99 answers -101, and only a valid type gets as far as -201 or -202. With
    // two horizons, index 1 is the last valid one.
    int32_t type, index;
    double want;
  } cases[] = {
      {ZODOROROV_OUTPUT_COUNT, -1, -102.0},
      {-1, -1, -101.0},
      {-1, 99, -101.0},
      {INT32_MIN, 0, -101.0},
      {INT32_MAX, 5, -102.0},
      {0, -1, -201.0},
      {7, INT32_MIN, -201.0},
      {0, 2, -202.0},
      {7, INT32_MAX, -202.0},
      {0, 1, 0.0},
      {7, 0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m->GetOutput(c.type, c.index), c.want) << c.type << "," << c.index;
}

TEST(ModelSample, FilterTakesEverySampleAndFlagChoosesValue) {
  // Level 0 shifts on any change (its threshold is 0), so History[0] is the value used.
  TParams p = Base();
  p.LevelStep = 0;
  p.LevelOffset = 0;
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    auto m = ReadyModel(1, 2, 2, p);
    m->ProcessSample(false, 60, 1.0);
    m->ProcessSample(false, 120, 3.0);
    EXPECT_EQ(TQAVAccess::FilterOf(*m)->SampleCount, 2);
    EXPECT_EQ(State(*m).History[0], 3.0);
    // The window of two was filled by 1 and 3, so this is the first call whose median can differ
    // from its input. The time runs backwards on purpose: LastTime takes -7 as it comes, with no
    // check of the order.
    m->ProcessSample(flag, -7, 5.0);  // median of 5 and 3 is 4
    EXPECT_EQ(State(*m).History[0], flag ? 4.0 : 5.0);
    EXPECT_EQ(State(*m).LastTime, -7);
  }
}

// A window written from outside (as a restored state writes it) is the one the
// next sample's median is taken over.
TEST(ModelSample, FilterWindowWrittenFromOutsideIsUsed) {
  TParams p = Base();
  p.LevelStep = 0;
  p.LevelOffset = 0;
  auto m = Model(1, 2, 2, 1.0, 3);
  ASSERT_EQ(m->SetParams(p), 2);
  // With a window of 3 the first three calls return their input, and the fifth takes its median
  // over 3, 4 and 5. The filter is then in its steady state, where it keeps its samples in sorted
  // order between calls.
  for (int i = 1; i <= 5; ++i) m->ProcessSample(true, 60 * i, i);
  ASSERT_EQ(State(*m).History[0], 4.0);  // the median of 5, 4 and 3
  TMedFilter& f = TQAVAccess::Filter(*m);
  // Slots run from newest to oldest, so 10 stands for the latest sample and the coming 0 pushes
  // out the 30 in the last slot. A sorted order remembered from 5, 4 and 3 no longer fits these
  // values, so the next median must come from a fresh sort.
  f.Samples[0] = 10;
  f.Samples[1] = 20;
  f.Samples[2] = 30;
  m->ProcessSample(true, 360, 0.0);  // the window is 0, 10, 20
  EXPECT_EQ(State(*m).History[0], 10.0);
}

// ---------------------------------------------------------------- the worked example

struct CellWant {
  int32_t armed;
  // Written both when a cell is armed and when it is resolved, so on an idle cell it is the time
  // of its last outcome. The value beside it is written only on arming and keeps the old reference
  // after the outcome.
  int64_t arm_time;
  double arm_value, up, down;
  int32_t hits;
};

struct ExampleStep {
  int64_t t;
  double v;
  // Newest first. Entry j of rise is 1 when history[j] lies above the next older entry. On call 4
  // the history 1, 4, 2 gives the bits 0 and 1, which is code 2 and therefore slot 1. The last bit
  // stays 0 because the oldest entry has nothing to be compared with.
  double history[3];
  int32_t rise[3];
  // On call 2 the value moved from 1 to 2, exactly the move step, so slot 0 stays armed. On call 3
  // it stands 3 above slot 0's value and 2 above slot 2's, and both resolve upwards with those
  // amounts. On call 6 slot 0 falls by 2.5 from its new value 3, which halves its up score from 3
  // to 1.5.
  CellWant cells[4];  // level 0, slots 0..3
  int32_t result;
};

const CellWant kIdle = {0, 0, 0, 0, 0, 0};

// H = 1, N = 2, L = 3, unit 1, step 1, offset 0.5, delays 0, move step 1,
// score decay 2, no idle decay, raw values.
// clang-format off
const ExampleStep kExample[] = {
    {60, 1, {1, 0, 0}, {1, 0, 0}, {{1, 60, 1, 0, 0, 0}, kIdle, kIdle, kIdle}, 0},
    {120, 2, {2, 1, 0}, {1, 1, 0}, {{1, 60, 1, 0, 0, 0}, kIdle, {1, 120, 2, 0, 0, 0}, kIdle}, 0},
    {180, 4, {4, 2, 1}, {1, 1, 0}, {{0, 180, 1, 3, 0, 1}, kIdle, {0, 180, 2, 2, 0, 1}, kIdle}, 1},
    {240, 1, {1, 4, 2}, {0, 1, 0},
     {{0, 180, 1, 3, 0, 1}, {1, 240, 1, 0, 0, 0}, {0, 180, 2, 2, 0, 1}, kIdle}, 1},
    {300, 3, {3, 1, 4}, {1, 0, 0},
     {{1, 300, 3, 3, 0, 1}, {0, 300, 1, 2, 0, 1}, {0, 180, 2, 2, 0, 1}, kIdle}, 1},
    {360, 0.5, {0.5, 3, 1}, {0, 1, 0},
     {{0, 360, 3, 1.5, 2.5, 2}, {1, 360, 0.5, 2, 0, 1}, {0, 180, 2, 2, 0, 1}, kIdle}, 1},
};
// clang-format on

// Idle signal of one pattern whose only qualifying cells lean down with these
// scores and two hits each, at probability threshold 0.5, from a zero signal.
double TwoDownCellsSignal(double up1, double down1, double up2, double down2) {
  // Repeats the model's arithmetic in the same order, Epsilon included, so the results can be
  // compared with EXPECT_EQ; a shorter formula could round differently. For scores 1.5/2.5 and
  // 1.0/2.5 the down probabilities are about 0.625 and 0.714, and -(2 * 0.625 + 2 * 0.714) / 4 is
  // about -0.6696.
  const double u1 = up1 / (down1 + up1 + kEps);
  const double w1 = 1.0 - u1;
  const double u2 = up2 / (down2 + up2 + kEps);
  const double w2 = 1.0 - u2;
  double sum = 0.0;
  sum = sum - 2.0 * w1;
  sum = sum - 2.0 * w2;
  // The divisor 4 is the sum of the hit weights, 2 for each cell. The second term is the previous
  // signal, here zero, divided by the signal decay of 2.
  return sum / 4.0 + 0.0 / 2.0;
}

// The example is run at unit 1 and at unit 0.25 with every value scaled alike:
// all thresholds are multiples of the unit, and the scaling is exact.
class ModelWorkedExample : public testing::TestWithParam<double> {};

TEST_P(ModelWorkedExample, SixCalls) {
  const double s = GetParam();
  auto m = ReadyModel(1, 2, 3, Base(), s);
  for (size_t call = 0; call < std::size(kExample); ++call) {
    const ExampleStep& e = kExample[call];
    SCOPED_TRACE(testing::Message() << "call " << call + 1);
    EXPECT_EQ(m->ProcessSample(false, e.t, e.v * s), e.result);
    EXPECT_EQ(State(*m).LastTime, e.t);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(State(*m).History[j], e.history[j] * s) << "history " << j;
      EXPECT_EQ(Scratch(*m).RiseBits[j], e.rise[j]) << "rise " << j;
    }
    EXPECT_EQ(State(*m).LastLevelValue[0], e.history[0] * s);
    for (int p = 0; p < 4; ++p) {
      SCOPED_TRACE(testing::Message() << "slot " << p);
      const size_t k = m->Sizes().Cell(0, 0, p);
      const CellWant& c = e.cells[p];
      EXPECT_EQ(State(*m).Armed[k], c.armed);
      EXPECT_EQ(State(*m).ArmTime[k], c.arm_time);
      EXPECT_EQ(State(*m).ArmValue[k], c.arm_value * s);
      EXPECT_EQ(State(*m).UpScore[k], c.up * s);
      EXPECT_EQ(State(*m).DownScore[k], c.down * s);
      EXPECT_EQ(State(*m).Hits[k], c.hits);
    }
    // A cell adds to a signal only when its hits exceed MinHits, which is 1 here. No cell reaches
    // a second hit before call 6, so all outputs stay 0 until then.
    if (call < 5) {
      for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(Output(*m, type), 0.0) << type;
    }
  }
  // Level 1 (shift threshold 1.5) took calls 2, 3, 4, 5 and 6; its slot-0 cell
  // rose by 2 on call 3 and fell by 2.5 on call 6.
  const size_t k = m->Sizes().Cell(0, 1, 0);
  EXPECT_EQ(State(*m).Hits[k], 2);
  EXPECT_EQ(State(*m).UpScore[k], 1.0 * s);
  EXPECT_EQ(State(*m).DownScore[k], 2.5 * s);
  EXPECT_EQ(State(*m).Armed[k], 0);
  // Histories lie level after level with L entries each, so level 1 begins at index 3. It took
  // 0.5, 3 and 1 as its newest values.
  EXPECT_EQ(State(*m).History[3], 0.5 * s);
  EXPECT_EQ(State(*m).History[4], 3.0 * s);
  EXPECT_EQ(State(*m).History[5], 1.0 * s);
  // The two level cells of pattern 0 now qualify: only their down sides reach 0.5.
  const double signal = TwoDownCellsSignal(1.5 * s, 2.5 * s, 1.0 * s, 2.5 * s);
  // Rebuilt from the scaled scores and not copied from unit 1: the Epsilon in the denominator does
  // not scale with the unit, so the last bits of the signal may differ between the two runs.
  EXPECT_EQ(State(*m).IdleSignal[0], signal);
  if (s == 1.0) {
    EXPECT_NEAR(State(*m).IdleSignal[0], -0.6696, 5e-5);
  }
  for (int p = 1; p < 4; ++p) EXPECT_EQ(State(*m).IdleSignal[p], 0.0);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(State(*m).ArmedSignal[p], 0.0);
  // Only pattern 0 carries a signal, and it is idle and negative. Its strength therefore
  // normalises to 1 (type 6) and its share is one of four slots (type 7).
  const double want[8] = {0, 0, 0, 0, 0, 0, 1, 0.25};
  for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(Output(*m, type), want[type]) << type;
}

INSTANTIATE_TEST_SUITE_P(Units, ModelWorkedExample, testing::Values(1.0, 0.25));

TEST(ModelWorkedExampleThen, NewParametersApplyFromTheNextSample) {
  auto m = ReadyModel(1, 2, 3);
  for (const ExampleStep& e : kExample) m->ProcessSample(false, e.t, e.v);
  const double s6 = TwoDownCellsSignal(1.5, 2.5, 1.0, 2.5);
  ASSERT_EQ(State(*m).IdleSignal[0], s6);
  // Repeating the last value moves no level, so only the aggregation acts; the
  // mean hit count stays 8 / 6.
  TParams p = Base();
  p.ProbThreshold = 0.8;  // above both down probabilities: nothing qualifies, the signal only decays
  ASSERT_EQ(m->SetParams(p), 4);
  EXPECT_EQ(m->ProcessSample(false, 420, 0.5), 1);
  EXPECT_EQ(State(*m).IdleSignal[0], s6 / 2.0);
  // The strength is divided by the sum of its own side, so a lone signal keeps the output 1
  // however far it has decayed, until it no longer exceeds Epsilon.
  EXPECT_EQ(Output(*m, 6), 1.0);
  EXPECT_EQ(Output(*m, 7), 0.25);
  p.ProbThreshold = 0.5;
  p.MinHits = 2;  // two hits no longer suffice
  ASSERT_EQ(m->SetParams(p), 4);
  EXPECT_EQ(m->ProcessSample(false, 480, 0.5), 1);
  EXPECT_EQ(State(*m).IdleSignal[0], s6 / 4.0);
  p.MinHits = 1;
  p.SignalDecay = 4;
  ASSERT_EQ(m->SetParams(p), 4);
  EXPECT_EQ(m->ProcessSample(false, 540, 0.5), 1);
  // Two calls of pure decay left s6 / 4. The new decay divides that by 4, and the two cells, which
  // qualify again with MinHits back at 1, add their full s6 on top.
  EXPECT_EQ(State(*m).IdleSignal[0], s6 + s6 / 4.0 / 4.0);
  EXPECT_EQ(Output(*m, 6), 1.0);
  EXPECT_EQ(Output(*m, 7), 0.25);
}

// ---------------------------------------------------------------- strict thresholds

TEST(ModelTies, ShiftThresholdIsStrict) {
  // Level 0 shifts on a change above 0.5, level 1 on one above 1.5.
  struct {
    double v;
    bool level0, level1;
  } cases[] = {
      {0.5, false, false},
      {std::nextafter(0.5, 1.0), true, false},
      {1.5, true, false},
      {-1.5, true, false},
      {std::nextafter(1.5, 2.0), true, true},
      {-std::nextafter(1.5, 2.0), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    auto m = ReadyModel(1, 2, 3);
    // Each level starts from the value 0, so the first sample's value is itself the change that is
    // tested. That lets a case place it exactly on a threshold, or one representable step above
    // it.
    m->ProcessSample(false, 60, c.v);
    EXPECT_EQ(State(*m).History[0], c.level0 ? c.v : 0.0);
    EXPECT_EQ(State(*m).History[3], c.level1 ? c.v : 0.0);
    // Each shift that happened also passed the pattern test and armed a cell.
    EXPECT_EQ(State(*m).Armed[m->Sizes().Cell(0, 0, 0)], c.level0 ? 1 : 0);
    EXPECT_EQ(State(*m).Armed[m->Sizes().Cell(0, 1, 0)], c.level1 ? 1 : 0);
  }
}

TEST(ModelTies, PatternTestIsStrict) {
  // Step equal to offset: level 0 shifts on every change, but its pattern test
  // needs a change above 0.5.
  TParams p = Base();
  p.LevelStep = 0.5;
  p.LevelOffset = 0.5;
  auto m = ReadyModel(1, 2, 3, p);
  auto armed_at_level0 = [&] {
    int count = 0;
    for (int s = 0; s < 4; ++s) count += State(*m).Armed[m->Sizes().Cell(0, 0, s)];
    return count;
  };
  // A shift and a pattern test are separate steps. The change of 0.5 is entered in the history and
  // becomes the level's new reference value, yet it neither sets a rise bit nor arms a cell,
  // because it does not exceed 0.5.
  m->ProcessSample(false, 60, 0.5);
  EXPECT_EQ(State(*m).History[0], 0.5);
  EXPECT_EQ(State(*m).LastLevelValue[0], 0.5);
  EXPECT_EQ(armed_at_level0(), 0);
  EXPECT_EQ(Scratch(*m).RiseBits[0], 0);
  m->ProcessSample(false, 120, 1.0);
  EXPECT_EQ(State(*m).History[0], 1.0);
  EXPECT_EQ(State(*m).History[1], 0.5);
  EXPECT_EQ(armed_at_level0(), 0);
  // One representable step above 1.5, and so the smallest change from 1.0 that exceeds 0.5.
  const double v = std::nextafter(1.5, 2.0);
  m->ProcessSample(false, 180, v);
  EXPECT_EQ(State(*m).History[0], v);
  EXPECT_EQ(Scratch(*m).RiseBits[0], 1);
  // The older step, from 0.5 to 1.0, was too small to pass the test on its own call, but it counts
  // as a rise now. The bits compare neighbouring history entries and are not limited to changes
  // that passed the test themselves.
  EXPECT_EQ(Scratch(*m).RiseBits[1], 1);
  EXPECT_EQ(State(*m).Armed[m->Sizes().Cell(0, 0, 2)], 1);  // code 3
  EXPECT_EQ(armed_at_level0(), 1);
}

TEST(ModelTies, ArmingDelayIsStrictAndGrowsWithHorizon) {
  // One minute per horizon number: horizon 0 needs more than 60 s since its
  // ArmTime (0), horizon 1 more than 120 s. L = 2 puts every arming in slot 0.
  TParams p = Base();
  p.ArmDelay = 1;
  // Moves would have to exceed 100 at horizon 0 and 200 at horizon 1. Without outcomes, ArmTime
  // changes only by arming.
  p.MoveStep = 100;  // nothing resolves
  auto m = ReadyModel(2, 2, 2, p);
  const size_t h0 = m->Sizes().Cell(0, 0, 0), h1 = m->Sizes().Cell(1, 0, 0);
  struct {
    int64_t t;
    // Each value is 1 above the last, so level 0's pattern test passes on every call and only the
    // time decides. At t = 60 horizon 0 has waited exactly 60 s and is refused, and it is armed at
    // 61. Horizon 1 is refused at 120 and armed at 121.
    double v;
    int64_t h0_time, h1_time;
  } steps[] = {{60, 1, 0, 0}, {61, 2, 61, 0}, {120, 3, 61, 0}, {121, 4, 61, 121}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    m->ProcessSample(false, s.t, s.v);
    EXPECT_EQ(State(*m).ArmTime[h0], s.h0_time);
    // A zero arm time in the table doubles as "not armed yet", since none of the calls is at t =
    // 0.
    EXPECT_EQ(State(*m).Armed[h0], s.h0_time != 0 ? 1 : 0);
    EXPECT_EQ(State(*m).ArmTime[h1], s.h1_time);
    EXPECT_EQ(State(*m).Armed[h1], s.h1_time != 0 ? 1 : 0);
  }
}

TEST(ModelTies, ResolveDelayIsStrictAndGrowsWithHorizon) {
  // Slot 1 is never armed by the learning pass with L = 2, so cells armed by
  // hand there change only by resolution.
  TParams p = Base();
  p.ResolveDelay = 1;
  auto m = ReadyModel(2, 2, 2, p);
  const size_t h0 = m->Sizes().Cell(0, 0, 1), h1 = m->Sizes().Cell(1, 0, 1);
  Edit(*m, [&](TLearned& s) {
    for (size_t k : {h0, h1}) {
      s.Armed[k] = 1;
      s.ArmTime[k] = 1000;
      s.ArmValue[k] = 5;
    }
  });
  struct {
    int64_t t;
    // Already at 10 the value is 5 above the arm value, more than the move thresholds 1 and 2, so
    // only the delay holds the cells back. The score is taken from the sample that resolves: 20 -
    // 5 = 15 at t = 1061 for horizon 0, and 40 - 5 = 35 at t = 1121 for horizon 1.
    double v;
    int32_t h0_armed, h1_armed;
  } steps[] = {{1060, 10, 1, 1}, {1061, 20, 0, 1}, {1120, 30, 0, 1}, {1121, 40, 0, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    m->ProcessSample(false, s.t, s.v);
    EXPECT_EQ(State(*m).Armed[h0], s.h0_armed);
    EXPECT_EQ(State(*m).Armed[h1], s.h1_armed);
  }
  EXPECT_EQ(State(*m).ArmTime[h0], 1061);
  EXPECT_EQ(State(*m).UpScore[h0], 15.0);
  EXPECT_EQ(State(*m).Hits[h0], 1);
  EXPECT_EQ(State(*m).ArmTime[h1], 1121);
  EXPECT_EQ(State(*m).UpScore[h1], 35.0);
  EXPECT_EQ(State(*m).Hits[h1], 1);
}

// ---------------------------------------------------------------- pattern slots

TEST(ModelSlots, CodeToSlot) {
  struct {
    std::vector<double> values;
    // The newest bit weighs 1 and the one before it weighs 2. The slot is the code minus one, but
    // not below 0, so codes 0 and 1 share slot 0.
    int32_t rise0, rise1;
    // Slot 0 is still armed in the two longer cases because the second value is exactly 1 away
    // from its arm value, and a move equal to the threshold does not resolve.
    std::vector<int> armed;  // armed slots of level 0 after the last call
  } cases[] = {
      {{-1}, 0, 0, {0}},       // code 0
      {{1}, 1, 0, {0}},        // code 1 shares slot 0
      {{1, 0}, 0, 1, {0, 1}},  // code 2 -> slot 1
      {{1, 2}, 1, 1, {0, 2}},  // code 3 -> slot 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.values.size() << " values, last " << c.values.back());
    auto m = ReadyModel(1, 2, 3);
    int64_t t = 0;
    for (double v : c.values) m->ProcessSample(false, t += 60, v);
    EXPECT_EQ(Scratch(*m).RiseBits[0], c.rise0);
    EXPECT_EQ(Scratch(*m).RiseBits[1], c.rise1);
    EXPECT_EQ(Scratch(*m).RiseBits[2], 0);
    std::vector<int> armed;
    for (int s = 0; s < 4; ++s)
      if (State(*m).Armed[m->Sizes().Cell(0, 0, s)] == 1) armed.push_back(s);
    EXPECT_EQ(armed, c.armed);
    // The highest slot in each list is the one armed by the last call, so its arm time must be
    // that call's time. An older time would mean that the slot was armed by an earlier code.
    EXPECT_EQ(State(*m).ArmTime[m->Sizes().Cell(0, 0, c.armed.back())], t);
  }
}

TEST(ModelSlots, LastSlotIsNeverArmed) {
  for (int32_t l : {2, 3, 4}) {
    SCOPED_TRACE(l);
    TParams p = Base();
    p.DecayIdle = 1;  // cells cycle between armed and idle
    p.LevelStep = 0.3;
    p.LevelOffset = 0.1;
    auto m = ReadyModel(2, 3, l, p);
    // Codes run from 0 to P - 1 and the slot is the code minus one, so the highest slot reached is
    // P - 2. For L = 4 that is slot 6 of 0 to 7. The last slot exists in storage all the same.
    const int32_t last = m->Sizes().PatternCount - 1;
    // Keeps the test from passing on a series that arms too little: each slot below the last must
    // have been seen armed at least once, at horizon 0 and level 0.
    std::vector<bool> seen(static_cast<size_t>(last), false);
    uint32_t x = 12345;
    for (int i = 0; i < 400; ++i) {
      x = x * 1103515245u + 12345u;
      // A fixed seed makes the series the same on every run. The upper bits are used because the
      // low bits of this kind of generator repeat after short periods. The values lie between 0
      // and 7.875 in steps of 1/8, which a double holds exactly.
      const double v = static_cast<double>((x >> 16) % 64) / 8.0;
      m->ProcessSample(false, 60 * (i + 1), v);
      for (int32_t h = 0; h < 2; ++h)
        for (int32_t n = 0; n < 3; ++n) {
          ASSERT_EQ(State(*m).Armed[m->Sizes().Cell(h, n, last)], 0);
          // Checked besides Armed, because a cell that was armed and resolved between two looks
          // would be idle again but would keep a time.
          ASSERT_EQ(State(*m).ArmTime[m->Sizes().Cell(h, n, last)], 0);
        }
      for (int32_t s = 0; s < last; ++s)
        if (State(*m).Armed[m->Sizes().Cell(0, 0, s)] == 1) seen[static_cast<size_t>(s)] = true;
    }
    for (int32_t s = 0; s < last; ++s) EXPECT_TRUE(seen[static_cast<size_t>(s)]) << "slot " << s;
  }
}

// ---------------------------------------------------------------- outcomes

struct OutcomeCase {
  const char* name;
  int32_t h;
  int32_t decay_idle;
  double v;
  int32_t armed0;
  // On an outcome both scores are halved and the side of the move gains its size. From 4 and 8, a
  // rise from 5 to 7 gives 4 / 2 + 2 = 4 and 8 / 2 = 4; a fall to 2 gives 2 and 8 / 2 + 3 = 7.
  // Without a sufficient move, and with idle decay on, both are only halved and one hit is lost.
  double up0, down0;
  int32_t hits0;
  // expected
  int32_t armed;
  // An expected time of 10 means that the sample left the cell alone, and 100 means that it was
  // resolved or decayed.
  int64_t arm_time;
  double up, down;
  int32_t hits;
};

// Halving this by the score decay gives exactly Epsilon, which is kept, while the next double
// below it ends under Epsilon and becomes 0. Negative and NaN scores are also set to 0 on a side
// that did not gain. The side that did keeps what it has: -10 / 2 + 2 = -3.
const double kTwoEps = 2.0 * kEps;

// Cell (h, 0, 1) starts armed at t = 10 with value 5; one sample at t = 100.
// Move threshold 1 at horizon 0, 2 at horizon 1; score decay 2.
const OutcomeCase kOutcomes[] = {
    {"Up", 0, 0, 7, 1, 4, 8, 3, 0, 100, 4, 4, 4},
    {"Down", 0, 0, 2, 1, 4, 8, 3, 0, 100, 2, 7, 4},
    {"UpTieStays", 0, 0, 6, 1, 4, 8, 3, 1, 10, 4, 8, 3},
    {"DownTieStays", 0, 0, 4, 1, 4, 8, 3, 1, 10, 4, 8, 3},
    {"NoMoveStaysWithoutIdleDecay", 0, 0, 5.5, 1, 4, 8, 3, 1, 10, 4, 8, 3},
    {"NoMoveDecays", 0, 1, 5.5, 1, 4, 8, 3, 0, 100, 2, 4, 2},
    {"NoMoveDecaysNegativeFlag", 0, -7, 5.5, 1, 4, 8, 3, 0, 100, 2, 4, 2},
    {"TieDecays", 0, 1, 6, 1, 4, 8, 3, 0, 100, 2, 4, 2},
    {"HitsCapped", 0, 0, 7, 1, 4, 8, 1000000, 0, 100, 4, 4, 1000000},
    {"HitsFloorAtZero", 0, 1, 5.5, 1, 4, 8, 0, 0, 100, 2, 4, 0},
    {"HitsFloorFromNegative", 0, 1, 5.5, 1, 4, 8, -5, 0, 100, 2, 4, 0},
    // Stored counts at the ends of 32 bits: one more or one less would overflow.
    {"HitsAboveCapCapped", 0, 0, 7, 1, 4, 8, INT32_MAX, 0, 100, 4, 4, 1000000},
    {"HitsFloorFromLowest", 0, 1, 5.5, 1, 4, 8, INT32_MIN, 0, 100, 2, 4, 0},
    {"NegativeHitsCountUp", 0, 0, 7, 1, 4, 8, -5, 0, 100, 4, 4, -4},
    {"Horizon1Tie", 1, 0, 7, 1, 4, 8, 3, 1, 10, 4, 8, 3},
    {"Horizon1Up", 1, 0, 8, 1, 4, 8, 3, 0, 100, 5, 4, 4},
    {"ArmedTwoIgnored", 0, 1, 7, 2, 4, 8, 3, 2, 10, 4, 8, 3},
    {"ArmedNegativeIgnored", 0, 1, 7, -1, 4, 8, 3, -1, 10, 4, 8, 3},
    // |0.5 - 0| does not pass level 0's pattern test: armed cells are not looked at.
    {"NoPatternTestNoResolution", 0, 1, 0.5, 1, 4, 8, 3, 1, 10, 4, 8, 3},
    {"FlushKeepsExactEpsilon", 0, 0, 2, 1, kTwoEps, 8, 3, 0, 100, kEps, 7, 4},
    {"FlushBelowEpsilon", 0, 0, 2, 1, std::nextafter(kTwoEps, 0.0), 8, 3, 0, 100, 0, 7, 4},
    {"FlushNegative", 0, 0, 2, 1, -4, 8, 3, 0, 100, 0, 7, 4},
    {"FlushNaN", 0, 0, 2, 1, kNaN, 8, 3, 0, 100, 0, 7, 4},
    {"FlushSmallDownOnUp", 0, 0, 7, 1, 4, 1.5e-9, 3, 0, 100, 4, 0, 4},
    {"MovedSideNotFlushed", 0, 0, 7, 1, -10, 8, 3, 0, 100, -3, 4, 4},
    {"NoMoveFlushesBoth", 0, 1, 5.5, 1, -4, kNaN, 3, 0, 100, 0, 0, 2},
};

class ModelOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ModelOutcome, OneResolution) {
  const OutcomeCase& c = GetParam();
  TParams p = Base();
  p.DecayIdle = c.decay_idle;
  auto m = ReadyModel(2, 2, 2, p);
  // With L = 2 the learning pass arms only slot 0, so the cell in slot 1 changes by the outcome
  // alone and cannot be armed again by the same sample.
  const size_t k = m->Sizes().Cell(c.h, 0, 1);
  Edit(*m, [&](TLearned& s) {
    s.Armed[k] = c.armed0;
    s.ArmTime[k] = 10;
    s.ArmValue[k] = 5;
    s.UpScore[k] = c.up0;
    s.DownScore[k] = c.down0;
    s.Hits[k] = c.hits0;
  });
  m->ProcessSample(false, 100, c.v);
  EXPECT_EQ(State(*m).Armed[k], c.armed);
  EXPECT_EQ(State(*m).ArmTime[k], c.arm_time);
  // Holds for all cases: neither an outcome nor an idle decay touches the arm value.
  EXPECT_EQ(State(*m).ArmValue[k], 5.0);
  EXPECT_TRUE(SameDouble(State(*m).UpScore[k], c.up)) << State(*m).UpScore[k];
  EXPECT_TRUE(SameDouble(State(*m).DownScore[k], c.down)) << State(*m).DownScore[k];
  EXPECT_EQ(State(*m).Hits[k], c.hits);
}

INSTANTIATE_TEST_SUITE_P(Table, ModelOutcome, testing::ValuesIn(kOutcomes),
                         [](const testing::TestParamInfo<OutcomeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- aggregation

// A sample of 0 at t = 60 on a fresh instance passes no level's shift or
// pattern test, so only the aggregation pass acts on hand-set cells.
int32_t AggregateOnly(TQAV& m) { return m.ProcessSample(false, 60, 0.0); }

struct HitCell {
  int32_t h, l, p, hits;
};

TEST(ModelAggregation, MeanHitCountTruncates) {
  struct {
    // The mean runs over cells with positive hits only and drops the fraction: 2, 2 and 1 give 5 /
    // 3 = 1. Empty or negative cells do not enlarge the divisor, and with no cell to count the
    // answer is 0. MinHits plays no part, so a cell with a single hit is counted.
    std::vector<HitCell> cells;
    int32_t want;
  } cases[] = {
      {{}, 0},
      {{{0, 0, 0, 0}}, 0},
      {{{0, 0, 0, 1}, {1, 1, 3, 2}}, 1},
      {{{0, 0, 0, 1}, {1, 1, 3, 2}, {0, 1, 2, -3}}, 1},  // negative hits are skipped
      {{{0, 0, 0, 2}, {0, 1, 0, 2}, {0, 1, 3, 1}}, 1},   // 5 / 3
      {{{1, 0, 1, 3}, {0, 0, 2, 4}}, 3},                 // 7 / 2
      {{{1, 1, 3, 7}}, 7},
      {{{0, 0, 0, 1000000}, {1, 1, 1, 1000000}}, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cells.size() << " cells, want " << c.want);
    auto m = ReadyModel(2, 2, 3);
    Edit(*m, [&](TLearned& s) {
      for (const HitCell& cell : c.cells)
        s.Hits[m->Sizes().Cell(cell.h, cell.l, cell.p)] = cell.hits;
    });
    EXPECT_EQ(AggregateOnly(*m), c.want);
  }
}

TEST(ModelAggregation, WorkedExampleFromHandSetCells) {
  TParams p = Base();  // probability threshold 0.5, signal decay 2, min hits 1, sum norm
  auto m = ReadyModel(1, 2, 3, p);
  // Two cells of pattern 0, on different levels, feed one signal: levels are summed within a
  // horizon and a pattern. The third belongs to pattern 3, so any contribution from it would
  // appear in another signal.
  const size_t a = m->Sizes().Cell(0, 0, 0), b = m->Sizes().Cell(0, 1, 0),
               c = m->Sizes().Cell(0, 1, 3);
  Edit(*m, [&](TLearned& s) {
    s.Hits[a] = 2;
    s.UpScore[a] = 1.5;
    s.DownScore[a] = 2.5;
    s.Hits[b] = 2;
    s.UpScore[b] = 1.0;
    s.DownScore[b] = 2.5;
    // An armed cell at MinHits: counted in the mean, adds nothing to the signals.
    s.Hits[c] = 1;
    s.Armed[c] = 1;
    s.UpScore[c] = 9;
  });
  EXPECT_EQ(AggregateOnly(*m), 1);  // (2 + 2 + 1) / 3
  // The zero sample passes no pattern test, so even an armed cell with no delay is not resolved
  // here.
  EXPECT_EQ(State(*m).Armed[c], 1);
  EXPECT_EQ(State(*m).IdleSignal[0], TwoDownCellsSignal(1.5, 2.5, 1.0, 2.5));
  EXPECT_NEAR(State(*m).IdleSignal[0], -0.6696, 5e-5);
  for (int q = 1; q < 4; ++q) EXPECT_EQ(State(*m).IdleSignal[q], 0.0);
  for (int q = 0; q < 4; ++q) EXPECT_EQ(State(*m).ArmedSignal[q], 0.0);
  const double want[8] = {0, 0, 0, 0, 0, 0, 1, 0.25};
  for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(Output(*m, type), want[type]) << type;
}

struct ContributionCase {
  const char* name;
  int32_t hits, armed, min_hits;
  // A side counts when its probability reaches the threshold, and it then adds hits * probability
  // to the sum and its hits to the divisor. With 3 hits and scores 3 and 1, threshold 0.5 admits
  // only the up side: about 3 * 0.75 / 3 = 0.75. Threshold 0 admits both: about (2.25 - 0.75) / 6
  // = 0.25.
  double up, down, prob;
  double idle, armed_signal;  // expected signals of pattern 0
};

// Epsilon in the denominator makes this slightly less than 0.75, and it also keeps a cell without
// scores from dividing 0 by 0. The down side is taken as one minus this value, so such a cell
// leans fully down.
const double kU31 = 3.0 / (1.0 + 3.0 + kEps);  // up probability of scores 3 up, 1 down
const double kW31 = 1.0 - kU31;

const ContributionCase kContributions[] = {
    {"UpSideOnly", 3, 0, 1, 3, 1, 0.5, 3.0 * kU31 / 3.0, 0},
    {"BothSidesAtZeroThreshold", 3, 0, 1, 3, 1, 0.0, (3.0 * kU31 - 3.0 * kW31) / 6.0, 0},
    {"NeitherSide", 3, 0, 1, 3, 1, 0.8, 0, 0},
    {"AtMinHits", 2, 0, 2, 3, 1, 0.5, 0, 0},
    {"AboveMinHits", 3, 0, 2, 3, 1, 0.5, 3.0 * kU31 / 3.0, 0},
    {"ArmedCell", 3, 1, 1, 3, 1, 0.5, 0, 3.0 * kU31 / 3.0},
    {"ArmedOtherValue", 3, 2, 1, 3, 1, 0.5, 0, 3.0 * kU31 / 3.0},
    // No scores: up probability 0, down probability 1.
    {"NoScores", 3, 0, 1, 0, 0, 0.5, -1.0, 0},
    // Reaching the threshold exactly counts: u = 0 at threshold 0 adds 0 with
    // weight 3 besides the down side; w = 1 at threshold 1 counts.
    {"UpAtThresholdZero", 3, 0, 1, 0, 1, 0.0, -3.0 / 6.0, 0},
    {"DownAtThresholdOne", 3, 0, 1, 0, 1, 1.0, -1.0, 0},
};

class ModelContribution : public testing::TestWithParam<ContributionCase> {};

TEST_P(ModelContribution, SignalOfOneCell) {
  const ContributionCase& c = GetParam();
  TParams p = Base();
  p.ProbThreshold = c.prob;
  p.MinHits = c.min_hits;
  auto m = ReadyModel(1, 2, 3, p);
  const size_t k = m->Sizes().Cell(0, 1, 0);
  Edit(*m, [&](TLearned& s) {
    s.Hits[k] = c.hits;
    s.Armed[k] = c.armed;
    s.UpScore[k] = c.up;
    s.DownScore[k] = c.down;
  });
  EXPECT_EQ(AggregateOnly(*m), c.hits);
  EXPECT_EQ(State(*m).IdleSignal[0], c.idle);
  // A cell with Armed at 2 adds to the armed signal here, although the learning pass resolves only
  // cells whose Armed is exactly 1.
  EXPECT_EQ(State(*m).ArmedSignal[0], c.armed_signal);
  // One signal at most: its side's sum normalises to 1 and its share is 1/P.
  EXPECT_EQ(Output(*m, 4), c.idle > 0 ? 1.0 : 0.0);
  EXPECT_EQ(Output(*m, 5), c.idle > 0 ? 0.25 : 0.0);
  EXPECT_EQ(Output(*m, 6), c.idle < 0 ? 1.0 : 0.0);
  EXPECT_EQ(Output(*m, 0), c.armed_signal > 0 ? 1.0 : 0.0);
  EXPECT_EQ(Output(*m, 1), c.armed_signal > 0 ? 0.25 : 0.0);
}

INSTANTIATE_TEST_SUITE_P(Table, ModelContribution, testing::ValuesIn(kContributions),
                         [](const testing::TestParamInfo<ContributionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ModelAggregation, SignalsDecayAndFlushAtEpsilon) {
  auto m = ReadyModel(1, 2, 3);  // signal decay 2
  Edit(*m, [&](TLearned& s) {
    s.IdleSignal[0] = 2.0 * kEps;                       // -> exactly Epsilon: kept, not counted
    s.IdleSignal[1] = std::nextafter(2.0 * kEps, 0.0);  // -> below Epsilon: flushed
    s.IdleSignal[2] = -4.0 * kEps;                      // -> -2 Epsilon: counted down
    s.ArmedSignal[3] = 6.0 * kEps;                      // -> 3 Epsilon: counted up
  });
  EXPECT_EQ(AggregateOnly(*m), 0);
  EXPECT_EQ(State(*m).IdleSignal[0], kEps);
  EXPECT_EQ(State(*m).IdleSignal[1], 0.0);
  EXPECT_EQ(State(*m).IdleSignal[2], -2.0 * kEps);
  EXPECT_EQ(State(*m).ArmedSignal[3], 6.0 * kEps / 2.0);
  // Keeping and counting have different limits. IdleSignal[0] is kept at exactly Epsilon, but
  // types 4 and 5 stay 0 because a signal must exceed Epsilon to enter the outputs.
  const double first[8] = {1, 0.25, 0, 0, 0, 0, 1, 0.25};
  for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(Output(*m, type), first[type]) << type;

  m->ProcessSample(false, 120, 0.0);
  // Half of Epsilon is below the limit, so the signal kept by the previous call is now set to 0
  // and does not go on shrinking through ever smaller numbers.
  EXPECT_EQ(State(*m).IdleSignal[0], 0.0);
  EXPECT_EQ(State(*m).IdleSignal[2], -kEps);  // magnitude exactly Epsilon: kept, not counted
  EXPECT_EQ(State(*m).ArmedSignal[3], 6.0 * kEps / 4.0);
  const double second[8] = {1, 0.25, 0, 0, 0, 0, 0, 0};
  for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(Output(*m, type), second[type]) << type;

  m->ProcessSample(false, 180, 0.0);
  EXPECT_EQ(State(*m).IdleSignal[2], 0.0);
  EXPECT_EQ(State(*m).ArmedSignal[3], 0.0);  // 0.75 Epsilon
  for (int32_t type = 0; type < 8; ++type) EXPECT_EQ(Output(*m, type), 0.0) << type;
}

TEST(ModelAggregation, NormModes) {
  struct {
    const char* name;
    int32_t param;  // passed to SetParams
    // Armed and idle signals are normalised apart. The magnitudes 3 and 4 give 3/7 and 4/7 by
    // their sum, or 3/5 and 4/5 by their Euclidean length of 5; 6 and 8 do the same with 14 and
    // 10. Each side holds one of four patterns, hence each share is 0.25 in either mode.
    double want[8];
  } cases[] = {
      {"Sum", 0, {3.0 / 7.0, 0.25, 4.0 / 7.0, 0.25, 6.0 / 14.0, 0.25, 8.0 / 14.0, 0.25}},
      {"Euclid", 1, {0.6, 0.25, 0.8, 0.25, 0.6, 0.25, 0.8, 0.25}},
      {"ClampedToEuclid", 7, {0.6, 0.25, 0.8, 0.25, 0.6, 0.25, 0.8, 0.25}},
      {"ClampedToSum", -3, {3.0 / 7.0, 0.25, 4.0 / 7.0, 0.25, 6.0 / 14.0, 0.25, 8.0 / 14.0, 0.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TParams p = Base();
    // A decay of 1 leaves the hand-set signals as they are, so the expected values follow directly
    // from 6, -8, 3 and -4.
    p.SignalDecay = 1;
    p.NormMode = c.param;
    auto m = ReadyModel(2, 2, 3, p);
    // Horizon 1 carries the signals; horizon 0 has none.
    Edit(*m, [&](TLearned& s) {
      // Signals lie horizon after horizon with P = 4 entries each, so an offset of 4 addresses
      // horizon 1.
      s.IdleSignal[4 + 0] = 6;
      s.IdleSignal[4 + 1] = -8;
      s.ArmedSignal[4 + 2] = 3;
      s.ArmedSignal[4 + 3] = -4;
    });
    AggregateOnly(*m);
    for (int32_t type = 0; type < 8; ++type) {
      EXPECT_EQ(Output(*m, type, 1), c.want[type]) << type;
      // A horizon without signals has a norm of 0 and must answer 0, not the NaN that dividing by
      // it would give.
      EXPECT_EQ(Output(*m, type, 0), 0.0) << type;
    }
  }
}

}  // namespace
