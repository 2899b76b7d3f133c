// The state-file loader on arbitrary file contents, on a small persistent
// instance (H = 2, N = 2, L = 2, so P = 2 and a file of 77 lines).
//
// Whatever the file holds, a load answers 0 (the file exists and reads), either
// changes nothing (a header that does not match) or stores every element (with
// the reset flag, 0 into the histories and arming values), and a save of the
// loaded state reloads to the same state: save, load, save gives the same bytes.
// Values that are not finite (a text beyond the largest double reads as an
// infinity, which is written as "+Inf" and reads back as 0), and values just
// below 1e-5 (see below), settle after one more round.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "fuzz_tmp.h"

namespace {

constexpr int32_t kH = 2, kN = 2, kL = 2, kP = 2;
constexpr size_t kLines = 7 + kN * (kL + 3) + kH * kP * (6 * kN + 3);

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "statefile_fuzz: %s\n", what);
    std::abort();
  }
}

TQAV& Model() {
  static TQAV* model = new TQAV(1.0, {kH, kN, kL, 2}, 0, 1, fuzz::ScratchDir());
  return *model;
}

std::string NativePath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Every stored array of the model, as raw bytes, in the list's order.
struct Snapshot {
  std::vector<std::string> reset_arrays;  // those the reset flag zeroes
  std::vector<std::string> kept_arrays;   // the other stored arrays
  bool operator==(const Snapshot& o) const {
    return reset_arrays == o.reset_arrays && kept_arrays == o.kept_arrays;
  }
};

template <class V>
std::string Bytes(const V& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
}

Snapshot Take(const TQAV& model) {
  const TLearned& m = TQAVAccess::State(model);
  Snapshot shot;
  TLearned::ForEachArray([&](auto kind, auto member) {
    const bool reset = decltype(kind)::kStorage == TStorage::kZeroedByReset;
    (reset ? shot.reset_arrays : shot.kept_arrays).push_back(Bytes(m.*member));
  });
  return shot;
}

template <class V, class T>
void Fill(V& v, T value) {
  for (size_t i = 0; i < v.size(); ++i) v[i] = value;
}

// Values no file is likely to spell, so that a load that stored nothing shows.
void FillSentinel(TRealVector& v) { Fill(v, -3.75e-7); }
void FillSentinel(TInt64Vector& v) { Fill(v, int64_t{-987654321987}); }
void FillSentinel(TInt32Vector& v) { Fill(v, -987654); }

// Every stored array so filled.
void FillSentinel(TQAV& model) {
  TQAVAccess::Edit(model, [](TLearned& m) {
    TLearned::ForEachArray([&](auto, auto member) { FillSentinel(m.*member); });
  });
}

bool AllZero(const std::string& bytes) {
  for (char c : bytes) {
    if (c != 0) return false;
  }
  return true;
}

bool AllFinite(const TQAV& model) {
  const TLearned& m = TQAVAccess::State(model);
  bool finite = true;
  TLearned::ForEachArray([&](auto, auto member) {
    const auto& v = m.*member;
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TRealVector>) {
      for (size_t i = 0; i < v.size(); ++i) finite = finite && std::isfinite(v[i]);
    }
  });
  return finite;
}

// Saves and returns the file's bytes, which must be a well-formed state file.
std::string Save(TQAV& m, const std::string& path) {
  Require(m.DataFileOp(2, 0) == 0, "a save into a writable directory must succeed");
  const std::string bytes = fuzz::ReadFile(path);
  size_t lines = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') ++lines;
  }
  Require(lines == kLines && bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0,
          "a saved file must have every line, each ended by CR LF");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TQAV& m = Model();
  const std::string path = NativePath(m.StateFilePath());
  const std::string input(reinterpret_cast<const char*>(data), size);

  FillSentinel(m);
  const Snapshot sentinel = Take(m);
  fuzz::WriteFile(path, input);
  Require(m.DataFileOp(1, 0) == 0, "a load of a readable file answers 0");
  const Snapshot loaded = Take(m);
  const bool matched = !(loaded == sentinel);

  // The same file with the reset flag: the four reset arrays become 0, the rest
  // loads as without it; or, when the header does not match, nothing changes.
  FillSentinel(m);
  fuzz::WriteFile(path, input);
  Require(m.DataFileOp(1, 1) == 0, "a load with the reset flag answers 0");
  const Snapshot reset = Take(m);
  if (matched) {
    for (const std::string& a : reset.reset_arrays) Require(AllZero(a), "reset load left a value");
    Require(reset.kept_arrays == loaded.kept_arrays, "reset load changed a kept array");
  } else {
    Require(reset == sentinel, "a load with a foreign header changed the state");
  }

  // Back to the state of the plain load, then save, load, save.
  FillSentinel(m);
  fuzz::WriteFile(path, input);
  Require(m.DataFileOp(1, 0) == 0, "a repeated load answers 0");
  Require(Take(m) == loaded, "the same file loaded twice gives different states");
  const bool finite = AllFinite(m);

  const std::string first = Save(m, path);
  Require(m.DataFileOp(1, 0) == 0, "a load of a saved file answers 0");
  const std::string second = Save(m, path);
  // A value just below the double nearest 1e-5 is written "1E-5", which reads
  // as that double, written "0.00001": such a file settles one round later.
  const bool near_threshold = first.find("\n1E-5\r\n") != std::string::npos ||
                              first.find("\n-1E-5\r\n") != std::string::npos;
  if (finite && !near_threshold) {
    Require(first == second, "save, load, save gives different files");
  } else {
    Require(m.DataFileOp(1, 0) == 0, "a load of a saved file answers 0");
    Require(Save(m, path) == second, "save and load do not settle");
  }
  return 0;
}
