// File helpers shared by the tests: a scratch root, whole-file reads and
// writes, directory listings, the count of open descriptors, small tmpfs
// mounts that cannot outlive their test, and commands run under a time limit.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#ifndef _WIN32
#  include <poll.h>
#  include <sched.h>
#  include <signal.h>
#  include <sys/mount.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testfiles {

// $ZODOROROV_TEST_TMP (set by CTest), else a fresh directory under the system's
// temporary directory; made once per process.
inline std::string TestRoot() {
  static const std::string root = [] {
    const char* env = std::getenv("ZODOROROV_TEST_TMP");
    if (env != nullptr && *env != '\0') {
      std::filesystem::create_directories(env);
      return std::string(env);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "zodororov_XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    return pattern;
  }();
  return root;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Unmounts whatever is mounted at or below dir, deepest first: what a run of
// the same test that was killed before its clean-up may have left. Without it
// every later run fails to remove the directory ("Device or resource busy").
inline void UnmountBelow(const std::string& dir) {
#ifndef _WIN32
  std::error_code ec;
  const std::string root = std::filesystem::weakly_canonical(dir, ec).string();
  if (ec || root.empty()) return;
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, source, point;
    fields >> id >> parent >> device >> source >> point;
    // The table writes a space, tab, newline and backslash as octal escapes;
    // our scratch paths hold none of them.
    if (point == root || point.rfind(root + "/", 0) == 0) points.push_back(point);
  }
  std::sort(points.rbegin(), points.rend());  // a child's path sorts after its parent's
  for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
#else
  (void)dir;
#endif
}

// dir made empty: stale mounts below it unmounted, its contents removed.
inline std::string ResetDir(const std::string& dir) {
  UnmountBelow(dir);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A fresh, empty directory under TestRoot() for the running test, named
// <prefix>_<suite>_<test> ("/" of parameterised names as "_"), so that tests
// running side by side in processes of their own never share one. What an
// earlier, killed run of the same test left there goes first.
inline std::string FreshTestDir(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix + "_" + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return ResetDir(TestRoot() + "/" + name);
}

// Removes a test's directory, ignoring what cannot be removed.
inline void RemoveTestDir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The names in dir, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Entries of /proc/self/fd (with the same listing overhead every time), or -1.
inline int OpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

#ifndef _WIN32
// A tmpfs at `at` (made if missing) for as long as this object lives. The
// first mount moves the process into a mount namespace of its own, so that
// its mounts vanish with it even when it is killed; children it starts see
// them. Where that is not allowed the mount is made in the shared namespace,
// and the next run's ResetDir removes what a crash left.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& at, const char* options) : at_(at) {
    std::filesystem::create_directories(at_);
    OwnNamespace();
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // False when this machine allows no mount here (not root, say).
  bool mounted() const { return mounted_; }
  const std::string& path() const { return at_; }

 private:
  static void OwnNamespace() {
    static const bool done = [] {
      // Private propagation, so that nothing mounted here reaches the parent.
      return unshare(CLONE_NEWNS) == 0 &&
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)done;
  }
  std::string at_;
  bool mounted_ = false;
};
#endif

// A shell command's end: its exit code (-1 when a signal ended it), and
// whether the time limit ran out first.
struct CommandEnd {
  int exit_code = -1;
  bool timed_out = false;
};

// Runs `command` with /bin/sh and waits at most `limit` for it. When the limit
// runs out, the command's whole process group is killed, so that nothing it
// started is left blocked on a pipe, a FIFO or a lock, and the test goes on
// to report it instead of hanging until the harness gives up.
inline CommandEnd RunCommand(const std::string& command,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  CommandEnd end;
#ifdef _WIN32
  (void)limit;
  end.exit_code = std::system(command.c_str());
#else
  const pid_t child = fork();
  if (child < 0) return end;
  if (child == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);  // also here, so that the kill below cannot miss it
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      end.timed_out = true;
      return end;
    }
    poll(nullptr, 0, 5);
  }
  if (done == child && WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
#endif
  return end;
}

}  // namespace testfiles
