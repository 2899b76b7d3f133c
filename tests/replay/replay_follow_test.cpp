// zodororov-replay --follow run as a live user runs it: a child process that
// follows a file another writes, killed and restarted, rotated and truncated
// under, stopped during a save, and saving onto a full disk. Every wait on a
// file, pipe or child has a short limit of its own, after which the child is
// killed and the test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* const kTool = ZODOROROV_REPLAY_EXE;
constexpr int kWaitMs = 10000;  // the longest any single wait may take

using Clock = std::chrono::steady_clock;

// Polls until done() or the limit; true when done.
bool WaitUntil(const std::function<bool()>& done, int limit_ms = kWaitMs) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A child running the tool, with its standard output and error in files and
// its standard input from a pipe (when asked for) or /dev/null.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
        bool stdin_pipe = false) {
    std::vector<char*> argv;
    std::vector<std::string> words = {kTool};
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (stdin_pipe) {
      EXPECT_EQ(::pipe(pipe_fds), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
      posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
      posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, kTool, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_pipe) {
      ::close(pipe_fds[0]);
      stdin_ = pipe_fds[1];
    }
  }
  ~Child() {
    CloseStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Write(const std::string& text) {
    ASSERT_GE(stdin_, 0);
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Writes text to a child that may end before it reads it all (a refused
  // run): what it does not take is dropped.
  void Offer(const std::string& text) {
    ASSERT_GE(stdin_, 0);
    struct sigaction quiet {}, saved {};
    quiet.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &quiet, &saved);
    (void)!::write(stdin_, text.data(), text.size());
    ::sigaction(SIGPIPE, &saved, nullptr);
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int signal) { ::kill(pid_, signal); }

  // The exit status, or -1 (the child killed) when it has not ended in time;
  // 1000 + n when a signal n ended it.
  int Wait(int limit_ms = kWaitMs) {
    int status = 0;
    const bool ended = WaitUntil(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit_ms);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// The data lines of a CSV (the header left out).
std::vector<std::string> Rows(const fs::path& path) {
  std::vector<std::string> rows;
  std::istringstream in(testfiles::ReadFile(path.string()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("time,", 0) != 0) rows.push_back(line);
  }
  return rows;
}

size_t RowCount(const fs::path& path) { return Rows(path).size(); }

bool Contains(const fs::path& path, const std::string& text) {
  return testfiles::ReadFile(path.string()).find(text) != std::string::npos;
}

// A series with repeated time stamps and a few that go backwards, as a live
// feed may have them.
std::vector<std::string> SeriesLines(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  long long t = 1600000000;
  double v = 1000;
  for (int i = 0; i < count; ++i) {
    const int kind = static_cast<int>(rng() % 100);
    if (kind < 10) {
      // the same time stamp again
    } else if (kind < 12 && i > 0) {
      t -= 120;  // back in time: skipped, in every run alike
    } else {
      t += 60;
    }
    v += static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 100.0;
    char line[64];
    std::snprintf(line, sizeof line, "%lld,%.2f\n", t, v);
    lines.push_back(line);
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines, size_t from = 0, size_t to = SIZE_MAX) {
  std::string text;
  for (size_t i = from; i < lines.size() && i < to; ++i) text += lines[i];
  return text;
}

// Samples the tool learned from these lines: rows whose time goes back are skipped.
size_t LearnedCount(const std::vector<std::string>& lines) {
  size_t n = 0;
  long long last = LLONG_MIN;
  for (const std::string& line : lines) {
    const long long t = std::stoll(line);
    if (t < last) continue;
    last = t;
    ++n;
  }
  return n;
}

// "resuming after sample K" on a run's standard error, or 0 for a fresh start.
long long ResumedAfter(const fs::path& err) {
  static const std::string kResume = "resuming after sample ";
  const std::string text = testfiles::ReadFile(err.string());
  const size_t at = text.find(kResume);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + kResume.size()));
}

// A follow record without where its --out stood (that file's device, number
// and length, which differ from file to file); the rest is what any run writes.
std::string RecordOf(const fs::path& path) {
  std::string text = testfiles::ReadFile(path.string());
  const size_t at = text.find("\nout ");
  if (at == std::string::npos) return text;
  const size_t end = text.find('\n', at + 1);
  if (text.compare(at + 5, 4, "none") != 0) text.erase(at + 5, end - (at + 5));
  return text;
}

struct Paths {
  fs::path dir, input, state_dir;
  fs::path state() const { return state_dir / "QAV_285_16.txt"; }
  fs::path follow() const { return state_dir / "QAV_285_16.txt.follow"; }
};

Paths MakePaths(const std::string& dir) {
  Paths p;
  p.dir = dir;
  p.input = p.dir / "live.csv";
  p.state_dir = p.dir / "state";
  fs::create_directories(p.dir);
  testfiles::WriteFile(p.input.string(), "");
  return p;
}

std::vector<std::string> FollowArgs(const Paths& p, bool filter, const fs::path& out) {
  std::vector<std::string> args = {"--follow", "--value-unit", "2", "--state-dir",
                                   p.state_dir.string(), "--checkpoint-every", "13",
                                   "--out", out.string(), p.input.string()};
  if (filter) args.push_back("--filter");
  return args;
}

class KillRestartTest : public ::testing::TestWithParam<bool> {};

// A run killed at random moments 20 times and restarted each time ends with the
// same state file (and follow file) as a run never interrupted, with the same
// checkpoints, and writes the same rows once those a restart writes again are
// taken from the restart on.
TEST_P(KillRestartTest, EndsByteIdenticalToAnUninterruptedRun) {
  const bool filter = GetParam();
  const std::string root = testfiles::FreshTestDir("follow");
  const std::vector<std::string> lines = SeriesLines(700, filter ? 7 : 8);
  const size_t total = LearnedCount(lines);

  // The uninterrupted run, on the whole file.
  const Paths ref = MakePaths(root + "/ref");
  testfiles::WriteFile(ref.input.string(), Joined(lines));
  {
    Child child(FollowArgs(ref, filter, ref.dir / "out.csv"), ref.dir / "o", ref.dir / "err");
    ASSERT_TRUE(WaitUntil([&] { return RowCount(ref.dir / "out.csv") == total; }))
        << testfiles::ReadFile((ref.dir / "err").string());
    child.Signal(SIGTERM);
    ASSERT_EQ(child.Wait(), 128 + SIGTERM) << testfiles::ReadFile((ref.dir / "err").string());
  }

  // The same lines written in bursts while the follower is killed and restarted.
  const Paths run = MakePaths(root + "/run");
  std::mt19937 rng(filter ? 11 : 12);
  std::thread writer([&] {
    std::mt19937 wrng(filter ? 21 : 22);
    const std::string text = Joined(lines);
    size_t at = 0;
    while (at < text.size()) {
      // Bursts end anywhere, also inside a line.
      const size_t n = std::min(text.size() - at, static_cast<size_t>(1 + wrng() % 600));
      Append(run.input, text.substr(at, n));
      at += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + wrng() % 6));
    }
  });
  constexpr int kKills = 20;
  std::vector<std::string> rows;  // spliced by the restart rule
  int killed = 0;
  for (int i = 0; i <= kKills; ++i) {
    const fs::path out = run.dir / ("out" + std::to_string(i) + ".csv");
    const fs::path err = run.dir / ("err" + std::to_string(i));
    {
      Child child(FollowArgs(run, filter, out), run.dir / "o", err);
      if (i < kKills) {
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        child.Signal(SIGKILL);
        if (child.Wait() == 1000 + SIGKILL) ++killed;
      } else {
        writer.join();
        ASSERT_TRUE(WaitUntil([&] {
          return ResumedAfter(err) + static_cast<long long>(RowCount(out)) ==
                 static_cast<long long>(total);
        })) << testfiles::ReadFile(err.string());
        child.Signal(SIGTERM);
        ASSERT_EQ(child.Wait(), 128 + SIGTERM) << testfiles::ReadFile(err.string());
      }
    }
    const std::vector<std::string> got = Rows(out);
    if (got.empty()) continue;  // killed before its first row
    const long long resumed = ResumedAfter(err);
    ASSERT_LE(resumed, static_cast<long long>(rows.size())) << "run " << i;
    rows.resize(static_cast<size_t>(resumed));
    rows.insert(rows.end(), got.begin(), got.end());
  }
  EXPECT_EQ(killed, kKills);
  EXPECT_EQ(testfiles::ReadFile(run.state().string()), testfiles::ReadFile(ref.state().string()));
  EXPECT_EQ(RecordOf(run.follow()), RecordOf(ref.follow()));
  const std::vector<std::string> ref_rows = Rows(ref.dir / "out.csv");
  ASSERT_EQ(rows.size(), ref_rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], ref_rows[i]) << "row " << i;
  testfiles::RemoveTestDir(root);
}

INSTANTIATE_TEST_SUITE_P(Filter, KillRestartTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Median" : "Raw"; });

// A half-written line is waited for; a file renamed away and replaced, and one
// truncated, are followed from their new start with a note; the rows are those
// of a replay of the same lines.
TEST(FollowTest, RotationTruncationAndHalfLines) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  const std::vector<std::string> lines = SeriesLines(40, 3);
  std::vector<std::string> increasing;
  long long t = 1600000000;
  for (const std::string& line : lines) {
    t += 60;
    increasing.push_back(std::to_string(t) + line.substr(line.find(',')));
  }
  const fs::path out = p.dir / "out.csv";
  const fs::path err = p.dir / "err";
  Child child({"--follow", "--value-unit", "2", p.input.string()}, out, err);
  const auto rows_are = [&](size_t n) { return WaitUntil([&] { return RowCount(out) == n; }); };

  Append(p.input, "time,value\n" + Joined(increasing, 0, 10));
  ASSERT_TRUE(rows_are(10));
  const std::string half = increasing[10].substr(0, increasing[10].size() - 3);
  Append(p.input, half);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(RowCount(out), 10u) << "a line without its end was taken";
  Append(p.input, increasing[10].substr(half.size()));
  ASSERT_TRUE(rows_are(11));

  fs::rename(p.input, p.dir / "live.csv.1");
  testfiles::WriteFile(p.input.string(), "time,value\n" + Joined(increasing, 11, 20));
  ASSERT_TRUE(rows_are(20)) << testfiles::ReadFile(err.string());
  EXPECT_TRUE(Contains(err, "was replaced (rotated)"));

  { std::ofstream truncate(p.input, std::ios::binary | std::ios::trunc); }
  ASSERT_TRUE(WaitUntil([&] { return Contains(err, "was truncated"); }))
      << testfiles::ReadFile(err.string());
  Append(p.input, Joined(increasing, 20, 40));
  ASSERT_TRUE(rows_are(40)) << testfiles::ReadFile(err.string());

  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 128 + SIGINT);

  // The same 40 rows as a replay of the finished series (no checkpoints here).
  testfiles::WriteFile((p.dir / "all.csv").string(), Joined(increasing));
  {
    Child replay({"--value-unit", "2", "--out", (p.dir / "replay.csv").string(),
                  (p.dir / "all.csv").string()},
                 p.dir / "o", p.dir / "e");
    ASSERT_EQ(replay.Wait(), 0);
  }
  EXPECT_EQ(Rows(out), Rows(p.dir / "replay.csv"));
  testfiles::RemoveTestDir(root);
}

// A file that is not there yet is waited for, as tail -F waits for it, and the
// tool says so once (a mistyped path would otherwise wait in silence).
TEST(FollowTest, AFileNotThereYetIsWaitedFor) {
  const std::string root = testfiles::FreshTestDir("follow");
  const fs::path input = fs::path(root) / "later.csv";
  const fs::path out = fs::path(root) / "out.csv";
  Child child({"--follow", "--value-unit", "2", input.string()}, out, fs::path(root) / "err");
  ASSERT_TRUE(WaitUntil([&] { return RowCount(out) == 0 && fs::exists(out); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Append(input, "1600000000,100\n1600000060,101\n");
  EXPECT_TRUE(WaitUntil([&] { return RowCount(out) == 2; }));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  const std::string err = testfiles::ReadFile((fs::path(root) / "err").string());
  const std::string waiting = "'" + input.string() + "' does not exist yet: waiting for it";
  const size_t at = err.find(waiting);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(waiting, at + 1), std::string::npos) << err;
  testfiles::RemoveTestDir(root);
}

// Standard input: each row comes out while the pipe is still open, the end of
// the pipe ends the run with exit 0, and an unfinished last line is not taken.
TEST(FollowTest, StandardInputRowsComeAtOnce) {
  const std::string root = testfiles::FreshTestDir("follow");
  const fs::path out = fs::path(root) / "out.csv";
  const fs::path err = fs::path(root) / "err";
  Child child({"--follow", "--value-unit", "2", "-"}, out, err, true);
  child.Write("1600000000,100\n");
  ASSERT_TRUE(WaitUntil([&] { return RowCount(out) == 1; }));
  child.Write("1600000060,101\n1600000120,10");
  ASSERT_TRUE(WaitUntil([&] { return RowCount(out) == 2; }));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0) << testfiles::ReadFile(err.string());
  EXPECT_EQ(RowCount(out), 2u);
  EXPECT_TRUE(Contains(err, "unfinished last line ('1600000120,10') was not taken"))
      << testfiles::ReadFile(err.string());
  testfiles::RemoveTestDir(root);
}

// Lines in the state file, for these sizes.
size_t StateLines(int h, int n, int l) {
  const size_t p = size_t{1} << (l - 1);
  return 7 + static_cast<size_t>(n) * (l + 3) + static_cast<size_t>(h) * p * (6 * n + 3);
}

size_t LineCount(const fs::path& path) {
  const std::string text = testfiles::ReadFile(path.string());
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A temporary file in dir: any (".tmp"), or the state file's own (".tmp.").
bool TempFileIn(const fs::path& dir, const char* mark = ".tmp") {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().find(mark) != std::string::npos) return true;
  }
  return false;
}

// SIGTERM while a checkpoint is being written: the save runs to its end, the
// state file is whole and holds every sample, and the exit status says that a
// signal stopped a run that saved everything. A restart learns nothing again.
TEST(FollowTest, StopDuringACheckpointLeavesTheFileWhole) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  // Large enough that a save takes a while.
  const std::vector<std::string> sizes = {"--horizon-count", "4", "--level-count", "32",
                                          "--pattern-length", "11"};
  const fs::path state = p.state_dir / "QAV_43211_1024.txt";
  std::vector<std::string> args = {"--follow",     "--value-unit",       "2",
                                   "--state-dir",  p.state_dir.string(), "--checkpoint-every",
                                   "1",            "--out",              (p.dir / "out.csv").string(),
                                   p.input.string()};
  args.insert(args.end(), sizes.begin(), sizes.end());
  const fs::path err = p.dir / "err";
  const std::vector<std::string> lines = SeriesLines(3, 5);
  bool caught = false;
  {
    Child child(args, p.dir / "o", err);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(state); })) << testfiles::ReadFile(err.string());
    Append(p.input, "1600000000,100\n1600000060,104\n");
    caught = WaitUntil([&] { return TempFileIn(p.state_dir, ".tmp."); }, 3000);
    if (!caught) {
      ASSERT_TRUE(WaitUntil([&] { return RowCount(p.dir / "out.csv") == 2; }));
    }
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 128 + SIGTERM) << testfiles::ReadFile(err.string());
  }
  if (!caught) std::printf("note: the save had ended before SIGTERM was sent\n");
  EXPECT_FALSE(TempFileIn(p.state_dir));
  EXPECT_EQ(LineCount(state), StateLines(4, 32, 11));
  EXPECT_EQ(testfiles::ReadFile(state.string()).substr(0, 18), "*HD*\r\n1600000060\r\n");
  EXPECT_TRUE(Contains(err, "stopped by SIGTERM: 2 samples learned"));

  // A restart skips both rows and learns the third.
  Append(p.input, "1600000120,103\n");
  {
    Child child(args, p.dir / "o", err);
    ASSERT_TRUE(WaitUntil([&] { return RowCount(p.dir / "out.csv") == 3; }))
        << testfiles::ReadFile(err.string());
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  }
  EXPECT_TRUE(Contains(err, "resuming after sample 2"));
  EXPECT_TRUE(Contains(err, "1 samples learned in this run (3 in all), 2 rows skipped"))
      << testfiles::ReadFile(err.string());
  testfiles::RemoveTestDir(root);
}

// A checkpoint on a full disk says at once which file and why, is tried again
// at the next checkpoint, and a run whose last save failed never exits 0.
TEST(FollowTest, CheckpointOnAFullDiskIsReportedAndRetried) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  const testfiles::TmpfsMount small(p.state_dir.string(), "size=64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const fs::path out = p.dir / "out.csv";
  const fs::path err = p.dir / "err";
  const fs::path filler = p.state_dir / "filler";
  std::vector<std::string> args = {"--follow",    "--value-unit",       "2",
                                   "--state-dir", p.state_dir.string(), "--checkpoint-every",
                                   "2",           "--out",              out.string(),
                                   "-"};
  Child child(args, p.dir / "o", err, true);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(p.state()); })) << testfiles::ReadFile(err.string());
  {
    // Fill the disk to the last byte.
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  child.Write("1600000000,100\n1600000060,104\n");
  ASSERT_TRUE(WaitUntil([&] { return Contains(err, "tried again at the next checkpoint"); }))
      << testfiles::ReadFile(err.string());
  EXPECT_TRUE(Contains(err, p.state_dir.string())) << testfiles::ReadFile(err.string());
  EXPECT_TRUE(Contains(err, "No space left on device") || Contains(err, "full"))
      << testfiles::ReadFile(err.string());
  EXPECT_EQ(RowCount(out), 2u);

  // Room again: the next checkpoint saves.
  fs::remove(filler);
  child.Write("1600000120,103\n1600000180,101\n");
  ASSERT_TRUE(WaitUntil([&] { return Contains(p.follow(), "learned 4\n"); }))
      << testfiles::ReadFile(err.string());

  // Full again, and the input ends: the final save fails, and so does the run.
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  child.Write("1600000240,99\n");
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_TRUE(Contains(err, "THE LAST SAVE FAILED")) << testfiles::ReadFile(err.string());
  EXPECT_EQ(testfiles::ReadFile(p.state().string()).substr(0, 18), "*HD*\r\n1600000180\r\n");
}

// A crash after the state file was saved and before the follow file was renamed
// into place: the restart resumes exactly and finishes the rename first, so
// that its own next checkpoint cannot write over the only matching follow file.
TEST(FollowTest, ACheckpointCutAfterTheSaveIsFinishedAtRestart) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  const std::vector<std::string> lines = SeriesLines(60, 9);
  const std::vector<std::string> args = {"--follow", "--value-unit", "2", "--filter",
                                         "--state-dir", p.state_dir.string(),
                                         "--checkpoint-every", "10", "-"};
  const auto run = [&](size_t count) {
    Child child(args, p.dir / "o", p.dir / "err", true);
    child.Write(Joined(lines, 0, count));
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0) << testfiles::ReadFile((p.dir / "err").string());
  };
  run(20);
  const std::string early = testfiles::ReadFile(p.follow().string());
  run(40);
  const std::string late = testfiles::ReadFile(p.follow().string());
  ASSERT_NE(early, late);
  // As the crash leaves it: the new state file, the old follow file, and the
  // new one still under its temporary name.
  fs::rename(p.follow(), p.state_dir / "QAV_285_16.txt.follow.next");
  testfiles::WriteFile(p.follow().string(), early);
  const std::string state = testfiles::ReadFile(p.state().string());

  Child child(args, p.dir / "o", p.dir / "err", true);
  ASSERT_TRUE(WaitUntil([&] { return Contains(p.dir / "err", "resuming after sample"); }));
  EXPECT_TRUE(Contains(p.dir / "err", "resuming after sample " + std::to_string(LearnedCount(
                                          std::vector<std::string>(lines.begin(), lines.begin() + 40)))))
      << testfiles::ReadFile((p.dir / "err").string());
  EXPECT_EQ(testfiles::ReadFile(p.follow().string()), late);
  EXPECT_FALSE(fs::exists(p.state_dir / "QAV_285_16.txt.follow.next"));
  EXPECT_EQ(testfiles::ReadFile(p.state().string()), state);
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  testfiles::RemoveTestDir(root);
}

// --checkpoint-seconds saves a while after something new was learned, also
// when no further row comes, and not again while nothing new is learned.
TEST(FollowTest, CheckpointSecondsSavesWhenIdle) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  Child child({"--follow", "--value-unit", "2", "--state-dir", p.state_dir.string(),
               "--checkpoint-seconds", "0.2", p.input.string()},
              p.dir / "o", p.dir / "err");
  Append(p.input, "1600000000,100\n1600000060,101\n");
  ASSERT_TRUE(WaitUntil([&] { return Contains(p.follow(), "learned 2\n"); }))
      << testfiles::ReadFile((p.dir / "err").string());
  EXPECT_EQ(testfiles::ReadFile(p.state().string()).substr(0, 18), "*HD*\r\n1600000060\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.Signal(SIGHUP);
  EXPECT_EQ(child.Wait(), 128 + SIGHUP);
  EXPECT_TRUE(Contains(p.dir / "err", "stopped by SIGHUP: 2 samples learned in this run, 1 saves"))
      << testfiles::ReadFile((p.dir / "err").string());
  testfiles::RemoveTestDir(root);
}

// Two runs following into one state file would each learn what the other
// saved: the second is refused before it touches anything, and once the first
// has ended (killed, even) the state file is free again.
TEST(FollowTest, TwoRunsCannotFollowIntoOneStateFile) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  const std::vector<std::string> args = {"--follow", "--value-unit", "2", "--state-dir",
                                         p.state_dir.string(), p.input.string()};
  Child first(args, p.dir / "o1", p.dir / "err1");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(p.state()); }));
  Append(p.input, "1600000000,100\n");
  ASSERT_TRUE(WaitUntil([&] { return RowCount(p.dir / "o1") == 1; }));
  {
    Child second(args, p.dir / "o2", p.dir / "err2");
    EXPECT_EQ(second.Wait(), 1);
  }
  EXPECT_TRUE(Contains(p.dir / "err2", "another follow run is using the state file"))
      << testfiles::ReadFile((p.dir / "err2").string());
  EXPECT_TRUE(Contains(p.dir / "err2", "the state file is untouched"));
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Wait(), 1000 + SIGKILL);
  {
    Child third(args, p.dir / "o3", p.dir / "err3");
    Append(p.input, "1600000060,101\n");
    ASSERT_TRUE(WaitUntil([&] { return RowCount(p.dir / "o3") == 2; }))
        << testfiles::ReadFile((p.dir / "err3").string());
    third.Signal(SIGTERM);
    EXPECT_EQ(third.Wait(), 128 + SIGTERM);
  }
  testfiles::RemoveTestDir(root);
}

// A bad line stops a follow run as it stops a replay, after a final save of
// what was learned before it; with --skip-bad it is reported and counted, and
// the run goes on.
TEST(FollowTest, BadLinesStopOrAreSkipped) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  const std::string text = "time,value\n1600000000,100\n1600000060,abc\n1600000120,102\n";
  {
    Child child({"--follow", "--value-unit", "2", "--state-dir", p.state_dir.string(), "-"},
                p.dir / "o", p.dir / "err", true);
    child.Write(text);
    EXPECT_EQ(child.Wait(), 1);
  }
  EXPECT_TRUE(Contains(p.dir / "err", "line 3: value 'abc': not a number"))
      << testfiles::ReadFile((p.dir / "err").string());
  EXPECT_EQ(RowCount(p.dir / "o"), 1u);
  EXPECT_TRUE(Contains(p.follow(), "learned 1\n"));
  {
    Child child({"--follow", "--value-unit", "2", "--skip-bad", "--state-dir",
                 p.state_dir.string(), "-"},
                p.dir / "o", p.dir / "err", true);
    child.Write(text);
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 0) << testfiles::ReadFile((p.dir / "err").string());
  }
  EXPECT_TRUE(Contains(p.dir / "err", "skipped line 3: value 'abc'"));
  EXPECT_TRUE(Contains(p.dir / "err", "1 samples learned in this run (2 in all), 1 rows skipped "
                                      "as learned before, 1 bad lines skipped"))
      << testfiles::ReadFile((p.dir / "err").string());
  testfiles::RemoveTestDir(root);
}

// A state file cut short loads only in part: a follow run does not go on
// from that (it would learn some samples twice and lose others), says so,
// and leaves the file as it is.
TEST(FollowTest, ADamagedStateFileIsNotResumedFrom) {
  const std::string root = testfiles::FreshTestDir("follow");
  const Paths p = MakePaths(root);
  const std::vector<std::string> args = {"--follow", "--value-unit", "2", "--state-dir",
                                         p.state_dir.string(), "--checkpoint-every", "5", "-"};
  const std::string text = Joined(SeriesLines(20, 2));
  {
    Child child(args, p.dir / "o", p.dir / "err", true);
    child.Write(text);
    child.CloseStdin();
    ASSERT_EQ(child.Wait(), 0) << testfiles::ReadFile((p.dir / "err").string());
  }
  const std::string cut = testfiles::ReadFile(p.state().string()).substr(0, 3000);
  testfiles::WriteFile(p.state().string(), cut);
  {
    // Refused at its start, the run may end before it reads a byte.
    Child child(args, p.dir / "o", p.dir / "err", true);
    child.Offer(text);
    child.CloseStdin();
    EXPECT_EQ(child.Wait(), 1);
  }
  EXPECT_TRUE(Contains(p.dir / "err", "resumes only from a whole state file"))
      << testfiles::ReadFile((p.dir / "err").string());
  EXPECT_EQ(testfiles::ReadFile(p.state().string()), cut);
  EXPECT_EQ(RowCount(p.dir / "o"), 0u);
  testfiles::RemoveTestDir(root);
}

// Every two samples share a time stamp: a checkpoint falls between the two
// rows of a pair as often as after them.
std::string PairedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::to_string(1600000000 + 60 * (i / 2)) + "," + std::to_string(100 + (i * 37) % 23) +
            "." + std::to_string(i % 10) + "\n";
  }
  return text;
}

// One follow run over text through standard input, which then ends; the
// exit status (1000 + n when signal n ended it).
int FollowText(const std::vector<std::string>& args, const std::string& text, const fs::path& dir,
               const std::string& name) {
  Child child(args, dir / (name + ".o"), dir / (name + ".err"), true);
  child.Offer(text);
  child.CloseStdin();
  return child.Wait();
}

std::vector<std::string> CheckpointEachArgs(const Paths& p, const fs::path& out) {
  return {"--follow", "--value-unit", "2", "--filter", "--state-dir", p.state_dir.string(),
          "--checkpoint-every", "1", "--out", out.string(), "-"};
}

// A crash at every moment a checkpoint's writes can leave behind (before and
// after each rename: the record written as .next, the state file saved, the
// record put in place, and the fresh file at the start), with every two
// samples at one time stamp and a checkpoint after every sample: the restart
// ends with the state file, the record and the rows of a run never
// interrupted, and no run writes a row that one never wrote.
TEST(FollowTest, AKillAtEveryWritePointOfACheckpointResumesExactly) {
  const std::string shim = ZODOROROV_KILL_SHIM;
  if (shim.empty()) GTEST_SKIP() << "no kill shim on this system";
  const std::string root = testfiles::FreshTestDir("follow");
  const std::string text = PairedLines(10);
  const Paths ref = MakePaths(root + "/ref");
  ASSERT_EQ(FollowText(CheckpointEachArgs(ref, ref.dir / "out.csv"), text, ref.dir, "run"), 0)
      << testfiles::ReadFile((ref.dir / "run.err").string());
  const std::vector<std::string> ref_rows = Rows(ref.dir / "out.csv");
  ASSERT_EQ(ref_rows.size(), 10u);
  const std::string ref_state = testfiles::ReadFile(ref.state().string());
  const std::string ref_record = RecordOf(ref.follow());
  const std::string ref_out = testfiles::ReadFile((ref.dir / "out.csv").string());

  int kills = 0;
  for (const char* when : {"before", "after"}) {
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::string(when) + " rename " + std::to_string(at));
      const Paths p = MakePaths(root + "/" + when + std::to_string(at));
      const fs::path out = p.dir / "out.csv";
      ::setenv("LD_PRELOAD", shim.c_str(), 1);
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
      ::setenv("ZODOROROV_KILL_RENAME", std::to_string(at).c_str(), 1);
      ::setenv("ZODOROROV_KILL_WHEN", when, 1);
      const int first = FollowText(CheckpointEachArgs(p, out), text, p.dir, "run1");
      ::unsetenv("LD_PRELOAD");
      ::unsetenv("ZODOROROV_KILL_RENAME");
      ::unsetenv("ZODOROROV_KILL_WHEN");
      if (first == 0) break;  // a run makes fewer renames
      ASSERT_EQ(first, 1000 + SIGKILL) << testfiles::ReadFile((p.dir / "run1.err").string());
      ++kills;
      // Whatever the killed run wrote is the start of the reference's rows.
      const std::string killed_out = testfiles::ReadFile(out.string());
      ASSERT_LE(killed_out.size(), ref_out.size());
      EXPECT_EQ(killed_out, ref_out.substr(0, killed_out.size()));
      // The restart appends to the same --out and ends as the reference.
      ASSERT_EQ(FollowText(CheckpointEachArgs(p, out), text, p.dir, "run2"), 0)
          << testfiles::ReadFile((p.dir / "run2.err").string());
      EXPECT_EQ(testfiles::ReadFile(p.state().string()), ref_state);
      EXPECT_EQ(RecordOf(p.follow()), ref_record);
      EXPECT_EQ(testfiles::ReadFile(out.string()), ref_out);
    }
  }
  EXPECT_GE(kills, 30);
  std::printf("note: %d kills at the write points of a checkpoint\n", kills);
  testfiles::RemoveTestDir(root);
}

// Only the rows a run wrote are cut: a file with the recorded --out's number
// but other bytes (one made after that file was removed, which the system
// may give the same number; here the file rewritten in place) is left whole.
TEST(FollowTest, AnOutputWithTheRecordedNumberButOtherBytesIsNotCut) {
  const std::string shim = ZODOROROV_KILL_SHIM;
  if (shim.empty()) GTEST_SKIP() << "no kill shim on this system";
  const std::string root = testfiles::FreshTestDir("follow");
  const std::string text = PairedLines(10);
  const Paths p = MakePaths(root + "/p");
  const fs::path out = p.dir / "out.csv";
  ::setenv("LD_PRELOAD", shim.c_str(), 1);
  ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  ::setenv("ZODOROROV_KILL_RENAME", "5", 1);
  ::setenv("ZODOROROV_KILL_WHEN", "after", 1);
  const int first = FollowText(CheckpointEachArgs(p, out), text, p.dir, "run1");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("ZODOROROV_KILL_RENAME");
  ::unsetenv("ZODOROROV_KILL_WHEN");
  ASSERT_EQ(first, 1000 + SIGKILL);
  const std::string mine = std::string(4000, 'x') + "\n";
  testfiles::WriteFile(out.string(), mine);
  ASSERT_EQ(FollowText(CheckpointEachArgs(p, out), text, p.dir, "run2"), 0);
  EXPECT_TRUE(Contains(p.dir / "run2.err", "is not the file whose rows the follow record counts"))
      << testfiles::ReadFile((p.dir / "run2.err").string());
  EXPECT_EQ(testfiles::ReadFile(out.string()).substr(0, mine.size()), mine);
  testfiles::RemoveTestDir(root);
}

// A state file with learned samples that no follow record places in the
// input is not followed into: the run learns nothing, leaves the file as it
// is and names the two ways forward, which then work.
TEST(FollowTest, AStateNoRecordMatchesIsRefusedWithTheWaysForward) {
  const std::string root = testfiles::FreshTestDir("follow");
  const std::string text = PairedLines(12);
  const Paths base = MakePaths(root + "/base");
  const auto args = [](const Paths& p, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--follow", "--value-unit", "2", "--state-dir",
                                  p.state_dir.string(), "--checkpoint-every", "4", "-"};
    a.insert(a.end() - 1, extra.begin(), extra.end());
    return a;
  };
  ASSERT_EQ(FollowText(args(base, {}), text, base.dir, "run"), 0);
  const std::string state = testfiles::ReadFile(base.state().string());
  const std::string record = testfiles::ReadFile(base.follow().string());
  const std::string last_time = std::to_string(1600000000 + 60 * 5);
  std::string header_zero = state;
  header_zero.replace(header_zero.find("\r\n") + 2, last_time.size(), "0");

  struct Case {
    const char* name;
    bool keep_record;
    std::string state_text, record_text;
    std::vector<std::string> extra;
    const char* message;
    std::string header_time;  // as the message gives the state file's header, and what follows
  };
  const Case cases[] = {
      {"no record", false, state, "", {}, "has no follow record", last_time + ")"},
      // What a host's save of the file wrote before: the header's time 0.
      {"header rewritten", true, header_zero, record, {}, "belongs to other bytes", "0,"},
      {"old record", true, state,
       "zodororov-replay follow 1\nstate-time " + last_time + "\nsizes 2 8 5 16 5\nlearned 12\n"
       "at-time 2\nwindow 0\nend\n", {}, "older version", last_time + ","},
      {"other filter window", true, state, record, {"--filter-window", "7"},
       "is for the sizes and filter window", last_time + ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Paths p = MakePaths(root + "/" + c.name);
    fs::create_directories(p.state_dir);
    testfiles::WriteFile(p.state().string(), c.state_text);
    if (c.keep_record) testfiles::WriteFile(p.follow().string(), c.record_text);
    EXPECT_EQ(FollowText(args(p, c.extra), text, p.dir, "run"), 1);
    const std::string err = testfiles::ReadFile((p.dir / "run.err").string());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("its header says " + c.header_time), std::string::npos) << err;
    EXPECT_NE(err.find("--resume-after TIME"), std::string::npos) << err;
    EXPECT_NE(err.find("--from-start"), std::string::npos) << err;
    EXPECT_EQ(RowCount(p.dir / "run.o"), 0u);
    EXPECT_EQ(testfiles::ReadFile(p.state().string()), c.state_text);
  }

  // The ways forward, from the state without its record: the rows up to its
  // last time taken as learned (and two new ones learned), or all learned again.
  const Paths p = MakePaths(root + "/forward");
  fs::create_directories(p.state_dir);
  testfiles::WriteFile(p.state().string(), state);
  const std::string more = text + "1600000360,101.5\n1600000420,99\n";
  EXPECT_EQ(FollowText(args(p, {"--resume-after", last_time}), more, p.dir, "after"), 0);
  EXPECT_EQ(RowCount(p.dir / "after.o"), 2u) << testfiles::ReadFile((p.dir / "after.err").string());
  EXPECT_TRUE(Contains(p.dir / "after.err", "12 rows skipped as learned before"))
      << testfiles::ReadFile((p.dir / "after.err").string());
  const std::string state_after = testfiles::ReadFile(p.state().string());
  // Killed once its start's record is in place, before any checkpoint, such
  // a run is taken up where it began: the rows up to that time skipped, both
  // rows at it included, and only the new ones learned.
  const std::string shim = ZODOROROV_KILL_SHIM;
  if (!shim.empty()) {
    const Paths killed = MakePaths(root + "/killed");
    fs::create_directories(killed.state_dir);
    testfiles::WriteFile(killed.state().string(), state);
    ::setenv("LD_PRELOAD", shim.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    ::setenv("ZODOROROV_KILL_RENAME", "1", 1);
    ::setenv("ZODOROROV_KILL_WHEN", "after", 1);
    const int first =
        FollowText(args(killed, {"--resume-after", last_time}), more, killed.dir, "killed");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("ZODOROROV_KILL_RENAME");
    ::unsetenv("ZODOROROV_KILL_WHEN");
    ASSERT_EQ(first, 1000 + SIGKILL);
    EXPECT_EQ(FollowText(args(killed, {}), more, killed.dir, "restart"), 0);
    EXPECT_EQ(RowCount(killed.dir / "restart.o"), 2u)
        << testfiles::ReadFile((killed.dir / "restart.err").string());
    EXPECT_TRUE(testfiles::ReadFile(killed.state().string()) == state_after);
  }
  EXPECT_EQ(FollowText(args(p, {}), more, p.dir, "record"), 0)
      << testfiles::ReadFile((p.dir / "record.err").string());
  EXPECT_EQ(RowCount(p.dir / "record.o"), 0u);
  EXPECT_EQ(FollowText(args(p, {"--from-start"}), more, p.dir, "start"), 0);
  EXPECT_EQ(RowCount(p.dir / "start.o"), 14u);
  testfiles::RemoveTestDir(root);
}

// --out may be no file that holds what a run keeps, nor the input, however
// it is reached (by its name, a hard link, a symbolic link): refused before
// anything is touched. A symbolic --out to a file of its own is written
// through and stays a link.
TEST(FollowTest, OutputsAreRefusedByIdentity) {
  const std::string root = testfiles::FreshTestDir("follow");
  const std::string text = PairedLines(6);
  struct Case {
    const char* what;
    const char* target;  // in the state directory, or "input"
    const char* how;     // "name", "hard" or "soft"
    const char* message;
  };
  const Case cases[] = {
      {"the state file by a hard link", "QAV_285_16.txt", "hard", "is the state file"},
      {"the state file by a symbolic link", "QAV_285_16.txt", "soft", "is the state file"},
      {"the follow record by its name", "QAV_285_16.txt.follow", "name", "is the follow record"},
      {"the follow record by a hard link", "QAV_285_16.txt.follow", "hard",
       "is the follow record"},
      {"the follow record by a symbolic link", "QAV_285_16.txt.follow", "soft",
       "is the follow record"},
      {"the next record, not there yet", "QAV_285_16.txt.follow.next", "name",
       "is the follow record's next copy"},
      {"the follow lock", "QAV_285_16.txt.follow.lock", "soft", "is the follow lock"},
      {"a kept copy", "QAV_285_16.txt.damaged-1-20270101T000000Z", "hard",
       "is a kept copy of the state file"},
      {"the input", "input", "soft", "is the input file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Paths p = MakePaths(root + "/" + std::to_string(&c - cases));
    const std::vector<std::string> run = {"--follow", "--value-unit", "2", "--state-dir",
                                          p.state_dir.string(), "--checkpoint-every", "2", "-"};
    ASSERT_EQ(FollowText(run, text, p.dir, "first"), 0);
    testfiles::WriteFile((p.state_dir / "QAV_285_16.txt.damaged-1-20270101T000000Z").string(),
                         "kept\n");
    testfiles::WriteFile(p.input.string(), text);
    const fs::path target =
        std::string(c.target) == "input" ? p.input : p.state_dir / c.target;
    fs::path out = target;
    if (std::string(c.how) == "hard") {
      out = p.dir / "alias.csv";
      fs::create_hard_link(target, out);
    } else if (std::string(c.how) == "soft") {
      out = p.dir / "alias.csv";
      fs::create_symlink(target, out);
    }
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(p.state_dir)) {
      before[entry.path().string()] = testfiles::ReadFile(entry.path().string());
    }
    std::vector<std::string> args = {"--follow",    "--value-unit",       "2",
                                     "--state-dir", p.state_dir.string(), "--checkpoint-every",
                                     "2",           "--out",              out.string(),
                                     p.input.string()};
    Child child(args, p.dir / "o", p.dir / "err");
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_TRUE(Contains(p.dir / "err", c.message)) << testfiles::ReadFile((p.dir / "err").string());
    for (const auto& [path, bytes] : before) EXPECT_EQ(testfiles::ReadFile(path), bytes) << path;
    EXPECT_EQ(testfiles::ReadFile(p.input.string()), text);
  }

  // A symbolic --out to a file of its own: written through, still a link.
  const Paths p = MakePaths(root + "/through");
  testfiles::WriteFile((p.dir / "rows.csv").string(), "");
  fs::create_symlink(p.dir / "rows.csv", p.dir / "link.csv");
  ASSERT_EQ(FollowText({"--follow", "--value-unit", "2", "--state-dir", p.state_dir.string(),
                        "--out", (p.dir / "link.csv").string(), "-"},
                       text, p.dir, "run"),
            0)
      << testfiles::ReadFile((p.dir / "run.err").string());
  EXPECT_TRUE(fs::is_symlink(p.dir / "link.csv"));
  EXPECT_EQ(RowCount(p.dir / "rows.csv"), 6u);
  testfiles::RemoveTestDir(root);
}

// Follow mode's own options are checked before any work.
TEST(FollowTest, OptionsAreChecked) {
  const std::string root = testfiles::FreshTestDir("follow");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--checkpoint-every", "5", "x.csv"}, "need --follow"},
      {{"--follow", "--checkpoint-seconds", "5", "x.csv"}, "need --state-dir"},
      {{"--follow", "--state-dir", "s", "--checkpoint-every", "0", "x.csv"}, "1 or more"},
      {{"--follow", "--state-dir", "s", "--checkpoint-seconds", "-1", "x.csv"}, "above 0"},
      {{"--follow", "--state-dir", "s", "--reset-on-load", "x.csv"}, "cannot be used"},
      {{"--follow", "--from-start", "x.csv"}, "need --follow and --state-dir"},
      {{"--resume-after", "5", "--state-dir", "s", "x.csv"}, "need --follow and --state-dir"},
      {{"--follow", "--state-dir", "s", "--from-start", "--resume-after", "5", "x.csv"},
       "cannot be used together"},
      {{"--follow", "--state-dir", "s", "--resume-after", "soon", "x.csv"}, "--resume-after: 'soon'"},
  };
  for (const Case& c : cases) {
    const fs::path err = fs::path(root) / "err";
    Child child(c.args, fs::path(root) / "o", err);
    EXPECT_EQ(child.Wait(), 2) << c.message;
    EXPECT_TRUE(Contains(err, c.message)) << testfiles::ReadFile(err.string());
    EXPECT_FALSE(fs::exists(fs::path(root) / "s")) << c.message;
  }
  testfiles::RemoveTestDir(root);
}

}  // namespace
