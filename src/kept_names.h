// The kept-aside copies of a state file, shared by both platform layers
// (platform::KeepAside): the names this library gives them, the order it
// keeps them in, which of them go, and the byte loops of a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::kept {

// A copy is named <prefix><n>-<UTC time>, prefix being the state file's name
// and the tag: n is the number this library gave it, one more than the
// highest it had kept, so n alone orders the copies; no clock and no name a
// user chose can invert that order. The time only tells a person when.
constexpr size_t kTimeLength = 16;  // YYYYMMDDTHHMMSSZ
constexpr size_t kMaxDigits = 18;   // within uint64_t, with room for one more

// The lock file beside the state file that one keeper at a time holds.
constexpr char kLockSuffix[] = ".keep-lock";

inline std::string Name(const std::string& prefix, uint64_t n, const std::string& time) {
  return prefix + std::to_string(n) + "-" + time;
}

// The number of a copy this library made, from its name; 0 for any other
// name (a copy a user made, a name of an older version).
inline uint64_t NumberOf(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t first = prefix.size();
  size_t i = first;
  uint64_t n = 0;
  for (; i < name.size() && digit(name[i]) && i - first < kMaxDigits; ++i) {
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  // No leading zero, so that each number has one name.
  if (i == first || name[first] == '0' || i == name.size() || name[i] != '-') return 0;
  if (name.size() - (i + 1) != kTimeLength) return 0;
  for (size_t at = 0; at < kTimeLength; ++at) {
    const char c = name[i + 1 + at];
    if (!(at == 8 ? c == 'T' : at == kTimeLength - 1 ? c == 'Z' : digit(c))) return 0;
  }
  return n;
}

// This library's copies among names (of one directory), by number.
inline std::vector<std::pair<uint64_t, std::string>> Ours(const std::vector<std::string>& names,
                                                          const std::string& prefix) {
  std::vector<std::pair<uint64_t, std::string>> ours;
  for (const std::string& name : names) {
    if (const uint64_t n = NumberOf(name, prefix)) ours.emplace_back(n, name);
  }
  std::sort(ours.begin(), ours.end());
  return ours;
}

// The number the next copy takes.
inline uint64_t NextNumber(const std::vector<std::pair<uint64_t, std::string>>& ours) {
  return ours.empty() ? 1 : ours.back().first + 1;
}

// Those of our copies beyond the newest `keep`, never `own` (the one just
// made): the ones to remove.
inline std::vector<std::string> Beyond(const std::vector<std::pair<uint64_t, std::string>>& ours,
                                       int keep, const std::string& own) {
  std::vector<std::string> gone;
  const size_t stay = static_cast<size_t>(std::max(keep, 1));
  for (size_t i = 0; i + stay < ours.size(); ++i) {
    if (ours[i].second != own) gone.push_back(ours[i].second);
  }
  return gone;
}

// Copies `size` bytes from read(offset, buf, n) to write(buf, n), where read
// answers the bytes it read (0 at the end, -1 on an error); false when
// either fails or the source ends before `size`.
template <class Read, class Write>
bool CopyBytes(Read&& read, Write&& write, uint64_t size) {
  std::vector<char> buf(size_t{1} << 16);
  for (uint64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    const long long got = read(done, buf.data(), want);
    if (got <= 0 || !write(buf.data(), static_cast<size_t>(got))) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

// True when read_a and read_b (as for CopyBytes) give the same `size` bytes.
template <class ReadA, class ReadB>
bool SameBytes(ReadA&& read_a, ReadB&& read_b, uint64_t size) {
  std::vector<char> a(size_t{1} << 16), b(size_t{1} << 16);
  for (uint64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(a.size(), size - done));
    const long long got = read_a(done, a.data(), want);
    if (got <= 0) return false;
    for (long long in_b = 0; in_b < got;) {
      const long long more = read_b(done + static_cast<uint64_t>(in_b), b.data() + in_b,
                                    static_cast<size_t>(got - in_b));
      if (more <= 0) return false;
      in_b += more;
    }
    if (!std::equal(a.begin(), a.begin() + got, b.begin())) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace platform::kept
