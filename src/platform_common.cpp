// The parts of the platform layer that are the same on POSIX and Windows.
#include "platform_common.h"

namespace platform {

namespace {

FaultHook g_fault_hook = nullptr;

// Read on first use; the namespace-scope initialiser below makes that first
// use happen while the library is loaded (on the loading thread), whatever
// order other initialisers run in.
char LoadTimeSeparator() {
  static const char separator = common::ReadLocaleDecimalSeparator();
  return separator;
}

[[maybe_unused]] const char g_separator_at_load = LoadTimeSeparator();

constexpr size_t kTempBaseKeep = 200;
constexpr char kTempMark[] = ".tmp.";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

void SetFaultHook(FaultHook hook) { g_fault_hook = hook; }

char LocaleDecimalSeparator() { return LoadTimeSeparator(); }

namespace common {

bool Injected(FileOp op) { return g_fault_hook != nullptr && g_fault_hook(op); }

std::string TempPrefix(const std::string& base) {
  return base.substr(0, kTempBaseKeep) + kTempMark;
}

bool IsTempName(std::string_view name, const std::string& prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  size_t i = prefix.size();
  const size_t digits = i;
  while (i < name.size() && IsDigit(name[i])) ++i;
  if (i == digits || i >= name.size() || name[i] != '.') return false;
  const size_t hex = ++i;
  while (i < name.size() && IsLowerHex(name[i])) ++i;
  return i != hex && i == name.size();
}

unsigned long long MixTag(unsigned long long x) {
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

}  // namespace common

bool SameFile(const std::string& a, const std::string& b) {
  const FileStamp x = StampOf(a), y = StampOf(b);
  return x.valid && y.valid && x.device == y.device && x.inode == y.inode;
}

}  // namespace platform
