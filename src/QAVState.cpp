// The state file: TQAV::StateFileOp and TQAV::NormalizeDecimal.
//
// The largest file has about 25.6 million lines, so both directions work on
// 1 MiB blocks: a save formats every number straight into the block, a load
// reads the common number lines in place in the block and takes every other
// line into a small line buffer. Nothing is allocated per line.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "QAV.h"
#include "numtext.h"
#include "platform.h"

namespace {

constexpr int32_t kLoadFailed = -111;
constexpr int32_t kSaveFailed = -112;
constexpr int32_t kBadMode = -113;

constexpr size_t kBlockSize = size_t{1} << 20;
// The readers refuse texts of 256 characters or more, so no more of a line is kept.
constexpr size_t kLineKeep = 256;
constexpr char kCtrlZ = 26;

// The cell section visits the levels innermost, while in memory the pattern
// index varies fastest: walking the per-cell arrays in file order means 6N
// streams with a stride of P elements, whose lines all fall into the same few
// cache sets. So a save copies the cells of a run of patterns into a compact
// buffer first, which reads each array in short sequential pieces.
constexpr size_t kRunPatterns = 16;

// The six stored values of one cell.
struct CellValues {
  int32_t armed;
  int32_t hits;
  double arm_value;
  int64_t arm_time;
  double up_score;
  double down_score;
};

inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// First "," becomes ".", later ones are dropped; returns the new length.
size_t NormalizeInPlace(char* text, size_t n) {
  size_t out = 0;
  bool inserted = false;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == ',') {
      if (!inserted) text[out++] = '.';
      inserted = true;
    } else {
      text[out++] = text[i];
    }
  }
  return out;
}

// Lines of the state file, written into one block at a time.
class StateWriter {
 public:
  explicit StateWriter(platform::OutputFile& file)
      : file_(file), block_(new (std::nothrow) char[kBlockSize]) {}

  bool ok() const { return ok_ && block_ != nullptr; }

  void Marker(const char* marker) {
    MakeRoom();
    const size_t n = std::strlen(marker);
    std::memcpy(block_.get() + used_, marker, n);
    EndLine(n);
  }
  void Int32(int32_t value) {
    MakeRoom();
    EndLine(static_cast<size_t>(numtext::FormatInt32(value, block_.get() + used_)));
  }
  void Int64(int64_t value) {
    MakeRoom();
    EndLine(static_cast<size_t>(numtext::FormatInt64(value, block_.get() + used_)));
  }
  void Real(double value) {
    MakeRoom();
    EndLine(static_cast<size_t>(numtext::FormatReal(value, separator_, block_.get() + used_)));
  }

  // Writes out the last block and puts the file in place.
  bool Finish() {
    Flush();
    return ok() && file_.Commit();
  }

 private:
  void MakeRoom() {
    if (kBlockSize - used_ < numtext::kMaxNumberText + 2) Flush();
  }
  void EndLine(size_t n) {
    char* end = block_.get() + used_ + n;
    end[0] = '\r';
    end[1] = '\n';
    used_ += n + 2;
  }
  void Flush() {
    if (!ok()) {
      used_ = 0;
      return;
    }
    if (used_ > 0 && !file_.Write(block_.get(), used_)) ok_ = false;
    used_ = 0;
  }

  platform::OutputFile& file_;
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  bool ok_ = true;
  // The separator that FormatReal writes is its only ",", which the normaliser
  // would turn into "."; so a "," locale writes "." straight away.
  const char separator_ = numtext::DecimalSeparator() == ',' ? '.' : numtext::DecimalSeparator();
};

// How the line reader treats each byte.
enum class CharKind : unsigned char { kText, kComma, kLineEnd };
struct CharKinds {
  CharKind of[256];
  constexpr CharKinds() : of() {
    for (CharKind& kind : of) kind = CharKind::kText;
    of[static_cast<unsigned char>(',')] = CharKind::kComma;
    of[static_cast<unsigned char>('\r')] = CharKind::kLineEnd;
    of[static_cast<unsigned char>('\n')] = CharKind::kLineEnd;
    of[static_cast<unsigned char>(kCtrlZ)] = CharKind::kLineEnd;
  }
};
constexpr CharKinds kKinds;

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
// Doubles evaluated at a wider precision (x87) could round a quotient twice.
constexpr bool kDoubleEvaluation = false;
#else
constexpr bool kDoubleEvaluation = true;
#endif

// The powers of ten up to 10^19, each exact in a double.
constexpr double kExactPow10[20] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

// The common paths of the line reader go inline into the loops; the rare ones stay out.
#if defined(__GNUC__) || defined(__clang__)
#  define STATE_HOT inline __attribute__((always_inline))
#  define STATE_COLD __attribute__((noinline))
#else
#  define STATE_HOT inline
#  define STATE_COLD
#endif

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Lines of the state file, read from one block at a time. A line ends at CR,
// LF or CR LF; Ctrl-Z ends the file; past the end every line is empty. A line
// is kept in its normalised form (first "," as ".", later ones dropped), and of
// that only the first 256 characters, which is all a reader can use.
//
// The number readers first try the line shapes that a save writes, in place in
// the block: "-"? digits, and for doubles "-"? digits ("." digits)?, ended by CR
// or LF within the block. Such a line has no comma and fewer than 256
// characters, so it is its own normalised text, and the value taken here is
// the one the numtext reader gives: integers only where they are certainly in
// range, doubles only where the digits form an integer below 2^53 divided by an
// exact power of ten, one correctly rounded operation. Every other line goes
// through the line buffer and the numtext readers.
class StateReader {
 public:
  explicit StateReader(platform::InputFile& file)
      : file_(file), block_(new (std::nothrow) char[kBlockSize + 1]) {
    if (block_ == nullptr) {
      failed_ = true;
    } else {
      block_[0] = kStop;
      next_ = end_ = block_.get();
    }
  }

  // Reads the next line; false when the file cannot be read.
  STATE_COLD bool Next() {
    size_ = 0;
    seen_comma_ = false;
    if (failed_) return false;
    if (ended_) return true;
    for (;;) {
      if (next_ == end_) {
        if (!Fill()) return false;
        if (ended_) return true;
      }
      // One pass over the block: copy the line, normalising its commas, up to its end.
      const char* p = next_;
      for (; p < end_; ++p) {
        const CharKind kind = kKinds.of[static_cast<unsigned char>(*p)];
        if (kind == CharKind::kLineEnd) break;
        if (kind == CharKind::kComma) {
          if (seen_comma_) continue;
          seen_comma_ = true;
          if (size_ < kLineKeep) line_[size_++] = '.';
        } else if (size_ < kLineKeep) {
          line_[size_++] = *p;
        }
      }
      next_ = p;
      if (p == end_) continue;
      return EndLine(p);
    }
  }

  // Reads a line whose text is not used (a marker).
  STATE_HOT bool Skip() {
    const char* p = next_;
    // The stop byte after the data ends this scan as well.
    while (static_cast<unsigned char>(*p) > static_cast<unsigned char>(kCtrlZ)) ++p;
    if (*p == '\r' || *p == '\n') return EndLine(p);
    return Next();
  }

  STATE_HOT bool Int32(int32_t* value) {
    // Up to 9 digits: always within range.
    int64_t fast = 0;
    const char* end = FastInteger(9, &fast);
    if (end == nullptr) return SlowInt32(value);
    if (!EndLine(end)) return false;
    *value = static_cast<int32_t>(fast);
    return true;
  }
  STATE_HOT bool Int64(int64_t* value) {
    // Up to 18 digits: always within range.
    int64_t fast = 0;
    const char* end = FastInteger(18, &fast);
    if (end == nullptr) return SlowInt64(value);
    if (!EndLine(end)) return false;
    *value = fast;
    return true;
  }
  STATE_HOT bool Real(double* value) {
    double fast = 0;
    const char* end = FastReal(&fast);
    if (end == nullptr) return SlowReal(value);
    if (!EndLine(end)) return false;
    *value = fast;
    return true;
  }

 private:
  // Stands after the data in the block: no digit, no line end. Once the file
  // has ended or failed, next_ points at one, so that only Next reads on.
  static constexpr char kStop = 0;
  static const char kStopped;

  // Steps past the line end at p, a CR, LF or Ctrl-Z within the block.
  STATE_HOT bool EndLine(const char* p) {
    if (*p == '\n') {
      next_ = p + 1;
      return true;
    }
    // A CR LF within the block (the stop byte is no LF).
    if (*p == '\r' && p[1] == '\n') {
      next_ = p + 2;
      return true;
    }
    return EndLineSlow(p);
  }
  STATE_COLD bool EndLineSlow(const char* p) {
    next_ = p + 1;
    if (*p == kCtrlZ) {
      Stop();
    } else if (*p == '\r') {
      // A CR may be followed by an LF in the next block.
      if (next_ == end_ && !Fill()) return false;
      if (!ended_ && *next_ == '\n') ++next_;
    }
    return true;
  }

  // A line "-"? digits of at most max_digits digits, ended by CR or LF: its
  // value, and where its line end stands; else null.
  STATE_HOT const char* FastInteger(size_t max_digits, int64_t* value) const {
    const bool negative = *next_ == '-';
    const char* digits = next_ + (negative ? 1 : 0);
    const char* q = digits;
    uint64_t magnitude = 0;
    // Wraps harmlessly on long runs, which the count then refuses.
    for (; IsDigit(*q); ++q) magnitude = magnitude * 10 + static_cast<uint64_t>(*q - '0');
    const size_t count = static_cast<size_t>(q - digits);
    if (count == 0 || count > max_digits || (*q != '\r' && *q != '\n')) return nullptr;
    const int64_t v = static_cast<int64_t>(magnitude);
    *value = negative ? -v : v;
    return q;
  }

  // A line "-"? digits ("." digits*)? of at most 19 digits in all, ended by CR
  // or LF: its value, and where its line end stands; else null.
  STATE_HOT const char* FastReal(double* value) const {
    const bool negative = *next_ == '-';
    const char* digits = next_ + (negative ? 1 : 0);
    const char* q = digits;
    uint64_t mantissa = 0;
    for (; IsDigit(*q); ++q) mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
    const size_t whole = static_cast<size_t>(q - digits);
    size_t decimals = 0;
    if (*q == '.') {
      const char* first = ++q;
      for (; IsDigit(*q); ++q) mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
      decimals = static_cast<size_t>(q - first);
    }
    if (whole == 0 || whole + decimals > 19 || (*q != '\r' && *q != '\n')) return nullptr;
    // Both operands exact, so the one operation rounds correctly.
    if (mantissa >= (uint64_t{1} << 53) || (decimals > 0 && !kDoubleEvaluation)) return nullptr;
    double v = static_cast<double>(mantissa);
    if (decimals > 0) v /= kExactPow10[decimals];
    *value = negative ? -v : v;
    return q;
  }

  // Every other line: through the line buffer and the numtext readers.
  STATE_COLD bool SlowInt32(int32_t* value) {
    if (!Next()) return false;
    int32_t error = 0;
    *value = numtext::ParseInt32(line_, size_, &error);
    return true;
  }
  STATE_COLD bool SlowInt64(int64_t* value) {
    if (!Next()) return false;
    int32_t error = 0;
    *value = numtext::ParseInt64(line_, size_, &error);
    return true;
  }
  STATE_COLD bool SlowReal(double* value) {
    if (!Next()) return false;
    int32_t error = 0;
    *value = numtext::ParseReal(line_, size_, &error);
    return true;
  }

  bool Fill() {
    const long long got = file_.Read(block_.get(), kBlockSize);
    if (got < 0) {
      failed_ = true;
      next_ = end_ = &kStopped;
      return false;
    }
    next_ = block_.get();
    end_ = next_ + got;
    block_[static_cast<size_t>(got)] = kStop;
    if (got == 0) Stop();
    return true;
  }
  void Stop() {
    ended_ = true;
    next_ = end_ = &kStopped;
  }

  platform::InputFile& file_;
  std::unique_ptr<char[]> block_;  // kBlockSize bytes of data and the stop byte
  const char* next_ = &kStopped;   // the next line's first character
  const char* end_ = &kStopped;    // the end of the data in the block
  bool ended_ = false;
  bool failed_ = false;
  char line_[kLineKeep];
  size_t size_ = 0;
  bool seen_comma_ = false;
};

const char StateReader::kStopped = StateReader::kStop;

}  // namespace

std::string TQAV::NormalizeDecimal(const std::string& s) {
  std::string t = s;
  t.resize(NormalizeInPlace(&t[0], t.size()));
  return t;
}

int32_t TQAV::StateFileOp(const std::string& FileName, int32_t mode, int32_t ResetFlag, int32_t H,
                          int32_t N, int32_t L, int64_t P, int64_t LastTime, TInt64Vector& ArmTime,
                          TRealVector& History, TRealVector& LastLevelValue, TRealVector& ArmValue,
                          TRealVector& UpScore, TRealVector& DownScore, TRealVector& IdleSignal,
                          TRealVector& ArmedSignal, TInt32Vector& Armed, TInt32Vector& Hits) {
  if (mode != 1 && mode != 2) return kBadMode;
  const size_t h_count = static_cast<size_t>(H);
  const size_t n_count = static_cast<size_t>(N);
  const size_t l_count = static_cast<size_t>(L);
  const size_t p_count = static_cast<size_t>(P);

  try {
    // The whole path: a path the system cannot take fails to open.
    const std::string& path = FileName;

    if (mode == 2) {
      std::unique_ptr<CellValues[]> cells(new (std::nothrow) CellValues[kRunPatterns * n_count]);
      if (cells == nullptr) return kSaveFailed;
      // Cells (h, l, p) of every level l for p from first to first + run - 1,
      // into the buffer in file order: cell (l, first + k) at N k + l.
      auto gather = [&](size_t h, size_t first, size_t run) {
        const bool prefetch = first + kRunPatterns < p_count;
        for (size_t l = 0; l < n_count; ++l) {
          const size_t c = first + p_count * (l + n_count * h);
          if (prefetch) {
            // The next run's lines, on their way while this run is written.
            const size_t ahead = c + kRunPatterns;
            Prefetch(&Armed[ahead]);
            Prefetch(&Hits[ahead]);
            for (size_t i = 0; i < kRunPatterns; i += 8) {
              Prefetch(&ArmValue[ahead + i]);
              Prefetch(&ArmTime[ahead + i]);
              Prefetch(&UpScore[ahead + i]);
              Prefetch(&DownScore[ahead + i]);
            }
          }
          for (size_t k = 0; k < run; ++k) {
            CellValues& v = cells[n_count * k + l];
            v.armed = Armed[c + k];
            v.hits = Hits[c + k];
            v.arm_value = ArmValue[c + k];
            v.arm_time = ArmTime[c + k];
            v.up_score = UpScore[c + k];
            v.down_score = DownScore[c + k];
          }
        }
      };

      platform::OutputFile file;
      if (!file.Create(path)) return kSaveFailed;
      StateWriter out(file);
      // No block to write into (memory exhausted): nothing can be written.
      if (!out.ok()) return kSaveFailed;
      out.Marker("*HD*");
      out.Int64(LastTime);
      out.Int32(H);
      out.Int32(N);
      out.Int32(L);
      out.Int64(P);
      for (size_t l = 0; l < n_count; ++l) {
        out.Marker("*PP*");
        for (size_t j = 0; j < l_count; ++j) out.Real(History[l_count * l + j]);
        out.Marker("*PT*");
        out.Real(LastLevelValue[l]);
      }
      out.Marker("*FD*");
      for (size_t h = 0; h < h_count; ++h) {
        for (size_t first = 0; first < p_count; first += kRunPatterns) {
          const size_t run = std::min(kRunPatterns, p_count - first);
          gather(h, first, run);
          for (size_t k = 0; k < run; ++k) {
            for (size_t l = 0; l < n_count; ++l) {
              const CellValues& v = cells[n_count * k + l];
              out.Int32(v.armed);
              out.Int32(v.hits);
              out.Real(v.arm_value);
              out.Int64(v.arm_time);
              out.Real(v.up_score);
              out.Real(v.down_score);
            }
            const size_t q = first + k + p_count * h;
            out.Marker("*WT*");
            out.Real(IdleSignal[q]);
            out.Real(ArmedSignal[q]);
          }
          // A failed write ends the save; the rest would be thrown away.
          if (!out.ok()) return kSaveFailed;
        }
      }
      return out.Finish() ? 0 : kSaveFailed;
    }

    platform::InputFile file;
    if (!file.Open(path)) return kLoadFailed;
    StateReader in(file);
    // Lines 1 and 2 (the marker and the saved LastTime) are not used.
    if (!in.Skip() || !in.Skip()) return kLoadFailed;
    int32_t file_h = 0, file_n = 0, file_l = 0, file_p = 0;
    if (!in.Int32(&file_h) || !in.Int32(&file_n) || !in.Int32(&file_l) || !in.Int32(&file_p)) {
      return kLoadFailed;
    }
    if (file_h != H || file_n != N || file_l != L || static_cast<int64_t>(file_p) != P) return 0;

    // With the reset flag the histories and the arming values and times load as
    // 0; their lines are still read so that every later line stays in place.
    const bool reset = ResetFlag != 0;
    double real = 0;
    int64_t time = 0;
    for (size_t l = 0; l < n_count; ++l) {
      if (!in.Skip()) return kLoadFailed;
      for (size_t j = 0; j < l_count; ++j) {
        if (!in.Real(&real)) return kLoadFailed;
        History[l_count * l + j] = reset ? 0.0 : real;
      }
      if (!in.Skip()) return kLoadFailed;
      if (!in.Real(&real)) return kLoadFailed;
      LastLevelValue[l] = reset ? 0.0 : real;
    }
    if (!in.Skip()) return kLoadFailed;
    for (size_t h = 0; h < h_count; ++h) {
      for (size_t p = 0; p < p_count; ++p) {
        for (size_t l = 0; l < n_count; ++l) {
          const size_t c = p + p_count * (l + n_count * h);
          if (!in.Int32(&Armed[c]) || !in.Int32(&Hits[c])) return kLoadFailed;
          if (!in.Real(&real)) return kLoadFailed;
          ArmValue[c] = reset ? 0.0 : real;
          if (!in.Int64(&time)) return kLoadFailed;
          ArmTime[c] = reset ? 0 : time;
          if (!in.Real(&UpScore[c]) || !in.Real(&DownScore[c])) return kLoadFailed;
        }
        if (!in.Skip()) return kLoadFailed;
        if (!in.Real(&IdleSignal[p + p_count * h]) || !in.Real(&ArmedSignal[p + p_count * h])) {
          return kLoadFailed;
        }
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return mode == 1 ? kLoadFailed : kSaveFailed;
  }
}
