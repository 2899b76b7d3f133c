// The state file: TQAV::StateFileOp and TQAV::NormalizeDecimal.
//
// The largest file has about 25.6 million lines, so both directions work on
// 1 MiB blocks: a save formats every number straight into the block, a load
// takes each line from the block into a small line buffer. Nothing is
// allocated per line.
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
    char* text = block_.get() + used_;
    size_t n = static_cast<size_t>(numtext::FormatReal(value, text));
    // Only a locale that writes "," needs the normaliser; otherwise it is the identity.
    if (std::memchr(text, ',', n) != nullptr) n = NormalizeInPlace(text, n);
    EndLine(n);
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
class StateReader {
 public:
  explicit StateReader(platform::InputFile& file)
      : file_(file), block_(new (std::nothrow) char[kBlockSize]) {
    if (block_ == nullptr) failed_ = true;
  }

  // Reads the next line; false when the file cannot be read.
  bool Next() {
    size_ = 0;
    seen_comma_ = false;
    if (failed_) return false;
    if (ended_) return true;
    for (;;) {
      if (pos_ == end_) {
        if (!Fill()) return false;
        if (ended_) return true;
      }
      // One pass over the block: copy the line, normalising its commas, up to its end.
      const char* p = block_.get() + pos_;
      const char* stop = block_.get() + end_;
      for (; p < stop; ++p) {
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
      pos_ = static_cast<size_t>(p - block_.get());
      if (p == stop) continue;

      const char c = *p;
      ++pos_;
      if (c == kCtrlZ) {
        ended_ = true;
      } else if (c == '\r') {
        // A CR may be followed by an LF, possibly in the next block.
        if (pos_ == end_ && !Fill()) return false;
        if (!ended_ && block_[pos_] == '\n') ++pos_;
      }
      return true;
    }
  }

  bool Int32(int32_t* value) {
    if (!Next()) return false;
    int32_t error = 0;
    *value = numtext::ParseInt32(line_, size_, &error);
    return true;
  }
  bool Int64(int64_t* value) {
    if (!Next()) return false;
    int32_t error = 0;
    *value = numtext::ParseInt64(line_, size_, &error);
    return true;
  }
  bool Real(double* value) {
    if (!Next()) return false;
    int32_t error = 0;
    *value = numtext::ParseReal(line_, size_, &error);
    return true;
  }

 private:
  bool Fill() {
    const long long got = file_.Read(block_.get(), kBlockSize);
    if (got < 0) {
      failed_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<size_t>(got);
    if (got == 0) ended_ = true;
    return true;
  }

  platform::InputFile& file_;
  std::unique_ptr<char[]> block_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  char line_[kLineKeep];
  size_t size_ = 0;
  bool seen_comma_ = false;
};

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
    const std::string path = FileName.substr(0, TQAV::MaxPathLength);

    if (mode == 2) {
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
        for (size_t p = 0; p < p_count; ++p) {
          for (size_t l = 0; l < n_count; ++l) {
            const size_t c = p + p_count * (l + n_count * h);
            out.Int32(Armed[c]);
            out.Int32(Hits[c]);
            out.Real(ArmValue[c]);
            out.Int64(ArmTime[c]);
            out.Real(UpScore[c]);
            out.Real(DownScore[c]);
          }
          out.Marker("*WT*");
          out.Real(IdleSignal[p + p_count * h]);
          out.Real(ArmedSignal[p + p_count * h]);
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
    if (!in.Next() || !in.Next()) return kLoadFailed;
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
      if (!in.Next()) return kLoadFailed;
      for (size_t j = 0; j < l_count; ++j) {
        if (!in.Real(&real)) return kLoadFailed;
        History[l_count * l + j] = reset ? 0.0 : real;
      }
      if (!in.Next()) return kLoadFailed;
      if (!in.Real(&real)) return kLoadFailed;
      LastLevelValue[l] = reset ? 0.0 : real;
    }
    if (!in.Next()) return kLoadFailed;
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
        if (!in.Next()) return kLoadFailed;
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
