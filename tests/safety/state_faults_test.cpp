// Whatever happens to the state file, the learning survives and the caller is
// told what happened: one row per way a state file can be damaged, cut,
// unreadable, linked or refused, each a small fixture. Every row checks the
// outcome the library reports and that no byte of what the file held is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "platform.h"
#include "statefile.h"
#include "test_faults.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using Kind = TStateOutcome::Kind;
using testfaults::FileFaults;
using testfiles::FreshTestDir;
using testfiles::Listing;
using testfiles::ReadFile;
using testfiles::RemoveTestDir;
using testfiles::WriteFile;

struct Sizes {
  int32_t h, n, l;
};

// A model as a host's Init makes it, kept alive until reset (its DeInit).
std::unique_ptr<TQAV> Open(const std::string& dir, Sizes s) {
  platform::FpEnvGuard fp;
  auto m = std::make_unique<TQAV>(1.0, TSizes{s.h, s.n, s.l, 3}, 0, 1, dir);
  m->SetParams({0.5, 1, 0, 1, 2, 1.05, 1.1, 1, 1, 0, 1});
  return m;
}

void Feed(TQAV& m, int32_t start, int count) {
  platform::FpEnvGuard fp;
  double v = 100;
  for (int i = 0; i < count; ++i) {
    v += (i * 7919) % 13 < 6 ? 1.5 : -1.25;
    m.ProcessSample(false, start + 60 * i, v);
  }
}

std::string FileNameOf(Sizes s) {
  return "QAV_" + std::to_string(s.h) + std::to_string(s.n) + std::to_string(s.l) + "_" +
         std::to_string(1 << (s.l - 1)) + ".txt";
}

// A learned file of these sizes in dir; its text.
std::string Learn(const std::string& dir, Sizes s, int samples = 400) {
  {
    auto m = Open(dir, s);
    Feed(*m, 0, samples);
  }
  return ReadFile(dir + "/" + FileNameOf(s));
}

// The names in dir that are kept copies of name.
std::vector<std::string> KeptCopies(const std::string& dir, const std::string& name) {
  std::vector<std::string> kept;
  for (const std::string& n : Listing(dir)) {
    if (n.compare(0, name.size() + std::strlen(kKeptTag), name + kKeptTag) == 0) kept.push_back(n);
  }
  return kept;
}

// Replaces line `line` (1-based) of a CR LF text.
std::string WithLine(const std::string& text, int line, const std::string& replacement) {
  size_t begin = 0;
  for (int i = 1; i < line; ++i) begin = text.find("\r\n", begin) + 2;
  const size_t end = text.find("\r\n", begin);
  return text.substr(0, begin) + replacement + text.substr(end);
}

std::string Utf16(const std::string& text) {
  std::string wide = "\xff\xfe";
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// Runs fn in a child as the unprivileged user "nobody"; its exit status, or
// 99 when it cannot become that user.
int AsNobody(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    _exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Sets or clears an attribute flag (FS_IMMUTABLE_FL, FS_APPEND_FL) of a file or
// directory; false where the file system or the user cannot.
bool SetAttribute(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | flag) : (flags & ~flag);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) ::close(fd);
  return done;
}

class StateFaults : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("faults"); }
  void TearDown() override {
    // Attributes that would keep the directory from being removed.
    SetAttribute(dir_, FS_IMMUTABLE_FL, false);
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!entry.is_symlink()) SetAttribute(entry.path().string(), FS_APPEND_FL, false);
    }
    RemoveTestDir(dir_);
  }
  std::string dir_;
  const Sizes small_{1, 2, 3};
};

// Each fixture puts something at the state file's place; a model is created
// there (the load at creation), learns, and is destroyed (the save of DeInit).
// What the file held must survive, in its place or kept aside.
TEST_F(StateFaults, WhatTheFileHeldSurvivesAndTheOutcomeSaysWhatHappened) {
  const std::string name = FileNameOf(small_);
  const std::string path = dir_ + "/" + name;
  const std::string learned = Learn(dir_, small_);
  ASSERT_EQ(0u, KeptCopies(dir_, name).size());
  const int64_t lines = 7 + 2 * (3 + 3) + 1 * 4 * (6 * 2 + 3);
  const std::string elsewhere = dir_ + "/elsewhere";
  fs::create_directory(elsewhere);

  struct Row {
    const char* name;
    std::function<void()> make;  // the fixture, at path
    Kind kind;                   // the outcome of the load at creation
    int64_t line;                // kDamaged: the line it names
    bool kept;                   // the file's bytes are kept aside
    bool replaced;               // DeInit's save replaces the file at path
  };
  const Row rows[] = {
      {"a changed byte in header line 3", [&] { WriteFile(path, WithLine(learned, 3, "X")); },
       Kind::kDamaged, 3, true, true},
      {"header line 1 deleted", [&] { WriteFile(path, learned.substr(learned.find("\r\n") + 2)); },
       Kind::kDamaged, 1, true, true},
      {"a trailing blank in header line 4", [&] { WriteFile(path, WithLine(learned, 4, "2 ")); },
       Kind::kDamaged, 4, true, true},
      {"a Ctrl-Z in line 1", [&] { WriteFile(path, "*H\x1a" + learned.substr(4)); }, Kind::kDamaged,
       1, true, true},
      {"re-encoded as UTF-16", [&] { WriteFile(path, Utf16(learned)); }, Kind::kDamaged, 1, true,
       true},
      {"a file of other sizes renamed by hand",
       [&] { WriteFile(path, WithLine(WithLine(learned, 4, "3"), 6, "4")); }, Kind::kOtherSizes, 0,
       true, true},
      {"cut to half", [&] { WriteFile(path, learned.substr(0, learned.size() / 2)); },
       Kind::kDamaged, -1, true, true},
      {"cut to 30 bytes", [&] { WriteFile(path, learned.substr(0, 30)); }, Kind::kDamaged, -1, true,
       true},
      {"empty", [&] { WriteFile(path, ""); }, Kind::kEmpty, 0, false, true},
      {"every read fails (a device error)", [&] { WriteFile(path, learned); }, Kind::kReadError, 0,
       false, false},
      {"a link to nothing", [&] { fs::create_symlink(dir_ + "/away/QAV.txt", path); },
       Kind::kRefused, 0, false, false},
      {"a link to a file in another directory",
       [&] {
         WriteFile(elsewhere + "/" + name, learned);
         fs::create_symlink(elsewhere + "/" + name, path);
       },
       Kind::kLoaded, 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& n : Listing(dir_)) {
      if (n != "elsewhere") fs::remove(dir_ + "/" + n);
    }
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    row.make();
    const bool link = fs::is_symlink(path);
    const std::string target = link ? fs::read_symlink(path).string() : path;
    const std::string before = fs::exists(target) ? ReadFile(target) : std::string();

    std::unique_ptr<TQAV> m;
    {
      FileFaults faults(row.kind == Kind::kReadError ? FileFaults::kEvery : 0,
                        platform::FileOp::Read);
      m = Open(dir_, small_);
    }
    const TStateOutcome& loaded = m->LoadOutcome();
    EXPECT_EQ(row.kind, loaded.kind) << loaded.Text();
    EXPECT_EQ(path, loaded.path);
    if (row.line > 0) {
      EXPECT_EQ(row.line, loaded.line) << loaded.Text();
    }
    if (row.kind == Kind::kDamaged) {
      EXPECT_EQ(lines, loaded.lines);
    }
    if (row.line < 0) {
      EXPECT_EQ(TStateOutcome::Fault::kEndsEarly, loaded.fault) << loaded.Text();
    }
    if (row.kind == Kind::kReadError) {
      EXPECT_EQ(EIO, loaded.failure.code);
    }
    const std::vector<std::string> kept = KeptCopies(dir_, name);
    EXPECT_EQ(row.kept ? 1u : 0u, kept.size());
    if (row.kept && kept.size() == 1) {
      EXPECT_EQ(dir_ + "/" + kept[0], loaded.kept);
      EXPECT_NE(std::string::npos, loaded.Text().find(loaded.kept)) << loaded.Text();
    }
    EXPECT_NE(std::string::npos, loaded.Text().find(path)) << loaded.Text();

    Feed(*m, 500000, 30);
    m.reset();
    if (row.kept && kept.size() == 1) {
      EXPECT_TRUE(before == ReadFile(dir_ + "/" + kept[0])) << "the kept copy is the file";
    }
    EXPECT_EQ(link, fs::is_symlink(path)) << "a link stays a link";
    EXPECT_EQ(row.replaced, fs::exists(target) && before != ReadFile(target));
    if (!row.replaced && !before.empty()) {
      EXPECT_TRUE(before == ReadFile(target));
    }
  }
}

// A file loads as "loaded" only when every line stands where the layout puts
// it; any line out of place makes it damaged, named by the first such line,
// kept aside and replaced by DeInit's save. The values load as the format
// gives them either way. Lines of the small sizes: 7 *PP*, 8 to 10 a
// history, 11 *PT*, 19 *FD*, 20 to 31 the cells of pattern 0, 32 *WT*; 79 in all.
TEST_F(StateFaults, ALineOutOfPlaceIsDamageAndTheFirstOneIsNamed) {
  using Fault = TStateOutcome::Fault;
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  const auto line_of = [&](int line) {
    size_t begin = 0;
    for (int i = 1; i < line; ++i) begin = learned.find("\r\n", begin) + 2;
    return learned.substr(begin, learned.find("\r\n", begin) - begin);
  };
  const auto inserted = [&](int line, const std::string& text) {
    return WithLine(learned, line, text + "\r\n" + line_of(line));
  };
  const auto cut_after = [&](int line) {
    size_t end = 0;
    for (int i = 0; i < line; ++i) end = learned.find("\r\n", end) + 2;
    return learned.substr(0, end);
  };
  // The values of a load, to compare two loads.
  const auto values = [](const TQAV& m) {
    std::string bytes;
    TLearned::ForEachArray([&](auto, auto member) {
      const auto& v = TQAVAccess::State(m).*member;
      bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof v[0]);
    });
    return bytes;
  };
  std::string whole_values;
  {
    auto m = Open(dir_, small_);
    ASSERT_EQ(Kind::kLoaded, m->LoadOutcome().kind) << m->LoadOutcome().Text();
    whole_values = values(*m);
  }
  struct Row {
    const char* name;
    std::string text;
    Fault fault;  // kNone: it loads whole
    int64_t line;
    const char* says;  // in the outcome's sentence
    bool body;         // the body was loaded
    bool same_values;  // as the whole file's
  };
  const Row rows[] = {
      {"a number inserted", inserted(21, "0"), Fault::kNumber, 23,
       "line 23 does not read as a number", true, false},
      {"an empty line inserted", inserted(21, ""), Fault::kNumber, 21,
       "line 21 does not read as a number", true, false},
      {"a marker inserted", inserted(21, "*WT*"), Fault::kNumber, 21, "does not read as a number",
       true, false},
      {"a line missing", cut_after(24) + learned.substr(cut_after(25).size()), Fault::kNumber, 31,
       "line 31 does not read as a number", true, false},
      {"a marker changed", WithLine(learned, 19, "*FX*"), Fault::kMarker, 19,
       "line 19 is not the marker *FD*", true, true},
      {"a marker emptied", WithLine(learned, 7, ""), Fault::kMarker, 7, "not the marker *PP*", true,
       true},
      {"the first marker changed", WithLine(learned, 1, "*HX*"), Fault::kMarker, 1,
       "line 1 is not the marker *HD*", true, true},
      {"a number that does not parse", WithLine(learned, 24, "1.5x"), Fault::kNumber, 24,
       "line 24 does not read as a number", true, false},
      {"the time that does not parse", WithLine(learned, 2, "soon"), Fault::kNumber, 2,
       "line 2 does not read as a number", true, true},
      {"a size that does not parse", WithLine(learned, 5, "3x"), Fault::kNumber, 5,
       "nothing was loaded", false, false},
      {"an extra line at the end", learned + "0\r\n", Fault::kExtraLine, 80,
       "line 80 is one too many", true, true},
      {"an empty line at the end", learned + "\r\n", Fault::kExtraLine, 80, "one too many", true,
       true},
      {"the header cut after line 4", cut_after(4), Fault::kEndsEarly, 5,
       "it ends early: line 5 of 79 is missing); nothing was loaded", false, false},
      {"cut after line 40", cut_after(40), Fault::kEndsEarly, 41,
       "line 41 of 79 is missing); lines 1 to 40 were loaded", true, false},
      {"line ends LF only",
       [&] {
         std::string lf = learned;
         for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
         return lf;
       }(),
       Fault::kNone, 0, "", true, true},
      {"the last line without its end", learned.substr(0, learned.size() - 2), Fault::kNone, 0, "",
       true, true},
      {"a Ctrl-Z after the last line", learned + "\x1a" + "anything", Fault::kNone, 0, "", true,
       true},
      {"a blank before a number", WithLine(learned, 24, " " + line_of(24)), Fault::kNone, 0, "",
       true, true},
      // What a save writes for values that are not finite (the model can
      // hold them: it is fed NaN and infinities as they come).
      {"Nan, +Inf and -Inf",
       WithLine(WithLine(WithLine(learned, 22, "Nan"), 24, "+Inf"), 25, "-Inf"), Fault::kNone, 0,
       "", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& n : KeptCopies(dir_, FileNameOf(small_))) fs::remove(dir_ + "/" + n);
    WriteFile(path, row.text);
    auto m = Open(dir_, small_);
    const TStateOutcome& o = m->LoadOutcome();
    if (row.fault == Fault::kNone) {
      EXPECT_EQ(Kind::kLoaded, o.kind) << o.Text();
    } else {
      EXPECT_EQ(Kind::kDamaged, o.kind) << o.Text();
      EXPECT_EQ(row.fault, o.fault) << o.Text();
      EXPECT_EQ(row.line, o.line) << o.Text();
      EXPECT_EQ(row.body, o.body_loaded);
      EXPECT_NE(std::string::npos, o.Text().find(row.says)) << o.Text();
      EXPECT_NE(std::string::npos, o.Text().find("kept as")) << o.Text();
      EXPECT_TRUE(!o.kept.empty() && ReadFile(o.kept) == row.text) << "the kept copy is the file";
    }
    if (row.same_values) {
      EXPECT_TRUE(whole_values == values(*m)) << "the values differ from the whole file's";
    }
  }
}

// Where a damaged file cannot be kept aside (nothing in its directory can be
// linked or renamed), the model says so and no save of it replaces the file.
TEST_F(StateFaults, ADamagedFileThatCannotBeKeptAsideIsNotSavedOver) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string damaged = WithLine(Learn(dir_, small_), 3, "Z");
  WriteFile(path, damaged);
  if (!SetAttribute(dir_, FS_IMMUTABLE_FL, true)) {
    GTEST_SKIP() << "cannot make the directory immutable here";
  }
  TStateOutcome loaded;
  {
    auto m = Open(dir_, small_);
    loaded = m->LoadOutcome();
    Feed(*m, 500000, 30);
    EXPECT_EQ(Kind::kGuarded, m->SaveAtExit().kind);
  }
  SetAttribute(dir_, FS_IMMUTABLE_FL, false);
  EXPECT_EQ(Kind::kDamaged, loaded.kind);
  EXPECT_TRUE(loaded.kept.empty());
  EXPECT_FALSE(loaded.Ok());
  EXPECT_EQ(EPERM, loaded.failure.code);
  EXPECT_NE(std::string::npos, loaded.Text().find("could not be kept aside")) << loaded.Text();
  EXPECT_TRUE(damaged == ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{FileNameOf(small_)}, Listing(dir_));
}

// A file cut short loads what it holds: the lines before the cut keep their
// values and the missing ones are 0.
TEST_F(StateFaults, ACutFileLoadsWhatItHolds) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  std::vector<double> history;
  {
    auto m = Open(dir_, small_);
    const TLearned& whole = TQAVAccess::State(*m);
    history.assign(whole.History.data(), whole.History.data() + whole.History.size());
  }
  // 18 lines: the header and the level section.
  WriteFile(path, learned.substr(0, learned.find("*FD*")));
  auto m = Open(dir_, small_);
  EXPECT_EQ(Kind::kDamaged, m->LoadOutcome().kind);
  EXPECT_EQ(19, m->LoadOutcome().line) << m->LoadOutcome().Text();
  const TLearned& cut = TQAVAccess::State(*m);
  ASSERT_EQ(history.size(), cut.History.size());
  for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i], cut.History[i]);
  for (size_t i = 0; i < cut.Hits.size(); ++i) EXPECT_EQ(0, cut.Hits[i]);
}

// A number too large for a double loads as 0, as the texts of values that are
// not finite do: the outputs stay numbers, and a save and a load keep them.
TEST_F(StateFaults, ANumberBeyondTheRangeOfADoubleLoadsAsZero) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  // Line 8 is History(0, 0); line 24 is UpScore of cell 0.
  WriteFile(path, WithLine(WithLine(learned, 8, "1e400"), 24, "-1e400"));
  auto m = Open(dir_, small_);
  EXPECT_EQ(Kind::kLoaded, m->LoadOutcome().kind);
  EXPECT_EQ(0.0, TQAVAccess::State(*m).History[0]);
  EXPECT_EQ(0.0, TQAVAccess::State(*m).UpScore[0]);
  Feed(*m, 500000, 5);
  for (int type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
    EXPECT_FALSE(std::isnan(m->GetOutput(type, 0))) << type;
  }
  m.reset();
  EXPECT_EQ(std::string::npos, ReadFile(path).find("Inf"));
}

// Kept copies are bounded: the newest kKeptCopies of one state file stay, and
// a file already kept is not kept twice.
TEST_F(StateFaults, KeptCopiesAreBounded) {
  const std::string name = FileNameOf(small_);
  const std::string path = dir_ + "/" + name;
  const std::string learned = Learn(dir_, small_);
  for (int i = 0; i < kKeptCopies + 2; ++i) {
    WriteFile(path, WithLine(learned, 3, "Z" + std::to_string(i)));
    auto m = Open(dir_, small_);
    ASSERT_FALSE(m->LoadOutcome().kept.empty()) << m->LoadOutcome().Text();
    // A second load of the same file names the same copy.
    const std::string first = m->LoadOutcome().kept;
    platform::FpEnvGuard fp;
    EXPECT_EQ(0, m->DataFileOp(ZODOROROV_MODE_LOAD, 0));
    EXPECT_EQ(first, m->LastOutcome().kept);
  }
  const std::vector<std::string> kept = KeptCopies(dir_, name);
  ASSERT_EQ(static_cast<size_t>(kKeptCopies), kept.size());
  // The newest stay: the last one written holds "Z<last>".
  EXPECT_NE(std::string::npos,
            ReadFile(dir_ + "/" + kept.back()).find("Z" + std::to_string(kKeptCopies + 1)));
}

// The copies this library keeps go in the order it made them, by the number
// in their names: a clock set back (copies named for a later time) or copies
// a user named like them cannot make it remove the one it has just made, and
// names of a user's are neither counted nor removed.
TEST_F(StateFaults, KeptCopiesGoInTheOrderTheyWereMadeWhateverTheirNames) {
  const std::string name = FileNameOf(small_);
  const std::string path = dir_ + "/" + name;
  const std::string prefix = name + kKeptTag;
  const std::string learned = Learn(dir_, small_);
  const std::vector<std::string> users = {prefix + "manual-copy1", prefix + "manual-copy2",
                                          prefix + "manual-copy3", prefix + "99991231T235959Z"};
  for (const std::string& user : users) WriteFile(dir_ + "/" + user, "mine");
  // Made while the clock stood years ahead.
  for (int n = 1; n <= 3; ++n) {
    WriteFile(dir_ + "/" + prefix + std::to_string(n) + "-20991231T235959Z", "old");
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string damaged = WithLine(learned, 3, "Z" + std::to_string(round));
    WriteFile(path, damaged);
    auto m = Open(dir_, small_);
    const TStateOutcome o = m->LoadOutcome();
    ASSERT_TRUE(o.Ok()) << o.Text();
    EXPECT_EQ(dir_ + "/" + prefix + std::to_string(4 + round) + "-",
              o.kept.substr(0, o.kept.size() - 16));
    m.reset();  // the save replaces the damaged file
    EXPECT_TRUE(ReadFile(o.kept) == damaged) << "the copy just made holds what was read";
  }
  std::vector<std::string> left;
  for (const std::string& n : KeptCopies(dir_, name)) {
    if (std::find(users.begin(), users.end(), n) == users.end())
      left.push_back(n.substr(0, prefix.size() + 2));
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{prefix + "3-", prefix + "4-", prefix + "5-"}), left);
  for (const std::string& user : users) EXPECT_EQ("mine", ReadFile(dir_ + "/" + user)) << user;
}

// Loaders of one damaged file in many processes at once: each copy reported
// kept holds exactly the bytes that were loaded, although the others' saves
// replace the file meanwhile, and no more than kKeptCopies of ours are left.
TEST_F(StateFaults, ConcurrentLoadersKeepWhatTheyRead) {
  constexpr int kProcesses = 16, kRounds = 15;
  // Large enough that a load takes a while, so that some loaders keep their
  // copy only after another's save has replaced the file they read.
  const Sizes sizes{4, 16, 9};
  const std::string name = FileNameOf(sizes);
  const std::string path = dir_ + "/" + name;
  const std::string learned = Learn(dir_, sizes, 200);
  int reported = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string damaged = WithLine(learned, 3, "R" + std::to_string(round));
    WriteFile(path + ".new", damaged);
    fs::rename(path + ".new", path);
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        (void)::read(go[0], &byte, 1);  // all start together, once the pipe closes
        std::string said;
        {
          auto m = Open(dir_, sizes);
          const TStateOutcome& o = m->LoadOutcome();
          said = o.kind == Kind::kDamaged ? (o.Ok() ? o.kept : "unkept") : "whole";
          Feed(*m, 500000 + 60 * round, 3);
        }
        WriteFile(dir_ + "/said-" + std::to_string(i), said);
        _exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kProcesses; ++i) {
      const std::string said = ReadFile(dir_ + "/said-" + std::to_string(i));
      fs::remove(dir_ + "/said-" + std::to_string(i));
      EXPECT_NE("unkept", said);
      if (said == "whole" || said == "unkept") continue;
      ++reported;
      EXPECT_TRUE(fs::exists(said) && ReadFile(said) == damaged) << said;
    }
  }
  EXPECT_GE(reported, kRounds);
  EXPECT_LE(KeptCopies(dir_, name).size(), static_cast<size_t>(kKeptCopies));
}

// Symbolic links are written through to their target, in the target's
// directory; a link to nothing, or one in a sticky world-writable directory
// that another user owns, is neither followed nor replaced.
TEST_F(StateFaults, LinksAreWrittenThroughOrLeftAlone) {
  const std::string name = FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  fs::remove(dir_ + "/" + name);

  // Through a valid link: the target changes, the link stays.
  const std::string disk = dir_ + "/disk";
  fs::create_directory(disk);
  WriteFile(disk + "/state.txt", learned);
  const std::string linked = dir_ + "/linked";
  fs::create_directory(linked);
  fs::create_symlink("../disk/state.txt", linked + "/" + name);
  {
    auto m = Open(linked, small_);
    EXPECT_EQ(Kind::kLoaded, m->LoadOutcome().kind) << m->LoadOutcome().Text();
    Feed(*m, 500000, 30);
    platform::FpEnvGuard fp;
    EXPECT_EQ(0, m->DataFileOp(ZODOROROV_MODE_SAVE, 0));
  }
  EXPECT_TRUE(fs::is_symlink(linked + "/" + name));
  EXPECT_NE(learned, ReadFile(disk + "/state.txt"));
  EXPECT_EQ((std::vector<std::string>{"state.txt"}), Listing(disk));

  // A link to nothing: the load is refused, no save touches it.
  const std::string dangling = dir_ + "/dangling";
  fs::create_directory(dangling);
  fs::create_symlink(dir_ + "/unmounted/state.txt", dangling + "/" + name);
  {
    auto m = Open(dangling, small_);
    EXPECT_EQ(Kind::kRefused, m->LoadOutcome().kind);
    EXPECT_EQ(platform::Why::kDanglingLink, m->LoadOutcome().failure.why);
    platform::FpEnvGuard fp;
    EXPECT_EQ(ZODOROROV_FILE_SAVE_FAILED, m->DataFileOp(ZODOROROV_MODE_SAVE, 0));
    EXPECT_EQ(platform::Why::kDanglingLink, m->LastOutcome().failure.why);
  }
  EXPECT_TRUE(fs::is_symlink(dangling + "/" + name));
  EXPECT_FALSE(fs::exists(dir_ + "/unmounted"));

  // Another user's link in a sticky world-writable directory: not followed.
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  const std::string shared = dir_ + "/shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string link = shared + "/" + name;
  fs::create_symlink(disk + "/state.txt", link);
  ASSERT_EQ(0, ::lchown(link.c_str(), 65534, 65534));
  const std::string target_before = ReadFile(disk + "/state.txt");
  {
    auto m = Open(shared, small_);
    EXPECT_EQ(Kind::kRefused, m->LoadOutcome().kind);
    EXPECT_EQ(platform::Why::kUnsafeLink, m->LoadOutcome().failure.why);
    Feed(*m, 600000, 30);
    platform::FpEnvGuard fp;
    EXPECT_EQ(ZODOROROV_FILE_SAVE_FAILED, m->DataFileOp(ZODOROROV_MODE_SAVE, 0));
  }
  EXPECT_TRUE(target_before == ReadFile(disk + "/state.txt"));
  EXPECT_TRUE(fs::is_symlink(link));
}

// A save that is refused says why: append-only, a sticky directory, no write
// access; the file stays as it was.
TEST_F(StateFaults, RefusedSavesCarryTheirReason) {
  const std::string name = FileNameOf(small_);
  const std::string path = dir_ + "/" + name;
  const std::string learned = Learn(dir_, small_);
  if (::geteuid() != 0) GTEST_SKIP() << "the attributes and the other user need root";

  // Append-only.
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    int flags = 0;
    const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    if (set) {
      {
        auto m = Open(dir_, small_);
        platform::FpEnvGuard fp;
        EXPECT_EQ(ZODOROROV_FILE_SAVE_FAILED, m->DataFileOp(ZODOROROV_MODE_SAVE, 0));
        EXPECT_EQ(platform::Why::kAppendOnly, m->LastOutcome().failure.why);
        EXPECT_NE(std::string::npos, m->LastOutcome().Text().find("append-only"))
            << m->LastOutcome().Text();
      }
      const int fd2 = ::open(path.c_str(), O_RDONLY);
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd2, FS_IOC_SETFLAGS, &flags);
      ::close(fd2);
    }
  }
  EXPECT_TRUE(learned == ReadFile(path));

  // A sticky world-writable directory, the file another user's (root's): the
  // saver "nobody" may write the file but not replace it.
  ::chmod(dir_.c_str(), 01777);
  ::chmod(path.c_str(), 0666);
  const int status = AsNobody([&] {
    if (::access(dir_.c_str(), X_OK) != 0) return 98;
    auto m = Open(dir_, small_);
    platform::FpEnvGuard fp;
    if (m->DataFileOp(ZODOROROV_MODE_SAVE, 0) != ZODOROROV_FILE_SAVE_FAILED) return 1;
    if (m->LastOutcome().failure.why != platform::Why::kStickyDirectory) return 2;
    if (m->LastOutcome().Text().find("sticky") == std::string::npos) return 3;
    return 0;
  });
  if (status == 99) GTEST_SKIP() << "could not become another user";
  if (status == 98) GTEST_SKIP() << "another user cannot reach the test directory";
  EXPECT_EQ(0, status);
  EXPECT_TRUE(learned == ReadFile(path));
}

// DeInit does not write the same state again: after a save, with nothing
// changed and the file still the one that save wrote, the file stays.
TEST_F(StateFaults, NoSecondSaveOfTheSameState) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  Learn(dir_, small_);
  auto m = Open(dir_, small_);
  Feed(*m, 500000, 30);
  {
    platform::FpEnvGuard fp;
    ASSERT_EQ(0, m->DataFileOp(ZODOROROV_MODE_SAVE, 0));
  }
  struct stat saved;
  ASSERT_EQ(0, ::stat(path.c_str(), &saved));
  m.reset();
  struct stat after;
  ASSERT_EQ(0, ::stat(path.c_str(), &after));
  EXPECT_EQ(saved.st_ino, after.st_ino) << "DeInit saved the same state again";

  // A change since, or a file replaced by one that is no state of these
  // sizes, does save.
  auto changed = Open(dir_, small_);
  {
    platform::FpEnvGuard fp;
    ASSERT_EQ(0, changed->DataFileOp(ZODOROROV_MODE_SAVE, 0));
  }
  Feed(*changed, 600000, 3);
  EXPECT_EQ(Kind::kSaved, changed->SaveAtExit().kind);
  auto replaced = Open(dir_, small_);
  {
    platform::FpEnvGuard fp;
    ASSERT_EQ(0, replaced->DataFileOp(ZODOROROV_MODE_SAVE, 0));
  }
  WriteFile(path, "*HD*\r\n");
  EXPECT_EQ(Kind::kSaved, replaced->SaveAtExit().kind);
}

// A model that learned nothing since its file was loaded whole leaves that
// file's bytes as they are, header time included, whichever way it loaded,
// and when another writer put a file of these sizes there since; one sample
// learned, or the file gone or cut, and DeInit saves.
TEST_F(StateFaults, NothingLearnedSinceTheLoadLeavesTheFileAsItIs) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  const auto inode = [&] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Row {
    const char* name;
    int32_t reset_on_load;
    std::function<void(TQAV&)> between;
    bool saves;
  };
  const auto load = [](int32_t reset) {
    return [reset](TQAV& m) {
      platform::FpEnvGuard fp;
      ASSERT_EQ(0, m.DataFileOp(ZODOROROV_MODE_LOAD, reset));
    };
  };
  const Row rows[] = {
      {"created and destroyed", 0, [](TQAV&) {}, false},
      {"created with the reset flag", 1, [](TQAV&) {}, false},
      {"loaded again on demand", 0, load(0), false},
      {"loaded again with the reset flag", 0, load(1), false},
      {"one sample learned", 0, [](TQAV& m) { Feed(m, 500000, 1); }, true},
      {"one sample learned, then loaded again", 0,
       [&](TQAV& m) {
         Feed(m, 500000, 1);
         load(0)(m);
       },
       false},
      // Another instance's newer state is not written over with what this one read.
      {"the file replaced by another save", 0, [&](TQAV&) { Learn(dir_, small_, 50); }, false},
      {"the file removed", 0, [&](TQAV&) { fs::remove(path); }, true},
      {"the file replaced by a cut one", 0, [&](TQAV&) { WriteFile(path, "*HD*\r\n"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(path, learned);
    std::string before_exit;
    ino_t inode_before_exit = 0;
    {
      platform::FpEnvGuard fp;
      auto m = std::make_unique<TQAV>(1.0, TSizes{small_.h, small_.n, small_.l, 3},
                                      row.reset_on_load, 1, dir_);
      m->SetParams({0.5, 1, 0, 1, 2, 1.05, 1.1, 1, 1, 0, 1});
      EXPECT_EQ(Kind::kLoaded, m->LoadOutcome().kind);
      row.between(*m);
      before_exit = ReadFile(path);
      inode_before_exit = inode();
      EXPECT_EQ(row.saves ? Kind::kSaved : Kind::kSkipped, m->SaveAtExit().kind);
    }
    EXPECT_EQ(row.saves, before_exit != ReadFile(path));
    EXPECT_EQ(row.saves, inode_before_exit != inode());
  }
}

// "\" separates directories as "/" does, and the outcome names the file as
// the system does.
TEST_F(StateFaults, TheOutcomeNamesTheFileAsTheSystemDoes) {
  auto m = Open(dir_ + "\\x\\y", small_);
  EXPECT_EQ(Kind::kNoFile, m->LoadOutcome().kind);
  EXPECT_EQ(dir_ + "/x/y/" + FileNameOf(small_), m->LoadOutcome().path);
  EXPECT_TRUE(fs::is_regular_file(m->LoadOutcome().path));
}

}  // namespace
