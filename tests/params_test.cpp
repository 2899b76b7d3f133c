// The parameter table: what the header says of each parameter and what the
// tools print are the same words, and its defaults are values SetQAV keeps.
#include "params.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string HeaderText() {
  std::ifstream in(std::string(ZODOROROV_TEST_DATA_DIR) + "/../../include/zodororov.h");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParamTable, TheHeaderSaysWhatEachParameterMeansInTheTablesWords) {
  const std::string header = HeaderText();
  ASSERT_NE(header.find("ZODOROROV_PARAMETERS(X)"), std::string::npos);
  for (const TParamSpec& spec : params::kSpecs) {
    SCOPED_TRACE(spec.Name);
    // " *   Name<blanks>meaning" on a line of its own.
    const std::string name = std::string(" *   ") + spec.Name + " ";
    const size_t at = header.find(name);
    ASSERT_NE(at, std::string::npos);
    const size_t text = header.find_first_not_of(' ', at + name.size());
    const size_t end = header.find('\n', text);
    std::string line = header.substr(text, end - text);
    if (line.size() >= 3 && line.compare(line.size() - 3, 3, " */") == 0)
      line.resize(line.size() - 3);
    EXPECT_EQ(line, spec.Meaning);
  }
}

TEST(ParamTable, EveryDefaultIsAValueSetQAVKeeps) {
  const TParams defaults = TParams::Defaults();
  const TParams clamped = TParams::Clamped(defaults);
#define ZODOROROV_PARAM_SAME(name, type, dflt, lowest, highest) \
  EXPECT_EQ(clamped.name, defaults.name) << #name;
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_SAME)
#undef ZODOROROV_PARAM_SAME
}

}  // namespace
