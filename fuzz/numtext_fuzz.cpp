// Number text on arbitrary bytes: the readers and the normaliser never crash,
// every failure reads as 0, and the writers' texts read back.
//
// The whole input is handed to every reader and to the normaliser; its first
// bytes are also taken as an int32, an int64 and a double for the writers, and a
// double that the input spells is written and read back as well.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numtext.h"

namespace {

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "numtext_fuzz: %s: [%s]\n", what, detail.c_str());
  std::abort();
}

void Require(bool ok, const char* what, const std::string& detail) {
  if (!ok) Fail(what, detail);
}

std::string Hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// An error position is 0, a position within the text or one past its end, or
// 256 for a text of 256 characters or more.
void CheckErrorPosition(int32_t error, size_t n, const char* reader, const std::string& text) {
  if (n >= 256) {
    Require(error == 256, reader, "a long text must report 256: " + text.substr(0, 40));
  } else {
    Require(error >= 0 && static_cast<size_t>(error) <= n + 1, reader,
            "error position out of range: " + text);
  }
}

// The normaliser as it is defined: the first "," becomes ".", later ones go.
std::string NormalizeReference(const std::string& s) {
  std::string t;
  bool inserted = false;
  for (char c : s) {
    if (c != ',') {
      t += c;
    } else if (!inserted) {
      t += '.';
      inserted = true;
    }
  }
  return t;
}

void CheckReaders(const std::string& text) {
  const size_t n = text.size();
  int32_t e32 = -7, e64 = -7, er = -7;
  const int32_t v32 = numtext::ParseInt32(text.data(), n, &e32);
  const int64_t v64 = numtext::ParseInt64(text.data(), n, &e64);
  const double vr = numtext::ParseReal(text.data(), n, &er);

  CheckErrorPosition(e32, n, "ParseInt32", text);
  CheckErrorPosition(e64, n, "ParseInt64", text);
  CheckErrorPosition(er, n, "ParseReal", text);
  Require(e32 == 0 || v32 == 0, "ParseInt32", "failure must read as 0: " + text);
  Require(e64 == 0 || v64 == 0, "ParseInt64", "failure must read as 0: " + text);
  Require(er == 0 || (vr == 0 && !std::signbit(vr)), "ParseReal",
          "failure must read as 0: " + text);
  Require(!std::isnan(vr), "ParseReal", "no text reads as NaN: " + text);

  // The 64-bit reader takes everything the 32-bit one takes; its value agrees
  // modulo 2^32 (hexadecimal, octal and binary texts are bit patterns).
  if (e32 == 0) {
    Require(e64 == 0, "ParseInt64", "refuses a text ParseInt32 takes: " + text);
    Require(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v64))) == v32,
            "ParseInt64", "disagrees with ParseInt32: " + text);
  }

  // The string forms are the same readers.
  int32_t s32 = -7, s64 = -7, sr = -7;
  Require(numtext::ParseInt32(text, &s32) == v32 && s32 == e32, "ParseInt32",
          "string form: " + text);
  Require(numtext::ParseInt64(text, &s64) == v64 && s64 == e64, "ParseInt64",
          "string form: " + text);
  const double svr = numtext::ParseReal(text, &sr);
  Require(sr == er && std::memcmp(&svr, &vr, sizeof vr) == 0, "ParseReal", "string form: " + text);
}

void CheckNormalize(const std::string& text) {
  const std::string expected = NormalizeReference(text);
  Require(numtext::NormalizeDecimal(text) == expected, "NormalizeDecimal", text);
  std::string buf = text;
  buf.resize(numtext::NormalizeDecimal(&buf[0], buf.size()));
  Require(buf == expected, "NormalizeDecimal in place", text);
}

void CheckInt32(int32_t v) {
  char text[numtext::kMaxNumberText + 1];
  const int n = numtext::FormatInt32(v, text);
  Require(n > 0 && n <= numtext::kMaxNumberText, "FormatInt32", "length");
  char expected[32];
  std::snprintf(expected, sizeof expected, "%" PRId32, v);
  Require(std::string(text, n) == expected, "FormatInt32", expected);
  Require(numtext::FormatInt32(v) == expected, "FormatInt32 string form", expected);
  int32_t error = -7;
  Require(numtext::ParseInt32(text, static_cast<size_t>(n), &error) == v && error == 0,
          "FormatInt32 text does not read back", expected);
}

void CheckInt64(int64_t v) {
  char text[numtext::kMaxNumberText + 1];
  const int n = numtext::FormatInt64(v, text);
  Require(n > 0 && n <= numtext::kMaxNumberText, "FormatInt64", "length");
  char expected[32];
  std::snprintf(expected, sizeof expected, "%" PRId64, v);
  Require(std::string(text, n) == expected, "FormatInt64", expected);
  Require(numtext::FormatInt64(v) == expected, "FormatInt64 string form", expected);
  int32_t error = -7;
  Require(numtext::ParseInt64(text, static_cast<size_t>(n), &error) == v && error == 0,
          "FormatInt64 text does not read back", expected);
}

void CheckReal(double x) {
  char dot[numtext::kMaxNumberText + 1];
  char comma[numtext::kMaxNumberText + 1];
  const int n = numtext::FormatReal(x, '.', dot);
  const int m = numtext::FormatReal(x, ',', comma);
  Require(n > 0 && n <= numtext::kMaxNumberText, "FormatReal", "length of " + Hex(x));
  const std::string text(dot, n);

  // A text written with a "," becomes the "." text once normalised.
  Require(NormalizeReference(std::string(comma, m)) == text, "FormatReal with ','", Hex(x));

  if (!std::isfinite(x)) {
    const char* expected = std::isnan(x) ? "Nan" : (x > 0 ? "+Inf" : "-Inf");
    Require(text == expected, "FormatReal of a non-finite value", text);
    int32_t error = 0;
    const double y = numtext::ParseReal(text, &error);
    Require(error != 0 && y == 0, "a non-finite text must not read", text);
    return;
  }

  for (char c : text) {
    Require((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'E', "FormatReal character",
            text);
  }
  Require(std::signbit(x) == (text[0] == '-'), "FormatReal sign", text + " for " + Hex(x));

  int32_t error = -7;
  const double y = numtext::ParseReal(text, &error);
  Require(error == 0, "FormatReal text does not read back", text + " for " + Hex(x));
  if (!std::isfinite(y)) return;  // the 15-digit text of a value near the largest double
  // At most 15 significant digits, or 14 decimals below 1.
  const double tolerance = 1e-14 * std::fabs(x) + 1.01e-14;
  Require(std::fabs(y - x) <= tolerance, "FormatReal text reads back too far off",
          text + " for " + Hex(x) + " gives " + Hex(y));
  // The written digits are a fixed point: writing what was read gives the same
  // text. One exception: the doubles just below the double nearest 1e-5 lie
  // under the form threshold and round to "1E-5", which reads as that double,
  // which is written "0.00001"; from there on the text stays.
  char again[numtext::kMaxNumberText + 1];
  const int k = numtext::FormatReal(y, '.', again);
  const std::string second(again, k);
  if (text == "1E-5" || text == "-1E-5") {
    Require(second == (text[0] == '-' ? "-0.00001" : "0.00001"), "FormatReal near 1e-5", second);
  } else {
    Require(second == text, "FormatReal of the read-back value differs",
            text + " vs " + second + " for " + Hex(x));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckReaders(text);
  CheckNormalize(text);

  uint8_t bytes[8] = {0};
  std::memcpy(bytes, data, size < 8 ? size : 8);
  int32_t i32;
  int64_t i64;
  double real;
  std::memcpy(&i32, bytes, sizeof i32);
  std::memcpy(&i64, bytes, sizeof i64);
  std::memcpy(&real, bytes, sizeof real);
  CheckInt32(i32);
  CheckInt64(i64);
  CheckReal(real);

  // A value the input spells, normalised as the state file reads it.
  int32_t error = 0;
  const double spelled = numtext::ParseReal(NormalizeReference(text), &error);
  if (error == 0) CheckReal(spelled);
  return 0;
}
