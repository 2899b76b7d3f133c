// Learned state is never lost: each fixture below is a way a state file could
// be replaced, cut, left behind in pieces or could hold its caller forever.
// Everything goes through the six exports, as a host drives them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_faults.h"
#include "test_files.h"
#include "test_params.h"
#include "zodororov.h"

namespace fs = std::filesystem;

namespace {

using testfiles::FreshTestDir;
using testfiles::Listing;
using testfiles::ReadFile;
using testfiles::RemoveTestDir;
using testfiles::WriteFile;

struct Sizes {
  int32_t h, n, l;
};

// The file name an instance of these sizes uses: QAV_<H><N><L>_<P>.txt.
std::string FileNameOf(Sizes s) {
  return "QAV_" + std::to_string(s.h) + std::to_string(s.n) + std::to_string(s.l) + "_" +
         std::to_string(1 << (s.l - 1)) + ".txt";
}

// Arming and resolving after short waits, with slow decays and idle decay.
TestParams Tuned() {
  TestParams p;
  p.ProbThreshold = 0.5;
  p.LevelOffset = 0;
  p.ArmDelay = 1;
  p.ResolveDelay = 2;
  p.ScoreDecay = 1.05;
  p.SignalDecay = 1.1;
  p.DecayIdle = 1;
  return p;
}

zodororov_handle Open(const std::string& dir, Sizes s) {
  zodororov_handle m = Init(1.0, s.h, s.n, s.l, 0, 3, 1, dir.c_str());
  if (m != nullptr) SetQAVWith(m, Tuned());
  return m;
}

// A series that arms and resolves cells on every level.
void Feed(zodororov_handle m, int32_t start, int count) {
  double v = 100;
  for (int i = 0; i < count; ++i) {
    v += (i * 7919) % 13 < 6 ? 1.5 : -1.25;
    Update(m, start + 60 * i, v, 0);
  }
}

// Writes a learned state file of these sizes into dir and returns its text.
std::string Learn(const std::string& dir, Sizes s, int samples = 400) {
  zodororov_handle m = Open(dir, s);
  Feed(m, 0, samples);
  DeInit(m);
  return ReadFile(dir + "/" + FileNameOf(s));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Runs fn in a child process, as the unprivileged user "nobody" when this
// process is root (so that permissions bind it), and returns its exit status.
int InChild(bool as_other_user, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (as_other_user && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(99);
    }
    _exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs fn in a child process and answers whether it ended within the limit;
// a child still running then is killed.
bool EndsWithin(std::chrono::milliseconds limit, const std::function<int()>& fn, int* status) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(fn());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 100 + WTERMSIG(raw);
  return true;
}

class Safety : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("safety"); }
  void TearDown() override { RemoveTestDir(dir_); }
  std::string dir_;
  const Sizes small_{1, 2, 3};
};

// A learned file that the caller may not write (here: mode 000, owned by
// another user, in a directory anyone may write) is never replaced: not by an
// explicit save, not by DeInit, and its mode stays.
TEST_F(Safety, AFileTheCallerMayNotWriteIsNeverReplaced) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  ASSERT_FALSE(learned.empty());
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0777));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0));

  const int status = InChild(true, [&] {
    if (::access(dir_.c_str(), W_OK | X_OK) != 0) return 98;
    zodororov_handle m = Open(dir_, small_);
    if (m == nullptr) return 1;
    Feed(m, 100000, 50);
    if (DataFileOp(m, 1, 0) != -111) return 2;
    if (DataFileOp(m, 2, 0) != -112) return 3;
    DeInit(m);
    return 0;
  });
  if (status == 99) GTEST_SKIP() << "could not become another user";
  if (status == 98) GTEST_SKIP() << "another user cannot reach the test directory";
  EXPECT_EQ(0, status);
  EXPECT_TRUE(learned == ReadFile(path));
  EXPECT_EQ(0u, ModeOf(path));
  EXPECT_EQ(std::vector<std::string>{FileNameOf(small_)}, Listing(dir_));
}

// A replaced file keeps its mode; a new one takes the default mode of a new
// file, so the umask applies.
TEST_F(Safety, ModesOfNewAndReplacedFiles) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const mode_t saved_mask = ::umask(027);
  zodororov_handle m = Open(dir_, small_);
  ::umask(saved_mask);
  EXPECT_EQ(0640u, ModeOf(path));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0604));
  Feed(m, 0, 50);
  EXPECT_EQ(0, DataFileOp(m, 2, 0));
  EXPECT_EQ(0604u, ModeOf(path));
  DeInit(m);
}

// The read of the state file fails on its first block (a device error).
using testfaults::FileFaults;

// What an instance could not read, its destroy does not overwrite; a host's
// explicit save proceeds, and a later successful load or save lifts the guard.
TEST_F(Safety, DeInitNeverSavesOverAFileItCouldNotRead) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  struct Case {
    const char* name;
    bool fail_at_creation;  // else a later DataFileOp(1) fails
    int32_t then_mode;      // 0: nothing; 1 or 2: a clean DataFileOp after the failure
    bool destroy_saves;     // the file changes at DeInit
  };
  const Case cases[] = {
      {"creation load fails", true, 0, false},
      {"later load fails", false, 0, false},
      {"creation load fails, then a clean load", true, 1, true},
      {"later load fails, then an explicit save", false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, learned);
    zodororov_handle m = nullptr;
    {
      // Every read fails: at creation, or in a later load.
      FileFaults faults(c.fail_at_creation ? FileFaults::kEvery : 0, platform::FileOp::Read);
      m = Open(dir_, small_);
    }
    ASSERT_NE(nullptr, m);
    if (!c.fail_at_creation) {
      FileFaults faults(FileFaults::kEvery, platform::FileOp::Read);
      EXPECT_EQ(-111, DataFileOp(m, 1, 0));
    }
    EXPECT_TRUE(learned == ReadFile(path)) << "a failed load never writes";
    if (c.then_mode != 0) {
      EXPECT_EQ(0, DataFileOp(m, c.then_mode, 0));
    }
    const std::string before_destroy = ReadFile(path);
    Feed(m, 500000, 30);  // what DeInit would write differs from the file
    DeInit(m);
    EXPECT_EQ(c.destroy_saves, before_destroy != ReadFile(path));
    if (!c.destroy_saves) {
      EXPECT_TRUE(learned == ReadFile(path));
    }
    EXPECT_EQ(std::vector<std::string>{FileNameOf(small_)}, Listing(dir_));
  }
}

// No cut path: a DataDir of 250 characters gives each size its own file, where
// a path cut to 255 characters made every size share "<dir>/QAV_".
TEST_F(Safety, ALongDataDirKeepsEverySizeApart) {
  std::string long_dir = dir_ + "/";
  ASSERT_LT(long_dir.size(), 200u) << "test directory path too long";
  long_dir += std::string(250 - long_dir.size(), 'd');
  ASSERT_EQ(250u, long_dir.size());
  const Sizes a{1, 2, 3}, b{2, 3, 4};
  const std::string text_a = Learn(long_dir, a, 300);
  const std::string text_b = Learn(long_dir, b, 500);
  EXPECT_EQ((std::vector<std::string>{FileNameOf(a), FileNameOf(b)}), Listing(long_dir));
  // Each reloads its own file and saves it back unchanged.
  for (const auto& [sizes, text] : {std::make_pair(a, text_a), std::make_pair(b, text_b)}) {
    zodororov_handle m = Open(long_dir, sizes);
    EXPECT_EQ(0, DataFileOp(m, 1, 0));
    DeInit(m);
    EXPECT_NE(std::string::npos, ReadFile(long_dir + "/" + FileNameOf(sizes)).find("*FD*"));
  }
  EXPECT_EQ(2u, Listing(long_dir).size());
}

// Only regular files are read or replaced: a FIFO, a link to a device, a
// directory or a socket in the state file's place answers at once and stays.
TEST_F(Safety, NonRegularStateFilesAnswerAtOnceAndStay) {
  const std::string path = dir_ + "/" + FileNameOf(small_);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<bool()> still_there;
  };
  struct stat st;
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0666)); },
       [&] { return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
       [&] { return fs::is_symlink(path) && fs::read_symlink(path) == "/dev/zero"; }},
      {"directory", [&] { fs::create_directory(path); }, [&] { return fs::is_directory(path); }},
      {"socket",
       [&] {
         // Bound by its name within the directory: socket paths are short.
         const fs::path here = fs::current_path();
         fs::current_path(dir_);
         const std::string name = FileNameOf(small_);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
         const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         fs::current_path(here);
         ASSERT_EQ(0, bound);
         ::close(fd);
       },
       [&] { return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.make();
    int status = -1;
    const bool ended = EndsWithin(
        std::chrono::seconds(1),
        [&] {
          zodororov_handle m = Open(dir_, small_);  // the load at creation
          if (m == nullptr) return 1;
          if (DataFileOp(m, 1, 0) != -111) return 2;
          if (DataFileOp(m, 2, 0) != -112) return 3;
          DeInit(m);
          return 0;
        },
        &status);
    EXPECT_TRUE(ended) << "a load or save was held";
    EXPECT_EQ(0, status);
    EXPECT_TRUE(c.still_there());
    EXPECT_EQ(std::vector<std::string>{FileNameOf(small_)}, Listing(dir_));
  }
}

bool IsTempOf(const std::string& name, const std::string& target) {
  return name.compare(0, target.size() + 5, target + ".tmp.") == 0;
}

size_t TempFiles(const std::string& dir, const std::string& target) {
  size_t n = 0;
  for (const std::string& name : Listing(dir)) n += IsTempOf(name, target) ? 1 : 0;
  return n;
}

// A save killed at any moment leaves the previous file whole; what it leaves
// beside it goes with the next successful save of that file.
TEST_F(Safety, KilledSavesLeaveTheFileWholeAndNothingForLong) {
  const Sizes big{4, 32, 11};  // about 1.6 million lines
  const std::string name = FileNameOf(big);
  const std::string path = dir_ + "/" + name;
  Learn(dir_, big, 3000);
  // One load and save makes the text this process and the child both write.
  zodororov_handle m = Open(dir_, big);
  ASSERT_EQ(0, DataFileOp(m, 2, 0));
  const std::string expected = ReadFile(path);

  std::mt19937 random(20261220);
  int killed_with_temp = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      zodororov_handle c = Open(dir_, big);
      for (;;) DataFileOp(c, 2, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (TempFiles(dir_, name) > 0) ++killed_with_temp;
    ASSERT_TRUE(expected == ReadFile(path)) << "round " << round;
    ASSERT_EQ(0, DataFileOp(m, 1, 0)) << "round " << round;
  }
  EXPECT_GT(killed_with_temp, 0) << "no kill fell inside a save; the test proves nothing";
  ASSERT_EQ(0, DataFileOp(m, 2, 0));
  EXPECT_TRUE(expected == ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{name}, Listing(dir_));
  DeInit(m);
}

// Leftovers that carry this very process id (as a process in a fresh PID
// namespace, always PID 1, would find them) do not stop its save, and go.
TEST_F(Safety, LeftoversWithOurProcessIdDoNotBlockTheSave) {
  const std::string name = FileNameOf(small_);
  const std::string learned = Learn(dir_, small_);
  for (int n = 1; n <= 50; ++n) {
    WriteFile(dir_ + "/" + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n),
              "partial");
  }
  // Not ours: another target's, and a name of another shape.
  WriteFile(dir_ + "/other.txt.tmp.1.1", "x");
  WriteFile(dir_ + "/" + name + ".tmp.notes", "x");
  zodororov_handle m = Open(dir_, small_);
  Feed(m, 100000, 20);
  EXPECT_EQ(0, DataFileOp(m, 2, 0));
  EXPECT_FALSE(learned == ReadFile(dir_ + "/" + name));
  EXPECT_EQ((std::vector<std::string>{name, name + ".tmp.notes", "other.txt.tmp.1.1"}),
            Listing(dir_));
  DeInit(m);
}

// Two processes saving the same file at once both succeed, and the file is
// always complete.
TEST_F(Safety, TwoConcurrentSaversBothSucceed) {
  const Sizes mid{2, 16, 9};
  const std::string name = FileNameOf(mid);
  Learn(dir_, mid, 2000);
  zodororov_handle m = Open(dir_, mid);
  ASSERT_EQ(0, DataFileOp(m, 2, 0));
  const std::string expected = ReadFile(dir_ + "/" + name);
  DeInit(m);

  auto saver = [&] {
    zodororov_handle c = Open(dir_, mid);
    int failures = 0;
    for (int i = 0; i < 40; ++i) failures += DataFileOp(c, 2, 0) != 0;
    DeInit(c);
    return failures;
  };
  const pid_t first = ::fork();
  if (first == 0) _exit(saver());
  const pid_t second = ::fork();
  if (second == 0) _exit(saver());
  for (const pid_t pid : {first, second}) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "failed saves";
  }
  EXPECT_TRUE(expected == ReadFile(dir_ + "/" + name));
  EXPECT_EQ(std::vector<std::string>{name}, Listing(dir_));
}

}  // namespace
