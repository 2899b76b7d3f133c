// The state file.
//
// The largest file has about 25.6 million lines, so both directions work on
// 1 MiB blocks: a save formats every number straight into the block, a load
// reads the common number lines in place in the block and takes every other
// line into a small line buffer. Nothing is allocated per line.
#include "statefile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "compiler.h"
#include "digest.h"
#include "numtext.h"
#include "platform.h"
#include "statefile_name.h"

namespace {

constexpr size_t kBlockSize = size_t{1} << 20;
// The readers refuse texts of 256 characters or more, so no more of a line is kept.
constexpr size_t kLineKeep = 256;
constexpr char kCtrlZ = 26;

// The layout of the state file, the one place that says which lines hold
// what. After the six header lines (the marker, LastTime, H, N, L, P):
//   per level l: for each stored array of one row per level (History, then
//     LastLevelValue), its marker and then its row for l (L values, or 1);
//   the marker of the cell section;
//   per horizon h and pattern p: per level l the stored per-cell values of
//     cell (h, l, p), then the pattern marker and the stored per-pattern
//     values of pattern (h, p).
// Which arrays and their order within each record: TLearned::ForEachArray.
// Every element is one line; its type says how (numtext's integer or real).
namespace layout {

constexpr const char* kHeaderMarker = "*HD*";
constexpr const char* kCellMarker = "*FD*";
constexpr const char* kPatternMarker = "*WT*";
constexpr int64_t kHeaderLines = 6;

// The marker before the row of a per-level array.
template <class Kind>
constexpr const char* LevelMarker(Kind) {
  return Kind::kExtent == TExtent::kLevelHistories ? "*PP*" : "*PT*";
}

template <class Kind>
constexpr bool PerLevel(Kind) {
  return Kind::kExtent == TExtent::kLevelHistories || Kind::kExtent == TExtent::kLevels;
}

// Elements of one level's row of a per-level array.
template <class Kind>
size_t RowLength(Kind, const TSizes& sizes) {
  return Kind::kExtent == TExtent::kLevelHistories ? static_cast<size_t>(sizes.PatternLength) : 1;
}

// Stored arrays of an extent.
constexpr int64_t CountOf(TExtent e) {
  int64_t n = 0;
  TLearned::ForEachArray([&](auto kind, auto) { n += decltype(kind)::kExtent == e ? 1 : 0; });
  return n;
}
constexpr int64_t kCellFields = CountOf(TExtent::kCells);
constexpr int64_t kPatternFields = CountOf(TExtent::kPatterns);

// Lines of a whole file of these sizes.
int64_t LinesOf(const TSizes& sizes) {
  const int64_t H = sizes.HorizonCount, N = sizes.LevelCount, P = sizes.PatternCount;
  int64_t per_level = 0;
  TLearned::ForEachArray([&](auto kind, auto) {
    if constexpr (PerLevel(decltype(kind){})) {
      per_level += 1 + static_cast<int64_t>(RowLength(kind, sizes));
    }
  });
  return kHeaderLines + N * per_level + 1 + H * P * (kCellFields * N + 1 + kPatternFields);
}

}  // namespace layout

// A save copies the cells of a run of patterns into a compact buffer first:
// the cell section visits the levels innermost, while in memory the pattern
// index varies fastest, so walking the per-cell arrays in file order means
// streams with a stride of P elements, whose lines all fall into the same few
// cache sets; the buffer reads each array in short sequential pieces.
constexpr size_t kRunPatterns = 16;

// Lines of the state file, written into one block at a time, to a
// platform::OutputFile or to a DigestSink.
template <class File>
class StateWriter {
 public:
  explicit StateWriter(File& file)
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
  // One element, written as its type is.
  void Put(int32_t value) { Int32(value); }
  void Put(int64_t value) { Int64(value); }
  void Put(double value) { Real(value); }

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

  File& file_;
  std::unique_ptr<char[]> block_;
  size_t used_ = 0;
  bool ok_ = true;
  // The separator that FormatReal writes is its only ",", which the normaliser
  // would turn into "."; so a "," locale writes "." straight away.
  const char separator_ =
      platform::LocaleDecimalSeparator() == ',' ? '.' : platform::LocaleDecimalSeparator();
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

// Lines of the state file, read from one block at a time. A line ends at CR,
// LF or CR LF; Ctrl-Z ends the file; past the end every line is empty. A line
// is kept in its normalised form (first "," as ".", later ones dropped), and of
// that only the first 256 characters, which is all a reader can use.
//
// The number readers first try the line shapes that a save writes, in place in
// the block: a plain number (numtext::ScanPlain), ended by CR or LF within the
// block. Such a line has no comma and fewer than 256
// characters, so it is its own normalised text, and the value taken here is
// the one the numtext reader gives: integers only where they are certainly in
// range, doubles only where the digits form an integer below 2^53 divided by an
// exact power of ten, one correctly rounded operation. Every other line goes
// through the line buffer and the numtext readers.
//
// The reader also notes the first line that is off the layout the caller
// reads by: a marker line without its marker, a number line that does not
// read (other than the texts a save writes for values that are not finite),
// a line missing at the end. Only the slow paths find one; the fast ones
// merely count their line.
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
  ZODOROROV_COLD bool Next() {
    ++line_number_;
    size_ = 0;
    seen_comma_ = false;
    if (failed_) return false;
    if (ended_) return Missing();
    bool any = false;  // a character of this line was seen
    for (;;) {
      if (next_ == end_) {
        if (!Fill()) return false;
        if (ended_) return any || Missing();
      }
      if (next_ != end_) any = true;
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

  // Reads a marker line, which should hold marker (four characters).
  ZODOROROV_HOT bool Marker(const char* marker) {
    // Compared up to the first difference, so the stop byte after the data
    // (no marker character) ends the comparison in time.
    const char* p = next_;
    if (p[0] == marker[0] && p[1] == marker[1] && p[2] == marker[2] && p[3] == marker[3] &&
        (p[4] == '\r' || p[4] == '\n')) {
      ++line_number_;
      return EndLine(p + 4);
    }
    return SlowMarker(marker);
  }

  // True when a line follows the one read last (Ctrl-Z ends the file);
  // false also when the file cannot be read (ok() then says so).
  ZODOROROV_COLD bool More() {
    if (failed_ || ended_) return false;
    if (next_ == end_ && (!Fill() || ended_)) return false;
    return *next_ != kCtrlZ;
  }

  // Notes the line read last as off the layout, the way given.
  ZODOROROV_COLD void Off(TStateOutcome::Fault fault, const char* marker = nullptr) {
    ++offs_;
    if (off_.line != 0) return;
    off_.line = line_number_;
    off_.fault = fault;
    off_.marker = marker;
  }

  // The first line that is off (line 0 while none is), and how many are.
  struct OffLine {
    int64_t line = 0;
    TStateOutcome::Fault fault = TStateOutcome::Fault::kNone;
    const char* marker = nullptr;
  };
  const OffLine& first_off() const { return off_; }
  int64_t offs() const { return offs_; }
  bool ok() const { return !failed_; }

  ZODOROROV_HOT bool Int32(int32_t* value) { return Integer(value); }
  ZODOROROV_HOT bool Int64(int64_t* value) { return Integer(value); }
  ZODOROROV_HOT bool Real(double* value) {
    numtext::PlainNumber n;
    const char* end = PlainLine(&n);
    double v = 0;
    if (end == nullptr || !numtext::PlainToDouble(n, &v)) return SlowReal(value);
    ++line_number_;
    if (!EndLine(end)) return false;
    *value = v;
    return true;
  }
  // One element, read as its type is.
  ZODOROROV_HOT bool Get(int32_t* value) { return Int32(value); }
  ZODOROROV_HOT bool Get(int64_t* value) { return Int64(value); }
  ZODOROROV_HOT bool Get(double* value) { return Real(value); }

 private:
  // Stands after the data in the block: no digit, no line end. Once the file
  // has ended or failed, next_ points at one, so that only Next reads on.
  static constexpr char kStop = 0;
  static const char kStopped;

  // Steps past the line end at p, a CR, LF or Ctrl-Z within the block.
  ZODOROROV_HOT bool EndLine(const char* p) {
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
  ZODOROROV_COLD bool EndLineSlow(const char* p) {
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

  // A line that is one plain number ended by CR or LF within the block: where
  // its line end stands; else null.
  ZODOROROV_HOT const char* PlainLine(numtext::PlainNumber* n) const {
    const char* end = numtext::ScanPlain(next_, n);
    return end != nullptr && (*end == '\r' || *end == '\n') ? end : nullptr;
  }

  // An integer line of T (int32_t or int64_t): at most 9 or 18 plain digits
  // are always within range.
  template <class T>
  ZODOROROV_HOT bool Integer(T* value) {
    constexpr size_t kSafeDigits = sizeof(T) == sizeof(int32_t) ? 9 : 18;
    numtext::PlainNumber n;
    const char* end = PlainLine(&n);
    if (end == nullptr || n.point || n.digits > kSafeDigits) return SlowInteger(value);
    ++line_number_;
    if (!EndLine(end)) return false;
    const int64_t v = static_cast<int64_t>(n.mantissa);
    *value = static_cast<T>(n.negative ? -v : v);
    return true;
  }

  // Every other line: through the line buffer and the numtext readers.
  template <class T>
  ZODOROROV_COLD bool SlowInteger(T* value) {
    if (!Next()) return false;
    int32_t error = 0;
    if constexpr (sizeof(T) == sizeof(int32_t)) {
      *value = numtext::ParseInt32(line_, size_, &error);
    } else {
      *value = numtext::ParseInt64(line_, size_, &error);
    }
    if (error != 0) Off(TStateOutcome::Fault::kNumber);
    return true;
  }
  ZODOROROV_COLD bool SlowReal(double* value) {
    if (!Next()) return false;
    int32_t error = 0;
    const double v = numtext::ParseReal(line_, size_, &error);
    // Like the texts of values that are not finite, a number beyond the
    // range of a double (1e400) loads as 0: a loaded state holds no infinity.
    *value = std::isfinite(v) ? v : 0.0;
    // Those texts are what a save writes for such a value: not damage.
    if (error != 0 && !numtext::IsNonFiniteText(line_, size_)) {
      Off(TStateOutcome::Fault::kNumber);
    }
    return true;
  }
  ZODOROROV_COLD bool SlowMarker(const char* marker) {
    if (!Next()) return false;
    if (size_ != 4 || std::memcmp(line_, marker, 4) != 0) {
      Off(TStateOutcome::Fault::kMarker, marker);
    }
    return true;
  }
  // A line asked for after the end of the file, which reads as empty.
  ZODOROROV_COLD bool Missing() {
    Off(TStateOutcome::Fault::kEndsEarly);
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
  int64_t line_number_ = 0;  // the number of the line read last
  OffLine off_;
  int64_t offs_ = 0;
  char line_[kLineKeep];
  size_t size_ = 0;
  bool seen_comma_ = false;
};

const char StateReader::kStopped = StateReader::kStop;

}  // namespace

namespace {

using Kind = TStateOutcome::Kind;

using layout::LinesOf;

// Takes what a save writes, as a file would, into a digest of the bytes.
class DigestSink {
 public:
  bool Create(const std::string&) { return true; }
  bool Write(const char* data, size_t n) {
    digest_.Add(data, n);
    return true;
  }
  bool Commit() { return true; }
  uint64_t Value() const { return digest_.Value(); }

 private:
  TDigest digest_;
};

// Writes the whole file; false when it could not be completed.
template <class File>
bool Save(const std::string& path, const TSizes& sizes, const TLearned& s, File& file) {
  const size_t H = static_cast<size_t>(sizes.HorizonCount);
  const size_t N = static_cast<size_t>(sizes.LevelCount);
  const size_t P = static_cast<size_t>(sizes.PatternCount);
  // The cell buffer: one record per cell, cell (l, first + k) at N k + l, of
  // 8 bytes per stored per-cell array, in file order.
  constexpr size_t kRecord = 8 * static_cast<size_t>(layout::kCellFields);
  std::unique_ptr<unsigned char[]> cells(
      new (std::nothrow) unsigned char[kRunPatterns * N * kRecord]);
  if (cells == nullptr) return false;
  // Calls f(array, the offset of its value in a record) for every stored
  // per-cell array, in file order.
  auto for_each_cell_field = [&](auto&& f) ZODOROROV_ALWAYS_INLINE {
    size_t offset = 0;
    TLearned::ForEachArray([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
      if constexpr (decltype(kind)::kExtent == TExtent::kCells) {
        static_assert(sizeof((s.*member)[0]) <= 8, "a cell value fits its slot");
        f(s.*member, offset);
        offset += 8;
      }
    });
  };
  // Cells (h, l, p) of every level l for p from first to first + run - 1.
  auto gather = [&](size_t h, size_t first, size_t run) {
    const bool prefetch = first + kRunPatterns < P;
    for (size_t l = 0; l < N; ++l) {
      const size_t c = sizes.Cell(h, l, first);
      unsigned char* record = cells.get() + kRecord * l;
      for (size_t k = 0; k < run; ++k, record += kRecord * N) {
        for_each_cell_field([&](const auto& array, size_t offset) ZODOROROV_ALWAYS_INLINE {
          std::memcpy(record + offset, &array[c + k], sizeof array[0]);
        });
      }
      if (prefetch) {
        // The next run's lines, on their way while this run is written.
        for_each_cell_field([&](const auto& array, size_t) ZODOROROV_ALWAYS_INLINE {
          for (size_t i = 0; i < kRunPatterns; i += 64 / sizeof array[0])
            Prefetch(&array[c + kRunPatterns + i]);
        });
      }
    }
  };

  if (!file.Create(path)) return false;
  StateWriter<File> out(file);
  // No block to write into (memory exhausted): nothing can be written.
  if (!out.ok()) return false;
  out.Marker(layout::kHeaderMarker);
  out.Int64(s.LastTime);
  out.Int32(sizes.HorizonCount);
  out.Int32(sizes.LevelCount);
  out.Int32(sizes.PatternLength);
  out.Int64(sizes.PatternCount);
  for (size_t l = 0; l < N; ++l) {
    TLearned::ForEachArray([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
      if constexpr (layout::PerLevel(decltype(kind){})) {
        const size_t row = layout::RowLength(kind, sizes);
        out.Marker(layout::LevelMarker(kind));
        for (size_t j = 0; j < row; ++j) out.Put((s.*member)[row * l + j]);
      }
    });
  }
  out.Marker(layout::kCellMarker);
  for (size_t h = 0; h < H; ++h) {
    for (size_t first = 0; first < P; first += kRunPatterns) {
      const size_t run = std::min(kRunPatterns, P - first);
      gather(h, first, run);
      for (size_t k = 0; k < run; ++k) {
        for (size_t l = 0; l < N; ++l) {
          const unsigned char* record = cells.get() + kRecord * (N * k + l);
          for_each_cell_field([&](const auto& array, size_t offset) ZODOROROV_ALWAYS_INLINE {
            std::remove_const_t<std::remove_reference_t<decltype(array[0])>> value;
            std::memcpy(&value, record + offset, sizeof value);
            out.Put(value);
          });
        }
        const size_t q = sizes.Pattern(h, first + k);
        out.Marker(layout::kPatternMarker);
        TLearned::ForEachArray([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
          if constexpr (decltype(kind)::kExtent == TExtent::kPatterns) out.Put((s.*member)[q]);
        });
      }
      // A failed write ends the save; the rest would be thrown away.
      if (!out.ok()) return false;
    }
  }
  return out.Finish();
}

// Reads element i of an array of this kind; false when the line could not
// be read (the element is then as the reader left it, or untouched when the
// reset flag zeroes the array).
template <class Kind, class Array>
ZODOROROV_HOT bool GetElement(StateReader& in, Kind, Array& array, size_t i, bool reset) {
  if constexpr (Kind::kStorage == TStorage::kZeroedByReset) {
    std::remove_reference_t<decltype(array[i])> value = 0;
    if (!in.Get(&value)) return false;
    array[i] = reset ? 0 : value;
    return true;
  } else {
    return in.Get(&array[i]);
  }
}

// Reads the whole file, opened into `file`, into s and says how that went (o
// holds the path); with header_only, only lines 1 to 6, and s is not touched.
// The file stays open for the caller.
void Load(const TSizes& sizes, TLearned& s, bool reset, TStateOutcome& o, bool header_only,
          platform::InputFile& file) {
  const size_t H = static_cast<size_t>(sizes.HorizonCount);
  const size_t N = static_cast<size_t>(sizes.LevelCount);
  const size_t P = static_cast<size_t>(sizes.PatternCount);
  o.lines = LinesOf(sizes);
  if (!file.Open(o.path)) {
    o.failure = file.failure();
    o.kind = platform::IsMissing(o.failure) ? Kind::kNoFile : Kind::kRefused;
    return;
  }
  StateReader in(file);
  const auto read_error = [&] {
    o.kind = Kind::kReadError;
    o.failure = in.ok() || file.failure() ? file.failure()
                                          : platform::Failure{platform::Why::kSystem, ENOMEM};
    o.offset = file.offset();
  };
  if (!in.ok()) return read_error();
  // Lines 1 and 2 (the marker and the saved LastTime) are checked, not used.
  int64_t last_time = 0;
  if (!in.Marker(layout::kHeaderMarker) || !in.Int64(&last_time)) return read_error();
  const int64_t offs_before_sizes = in.offs();
  int32_t header[4] = {0, 0, 0, 0};
  for (int32_t& size : header) {
    if (!in.Int32(&size)) return read_error();
  }
  if (file.offset() == 0) {
    o.kind = Kind::kEmpty;
    return;
  }
  const auto damaged = [&](bool body_loaded) {
    const StateReader::OffLine& off = in.first_off();
    o.kind = Kind::kDamaged;
    o.line = off.line;
    o.fault = off.fault;
    o.marker = off.marker;
    o.body_loaded = body_loaded;
  };
  // Sizes that do not all read load nothing, as other sizes would.
  if (in.offs() != offs_before_sizes) return damaged(false);
  if (header[0] != sizes.HorizonCount || header[1] != sizes.LevelCount ||
      header[2] != sizes.PatternLength || header[3] != sizes.PatternCount) {
    o.kind = Kind::kOtherSizes;
    std::copy(header, header + 4, o.file_sizes);
    return;
  }
  if (header_only) {
    if (in.offs() != 0) return damaged(false);
    o.kind = Kind::kLoaded;
    return;
  }

  // With the reset flag the arrays it zeroes load as 0; their lines are still
  // read so that every later line stays in place.
  for (size_t l = 0; l < N; ++l) {
    const bool read = TLearned::AllArrays([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
      if constexpr (layout::PerLevel(decltype(kind){})) {
        const size_t row = layout::RowLength(kind, sizes);
        if (!in.Marker(layout::LevelMarker(kind))) return false;
        for (size_t j = 0; j < row; ++j) {
          if (!GetElement(in, kind, s.*member, row * l + j, reset)) return false;
        }
      }
      return true;
    });
    if (!read) return read_error();
  }
  if (!in.Marker(layout::kCellMarker)) return read_error();
  for (size_t h = 0; h < H; ++h) {
    for (size_t p = 0; p < P; ++p) {
      for (size_t l = 0; l < N; ++l) {
        const size_t c = sizes.Cell(h, l, p);
        const bool read = TLearned::AllArrays([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
          if constexpr (decltype(kind)::kExtent == TExtent::kCells) {
            return GetElement(in, kind, s.*member, c, reset);
          } else {
            return true;
          }
        });
        if (!read) return read_error();
      }
      if (!in.Marker(layout::kPatternMarker)) return read_error();
      const size_t q = sizes.Pattern(h, p);
      const bool read = TLearned::AllArrays([&](auto kind, auto member) ZODOROROV_ALWAYS_INLINE {
        if constexpr (decltype(kind)::kExtent == TExtent::kPatterns) {
          return GetElement(in, kind, s.*member, q, reset);
        } else {
          return true;
        }
      });
      if (!read) return read_error();
    }
  }
  // A line after the last one is off too: it is read to be found.
  if (in.More() && in.Next()) in.Off(TStateOutcome::Fault::kExtraLine);
  if (!in.ok()) return read_error();
  if (in.offs() != 0) return damaged(true);
  o.kind = Kind::kLoaded;
  // The file read, unless it changed while it was read.
  if (file.Stamp() == file.opened()) o.stamp = file.opened();
}

// Loads the file at path (Load); with keep, a file that cannot be taken whole
// is then kept aside, from the very file that was read, still open.
TStateOutcome LoadFrom(const std::string& path, const TSizes& sizes, TLearned& state, bool reset,
                       bool header_only, bool keep) {
  TStateOutcome o;
  o.path = platform::NativePath(path);
  try {
    platform::InputFile file;
    Load(sizes, state, reset, o, header_only, file);
    if (keep && (o.kind == Kind::kOtherSizes || o.kind == Kind::kDamaged)) {
      platform::Failure failure;
      o.kept = platform::KeepAside(file, path, kKeptTag, kKeptCopies, &failure);
      if (o.kept.empty()) o.failure = failure;
    }
  } catch (const std::bad_alloc&) {
    o.kind = Kind::kReadError;
    o.kept.clear();
    o.failure = platform::Failure{platform::Why::kSystem, ENOMEM};
  }
  return o;
}

}  // namespace

TStateOutcome SaveState(const std::string& path, const TSizes& sizes, const TLearned& state) {
  TStateOutcome o;
  o.path = platform::NativePath(path);
  o.kind = Kind::kUnsaved;
  try {
    platform::OutputFile file;
    if (Save(path, sizes, state, file)) {
      o.kind = Kind::kSaved;
      o.stamp = file.stamp();
    } else {
      o.failure = file.failure() ? file.failure()
                                 : platform::Failure{platform::Why::kSystem, ENOMEM};
    }
  } catch (const std::bad_alloc&) {
    o.failure = platform::Failure{platform::Why::kSystem, ENOMEM};
  }
  return o;
}

bool StateDigest(const TSizes& sizes, const TLearned& state, uint64_t* digest) {
  DigestSink sink;
  if (!Save(std::string(), sizes, state, sink)) return false;
  *digest = sink.Value();
  return true;
}

bool StateFileDigest(const std::string& path, uint64_t* digest) {
  platform::InputFile file;
  if (!file.Open(path)) return false;
  std::unique_ptr<char[]> block(new (std::nothrow) char[kBlockSize]);
  if (block == nullptr) return false;
  TDigest d;
  long long n;
  while ((n = file.Read(block.get(), kBlockSize)) > 0) d.Add(block.get(), static_cast<size_t>(n));
  if (n < 0) return false;
  *digest = d.Value();
  return true;
}

TStateOutcome LoadState(const std::string& path, const TSizes& sizes, TLearned& state, bool reset) {
  return LoadFrom(path, sizes, state, reset, false, false);
}

TStateOutcome ReadStateHeader(const std::string& path, const TSizes& sizes) {
  TLearned untouched;
  return LoadFrom(path, sizes, untouched, false, true, false);
}

std::string StateFilePath(const std::string& dir, const TSizes& sizes) {
  const std::string name =
      StateFileName(sizes.HorizonCount, sizes.LevelCount, sizes.PatternLength, sizes.PatternCount);
  return dir.empty() ? name : dir + "\\" + name;
}

TStateOutcome PrepareStateDirectory(const std::string& dir) {
  TStateOutcome o;
  o.path = platform::NativePath(dir.empty() ? std::string(".") : dir);
  // A directory that cannot be made shows up in the check that follows.
  if (!dir.empty() && !platform::IsDirectory(dir)) platform::MakeDirectories(dir);
  o.directory = true;
  if ((o.failure = platform::CheckCreateIn(dir))) o.kind = Kind::kRefused;
  return o;
}

TStateOutcome CheckStateFileReplace(const std::string& path) {
  TStateOutcome o;
  o.path = platform::NativePath(path);
  if ((o.failure = platform::CheckReplace(path))) o.kind = Kind::kUnsaved;
  return o;
}

TStateFile::TStateFile(const std::string& dir, const TSizes& sizes)
    : path_(StateFilePath(dir, sizes)) {
  // A directory that cannot be made shows up later as a failing file operation.
  if (!dir.empty() && !platform::IsDirectory(dir)) platform::MakeDirectories(dir);
}

TStateOutcome TStateFile::Open(const TSizes& sizes, TLearned& state, bool reset,
                               uint64_t changes) {
  TStateOutcome loaded = Load(sizes, state, reset, changes);
  if (loaded.kind == Kind::kNoFile) Save(sizes, state, changes);
  return loaded;
}

TStateOutcome TStateFile::Load(const TSizes& sizes, TLearned& state, bool reset,
                               uint64_t changes) {
  const TStateOutcome o = LoadFrom(path_, sizes, state, reset, false, true);
  // Something that exists and whose bytes are not safe elsewhere is guarded.
  unread_ = !o.Ok();
  // A whole load leaves the model with what the file holds; any other load
  // leaves it with something the file does not hold.
  synced_ = o.kind == Kind::kLoaded && o.stamp.valid;
  synced_changes_ = changes;
  synced_stamp_ = o.stamp;
  return o;
}

TStateOutcome TStateFile::Save(const TSizes& sizes, const TLearned& state, uint64_t changes) {
  const TStateOutcome o = SaveState(path_, sizes, state);
  // A completed save puts this instance's state in the file: nothing is left to guard.
  if (o.kind == Kind::kSaved) {
    unread_ = false;
    synced_ = true;
    synced_changes_ = changes;
    synced_stamp_ = o.stamp;
  }
  return o;
}

TStateOutcome TStateFile::SaveAtExit(const TSizes& sizes, const TLearned& state,
                                     uint64_t changes) {
  // What the guard kept from being replaced may have gone since.
  if (unread_ && platform::NothingAt(path_)) unread_ = false;
  // Nothing learned since the file was loaded whole or saved: the file is
  // left as it is while it is that file, and also while it is another whole
  // header of these sizes (the newer state of another instance of these
  // sizes, say), which a save could only roll back to what this model read.
  // Where nothing, or something else, stands at the path, the state is
  // written again.
  const bool unchanged =
      synced_ && changes == synced_changes_ &&
      (platform::StampOf(path_) == synced_stamp_ ||
       ReadStateHeader(path_, sizes).kind == Kind::kLoaded);
  if (unread_ || unchanged) {
    TStateOutcome skipped;
    skipped.kind = unread_ ? Kind::kGuarded : Kind::kSkipped;
    skipped.path = platform::NativePath(path_);
    return skipped;
  }
  return Save(sizes, state, changes);
}
