// The names of the kept-aside copies of a state file, shared by both
// platform layers (platform::KeepAside).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Kept copies are named <prefix><time>[-n]: the number after the newest name
// with this base (<prefix><time>) among the names kept.
inline int NextKeptNumber(const std::vector<std::string>& kept, const std::string& base) {
  int next = 1;
  for (const std::string& name : kept) {
    if (name.compare(0, base.size(), base) != 0) continue;
    int n = 1;
    if (name.size() > base.size() + 1 && name[base.size()] == '-') {
      n = std::atoi(name.c_str() + base.size() + 1);
    }
    next = std::max(next, n + 1);
  }
  return next;
}

// Those of the kept names (after a prefix of prefix_size characters) that are
// beyond the newest `keep`: by time, then by number.
inline std::vector<std::string> OldestKept(std::vector<std::string> kept, size_t prefix_size, int keep) {
  const auto order = [prefix_size](const std::string& name) {
    const size_t dash = name.find('-', prefix_size);
    const std::string time = name.substr(prefix_size, dash - prefix_size);
    return std::make_pair(time, dash == std::string::npos ? 1 : std::atoi(name.c_str() + dash + 1));
  };
  std::sort(kept.begin(), kept.end(),
            [&](const std::string& a, const std::string& b) { return order(a) < order(b); });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  const size_t stay = static_cast<size_t>(keep);
  kept.resize(kept.size() > stay ? kept.size() - stay : 0);
  return kept;
}

}  // namespace platform
