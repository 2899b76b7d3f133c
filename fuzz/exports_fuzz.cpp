// Random sequences of export calls with random arguments: never a crash, and
// every result is the one the calling order and the instance's state allow.
//
// The input drives up to three live instances. Sizes are drawn so that models
// stay small (a few thousand cells) while every clamp is still reached; values
// come from a table of awkward numbers (NaN, infinities, extremes, subnormals)
// or straight from the input. Persistent instances keep their files in a
// scratch directory, which is also the working directory while an input runs,
// so that an empty DataDir writes there too.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "fuzz_tmp.h"
#include "params.h"
#include "zodororov.h"

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void Require(bool ok, const char* what, long long got = 0) {
  if (!ok) {
    std::fprintf(stderr, "exports_fuzz: %s (got %lld)\n", what, got);
    std::abort();
  }
}

double PickReal(FuzzedDataProvider& in) {
  static const double table[] = {
      kNaN,   -kNaN,   kInf,     -kInf,   0.0,  -0.0, 1e-9, std::nextafter(1e-9, 1.0),
      1e-300, 5e-324,  1.0,      0.5,     2.0,  0.01, 60.0, -1.0,
      1e300,  DBL_MAX, -DBL_MAX, 123.456, 1e15, -7.5};
  if (in.ConsumeBool()) return in.ConsumeFloatingPoint<double>();
  return table[in.ConsumeIntegralInRange<size_t>(0, sizeof table / sizeof table[0] - 1)];
}

int32_t PickInt(FuzzedDataProvider& in) {
  static const int32_t table[] = {kMin, kMin + 1, -1, 0, 1, 2, 3, 1000000, kMax - 1, kMax};
  if (in.ConsumeBool()) return in.ConsumeIntegral<int32_t>();
  return table[in.ConsumeIntegralInRange<size_t>(0, sizeof table / sizeof table[0] - 1)];
}

int32_t PickFrom(FuzzedDataProvider& in, std::initializer_list<int32_t> values) {
  const size_t i = in.ConsumeIntegralInRange<size_t>(0, values.size() - 1);
  return values.begin()[i];
}

int32_t Clamp(int32_t v, int32_t low, int32_t high) {
  return v < low ? low : (v > high ? high : v);
}

struct Instance {
  zodororov_handle handle = nullptr;
  bool ready = false;
  bool persist = false;
  bool params_set = false;
  bool dir_usable = false;  // the state file's directory exists or can be made
  int32_t horizons = 0;
  int32_t patterns = 0;  // P once ready
};

struct Dirs {
  std::string ok, nested, backslash, file, below_file;
};

const Dirs& ScratchDirs() {
  static const Dirs dirs = [] {
    const std::string base = fuzz::ScratchDir();
    Dirs d;
    d.ok = base + "/ok";
    d.nested = base + "/ok/sub/deeper";
    d.backslash = base + "/ok\\back";
    d.file = base + "/afile";
    d.below_file = base + "/afile/below";
    ::mkdir(d.ok.c_str(), 0777);
    fuzz::WriteFile(d.file, "not a directory");
    return d;
  }();
  return dirs;
}

void DoInit(FuzzedDataProvider& in, Instance& inst) {
  const Dirs& dirs = ScratchDirs();
  const double unit = PickReal(in);
  const int32_t h = PickFrom(in, {kMin, -1, 0, 1, 2, 3, 4, 5, 9, kMax});
  int32_t n = PickFrom(in, {kMin, -1, 0, 1, 2, 3, 5, 33, 100, kMax});
  int32_t l = PickFrom(in, {kMin, -1, 0, 1, 2, 3, 4, 5, 6});
  const int32_t reset = PickInt(in);
  const int32_t window = PickFrom(in, {kMin, -1, 0, 1, 2, 3, 4, 7, 64});
  const int32_t persist = PickFrom(in, {kMin, -1, 0, 1, 2, kMax});
  const int32_t dir_kind = in.ConsumeIntegralInRange<int32_t>(0, 6);
  // The upper clamp of the pattern length, on the smallest models only.
  if (Clamp(h, 1, 4) == 1 && Clamp(n, 2, 32) == 2 && persist <= 0 && in.ConsumeBool()) {
    l = PickFrom(in, {16, 17, 40, kMax});
  }

  const char* dir = nullptr;
  bool usable = true;
  switch (dir_kind) {
    case 0:
      dir = nullptr;
      break;
    case 1:
      dir = "";
      break;
    case 2:
      dir = dirs.ok.c_str();
      break;
    case 3:
      dir = dirs.nested.c_str();
      break;
    case 4:
      dir = dirs.backslash.c_str();
      break;
    case 5:
      dir = dirs.file.c_str();
      usable = false;
      break;
    default:
      dir = dirs.below_file.c_str();
      usable = false;
      break;
  }

  inst.handle = Init(unit, h, n, l, reset, window, persist, dir);
  Require(inst.handle != nullptr, "Init returns a handle");
  inst.ready = unit > 1e-9;
  inst.persist = persist > 0;
  inst.params_set = false;
  inst.dir_usable = usable;
  inst.horizons = Clamp(h, 1, 4);
  inst.patterns = inst.ready ? (1 << (Clamp(l, 2, 16) - 1)) : 0;
}

void DoSetQAV(FuzzedDataProvider& in, Instance& inst) {
  TParams p;
  params::ForEachParam(p, [&](auto, auto& x) {
    if constexpr (std::is_same_v<decltype(x), double&>) {
      x = PickReal(in);
    } else {
      x = PickInt(in);
    }
  });
  const int32_t got = params::CallWith(SetQAV, inst.handle, p);
  Require(got == (inst.ready ? inst.patterns : 0), "SetQAV returns P, or 0 when not ready", got);
  if (inst.ready) inst.params_set = true;
}

void DoUpdates(FuzzedDataProvider& in, Instance& inst) {
  const int count = in.ConsumeIntegralInRange<int>(1, 40);
  // A rising time and a walk of values, so that cells arm and resolve, with
  // awkward stamps and values mixed in.
  int32_t time = PickInt(in);
  double value = PickReal(in);
  const double step = in.ConsumeBool() ? PickReal(in) : 1.0;
  for (int i = 0; i < count; ++i) {
    const int32_t use_filter = PickFrom(in, {kMin, -1, 0, 1, 2, kMax});
    const int32_t got = Update(inst.handle, time, value, use_filter);
    if (inst.params_set) {
      Require(got >= 0, "Update returns the mean hit count", got);
    } else {
      Require(got == -1, "Update before SetQAV returns -1", got);
    }
    time = static_cast<int32_t>(static_cast<uint32_t>(time) + 60u * (1 + (i % 5)));
    value = in.ConsumeBool() ? value + (i % 3 == 0 ? -step : step) : PickReal(in);
  }
}

void DoGetOutputs(FuzzedDataProvider& in, const Instance& inst) {
  const int32_t type = PickFrom(in, {kMin, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, kMax});
  const int32_t index = PickFrom(in, {kMin, -1, 0, 1, 2, 3, 4, 5, kMax});
  const double got = GetOutputs(inst.handle, type, index);
  double expected = 0;
  bool sentinel = true;
  if (!inst.params_set) {
    expected = -100.0;
  } else if (type < 0) {
    expected = -101.0;
  } else if (type > 7) {
    expected = -102.0;
  } else if (index < 0) {
    expected = -201.0;
  } else if (index >= inst.horizons) {
    expected = -202.0;
  } else {
    sentinel = false;
  }
  if (sentinel) {
    Require(got == expected, "GetOutputs sentinel", static_cast<long long>(got));
  } else if (type % 2 == 1) {
    // A share of the patterns: a count divided by the pattern count.
    Require(got >= 0 && got <= 1, "GetOutputs share outside 0..1", static_cast<long long>(got));
  } else {
    // A sum divided by its norm, or, when the norm is at most 1e-9, the raw
    // sum, which is then that small too; infinite signals can make it NaN.
    Require(std::isnan(got) || (got >= -1e-9 && got <= 1), "GetOutputs sum outside its range",
            static_cast<long long>(got * 1e6));
  }
}

void DoDataFileOp(FuzzedDataProvider& in, const Instance& inst) {
  const int32_t mode = PickFrom(in, {kMin, -5, -1, 0, 1, 2, 3, 5, 7, kMax});
  const int32_t reset = PickInt(in);
  const int32_t got = DataFileOp(inst.handle, mode, reset);
  int32_t expected;
  if (!inst.ready) {
    expected = 1;
  } else if (!inst.persist) {
    expected = 0;
  } else if (mode < 1 || mode > 2) {
    expected = mode;
  } else if (mode == 1) {
    expected = inst.dir_usable ? 0 : -111;
  } else {
    expected = inst.dir_usable ? 0 : -112;
  }
  Require(got == expected, "DataFileOp result", got);
}

}  // namespace

// An empty DataDir means the working directory: it is the scratch directory
// while an input runs, and the fuzzer's own directory in between, where
// libFuzzer keeps its corpus.
class InScratchDir {
 public:
  InScratchDir() {
    Require(::getcwd(saved_, sizeof saved_) != nullptr, "getcwd");
    Require(::chdir(fuzz::ScratchDir().c_str()) == 0, "chdir into the scratch directory");
  }
  ~InScratchDir() { Require(::chdir(saved_) == 0, "chdir back"); }

 private:
  char saved_[4096];
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScratchDirs();
  InScratchDir in_scratch;
  FuzzedDataProvider in(data, size);
  Instance live[3];
  for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
    Instance& inst = live[in.ConsumeIntegralInRange<int>(0, 2)];
    const int action = in.ConsumeIntegralInRange<int>(0, 6);
    if (inst.handle == nullptr || action == 0) {
      if (inst.handle != nullptr) DeInit(inst.handle);
      DoInit(in, inst);
      continue;
    }
    switch (action) {
      case 1:
        DeInit(inst.handle);
        inst = Instance();
        DeInit(nullptr);
        break;
      case 2:
        DoSetQAV(in, inst);
        break;
      case 3:
        DoUpdates(in, inst);
        break;
      case 4:
        DoGetOutputs(in, inst);
        break;
      case 5:
        DoDataFileOp(in, inst);
        break;
      default:
        DoGetOutputs(in, inst);
        DoUpdates(in, inst);
        break;
    }
  }
  for (Instance& inst : live) DeInit(inst.handle);
  return 0;
}
