// The tuning parameters as a host holds them, for the tests: one field per
// entry of the header's table, starting at its defaults, and SetQAV with all
// of them, so that a parameter added to the table is passed without a test
// naming it. Only the public header, as a host would.
#pragma once

#include <stdint.h>

#include "zodororov.h"

struct TestParams {
#define ZODOROROV_TEST_FIELD(name, type, dflt, lowest, highest, meaning) type name = dflt;
  ZODOROROV_PARAMETERS(ZODOROROV_TEST_FIELD)
#undef ZODOROROV_TEST_FIELD
};

// set_qav(handle, p.ProbThreshold, ..., p.DecayIdle): SetQAV, or the export
// as a program that loads the library at run time found it.
inline int32_t SetQAVWith(zodororov_handle handle, const TestParams& p,
                          decltype(&SetQAV) set_qav = &SetQAV) {
#define ZODOROROV_TEST_ARGUMENT(name, type, dflt, lowest, highest, meaning) , p.name
  return set_qav(handle ZODOROROV_PARAMETERS(ZODOROROV_TEST_ARGUMENT));
#undef ZODOROROV_TEST_ARGUMENT
}
