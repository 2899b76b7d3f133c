// A 64-bit digest of a run of bytes: what binds a record to the exact bytes
// of the state file it describes. The bytes are taken as little-endian 8-byte
// words, each mixed in by a step that is one-to-one in the digest so far, so
// two runs of one length that differ in one word always differ; any other
// change goes unseen with odds of about 2^-64. The same bytes give the same
// digest however they are split into Add calls, on every platform. It is no
// defence against a writer who means to forge, and needs none: such a writer
// can rewrite the record as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TDigest {
 public:
  void Add(const char* data, size_t n) {
    size_t i = 0;
    for (; filled_ != 0 && i < n; ++i) Take(data[i]);
    for (; i + 8 <= n; i += 8) value_ = Step(value_, Word(data + i));
    for (; i < n; ++i) Take(data[i]);
    length_ += n;
  }

  uint64_t Value() const {
    uint64_t h = Step(value_, word_ ^ (static_cast<uint64_t>(filled_) << 59));
    h ^= length_ * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 29);
  }

  // Sixteen lowercase hex digits.
  static std::string Text(uint64_t value) {
    static const char kHex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kHex[value & 15];
    return text;
  }

 private:
  static uint64_t Step(uint64_t h, uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
  }
  static uint64_t Word(const char* p) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(p[k]);
    return w;
  }
  // One byte into the word being filled, which is mixed in once whole.
  void Take(char c) {
    word_ |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * filled_);
    if (++filled_ == 8) {
      value_ = Step(value_, word_);
      word_ = 0;
      filled_ = 0;
    }
  }

  uint64_t value_ = 0x6A09E667F3BCC908ull;
  uint64_t word_ = 0;
  unsigned filled_ = 0;  // bytes in word_
  uint64_t length_ = 0;
};
