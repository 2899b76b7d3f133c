// Soak: ten million updates at medium sizes (H = 2, N = 16, L = 10, so 16,384
// cells) with a save and a load every 100,000 samples. Each save must reload
// to a state whose next save is the same file, and the process's resident
// memory must stay flat once every cell has been touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QAV.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using testfiles::ReadFile;
using testfiles::TestRoot;

long ResidentKiB() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A reproducible walk with steps of several sizes, so that every level sees
// moves above and below its threshold, and with runs that fill the patterns.
class Walk {
 public:
  double Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const uint32_t r = static_cast<uint32_t>(state_ >> 33);
    const double step = static_cast<double>(r % 1000) / 100.0 - 4.95;  // -4.95 .. 5.04
    value_ += step;
    // Pull back towards 1000 so that the series stays in a bounded range.
    value_ += (1000.0 - value_) * 0.001;
    return value_;
  }

 private:
  uint64_t state_ = 12345;
  double value_ = 1000;
};

TEST(Soak, TenMillionUpdatesWithSavesAndLoads) {
  const char* env_samples = std::getenv("ZODOROROV_SOAK_SAMPLES");
  const long samples = env_samples != nullptr ? std::atol(env_samples) : 10000000L;
  constexpr long kCheckpoint = 100000;
  const std::string dir = TestRoot() + "/soak";
  fs::remove_all(dir);
  fs::create_directories(dir);

  long rss_reference = 0;
  long rss_max = 0;
  int checkpoints = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    TQAV q(1.0, {2, 16, 10, 5}, 0, 1, dir);
    ASSERT_TRUE(q.Ready());
    ASSERT_EQ(512, q.SetParams({0.55, 0.5, 0, 1, 3, 1.001, 1.01, 2, 2, 1, 1}));
    std::string path = q.StateFilePath();
    for (char& c : path) {
      if (c == '\\') c = '/';
    }

    Walk walk;
    int64_t time = 1000000000;
    int32_t last_result = 0;
    for (long i = 1; i <= samples; ++i) {
      time += 60;
      last_result = q.ProcessSample(i % 3 == 0, time, walk.Next());
      ASSERT_GE(last_result, 0);
      if (i % kCheckpoint != 0) continue;

      ASSERT_EQ(0, q.DataFileOp(2, 0)) << "save at sample " << i;
      const std::string saved = ReadFile(path);
      ASSERT_EQ(0, q.DataFileOp(1, 0)) << "load at sample " << i;
      ASSERT_EQ(0, q.DataFileOp(2, 0)) << "second save at sample " << i;
      ASSERT_EQ(saved, ReadFile(path)) << "a reloaded state saves differently at sample " << i;
      ++checkpoints;

      // The first checkpoints touch the last cells for the first time; from the
      // tenth on the resident size must not grow.
      const long rss = ResidentKiB();
      if (checkpoints == 10) rss_reference = rss;
      if (checkpoints > 10 && rss > rss_max) rss_max = rss;
    }
    std::cout << "[ soak ] " << samples << " updates, " << checkpoints
              << " save/load/save checkpoints, mean hit count at the end " << last_result
              << ", file " << ReadFile(path).size() << " bytes\n";
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "[ soak ] " << seconds << " s, resident " << rss_reference
            << " KiB at checkpoint 10, "
            << "at most " << rss_max << " KiB afterwards\n";
  if (checkpoints > 10) {
    // A leak of even one byte per update would show as 100 KiB per checkpoint.
    EXPECT_LE(rss_max, rss_reference + 512) << "resident memory grew";
  }
  fs::remove_all(dir);
}

}  // namespace
