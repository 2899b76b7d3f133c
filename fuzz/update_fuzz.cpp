// The update step against its straightforward reference (literal loops over
// every cell), from arbitrary learned states: two instances load the same state
// file, whose numbers the input chooses (armed flags other than 0 and 1,
// negative or capped hit counts, extreme times, infinities, subnormals), then
// take the same parameter changes, samples and reloads. After every call the
// results, every learned array, the outputs and the filter must agree bit for
// bit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "QAV.h"
#include "QAVAccess.h"
#include "fuzz_tmp.h"
#include "numtext.h"
#include "reference/reference_model.h"

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Aborting makes the fuzzer record the input as a crash. The step is the number of the call just
// made, and 0 stands for the comparison right after both instances were created.
void Fail(const char* what, long step) {
  std::fprintf(stderr, "update_fuzz: %s differs after call %ld\n", what, step);
  std::abort();
}

// ConsumeFloatingPoint draws from the finite range of a double, so the infinities and the NaN come
// only from the table. Once the input has run out, ConsumeBool gives false and the index is 0, so
// the result is 0.0.
double PickReal(FuzzedDataProvider& in) {
  static const double table[] = {0.0,   -0.0, 1.0,     -1.0,   0.5,      2.0,    100.0, 101.5,
                                 99.25, 1e-9, 1e-12,   5e-324, 1e300,    -1e300, kInf,  -kInf,
                                 60.0,  1e15, DBL_MAX, 3.0,    0.999999, 1.01,   kNaN};
  if (in.ConsumeBool()) return in.ConsumeFloatingPoint<double>();
  // The upper bound of ConsumeIntegralInRange is inclusive, hence the last index and not the
  // element count.
  return table[in.ConsumeIntegralInRange<size_t>(0, sizeof table / sizeof table[0] - 1)];
}

int32_t PickInt(FuzzedDataProvider& in) {
  static const int32_t table[] = {0, 1, 2, 3, -1, 5, 1000000, 999999, kMin, kMax};
  if (in.ConsumeBool()) return in.ConsumeIntegral<int32_t>();
  return table[in.ConsumeIntegralInRange<size_t>(0, sizeof table / sizeof table[0] - 1)];
}

// Multiples of 60 sit next to the extremes because the caller advances time in steps of 60: kMax64
// - 59 plus one such step wraps to kMin64. From 1LL << 53 upwards a double can no longer tell
// every integer from its neighbour.
int64_t PickTime(FuzzedDataProvider& in) {
  static const int64_t table[] = {0, 60, -60, 1000, kMin64, kMax64, kMax64 - 59, 1LL << 53};
  if (in.ConsumeBool()) return in.ConsumeIntegral<int64_t>();
  return table[in.ConsumeIntegralInRange<size_t>(0, sizeof table / sizeof table[0] - 1)];
}

// A state file of these sizes whose every number the input chooses.
std::string StateText(FuzzedDataProvider& in, int32_t H, int32_t N, int32_t L, int32_t P) {
  // The text has 7 + N * (L + 3) + H * P * (6 * N + 3) lines, with the order of the loops as its
  // layout. For H = 1, N = 2, L = 2, P = 2 that is 7 + 10 + 30 = 47.
  std::string text;
  auto line = [&text](const std::string& s) { text += s + "\r\n"; };
  auto real = [&] { line(numtext::FormatReal(PickReal(in))); };
  // The header is not left to the input: a load whose header does not match the sizes changes
  // nothing, so the chosen numbers would not reach the model.
  line("*HD*");
  line("0");
  line(numtext::FormatInt32(H));
  line(numtext::FormatInt32(N));
  line(numtext::FormatInt32(L));
  line(numtext::FormatInt32(P));
  for (int32_t l = 0; l < N; ++l) {
    line("*PP*");
    for (int32_t j = 0; j < L; ++j) real();
    line("*PT*");
    real();
  }
  line("*FD*");
  for (int32_t h = 0; h < H; ++h) {
    for (int32_t p = 0; p < P; ++p) {
      for (int32_t l = 0; l < N; ++l) {
        // Half of the draws stay at 0 or 1 and the rest may be any integer, so ordinary and odd
        // flags mix within one file. The next number does the same with 0 to 8.
        line(numtext::FormatInt32(in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 1)
                                                   : PickInt(in)));
        line(numtext::FormatInt32(in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 8)
                                                   : PickInt(in)));
        real();
        line(numtext::FormatInt64(PickTime(in)));
        real();
        real();
      }
      line("*WT*");
      real();
      real();
    }
  }
  return text;
}

template <class T>
bool SameArray(const storage::Vector<T>& a, const storage::Vector<T>& b) {
  // The sizes are compared first so that memcmp does not read past the shorter array. Comparing
  // bytes tells -0.0 from 0.0 and accepts two NaNs with the same bits, where == would do the
  // opposite.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Stops at the first difference, naming the array through kind.Name. Both models need storage,
// since their filters are dereferenced without a test.
void Compare(const TQAV& x, const TQAV& y, long step) {
  const TLearned& a = TQAVAccess::State(x);
  const TLearned& b = TQAVAccess::State(y);
  TLearned::ForEachArray([&](auto kind, auto member) {
    if (!SameArray(a.*member, b.*member)) Fail(kind.Name, step);
  });
  const TScratch& a_scratch = TQAVAccess::Scratch(x);
  const TScratch& b_scratch = TQAVAccess::Scratch(y);
  TScratch::ForEachArray([&](auto kind, auto member) {
    if (!SameArray(a_scratch.*member, b_scratch.*member)) Fail(kind.Name, step);
  });
  if (a.LastTime != b.LastTime) Fail("LastTime", step);
  const TMedFilter& f = *TQAVAccess::FilterOf(x);
  const TMedFilter& g = *TQAVAccess::FilterOf(y);
  if (!SameArray(f.Samples, g.Samples)) Fail("filter samples", step);
  if (f.SampleCount != g.SampleCount) Fail("filter sample count", step);
  // Only x is checked here, and both callers pass the fast instance as x. An empty result means
  // that no mismatch was found.
  if (!TQAVAccess::DerivedMismatch(x).empty()) Fail("derived bookkeeping", step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t H = in.ConsumeIntegralInRange<int32_t>(1, 2);
  const int32_t N = in.ConsumeIntegralInRange<int32_t>(2, 3);
  const int32_t L = in.ConsumeIntegralInRange<int32_t>(2, 4);
  const int32_t P = 1 << (L - 1);
  const double unit = in.ConsumeBool() ? 1.0 : PickReal(in);
  if (!(unit > 1e-9)) return 0;  // no storage: nothing to compare
  const int32_t window = in.ConsumeIntegralInRange<int32_t>(2, 6);
  const std::string dir = fuzz::ScratchDir();

  // Both instances load the same file at creation.
  const std::string file = dir + "/QAV_" + std::to_string(H) + std::to_string(N) +
                           std::to_string(L) + "_" + std::to_string(P) + ".txt";
  fuzz::WriteFile(file, StateText(in, H, N, L, P));
  const int32_t reset = in.ConsumeBool() ? 0 : PickInt(in);
  auto fast = std::make_unique<TQAV>(unit, TSizes{H, N, L, window}, reset, 1, dir);
  auto slow = std::make_unique<TQAV>(unit, TSizes{H, N, L, window}, reset, 1, dir);
  // Neither saves at destruction: the file stays the input's.
  const std::string path = fast->StateFilePath();
  TQAVAccess::UseStateFile(*fast, "");
  TQAVAccess::UseStateFile(*slow, "");
  Compare(*fast, *slow, 0);

  int64_t time = PickTime(in);
  for (long step = 1; step <= 64 && in.remaining_bytes() > 0; ++step) {
    const int action = in.ConsumeIntegralInRange<int>(0, 9);
    if (action == 0 || !fast->ParamsSet()) {
      TParams p;
      params::ForEachParam(p, [&](auto, auto& x) {
        if constexpr (std::is_same_v<decltype(x), double&>) {
          x = in.ConsumeBool() ? PickReal(in) : 1.0;
        } else {
          x = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(0, 3) : PickInt(in);
        }
      });
      const int32_t a = fast->SetParams(p);
      const int32_t b = slow->SetParams(p);
      if (a != b) Fail("SetParams result", step);
    } else if (action == 1) {
      // A reload of the same file, with or without the reset flag.
      const int32_t flag = in.ConsumeBool() ? 0 : 1;
      TQAVAccess::UseStateFile(*fast, path);
      TQAVAccess::UseStateFile(*slow, path);
      const int32_t a = fast->DataFileOp(1, flag);
      const int32_t b = slow->DataFileOp(1, flag);
      TQAVAccess::UseStateFile(*fast, "");
      TQAVAccess::UseStateFile(*slow, "");
      if (a != b) Fail("DataFileOp result", step);
    } else {
      // Stamps wrap like the hardware, as an edited file can make them.
      time = in.ConsumeBool()
                 ? static_cast<int64_t>(static_cast<uint64_t>(time) +
                                        60 * in.ConsumeIntegralInRange<uint64_t>(0, 30))
                 : PickTime(in);
      const double value =
          in.ConsumeBool() ? 100.0 + in.ConsumeIntegralInRange<int>(-12, 12) * 0.5 : PickReal(in);
      const bool filtered = in.ConsumeBool();
      // The signal passes in turn, so that one state passes through both.
      static constexpr int32_t kPasses[3] = {TQAVAccess::kOwnChoice, TQAVAccess::kAlwaysFused,
                                             TQAVAccess::kAlwaysSettled};
      TQAVAccess::ChooseSignalPass(*fast, kPasses[step % 3]);
      // Each kernel of the sums in turn (one the processor lacks gives the baseline).
      TQAVAccess::UseSumKernel(*fast, static_cast<TSumKernel>(step % kSumKernels));
      const int32_t a = fast->ProcessSample(filtered, time, value);
      const int32_t b = reference::ProcessSample(*slow, filtered, time, value);
      if (a != b) Fail("ProcessSample result", step);
    }
    Compare(*fast, *slow, step);
  }
  return 0;
}
