// The state file: its exact text, round trips, tolerant loading, the path cut,
// and saves that fail without harming the previous file.
#include "statefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "digest.h"
#include "numtext.h"
#include "platform.h"
#include "test_alloc.h"
#include "test_faults.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using testfiles::FreshTestDir;
using testfiles::Listing;
using testfiles::ReadFile;
using testfiles::RemoveTestDir;
using testfiles::WriteFile;

std::string Join(const std::vector<std::string>& lines, const std::string& end) {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

const TLearned& State(const TQAV& q) { return TQAVAccess::State(q); }
const TScratch& Scratch(const TQAV& q) { return TQAVAccess::Scratch(q); }

// The element type of a learned array.
template <class V>
using ElementOf = std::remove_const_t<std::remove_reference_t<decltype(std::declval<V&>()[0])>>;

// Every stored array (those TLearned lists as stored), copied out by name for
// comparison; an array is reached by its member, as want[&TLearned::History].
class Stored {
 public:
  explicit Stored(const TLearned& q) {
    TLearned::ForEachArray([&](auto kind, auto member) {
      const auto& v = q.*member;
      arrays_[kind.Name] = std::vector<ElementOf<decltype(v)>>(v.data(), v.data() + v.size());
    });
  }
  template <class V>
  std::vector<ElementOf<V>>& operator[](V TLearned::*member) {
    return std::get<std::vector<ElementOf<V>>>(arrays_.at(NameOf(member)));
  }
  template <class V>
  const std::vector<ElementOf<V>>& operator[](V TLearned::*member) const {
    return std::get<std::vector<ElementOf<V>>>(arrays_.at(NameOf(member)));
  }
  // Calls f(name, values) for every stored array whose elements are E.
  template <class E, class F>
  void ForEachOf(F&& f) {
    for (auto& [name, values] : arrays_) {
      if (auto* v = std::get_if<std::vector<E>>(&values)) f(name, *v);
    }
  }
  template <class E, class F>
  void ForEachOf(F&& f) const {
    const_cast<Stored*>(this)->ForEachOf<E>(
        [&](const std::string& name, const std::vector<E>& v) { f(name, v); });
  }
  const auto& Arrays() const { return arrays_; }

 private:
  template <class V>
  static std::string NameOf(V TLearned::*wanted) {
    std::string name;
    TLearned::ForEachArray([&](auto kind, auto member) {
      if constexpr (std::is_same_v<decltype(member), V TLearned::*>) {
        if (member == wanted) name = kind.Name;
      }
    });
    return name;
  }
  std::map<std::string, std::variant<std::vector<int32_t>, std::vector<int64_t>,
                                     std::vector<double>>>
      arrays_;
};

Stored Of(const TQAV& m) { return Stored(State(m)); }

void ExpectSame(const Stored& want, const Stored& got) {
  TLearned::ForEachArray(
      [&](auto kind, auto member) { EXPECT_EQ(want[member], got[member]) << kind.Name; });
}

// Sets the state by hand.
template <class F>
void Edit(TQAV& q, F&& edit) {
  TQAVAccess::Edit(q, edit);
}

// Every stored element set to one value, to see which elements a load touches.
void FillAll(TQAV& m, double real, int32_t count) {
  Edit(m, [&](TLearned& q) {
    TLearned::ForEachArray([&](auto, auto member) {
      auto& v = q.*member;
      for (size_t i = 0; i < v.size(); ++i) {
        if constexpr (std::is_floating_point_v<ElementOf<decltype(v)>>) {
          v[i] = real;
        } else {
          v[i] = count;
        }
      }
    });
  });
}

std::unique_ptr<TQAV> Model(int32_t h, int32_t n, int32_t l) {
  return std::make_unique<TQAV>(1.0, TSizes{h, n, l, 2}, 0, 0, "");
}

// A save (mode 2) or a load (mode 1) of the model's state at path, answered
// with the code DataFileOp gives.
int32_t Op(TQAV& m, const std::string& path, int32_t mode, int32_t reset = 0) {
  if (mode == 2) return SaveState(path, m.Sizes(), State(m)).Code();
  int32_t result = 0;
  Edit(m,
       [&](TLearned& q) { result = LoadState(path, m.Sizes(), q, reset != 0).Code(); });
  return result;
}

// The H = 1, N = 2, L = 2 example: its values and the lines they save as.
void SetExample(TQAV& m) {
  Edit(m, [](TLearned& q) {
    q.LastTime = 900;
    const double history[] = {101.25, 100.5, 101, 100};
    for (int i = 0; i < 4; ++i) q.History[i] = history[i];
    q.LastLevelValue[0] = 101.25;
    q.LastLevelValue[1] = 101;
    struct CellValues {
      int32_t armed, hits;
      double arm_value;
      int64_t arm_time;
      double up, down;
    };
    const CellValues cells[4] = {
        {1, 3, 101.25, 600, 0.75, 0.125},          // index 0: h 0, l 0, p 0
        {1, 1000000, 100.5, 1200, 2.0 / 3, 1e-7},  // index 1: h 0, l 0, p 1
        {0, 7, 0, 0, 0.375, -0.0625},              // index 2: h 0, l 1, p 0
        {1, 2, 99.75, 2147483648000, 0, 1.5},      // index 3: h 0, l 1, p 1
    };
    for (int c = 0; c < 4; ++c) {
      q.Armed[c] = cells[c].armed;
      q.Hits[c] = cells[c].hits;
      q.ArmValue[c] = cells[c].arm_value;
      q.ArmTime[c] = cells[c].arm_time;
      q.UpScore[c] = cells[c].up;
      q.DownScore[c] = cells[c].down;
    }
    q.IdleSignal[0] = 0.5;
    q.ArmedSignal[0] = 0.25;
    q.IdleSignal[1] = -0.5;
    q.ArmedSignal[1] = 0;
  });
}

// The lines of the example as a save writes it, from the fixture file.
const std::vector<std::string>& ExampleLines() {
  static const std::vector<std::string> lines =
      SplitCrLf(ReadFile(ZODOROROV_TEST_DATA_DIR "/QAV_122_2.txt"));
  return lines;
}

std::vector<std::string> FreshLines() {
  std::vector<std::string> lines(47, "0");
  const int markers[] = {1, 7, 10, 12, 15, 17, 30, 45};
  const char* texts[] = {"*HD*", "*PP*", "*PT*", "*PP*", "*PT*", "*FD*", "*WT*", "*WT*"};
  for (int i = 0; i < 8; ++i) lines[markers[i] - 1] = texts[i];
  lines[2] = "1";
  lines[3] = lines[4] = lines[5] = "2";
  return lines;
}

// Files in dir, by name.
// Fault injection: fail the k-th call of one operation.
using testfaults::FileFaults;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("statefile");
    path_ = dir_ + "/state.txt";
  }
  void TearDown() override { RemoveTestDir(dir_); }

  // The example file loaded into a fresh instance filled with sentinels.
  Stored LoadText(const std::string& text, int32_t reset = 0, int32_t* result = nullptr) {
    WriteFile(path_, text);
    auto q = Model(1, 2, 2);
    FillAll(*q, 7.5, 7);
    const int32_t r = Op(*q, path_, 1, reset);
    if (result != nullptr) *result = r;
    return Of(*q);
  }
  Stored Sentinels() {
    auto q = Model(1, 2, 2);
    FillAll(*q, 7.5, 7);
    return Of(*q);
  }
  Stored Example() {
    auto q = Model(1, 2, 2);
    SetExample(*q);
    // What the text gives back: 2/3 keeps its 14 written decimals.
    Edit(*q, [](TLearned& s) { s.UpScore[1] = 0.66666666666666; });
    return Of(*q);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StateFileTest, SavesTheExampleFileByteForByte) {
  auto fresh = Model(1, 2, 2);
  ASSERT_EQ(0, Op(*fresh, path_, 2));
  EXPECT_EQ(Join(FreshLines(), "\r\n"), ReadFile(path_));

  auto q = Model(1, 2, 2);
  SetExample(*q);
  ASSERT_EQ(0, Op(*q, path_, 2));
  const std::string saved = ReadFile(path_);
  EXPECT_EQ(Join(ExampleLines(), "\r\n"), saved);

  // The reset flag does not affect a save, and a save leaves only its file.
  ASSERT_EQ(0, Op(*q, path_, 2, 1));
  EXPECT_EQ(saved, ReadFile(path_));
  EXPECT_EQ(std::vector<std::string>{"state.txt"}, Listing(dir_));
}

// The digest a record names before a save is the digest of the bytes that
// save writes, and of the file read back; a digest does not depend on how its
// bytes come in pieces, and one changed byte changes it.
TEST_F(StateFileTest, TheStatesDigestIsTheSavedFilesDigest) {
  auto q = Model(2, 8, 5);
  FillAll(*q, 7.5, 7);
  uint64_t before = 0, file = 0;
  ASSERT_TRUE(StateDigest(q->Sizes(), TQAVAccess::State(*q), &before));
  ASSERT_EQ(0, Op(*q, path_, 2));
  ASSERT_TRUE(StateFileDigest(path_, &file));
  EXPECT_EQ(before, file);

  const std::string text = ReadFile(path_);
  TDigest whole;
  whole.Add(text.data(), text.size());
  EXPECT_EQ(whole.Value(), file);
  for (size_t piece : {1, 3, 7, 8, 9, 4096}) {
    TDigest pieces;
    for (size_t at = 0; at < text.size(); at += piece) {
      pieces.Add(text.data() + at, std::min(piece, text.size() - at));
    }
    EXPECT_EQ(pieces.Value(), whole.Value()) << piece;
  }
  for (size_t at : {size_t{0}, text.size() / 2, text.size() - 1}) {
    std::string changed = text;
    changed[at] ^= 1;
    TDigest other;
    other.Add(changed.data(), changed.size());
    EXPECT_NE(other.Value(), whole.Value()) << at;
  }
  TDigest shorter;
  shorter.Add(text.data(), text.size() - 1);
  EXPECT_NE(shorter.Value(), whole.Value());
}

TEST_F(StateFileTest, CellSectionRunsHorizonsThenPatternsWithLevelsInnermost) {
  // Every cell's Armed value names its cell, so each line shows whether it
  // stands where the file order puts it.
  const int H = 2, N = 3, L = 3, P = 4;
  auto q = Model(H, N, L);
  ASSERT_EQ(P, q->Sizes().PatternCount);
  Edit(*q, [&](TLearned& s) {
    for (int h = 0; h < H; ++h) {
      for (int l = 0; l < N; ++l) {
        for (int p = 0; p < P; ++p) s.Armed[p + P * (l + N * h)] = 100 * h + 10 * l + p;
      }
    }
    for (int l = 0; l < N; ++l) {
      for (int j = 0; j < L; ++j) s.History[L * l + j] = 10 * l + j + 0.5;
    }
    for (int i = 0; i < H * P; ++i) s.IdleSignal[i] = i + 0.25;
  });
  ASSERT_EQ(0, Op(*q, path_, 2));
  const std::vector<std::string> lines = SplitCrLf(ReadFile(path_));
  ASSERT_EQ(size_t{7 + N * (L + 3) + H * P * (6 * N + 3)}, lines.size());

  for (int l = 0; l < N; ++l) {
    for (int j = 0; j < L; ++j) {
      EXPECT_EQ(numtext::FormatReal(10 * l + j + 0.5), lines[6 + l * (L + 3) + 1 + j]);
    }
  }
  const size_t cells_begin = 7 + N * (L + 3);  // 0-based index of the first cell line
  for (int h = 0; h < H; ++h) {
    for (int p = 0; p < P; ++p) {
      const size_t group = cells_begin + (h * P + p) * (6 * N + 3);
      for (int l = 0; l < N; ++l) {
        EXPECT_EQ(std::to_string(100 * h + 10 * l + p), lines[group + 6 * l]) << h << l << p;
      }
      EXPECT_EQ("*WT*", lines[group + 6 * N]);
      EXPECT_EQ(numtext::FormatReal(h * P + p + 0.25), lines[group + 6 * N + 1]);
    }
  }

  // And a load puts every value back where it came from.
  auto back = Model(H, N, L);
  ASSERT_EQ(0, Op(*back, path_, 1));
  ExpectSame(Of(*q), Of(*back));
}

TEST_F(StateFileTest, RoundTripRestoresEveryStoredArray) {
  auto q = Model(2, 3, 4);
  const double reals[] = {0.0,
                          -0.0,
                          1.0 / 3,
                          -20.0 / 3,
                          123456789.125,
                          1e-300,
                          -4.9406564584124654e-324,
                          -1.5e308,
                          1e15,
                          std::nan(""),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  const int32_t ints[] = {
      0, 1, -1, 1000000, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  const int64_t times[] = {0, -1, 1700000000, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max()};
  size_t k = 0;
  auto real = [&] { return reals[k++ % (sizeof reals / sizeof reals[0])]; };
  Edit(*q, [&](TLearned& s) {
    for (size_t i = 0; i < s.History.size(); ++i) s.History[i] = real();
    for (size_t i = 0; i < s.LastLevelValue.size(); ++i) s.LastLevelValue[i] = real();
    for (size_t i = 0; i < s.IdleSignal.size(); ++i) {
      s.IdleSignal[i] = real();
      s.ArmedSignal[i] = real();
    }
    for (size_t i = 0; i < s.Armed.size(); ++i) {
      s.ArmValue[i] = real();
      s.UpScore[i] = real();
      s.DownScore[i] = real();
      s.Armed[i] = ints[i % 6];
      s.Hits[i] = ints[(i + 3) % 6];
      s.ArmTime[i] = times[i % 5];
    }
    s.LastTime = -12345;
  });
  ASSERT_EQ(0, Op(*q, path_, 2));
  const std::string first = ReadFile(path_);

  // Integers come back exactly; a double as the value of its text; not finite as 0.
  Stored want = Of(*q);
  want.ForEachOf<double>([](const std::string&, std::vector<double>& v) {
    for (double& x : v) {
      int32_t error = 0;
      x = std::isfinite(x) ? numtext::ParseReal(numtext::FormatReal(x), &error) : 0.0;
      EXPECT_EQ(0, error);
    }
  });
  auto back = Model(2, 3, 4);
  Edit(*back, [](TLearned& s, TScratch& scratch) {
    s.LastTime = 77;
    scratch.RiseBits[0] = 5;
    scratch.LevelThreshold[1] = 2.5;
    scratch.MoveThreshold[0] = 3.5;
    scratch.Outputs[1][ZODOROROV_ARMED_UP_SUM] = 4.5;
  });
  ASSERT_EQ(0, Op(*back, path_, 1));
  ExpectSame(want, Of(*back));
  EXPECT_TRUE(std::signbit(State(*back).History[1])) << "negative zero keeps its sign";

  // What the file does not hold stays, LastTime included.
  EXPECT_EQ(77, State(*back).LastTime);
  EXPECT_EQ(5, Scratch(*back).RiseBits[0]);
  EXPECT_EQ(2.5, Scratch(*back).LevelThreshold[1]);
  EXPECT_EQ(3.5, Scratch(*back).MoveThreshold[0]);
  EXPECT_EQ(4.5, Scratch(*back).Outputs[1][ZODOROROV_ARMED_UP_SUM]);

  // Saved again, the file differs only in LastTime (line 2): the instance's own.
  ASSERT_EQ(0, Op(*back, path_, 2));
  std::vector<std::string> again = SplitCrLf(ReadFile(path_));
  std::vector<std::string> before = SplitCrLf(first);
  EXPECT_EQ("-12345", before[1]);
  EXPECT_EQ("77", again[1]);
  before[1] = again[1] = "";
  // Non-finite values were written as "Nan"/"+Inf"/"-Inf" and come back as "0".
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == "Nan" || before[i] == "+Inf" || before[i] == "-Inf") before[i] = "0";
  }
  EXPECT_EQ(before, again);
}

TEST_F(StateFileTest, MissingFileLoadsNothing) {
  auto q = Model(1, 2, 2);
  FillAll(*q, 7.5, 7);
  EXPECT_EQ(-111, Op(*q, dir_ + "/absent.txt", 1));
  EXPECT_EQ(-111, Op(*q, dir_ + "/no_dir/state.txt", 1, 1));
  EXPECT_EQ(-111, Op(*q, dir_, 1)) << "a directory is not a state file";
  ExpectSame(Sentinels(), Of(*q));
}

TEST_F(StateFileTest, ModeOtherThanLoadOrSaveOpensNothing) {
  TQAV q(1.0, {1, 2, 2, 2}, 0, 1, dir_);
  const std::string fresh = ReadFile(dir_ + "/QAV_122_2.txt");
  SetExample(q);
  const Stored before = Of(q);
  for (int32_t mode : {0, 3, -1, 0x7fffffff}) {
    EXPECT_EQ(mode, q.DataFileOp(mode, 0)) << mode;
  }
  EXPECT_EQ(std::vector<std::string>{"QAV_122_2.txt"}, Listing(dir_));
  EXPECT_EQ(fresh, ReadFile(dir_ + "/QAV_122_2.txt"));
  ExpectSame(before, Of(q));
  TQAVAccess::UseStateFile(q, "");  // no save at destruction
}

TEST_F(StateFileTest, HeaderDecidesWhetherTheBodyLoads) {
  struct Case {
    int line;  // 1-based
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {5, "3", false},         {3, "2", false},  {4, "3", false},   {6, "4", false},
      {6, "2,0", false},       {3, "1 ", false}, {3, "", false},    {3, " 1", true},
      {6, "$2", true},         {4, "+2", true},  {5, "0002", true}, {1, "", true},
      {2, "not a time", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = ExampleLines();
    lines[c.line - 1] = c.text;
    for (int32_t reset : {0, 1}) {
      int32_t result = -1;
      const Stored got = LoadText(Join(lines, "\r\n"), reset, &result);
      EXPECT_EQ(0, result) << c.line << " " << c.text;
      if (!c.loads) {
        ExpectSame(Sentinels(), got);
      } else if (reset == 0) {
        ExpectSame(Example(), got);
      }
    }
  }
  // An empty file is a header mismatch too.
  int32_t result = -1;
  ExpectSame(Sentinels(), LoadText("", 1, &result));
  EXPECT_EQ(0, result);
}

TEST_F(StateFileTest, LineEndsAndMarkersDoNotMatter) {
  std::vector<std::string> odd_markers = ExampleLines();
  for (std::string& line : odd_markers) {
    if (line.size() == 4 && line[0] == '*') line = line == "*PP*" ? "" : "*XX*";
  }
  std::string mixed;
  const char* ends[] = {"\r\n", "\n", "\r"};
  for (size_t i = 0; i < ExampleLines().size(); ++i) mixed += ExampleLines()[i] + ends[i % 3];
  std::string unterminated = Join(ExampleLines(), "\n");
  unterminated.pop_back();

  const std::string texts[] = {
      Join(ExampleLines(), "\r\n"),
      Join(ExampleLines(), "\n"),
      Join(ExampleLines(), "\r"),
      mixed,
      unterminated,
      Join(odd_markers, "\r\n"),
      Join(ExampleLines(), "\r\n") + "extra\r\nlines\r\n",
  };
  for (const std::string& text : texts) {
    int32_t result = -1;
    ExpectSame(Example(), LoadText(text, 0, &result));
    EXPECT_EQ(0, result);
  }
}

TEST_F(StateFileTest, NumberLinesAreNormalisedAndBadOnesLoadAsZero) {
  // Line 8 holds History[0], line 18 Armed[0], line 21 ArmTime[0].
  struct Case {
    int line;
    std::string text;
    double want;
  };
  const std::string long_number = std::string(252, '0') + "1.5";  // 255 characters
  const Case cases[] = {
      {8, "0,5", 0.5},
      {8, "1,234,5", 1.2345},
      {8, "1,234.5", 0},
      {8, "1.5 ", 0},
      {8, " 1.5", 1.5},
      {8, "Nan", 0},
      {8, "+Inf", 0},
      {8, "-Inf", 0},
      {8, "", 0},
      {8, long_number, 1.5},
      {8, "0" + long_number, 0},                // 256 characters
      {8, "0,5" + std::string(300, ','), 0.5},  // short once normalised
      {18, "$10", 16},
      {18, "1.0", 0},
      {18, "2147483648", 0},
      {21, "-9223372036854775808", -9223372036854775807.0 - 1},
      {21, "1,0", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = ExampleLines();
    lines[c.line - 1] = c.text;
    const Stored got = LoadText(Join(lines, "\r\n"));
    Stored want = Example();
    if (c.line == 8) want[&TLearned::History][0] = c.want;
    if (c.line == 18) want[&TLearned::Armed][0] = static_cast<int32_t>(c.want);
    if (c.line == 21) want[&TLearned::ArmTime][0] = static_cast<int64_t>(c.want);
    SCOPED_TRACE(c.text.substr(0, 40));
    ExpectSame(want, got);
  }
}

// Every number line of the body holds one text; each element must get exactly
// what its numtext reader gives for the normalised text, to the bit (so -0 stays -0),
// whatever the line end and whether the line ends the file.
TEST_F(StateFileTest, EveryNumberLineLoadsAsItsReaderReadsIt) {
  const std::string texts[] = {"0",
                               "-0",
                               "0.0",
                               "-0.0",
                               "00012",
                               "-00012",
                               "+5",
                               " 5",
                               "5 ",
                               "5.",
                               ".5",
                               "-.5",
                               "-",
                               "",
                               "1e5",
                               "1E-7",
                               "1.5e",
                               "12a",
                               "1,5",
                               "1.5.5",
                               "Nan",
                               "+Inf",
                               "$10",
                               "0x1F",
                               "x1f",
                               "%101",
                               "&17",
                               "-2147483648",
                               "2147483647",
                               "2147483648",
                               "-2147483649",
                               "999999999",
                               "1000000000",
                               "-999999999",
                               "999999999999999999",
                               "1000000000000000000",
                               "9223372036854775807",
                               "9223372036854775808",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "9007199254740991",
                               "9007199254740992",
                               "9007199254740993",
                               "-9007199254740993",
                               "900719925474099.3",
                               "900719925474099.1",
                               "0.9007199254740993",
                               "1234567890123456789",
                               "12345678901234567890",
                               "1.234567890123456789",
                               "0.1234567890123456789",
                               "0.000000000000000001",
                               "123456789012345678.9",
                               "101.25",
                               "-0.0625",
                               "0.66666666666666",
                               "2.2250738585072014",
                               "4999.99",
                               "0.1",
                               "-0.3"};
  const char* ends[] = {"\r\n", "\n", "\r"};
  auto bits = [](double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  for (const std::string& text : texts) {
    const std::string normal = numtext::NormalizeDecimal(text);
    int32_t error = 0;
    const double real = numtext::ParseReal(normal, &error);
    const int32_t int32 = numtext::ParseInt32(normal, &error);
    const int64_t int64 = numtext::ParseInt64(normal, &error);
    for (const char* end : ends) {
      for (bool last_unterminated : {false, true}) {
        std::vector<std::string> lines = FreshLines();
        for (size_t i = 6; i < lines.size(); ++i) {
          if (lines[i][0] != '*') lines[i] = text;
        }
        std::string file = Join(lines, end);
        if (last_unterminated) file.resize(file.size() - std::strlen(end));
        const Stored got = LoadText(file);
        SCOPED_TRACE("text \"" + text + "\", line end " + std::to_string(std::strlen(end)) +
                     (last_unterminated ? ", last line unterminated" : ""));
        got.ForEachOf<double>([&](const std::string& name, const std::vector<double>& v) {
          for (double x : v) EXPECT_EQ(bits(real), bits(x)) << name;
        });
        got.ForEachOf<int32_t>([&](const std::string& name, const std::vector<int32_t>& v) {
          for (int32_t x : v) EXPECT_EQ(int32, x) << name;
        });
        got.ForEachOf<int64_t>([&](const std::string& name, const std::vector<int64_t>& v) {
          for (int64_t x : v) EXPECT_EQ(int64, x) << name;
        });
      }
    }
  }
}

TEST_F(StateFileTest, FileEndingEarlyLoadsZerosForTheRest) {
  const std::vector<std::string> lines = ExampleLines();
  Stored zeros = Of(*Model(1, 2, 2));

  // Cut off right after line 6: every element becomes 0.
  std::vector<std::string> head(lines.begin(), lines.begin() + 6);
  int32_t result = -1;
  ExpectSame(zeros, LoadText(Join(head, "\r\n"), 0, &result));
  EXPECT_EQ(0, result);

  // Ctrl-Z inside line 8 ends the file there: the line is what stands before it.
  std::string text = Join(head, "\r\n") +
                     "*PP*\r\n10\x1A"
                     "1.25\r\n" +
                     Join(std::vector<std::string>(lines.begin() + 8, lines.end()), "\r\n");
  Stored want = zeros;
  want[&TLearned::History][0] = 10;
  ExpectSame(want, LoadText(text, 0, &result));
  EXPECT_EQ(0, result);

  // Cut inside the cell section, in the middle of a line.
  std::string cut = Join(std::vector<std::string>(lines.begin(), lines.begin() + 22), "\r\n");
  cut += "0.7";  // line 23, DownScore[0], without its line end
  want = Example();
  want[&TLearned::DownScore][0] = 0.7;
  for (int c : {1, 2, 3}) {
    want[&TLearned::Armed][c] = want[&TLearned::Hits][c] = 0;
    want[&TLearned::ArmValue][c] = want[&TLearned::UpScore][c] = want[&TLearned::DownScore][c] = 0;
    want[&TLearned::ArmTime][c] = 0;
  }
  want[&TLearned::IdleSignal] = want[&TLearned::ArmedSignal] = {0, 0};
  ExpectSame(want, LoadText(cut, 0, &result));
}

TEST_F(StateFileTest, ResetFlagClearsHistoriesAndArmingButKeepsTheRest) {
  int32_t result = -1;
  const Stored got = LoadText(Join(ExampleLines(), "\r\n"), 1, &result);
  EXPECT_EQ(0, result);
  Stored want = Example();
  want[&TLearned::History].assign(4, 0.0);
  want[&TLearned::LastLevelValue].assign(2, 0.0);
  want[&TLearned::ArmValue].assign(4, 0.0);
  want[&TLearned::ArmTime].assign(4, 0);
  ExpectSame(want, got);
  EXPECT_EQ(1, got[&TLearned::Armed][0]) << "an armed cell stays armed";
}

TEST_F(StateFileTest, HugeLineLoadsWithBoundedMemory) {
  std::vector<std::string> lines = ExampleLines();
  lines[7] = std::string(8 << 20, '1');          // History[0]: 8 MiB of digits
  lines[8] = std::string(3 << 20, ',') + "2,5";  // History[1]: commas, normalised "2.5"
  WriteFile(path_, Join(lines, "\r\n"));
  auto q = Model(1, 2, 2);
  // A load keeps bounded memory whatever the length of a line.
  testalloc::Start();
  const int32_t result = Op(*q, path_, 1);
  testalloc::Stop();
  EXPECT_EQ(0, result);
  EXPECT_LT(testalloc::PeakBytes(), size_t{2} << 20) << "peak allocation during the load";
  Stored want = Example();
  want[&TLearned::History][0] = 0;
  want[&TLearned::History][1] = 0.25;  // the first comma became ".", every later one went
  ExpectSame(want, Of(*q));
}

TEST_F(StateFileTest, LongPathsAreUsedWhole) {
  // A path of well over 255 characters names its own file; none is made at
  // its first 255 characters.
  const std::string deep = dir_ + "/" + std::string(150, 'd') + "/" + std::string(150, 'e');
  fs::create_directories(deep);
  const std::string path = deep + "/" + std::string(100, 'n') + ".txt";
  ASSERT_GT(path.size(), 400u);
  auto q = Model(1, 2, 2);
  SetExample(*q);
  ASSERT_EQ(0, Op(*q, path, 2));
  EXPECT_EQ(Join(ExampleLines(), "\r\n"), ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{std::string(100, 'n') + ".txt"}, Listing(deep));
  auto back = Model(1, 2, 2);
  ASSERT_EQ(0, Op(*back, path, 1));
  ExpectSame(Example(), Of(*back));

  // A name the file system cannot take fails both ways and makes nothing.
  const std::string too_long = dir_ + "/" + std::string(300, 'x') + ".txt";
  EXPECT_EQ(-112, Op(*q, too_long, 2));
  EXPECT_EQ(-111, Op(*back, too_long, 1));
  ExpectSame(Example(), Of(*back));
  EXPECT_EQ(std::vector<std::string>{std::string(150, 'd')}, Listing(dir_));
}

// A file big enough to take several 1 MiB blocks (about 2.4 MB of "0" lines).
std::unique_ptr<TQAV> Big() { return Model(2, 32, 12); }

TEST_F(StateFileTest, FailedSaveKeepsThePreviousFile) {
  using platform::FileOp;
  struct Case {
    FileOp op;
    int k;
  };
  const Case cases[] = {{FileOp::Open, 1},  {FileOp::Write, 1}, {FileOp::Write, 2},
                        {FileOp::Write, 3}, {FileOp::Flush, 1}, {FileOp::Close, 1},
                        {FileOp::Rename, 1}};
  auto old = Model(1, 2, 2);
  SetExample(*old);
  ASSERT_EQ(0, Op(*old, path_, 2));
  const std::string previous = ReadFile(path_);

  auto big = Big();
  FillAll(*big, 0.125, 3);
  for (const Case& c : cases) {
    FileFaults faults(c.k, c.op);
    EXPECT_EQ(-112, Op(*big, path_, 2)) << static_cast<int>(c.op) << " #" << c.k;
    faults.Stop();
    EXPECT_EQ(c.k, faults.seen()) << "the failing operation was reached";
    EXPECT_EQ(previous, ReadFile(path_));
    EXPECT_EQ(std::vector<std::string>{"state.txt"}, Listing(dir_)) << "no temporary file left";
  }
  // Without a fault the same save goes through and replaces the file.
  EXPECT_EQ(0, Op(*big, path_, 2));
  EXPECT_NE(previous, ReadFile(path_));
  EXPECT_EQ(std::vector<std::string>{"state.txt"}, Listing(dir_));
}

TEST_F(StateFileTest, SaveIntoMissingDirectoryFails) {
  auto q = Model(1, 2, 2);
  EXPECT_EQ(-112, Op(*q, dir_ + "/missing/state.txt", 2));
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(StateFileTest, FailedReadFails) {
  using platform::FileOp;
  // First block, and a later block of a file of several blocks.
  auto big = Big();
  FillAll(*big, 0.125, 3);
  ASSERT_EQ(0, Op(*big, path_, 2));
  for (int k : {1, 2}) {
    FileFaults faults(k, FileOp::Read);
    auto q = Big();
    EXPECT_EQ(-111, Op(*q, path_, 1)) << k;
    faults.Stop();
    if (k == 1) ExpectSame(Of(*Big()), Of(*q));
  }
  FileFaults faults(1, FileOp::Open);
  auto q = Model(1, 2, 2);
  EXPECT_EQ(-111, Op(*q, path_, 1));
}

TEST_F(StateFileTest, ReadOnlyDirectoryRefusesTheSave) {
  auto old = Model(1, 2, 2);
  SetExample(*old);
  ASSERT_EQ(0, Op(*old, path_, 2));
  const std::string previous = ReadFile(path_);
  ASSERT_EQ(0, chmod(dir_.c_str(), 0555));

  // Permissions do not bind root: run the save as an unprivileged user then.
  auto save = [&] {
    auto q = Model(1, 2, 2);
    return Op(*q, path_, 2);
  };
  int32_t result = 0;
  if (geteuid() != 0) {
    result = save();
  } else {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      // The user must reach the file, or the save would fail for another reason.
      if (access(path_.c_str(), R_OK) != 0) _exit(101);
      _exit(save() == -112 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    chmod(dir_.c_str(), 0755);
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 100) {
      GTEST_SKIP() << "no unprivileged user that can reach the test directory";
    }
    result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? -112 : 0;
  }
  chmod(dir_.c_str(), 0755);
  EXPECT_EQ(-112, result);
  EXPECT_EQ(previous, ReadFile(path_));
  EXPECT_EQ(std::vector<std::string>{"state.txt"}, Listing(dir_));
}

TEST_F(StateFileTest, FullDeviceKeepsThePreviousFile) {
  const testfiles::TmpfsMount small(dir_ + "/small", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
  const std::string& mount_point = small.path();
  const std::string path = mount_point + "/state.txt";
  auto old = Model(1, 2, 2);
  SetExample(*old);
  EXPECT_EQ(0, Op(*old, path, 2));
  const std::string previous = ReadFile(path);

  auto big = Big();
  EXPECT_EQ(-112, Op(*big, path, 2));
  EXPECT_EQ(previous, ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{"state.txt"}, Listing(mount_point));
}

// ---------------------------------------------------------------------------
// The state file as the model's constructor, destructor and DataFileOp use it.

TEST_F(StateFileTest, CreationWritesAFreshFileOnlyWhereNoneExists) {
  const std::string file = dir_ + "/QAV_122_2.txt";
  {
    auto old = Model(1, 2, 2);
    SetExample(*old);
    ASSERT_EQ(0, Op(*old, file, 2));
  }
  const std::string previous = ReadFile(file);
  // A read that fails at creation leaves the existing file as it was.
  FileFaults faults(1, platform::FileOp::Read);
  { TQAV q(1.0, {1, 2, 2, 2}, 0, 0, dir_); }  // not persistent: touches nothing
  {
    TQAV q(1.0, {1, 2, 2, 2}, 0, 1, dir_);
    faults.Stop();
    EXPECT_EQ(1, faults.seen());
    EXPECT_EQ(previous, ReadFile(file)) << "no fresh file over one that could not be read";
    EXPECT_EQ(0, q.DataFileOp(1, 0)) << "the file loads once it can be read";
    ExpectSame(Example(), Of(q));
  }
  // A missing file is answered by a fresh one.
  ASSERT_EQ(0, std::remove(file.c_str()));
  { TQAV q(1.0, {1, 2, 2, 2}, 0, 1, dir_); }
  EXPECT_EQ(Join(FreshLines(), "\r\n"), ReadFile(file));
}

TEST_F(StateFileTest, PersistentInstanceKeepsItsStateInItsDirectory) {
  // A missing directory, named with "\": made with its parents.
  const std::string data_dir = dir_ + "\\data\\qav";
  const std::string file = dir_ + "/data/qav/QAV_122_2.txt";
  {
    TQAV q(1.0, {1, 2, 2, 2}, 0, 1, data_dir);
    ASSERT_TRUE(q.Ready());
    EXPECT_EQ(data_dir + "\\QAV_122_2.txt", q.StateFilePath());
    EXPECT_EQ(Join(FreshLines(), "\r\n"), ReadFile(file)) << "a fresh file at creation";
    SetExample(q);
    EXPECT_EQ(0, q.DataFileOp(2, 0));
    EXPECT_EQ(Join(ExampleLines(), "\r\n"), ReadFile(file));
    Edit(q, [](TLearned& s) {
      s.History[0] = 55;
      s.LastTime = 1000;
    });
    EXPECT_EQ(0, q.DataFileOp(1, 0));
    EXPECT_EQ(101.25, State(q).History[0]) << "an explicit load";
    EXPECT_EQ(1000, State(q).LastTime);
    Edit(q, [](TLearned& s) { s.UpScore[0] = 0.875; });
  }
  // Saved at destruction, loaded at creation.
  {
    TQAV q(1.0, {1, 2, 2, 2}, 0, 1, data_dir);
    Stored want = Example();
    want[&TLearned::UpScore][0] = 0.875;
    ExpectSame(want, Of(q));
    EXPECT_EQ(0, State(q).LastTime);
  }
  // ResetOnLoad applies to the load at creation.
  {
    TQAV q(1.0, {1, 2, 2, 2}, 1, 1, data_dir);
    EXPECT_EQ(0.0, State(q).History[0]);
    EXPECT_EQ(0, State(q).ArmTime[0]);
    EXPECT_EQ(1, State(q).Armed[0]);
    EXPECT_EQ(0.875, State(q).UpScore[0]);

    // A failed save through DataFileOp reaches the host; the file stays.
    const std::string before = ReadFile(file);
    FileFaults faults(1, platform::FileOp::Rename);
    Edit(q, [](TLearned& s) { s.History[0] = 1; });
    EXPECT_EQ(-112, q.DataFileOp(2, 0));
    faults.Stop();
    EXPECT_EQ(before, ReadFile(file));
  }
  EXPECT_EQ(std::vector<std::string>{"QAV_122_2.txt"}, Listing(dir_ + "/data/qav"));
}

}  // namespace
