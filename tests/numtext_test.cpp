// Number text: the fixed cases, and randomized cross-checks of the digits
// against an exact decimal expansion (glibc prints exact digits in the C
// locale) and of the reader against strtod (correctly rounded).
#include "numtext.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// The string is built from the length FormatReal returns, so no check here depends on a terminator
// in buf.
std::string Format(double x, char separator = '.') {
  char buf[numtext::kMaxNumberText];
  int n = numtext::FormatReal(x, separator, buf);
  return std::string(buf, static_cast<size_t>(n));
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double FromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

struct RealCase {
  double value;
  const char* text;
};

// The fixed texts follow a width rule: at most 16 characters, or 17 with a minus sign, and the
// excess is cut, not rounded. 2/3 rounds to 0.666666666666667 and then loses its last character,
// while 6.66666666666667 just fits. The sign also decides the form: 123456789012345.6 stays fixed,
// but its negative goes to exponent form.
const RealCase kRealCases[] = {
    {0.0, "0"},
    {-0.0, "-0"},
    {0.5, "0.5"},
    {0.1 + 0.2, "0.3"},
    {2.0 / 3.0, "0.66666666666666"},
    {-2.0 / 3.0, "-0.66666666666666"},
    {20.0 / 3.0, "6.66666666666667"},
    {123.456, "123.456"},
    {12345.678901234567, "12345.6789012346"},
    {0.000123456789012345678, "0.00012345678901"},
    {0.999999999999999, "0.99999999999999"},
    {0.9999999999999999, "1"},
    {1e-5, "0.00001"},
    {9.99e-6, "9.99E-6"},
    {-1.5e-7, "-1.5E-7"},
    {1e14, "100000000000000"},
    {123456789012345.6, "123456789012346"},
    {123456789012344.5, "123456789012345"},
    {-123456789012345.6, "-1.23456789012346E14"},
    {999999999999999.5, "1E15"},
    {1000000000000005.0, "1.00000000000001E15"},
    {1e20, "1E20"},
    {DBL_MAX, "1.79769313486232E308"},
    {4.9406564584124654e-324, "4.94065645841247E-324"},
    {-99999999999999.96875, "-1E14"},
    {99999999999999.96875, "100000000000000"},
    {-12345678901234.5, "-12345678901234.5"},
    {7.0, "7"},
    {-250.0, "-250"},
    {2.2250738585072014e-308, "2.2250738585072E-308"},
    {std::numeric_limits<double>::quiet_NaN(), "Nan"},
    {std::numeric_limits<double>::infinity(), "+Inf"},
    {-std::numeric_limits<double>::infinity(), "-Inf"},
};

TEST(FormatReal, Table) {
  for (const RealCase& c : kRealCases) {
    EXPECT_EQ(Format(c.value), c.text) << "value " << c.value;
  }
}

TEST(FormatReal, CommaSeparatorNormalizesToSameText) {
  for (const RealCase& c : kRealCases) {
    std::string with_comma = Format(c.value, ',');
    EXPECT_EQ(numtext::NormalizeDecimal(with_comma), c.text) << "value " << c.value;
  }
}

// The first comma becomes a point and later commas are dropped. Points already in the text stay,
// so "1,234.5" ends up with two.
TEST(NormalizeDecimal, Table) {
  const char* cases[][2] = {
      {"0,5", "0.5"}, {"1,234,567", "1.234567"}, {"1,234.5", "1.234.5"}, {"12.5", "12.5"}, {"", ""},
      {",,", "."}};
  for (auto& c : cases) EXPECT_EQ(numtext::NormalizeDecimal(c[0]), c[1]) << c[0];
  char buf[] = "a,b,c";
  // The buffer form works in place and returns the new length; dropping one comma takes 5
  // characters down to 4.
  EXPECT_EQ(numtext::NormalizeDecimal(buf, 5), 4u);
  EXPECT_EQ(std::string(buf, 4), "a.bc");
}

TEST(FormatInt, Extremes) {
  EXPECT_EQ(numtext::FormatInt32(0), "0");
  EXPECT_EQ(numtext::FormatInt32(-17), "-17");
  EXPECT_EQ(numtext::FormatInt32(INT32_MAX), "2147483647");
  // The magnitude of INT32_MIN is one more than INT32_MAX, so a writer that negates within 32 bits
  // would overflow here.
  EXPECT_EQ(numtext::FormatInt32(INT32_MIN), "-2147483648");
  EXPECT_EQ(numtext::FormatInt64(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(numtext::FormatInt64(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(numtext::FormatInt64(1000000000000LL), "1000000000000");
}

// error is 0 on success. Otherwise it is the 1-based position of the first character that cannot
// continue a number, or the length plus one when the text ends too early: "1.5 " gives 4 and "1E"
// gives 3. Skipped leading blanks still count towards the position.
struct ParseRealCase {
  const char* text;
  double value;
  int32_t error;
};

TEST(ParseReal, Table) {
  const ParseRealCase cases[] = {
      {" 1.5", 1.5, 0},
      {"\t1.5", 1.5, 0},
      {"1.5 ", 0, 4},
      {".5", 0.5, 0},
      {"5.", 5, 0},
      {"1e3", 1000, 0},
      {"1E", 0, 3},
      {"1e+", 0, 4},
      {"-2.5e-3", -0.0025, 0},
      {"Nan", 0, 1},
      {"+Inf", 0, 2},
      {"-Inf", 0, 2},
      {"1,5", 0, 2},
      {"", 0, 1},
      {" ", 0, 2},
      {"-", 0, 2},
      {".", 0, 2},
      {"1.2.3", 0, 4},
      {"0x10", 0, 2},
      {"+-1", 0, 2},
      {"1e400", HUGE_VAL, 0},
      {"-1e400", -HUGE_VAL, 0},
      {"1e-400", 0, 0},
      {"000123.4500e0002", 12345, 0},
  };
  for (const ParseRealCase& c : cases) {
    // Starts at a value that no case expects, so a call that leaves error unwritten fails the
    // check.
    int32_t error = -1;
    double v = numtext::ParseReal(c.text, &error);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(Bits(v), Bits(c.value)) << c.text << " gave " << v;
  }
}

TEST(ParseReal, NegativeZero) {
  for (const char* text : {"-0", "-0.000", "-0e99", "-1e-999"}) {
    int32_t error = -1;
    double v = numtext::ParseReal(text, &error);
    EXPECT_EQ(error, 0) << text;
    // This holds for either zero, so the sign needs its own check.
    EXPECT_EQ(v, 0.0) << text;
    EXPECT_TRUE(std::signbit(v)) << text;
  }
}

TEST(ParseReal, LengthLimit) {
  // 255 characters: a long mantissa is still read exactly.
  std::string text = "0." + std::string(252, '0') + "5";
  ASSERT_EQ(text.size(), 255u);
  int32_t error = -1;
  EXPECT_EQ(numtext::ParseReal(text, &error), std::strtod(text.c_str(), nullptr));
  EXPECT_EQ(error, 0);
  // The 256th character is a valid digit, so the error can only come from the length.
  text += "1";
  EXPECT_EQ(numtext::ParseReal(text, &error), 0.0);
  EXPECT_EQ(error, 256);
  // Eleven ones already overflow 32 bits, yet the position reported is 256 and not 11: the length
  // limit wins over the range check.
  EXPECT_EQ(numtext::ParseInt32(std::string(300, '1'), &error), 0);
  EXPECT_EQ(error, 256);
}

// value has 64 bits so that both integer tables can use this type.
struct ParseIntCase {
  const char* text;
  int64_t value;
  int32_t error;
};

// The prefixes $, 0x, 0X and x select hexadecimal, % binary and & octal. Hexadecimal digits may
// fill the whole word, so $FFFFFFFF is -1, while $100000000 fails at position 10, the digit that
// no longer fits. Leading zeros do not count against the range.
TEST(ParseInt32, Table) {
  const ParseIntCase cases[] = {
      {"42", 42, 0},
      {" -17", -17, 0},
      {"\t+8", 8, 0},
      {"$FF", 255, 0},
      {"0xFF", 255, 0},
      {"0Xff", 255, 0},
      {"xff", 255, 0},
      {"%101", 5, 0},
      {"&17", 15, 0},
      {"2147483647", 2147483647, 0},
      {"2147483648", 0, 10},
      {"-2147483648", INT32_MIN, 0},
      {"-2147483649", 0, 11},
      {"$FFFFFFFF", -1, 0},
      {"$80000000", INT32_MIN, 0},
      {"$100000000", 0, 10},
      {"-$1", -1, 0},
      {"12 ", 0, 3},
      {"1.0", 0, 2},
      {"", 0, 1},
      {"-", 0, 2},
      {"  ", 0, 3},
      {"$", 0, 2},
      {"0x", 0, 3},
      {"0", 0, 0},
      {"000", 0, 0},
      {"0000000000002147483647", 2147483647, 0},
      {"12A", 0, 3},
      {"%102", 0, 4},
      {"&8", 0, 2},
      {"$fg", 0, 3},
  };
  for (const ParseIntCase& c : cases) {
    int32_t error = -1;
    int32_t v = numtext::ParseInt32(c.text, &error);
    EXPECT_EQ(error, c.error) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
}

TEST(ParseInt64, Table) {
  const ParseIntCase cases[] = {
      {"9223372036854775807", INT64_MAX, 0},
      {"9223372036854775808", 0, 19},
      {"-9223372036854775808", INT64_MIN, 0},
      {"-9223372036854775809", 0, 20},
      {"$FFFFFFFFFFFFFFFF", -1, 0},
      {"$10000000000000000", 0, 18},
      {"600", 600, 0},
      {"-1", -1, 0},
      {"1e3", 0, 2},
  };
  for (const ParseIntCase& c : cases) {
    int32_t error = -1;
    int64_t v = numtext::ParseInt64(c.text, &error);
    EXPECT_EQ(error, c.error) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
}

// ---------------------------------------------------------------------------
// Reference writer: the rounding rules applied to the exact decimal expansion
// of the double, with string arithmetic only.

// Adds one unit at the last digit of s (digits only); returns true on a carry
// out of the first digit.
bool IncrementDigits(std::string& s) {
  // i is tested before it is decremented, so index 0 is still visited and the unsigned counter
  // cannot run past it.
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] != '9') {
      ++s[i];
      return false;
    }
    // A 9 becomes 0 and the carry moves left: "199" turns into "200".
    s[i] = '0';
  }
  // "999" is now "000"; the caller has to put the leading 1 in front.
  return true;
}

// The text must contain a decimal point. Without one, the zeros of an integer such as "100" would
// be stripped too.
std::string StripZeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// x must be finite, because the text printed for it is taken apart by position. The fixed form is
// tried first, and a value that rounds to too wide an integer part falls through to the exponent
// form.
std::string ReferenceFormat(double x) {
  const bool negative = std::signbit(x);
  const double a = std::fabs(x);
  const std::string sign = negative ? "-" : "";
  if (a == 0) return sign + "0";
  // Exact: a double has at most 767 significant digits.
  static char buf[2000];
  // The layout is one digit, the point, 800 digits, then "e" at index 802, which puts the signed
  // exponent at index 803.
  std::snprintf(buf, sizeof buf, "%.800e", a);
  std::string digits;
  digits += buf[0];
  digits += std::string(buf + 2, 800);
  const int exp10 = std::atoi(buf + 803);

  // The test uses the value before rounding. The double just below 1e-5 therefore prints as 1E-5,
  // while 1e-5 itself prints as 0.00001.
  bool exponent_form = a < 1e-5 || exp10 >= 15;
  std::string fixed;
  if (!exponent_form) {
    // digits of the exact value from 10^max(exp10,0) down to 10^-1000
    std::string int_part, frac_part;
    if (exp10 >= 0) {
      int_part = digits.substr(0, static_cast<size_t>(exp10 + 1));
      frac_part = digits.substr(static_cast<size_t>(exp10 + 1));
    } else {
      int_part = "0";
      // For 0.000123 exp10 is -4, so three zeros go before the digits.
      frac_part = std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    }
    frac_part.resize(1000, '0');
    // From 1 upwards this keeps 15 significant digits, for example 12 places for 123.456. Below 1
    // it stops at 15 decimals.
    const int places = std::min(15, 14 - exp10);
    std::string kept = int_part + frac_part.substr(0, static_cast<size_t>(places));
    int int_len = static_cast<int>(int_part.size());
    // The digits are exact, so the first dropped one settles the rounding; a tie goes away from
    // zero.
    if (frac_part[static_cast<size_t>(places)] >= '5' && IncrementDigits(kept)) {
      kept = "1" + kept;
      ++int_len;
    }
    std::string f = sign + kept.substr(0, static_cast<size_t>(int_len)) + "." +
                    kept.substr(static_cast<size_t>(int_len));
    f.resize(sign.size() + static_cast<size_t>(int_len) + 16, '0');
    // The point's 1-based position includes the sign. A carry can push it over the limit:
    // -99999999999999.96875 rounds to a 15-digit integer part, which puts the point at 17 and
    // gives -1E14.
    if (f.find('.') + 1 >= 17) {
      exponent_form = true;
    } else {
      // A plain cut with no second rounding; the point is within the kept part because of the test
      // above.
      f.resize(std::min(f.size(), negative ? size_t{17} : size_t{16}));
      fixed = StripZeros(f);
    }
  }
  if (!exponent_form) return fixed;
  std::string d15 = digits.substr(0, 15);
  int e = exp10;
  if (digits[15] >= '5' && IncrementDigits(d15)) {
    // 999999999999999.5 leaves fifteen zeros here, which become 1 and fourteen zeros with the
    // exponent raised from 14 to 15.
    d15 = "1" + d15.substr(0, 14);
    ++e;
  }
  std::string mantissa = StripZeros(d15.substr(0, 1) + "." + d15.substr(1));
  return sign + mantissa + "E" + std::to_string(e);
}

// Doubles of every kind: random bit patterns, typical magnitudes, and values
// on or next to a rounding tie of the 15-digit texts.
double RandomDouble(std::mt19937_64& rng) {
  // Remainders 3 and 4 both reach the default case, so near-tie decimals make up about two fifths
  // of the values.
  switch (rng() % 5) {
    case 0: {
      double x;
      do x = FromBits(rng());
      while (!std::isfinite(x));
      return x;
    }
    case 1: {
      std::uniform_real_distribution<double> unit(-1.0, 1.0);
      // The cast to int comes before the subtraction, so the power can be negative; it runs from
      // -7 to 16.
      return unit(rng) * std::pow(10.0, static_cast<int>(rng() % 24) - 7);
    }
    case 2: {
      // integer plus one half: exact ties up to 2^52
      double k = static_cast<double>(rng() % (1ull << 51));
      return k + 0.5;
    }
    default: {
      // a 16-digit decimal ending in 5, nearest double (just above or below)
      char text[64];
      unsigned long long m = 100000000000000ull + rng() % 900000000000000ull;
      std::snprintf(text, sizeof text, "%llu5e%d", m, static_cast<int>(rng() % 60) - 40);
      return std::strtod(text, nullptr);
    }
  }
}

TEST(FormatReal, MatchesExactReference) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    double x = RandomDouble(rng);
    // Negative values need their own coverage because the sign changes the width available.
    if (rng() % 2) x = -x;
    ASSERT_EQ(Format(x), ReferenceFormat(x)) << "bits 0x" << std::hex << Bits(x);
  }
  // subnormals and the values around the exponent-form thresholds
  const double edges[] = {4.9406564584124654e-324,   2.2250738585072009e-308,   1e-5,
                          std::nextafter(1e-5, 0.0), std::nextafter(1e15, 0.0), 1e15,
                          std::nextafter(1e14, 0.0), 9007199254740993.0};
  for (double x : edges) {
    EXPECT_EQ(Format(x), ReferenceFormat(x)) << x;
    EXPECT_EQ(Format(-x), ReferenceFormat(-x)) << -x;
  }
}

// ---------------------------------------------------------------------------
// The reader against strtod.

// Exact decimal text of (2m + 1) * 2^(e - 1), the midpoint between m * 2^e
// and the next double, which a correct reader rounds to the even neighbour.
std::string MidpointText(uint64_t m, int e) {
  // 2m + 1 stays below 2^54 for a 53-bit m, so it cannot overflow.
  std::string digits = std::to_string(2 * m + 1);  // decimal, most significant first
  auto multiply = [&digits](int f) {
    int carry = 0;
    for (size_t i = digits.size(); i-- > 0;) {
      // With f at most 2^20, t stays near ten million and fits an int.
      int t = (digits[i] - '0') * f + carry;
      digits[i] = static_cast<char>('0' + t % 10);
      carry = t / 10;
    }
    while (carry > 0) {
      digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
      carry /= 10;
    }
  };
  int k = e - 1;
  if (k >= 0) {
    // Powers of two are applied in steps of 2^20 to keep multiply within int range.
    for (; k >= 20; k -= 20) multiply(1 << 20);
    multiply(1 << k);
    return digits;
  }
  int t = -k;  // (2m+1) * 5^t / 10^t
  for (; t >= 8; t -= 8) multiply(390625);
  for (; t > 0; --t) multiply(5);
  // For m = 1 and e = 0, k is -1 and the digits are 3 * 5, giving "15e-1", which is 1.5.
  return digits + "e" + std::to_string(k);
}

std::string RandomDecimalText(std::mt19937_64& rng) {
  std::string text;
  if (rng() % 3 == 0) text += (rng() % 2) ? "-" : "+";
  // At most 240 digits, so with a sign, a point and an exponent such as "e-350" the text has 247
  // characters, below the reader's limit.
  int ndigits = 1 + static_cast<int>(rng() % (rng() % 10 == 0 ? 240 : 25));
  // When point equals ndigits the loop never reaches it and the text has no point.
  int point = static_cast<int>(rng() % static_cast<uint64_t>(ndigits + 1));
  for (int i = 0; i < ndigits; ++i) {
    if (i == point) text += '.';
    text += static_cast<char>('0' + rng() % 10);
  }
  if (rng() % 2) {
    text += (rng() % 2) ? "e" : "E";
    // From -350 to 349, far enough to reach both overflow and underflow.
    int p = static_cast<int>(rng() % 700) - 350;
    text += std::to_string(p);
  }
  return text;
}

TEST(ParseReal, MatchesStrtod) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 200000; ++i) {
    std::string text = RandomDecimalText(rng);
    int32_t error = -1;
    double v = numtext::ParseReal(text, &error);
    ASSERT_EQ(error, 0) << text;
    ASSERT_EQ(Bits(v), Bits(std::strtod(text.c_str(), nullptr))) << text;
  }
}

TEST(ParseReal, MidpointsRoundToEven) {
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 20000; ++i) {
    // normal doubles whose midpoints have short enough exact texts
    uint64_t m = (1ull << 52) | (rng() & ((1ull << 52) - 1));
    int e = static_cast<int>(rng() % 1040) - 339;
    std::string text = MidpointText(m, e);
    // At e = -339 the text has 254 digits plus "e-340", 259 characters, so only the low end of the
    // range is skipped.
    if (text.size() >= 256) continue;  // beyond what the reader takes
    int32_t error = -1;
    double v = numtext::ParseReal(text, &error);
    ASSERT_EQ(error, 0) << text;
    ASSERT_EQ(Bits(v), Bits(std::strtod(text.c_str(), nullptr))) << text;
  }
}

// x itself need not come back, since 15 digits do not identify every double. The reader is held to
// the text that was written.
TEST(RoundTrip, ReadBackIsNearestDoubleToWrittenText) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    double x = RandomDouble(rng);
    std::string text = Format(x);
    int32_t error = -1;
    double back = numtext::ParseReal(text, &error);
    ASSERT_EQ(error, 0) << text;
    ASSERT_EQ(Bits(back), Bits(std::strtod(text.c_str(), nullptr))) << text;
  }
  int32_t error = -1;
  EXPECT_EQ(numtext::ParseReal(Format(2.0 / 3.0), &error), 0.66666666666666);
}

TEST(RoundTrip, FifteenDigitTextsComeBackUnchanged) {
  // A 15-digit text, read and written again, gives the same text.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    uint64_t d = 100000000000000ull + rng() % 900000000000000ull;
    // A final zero would be stripped by the writer and the texts would differ.
    if (d % 10 == 0) ++d;
    std::string s = std::to_string(d);
    int e = static_cast<int>(rng() % 600) - 300;
    std::string text;
    if (e >= 0 && e < 14) {
      text = s.substr(0, static_cast<size_t>(e + 1)) + "." + s.substr(static_cast<size_t>(e + 1));
    } else if (e < -5 || e >= 15) {
      text = s.substr(0, 1) + "." + s.substr(1) + "E" + std::to_string(e);
    } else {
      // For e from -5 to -1 the width cut would lose digits, and for e = 14 the point would have
      // nothing after it.
      continue;
    }
    int32_t error = -1;
    ASSERT_EQ(Format(numtext::ParseReal(text, &error)), text);
  }
}

}  // namespace
