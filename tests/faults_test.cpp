// Faults in the file layer, swept over every file operation of a save and a
// load through the model: the k-th open, read, write, flush, close or rename
// fails, for every k. A failed save answers -112 and leaves the previous file
// byte for byte; a failed load answers -111; no descriptor and no temporary
// file is left behind. Then real faults: a read-only file system, a full
// device and a DataDir that is a file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "platform.h"
#include "test_faults.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using testfiles::FreshTestDir;
using testfiles::Listing;
using testfiles::OpenDescriptors;
using testfiles::ReadFile;
using testfiles::RemoveTestDir;

const char* OpName(platform::FileOp op) {
  switch (op) {
    case platform::FileOp::Open:
      return "open";
    case platform::FileOp::Read:
      return "read";
    case platform::FileOp::Write:
      return "write";
    case platform::FileOp::Flush:
      return "flush";
    case platform::FileOp::Close:
      return "close";
    case platform::FileOp::Rename:
      return "rename";
  }
  return "?";
}

using testfaults::FileFaults;

// A series that arms and resolves cells on every level.
void Feed(TQAV& q, int64_t start, int count) {
  double v = 100;
  for (int i = 0; i < count; ++i) {
    v += (i * 7919) % 13 < 6 ? 1.5 : -1.25;
    q.ProcessSample(false, start + 60 * i, v);
  }
}

std::unique_ptr<TQAV> Persistent(const std::string& dir, int32_t h, int32_t n, int32_t l) {
  auto q = std::make_unique<TQAV>(1.0, TSizes{h, n, l, 3}, 0, 1, dir);
  q->SetParams({0.5, 1, 0, 1, 2, 1.05, 1.1, 1, 1, 0, 1});
  return q;
}

std::string NativeName(const TQAV& q) {
  std::string name = q.StateFilePath();
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

struct Sizes {
  int32_t h, n, l;
};

class FaultSweep : public ::testing::TestWithParam<Sizes> {
 protected:
  void SetUp() override { dir_ = FreshTestDir("faults"); }
  void TearDown() override { RemoveTestDir(dir_); }
  std::string dir_;
};

// Small enough for a single block, and large enough (about 1.3 MB) that a save
// writes and a load reads several blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, FaultSweep,
                         ::testing::Values(Sizes{1, 2, 2}, Sizes{2, 3, 4}, Sizes{4, 32, 10}),
                         [](const auto& info) {
                           return "H" + std::to_string(info.param.h) + "N" +
                                  std::to_string(info.param.n) + "L" + std::to_string(info.param.l);
                         });

TEST_P(FaultSweep, EveryFailedSaveKeepsThePreviousFile) {
  const Sizes s = GetParam();
  auto q = Persistent(dir_, s.h, s.n, s.l);
  Feed(*q, 0, 300);
  ASSERT_EQ(0, q->DataFileOp(2, 0));
  const std::string path = NativeName(*q);
  const std::string previous = ReadFile(path);
  const std::vector<std::string> listing = Listing(dir_);
  ASSERT_EQ(1u, listing.size());
  Feed(*q, 60 * 300, 300);  // the next save has other text to write

  const int descriptors = OpenDescriptors();
  int injected = 0;
  for (int k = 1;; ++k) {
    FileFaults faults(k);  // the k-th file operation of any kind fails
    const int32_t result = q->DataFileOp(2, 0);
    faults.Stop();
    if (faults.injected() == 0) {
      // Past the last operation: the save ran clean and replaced the file.
      EXPECT_EQ(0, result);
      EXPECT_FALSE(previous == ReadFile(path));
      break;
    }
    ++injected;
    EXPECT_EQ(-112, result) << "fault at " << OpName(faults.failed_op()) << " #" << k;
    EXPECT_TRUE(previous == ReadFile(path))
        << "fault at " << OpName(faults.failed_op()) << " #" << k;
    EXPECT_EQ(listing, Listing(dir_)) << "temporary file left after a fault at #" << k;
    EXPECT_EQ(descriptors, OpenDescriptors()) << "descriptor left after a fault at #" << k;
  }
  EXPECT_EQ(listing, Listing(dir_));
  EXPECT_EQ(descriptors, OpenDescriptors());
  // Open, at least one write, flush, close and rename.
  EXPECT_GE(injected, 5);
  std::cout << "[ faults ] save: " << injected << " faults injected and survived\n";
}

TEST_P(FaultSweep, EveryFailedLoadAnswers111) {
  const Sizes s = GetParam();
  auto q = Persistent(dir_, s.h, s.n, s.l);
  Feed(*q, 0, 300);
  ASSERT_EQ(0, q->DataFileOp(2, 0));
  const std::string path = NativeName(*q);
  const std::string saved = ReadFile(path);

  const int descriptors = OpenDescriptors();
  int injected = 0;
  for (int k = 1;; ++k) {
    auto fresh = std::make_unique<TQAV>(1.0, TSizes{s.h, s.n, s.l, 3}, 0, 0, "");
    TQAVAccess::UseStateFile(*fresh, q->StateFilePath());
    FileFaults faults(k);
    const int32_t result = fresh->DataFileOp(1, 0);
    faults.Stop();
    if (faults.injected() == 0) {
      EXPECT_EQ(0, result);
      // The clean load took everything: its save is the same file (the time
      // stamp on line 2 is the instance's own and is not loaded).
      const int64_t last_time = TQAVAccess::State(*q).LastTime;
      TQAVAccess::Edit(*fresh, [&](TLearned& state) { state.LastTime = last_time; });
      ASSERT_EQ(0, fresh->DataFileOp(2, 0));
      TQAVAccess::UseStateFile(*fresh, "");
      EXPECT_TRUE(saved == ReadFile(path));
      break;
    }
    ++injected;
    EXPECT_EQ(-111, result) << "fault at " << OpName(faults.failed_op()) << " #" << k;
    EXPECT_EQ(descriptors, OpenDescriptors()) << "descriptor left after a fault at #" << k;
    TQAVAccess::UseStateFile(*fresh, "");  // nothing more to save
  }
  EXPECT_TRUE(saved == ReadFile(path)) << "a load never writes";
  EXPECT_EQ(1u, Listing(dir_).size());
  EXPECT_GE(injected, 2);  // the open and the first read
  std::cout << "[ faults ] load: " << injected << " faults injected and survived\n";
}

// Creation loads (and saves a fresh file only where none exists). Destruction saves.
// A fault anywhere in either leaves a usable instance, one file, no descriptor.
TEST_P(FaultSweep, CreationAndDestructionSurviveEveryFault) {
  const Sizes s = GetParam();
  std::string path;
  {
    auto q = Persistent(dir_, s.h, s.n, s.l);
    Feed(*q, 0, 300);
    path = NativeName(*q);
  }
  const std::string saved = ReadFile(path);
  const int descriptors = OpenDescriptors();

  int injected = 0;
  for (int k = 1;; ++k) {
    FileFaults faults(k);
    auto q = std::make_unique<TQAV>(1.0, TSizes{s.h, s.n, s.l, 3}, 0, 1, dir_);
    faults.Stop();
    ASSERT_TRUE(q->Ready());
    const bool hit = faults.injected() != 0;
    const platform::FileOp op = faults.failed_op();
    if (hit) {
      ++injected;
      // The load failed, but the file exists: no fresh save may replace it.
      EXPECT_TRUE(saved == ReadFile(path)) << "fault at " << OpName(op) << " #" << k;
      EXPECT_EQ(1u, Listing(dir_).size()) << "fault at " << OpName(op) << " #" << k;
      EXPECT_EQ(descriptors, OpenDescriptors()) << "fault at " << OpName(op) << " #" << k;
      // Put the learned file back for the next round; this instance must not save.
      TQAVAccess::UseStateFile(*q, "");
      q.reset();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << saved;
      continue;
    }
    // A clean creation loaded the file; now the save at destruction, swept.
    EXPECT_TRUE(saved == ReadFile(path));
    TQAVAccess::UseStateFile(*q, "");
    q.reset();
    break;
  }
  EXPECT_GE(injected, 2);

  int destroy_injected = 0;
  for (int k = 1;; ++k) {
    auto q = std::make_unique<TQAV>(1.0, TSizes{s.h, s.n, s.l, 3}, 0, 1, dir_);
    q->SetParams({0.5, 1, 0, 1, 2, 1.05, 1.1, 1, 1, 0, 1});
    Feed(*q, 60 * 300, 50);
    FileFaults faults(k);
    q.reset();
    faults.Stop();
    if (faults.injected() == 0) {
      EXPECT_FALSE(saved == ReadFile(path)) << "the clean save at destruction wrote the new state";
      break;
    }
    ++destroy_injected;
    EXPECT_TRUE(saved == ReadFile(path)) << "fault at " << OpName(faults.failed_op()) << " #" << k;
    EXPECT_EQ(1u, Listing(dir_).size());
    EXPECT_EQ(descriptors, OpenDescriptors());
  }
  EXPECT_GE(destroy_injected, 5);
  std::cout << "[ faults ] creation: " << injected << ", destruction: " << destroy_injected
            << " faults injected and survived\n";
}

// ---------------------------------------------------------------------------
// Real faults.

class RealFault : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = FreshTestDir("realfault"); }
  void TearDown() override {
    mount_.reset();
    RemoveTestDir(dir_);
  }
  // A small tmpfs of its own at dir_/mnt; false when this machine allows none.
  bool MountTmpfs(const char* options) {
    mount_ = std::make_unique<testfiles::TmpfsMount>(dir_ + "/mnt", options);
    if (!mount_->mounted()) return false;
    mounted_ = mount_->path();
    return true;
  }
  std::string dir_;
  std::string mounted_;
  std::unique_ptr<testfiles::TmpfsMount> mount_;
};

TEST_F(RealFault, ReadOnlyFileSystemRefusesTheSaveAndKeepsTheFile) {
  // Permission bits do not stop root, a read-only mount does.
  if (!MountTmpfs("size=1m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  auto q = Persistent(mounted_, 2, 3, 4);
  Feed(*q, 0, 200);
  ASSERT_EQ(0, q->DataFileOp(2, 0));
  const std::string path = NativeName(*q);
  const std::string previous = ReadFile(path);
  ASSERT_EQ(0, mount(nullptr, mounted_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr))
      << "remount read-only";

  const int descriptors = OpenDescriptors();
  Feed(*q, 60 * 200, 100);
  EXPECT_EQ(-112, q->DataFileOp(2, 0));
  EXPECT_TRUE(previous == ReadFile(path));
  EXPECT_EQ(0, q->DataFileOp(1, 0)) << "reading still works";
  EXPECT_EQ(descriptors, OpenDescriptors());
  q.reset();  // the save at destruction fails quietly
  EXPECT_TRUE(previous == ReadFile(path));
  EXPECT_EQ(1u, Listing(mounted_).size());

  // Creation in a read-only directory without a file: the load and the fresh save fail.
  auto other = std::make_unique<TQAV>(1.0, TSizes{1, 2, 2, 3}, 0, 1, mounted_);
  EXPECT_TRUE(other->Ready());
  EXPECT_EQ(-111, other->DataFileOp(1, 0));
  EXPECT_EQ(-112, other->DataFileOp(2, 0));
  other.reset();
  EXPECT_EQ(1u, Listing(mounted_).size());
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(RealFault, FullDeviceRefusesTheSaveAndKeepsTheFile) {
  // H = 2, N = 8, L = 8: about 40 kB of zeros, so the old file and its
  // replacement do not fit together into 64 kB.
  if (!MountTmpfs("size=64k")) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  auto q = Persistent(mounted_, 2, 8, 8);
  const std::string path = NativeName(*q);
  const std::string fresh = ReadFile(path);
  ASSERT_GT(fresh.size(), 30000u) << "the fresh file at creation fits";
  ASSERT_LT(fresh.size(), 60000u);

  const int descriptors = OpenDescriptors();
  Feed(*q, 0, 500);
  EXPECT_EQ(-112, q->DataFileOp(2, 0));
  EXPECT_TRUE(fresh == ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{fs::path(path).filename().string()}, Listing(mounted_));
  EXPECT_EQ(descriptors, OpenDescriptors());
  q.reset();
  EXPECT_TRUE(fresh == ReadFile(path));

  // With the device full, creation cannot even write its fresh file; nothing is left.
  fs::remove(path);
  std::ofstream(mounted_ + "/filler", std::ios::binary) << std::string(48 * 1024, 'x');
  auto full = Persistent(mounted_, 2, 8, 8);
  EXPECT_TRUE(full->Ready());
  EXPECT_EQ(std::vector<std::string>{"filler"}, Listing(mounted_));
  EXPECT_EQ(-111, full->DataFileOp(1, 0));
  full.reset();
  EXPECT_EQ(std::vector<std::string>{"filler"}, Listing(mounted_));
  EXPECT_EQ(descriptors, OpenDescriptors());
}

TEST_F(RealFault, DataDirThatIsAFile) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file, std::ios::binary) << "not a directory";
  const int descriptors = OpenDescriptors();
  for (const std::string& data_dir : {file, file + "/below"}) {
    auto q = Persistent(data_dir, 1, 2, 2);
    EXPECT_TRUE(q->Ready());
    Feed(*q, 0, 50);
    EXPECT_EQ(-111, q->DataFileOp(1, 0)) << data_dir;
    EXPECT_EQ(-112, q->DataFileOp(2, 0)) << data_dir;
    q.reset();
    EXPECT_EQ("not a directory", ReadFile(file));
    EXPECT_EQ(std::vector<std::string>{"plain"}, Listing(dir_));
    EXPECT_EQ(descriptors, OpenDescriptors());
  }
}

}  // namespace
