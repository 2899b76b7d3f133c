// The POSIX platform layer: directories, "\" in paths, files read in blocks,
// files replaced atomically, the fault seam, the locale's separator, and the
// floating-point environment of an exported call.
#include "platform.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "retry_policy.h"
#include "test_faults.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using testfiles::FreshTestDir;
using testfiles::Listing;
using testfiles::OpenDescriptors;
using testfiles::ReadFile;
using testfiles::RemoveTestDir;
using testfiles::WriteFile;

// Lets the tests pass the same path to the platform layer with the other separator.
std::string ToBackslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

using testfaults::FileFaults;

// Gives each test its own directory, so the tests can compare complete listings of it.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("platform"); }
  void TearDown() override { RemoveTestDir(dir_); }
  std::string dir_;
};

TEST_F(PlatformTest, IsDirectory) {
  WriteFile(dir_ + "/file", "x");
  fs::create_directories(dir_ + "/a/b");
  EXPECT_TRUE(platform::IsDirectory(dir_));
  EXPECT_TRUE(platform::IsDirectory(dir_ + "/a/b"));
  EXPECT_TRUE(platform::IsDirectory(ToBackslashes(dir_ + "/a/b")));
  EXPECT_FALSE(platform::IsDirectory(dir_ + "/file"));
  EXPECT_FALSE(platform::IsDirectory(dir_ + "/missing"));
  EXPECT_FALSE(platform::IsDirectory(""));
}

TEST_F(PlatformTest, MakeDirectoriesCreatesEveryMissingParent) {
  // The list mixes both separators, doubled and trailing ones, and repeats the first path to show
  // that existing directories are accepted.
  const char* paths[] = {"/p/q/r", "\\s\\t\\u", "/v\\w/x\\", "/y//z/", "/p/q/r"};
  for (const char* tail : paths) {
    const std::string path = dir_ + tail;
    platform::MakeDirectories(path);
    EXPECT_TRUE(platform::IsDirectory(path)) << tail;
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/s/t/u"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/v/w/x"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/y/z"));

  // A file in the way: nothing made, nothing reported.
  WriteFile(dir_ + "/file", "x");
  platform::MakeDirectories(dir_ + "/file/sub");
  EXPECT_FALSE(platform::IsDirectory(dir_ + "/file/sub"));
  // An empty path must simply return.
  platform::MakeDirectories("");
}

TEST_F(PlatformTest, InputFileReadsInBlocksUntilTheEnd) {
  // With the final "b" the file has 10001 bytes, more than two blocks of 4096, so a lost or
  // repeated block or tail would show.
  const std::string text(10000, 'a');
  WriteFile(dir_ + "/in.txt", text + "b");
  platform::InputFile in;
  EXPECT_FALSE(in.Open(dir_ + "/missing.txt"));
  ASSERT_TRUE(in.Open(ToBackslashes(dir_ + "/in.txt")));
  std::string got;
  char block[4096];
  // Signed, because Read returns a count, 0 at the end of the file, or -1 on failure.
  long long n;
  while ((n = in.Read(block, sizeof block)) > 0) got.append(block, static_cast<size_t>(n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(text + "b", got);
  EXPECT_EQ(0, in.Read(block, sizeof block)) << "still at the end";
  in.Close();
  EXPECT_EQ(-1, in.Read(block, sizeof block)) << "closed";
}

// A file is kept aside from the open file that was read, not from what its
// path names by then: a file saved in its place meanwhile is not kept, the
// bytes read are (copied), once; a file changed in place since it was opened
// is not kept at all.
TEST_F(PlatformTest, KeepAsideKeepsTheFileThatWasRead) {
  const std::string path = dir_ + "/state.txt";
  WriteFile(path, "what was read");
  platform::InputFile in;
  ASSERT_TRUE(in.Open(path));
  {
    platform::OutputFile out;
    ASSERT_TRUE(out.Create(path) && out.Write("saved since", 11) && out.Commit());
  }
  platform::Failure failure;
  const std::string kept = platform::KeepAside(in, path, ".damaged-", 3, &failure);
  ASSERT_FALSE(kept.empty()) << failure.code;
  EXPECT_EQ("what was read", ReadFile(kept));
  EXPECT_EQ("saved since", ReadFile(path));
  EXPECT_EQ(kept, platform::KeepAside(in, path, ".damaged-", 3, &failure)) << "kept once";
  in.Close();

  WriteFile(path, "read");
  ASSERT_TRUE(in.Open(path));
  {
    std::ofstream more(path, std::ios::app);
    more << " and changed";
  }
  EXPECT_TRUE(platform::KeepAside(in, path, ".damaged-", 3, &failure).empty());
  EXPECT_EQ(platform::Why::kChanged, failure.why);
  std::vector<std::string> names = Listing(dir_);
  names.erase(std::remove(names.begin(), names.end(), "state.txt.keep-lock"), names.end());
  EXPECT_EQ((std::vector<std::string>{"state.txt", fs::path(kept).filename().string()}), names);
}

// A kept copy (of a file saved over since it was read, so that no link to
// it can be made) and a save by a member of the file's group, who cannot
// give the file its owner, keep that group: with the caller's group instead,
// a copy was open to another set of users, and after such a save the others
// of the group could no longer read their file.
TEST_F(PlatformTest, CopiesAndSavesKeepTheGroupOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner and group";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 54321;  // no group of root's
  const std::string path = dir_ + "/state.txt";
  WriteFile(path, "what was read");
  ASSERT_EQ(0, ::chown(path.c_str(), 0, kGroup));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  platform::InputFile in;
  ASSERT_TRUE(in.Open(path));
  {
    platform::OutputFile out;
    ASSERT_TRUE(out.Create(path) && out.Write("saved since", 11) && out.Commit());
  }
  platform::Failure failure;
  const std::string kept = platform::KeepAside(in, path, ".damaged-", 3, &failure);
  in.Close();
  ASSERT_FALSE(kept.empty()) << failure.code;
  struct stat st;
  ASSERT_EQ(0, ::stat(kept.c_str(), &st));
  EXPECT_EQ("what was read", ReadFile(kept));
  EXPECT_EQ(kGroup, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 0777);

  // A directory the other user can reach and write.
  std::string open_dir = (fs::temp_directory_path() / "zodororov_group_XXXXXX").string();
  ASSERT_NE(nullptr, ::mkdtemp(&open_dir[0]));
  ASSERT_EQ(0, ::chmod(open_dir.c_str(), 0777));
  const std::string shared = open_dir + "/shared.txt";
  WriteFile(shared, "old");
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, kGroup));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 0660));
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t groups[] = {kGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(2);
    platform::OutputFile out;
    _exit(out.Create(shared) && out.Write("new", 3) && out.Commit() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(0, ::stat(shared.c_str(), &st));
  EXPECT_EQ("new", ReadFile(shared));
  EXPECT_EQ(kUser, st.st_uid);
  EXPECT_EQ(kGroup, st.st_gid);
  EXPECT_EQ(0660u, st.st_mode & 0777);
  RemoveTestDir(open_dir);
}

TEST_F(PlatformTest, OutputFileReplacesItsTargetOnlyOnCommit) {
  const std::string target = dir_ + "/out.txt";
  WriteFile(target, "old");
  // 0640 differs from the 0644 that a new file gets under umask 022, so permissions that were not
  // carried over are noticed.
  chmod(target.c_str(), 0640);
  {
    platform::OutputFile out;
    ASSERT_TRUE(out.Create(ToBackslashes(target)));
    ASSERT_TRUE(out.Write("new ", 4));
    ASSERT_TRUE(out.Write("text", 4));
    // The text goes to a temporary file beside the target.
    EXPECT_EQ(2u, Listing(dir_).size());
    EXPECT_EQ("old", ReadFile(target));
    ASSERT_TRUE(out.Commit());
    EXPECT_FALSE(out.Write("x", 1)) << "committed";
  }
  // Read after out is destroyed, so this also shows that the destructor leaves a committed file
  // alone.
  EXPECT_EQ("new text", ReadFile(target));
  EXPECT_EQ(std::vector<std::string>{"out.txt"}, Listing(dir_));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777) << "the replaced file keeps its permissions";

  // Destroyed or discarded before Commit: the target stays as it was.
  {
    platform::OutputFile out;
    ASSERT_TRUE(out.Create(target));
    // The block ends without a Commit, which leaves the destructor to remove the temporary file.
    ASSERT_TRUE(out.Write("lost", 4));
  }
  {
    platform::OutputFile out;
    ASSERT_TRUE(out.Create(target));
    out.Discard();
    EXPECT_FALSE(out.Commit());
  }
  EXPECT_EQ("new text", ReadFile(target));
  EXPECT_EQ(std::vector<std::string>{"out.txt"}, Listing(dir_));
}

TEST_F(PlatformTest, NewFileTakesTheUmask) {
  // The umask belongs to the whole process, so the old one is put back after the file is made.
  // With 022, the usual 0666 becomes 0644.
  const mode_t old_mask = umask(022);
  platform::OutputFile out;
  ASSERT_TRUE(out.Create(dir_ + "/fresh.txt"));
  ASSERT_TRUE(out.Commit());
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, stat((dir_ + "/fresh.txt").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

TEST_F(PlatformTest, OutputFileFailsWhereItCannotWrite) {
  platform::OutputFile out;
  // Create does not make missing parent directories.
  EXPECT_FALSE(out.Create(dir_ + "/missing/out.txt"));
  EXPECT_FALSE(out.Write("x", 1));
  EXPECT_FALSE(out.Commit());
  // A directory in the target's place is refused before anything is written.
  fs::create_directories(dir_ + "/taken");
  // The same object is used again after a failed Create, which must leave it closed but usable.
  EXPECT_FALSE(out.Create(dir_ + "/taken"));
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(std::vector<std::string>{"taken"}, Listing(dir_));
}

TEST_F(PlatformTest, InjectedFaultsFailCleanly) {
  using platform::FileOp;
  const std::string target = dir_ + "/out.txt";
  WriteFile(target, "old");
  // The baseline for the handle counts below.
  const int descriptors = OpenDescriptors();
  for (FileOp op : {FileOp::Open, FileOp::Write, FileOp::Flush, FileOp::Close, FileOp::Rename}) {
    FileFaults faults(FileFaults::kEvery, op);
    platform::OutputFile out;
    // The chain stops at the first step that fails, so Commit is reached only when Create and
    // Write got through.
    const bool ok = out.Create(target) && out.Write("new", 3) && out.Commit();
    // Stopped before Discard and the checks, so only the chain above runs under the faults.
    faults.Stop();
    EXPECT_FALSE(ok) << static_cast<int>(op);
    out.Discard();
    EXPECT_EQ("old", ReadFile(target));
    EXPECT_EQ(std::vector<std::string>{"out.txt"}, Listing(dir_));
    // out is still alive here, so the handle must have been closed by the failed step or by
    // Discard, not by the destructor.
    EXPECT_EQ(descriptors, OpenDescriptors()) << "no handle left open";
  }
  for (FileOp op : {FileOp::Open, FileOp::Read}) {
    FileFaults faults(FileFaults::kEvery, op);
    platform::InputFile in;
    char block[16];
    const bool ok = in.Open(target) && in.Read(block, sizeof block) == 3;
    faults.Stop();
    EXPECT_FALSE(ok) << static_cast<int>(op);
  }
  // When only Read fails, the file was opened and never closed explicitly, so this count relies on
  // the InputFile destructor.
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(PlatformTest, TemporaryNamesStayValidForLongTargets) {
  // Common file systems limit a name to 255 bytes. A temporary name made by adding more than five
  // characters to this one would be refused.
  const std::string target = dir_ + "/" + std::string(250, 'n');
  platform::OutputFile out;
  ASSERT_TRUE(out.Create(target));
  ASSERT_TRUE(out.Write("x", 1));
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ("x", ReadFile(target));
}

// The Windows layer's patience with another process's hold on a file, driven
// here with a clock of the test's: only contention is tried again, with pauses
// of 1, 2, 4 ... 64 ms, until two seconds after the first try.
TEST(RetryPolicy, ContentionIsTriedAgainForTwoSecondsWithGrowingPauses) {
  namespace retry = platform::retry;
  // Not found, path not found, file exists, disk full: no second try.
  for (uint32_t error : {2u, 3u, 80u, 112u}) EXPECT_EQ(0u, retry::Retries(0).After(error, 0));
  for (uint32_t error : {retry::kSharingViolation, retry::kAccessDenied, retry::kLockViolation}) {
    SCOPED_TRACE(error);
    retry::Retries retries(1000);
    std::vector<uint32_t> pauses;
    uint64_t now = 1000;
    for (uint32_t pause; (pause = retries.After(error, now)) != 0; now += pause) {
      pauses.push_back(pause);
      ASSERT_LT(pauses.size(), 1000u);
    }
    ASSERT_GT(pauses.size(), 8u);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 64}),
              std::vector<uint32_t>(pauses.begin(), pauses.begin() + 8));
    EXPECT_GE(now, 3000u) << "gave up early";
    EXPECT_LT(now - pauses.back(), 3000u) << "went on past the deadline";
  }
  retry::Retries at_the_edge(0);
  EXPECT_NE(0u, at_the_edge.After(retry::kSharingViolation, retry::kPatienceMs - 1));
  EXPECT_EQ(0u, at_the_edge.After(retry::kSharingViolation, retry::kPatienceMs));
}

TEST(PlatformLocale, SeparatorIsReadOnceAtLoad) {
  // The process starts in the "C" locale, so the library saw ".".
  EXPECT_EQ('.', platform::LocaleDecimalSeparator());
  const char* comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  const char* switched = nullptr;
  for (const char* name : comma_locales) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = name;
      break;
    }
  }
  if (switched == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  // The character is copied before the locale changes again, since setlocale may overwrite what
  // localeconv points to.
  const char now = std::localeconv()->decimal_point[0];
  // Restored before the assertion, so a failure does not leave the other tests with a decimal
  // comma.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_EQ(',', now);
  EXPECT_EQ('.', platform::LocaleDecimalSeparator()) << "a later change has no effect";
}

#if defined(__i386__) || defined(__x86_64__)
// The "fn" forms of the store instructions do not wait for pending exceptions, so reading the
// words cannot itself set off the trap under test.
uint16_t X87Control() {
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
uint16_t X87Status() {
  uint16_t sw = 0;
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  return sw;
}
// Unlike the stores, fldcw first checks for a pending unmasked exception and traps on it.
void LoadX87Control(uint16_t cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
uint32_t Mxcsr() {
  uint32_t mx = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mx));
  return mx;
}
// An x87 division that raises the precision flag.
void InexactX87() {
  // volatile keeps the division from being folded at compile time. 1/3 has no finite binary form,
  // so the result is inexact.
  volatile long double a = 1, b = 3;
  volatile long double c = a / b;
  (void)c;
}

// A host that left the precision flag set and then unmasked that exception
// has it pending: the next waiting x87 instruction traps. The call must clear
// it before it loads its own control word, clear what its own work raised
// before it loads the host's word back, and give the host its words back.
TEST(FpEnvGuard, ClearsPendingAndOwnX87FlagsAndRestoresTheHostsWords) {
  const uint16_t host_cw = X87Control();
  const uint32_t host_mx = Mxcsr();
  // Bit 0x20 masks the precision exception; clearing it lets that exception trap.
  const uint16_t unmasked = static_cast<uint16_t>(host_cw & ~0x20);
  // The flag is raised while still masked, and unmasking it afterwards makes it pending without a
  // trap at this point.
  InexactX87();
  LoadX87Control(unmasked);
  {
    platform::FpEnvGuard guard;
    // 0x037F is the x87 default: all exceptions masked, 64-bit precision, rounding to nearest.
    EXPECT_EQ(X87Control(), 0x037F);
    EXPECT_EQ(X87Status() & 0x3F, 0);
    // Leaves a flag for the guard's destructor, which would trap if it loaded the unmasked word
    // before clearing it.
    InexactX87();
  }
  // The mask covers the exception flags, the stack fault, the error summary and the busy bit.
  EXPECT_EQ(X87Status() & 0x80FF, 0);
  EXPECT_EQ(X87Control(), unmasked);
  EXPECT_EQ(Mxcsr(), host_mx);
  // Masks the exception again; otherwise later inexact x87 work in this process would trap.
  LoadX87Control(host_cw);
}
#endif

}  // namespace
