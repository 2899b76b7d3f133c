// What the POSIX and the Windows platform layers share (platform_common.cpp);
// for those two files only.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

namespace platform::common {

// True when the test seam (SetFaultHook) wants this operation to fail.
bool Injected(FileOp op);

// Temporary files are named <base>.tmp.<pid>.<hex>, with the base cut so that
// the name stays a valid file name component: the names' first part.
std::string TempPrefix(const std::string& base);

// True when name (in the directory of a target whose temporary files start
// with prefix) is a temporary file of ours: prefix, digits, ".", hex digits.
bool IsTempName(std::string_view name, const std::string& prefix);

// The last step of a temporary file's tag: a mix, so that neighbouring
// inputs (clock, counter, process) give unrelated tags.
unsigned long long MixTag(unsigned long long x);

// The decimal separator of the locale, read from the system now (each
// platform file defines it).
char ReadLocaleDecimalSeparator();

}  // namespace platform::common
