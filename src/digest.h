// A 64-bit FNV-1a digest of a run of bytes: what binds a record to the exact
// bytes of the state file it describes. It detects any change made by
// accident (a host's save, a copy, a repair); it is no defence against a
// writer who means to forge, and needs none: such a writer can rewrite the
// record as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TDigest {
 public:
  void Add(const char* data, size_t n) {
    uint64_t h = value_;
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(data[i]);
      h *= kPrime;
    }
    value_ = h;
  }
  uint64_t Value() const { return value_; }

  // Sixteen lowercase hex digits.
  static std::string Text(uint64_t value) {
    static const char kHex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kHex[value & 15];
    return text;
  }

 private:
  static constexpr uint64_t kOffset = 14695981039346656037ull;
  static constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t value_ = kOffset;
};
