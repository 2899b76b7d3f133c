// The state file.
//
// The largest file has about 25.6 million lines, so both directions work on
// 1 MiB blocks: a save formats every number straight into the block, a load
// reads the common number lines in place in the block and takes every other
// line into a small line buffer. Nothing is allocated per line.
#include "statefile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "compiler.h"
#include "numtext.h"
#include "platform.h"
#include "statefile_name.h"

namespace {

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
  ZODOROROV_HOT bool Skip() {
    const char* p = next_;
    // The stop byte after the data ends this scan as well.
    while (static_cast<unsigned char>(*p) > static_cast<unsigned char>(kCtrlZ)) ++p;
    if (*p == '\r' || *p == '\n') return EndLine(p);
    return Next();
  }

  ZODOROROV_HOT bool Int32(int32_t* value) { return Integer(value); }
  ZODOROROV_HOT bool Int64(int64_t* value) { return Integer(value); }
  ZODOROROV_HOT bool Real(double* value) {
    numtext::PlainNumber n;
    const char* end = PlainLine(&n);
    double v = 0;
    if (end == nullptr || !numtext::PlainToDouble(n, &v)) return SlowReal(value);
    if (!EndLine(end)) return false;
    *value = v;
    return true;
  }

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
    return true;
  }
  ZODOROROV_COLD bool SlowReal(double* value) {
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

namespace {

// Writes the whole file; false when it could not be completed.
bool Save(const std::string& path, const TSizes& sizes, const TLearned& s) {
  const size_t H = static_cast<size_t>(sizes.HorizonCount);
  const size_t N = static_cast<size_t>(sizes.LevelCount);
  const size_t L = static_cast<size_t>(sizes.PatternLength);
  const size_t P = static_cast<size_t>(sizes.PatternCount);
  std::unique_ptr<CellValues[]> cells(new (std::nothrow) CellValues[kRunPatterns * N]);
  if (cells == nullptr) return false;
  // Cells (h, l, p) of every level l for p from first to first + run - 1,
  // into the buffer in file order: cell (l, first + k) at N k + l.
  auto gather = [&](size_t h, size_t first, size_t run) {
    const bool prefetch = first + kRunPatterns < P;
    for (size_t l = 0; l < N; ++l) {
      const size_t c = sizes.Cell(h, l, first);
      if (prefetch) {
        // The next run's lines, on their way while this run is written.
        const size_t ahead = c + kRunPatterns;
        Prefetch(&s.Armed[ahead]);
        Prefetch(&s.Hits[ahead]);
        for (size_t i = 0; i < kRunPatterns; i += 8) {
          Prefetch(&s.ArmValue[ahead + i]);
          Prefetch(&s.ArmTime[ahead + i]);
          Prefetch(&s.UpScore[ahead + i]);
          Prefetch(&s.DownScore[ahead + i]);
        }
      }
      for (size_t k = 0; k < run; ++k) {
        CellValues& v = cells[N * k + l];
        v.armed = s.Armed[c + k];
        v.hits = s.Hits[c + k];
        v.arm_value = s.ArmValue[c + k];
        v.arm_time = s.ArmTime[c + k];
        v.up_score = s.UpScore[c + k];
        v.down_score = s.DownScore[c + k];
      }
    }
  };

  platform::OutputFile file;
  if (!file.Create(path)) return false;
  StateWriter out(file);
  // No block to write into (memory exhausted): nothing can be written.
  if (!out.ok()) return false;
  out.Marker("*HD*");
  out.Int64(s.LastTime);
  out.Int32(sizes.HorizonCount);
  out.Int32(sizes.LevelCount);
  out.Int32(sizes.PatternLength);
  out.Int64(sizes.PatternCount);
  for (size_t l = 0; l < N; ++l) {
    out.Marker("*PP*");
    for (size_t j = 0; j < L; ++j) out.Real(s.History[L * l + j]);
    out.Marker("*PT*");
    out.Real(s.LastLevelValue[l]);
  }
  out.Marker("*FD*");
  for (size_t h = 0; h < H; ++h) {
    for (size_t first = 0; first < P; first += kRunPatterns) {
      const size_t run = std::min(kRunPatterns, P - first);
      gather(h, first, run);
      for (size_t k = 0; k < run; ++k) {
        for (size_t l = 0; l < N; ++l) {
          const CellValues& v = cells[N * k + l];
          out.Int32(v.armed);
          out.Int32(v.hits);
          out.Real(v.arm_value);
          out.Int64(v.arm_time);
          out.Real(v.up_score);
          out.Real(v.down_score);
        }
        const size_t q = sizes.Pattern(h, first + k);
        out.Marker("*WT*");
        out.Real(s.IdleSignal[q]);
        out.Real(s.ArmedSignal[q]);
      }
      // A failed write ends the save; the rest would be thrown away.
      if (!out.ok()) return false;
    }
  }
  return out.Finish();
}

// Reads the whole file; false when it could not be opened or read to its end.
bool Load(const std::string& path, const TSizes& sizes, TLearned& s, bool reset) {
  const size_t H = static_cast<size_t>(sizes.HorizonCount);
  const size_t N = static_cast<size_t>(sizes.LevelCount);
  const size_t L = static_cast<size_t>(sizes.PatternLength);
  const size_t P = static_cast<size_t>(sizes.PatternCount);
  platform::InputFile file;
  if (!file.Open(path)) return false;
  StateReader in(file);
  // Lines 1 and 2 (the marker and the saved LastTime) are not used.
  if (!in.Skip() || !in.Skip()) return false;
  int32_t file_h = 0, file_n = 0, file_l = 0, file_p = 0;
  if (!in.Int32(&file_h) || !in.Int32(&file_n) || !in.Int32(&file_l) || !in.Int32(&file_p)) {
    return false;
  }
  if (file_h != sizes.HorizonCount || file_n != sizes.LevelCount || file_l != sizes.PatternLength ||
      file_p != sizes.PatternCount) {
    return true;
  }

  // With the reset flag the histories and the arming values and times load as
  // 0; their lines are still read so that every later line stays in place.
  double real = 0;
  int64_t time = 0;
  for (size_t l = 0; l < N; ++l) {
    if (!in.Skip()) return false;
    for (size_t j = 0; j < L; ++j) {
      if (!in.Real(&real)) return false;
      s.History[L * l + j] = reset ? 0.0 : real;
    }
    if (!in.Skip()) return false;
    if (!in.Real(&real)) return false;
    s.LastLevelValue[l] = reset ? 0.0 : real;
  }
  if (!in.Skip()) return false;
  for (size_t h = 0; h < H; ++h) {
    for (size_t p = 0; p < P; ++p) {
      for (size_t l = 0; l < N; ++l) {
        const size_t c = sizes.Cell(h, l, p);
        if (!in.Int32(&s.Armed[c]) || !in.Int32(&s.Hits[c])) return false;
        if (!in.Real(&real)) return false;
        s.ArmValue[c] = reset ? 0.0 : real;
        if (!in.Int64(&time)) return false;
        s.ArmTime[c] = reset ? 0 : time;
        if (!in.Real(&s.UpScore[c]) || !in.Real(&s.DownScore[c])) return false;
      }
      if (!in.Skip()) return false;
      const size_t q = sizes.Pattern(h, p);
      if (!in.Real(&s.IdleSignal[q]) || !in.Real(&s.ArmedSignal[q])) return false;
    }
  }
  return true;
}

}  // namespace

int32_t StateResultCode(TStateResult result) {
  switch (result) {
    case TStateResult::kDone:
      return ZODOROROV_FILE_OK;
    case TStateResult::kNoFile:
    case TStateResult::kUnreadable:
      return ZODOROROV_FILE_LOAD_FAILED;
    case TStateResult::kUnsaved:
      break;
  }
  return ZODOROROV_FILE_SAVE_FAILED;
}

TStateResult SaveState(const std::string& path, const TSizes& sizes, const TLearned& state) {
  try {
    return Save(path, sizes, state) ? TStateResult::kDone : TStateResult::kUnsaved;
  } catch (const std::bad_alloc&) {
    return TStateResult::kUnsaved;
  }
}

TStateResult LoadState(const std::string& path, const TSizes& sizes, TLearned& state, bool reset) {
  bool loaded = false;
  try {
    loaded = Load(path, sizes, state, reset);
  } catch (const std::bad_alloc&) {
  }
  if (loaded) return TStateResult::kDone;
  return platform::NothingAt(path) ? TStateResult::kNoFile : TStateResult::kUnreadable;
}

TStateFile::TStateFile(const std::string& dir, const TSizes& sizes) {
  // A directory that cannot be made shows up later as a failing file operation.
  if (!dir.empty() && !platform::IsDirectory(dir)) platform::MakeDirectories(dir);
  const std::string name =
      StateFileName(sizes.HorizonCount, sizes.LevelCount, sizes.PatternLength, sizes.PatternCount);
  path_ = dir.empty() ? name : dir + "\\" + name;
}

void TStateFile::Open(const TSizes& sizes, TLearned& state, bool reset) {
  if (Load(sizes, state, reset) == TStateResult::kNoFile) Save(sizes, state);
}

TStateResult TStateFile::Load(const TSizes& sizes, TLearned& state, bool reset) {
  const TStateResult result = LoadState(path_, sizes, state, reset);
  unread_ = result == TStateResult::kUnreadable;
  return result;
}

TStateResult TStateFile::Save(const TSizes& sizes, const TLearned& state) {
  const TStateResult result = SaveState(path_, sizes, state);
  // A completed save puts this instance's state in the file: nothing is left to guard.
  if (result == TStateResult::kDone) unread_ = false;
  return result;
}

void TStateFile::SaveAtExit(const TSizes& sizes, const TLearned& state) {
  if (!unread_) Save(sizes, state);
}
