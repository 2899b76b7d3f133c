/*
 * Runs the live loop: chunks of input are cut into lines, the engine decides what each line is,
 * and a learned sample can become a CSV row that is flushed before the engine is told of its
 * delivery. Startup takes the lock, input, output, model and engine in that order, and a failure
 * on the way ends in the same closing routine as a normal end. One stop reason steers both the
 * loop and that routine. The engine is also given the output's identity, length and tail digest,
 * from which a restart finds where to cut the file back.
 */
#include "replay_follow.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "follow_engine.h"
#include "follow_io.h"
#include "model_host.h"
#include "platform.h"
#include "replay_exit.h"
#include "replay_rows.h"
#include "replay_state.h"
#include "statefile.h"

namespace replay_follow {
namespace {

constexpr int kIdleWaitMs = 1000;

// The last bytes of --out that the follow record's digest covers: enough to
// tell the rows a run wrote from another file that took their file's number.
constexpr size_t kTailBytes = 256;

uint64_t DigestOf(const std::string& bytes) {
  TDigest d;
  d.Add(bytes.data(), bytes.size());
  return d.Value();
}

// The last kTailBytes (or fewer) bytes up to `end` of the file at path.
bool ReadTail(const std::string& path, uint64_t end, std::string* tail) {
  // With end 1000 this reads bytes 744 to 999. On failure the string keeps filler, so callers must
  // drop it.
  const uint64_t n = std::min<uint64_t>(end, kTailBytes);
  tail->assign(static_cast<size_t>(n), '\0');
  std::ifstream in(path, std::ios::binary);
  return in.seekg(static_cast<std::streamoff>(end - n)) &&
         in.read(&(*tail)[0], static_cast<std::streamsize>(n));
}

// The engine's notes, on standard error as the tool's.
class StderrNotes : public follow::Notes {
 public:
  void Note(const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", replay::kProgram, text.c_str());
    std::fflush(stderr);
  }
};

follow::Settings EngineSettings(const replay::Options& o) {
  follow::Settings f;
  series::ParseColumns(o.columns, &f.read);  // checked with the options
  f.read.skip_bad = o.skip_bad;
  f.use_filter = o.use_filter;
  f.checkpoint_every = o.checkpoint_every;
  f.checkpoint_seconds = o.checkpoint_seconds;
  f.quiet = o.quiet;
  // With neither option the engine's own default start rule stays; the option check refuses both
  // together.
  if (o.from_start) f.start = follow::StartRule::kFromStart;
  if (o.resume_after_set) {
    f.start = follow::StartRule::kResumeAfter;
    f.resume_after = o.resume_after;
  }
  return f;
}

class Follower {
 public:
  explicit Follower(const replay::Options& o)
      : o_(o), input_name_(o.input.empty() ? "-" : o.input), engine_(EngineSettings(o), notes_) {}

  int Run();

 private:
  // kFailed still lets Finish save what was learned; kFatal forbids that save. Both end with exit
  // status 1.
  enum class Stop { kNone, kEnd, kSignal, kFailed, kFatal };

  bool Start();
  bool PlaceOutput();
  void TakeChunk(const char* data, size_t n);
  void TakeLine(std::string_view line);
  int Finish();
  void Say(const std::string& text) { notes_.Note(text); }
  // Keeps count and tail in step with the bytes sent to out_: a tail of 250 bytes plus a row of 40
  // makes 290, and the first 34 are dropped.
  void Wrote(const char* data, size_t n) {
    out_bytes_ += n;
    out_tail_.append(data, n);
    if (out_tail_.size() > kTailBytes) out_tail_.erase(0, out_tail_.size() - kTailBytes);
  }
  void SetOutput() {
    engine_.SetOutput(out_stamp_.valid, out_stamp_.device, out_stamp_.inode, out_bytes_,
                      DigestOf(out_tail_));
  }

  const replay::Options& o_;
  const std::string input_name_;
  // Declared before engine_ and lines_, which are built with it and so are destroyed before it.
  StderrNotes notes_;
  follow::Engine engine_;
  follow_io::FollowedInput input_;
  follow::LineCutter lines_{notes_};
  FILE* out_ = nullptr;
  std::string out_name_;
  platform::FileStamp out_stamp_;  // --out's identity, as opened
  uint64_t out_bytes_ = 0;         // its length with the rows written so far
  std::string out_tail_;           // its last bytes (kTailBytes at most) up to there
  zodororov_handle model_ = nullptr;
  std::vector<char> row_;
  Stop stop_ = Stop::kNone;
  int signal_ = 0;
  bool refused_ = false;  // the engine refused to start: nothing was learned or saved
};

bool Follower::Start() {
  // The lock first: a second run is refused before anything is opened.
  if (engine_.Lock(replay::StatePath(o_)) != follow::Refusal::kNone) return false;
  if (!follow::OpenInput(&input_, input_name_, " (Ctrl-C stops)", notes_)) return false;
  out_ = stdout;
  out_name_ = "standard output";
  if (!o_.out.empty()) {
    out_name_ = "'" + o_.out + "'";
    // Append mode keeps the rows of earlier runs; PlaceOutput cuts off those that will be written
    // again.
    out_ = std::fopen(o_.out.c_str(), "ab");
    if (out_ == nullptr) {
      Say("cannot write " + out_name_ + ": " + std::strerror(errno));
      return false;
    }
  }
  model_ = replay::CreateModel(o_);
  if (model_ == nullptr) return false;
  if (engine_.Start(model_) != follow::Refusal::kNone) {
    refused_ = true;
    return false;
  }

  // setvbuf has to come before any other operation on the stream, and PlaceOutput seeks in it.
  // PlaceOutput in turn needs the started engine, which it asks for the recorded output.
  std::setvbuf(out_, nullptr, _IOFBF, 1 << 16);
  if (!PlaceOutput()) return false;
  const int32_t horizons = replay::SizesOf(o_).HorizonCount;
  // True for standard output, a new file and a file cut back to nothing; an output that already
  // has bytes gets no second header.
  if (out_bytes_ == 0) {
    const std::string header = replay_rows::Header(horizons);
    std::fputs(header.c_str(), out_);
    if (std::fflush(out_) != 0) {
      Say("writing " + out_name_ + " failed: " + std::strerror(errno));
      return false;
    }
    out_bytes_ = 0;
    Wrote(header.data(), header.size());
  }
  SetOutput();
  row_.resize(replay_rows::RowCapacity(horizons));
  engine_.Begin();
  return true;
}

// Rows written after the checkpoint that the run resumes from are written
// again by this run: where --out is the file the record names, it is cut to
// the length the record gives, so that it ends as an uninterrupted run's.
bool Follower::PlaceOutput() {
  if (out_ == stdout) return true;
  long size = 0;
  if (std::fseek(out_, 0, SEEK_END) == 0) size = std::ftell(out_);
  out_bytes_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  out_stamp_ = platform::StampOf(o_.out);
  // Loads the tail of what is already there, so that the digest after the next row covers earlier
  // rows too.
  if (!ReadTail(o_.out, out_bytes_, &out_tail_)) out_tail_.clear();
  uint64_t device = 0, inode = 0, bytes = 0, tail = 0;
  bool has_tail = false;
  // Nothing is cut without a record, for another file, or at the recorded length. With 5000 bytes
  // recorded for the same file, 5600 found are cut back to 5000, while 4200 only bring the warning
  // below.
  if (!out_stamp_.valid || !engine_.ResumedOutput(&device, &inode, &bytes, &tail, &has_tail) ||
      device != out_stamp_.device || inode != out_stamp_.inode || bytes == out_bytes_) {
    return true;
  }
  if (bytes > out_bytes_) {
    Say("warning: " + out_name_ + " is shorter than when the state file was saved (" +
        std::to_string(bytes) + " bytes); the rows after it are appended");
    return true;
  }
  // A file made after the recorded one was removed may have its number.
  std::string kept;
  // Where the record has no tail digest, the file's number and length have to do.
  if (!ReadTail(o_.out, bytes, &kept) || (has_tail && DigestOf(kept) != tail)) {
    Say("warning: " + out_name_ + " is not the file whose rows the follow record counts (it " +
        "has that file's number, but other bytes before byte " + std::to_string(bytes) +
        "); nothing of it is cut, and the rows after the sample resumed after are appended");
    return true;
  }
  std::string why;
  // Going on after a failed cut would write the rows after the checkpoint a second time.
  if (!follow_io::Truncate(out_, bytes, &why)) {
    Say("cannot cut " + out_name_ + " back to the rows of the state file: " + why);
    return false;
  }
  if (!o_.quiet) {
    Say(out_name_ + " cut back to " + std::to_string(bytes) +
        " bytes, its rows up to the sample resumed after; the rows after it are written again");
  }
  out_bytes_ = bytes;
  out_tail_ = kept;
  return true;
}

void Follower::TakeLine(std::string_view line) {
  series::Sample sample{};
  int32_t result = 0;
  switch (engine_.TakeLine(line, &sample, &result)) {
    case follow::Engine::Took::kNothing:
      return;
    case follow::Engine::Took::kStop:
      stop_ = Stop::kFailed;
      return;
    case follow::Engine::Took::kLearned:
      break;
  }
  // learned() counts earlier runs too, so a restart keeps to the same rows: with every 10 and 25
  // samples resumed, the next row is that of sample 30.
  if (engine_.learned() % o_.every == 0) {
    const size_t n = replay_rows::FormatRow(row_.data(), sample.time, sample.value, result, model_,
                                            replay::SizesOf(o_).HorizonCount);
    Wrote(row_.data(), n);
    // The row is flushed before the engine hears of it. When that fails, the model has learned a
    // sample whose row is not out; a save now would make the restart skip it, so the stop is
    // fatal.
    if (std::fwrite(row_.data(), 1, n, out_) != n || std::fflush(out_) != 0) {
      Say("writing " + out_name_ + " failed: " + std::strerror(errno) +
          (engine_.persistent()
               ? "; the state file keeps the samples up to the last checkpoint, and a restart "
                 "writes the rows after it again"
               : ""));
      stop_ = Stop::kFatal;
      engine_.SetFatal();
      return;
    }
  }
  // Samples without a row pass here too. The output's place goes in before Delivered, so that
  // whatever the engine saves from then on counts the row just flushed.
  SetOutput();
  engine_.Delivered();
  if (engine_.Fatal()) stop_ = Stop::kFatal;
}

void Follower::TakeChunk(const char* data, size_t n) {
  lines_.Append(data, n);
  // A chunk may end inside a line; the cutter keeps that part for the next chunk. A stop leaves
  // the remaining lines untaken.
  std::string_view line;
  while (stop_ == Stop::kNone && lines_.Next(&line)) TakeLine(line);
  if (stop_ == Stop::kNone && !lines_.Fits(engine_.Where())) stop_ = Stop::kFailed;
}

int Follower::Finish() {
  // Finish also runs after a failed Start, so the output and the model may be missing. A stop by
  // signal, end of input or kFailed still gets the final save.
  const bool fatal = stop_ == Stop::kFatal || model_ == nullptr || engine_.Fatal();
  if (!fatal) engine_.Checkpoint();  // the final save
  const bool out_ok = out_ == nullptr || std::fflush(out_) == 0;
  if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  const bool persist = !o_.state_dir.empty();
  if (model_ != nullptr) {
    // The state file already holds what it should; a save at DeInit could
    // only replace it (after a failure, with what the checkpoints refused).
    if (persist) {
      host::EndUnsaved(model_);
    } else {
      DeInit(model_);
    }
  }
  const bool ok = !fatal && stop_ != Stop::kFailed && engine_.last_save_ok() && out_ok;
  // --quiet hides only the summary of a run that went well.
  if (!o_.quiet || !ok) {
    std::string summary;
    if (stop_ == Stop::kSignal) {
      summary = std::string("stopped by ") + follow_io::SignalName(signal_);
    } else if (stop_ == Stop::kEnd) {
      summary = "the input ended";
    } else {
      summary = "stopped on an error";
    }
    const long long now = engine_.learned_now(), all = engine_.learned();
    summary += ": " + std::to_string(now) + " samples learned in this run";
    if (all != now) summary += " (" + std::to_string(all) + " in all)";
    if (engine_.skipped_done() > 0)
      summary += ", " + std::to_string(engine_.skipped_done()) + " rows skipped as learned before";
    if (engine_.skipped_backward() > 0)
      summary +=
          ", " + std::to_string(engine_.skipped_backward()) + " skipped as going back in time";
    if (engine_.bad() > 0) summary += ", " + std::to_string(engine_.bad()) + " bad lines skipped";
    if (persist) {
      const std::string& state = replay::StatePath(o_);
      summary += ", " + std::to_string(engine_.checkpoints()) + " saves";
      if (engine_.failed_checkpoints() > 0)
        summary += " (" + std::to_string(engine_.failed_checkpoints()) + " failed)";
      // The order of these cases matters: a refused start is fatal as well, and without this test
      // first it would be reported as a run that had saved checkpoints.
      if (model_ == nullptr || refused_) {
        summary += "; the state file is untouched";
      } else if (!engine_.last_save_ok()) {
        summary += "; THE LAST SAVE FAILED: the state file " + state +
                   " holds only what the last successful checkpoint saved";
      } else if (fatal) {
        summary += "; the state file " + state + " holds what the last checkpoint saved";
      } else {
        summary += "; the state file " + state + " holds sample " + std::to_string(all) +
                   (engine_.have_last() ? ", time " + std::to_string(engine_.last_time()) + " (" +
                                              series::FormatTimeStamp(engine_.last_time()) + ")"
                                        : "");
      }
    }
    Say(summary);
  }
  if (!ok) return kExitFailure;
  // SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
  return stop_ == Stop::kSignal ? 128 + signal_ : kExitOk;
}

int Follower::Run() {
  // Installed before Start, so a stop during startup is kept until the first test in the loop.
  follow_io::CatchStopSignals();
  if (!Start()) {
    stop_ = Stop::kFatal;
    return Finish();
  }
  std::vector<char> buf(1 << 16);
  while (stop_ == Stop::kNone) {
    if ((signal_ = follow_io::StopSignal()) != 0) {
      stop_ = Stop::kSignal;
      break;
    }
    size_t got = 0;
    std::string note;
    switch (input_.Read(buf.data(), buf.size(), &got, engine_.WaitMs(kIdleWaitMs), &note)) {
      case follow_io::FollowedInput::Status::kData:
        TakeChunk(buf.data(), got);
        break;
      case follow_io::FollowedInput::Status::kRestart:
        // The unfinished line of the old contents must not be joined to the first line of the new.
        lines_.Drop("the file was replaced or truncated before its line end");
        if (!o_.quiet) Say(note);
        // The new file may start with its own header line.
        engine_.Restart();
        break;
      case follow_io::FollowedInput::Status::kIdle:
        break;
      case follow_io::FollowedInput::Status::kEnd:
        lines_.Drop("the input ended before its line end");
        stop_ = Stop::kEnd;
        break;
      case follow_io::FollowedInput::Status::kStopped:
        break;  // seen at the top of the loop
      case follow_io::FollowedInput::Status::kError:
        Say("reading '" + input_name_ + "' failed: " + note);
        stop_ = Stop::kFailed;
        break;
    }
    // Tested after idle reads too, so a save that falls due by time needs no new input. A fatal
    // engine then overrides the reason found so far.
    if (stop_ == Stop::kNone && engine_.CheckpointDue()) engine_.Checkpoint();
    if (engine_.Fatal()) stop_ = Stop::kFatal;
  }
  if (stop_ == Stop::kSignal) lines_.Drop("stopped before its line end");
  return Finish();
}

}  // namespace

int Run(const replay::Options& o) { return Follower(o).Run(); }

}  // namespace replay_follow
