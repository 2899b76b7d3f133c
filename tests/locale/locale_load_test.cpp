// A host that runs in a locale with a decimal comma and loads the library
// afterwards: the library takes the comma as its separator at load, yet the
// state file it writes uses "." and reads back the same values.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_files.h"
#include "test_params.h"
#include "zodororov.h"

namespace {

struct Api {
  decltype(&::Init) init;
  decltype(&::DeInit) deinit;
  decltype(&::SetQAV) setqav;
  decltype(&::Update) update;
  decltype(&::DataFileOp) datafileop;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LocaleAtLoad, StateFileUsesPointsUnderACommaLocale) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  bool comma = false;
  for (const char* name : names) {
    if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
      comma = true;
      break;
    }
  }
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";

  void* lib = dlopen(ZODOROROV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  Api api{reinterpret_cast<decltype(&::Init)>(dlsym(lib, "Init")),
          reinterpret_cast<decltype(&::DeInit)>(dlsym(lib, "DeInit")),
          reinterpret_cast<decltype(&::SetQAV)>(dlsym(lib, "SetQAV")),
          reinterpret_cast<decltype(&::Update)>(dlsym(lib, "Update")),
          reinterpret_cast<decltype(&::DataFileOp)>(dlsym(lib, "DataFileOp"))};
  ASSERT_TRUE(api.init && api.deinit && api.setqav && api.update && api.datafileop);

  const std::string dir = testfiles::FreshTestDir("locale");
  const std::string file = dir + "/QAV_122_2.txt";

  // Values with fractions: 101.25 and 100.5 enter the level histories.
  zodororov_handle m = api.init(0.25, 1, 2, 2, 0, 2, 1, dir.c_str());
  ASSERT_NE(nullptr, m);
  TestParams p;
  p.ProbThreshold = 0.5;
  ASSERT_EQ(2, SetQAVWith(m, p, api.setqav));
  api.update(m, 60, 100.5, 0);
  api.update(m, 120, 101.25, 0);
  ASSERT_EQ(0, api.datafileop(m, ZODOROROV_MODE_SAVE, 0));
  const std::string saved = ReadAll(file);
  EXPECT_NE(std::string::npos, saved.find("\r\n101.25\r\n100.5\r\n")) << saved;
  EXPECT_EQ(std::string::npos, saved.find(',')) << "no decimal comma in the file";

  // What was saved loads back: a second save writes the same bytes.
  ASSERT_EQ(0, api.datafileop(m, ZODOROROV_MODE_LOAD, 0));
  ASSERT_EQ(0, api.datafileop(m, ZODOROROV_MODE_SAVE, 0));
  EXPECT_EQ(saved, ReadAll(file));
  api.deinit(m);
  std::setlocale(LC_ALL, "C");
}

}  // namespace
