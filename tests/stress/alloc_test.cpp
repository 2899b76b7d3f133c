// Memory exhaustion in Init: when any allocation of the storage fails, Init
// returns a null handle, frees what it had built (the sanitizer build checks
// for leaks) and touches no file. The same for every other allocation that
// Init and DeInit make, and for real exhaustion of the address space.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_alloc.h"
#include "test_faults.h"
#include "test_files.h"
#include "test_params.h"
#include "vectors.h"
#include "zodororov.h"

namespace fs = std::filesystem;

namespace {

using testfiles::FreshTestDir;
using testfiles::Listing;
using testfiles::RemoveTestDir;

using testfaults::AllocFaults;

struct Sizes {
  int32_t h, n, l;
};

class AllocFailure : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("alloc"); }
  void TearDown() override {
    testalloc::Stop();
    RemoveTestDir(dir_);
  }
  std::string dir_;
};

TEST_F(AllocFailure, InitReturnsNullWhenAnyStorageAllocationFails) {
  // Up to the largest sizes: 4,194,304 cells.
  for (const Sizes s : {Sizes{1, 2, 2}, Sizes{2, 8, 5}, Sizes{4, 32, 16}}) {
    // The directory does not exist yet: a persistent Init would make it.
    const std::string data_dir = dir_ + "/data/qav";
    AllocFaults count(0);
    zodororov_handle counted = Init(1.0, s.h, s.n, s.l, 0, 5, 0, nullptr);
    count.Stop();
    ASSERT_NE(nullptr, counted);
    DeInit(counted);
    const int allocations = count.seen();
    EXPECT_GE(allocations, 23) << "every array of the model is allocated";

    for (int k = 1; k <= allocations; ++k) {
      AllocFaults faults(k);
      zodororov_handle h = Init(1.0, s.h, s.n, s.l, 0, 5, 1, data_dir.c_str());
      faults.Stop();
      EXPECT_EQ(nullptr, h) << "allocation #" << k << " failed";
      DeInit(h);
      EXPECT_TRUE(Listing(dir_).empty()) << "nothing was created for allocation #" << k;
    }
    std::cout << "[ alloc ] H" << s.h << " N" << s.n << " L" << s.l << ": " << allocations
              << " failed allocations survived\n";

    // Without a fault the same call builds the instance and its file.
    zodororov_handle h = Init(1.0, s.h, s.n, s.l, 0, 5, 1, data_dir.c_str());
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1u, Listing(data_dir).size());
    DeInit(h);
    fs::remove_all(dir_ + "/data");
  }
}

TEST_F(AllocFailure, EveryFailedAllocationInInitAndDeInitIsSurvived) {
  // Any operator new in Init or DeInit: the directory text, the instance, the
  // filter, the file name, the state file's buffers. Either Init gives no
  // handle, or it gives a working one (a state file operation that runs out of
  // memory only fails that operation); DeInit always frees everything.
  const std::string data_dir = dir_ + "/data";
  long injected = 0;
  int null_handles = 0;
  for (long k = 1;; ++k) {
    fs::remove_all(data_dir);
    // Every operator new of this program can be made to fail.
    testalloc::Start(k);
    zodororov_handle h = Init(1.0, 2, 3, 3, 0, 5, 1, data_dir.c_str());
    int32_t set = 0;
    if (h != nullptr) set = SetQAVWith(h, TestParams());
    if (h != nullptr) DeInit(h);
    testalloc::Stop();
    if (testalloc::Seen() < k) break;  // no allocation failed: the sweep is complete
    ++injected;
    if (h == nullptr) ++null_handles;
    if (h != nullptr) {
      EXPECT_EQ(4, set) << "allocation #" << k;
    }
    EXPECT_EQ(0, testalloc::LiveBlocks()) << "blocks left allocated after a failure at #" << k;
    if (fs::exists(data_dir)) {
      // No temporary file is left; at most the state file itself.
      EXPECT_LE(Listing(data_dir).size(), 1u) << "allocation #" << k;
    }
  }
  EXPECT_GT(null_handles, 0);
  EXPECT_GT(injected, null_handles) << "some failures fall into the state file operations";
  std::cout << "[ alloc ] Init and DeInit: " << injected << " failed allocations survived, "
            << null_handles << " of them gave no handle\n";
}

#if defined(__SANITIZE_ADDRESS__)
#  define ZODOROROV_UNDER_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ZODOROROV_UNDER_ASAN 1
#  endif
#endif

TEST_F(AllocFailure, ExhaustedAddressSpaceGivesNoHandleAndNoLeak) {
#ifdef ZODOROROV_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit would allow";
#else
  // In a child whose address space is limited to what it uses now plus 64 MB,
  // the largest model (168 MB of cells) cannot be built; the smallest can, and
  // failing again and again loses no address space.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         (rlim_t{64} << 20);
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);
    for (int i = 0; i < 200; ++i) {
      if (Init(1.0, 4, 32, 16, 0, 5, 0, nullptr) != nullptr) _exit(11);
      zodororov_handle small = Init(1.0, 2, 8, 8, 0, 5, 0, nullptr);
      if (small == nullptr) _exit(12);
      DeInit(small);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status))
      << "10: no limit, 11: the largest model was built, 12: the small one was not";
#endif
}

}  // namespace
