// Runs the library's update step and the straightforward reference side by
// side on seeded random streams and demands the same bits everywhere: every
// Update result, every output after every call, and the learned arrays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "reference/reference_model.h"
#include "test_files.h"

namespace {

// SplitMix64: the same stream on every platform and standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0..n-1
  int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint64_t>(n)); }
  int32_t Range(int32_t lo, int32_t hi) { return lo + Below(hi - lo + 1); }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool OneIn(int32_t n) { return Below(n) == 0; }
  template <class T, size_t K>
  T Pick(const T (&choices)[K]) {
    return choices[Below(static_cast<int32_t>(K))];
  }

 private:
  uint64_t state_;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Mostly values under which cells collect hits, sometimes values that clamp.
TParams RandomParams(Rng& rng) {
  TParams p;
  p.ProbThreshold = rng.Pick({0.0, 0.3, 0.5, 0.55, 0.7, 1.0, -0.5, kNaN, rng.Uniform()});
  p.LevelOffset = rng.Pick({0.0, 0.25, 0.5, 1.0, -1.0});
  p.LevelStep = rng.Pick({0.5, 1.0, 1.5, 3.0, 0.2, kNaN});
  p.ArmDelay = rng.Pick({0.0, 0.0, 0.5, 1.0, 3.0, -2.0});
  p.ResolveDelay = rng.Pick({0.0, 0.0, 1.0, 2.5, 10.0, kNaN});
  p.ScoreDecay = rng.Pick({1.0, 1.1, 2.0, 0.5, 1.0 + rng.Uniform()});
  p.SignalDecay = rng.Pick({1.0, 1.05, 2.0, 1.5, kNaN, 1.0 + rng.Uniform()});
  p.MoveStep = rng.Pick({1, 1, 2, 3, 5, 0});
  p.MinHits = rng.Pick({1, 1, 2, 3, 0});
  p.NormMode = rng.Pick({0, 1, 7, -3});
  p.DecayIdle = rng.Pick({0, 0, 1, -7});
  return p;
}

template <class T>
bool SameBits(const storage::Vector<T>& a, const storage::Vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Names the first array whose bits differ, or returns empty.
std::string FirstDifference(const TQAV& lib, const TQAV& ref) {
  const TLearned& a = TQAVAccess::State(lib);
  const TLearned& b = TQAVAccess::State(ref);
  const TScratch& a_scratch = TQAVAccess::Scratch(lib);
  const TScratch& b_scratch = TQAVAccess::Scratch(ref);
  std::string first;
  TLearned::ForEachArray([&](auto kind, auto member) {
    if (first.empty() && !SameBits(a.*member, b.*member)) first = kind.Name;
  });
  TScratch::ForEachArray([&](auto kind, auto member) {
    if (first.empty() && !SameBits(a_scratch.*member, b_scratch.*member)) first = kind.Name;
  });
  return first;
}

// The outputs of every horizon, read as the host reads them.
std::string OutputDifference(const TQAV& a, const TQAV& b) {
  for (int32_t h = 0; h < a.Sizes().HorizonCount; ++h) {
    for (int32_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
      const double x = a.GetOutput(type, h);
      const double y = b.GetOutput(type, h);
      if (std::memcmp(&x, &y, sizeof x) != 0) {
        return "output " + std::to_string(type) + " of horizon " + std::to_string(h) + ": " +
               std::to_string(x) + " vs " + std::to_string(y);
      }
    }
  }
  return "";
}

// The same hand edit on both instances, of the kind a state file or a test can
// make: odd Armed values, negative or huge scores, signed zeros, capped hits.
void EditCells(Rng& rng, TQAV& lib, TQAV& ref) {
  struct CellEdit {
    int kind;
    size_t k, q;
    int32_t count;
    double real;
  };
  const int32_t cells = static_cast<int32_t>(lib.Sizes().Cells());
  const int32_t signals = static_cast<int32_t>(lib.Sizes().Patterns());
  std::vector<CellEdit> edits(static_cast<size_t>(rng.Range(1, 8)));
  for (CellEdit& e : edits) {
    e.k = static_cast<size_t>(rng.Below(cells));
    e.q = static_cast<size_t>(rng.Below(signals));
    e.kind = rng.Below(6);
    switch (e.kind) {
      case 0:
        e.count = rng.Pick({0, 1, 2, -1});
        break;
      case 1:
        e.count = rng.Pick({0, 1, 2, 5, 40, -3, 1000000});
        break;
      case 2:
        e.real = rng.Pick({0.0, -0.5, 3.0, 1e300, 1e-12});
        break;
      case 3:
        e.real = rng.Pick({0.0, -2.0, 0.25, kInf});
        break;
      case 4:
        e.real = rng.Pick({-0.0, 1e-9, -1e-9, 0.4, -0.7, 5e-10});
        break;
      default:
        e.real = rng.Pick({-0.0, 1e-9, 0.3, -0.2});
        break;
    }
  }
  auto apply = [&edits](TLearned& s) {
    for (const CellEdit& e : edits) {
      switch (e.kind) {
        case 0:
          s.Armed[e.k] = e.count;
          break;
        case 1:
          s.Hits[e.k] = e.count;
          break;
        case 2:
          s.UpScore[e.k] = e.real;
          break;
        case 3:
          s.DownScore[e.k] = e.real;
          break;
        case 4:
          s.IdleSignal[e.q] = e.real;
          break;
        default:
          s.ArmedSignal[e.q] = e.real;
          break;
      }
    }
  };
  TQAVAccess::Edit(lib, apply);
  TQAVAccess::Edit(ref, apply);
}

// The same change of one parameter on both, the others kept; values out of
// range are clamped by SetParams.
void EditParams(Rng& rng, TQAV& lib, TQAV& ref) {
  TParams p = lib.Params();
  switch (rng.Below(4)) {
    case 0:
      p.MinHits = rng.Pick({1, 2, 4, 0, -1});
      break;
    case 1:
      p.ProbThreshold = rng.Pick({0.0, 0.45, 0.6, 1.0, -0.0});
      break;
    case 2:
      p.NormMode = rng.Pick({0, 1, 5, -1});
      break;
    default:
      p.SignalDecay = rng.Pick({1.0, 0.5, 0.0, -2.0, kNaN, kInf, 1.2});
      break;
  }
  lib.SetParams(p);
  ref.SetParams(p);
}

// Which signal pass the library takes: its own choice by the share of moving
// patterns, always the fused or always the settled pass, or either at random
// before every update, so that one state passes through both. Its own choice
// sums unchanged lists with the widest kernel the processor has; the others
// take one of the processor's kernels at random before every update, so that
// each of them, the baseline too, meets the same states.
enum class Pass { kOwn, kFused, kSettled, kEither };

std::string PassName(const ::testing::TestParamInfo<Pass>& info) {
  switch (info.param) {
    case Pass::kFused:
      return "Fused";
    case Pass::kSettled:
      return "Settled";
    case Pass::kEither:
      return "Either";
    default:
      return "Own";
  }
}

void ChoosePass(TQAV& m, Pass pass, Rng& coin) {
  int32_t limit = TQAVAccess::kOwnChoice;
  if (pass == Pass::kFused) limit = TQAVAccess::kAlwaysFused;
  if (pass == Pass::kSettled) limit = TQAVAccess::kAlwaysSettled;
  if (pass == Pass::kEither) {
    limit = coin.OneIn(2) ? TQAVAccess::kAlwaysFused : TQAVAccess::kAlwaysSettled;
  }
  TQAVAccess::ChooseSignalPass(m, limit);
  TSumKernel kernel = WidestSumKernel();
  while (pass != Pass::kOwn) {
    kernel = static_cast<TSumKernel>(coin.Range(0, kSumKernels - 1));
    if (HasSumKernel(kernel)) break;
  }
  TQAVAccess::UseSumKernel(m, kernel);
}

struct StreamOptions {
  bool edit_fields = false;  // hand edits of cells, changes of single parameters
  bool state_files = false;  // saves and loads through the state file mid-stream
  bool odd_values = false;   // NaN and infinities in the stream now and then
  int32_t steps = 2500;
  int32_t pattern_length = 0;  // when not 0: this L, with few levels and horizons
  Pass pass = Pass::kOwn;
  double signal_decay = 0;  // when not 0: this SignalDecay in every parameter set
};

// One seeded stream: random sizes up to H=4 (small patterns) or up to the
// medium sizes, random parameters, SetQAV again now and then. Adds to
// `settled` the settled patterns seen after each update.
void RunStream(uint64_t seed, const StreamOptions& options, int64_t& settled) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  Rng coin(seed ^ 0x5EED);  // the pass, apart from the stream
  int32_t H = rng.Range(1, 2);
  int32_t N = rng.Range(2, 16);
  int32_t L = rng.Range(2, 10);
  if (rng.OneIn(3)) {
    H = rng.Range(1, 4);
    L = rng.Range(2, 7);
  }
  if (rng.OneIn(8)) N = rng.Range(-1, 40);  // clamped by the constructor
  if (options.pattern_length != 0) {
    L = options.pattern_length;
    N = rng.Range(2, 3);
  }
  const double unit = rng.Pick({1.0, 0.01, 1e-4});
  const int32_t window = rng.Range(1, 6);
  const int32_t filter_mode = rng.Below(3);  // 0 raw, 1 filtered, 2 mixed

  std::string dir;
  // One directory per test and seed: the passes of one test run side by side.
  if (options.state_files) dir = testfiles::FreshTestDir("differential_" + std::to_string(seed));
  const int32_t persist = options.state_files ? 1 : 0;
  const int32_t reset = options.state_files ? rng.Below(2) : 0;
  auto lib = std::make_unique<TQAV>(unit, TSizes{H, N, L, window}, reset, persist, dir);
  auto ref = std::make_unique<TQAV>(unit, TSizes{H, N, L, window}, reset, persist, dir);
  ASSERT_TRUE(lib->Ready());
  ASSERT_TRUE(ref->Ready());
  const TSizes& sizes = lib->Sizes();
  SCOPED_TRACE("H " + std::to_string(sizes.HorizonCount) + " N " +
               std::to_string(sizes.LevelCount) + " L " + std::to_string(sizes.PatternLength));

  TParams params = RandomParams(rng);
  if (options.signal_decay != 0) params.SignalDecay = options.signal_decay;
  lib->SetParams(params);
  ref->SetParams(params);

  int64_t t = rng.Range(-1000, 1000) + (rng.OneIn(2) ? int64_t{1700000000} : 0);
  double x = 100.0 * unit * rng.Range(1, 1000);
  const double sigma = unit * rng.Pick({0.7, 2.0, 4.0, 10.0});
  for (int32_t step = 0; step < options.steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    t += rng.OneIn(50) ? rng.Range(-3000, 50000) : rng.Range(0, 150);
    x += sigma * (rng.Uniform() + rng.Uniform() + rng.Uniform() - 1.5);
    double value = x;
    if (options.odd_values && rng.OneIn(400)) value = rng.Pick({kNaN, kInf, -kInf});
    const bool filtered = filter_mode == 2 ? rng.OneIn(2) : filter_mode == 1;

    ChoosePass(*lib, options.pass, coin);
    const int32_t got = lib->ProcessSample(filtered, t, value);
    const int32_t want = reference::ProcessSample(*ref, filtered, t, value);
    ASSERT_EQ(got, want);
    // What the library kept sample by sample is what it would build afresh.
    ASSERT_EQ(TQAVAccess::DerivedMismatch(*lib), "");
    settled += TQAVAccess::SignalShare(*lib).settled;
    const std::string outputs = OutputDifference(*lib, *ref);
    ASSERT_EQ(outputs, "");
    if (step % 64 == 0) {
      ASSERT_EQ(FirstDifference(*lib, *ref), "");
    }

    if (rng.OneIn(300)) {
      params = RandomParams(rng);
      if (options.signal_decay != 0) params.SignalDecay = options.signal_decay;
      lib->SetParams(params);
      ref->SetParams(params);
    }
    if (options.edit_fields && rng.OneIn(150)) EditCells(rng, *lib, *ref);
    if (options.edit_fields && rng.OneIn(400)) EditParams(rng, *lib, *ref);
    if (options.state_files && rng.OneIn(600)) {
      // Both load the same bytes, which round the doubles to 15 digits: the
      // library must rebuild what it derived from its arrays.
      ASSERT_EQ(lib->DataFileOp(2, 0), 0);
      const int32_t reset_flag = rng.Below(2);
      ASSERT_EQ(lib->DataFileOp(1, reset_flag), 0);
      ASSERT_EQ(ref->DataFileOp(1, reset_flag), 0);
      ASSERT_EQ(FirstDifference(*lib, *ref), "");
    }
  }
  ASSERT_EQ(FirstDifference(*lib, *ref), "");
}

class Differential : public ::testing::TestWithParam<Pass> {
 protected:
  StreamOptions Options() const {
    StreamOptions options;
    options.pass = GetParam();
    return options;
  }
  // Settled patterns seen over the streams of a test: the settled
  // bookkeeping was exercised, not only the moving one (the fused pass marks
  // none settled).
  void ExpectSettled() const {
    if (GetParam() != Pass::kFused) {
      EXPECT_GT(settled, 0);
    }
  }
  int64_t settled = 0;
};

TEST_P(Differential, PlainStreamsMatchBitForBit) {
  StreamOptions options = Options();
  for (uint64_t seed = 1; seed <= 24; ++seed) RunStream(seed, options, settled);
  ExpectSettled();
}

TEST_P(Differential, StreamsWithNaNAndInfinitiesMatch) {
  StreamOptions options = Options();
  options.odd_values = true;
  for (uint64_t seed = 101; seed <= 116; ++seed) RunStream(seed, options, settled);
  ExpectSettled();
}

TEST_P(Differential, HandEditedCellsAndParameterChangesMatch) {
  StreamOptions options = Options();
  options.edit_fields = true;
  for (uint64_t seed = 201; seed <= 224; ++seed) RunStream(seed, options, settled);
  ExpectSettled();
}

TEST_P(Differential, StateFileLoadsMidStreamMatch) {
  StreamOptions options = Options();
  options.state_files = true;
  options.steps = 1500;
  for (uint64_t seed = 301; seed <= 308; ++seed) RunStream(seed, options, settled);
  ExpectSettled();
}

// The decays at which most signals settle at once: 1, where an unweighted
// signal keeps its bits from the first step, and the next double above it,
// where a division moves a signal by at most one unit in the last place.
TEST_P(Differential, DecaysAtTheEdgeMatch) {
  for (const double decay : {1.0, 1.0 + 0x1.0p-52}) {
    StreamOptions options = Options();
    options.signal_decay = decay;
    options.steps = 1500;
    for (uint64_t seed = 501; seed <= 508; ++seed) RunStream(seed, options, settled);
  }
  ExpectSettled();
}

// Patterns of 2^12 to 2^15 slots: the bit sets of armed cells and of signals
// span many words and summary words.
TEST_P(Differential, LongPatternsMatch) {
  for (uint64_t seed = 401; seed <= 404; ++seed) {
    StreamOptions options = Options();
    options.edit_fields = true;
    options.steps = 800;
    options.pattern_length = static_cast<int32_t>(seed - 401) + 13;
    RunStream(seed, options, settled);
  }
}

// Long enough at one medium size that many cells collect hits and the
// signals of most patterns carry weight.
TEST_P(Differential, LongTrainedStreamAtMediumSize) {
  Rng rng(4242);
  Rng coin(4243);
  TQAV lib(0.0001, {2, 16, 10, 5}, 0, 0, "");
  TQAV ref(0.0001, {2, 16, 10, 5}, 0, 0, "");
  for (TQAV* m : {&lib, &ref}) m->SetParams({0.55, 1.0, 0.5, 0.0, 1.0, 1.1, 1.1, 2, 1, 0, 1});
  int64_t t = 1700000000;
  double x = 1.1;
  int32_t last = 0;
  for (int32_t step = 0; step < 20000; ++step) {
    t += 60;
    x += 0.0004 * (rng.Uniform() + rng.Uniform() + rng.Uniform() - 1.5);
    ChoosePass(lib, GetParam(), coin);
    const int32_t got = lib.ProcessSample(step % 3 != 0, t, x);
    ASSERT_EQ(got, reference::ProcessSample(ref, step % 3 != 0, t, x)) << "step " << step;
    ASSERT_EQ(OutputDifference(lib, ref), "") << "step " << step;
    ASSERT_EQ(TQAVAccess::DerivedMismatch(lib), "") << "step " << step;
    last = got;
  }
  EXPECT_GT(last, 1);  // the stream did train the model
  // and, where the settled pass ran last, many of its listed patterns settled.
  const TQAVAccess::TSignalShare share = TQAVAccess::SignalShare(lib);
  if (GetParam() == Pass::kOwn || GetParam() == Pass::kSettled) {
    EXPECT_GT(share.settled * 4, share.listed);
  }
  EXPECT_EQ(FirstDifference(lib, ref), "");
}

INSTANTIATE_TEST_SUITE_P(Pass, Differential,
                         ::testing::Values(Pass::kOwn, Pass::kFused, Pass::kSettled, Pass::kEither),
                         PassName);

}  // namespace
