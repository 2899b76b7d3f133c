// The order of a durable save, seen at the system calls: the temporary file
// reaches the device before the rename puts it in the target's place, and the
// directory is synced after the rename, so that a power loss can leave the
// old file or the new one, never an empty or partial one.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "zodororov.h"

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
}

namespace {

struct Call {
  std::string what;  // "fsync file", "fsync directory", "rename"
  ino_t inode;
};
std::vector<Call> g_calls;
bool g_logging = false;

}  // namespace

extern "C" int __wrap_fsync(int fd) {
  struct stat st;
  if (g_logging && ::fstat(fd, &st) == 0) {
    g_calls.push_back({S_ISDIR(st.st_mode) ? "fsync directory" : "fsync file", st.st_ino});
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  struct stat st;
  if (g_logging && ::stat(from, &st) == 0) g_calls.push_back({"rename", st.st_ino});
  return __real_rename(from, to);
}

namespace {

TEST(Durability, TempFileSyncedBeforeRenameDirectoryAfter) {
  const std::string dir = testfiles::FreshTestDir("durability");
  zodororov_handle m = Init(1.0, 1, 2, 3, 0, 3, 1, dir.c_str());
  ASSERT_NE(nullptr, m);
  g_calls.clear();
  g_logging = true;
  const int32_t result = DataFileOp(m, 2, 0);
  g_logging = false;
  ASSERT_EQ(0, result);

  std::vector<std::string> order;
  for (const Call& c : g_calls) order.push_back(c.what);
  ASSERT_EQ((std::vector<std::string>{"fsync file", "rename", "fsync directory"}), order);
  EXPECT_EQ(g_calls[0].inode, g_calls[1].inode) << "the synced file is the one renamed";
  DeInit(m);
  testfiles::RemoveTestDir(dir);
}

}  // namespace
