// Number text. Every conversion works on the exact binary value with integer
// arithmetic only (64-bit words, 32-bit limbs for the rare wide cases), so the
// texts are the same to the character on every compiler and word size, and no
// C library routine that looks at the locale is involved.
#include "numtext.h"

#include <cfloat>
#include <cstring>
#include <limits>

namespace numtext {

namespace {

// ---------------------------------------------------------------------------
// 128-bit helpers made of 64-bit words (no compiler extension, so 32-bit
// builds give the same results).

struct U128 {
  uint64_t hi;
  uint64_t lo;
};

inline U128 Mul64(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  // The same exact product in one instruction where the compiler has one.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return U128{static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
  const uint64_t mask = 0xFFFFFFFFu;
  uint64_t a0 = a & mask, a1 = a >> 32;
  uint64_t b0 = b & mask, b1 = b >> 32;
  uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  uint64_t mid = (p00 >> 32) + (p01 & mask) + (p10 & mask);
  U128 r;
  r.lo = (mid << 32) | (p00 & mask);
  r.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return r;
#endif
}

const uint64_t kPow10[20] = {1ull,
                             10ull,
                             100ull,
                             1000ull,
                             10000ull,
                             100000ull,
                             1000000ull,
                             10000000ull,
                             100000000ull,
                             1000000000ull,
                             10000000000ull,
                             100000000000ull,
                             1000000000000ull,
                             10000000000000ull,
                             100000000000000ull,
                             1000000000000000ull,
                             10000000000000000ull,
                             100000000000000000ull,
                             1000000000000000000ull,
                             10000000000000000000ull};

// 5^k for k = 0..27, the powers that fit a 64-bit word.
const int kMaxPow5 = 27;
const uint64_t kPow5[kMaxPow5 + 1] = {1ull,
                                      5ull,
                                      25ull,
                                      125ull,
                                      625ull,
                                      3125ull,
                                      15625ull,
                                      78125ull,
                                      390625ull,
                                      1953125ull,
                                      9765625ull,
                                      48828125ull,
                                      244140625ull,
                                      1220703125ull,
                                      6103515625ull,
                                      30517578125ull,
                                      152587890625ull,
                                      762939453125ull,
                                      3814697265625ull,
                                      19073486328125ull,
                                      95367431640625ull,
                                      476837158203125ull,
                                      2384185791015625ull,
                                      11920928955078125ull,
                                      59604644775390625ull,
                                      298023223876953125ull,
                                      1490116119384765625ull,
                                      7450580596923828125ull};

// ---------------------------------------------------------------------------
// A small unsigned big integer: little-endian 32-bit limbs, no leading zero
// limbs. Sized for the widest value either direction needs (a 255-digit
// mantissa over 10^579, shifted by 2^1076: about 2000 bits).

const int kLimbs = 80;

struct Big {
  uint32_t d[kLimbs];
  int n;
};

void BigSet(Big& b, uint64_t v) {
  b.n = 0;
  while (v != 0) {
    b.d[b.n++] = static_cast<uint32_t>(v);
    v >>= 32;
  }
}

void BigMulAdd(Big& b, uint32_t f, uint32_t add) {
  uint64_t carry = add;
  for (int i = 0; i < b.n; ++i) {
    uint64_t t = static_cast<uint64_t>(b.d[i]) * f + carry;
    b.d[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0 && b.n < kLimbs) b.d[b.n++] = static_cast<uint32_t>(carry);
}

// 5^(27 j) for j = 0..21, built at compile time: enough for 5^579, the widest
// power either direction needs (a 255-digit mantissa just above the least
// subnormal).
const int kPow5Step = 27;
const int kPow5Blocks = 22;
const int kBlockLimbs = 44;  // 5^567 < 2^1317

struct Pow5Block {
  uint32_t d[kBlockLimbs];
  int n;
};

struct Pow5Table {
  Pow5Block p[kPow5Blocks];
};

constexpr Pow5Table MakePow5Table() {
  Pow5Table t{};
  t.p[0].d[0] = 1;
  t.p[0].n = 1;
  for (int j = 1; j < kPow5Blocks; ++j) {
    Pow5Block cur = t.p[j - 1];
    const uint32_t factors[3] = {1220703125u, 1220703125u, 5u};  // 5^13 5^13 5
    for (uint32_t f : factors) {
      uint64_t carry = 0;
      for (int i = 0; i < cur.n; ++i) {
        uint64_t v = static_cast<uint64_t>(cur.d[i]) * f + carry;
        cur.d[i] = static_cast<uint32_t>(v);
        carry = v >> 32;
      }
      if (carry != 0) cur.d[cur.n++] = static_cast<uint32_t>(carry);
    }
    t.p[j] = cur;
  }
  return t;
}

constexpr Pow5Table kPow5Table = MakePow5Table();

void BigMulBlock(Big& b, const Pow5Block& f) {
  Big out;
  out.n = b.n + f.n;
  if (out.n > kLimbs) out.n = kLimbs;  // never reached within the documented ranges
  for (int i = 0; i < out.n; ++i) out.d[i] = 0;
  for (int i = 0; i < b.n; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < f.n && i + j < out.n; ++j) {
      uint64_t t = out.d[i + j] + static_cast<uint64_t>(b.d[i]) * f.d[j] + carry;
      out.d[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (i + f.n < out.n) out.d[i + f.n] = static_cast<uint32_t>(carry);
  }
  while (out.n > 0 && out.d[out.n - 1] == 0) --out.n;
  b = out;
}

void BigMulPow5(Big& b, int k) {
  const int r = k % kPow5Step;
  int j = k / kPow5Step;
  if (r > 13) {
    BigMulAdd(b, static_cast<uint32_t>(kPow5[13]), 0);
    BigMulAdd(b, static_cast<uint32_t>(kPow5[r - 13]), 0);
  } else if (r > 0) {
    BigMulAdd(b, static_cast<uint32_t>(kPow5[r]), 0);
  }
  for (; j >= kPow5Blocks; j -= kPow5Blocks - 1) BigMulBlock(b, kPow5Table.p[kPow5Blocks - 1]);
  if (j > 0) BigMulBlock(b, kPow5Table.p[j]);
}

void BigShiftLeft(Big& b, int bits) {
  if (b.n == 0 || bits <= 0) return;
  int limbs = bits / 32, s = bits % 32;
  int n = b.n + limbs + 1;
  if (n > kLimbs) n = kLimbs;  // never reached within the documented ranges
  for (int i = n - 1; i >= 0; --i) {
    int src = i - limbs;
    uint32_t hi = (src >= 0 && src < b.n) ? b.d[src] : 0;
    uint32_t lo = (src - 1 >= 0 && src - 1 < b.n) ? b.d[src - 1] : 0;
    b.d[i] = s == 0 ? hi : (hi << s) | (lo >> (32 - s));
  }
  b.n = n;
  while (b.n > 0 && b.d[b.n - 1] == 0) --b.n;
}

void BigShiftRight(Big& b, int bits) {
  if (bits <= 0) return;
  int limbs = bits / 32, s = bits % 32;
  if (limbs >= b.n) {
    b.n = 0;
    return;
  }
  int n = b.n - limbs;
  for (int i = 0; i < n; ++i) {
    uint32_t lo = b.d[i + limbs];
    uint32_t hi = (i + limbs + 1 < b.n) ? b.d[i + limbs + 1] : 0;
    b.d[i] = s == 0 ? lo : (lo >> s) | (hi << (32 - s));
  }
  b.n = n;
  while (b.n > 0 && b.d[b.n - 1] == 0) --b.n;
}

// Number of significant bits (0 for 0).
int BitLength64(uint64_t v) {
  int n = 0;
  for (int step = 32; step > 0; step /= 2) {
    if ((v >> step) != 0) {
      v >>= step;
      n += step;
    }
  }
  return n + static_cast<int>(v);
}

int BitLength32(uint32_t v) { return BitLength64(v); }

int BigBitLength(const Big& b) { return b.n == 0 ? 0 : 32 * (b.n - 1) + BitLength32(b.d[b.n - 1]); }

// The low 64 bits (callers only ask when the value fits).
uint64_t BigLow64(const Big& b) {
  uint64_t v = 0;
  if (b.n > 0) v = b.d[0];
  if (b.n > 1) v |= static_cast<uint64_t>(b.d[1]) << 32;
  return v;
}

// Long division u / v for a quotient known to fit 64 bits (schoolbook division
// on 32-bit limbs). Returns the quotient; *inexact tells a nonzero remainder.
uint64_t BigDivide(const Big& u, const Big& v, bool* inexact) {
  *inexact = false;
  if (u.n < v.n) {
    *inexact = u.n != 0;
    return 0;
  }
  if (v.n == 1) {
    Big q = u;
    uint64_t rem = 0;
    for (int i = q.n - 1; i >= 0; --i) {
      uint64_t cur = (rem << 32) | q.d[i];
      q.d[i] = static_cast<uint32_t>(cur / v.d[0]);
      rem = cur % v.d[0];
    }
    *inexact = rem != 0;
    return BigLow64(q);
  }
  const int n = v.n, m = u.n;
  const int s = 32 - BitLength32(v.d[n - 1]);  // normalise: top bit of v set
  uint32_t vn[kLimbs];
  uint32_t un[kLimbs + 1];
  for (int i = n - 1; i > 0; --i)
    vn[i] = s == 0 ? v.d[i] : (v.d[i] << s) | (v.d[i - 1] >> (32 - s));
  vn[0] = v.d[0] << s;
  un[m] = s == 0 ? 0 : u.d[m - 1] >> (32 - s);
  for (int i = m - 1; i > 0; --i)
    un[i] = s == 0 ? u.d[i] : (u.d[i] << s) | (u.d[i - 1] >> (32 - s));
  un[0] = u.d[0] << s;

  uint64_t quotient = 0;
  for (int j = m - n; j >= 0; --j) {
    uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1];
    uint64_t rhat = num % vn[n - 1];
    while (qhat > 0xFFFFFFFFu || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat > 0xFFFFFFFFu) break;
    }
    // un[j..j+n] -= qhat * vn
    uint64_t carry = 0, borrow = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i] + carry;
      carry = p >> 32;
      uint64_t diff = static_cast<uint64_t>(un[i + j]) - (p & 0xFFFFFFFFu) - borrow;
      un[i + j] = static_cast<uint32_t>(diff);
      borrow = diff >> 63;
    }
    uint64_t diff = static_cast<uint64_t>(un[j + n]) - carry - borrow;
    un[j + n] = static_cast<uint32_t>(diff);
    if ((diff >> 63) != 0) {  // qhat was one too large: add v back
      --qhat;
      uint64_t c = 0;
      for (int i = 0; i < n; ++i) {
        uint64_t t = static_cast<uint64_t>(un[i + j]) + vn[i] + c;
        un[i + j] = static_cast<uint32_t>(t);
        c = t >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + c);
    }
    if (j < 2) quotient |= qhat << (32 * j);
  }
  for (int i = 0; i < n; ++i) {
    if (un[i] != 0) *inexact = true;
  }
  return quotient;
}

// ---------------------------------------------------------------------------
// Writers.

int DecimalDigits(uint64_t v) {
  int n = 1;
  while (n < 20 && v >= kPow10[n]) ++n;
  return n;
}

// The 8 digits of v < 10^8 as byte values, the first in the lowest byte:
// 4-digit halves in 32-bit lanes, split into 2-digit lanes of 16 bits, then
// into digits of 8 bits. Each multiply-shift divides exactly in its range
// (n * 10486 >> 20 is n / 100 for n < 10^4, m * 103 >> 10 is m / 10 for m <
// 100) and no lane carries into the next.
inline uint64_t EightDigitValues(uint32_t v) {
  const uint64_t x = static_cast<uint64_t>(v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);
  const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
  const uint64_t y = hundreds | ((x - hundreds * 100) << 16);
  const uint64_t tens = ((y * 103) >> 10) & 0x000F000F000F000Full;
  return tens | ((y - tens * 10) << 8);
}

constexpr uint64_t kZeroChars = 0x3030303030303030ull;

// Stores the 8 bytes of a word, lowest first.
inline void Store8(uint64_t w, char* out) {
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_M_IX86) || \
    defined(_M_X64)
  std::memcpy(out, &w, 8);  // the word's bytes are in that order already
#else
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(w >> (8 * i));
#endif
}

// The number of zero bytes above the highest nonzero byte of w != 0.
inline int HighZeroBytes(uint64_t w) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_clzll(w) / 8;
#else
  int n = 0;
  while ((w >> (56 - 8 * n)) == 0) ++n;
  return n;
#endif
}

// Writes v < 10^count as exactly count digits (1 to 16), leading zeros
// included, and returns how many of them are left without the trailing
// zeros (0 for v = 0). Stores max(count, 8) characters.
inline int WriteDigits(uint64_t v, int count, char* out) {
  if (count <= 8) {
    const uint64_t d = EightDigitValues(static_cast<uint32_t>(v)) >> (8 * (8 - count));
    Store8(d | kZeroChars, out);
    return d == 0 ? 0 : 8 - HighZeroBytes(d);
  }
  const uint64_t high =
      EightDigitValues(static_cast<uint32_t>(v / 100000000)) >> (8 * (16 - count));
  const uint64_t low = EightDigitValues(static_cast<uint32_t>(v % 100000000));
  Store8(high | kZeroChars, out);
  Store8(low | kZeroChars, out + count - 8);
  if (low != 0) return count - HighZeroBytes(low);
  return high == 0 ? 0 : 8 - HighZeroBytes(high);
}

// Writes the decimal digits of v; stores max(their number, 8) characters at most.
int WriteUnsigned(uint64_t v, char* out) {
  // Most integers of a state file are flags and small counts.
  if (v < 10) {
    out[0] = static_cast<char>('0' + v);
    return 1;
  }
  if (v < 100) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return 2;
  }
  const int n = DecimalDigits(v);
  if (n <= 16) {
    WriteDigits(v, n, out);
    return n;
  }
  WriteDigits(v / kPow10[16], n - 16, out);
  WriteDigits(v % kPow10[16], 16, out + n - 16);
  return n;
}

// Drops the trailing zero digits of a count-digit field (leading zeros
// included in the count); at most 15 of them, so each step is needed once.
void StripTrailingZeros(uint64_t* value, int* count) {
  if (*value == 0) {
    *count = 0;
    return;
  }
  if (*count >= 8 && *value % 100000000 == 0) {
    *value /= 100000000;
    *count -= 8;
  }
  if (*count >= 4 && *value % 10000 == 0) {
    *value /= 10000;
    *count -= 4;
  }
  if (*count >= 2 && *value % 100 == 0) {
    *value /= 100;
    *count -= 2;
  }
  if (*count >= 1 && *value % 10 == 0) {
    *value /= 10;
    *count -= 1;
  }
}

// floor(m * 2^e * 10^s) for 0 <= s <= 27 and -128 < e + s <= 0: m * 5^s / 2^sh,
// m below 2^53, so the product fits 117 bits.
inline uint64_t ScaleFloorNarrow(uint64_t m, int e, int s) {
  const U128 p = Mul64(m, kPow5[s]);
  const int sh = -(e + s);
  if (sh == 0) return p.lo;
  if (sh >= 64) return p.hi >> (sh - 64);
  return (p.lo >> sh) | (p.hi << (64 - sh));
}

// floor(m * 2^e * 10^s), for a result below 2^64.
uint64_t ScaleFloor(uint64_t m, int e, int s) {
  if (s >= 0 && s <= kMaxPow5 && e + s <= 0 && e + s > -128) return ScaleFloorNarrow(m, e, s);
  if (s < 0 && s >= -19 && e >= 0 && e <= 11) return (m << e) / kPow10[-s];
  if (s < 0 && s >= -15 && e < 0 && e >= -10) return m / (kPow10[-s] << -e);
  // Wide values: exact big-integer arithmetic.
  Big b;
  BigSet(b, m);
  if (s >= 0) {
    BigMulPow5(b, s);
    if (e + s >= 0) {
      BigShiftLeft(b, e + s);
    } else {
      BigShiftRight(b, -(e + s));
    }
    return BigLow64(b);
  }
  const int t = -s;
  Big den;
  BigSet(den, 1);
  BigMulPow5(den, t);
  BigShiftLeft(den, t + (e < 0 ? -e : 0));
  if (e > 0) BigShiftLeft(b, e);
  bool inexact = false;
  return BigDivide(b, den, &inexact);
}

// Splits a finite nonzero magnitude into m * 2^e, m an integer below 2^53.
void Decompose(double a, uint64_t* m, int* e) {
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  int field = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((1ull << 52) - 1);
  if (field == 0) {
    *m = frac;
    *e = -1074;
  } else {
    *m = frac | (1ull << 52);
    *e = field - 1075;
  }
}

// floor(k * log10(2)) for |k| <= 1100. The constant is log10(2) * 2^32 cut
// to an integer; its error over this range (2e-8) is far below the distance
// of any k * log10(2) from an integer (4e-4 at least), so the floor is exact.
int FloorLog10Pow2(int k) {
  const int64_t product = static_cast<int64_t>(k) * 1292913986;
  return product >= 0 ? static_cast<int>(product >> 32)
                      : -static_cast<int>((-product + 0xFFFFFFFFll) >> 32);
}

// The 15 significant digits of a (rounded half up) and its decimal exponent:
// a ~ digits * 10^(exp10 - 14), 10^14 <= digits < 10^15.
void SignificantDigits(double a, uint64_t* digits, int* exp10) {
  uint64_t m;
  int e;
  Decompose(a, &m, &e);
  // a lies in [2^k, 2^(k+1)), so its decimal exponent is this or one more;
  // taking 16 digits at this exponent gives 16 or 17, and tells which.
  int exp = FloorLog10Pow2(e + BitLength64(m) - 1);
  const uint64_t q = ScaleFloor(m, e, 15 - exp);
  uint64_t unit = 10;
  if (q >= kPow10[16]) {
    ++exp;
    unit = 100;
  }
  uint64_t r = (q + unit / 2) / unit;
  if (r == kPow10[15]) {  // rounding carried into a new digit
    r = kPow10[14];
    ++exp;
  }
  *digits = r;
  *exp10 = exp;
}

int WriteExponentForm(double a, bool negative, char separator, char* out) {
  uint64_t digits;
  int exp10;
  SignificantDigits(a, &digits, &exp10);
  int nd = 15;
  StripTrailingZeros(&digits, &nd);
  int len = 0;
  if (negative) out[len++] = '-';
  char tmp[16];
  WriteUnsigned(digits, tmp);
  out[len++] = tmp[0];
  if (nd > 1) {
    out[len++] = separator;
    for (int i = 1; i < nd; ++i) out[len++] = tmp[i];
  }
  out[len++] = 'E';
  if (exp10 < 0) out[len++] = '-';
  len += WriteUnsigned(static_cast<uint64_t>(exp10 < 0 ? -exp10 : exp10), out + len);
  return len;
}

}  // namespace

int FormatInt32(int32_t value, char* out) { return FormatInt64(value, out); }

int FormatInt64(int64_t value, char* out) {
  if (value < 0) {
    out[0] = '-';
    return 1 + WriteUnsigned(0 - static_cast<uint64_t>(value), out + 1);
  }
  return WriteUnsigned(static_cast<uint64_t>(value), out);
}

bool IsNonFiniteText(const char* text, size_t n) {
  const auto is = [&](const char* t, size_t size) {
    return n == size - 1 && std::memcmp(text, t, n) == 0;
  };
  return is(kNanText, sizeof kNanText) || is(kPlusInfText, sizeof kPlusInfText) ||
         is(kMinusInfText, sizeof kMinusInfText);
}

int FormatReal(double value, char separator, char* out) {
  if (value != value) {
    std::memcpy(out, kNanText, sizeof kNanText - 1);
    return sizeof kNanText - 1;
  }
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const double a = negative ? -value : value;
  if (a > 1.7976931348623157e308) {
    static_assert(sizeof kMinusInfText == sizeof kPlusInfText, "the infinities are one length");
    std::memcpy(out, negative ? kMinusInfText : kPlusInfText, sizeof kPlusInfText - 1);
    return sizeof kPlusInfText - 1;
  }
  int len = 0;
  if (negative) out[len++] = '-';
  if (a == 0) {
    out[len++] = '0';
    return len;
  }
  // The threshold 1e-5 held at extended precision lies strictly between the
  // double nearest 1e-5 and the double below it, so comparing with the double
  // 1e-5 gives exactly the same split.
  if (a < 1e-5 || a >= 1e15) return WriteExponentForm(a, negative, separator, out);

  // An integer below 1e15 (1e14 with a sign, which would put the separator at
  // position 17) is its own digits: no digit is rounded away.
  if (a < (negative ? 1e14 : 1e15)) {
    const int64_t whole = static_cast<int64_t>(a);
    if (static_cast<double>(whole) == a) {
      return len + WriteUnsigned(static_cast<uint64_t>(whole), out + len);
    }
  }

  // Fixed form: round at the 15th significant digit or the 15th decimal,
  // whichever comes first.
  uint64_t m;
  int e;
  Decompose(a, &m, &e);
  int decimals = 15;
  int exp10 = 0;
  if (a >= 1) {
    // a lies in [2^k, 2^(k+1)), so its decimal exponent is this or one more.
    exp10 = FloorLog10Pow2(e + 52);
    if (exp10 < 14 && a >= kExactPow10[exp10 + 1]) ++exp10;
    decimals = 14 - exp10;
  }
  // Here 1e-5 <= a < 1e15 (a normal double, e from -69 to -3), so the scaling
  // by 10^(decimals + 1) is always the narrow one.
  const uint64_t rounded = (ScaleFloorNarrow(m, e, decimals + 1) + 5) / 10;
  // The integer part is that of a, or one more when the rounding carried.
  const uint64_t scale = kPow10[decimals];
  uint64_t int_part = a >= 1 ? m >> -e : 0;  // from 1 up, e is -52 to -3
  uint64_t frac = rounded - int_part * scale;
  if (frac >= scale) {
    ++int_part;
    frac -= scale;
  }
  int int_digits = 1;
  if (a >= 1) int_digits = exp10 + 1 + (int_part >= kPow10[exp10 + 1] ? 1 : 0);
  // A separator at position 17 or beyond (sign counted) means the exponent form.
  if (int_digits + (negative ? 1 : 0) >= 16) return WriteExponentForm(a, negative, separator, out);
  // The text keeps 16 characters besides the sign: below 1 that drops the
  // 15th decimal without further rounding. So shown is decimals, or one less
  // below 1 and when the integer part carried.
  int shown = 15 - int_digits;
  if (shown < decimals) {
    frac /= 10;
  } else {
    shown = decimals;
  }
  // The stores reach at most character 24 of the buffer.
  WriteDigits(int_part, int_digits, out + len);
  len += int_digits;
  if (frac != 0) {
    // The decimals without their trailing zeros.
    out[len++] = separator;
    len += WriteDigits(frac, shown, out + len);
  }
  return len;
}

// ---------------------------------------------------------------------------
// Readers.

namespace {

// The double nearest to digits * 10^exp10 (ties to even), where digits holds
// count decimal digit values without leading or trailing zeros.
double DecimalToDouble(const uint8_t* digits, int count, int exp10) {
  // The shortcut needs each operation rounded once to double; where doubles
  // are evaluated at a wider precision (x87) the exact path below is used.
  if (kDoubleEvaluation && count <= 19) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = v * 10 + digits[i];
    if (v < (1ull << 53)) {
      // Both operands exact, so one IEEE operation rounds correctly.
      if (exp10 == 0) return static_cast<double>(v);
      if (exp10 > 0 && exp10 <= 22) return static_cast<double>(v) * kExactPow10[exp10];
      if (exp10 < 0 && exp10 >= -22) return static_cast<double>(v) / kExactPow10[-exp10];
      if (exp10 > 22 && exp10 <= 22 + 15) {
        U128 p = Mul64(v, kPow10[exp10 - 22]);
        if (p.hi == 0 && p.lo < (1ull << 53)) return static_cast<double>(p.lo) * 1e22;
      }
    }
  }
  const double kInf = std::numeric_limits<double>::infinity();
  // value < 10^(count + exp10): at most 1e-325, below half the least subnormal
  if (count + exp10 <= -325) return 0.0;
  // value >= 10^(count + exp10 - 1) >= 1e309
  if (count + exp10 > 309) return kInf;

  // value = num / den exactly
  Big num, den;
  BigSet(num, 0);
  int i = 0;
  while (i < count) {
    uint32_t chunk = 0, scale = 1;
    for (int k = 0; k < 9 && i < count; ++k, ++i) {
      chunk = chunk * 10 + digits[i];
      scale *= 10;
    }
    if (num.n == 0) {
      BigSet(num, chunk);
    } else {
      BigMulAdd(num, scale, chunk);
    }
  }
  BigSet(den, 1);
  if (exp10 >= 0) {
    BigMulPow5(num, exp10);
    BigShiftLeft(num, exp10);
  } else {
    BigMulPow5(den, -exp10);
    BigShiftLeft(den, -exp10);
  }
  // num/den lies in (2^(b-1), 2^(b+1)). Scale so that the quotient carries the
  // 53 bits of the result and two more (fewer in the subnormal range).
  const int b = BigBitLength(num) - BigBitLength(den);
  int unit = b - 52;
  if (unit < -1074) unit = -1074;
  const int scale = 2 - unit;  // quotient = floor(value * 2^scale)
  if (scale >= 0) {
    BigShiftLeft(num, scale);
  } else {
    BigShiftLeft(den, -scale);
  }
  bool inexact = false;
  const uint64_t q = BigDivide(num, den, &inexact);
  const int qbits = BitLength64(q);
  int exact_unit = qbits - 1 - scale - 52;  // unit of a normal result
  if (q == 0 || exact_unit < -1074) exact_unit = -1074;
  const int drop = exact_unit + scale;  // 1 or 2
  uint64_t mant = q >> drop;
  const bool round_bit = ((q >> (drop - 1)) & 1) != 0;
  const bool sticky = inexact || (q & ((1ull << (drop - 1)) - 1)) != 0;
  if (round_bit && (sticky || (mant & 1) != 0)) ++mant;
  int unit_final = exact_unit;
  if (mant == (1ull << 53)) {
    mant >>= 1;
    ++unit_final;
  }
  uint64_t bits;
  if (mant >= (1ull << 52)) {
    int field = unit_final + 1075;
    if (field >= 2047) return kInf;
    bits = (static_cast<uint64_t>(field) << 52) | (mant - (1ull << 52));
  } else {
    bits = mant;  // subnormal, or zero
  }
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

template <class Int, class UInt>
Int ParseInteger(const char* text, size_t n, int32_t* error, UInt decimal_limit) {
  *error = 0;
  if (n >= 256) {
    *error = 256;
    return 0;
  }
  if (n == 0) {
    *error = 1;
    return 0;
  }
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i < n) {
    char c = text[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '%') {
      base = 2;
      ++i;
    } else if (c == '&') {
      base = 8;
      ++i;
    }
  }
  while (i + 1 < n && text[i] == '0') ++i;
  if (i >= n) {
    *error = static_cast<int32_t>(n + 1);
    return 0;
  }
  // Decimal: up to the largest positive value, one more with "-"; other bases:
  // the full unsigned range, taken as a bit pattern.
  const UInt limit = base == 10 ? decimal_limit + (negative ? 1 : 0) : static_cast<UInt>(~UInt(0));
  UInt magnitude = 0;
  for (; i < n; ++i) {
    char c = text[i];
    unsigned digit = 16;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    }
    if (digit >= base || magnitude > (limit - digit) / base) {
      *error = static_cast<int32_t>(i + 1);
      return 0;
    }
    magnitude = magnitude * base + digit;
  }
  if (negative) magnitude = static_cast<UInt>(0 - magnitude);
  // two's complement bit pattern, without relying on a narrowing conversion
  if (magnitude > static_cast<UInt>(decimal_limit)) {
    return static_cast<Int>(static_cast<Int>(magnitude - decimal_limit - 1) -
                            static_cast<Int>(decimal_limit) - 1);
  }
  return static_cast<Int>(magnitude);
}

}  // namespace

int32_t ParseInt32(const char* text, size_t n, int32_t* error) {
  return ParseInteger<int32_t, uint32_t>(text, n, error, 0x7FFFFFFFu);
}

int64_t ParseInt64(const char* text, size_t n, int32_t* error) {
  return ParseInteger<int64_t, uint64_t>(text, n, error, 0x7FFFFFFFFFFFFFFFull);
}

double ParseReal(const char* text, size_t n, int32_t* error) {
  *error = 0;
  if (n >= 256) {
    *error = 256;
    return 0.0;
  }
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Significant digits without leading zeros; at most 255 of them.
  uint8_t digits[256];
  int count = 0;
  int exp10 = 0;
  bool any_digit = false;
  for (; i < n && IsDigit(text[i]); ++i) {
    any_digit = true;
    if (count > 0 || text[i] != '0') digits[count++] = static_cast<uint8_t>(text[i] - '0');
  }
  if (i < n && text[i] == '.') {
    ++i;
    for (; i < n && IsDigit(text[i]); ++i) {
      any_digit = true;
      --exp10;
      if (count > 0 || text[i] != '0') digits[count++] = static_cast<uint8_t>(text[i] - '0');
    }
  }
  if (!any_digit) {
    *error = static_cast<int32_t>(i + 1);
    return 0.0;
  }
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i >= n || !IsDigit(text[i])) {
      *error = static_cast<int32_t>(i + 1);
      return 0.0;
    }
    // Far beyond any finite double already; saturating keeps it in range.
    int p = 0;
    for (; i < n && IsDigit(text[i]); ++i) {
      if (p < 100000) p = p * 10 + (text[i] - '0');
    }
    exp10 += exp_negative ? -p : p;
  }
  if (i < n) {
    *error = static_cast<int32_t>(i + 1);
    return 0.0;
  }
  while (count > 0 && digits[count - 1] == 0) {
    --count;
    ++exp10;
  }
  // Out of the double range the correctly rounded result is an infinity or a
  // zero of the text's sign.
  double magnitude = count == 0 ? 0.0 : DecimalToDouble(digits, count, exp10);
  return negative ? -magnitude : magnitude;
}

size_t NormalizeDecimal(char* text, size_t n) {
  size_t out = 0;
  bool inserted = false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == ',') {
      if (inserted) continue;
      c = '.';
      inserted = true;
    }
    text[out++] = c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// String forms.

std::string FormatInt32(int32_t value) {
  char buf[kMaxNumberText];
  return std::string(buf, static_cast<size_t>(FormatInt32(value, buf)));
}

std::string FormatInt64(int64_t value) {
  char buf[kMaxNumberText];
  return std::string(buf, static_cast<size_t>(FormatInt64(value, buf)));
}

std::string FormatReal(double value, char separator) {
  char buf[kMaxNumberText];
  return std::string(buf, static_cast<size_t>(FormatReal(value, separator, buf)));
}

std::string NormalizeDecimal(std::string text) {
  text.resize(NormalizeDecimal(&text[0], text.size()));
  return text;
}

int32_t ParseInt32(const std::string& text, int32_t* error) {
  return ParseInt32(text.data(), text.size(), error);
}

int64_t ParseInt64(const std::string& text, int32_t* error) {
  return ParseInt64(text.data(), text.size(), error);
}

double ParseReal(const std::string& text, int32_t* error) {
  return ParseReal(text.data(), text.size(), error);
}

}  // namespace numtext
