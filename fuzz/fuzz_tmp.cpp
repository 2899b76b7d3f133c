/*
 * Gives the fuzz targets one scratch directory per process, created on first request and deleted
 * by a static object's destructor, plus whole-file binary reads and writes.
 */
#include "fuzz_tmp.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fuzz {

namespace {

std::string MakeScratchDir() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("ZODOROROV_TEST_TMP");
  fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string pattern = (base / "fuzz.XXXXXX").string();
  // mkdtemp replaces the six X's in place, so pattern then holds the real path.
  if (mkdtemp(&pattern[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

struct Scratch {
  std::string path = MakeScratchDir();
  // Runs at normal exit only: after std::abort the directory and its files stay behind.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Replaces an existing file but creates no parent directory, so that must exist first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz
