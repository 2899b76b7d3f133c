// Number text: the conversions between numbers and the state file's text.
// Writers put their text into a caller's buffer of at least kMaxNumberText
// characters and return its length (no terminator); they may use the rest of
// the buffer as scratch, and they never allocate and never consult the C locale. Readers take a
// text of n characters and report failure only through the error position (0 = success, else the
// 1-based position of the first unusable character, or 256 for a text of 256 or more characters);
// every failure reads as the value 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace numtext {

// Longest text any writer produces ("-1.79769313486232E308", "-9223372036854775808").
constexpr int kMaxNumberText = 32;

// The locale's decimal separator, read once when the library is loaded.
char DecimalSeparator();

int FormatInt32(int32_t value, char* out);
int FormatInt64(int64_t value, char* out);
// Up to 15 significant digits, rounded half up on the exact value of the double.
int FormatReal(double value, char* out);
// FormatReal with a given separator instead of the locale's.
int FormatReal(double value, char separator, char* out);

int32_t ParseInt32(const char* text, size_t n, int32_t* error);
int64_t ParseInt64(const char* text, size_t n, int32_t* error);
double ParseReal(const char* text, size_t n, int32_t* error);

// The first "," becomes ".", every later "," is removed; in place, returns the new length.
size_t NormalizeDecimal(char* text, size_t n);

// String forms, for tests and tools.
std::string FormatInt32(int32_t value);
std::string FormatInt64(int64_t value);
std::string FormatReal(double value);
std::string NormalizeDecimal(std::string text);
int32_t ParseInt32(const std::string& text, int32_t* error);
int64_t ParseInt64(const std::string& text, int32_t* error);
double ParseReal(const std::string& text, int32_t* error);

}  // namespace numtext
