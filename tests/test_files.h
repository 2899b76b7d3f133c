// File helpers shared by the tests: a scratch root, whole-file reads and
// writes, directory listings and the count of open descriptors.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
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

// A fresh, empty directory under TestRoot() for the running test, named
// <prefix>_<suite>_<test> ("/" of parameterised names as "_"), so that tests
// running side by side in processes of their own never share one.
inline std::string FreshTestDir(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix + "_" + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string dir = TestRoot() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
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

}  // namespace testfiles
