// Number text: the conversions between numbers and the state file's text. A
// leaf: it knows no locale and no platform; the decimal separator a writer
// uses is passed in. Writers put their text into a caller's buffer of at least kMaxNumberText
// characters and return its length (no terminator); they may use the rest of
// the buffer as scratch, and they never allocate and never consult the C locale. Readers take a
// text of n characters and report failure only through the error position (0 = success, else the
// 1-based position of the first unusable character, or 256 for a text of 256 or more characters);
// every failure reads as the value 0.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler.h"

namespace numtext {

// Longest text any writer produces ("-1.79769313486232E308", "-9223372036854775808").
constexpr int kMaxNumberText = 32;

// The texts FormatReal writes for a value that is not a number and for the
// infinities; no reader takes them (each reads as 0 with an error).
inline constexpr char kNanText[] = "Nan";
inline constexpr char kPlusInfText[] = "+Inf";
inline constexpr char kMinusInfText[] = "-Inf";
// True when the n characters at text are exactly one of those three.
bool IsNonFiniteText(const char* text, size_t n);

int FormatInt32(int32_t value, char* out);
int FormatInt64(int64_t value, char* out);
// Up to 15 significant digits, rounded half up on the exact value of the double;
// the decimal separator is the caller's.
int FormatReal(double value, char separator, char* out);

int32_t ParseInt32(const char* text, size_t n, int32_t* error);
int64_t ParseInt64(const char* text, size_t n, int32_t* error);
double ParseReal(const char* text, size_t n, int32_t* error);

// The first "," becomes ".", every later "," is removed; in place, returns the new length.
size_t NormalizeDecimal(char* text, size_t n);

// String forms, for tests and tools.
std::string FormatInt32(int32_t value);
std::string FormatInt64(int64_t value);
std::string FormatReal(double value, char separator = '.');
std::string NormalizeDecimal(std::string text);
int32_t ParseInt32(const std::string& text, int32_t* error);
int64_t ParseInt64(const std::string& text, int32_t* error);
double ParseReal(const std::string& text, int32_t* error);

// The short way in for the common texts, which callers that read many numbers
// take inline (always) before the full readers above.

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The powers of ten that a double holds exactly.
inline constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether each double operation rounds once, to double: not where doubles are
// evaluated at a wider precision (x87), which could round a quotient twice.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
inline constexpr bool kDoubleEvaluation = false;
#else
inline constexpr bool kDoubleEvaluation = true;
#endif

// A plain number: "-"? digits ("." digits*)?, 1 to 19 digits in all.
struct PlainNumber {
  uint64_t mantissa = 0;  // all its digits as one integer
  size_t digits = 0;      // in all
  size_t decimals = 0;    // after the point
  bool negative = false;
  bool point = false;
};

// Reads a plain number at p, which must end in a character that is neither a
// digit nor a point; returns that character's position, or null when the text
// at p is not a plain number.
ZODOROROV_HOT const char* ScanPlain(const char* p, PlainNumber* n) {
  n->negative = *p == '-';
  const char* q = p + (n->negative ? 1 : 0);
  const char* first = q;
  uint64_t mantissa = 0;
  // Wraps harmlessly on long runs, which the count then refuses.
  for (; IsDigit(*q); ++q) mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
  const size_t whole = static_cast<size_t>(q - first);
  n->point = *q == '.';
  n->decimals = 0;
  if (n->point) {
    const char* decimals = ++q;
    for (; IsDigit(*q); ++q) mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
    n->decimals = static_cast<size_t>(q - decimals);
  }
  n->digits = whole + n->decimals;
  n->mantissa = mantissa;
  if (whole == 0 || n->digits > 19) return nullptr;
  return q;
}

// The value of a plain number, the same as ParseReal gives for its text, where
// one correctly rounded operation on exact operands gives it; false otherwise.
ZODOROROV_HOT bool PlainToDouble(const PlainNumber& n, double* value) {
  if (n.mantissa >= (uint64_t{1} << 53) || (n.decimals > 0 && !kDoubleEvaluation)) return false;
  double v = static_cast<double>(n.mantissa);
  if (n.decimals > 0) v /= kExactPow10[n.decimals];
  *value = n.negative ? -v : v;
  return true;
}

}  // namespace numtext
