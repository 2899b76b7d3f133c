// zodororov-replay run as a user runs it: its output against the exports
// driven directly, its refusals, and the state file it must leave alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "series_reader.h"
#include "test_files.h"
#include "test_params.h"
#include "zodororov.h"

namespace fs = std::filesystem;

namespace {

const char* const kTool = ZODOROROV_REPLAY_EXE;
const char* const kExample = ZODOROROV_EXAMPLE_CSV;

fs::path TestDir(const std::string& name) {
  return testfiles::ResetDir(testfiles::TestRoot() + "/replay_cli_" + name);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Runs the tool with the given arguments (a shell word list) in dir. A run
// that does not end within the limit (one blocked on a FIFO, say) is killed
// and fails the test.
RunResult RunTool(const fs::path& dir, const std::string& args) {
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  const std::string command = "cd " + Quoted(dir.string()) + " && " + Quoted(kTool) + " " + args +
                              " >" + Quoted(out.string()) + " 2>" + Quoted(err.string());
  const testfiles::CommandEnd end = testfiles::RunCommand(command);
  EXPECT_FALSE(end.timed_out) << "zodororov-replay " << args << " did not finish in time";
  RunResult result;
  result.exit_code = end.exit_code;
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  return result;
}

std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) rows.push_back(series::SplitFields(line, ','));
  return rows;
}

double ToDouble(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<fs::path> StateFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("QAV_", 0) == 0) files.push_back(entry.path());
  }
  return files;
}

// The tool's CSV for the example series, compared number by number with the
// same series fed through the exports here.
TEST(ReplayCliTest, OutputMatchesTheExportsDrivenDirectly) {
  const fs::path dir = TestDir("matches");
  const RunResult run = RunTool(dir,
                                "--value-unit 10 --horizon-count 3 --level-count 6 "
                                "--pattern-length 4 --filter --filter-window 3 "
                                "--prob-threshold 0.55 --score-decay 1.5 --signal-decay 1.25 "
                                "--min-hits 2 --decay-idle 1 --out replay.csv " +
                                    Quoted(kExample));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zodororov-replay: 1860 samples replayed, CSV written to replay.csv\n");
  const auto rows = ParseCsv(ReadFile(dir / "replay.csv"));

  std::ifstream example(kExample, std::ios::binary);
  series::Series data;
  std::string error;
  ASSERT_TRUE(series::ReadSeries(example, series::ReadOptions(), &data, &error)) << error;
  ASSERT_EQ(rows.size(), data.samples.size() + 1);
  ASSERT_EQ(rows[0].size(), 3u + 3u * ZODOROROV_OUTPUT_COUNT);
  EXPECT_EQ(rows[0][3], "h1_armed_up_sum");
  EXPECT_EQ(rows[0][10], "h1_idle_down_share");
  EXPECT_EQ(rows[0][26], "h3_idle_down_share");

  zodororov_handle model = Init(10, 3, 6, 4, 0, 3, 0, nullptr);
  ASSERT_NE(model, nullptr);
  TestParams tuned;
  tuned.ProbThreshold = 0.55;
  tuned.ScoreDecay = 1.5;
  tuned.SignalDecay = 1.25;
  tuned.MinHits = 2;
  tuned.DecayIdle = 1;
  ASSERT_EQ(SetQAVWith(model, tuned), 8);
  long nonzero_outputs = 0;
  for (size_t i = 0; i < data.samples.size(); ++i) {
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), rows[0].size()) << "row " << i;
    const int32_t result = Update(model, data.samples[i].time, data.samples[i].value, 1);
    ASSERT_EQ(row[0], std::to_string(data.samples[i].time));
    ASSERT_TRUE(SameBits(ToDouble(row[1]), data.samples[i].value)) << row[1];
    ASSERT_EQ(row[2], std::to_string(result)) << "row " << i;
    for (int h = 0; h < 3; ++h) {
      for (int type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
        const double expected = GetOutputs(model, type, h);
        const std::string& text = row[3 + h * ZODOROROV_OUTPUT_COUNT + type];
        ASSERT_TRUE(SameBits(ToDouble(text), expected))
            << "row " << i << " horizon " << h << " type " << type << ": " << text;
        if (expected != 0) ++nonzero_outputs;
      }
    }
  }
  DeInit(model);
  // The comparison means something only if the model produced signals.
  EXPECT_GT(nonzero_outputs, 1000);
}

TEST(ReplayCliTest, EveryKthRowAndStandardInput) {
  const fs::path dir = TestDir("every");
  const RunResult all = RunTool(dir, "--value-unit 10 < " + Quoted(kExample));
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const RunResult sparse = RunTool(dir, "--value-unit=10 --every 100 - < " + Quoted(kExample));
  ASSERT_EQ(sparse.exit_code, 0) << sparse.err;
  const auto full = ParseCsv(all.out);
  const auto some = ParseCsv(sparse.out);
  ASSERT_EQ(full.size(), 1861u);
  ASSERT_EQ(some.size(), 1u + 18u);
  EXPECT_EQ(some[0], full[0]);
  for (size_t k = 1; k < some.size(); ++k) EXPECT_EQ(some[k], full[k * 100]) << k;
  EXPECT_EQ(sparse.err, "");  // no progress bar without a terminal
}

// A run that stops on bad input leaves an existing state file as it was; with
// --skip-bad it learns from the good lines and saves.
TEST(ReplayCliTest, BadInputLeavesTheStateFileAlone) {
  const fs::path dir = TestDir("state");
  const std::string good = "t,v\n60,10\n120,12\n180,15\n240,11\n300,9\n360,14\n420,18\n";
  WriteFile(dir / "good.csv", good);
  const RunResult first = RunTool(dir, "--state-dir state good.csv --out first.csv");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto files = StateFiles(dir / "state");
  ASSERT_EQ(files.size(), 1u);
  const std::string saved = ReadFile(files[0]);
  ASSERT_FALSE(saved.empty());

  const std::string bad_files[] = {
      good + "480,1x\n",        // a bad number on the last line
      good + "2038-01-20,5\n",  // a stamp past the 32-bit range
      "t,v\n",                  // a header only
  };
  for (const std::string& bad : bad_files) {
    WriteFile(dir / "bad.csv", bad);
    const RunResult run = RunTool(dir, "--state-dir state bad.csv --out bad-out.csv");
    EXPECT_EQ(run.exit_code, 1) << bad;
    EXPECT_NE(run.err.find("the state file is untouched"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(files[0]), saved) << bad;
    EXPECT_FALSE(fs::exists(dir / "bad-out.csv"));
  }
  {
    WriteFile(dir / "bad.csv", good + "480,1x\n");
    const RunResult run = RunTool(dir, "--state-dir state bad.csv");
    EXPECT_NE(run.err.find("bad.csv: line 9: value '1x': not a number"), std::string::npos)
        << run.err;
  }

  WriteFile(dir / "skip.csv", good + "480,1x\n540,oops\n600,20\n");
  const RunResult skipped =
      RunTool(dir, "--state-dir state --skip-bad skip.csv --out skip-out.csv");
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("skipped 2 bad lines of 10 data lines"), std::string::npos)
      << skipped.err;
  EXPECT_EQ(ParseCsv(ReadFile(dir / "skip-out.csv")).size(), 1u + 8u);
  EXPECT_NE(ReadFile(files[0]), saved);
}

// The second run continues from the state that the first one saved.
TEST(ReplayCliTest, StateCarriesAcrossRuns) {
  const fs::path dir = TestDir("resume");
  std::ifstream example(kExample, std::ios::binary);
  std::string header, line, first_half = "", second_half = "";
  std::getline(example, header);
  for (int i = 0; std::getline(example, line); ++i)
    (i < 900 ? first_half : second_half) += line + "\n";
  WriteFile(dir / "a.csv", header + "\n" + first_half);
  WriteFile(dir / "b.csv", header + "\n" + second_half);
  const std::string options = "--value-unit 10 --state-dir state ";
  ASSERT_EQ(RunTool(dir, options + "a.csv --out a-out.csv").exit_code, 0);
  ASSERT_EQ(RunTool(dir, options + "b.csv --out b-out.csv").exit_code, 0);
  ASSERT_EQ(RunTool(dir, "--value-unit 10 " + Quoted(kExample) + " --out whole.csv").exit_code, 0);
  const auto resumed = ParseCsv(ReadFile(dir / "b-out.csv"));
  const auto whole = ParseCsv(ReadFile(dir / "whole.csv"));
  ASSERT_EQ(resumed.size() + 900, whole.size());
  // The filter window and the outputs are not saved, so rows may differ right
  // after the restart; the learned cells make the late rows agree.
  EXPECT_EQ(resumed.back(), whole.back());
  // A fresh instance on the second half alone does not get there.
  ASSERT_EQ(RunTool(dir, "--value-unit 10 b.csv --out fresh.csv").exit_code, 0);
  EXPECT_NE(ParseCsv(ReadFile(dir / "fresh.csv")).back(), whole.back());
}

// --restamp puts sample i at i x SECONDS, --time-offset shifts every stamp: a
// series stamped before 1970 (no cell arms at a time at or below 0) learns
// as the same samples stamped anew.
TEST(ReplayCliTest, RestampAndTimeOffsetStampTheSamplesAnew) {
  const fs::path dir = TestDir("restamp");
  std::string early, late;
  for (int i = 0; i < 400; ++i) {
    const std::string value = std::to_string(100 + (i % 7) * 3 - (i % 3));
    early += std::to_string(-662688000 + 86400 * i) + "," + value + "\n";
    late += std::to_string(1000 + 86400 * i) + "," + value + "\n";
  }
  WriteFile(dir / "early.csv", early);
  WriteFile(dir / "late.csv", late);
  const RunResult restamped = RunTool(dir, "--restamp 86400 --time-offset 1000 early.csv");
  const RunResult expected = RunTool(dir, "late.csv");
  ASSERT_EQ(restamped.exit_code, 0) << restamped.err;
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  EXPECT_EQ(restamped.out, expected.out);
  const RunResult shifted = RunTool(dir, "--time-offset -1000 late.csv");
  ASSERT_EQ(shifted.exit_code, 0) << shifted.err;
  EXPECT_EQ(ParseCsv(shifted.out)[1][0], "0");
  EXPECT_EQ(ParseCsv(shifted.out)[400][0], std::to_string(86400 * 399));
}

TEST(ReplayCliTest, CommandLineIsCheckedBeforeAnyWork) {
  const fs::path dir = TestDir("options");
  WriteFile(dir / "in.csv", "60,1\n120,2\n");
  const struct {
    const char* args;
    int exit_code;
    const char* message;
  } cases[] = {
      {"--bogus in.csv", 2, "unknown option '--bogus'"},
      {"-x in.csv", 2, "unknown option '-x'"},
      {"--value-unit abc in.csv", 2, "--value-unit: 'abc' is not a finite number"},
      {"--value-unit nan in.csv", 2, "--value-unit: 'nan' is not a finite number"},
      {"--value-unit 0 in.csv", 2, "--value-unit must exceed 1e-9"},
      {"--horizon-count 2.5 in.csv", 2, "--horizon-count: '2.5' is not a 32-bit integer"},
      {"--level-count 99999999999 in.csv", 2, "is not a 32-bit integer"},
      {"--every 0 in.csv", 2, "--every: '0'"},
      {"in.csv --out", 2, "--out needs a value"},
      {"--filter=1 in.csv", 2, "--filter takes no value"},
      {"--columns 1 in.csv", 2, "--columns: expected two columns"},
      {"in.csv other.csv", 2, "more than one input file"},
      {"missing.csv", 1, "cannot open 'missing.csv'"},
      {"--columns 1,Close in.csv", 1, "no header line"},
      {"--filter-window 1000001 in.csv", 2, "--filter-window 1000001 is above 1000000"},
      {"--restamp 0 in.csv", 2, "--restamp: '0' is not a whole number of seconds"},
      {"--restamp 60 --follow in.csv", 2, "--restamp and --time-offset cannot be used with"},
      {"--restamp 2147483647 --time-offset 1 in.csv", 1, "sample 2 would be stamped 2147483648"},
      {". ", 1, "cannot read '.': it is a directory"},
  };
  for (const auto& c : cases) {
    const RunResult run = RunTool(dir, std::string(c.args) + " --state-dir state");
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.args;
    EXPECT_FALSE(fs::exists(dir / "state")) << c.args << " created the state directory";
  }
}

TEST(ReplayCliTest, ClampedSizesAreReported) {
  const fs::path dir = TestDir("clamp");
  WriteFile(dir / "in.csv", "60,1\n120,2\n");
  const RunResult run =
      RunTool(dir, "--horizon-count 9 --pattern-length 1 --prob-threshold 1.5 in.csv");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("--horizon-count 9 is out of range; the library uses 4"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("--pattern-length 1 is out of range; the library uses 2"),
            std::string::npos);
  EXPECT_NE(run.err.find("--prob-threshold 1.5 is out of range; the library uses 1"),
            std::string::npos);
  const auto rows = ParseCsv(run.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].back(), "h4_idle_down_share");
}

TEST(ReplayCliTest, HelpAndVersion) {
  const fs::path dir = TestDir("help");
  const RunResult version = RunTool(dir, "--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("zodororov-replay ") + ZODOROROV_PROJECT_VERSION + "\n");
  const RunResult help = RunTool(dir, "--help");
  EXPECT_EQ(help.exit_code, 0);
  const RunResult short_help = RunTool(dir, "-h");
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(short_help.out, help.out);
  // Every Init and SetQAV argument has its option.
  for (const char* option :
       {"--value-unit",    "--horizon-count", "--level-count", "--pattern-length",
        "--filter-window", "--reset-on-load", "--state-dir",   "--prob-threshold",
        "--level-step",    "--level-offset",  "--arm-delay",   "--resolve-delay",
        "--score-decay",   "--signal-decay",  "--move-step",   "--min-hits",
        "--norm-mode",     "--decay-idle",    "--filter",      "--columns",
        "--every",         "--skip-bad",      "--quiet",       "--out"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

#ifndef _WIN32
// The state file in every case the tool must refuse: it stops with exit 1
// and a clear reason before any work, and touches nothing.
TEST(ReplayCliTest, StateProblemsStopTheRunBeforeAnyWork) {
  const fs::path dir = TestDir("state_checks");
  WriteFile(dir / "in.csv", "60,1\n120,2\n180,4\n");
  const std::string name = "QAV_285_16.txt";  // the default sizes: H 2, N 8, L 5
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // given the state directory
    const char* state_dir;                      // as given to --state-dir
    const char* message;
    bool needs_non_root;
  };
  const Case cases[] = {
      {"a file as the directory", [](const fs::path& d) { WriteFile(d, "x"); }, "sd",
       "cannot keep the state file in sd: Not a directory", false},
      {"a directory under a file", [](const fs::path& d) { WriteFile(d, "x"); }, "sd/sub",
       "cannot keep the state file in sd/sub: Not a directory", false},
      {"a directory as the state file",
       [&](const fs::path& d) { fs::create_directories(d / name); }, "sd",
       "is not a regular file; nothing was touched", false},
      {"a FIFO as the state file",
       [&](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_EQ(0, ::mkfifo((d / name).c_str(), 0666));
       },
       "sd", "is not a regular file; nothing was touched", false},
      {"an unreadable state file",
       [&](const fs::path& d) {
         fs::create_directories(d);
         WriteFile(d / name, "*HD*\r\n");
         fs::permissions(d / name, fs::perms::none);
       },
       "sd", "cannot replace the state file sd/QAV_285_16.txt: Permission denied", true},
      {"a directory that cannot be written",
       [&](const fs::path& d) {
         fs::create_directories(d);
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "sd", "cannot keep the state file in sd: Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && root) continue;  // permissions do not bind root
    std::error_code ignored;
    fs::permissions(dir / "sd", fs::perms::owner_all, ignored);
    fs::remove_all(dir / "sd");
    c.make(dir / "sd");
    const auto before =
        fs::exists(dir / "sd") && fs::is_directory(dir / "sd") ? StateFiles(dir / "sd").size() : 0;
    const RunResult run = RunTool(dir, std::string("--state-dir ") + c.state_dir + " in.csv");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "no work was done";
    if (fs::is_directory(dir / "sd")) {
      EXPECT_EQ(StateFiles(dir / "sd").size(), before);
    }
  }
  std::error_code ignored;
  fs::permissions(dir / "sd", fs::perms::owner_all, ignored);
}

// The tool says which state file it loaded and saved, or that it started
// fresh, or that the file held other sizes.
TEST(ReplayCliTest, StateFileIsNamedOnEveryRun) {
  const fs::path dir = TestDir("state_names");
  WriteFile(dir / "in.csv", "60,1\n120,2\n180,4\n");
  const std::string path = "sd/QAV_285_16.txt";
  const RunResult first = RunTool(dir, "--state-dir sd in.csv --out a.csv");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("no state file at " + path + " yet; starting fresh"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("saved the state file " + path), std::string::npos) << first.err;
  const RunResult second = RunTool(dir, "--state-dir sd in.csv --out b.csv");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("loaded the state file " + path), std::string::npos) << second.err;
  // A file of this name whose header gives other sizes loads nothing.
  std::string text = ReadFile(dir / path);
  text.replace(text.find("\r\n5\r\n"), 5, "\r\n4\r\n");
  WriteFile(dir / path, text);
  const RunResult other = RunTool(dir, "--state-dir sd in.csv --out c.csv");
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.err.find("the state file " + path + " holds other sizes ("),
            std::string::npos)
      << other.err;
}

// Every way a state file can be damaged, cut, unreadable, linked or named
// twice, one row each: the tool says what happened to which file, exits 1
// where the learned state was not written, and no byte of what the file held
// is lost (it stays, or it is kept aside as the tool says).
TEST(ReplayCliTest, StateFaultsAreToldAndNoLearningIsLost) {
  const fs::path dir = TestDir("state_faults");
  WriteFile(dir / "in.csv", "60,1\n120,2\n180,4\n240,3\n");
  const std::string name = "QAV_285_16.txt";
  ASSERT_EQ(RunTool(dir, "--state-dir learn in.csv --out learn.csv").exit_code, 0);
  const std::string learned = ReadFile(dir / "learn" / name);
  // Replaces line `line` (1-based) of a CR LF text.
  const auto with_line = [](std::string text, int line, const std::string& replacement) {
    size_t begin = 0;
    for (int i = 1; i < line; ++i) begin = text.find("\r\n", begin) + 2;
    return text.replace(begin, text.find("\r\n", begin) - begin, replacement);
  };
  const auto line_of = [](const std::string& text, int line) {
    size_t begin = 0;
    for (int i = 1; i < line; ++i) begin = text.find("\r\n", begin) + 2;
    return text.substr(begin, text.find("\r\n", begin) - begin);
  };
  struct Row {
    const char* what;
    std::function<void(const fs::path& sd)> make;  // the fixture in the state directory sd
    const char* args;                               // after --state-dir sd in.csv
    int exit_code;
    const char* message;
    bool kept;      // the file's bytes are kept aside, and the message says where
    bool replaced;  // the file at the state file's place (or its link's target) changes
  };
  const auto file = [&](const std::string& text) {
    return [&, text](const fs::path& sd) { WriteFile(sd / name, text); };
  };
  const Row rows[] = {
      {"a changed byte in the header", file(with_line(learned, 4, "x")), "--out o.csv", 0,
       "is damaged (line 4 does not read as a number); nothing was loaded", true, true},
      {"a line inserted in the body", file(with_line(learned, 9, "0\r\n" + line_of(learned, 9))),
       "--out o.csv", 0, "is damaged (line 13 is not the marker *PT*); each value was loaded", true,
       true},
      {"a marker changed", file(with_line(learned, 7, "*PX*")), "--out o.csv", 0,
       "is damaged (line 7 is not the marker *PP*)", true, true},
      {"a file of other sizes renamed by hand", file(with_line(learned, 5, "4")), "--out o.csv", 0,
       "holds other sizes", true, true},
      {"cut to half", file(learned.substr(0, learned.size() / 2)), "--out o.csv", 0,
       "is damaged (it ends early", true, true},
      {"a header line with a leading blank", file(with_line(learned, 4, " 8")), "--out o.csv", 0,
       "loaded the state file sd/QAV_285_16.txt", false, true},
      {"--out is the state file", file(learned), "--out sd/QAV_285_16.txt", 1, "is the state file",
       false, false},
      {"--out is the state file, spelt otherwise", file(learned), "--out ./sd/../sd/QAV_285_16.txt",
       1, "is the state file", false, false},
      {"--out is a hard link to the state file",
       [&](const fs::path& sd) {
         WriteFile(sd / name, learned);
         fs::create_hard_link(sd / name, sd.parent_path() / "other.csv");
       },
       "--out other.csv", 1, "is the state file", false, false},
      {"a link to nothing",
       [&](const fs::path& sd) { fs::create_symlink("/nonexistent/disk/state.txt", sd / name); },
       "--out o.csv", 1, "link to nothing", false, false},
      {"a link to a file on another disk",
       [&](const fs::path& sd) {
         WriteFile(sd.parent_path() / "disk.txt", learned);
         fs::create_symlink("../disk.txt", sd / name);
       },
       "--out o.csv", 0, "loaded the state file", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path sd = dir / "sd";
    fs::remove_all(sd);
    fs::remove(dir / "other.csv");
    fs::remove(dir / "disk.txt");
    fs::create_directories(sd);
    row.make(sd);
    const bool link = fs::is_symlink(sd / name);
    const fs::path target = link ? sd / fs::read_symlink(sd / name) : sd / name;
    const std::string before = fs::exists(target) ? ReadFile(target) : "";
    const RunResult run = RunTool(dir, std::string("--state-dir sd in.csv ") + row.args);
    EXPECT_EQ(row.exit_code, run.exit_code) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(row.message)) << run.err;
    EXPECT_EQ(link, fs::is_symlink(sd / name));
    std::vector<fs::path> kept;
    for (const fs::path& p : StateFiles(sd)) {
      if (p.filename().string().find(".damaged-") != std::string::npos) kept.push_back(p);
    }
    EXPECT_EQ(row.kept ? 1u : 0u, kept.size()) << run.err;
    if (row.kept && kept.size() == 1) {
      EXPECT_TRUE(before == ReadFile(kept[0])) << "the kept copy is the file";
      EXPECT_NE(std::string::npos, run.err.find("kept as sd/" + kept[0].filename().string()))
          << run.err;
    }
    EXPECT_EQ(row.replaced, fs::exists(target) && before != ReadFile(target)) << run.err;
    if (run.exit_code != 0) {
      EXPECT_EQ(std::string::npos, run.err.find("saved the state file")) << run.err;
    }
  }
}

// "\" separates directories as the library takes it: the tool names, creates
// and loads the file the library writes.
TEST(ReplayCliTest, ABackslashInTheStateDirectoryNamesTheLibrarysFile) {
  const fs::path dir = TestDir("state_backslash");
  WriteFile(dir / "in.csv", "60,1\n120,2\n180,4\n");
  const RunResult first = RunTool(dir, "--state-dir 'x\\y' in.csv --out a.csv");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("saved the state file x/y/QAV_285_16.txt"), std::string::npos)
      << first.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "x/y/QAV_285_16.txt"));
  EXPECT_FALSE(fs::exists(dir / "x\\y"));
  const RunResult second = RunTool(dir, "--state-dir 'x\\y' in.csv --out b.csv");
  EXPECT_NE(second.err.find("loaded the state file x/y/QAV_285_16.txt"), std::string::npos)
      << second.err;
}

// A damaged state file that cannot be kept aside (here another's link where
// the keepers' lock should be) stops the run before any work: the tool says
// so, writes no row, and the file stays as it was.
TEST(ReplayCliTest, ADamagedFileThatCannotBeKeptAsideStopsTheRun) {
  const fs::path dir = TestDir("state_unkept");
  WriteFile(dir / "in.csv", "60,1\n120,2\n180,4\n");
  ASSERT_EQ(RunTool(dir, "--state-dir sd in.csv --out a.csv").exit_code, 0);
  const fs::path state = dir / "sd/QAV_285_16.txt";
  const std::string damaged = ReadFile(state).substr(0, 200);
  WriteFile(state, damaged);
  fs::create_symlink("/nonexistent", dir / "sd/QAV_285_16.txt.keep-lock");
  const RunResult run = RunTool(dir, "--state-dir sd in.csv --out b.csv");
  EXPECT_EQ(1, run.exit_code) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("it could not be kept aside")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("nothing was touched")) << run.err;
  EXPECT_TRUE(!fs::exists(dir / "b.csv") || ReadFile(dir / "b.csv").empty()) << "rows written";
  EXPECT_TRUE(damaged == ReadFile(state));
}

// A file the shell gives as standard input or output is refused as one given
// by name: rows appended to the followed input were read back as samples
// without end, and --out over the input replaced it with the rows.
TEST(ReplayCliTest, StandardStreamsAreCheckedAsFilesByIdentity) {
  struct Case {
    const char* what;
    const char* redirected;  // arguments and redirections after the tool
    const char* message;
  };
  const Case cases[] = {
      {"--out over standard input", "--out in.csv < in.csv", "is the file given as standard input"},
      {"following into a link to standard input", "--follow --state-dir sd --out link.csv < in.csv",
       "is the file given as standard input"},
      {"standard output appended to the input", "in.csv >> in.csv",
       "standard output is the input file"},
      {"standard output appended to standard input",
       "--follow --skip-bad --state-dir sd < in.csv >> in.csv",
       "standard output is the file given as standard input"},
      {"standard output appended to the state file", "--state-dir sd < in.csv >> sd/QAV_285_16.txt",
       "standard output is the state file"},
      {"standard input from the state file", "--state-dir sd < sd/QAV_285_16.txt",
       "standard input is the state file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = TestDir("streams_" + std::to_string(&c - cases));
    const std::string input = "60,1\n120,2\n180,4\n";
    WriteFile(dir / "in.csv", input);
    fs::create_symlink("in.csv", dir / "link.csv");
    ASSERT_EQ(RunTool(dir, "--state-dir sd in.csv --out first.csv").exit_code, 0);
    const std::string state = ReadFile(dir / "sd/QAV_285_16.txt");
    const std::string command =
        "cd " + Quoted(dir.string()) + " && " + Quoted(kTool) + " " + c.redirected + " 2>err.txt";
    const testfiles::CommandEnd end = testfiles::RunCommand(command, std::chrono::seconds(5));
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 1);
    const std::string err = ReadFile(dir / "err.txt");
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_EQ(ReadFile(dir / "in.csv"), input);
    EXPECT_TRUE(ReadFile(dir / "sd/QAV_285_16.txt") == state);
  }
}

// Where the state file is a symbolic link, the library keeps copies beside
// the file it leads to, under that file's name: --out may not be one of
// those either (the rows replaced the kept copy's bytes).
TEST(ReplayCliTest, OutIsRefusedAsACopyKeptBesideALinkedStateFile) {
  const fs::path dir = TestDir("linked_state");
  WriteFile(dir / "in.csv", "60,1\n120,2\n180,4\n");
  ASSERT_EQ(RunTool(dir, "--state-dir other in.csv --out a.csv").exit_code, 0);
  std::string damaged = ReadFile(dir / "other/QAV_285_16.txt");
  const size_t sizes = damaged.find("\r\n2\r\n8\r\n5\r\n16\r\n");
  ASSERT_NE(std::string::npos, sizes);
  damaged[sizes + 5] = '9';  // other sizes: kept aside
  fs::remove(dir / "other/QAV_285_16.txt");
  WriteFile(dir / "other/real.txt", damaged);
  fs::create_directories(dir / "sd");
  fs::create_symlink("../other/real.txt", dir / "sd/QAV_285_16.txt");
  ASSERT_EQ(RunTool(dir, "--state-dir sd in.csv --out b.csv").exit_code, 0);
  fs::path kept;
  for (const auto& entry : fs::directory_iterator(dir / "other")) {
    if (entry.path().filename().string().rfind("real.txt.damaged-", 0) == 0) kept = entry.path();
  }
  ASSERT_FALSE(kept.empty());
  const RunResult run = RunTool(dir, "--state-dir sd in.csv --out " + Quoted(kept.string()));
  EXPECT_EQ(1, run.exit_code);
  EXPECT_NE(std::string::npos, run.err.find("is a kept copy of the state file")) << run.err;
  EXPECT_TRUE(ReadFile(kept) == damaged);
}

// A device error part way through the state file: the tool says so, saves
// nothing and exits 1; the file stays as it was.
TEST(ReplayCliTest, AReadErrorPartWayIsAnErrorAndTheFileStays) {
  const std::string shim = ZODOROROV_EIO_SHIM;
  if (shim.empty()) GTEST_SKIP() << "the read shim is built on Linux only";
  const fs::path dir = TestDir("state_eio");
  const std::string sizes = "--horizon-count 4 --level-count 32 --pattern-length 11 ";
  std::ifstream example(kExample, std::ios::binary);
  WriteFile(dir / "in.csv", std::string(std::istreambuf_iterator<char>(example), {}));
  ASSERT_EQ(RunTool(dir, sizes + "--value-unit 10 --state-dir sd in.csv --out a.csv").exit_code,
            0);
  const fs::path state = dir / "sd/QAV_43211_1024.txt";
  const std::string learned = ReadFile(state);
  ASSERT_GT(learned.size(), 2u << 20);
  ::setenv("LD_PRELOAD", shim.c_str(), 1);
  ::setenv("ZODOROROV_EIO_NAME", "/QAV_43211_1024.txt", 1);
  ::setenv("ZODOROROV_EIO_AFTER", "1048576", 1);
  // A sanitizer runtime would insist on coming first.
  ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  const RunResult run = RunTool(dir, sizes + "--value-unit 10 --state-dir sd in.csv --out b.csv");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("ZODOROROV_EIO_NAME");
  ::unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(1, run.exit_code) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("cannot read the state file sd/QAV_43211_1024.txt: " +
                                            std::string(std::strerror(EIO))))
      << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("loaded")) << run.err;
  EXPECT_TRUE(learned == ReadFile(state));
  EXPECT_EQ(1u, StateFiles(dir / "sd").size());
}

// A CSV that cannot be written in full keeps the learned state out of the
// state file; a save that fails is an error with its path, never exit 0.
TEST(ReplayCliTest, FailedWritesAreErrorsAndKeepTheStateFile) {
  const fs::path dir = TestDir("state_failures");
  std::ifstream example(kExample, std::ios::binary);
  WriteFile(dir / "in.csv", std::string(std::istreambuf_iterator<char>(example), {}));
  ASSERT_EQ(RunTool(dir, "--value-unit 10 --state-dir sd in.csv --out a.csv").exit_code, 0);
  const fs::path state = dir / "sd/QAV_285_16.txt";
  const std::string learned = ReadFile(state);

  if (fs::exists("/dev/full")) {
    const RunResult full = RunTool(dir, "--value-unit 10 --state-dir sd in.csv --out /dev/full");
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.err.find("writing '/dev/full' failed; the state file was not saved"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(ReadFile(state), learned);
  }

  // A device too small for the state file: every check passes, the save fails.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  RunResult big;
  {
    const testfiles::TmpfsMount small((dir / "small").string(), "size=64k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    big = RunTool(dir,
                  "--value-unit 10 --horizon-count 4 --level-count 32 --pattern-length 10 "
                  "--state-dir small in.csv --out b.csv");
  }
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_NE(big.err.find("cannot save the state file small/QAV_43210_512.txt: " +
                         std::string(std::strerror(ENOSPC))), std::string::npos)
      << big.err;
  EXPECT_EQ(big.err.find("saved the state file"), std::string::npos) << big.err;
}
#endif

// Smaller matters of the same kind: huge bad fields are cut in messages, and
// time stamps that go backwards or repeat are reported once.
TEST(ReplayCliTest, MessagesStayShortAndTimeOrderIsReported) {
  const fs::path dir = TestDir("messages");
  WriteFile(dir / "huge.csv", "60,1\n120," + std::string(2000000, '7') + "x\n");
  const RunResult huge = RunTool(dir, "huge.csv");
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_LT(huge.err.size(), 400u) << huge.err.substr(0, 400);
  EXPECT_NE(huge.err.find("(2000001 characters)"), std::string::npos) << huge.err.substr(0, 400);

  WriteFile(dir / "order.csv", "60,1\n120,2\n120,3\n60,4\n30,5\n");
  const RunResult order = RunTool(dir, "order.csv --out order-out.csv --quiet");
  EXPECT_EQ(order.exit_code, 0) << order.err;
  EXPECT_NE(order.err.find("time stamps repeat at sample 3"), std::string::npos) << order.err;
  EXPECT_EQ(order.err.find("warning"), order.err.rfind("warning")) << "warned more than once";
  EXPECT_EQ(ParseCsv(ReadFile(dir / "order-out.csv")).size(), 6u);
}

}  // namespace
