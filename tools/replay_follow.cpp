#include "replay_follow.h"

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "follow_io.h"
#include "replay_exit.h"
#include "replay_rows.h"

// Exactly once, across restarts. The state file's header holds the time of the
// last sample the instance learned; a restart skips the input rows at or before
// it. Two things the state file cannot say are kept beside it, in the follow
// file, written with every checkpoint: the median filter's window (a new
// instance starts with an empty one) and how many rows at that last time were
// learned (so that rows sharing a time stamp across a checkpoint are neither
// skipped nor learned twice). After every save the state is loaded back, so
// that what the instance continues from is the file's text (doubles to 15
// digits), exactly as after a restart.
//
// A checkpoint writes the follow file for the new state to <follow>.next, then
// saves the state file, then renames <follow>.next over <follow>: whichever
// moment a crash falls on, one of the two matches the state file's time.

namespace replay_follow {
namespace {

constexpr const char* kProgram = "zodororov-replay";
constexpr const char kFollowMagic[] = "zodororov-replay follow 1";
constexpr size_t kMaxLine = size_t{1} << 20;  // a longer line is no row of a series
constexpr size_t kBadShown = 10;              // bad lines reported one by one
constexpr int kIdleWaitMs = 1000;

void Say(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  std::fflush(stderr);
}

std::string TimeText(int64_t t) {
  return std::to_string(t) + " (" + series::FormatTimeStamp(t) + ")";
}

struct WindowSample {
  int32_t time;
  double value;
};

// Where a run starts: the state file's last sample and what the follow file adds.
struct ResumePoint {
  bool resuming = false;   // the state file holds learned samples
  int64_t time = 0;        // the last of them
  bool exact = false;      // a follow file for this state was found
  long long learned = 0;   // samples learned in all, with a follow file
  long long at_time = 0;   // of them at `time`, with a follow file
  std::vector<WindowSample> window;  // oldest first, with a follow file
  bool via_next = false;  // found as <follow>.next
  bool failed = false;    // the follow file could not be put in place
};

bool ParseWhole(std::string_view text, long long* value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The time on line 2 of a state file: the last sample its instance learned.
// (The library's load ignores that line.)
bool ReadStateTime(const std::string& path, int64_t* time) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (int n = 1; n <= 2; ++n) {
    line.clear();
    char c;
    while (in.get(c) && c != '\n' && c != '\r' && c != 26) {
      if (line.size() < 32) line += c;
    }
    if (c == '\r' && in.peek() == '\n') in.get(c);
  }
  long long value = 0;
  if (!in && line.empty()) return false;
  if (!ParseWhole(line, &value)) return false;
  *time = value;
  return true;
}

std::string FollowText(const Settings& s, int64_t time, long long learned, long long at_time,
                       const std::deque<WindowSample>& window) {
  std::string text = std::string(kFollowMagic) + "\n";
  text += "state-time " + std::to_string(time) + "\n";
  text += "sizes " + s.sizes + "\n";
  text += "learned " + std::to_string(learned) + "\n";
  text += "at-time " + std::to_string(at_time) + "\n";
  text += "window " + std::to_string(window.size()) + "\n";
  char number[32];
  for (const WindowSample& w : window) {
    auto [end, ec] = std::to_chars(number, number + sizeof number, w.value);
    text += std::to_string(w.time) + "," + std::string(number, ec == std::errc() ? end : number) +
            "\n";
  }
  text += "end\n";
  return text;
}

// Reads a follow file; true when it is whole, of these sizes, and for a state
// whose last time is `time`; else false with *why.
bool ParseFollowText(const std::string& text, const Settings& s, int64_t time, ResumePoint* r,
                     std::string* why) {
  *why = "it is not whole";
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // no line end: not whole
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const auto field = [&](size_t i, std::string_view key, std::string_view* value) {
    if (i >= lines.size() || lines[i].substr(0, key.size() + 1) != std::string(key) + " ")
      return false;
    *value = lines[i].substr(key.size() + 1);
    return true;
  };
  std::string_view v;
  long long state_time = 0, learned = 0, at_time = 0, count = 0;
  if (lines.size() < 7 || lines[0] != kFollowMagic || lines.back() != "end") return false;
  if (!field(1, "state-time", &v) || !ParseWhole(v, &state_time)) return false;
  if (state_time != time) {
    *why = "it is for the state at time " + std::to_string(state_time) +
           ", the state file's time is " + std::to_string(time) +
           " (was the state file saved by something else since?)";
    return false;
  }
  if (!field(2, "sizes", &v)) return false;
  if (v != s.sizes) {
    *why = "it is for the sizes and filter window " + std::string(v) + ", not " + s.sizes;
    return false;
  }
  if (!field(3, "learned", &v) || !ParseWhole(v, &learned) || learned < 0) return false;
  if (!field(4, "at-time", &v) || !ParseWhole(v, &at_time) || at_time < 0) return false;
  if (!field(5, "window", &v) || !ParseWhole(v, &count) || count < 0 ||
      count > s.filter_window || lines.size() != static_cast<size_t>(count) + 7)
    return false;
  std::vector<WindowSample> window;
  for (long long i = 0; i < count; ++i) {
    const std::string_view line = lines[static_cast<size_t>(6 + i)];
    const size_t comma = line.find(',');
    long long t = 0;
    double value = 0;
    if (comma == std::string_view::npos || !ParseWhole(line.substr(0, comma), &t) ||
        t < INT32_MIN || t > INT32_MAX)
      return false;
    const std::string_view number = line.substr(comma + 1);
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || ptr != number.data() + number.size()) return false;
    window.push_back({static_cast<int32_t>(t), value});
  }
  // The window ends with the state's last sample.
  if (!window.empty() && window.back().time != time) return false;
  r->exact = true;
  r->learned = learned;
  r->at_time = at_time;
  r->window = std::move(window);
  return true;
}

std::string NextPath(const std::string& follow_path) { return follow_path + ".next"; }

ResumePoint FindResumePoint(const Settings& s) {
  ResumePoint r;
  if (s.state_path.empty() || !s.state_loadable) return r;
  int64_t time = 0;
  if (!ReadStateTime(s.state_path, &time)) return r;
  const std::string follow = FollowFilePath(s.state_path);
  // <follow>.next is left over from a checkpoint that did not finish, unless
  // the crash fell between the state file's save and the rename.
  std::string text, why, ignored;
  const bool found = follow_io::ReadSmallFile(follow, &text);
  if (!(found && ParseFollowText(text, s, time, &r, &why)) &&
      follow_io::ReadSmallFile(NextPath(follow), &text)) {
    r.via_next = ParseFollowText(text, s, time, &r, &ignored);
  }
  // Without a follow file, time 0 is what a fresh instance writes: nothing
  // was learned into this file by a follow run, and no row is skipped.
  r.resuming = r.exact || time != 0;
  r.time = time;
  if (r.exact && r.via_next) {
    // The crash fell between the save and the rename: finish the checkpoint
    // now, before a new one writes <follow>.next again.
    std::string rename_why;
    if (!follow_io::RenameDurably(NextPath(follow), follow, &rename_why)) {
      Say("cannot rename " + NextPath(follow) + " to " + follow + ": " + rename_why);
      r.failed = true;
    }
  }
  if (found && !r.exact) {
    Say("the follow file " + follow + " does not match the state file: " + why +
        "; the median filter starts empty, and rows at or before the state file's time are "
        "skipped");
  }
  return r;
}

class Follower {
 public:
  explicit Follower(const Settings& s) : s_(s), parser_(s.read) {}

  int Run();

 private:
  enum class Stop { kNone, kEnd, kSignal, kFailed, kFatal };

  bool Start();
  void TakeChunk(const char* data, size_t n);
  void TakeLine(std::string_view line);
  void Learn(const series::Sample& sample);
  bool Checkpoint();
  bool CheckpointDue() const;
  void DropPartialLine(const char* why);
  int Finish();

  const Settings& s_;
  series::LineParser parser_;
  follow_io::ExclusiveLock lock_;  // one follow run per state file
  follow_io::FollowedInput input_;
  FILE* out_ = nullptr;
  std::string out_name_;
  zodororov_handle model_ = nullptr;
  bool persist_ = false;
  std::string follow_path_;
  std::vector<char> row_;
  std::string pending_;  // a line not yet ended

  Stop stop_ = Stop::kNone;
  int signal_ = 0;
  // What the instance holds.
  bool have_last_ = false;
  int64_t last_time_ = 0;
  long long at_time_ = 0;   // samples learned at last_time_
  long long tie_skip_ = 0;  // rows at last_time_ still to skip as learned before
  long long learned_ = 0;   // in all, over restarts
  std::deque<WindowSample> window_;
  bool dirty_ = false;       // learned more than the state file holds
  bool last_save_ok_ = true;
  int64_t last_checkpoint_ms_ = 0;
  // For the summary.
  long long learned_now_ = 0;
  long long skipped_done_ = 0;
  long long skipped_backward_ = 0;
  long long bad_ = 0;
  long long checkpoints_ = 0;
  long long failed_checkpoints_ = 0;
};

bool Follower::Start() {
  persist_ = !s_.state_path.empty();
  if (persist_) {
    follow_path_ = FollowFilePath(s_.state_path);
    bool held = false;
    std::string why;
    if (!lock_.Acquire(follow_path_ + ".lock", &held, &why)) {
      Say(held ? "another follow run is using the state file " + s_.state_path + " (" +
                     follow_path_ + ".lock is locked); stop it first"
               : "cannot lock " + follow_path_ + ".lock: " + why);
      return false;
    }
  }
  std::string why;
  if (!input_.Open(s_.input, &why)) {
    Say("cannot follow '" + s_.input + "': " + why);
    return false;
  }
  out_ = stdout;
  out_name_ = "standard output";
  if (!s_.out.empty()) {
    out_name_ = "'" + s_.out + "'";
    out_ = std::fopen(s_.out.c_str(), "ab");
    if (out_ == nullptr) {
      Say("cannot write " + out_name_ + ": " + std::strerror(errno));
      return false;
    }
  }
  model_ = s_.create_model();
  if (model_ == nullptr) return false;
  if (persist_ && !s_.loaded_whole()) {
    // Part of a file is neither what a run saved nor a fresh start: going on
    // from it would learn some samples twice and lose others.
    Say("a follow run resumes only from a whole state file, and " + s_.state_path +
        " is not (see above); put a whole copy back, or remove it to start afresh");
    s_.leave_unsaved(model_);
    model_ = nullptr;
    return false;
  }
  // Read once the library has opened the state file: what it holds then is
  // what the instance holds.
  const ResumePoint r = FindResumePoint(s_);
  if (r.failed) return false;

  if (r.exact) {
    // The filter's window as it was at the checkpoint: the samples go through
    // Update again, and the load that follows puts back the learned state.
    for (const WindowSample& w : r.window) {
      Update(model_, w.time, w.value, s_.use_filter ? 1 : 0);
      window_.push_back(w);
    }
    if (DataFileOp(model_, ZODOROROV_MODE_LOAD, 0) != ZODOROROV_FILE_OK) {
      Say("cannot load the state file '" + s_.state_path + "' again after restoring the filter");
      return false;
    }
  }
  if (r.resuming) {
    have_last_ = true;
    last_time_ = r.time;
    at_time_ = r.at_time;
    learned_ = r.learned;
    // Without a follow file every row at the state's time counts as learned.
    tie_skip_ = r.exact ? r.at_time : INT64_MAX;
    if (!s_.quiet) {
      Say("resuming after " +
          (r.exact ? "sample " + std::to_string(r.learned) + ", " : std::string()) + "time " +
          TimeText(r.time) + ", the last that " + s_.state_path +
          " holds; input rows up to it are skipped" +
          (r.exact && r.at_time > 1
               ? " (of the rows at that time, the first " + std::to_string(r.at_time) + ")"
               : ""));
    }
  } else if (persist_ && !s_.quiet) {
    Say("following " + (s_.input == "-" ? std::string("standard input") : "'" + s_.input + "'") +
        "; the state file " + s_.state_path +
        (s_.state_exists && !s_.state_loadable
             ? " holds other sizes: nothing was loaded, and the first save replaces it"
             : " starts this run"));
  }

  std::setvbuf(out_, nullptr, _IOFBF, 1 << 16);
  long size = 0;
  if (out_ != stdout && std::fseek(out_, 0, SEEK_END) == 0) size = std::ftell(out_);
  if (size == 0) {
    std::fputs(replay_rows::Header(s_.horizons).c_str(), out_);
    if (std::fflush(out_) != 0) {
      Say("writing " + out_name_ + " failed: " + std::strerror(errno));
      return false;
    }
  }
  row_.resize(replay_rows::RowCapacity(s_.horizons));
  last_checkpoint_ms_ = follow_io::NowMs();
  return true;
}

void Follower::Learn(const series::Sample& sample) {
  const int32_t result = Update(model_, sample.time, sample.value, s_.use_filter ? 1 : 0);
  if (have_last_ && sample.time == last_time_) {
    ++at_time_;
  } else {
    at_time_ = 1;
  }
  have_last_ = true;
  last_time_ = sample.time;
  tie_skip_ = 0;
  ++learned_;
  ++learned_now_;
  dirty_ = true;
  window_.push_back({sample.time, sample.value});
  if (window_.size() > static_cast<size_t>(s_.filter_window)) window_.pop_front();

  if (learned_ % s_.every == 0) {
    const size_t n = replay_rows::FormatRow(row_.data(), sample.time, sample.value, result, model_,
                                            s_.horizons);
    if (std::fwrite(row_.data(), 1, n, out_) != n || std::fflush(out_) != 0) {
      Say("writing " + out_name_ + " failed: " + std::strerror(errno) +
          (persist_ ? "; the state file keeps the samples up to the last checkpoint, and a "
                      "restart writes the rows after it again"
                    : ""));
      stop_ = Stop::kFatal;
      return;
    }
  }
  if (s_.checkpoint_every > 0 && learned_ % s_.checkpoint_every == 0) Checkpoint();
}

void Follower::TakeLine(std::string_view line) {
  series::Sample sample{};
  std::string problem;
  switch (parser_.Parse(line, &sample, &problem)) {
    case series::LineParser::Kind::kSkip:
      return;
    case series::LineParser::Kind::kFatal:
      Say(problem);
      stop_ = Stop::kFailed;
      return;
    case series::LineParser::Kind::kBad:
      if (!s_.read.skip_bad) {
        Say(parser_.Where() + problem + " (--skip-bad skips such lines)");
        stop_ = Stop::kFailed;
        return;
      }
      if (static_cast<size_t>(++bad_) <= kBadShown) {
        Say("skipped " + parser_.Where() + problem +
            (bad_ == static_cast<long long>(kBadShown) ? " (further bad lines are only counted)"
                                                        : ""));
      }
      return;
    case series::LineParser::Kind::kSample:
      break;
  }
  if (have_last_ && (sample.time < last_time_ || (sample.time == last_time_ && tie_skip_ > 0))) {
    if (sample.time == last_time_) --tie_skip_;
    if (learned_now_ == 0) {
      ++skipped_done_;
    } else if (++skipped_backward_ == 1) {
      Say("warning: " + parser_.Where() + "time " + TimeText(sample.time) +
          " is before the last sample's " + TimeText(last_time_) +
          "; rows whose time goes backwards are skipped (and counted)");
    }
    return;
  }
  Learn(sample);
}

void Follower::TakeChunk(const char* data, size_t n) {
  pending_.append(data, n);
  size_t start = 0;
  while (stop_ == Stop::kNone) {
    const size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    TakeLine(std::string_view(pending_).substr(start, end - start));
    start = end + 1;
  }
  pending_.erase(0, start);
  if (stop_ == Stop::kNone && pending_.size() > kMaxLine) {
    Say(parser_.Where() + "a line longer than " + std::to_string(kMaxLine) +
        " bytes without a line end");
    stop_ = Stop::kFailed;
  }
}

void Follower::DropPartialLine(const char* why) {
  if (pending_.empty()) return;
  std::string shown = pending_.substr(0, 40);
  if (pending_.size() > 40) shown += "...";
  Say(std::string("an unfinished last line ('") + shown + "') was not taken: " + why);
  pending_.clear();
}

bool Follower::CheckpointDue() const {
  return s_.checkpoint_seconds > 0 && dirty_ &&
         follow_io::NowMs() - last_checkpoint_ms_ >= s_.checkpoint_seconds * 1000.0;
}

bool Follower::Checkpoint() {
  last_checkpoint_ms_ = follow_io::NowMs();
  if (!persist_ || !dirty_) return true;
  const std::string next = NextPath(follow_path_);
  std::string why;
  const auto failed = [&](const std::string& message) {
    Say(message + "; it is tried again at the next checkpoint");
    last_save_ok_ = false;
    ++failed_checkpoints_;
    return false;
  };
  if (!follow_io::WriteFileDurably(next, FollowText(s_, last_time_, learned_, at_time_, window_),
                                   &why)) {
    return failed("checkpoint at sample " + std::to_string(learned_) + ": cannot write " + next +
                  ": " + why + "; the state file was not saved");
  }
  if (DataFileOp(model_, ZODOROROV_MODE_SAVE, 0) != ZODOROROV_FILE_OK) {
    return failed("checkpoint at sample " + std::to_string(learned_) +
                  ": cannot save the state file " + s_.state_path + ": " + s_.save_failure() +
                  "; the previous file is unchanged");
  }
  if (!follow_io::RenameDurably(next, follow_path_, &why)) {
    // The state file is saved, and <follow>.next matches it for a restart.
    Say("warning: cannot rename " + next + " to " + follow_path_ + ": " + why);
  }
  if (DataFileOp(model_, ZODOROROV_MODE_LOAD, 0) != ZODOROROV_FILE_OK) {
    Say("cannot load the state file " + s_.state_path +
        " back after saving it; it is whole, and a restart continues from it");
    stop_ = Stop::kFatal;
    return false;
  }
  dirty_ = false;
  last_save_ok_ = true;
  ++checkpoints_;
  return true;
}

int Follower::Finish() {
  const bool fatal = stop_ == Stop::kFatal || model_ == nullptr;
  if (!fatal && persist_) Checkpoint();  // the final save
  const bool out_ok = out_ == nullptr || std::fflush(out_) == 0;
  if (out_ != nullptr && out_ != stdout) std::fclose(out_);
  if (model_ != nullptr) {
    // The state file already holds what it should; a save at DeInit could
    // only replace it (after a failure, with what the checkpoints refused).
    if (persist_) {
      s_.leave_unsaved(model_);
    } else {
      DeInit(model_);
    }
  }
  const bool ok = !fatal && stop_ != Stop::kFailed && last_save_ok_ && out_ok;
  if (!s_.quiet || !ok) {
    std::string summary;
    if (stop_ == Stop::kSignal) {
      summary = std::string("stopped by ") + follow_io::SignalName(signal_);
    } else if (stop_ == Stop::kEnd) {
      summary = "the input ended";
    } else {
      summary = "stopped on an error";
    }
    summary += ": " + std::to_string(learned_now_) + " samples learned in this run";
    if (learned_ != learned_now_) summary += " (" + std::to_string(learned_) + " in all)";
    if (skipped_done_ > 0)
      summary += ", " + std::to_string(skipped_done_) + " rows skipped as learned before";
    if (skipped_backward_ > 0)
      summary += ", " + std::to_string(skipped_backward_) + " skipped as going back in time";
    if (bad_ > 0) summary += ", " + std::to_string(bad_) + " bad lines skipped";
    if (persist_) {
      summary += ", " + std::to_string(checkpoints_) + " saves";
      if (failed_checkpoints_ > 0) summary += " (" + std::to_string(failed_checkpoints_) + " failed)";
      if (model_ == nullptr) {
        summary += "; the state file is untouched";
      } else if (!last_save_ok_) {
        summary += "; THE LAST SAVE FAILED: the state file " + s_.state_path +
                   " holds only what the last successful checkpoint saved";
      } else if (fatal) {
        summary += "; the state file " + s_.state_path + " holds what the last checkpoint saved";
      } else {
        summary += "; the state file " + s_.state_path + " holds sample " +
                   std::to_string(learned_) + (have_last_ ? ", time " + TimeText(last_time_) : "");
      }
    }
    Say(summary);
  }
  if (!ok) return kExitFailure;
  return stop_ == Stop::kSignal ? 128 + signal_ : kExitOk;
}

int Follower::Run() {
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
    int wait_ms = kIdleWaitMs;
    if (s_.checkpoint_seconds > 0 && dirty_) {
      const double left = last_checkpoint_ms_ + s_.checkpoint_seconds * 1000.0 - follow_io::NowMs();
      wait_ms = left <= 0 ? 0 : (left < kIdleWaitMs ? static_cast<int>(left) + 1 : kIdleWaitMs);
    }
    size_t got = 0;
    std::string note;
    switch (input_.Read(buf.data(), buf.size(), &got, wait_ms, &note)) {
      case follow_io::FollowedInput::Status::kData:
        TakeChunk(buf.data(), got);
        break;
      case follow_io::FollowedInput::Status::kRestart:
        DropPartialLine("the file was replaced or truncated before its line end");
        if (!s_.quiet) Say(note);
        // The new file may start with its own header line.
        parser_ = series::LineParser(s_.read);
        break;
      case follow_io::FollowedInput::Status::kIdle:
        break;
      case follow_io::FollowedInput::Status::kEnd:
        DropPartialLine("the input ended before its line end");
        stop_ = Stop::kEnd;
        break;
      case follow_io::FollowedInput::Status::kStopped:
        break;  // seen at the top of the loop
      case follow_io::FollowedInput::Status::kError:
        Say("reading '" + s_.input + "' failed: " + note);
        stop_ = Stop::kFailed;
        break;
    }
    if (stop_ == Stop::kNone && CheckpointDue()) Checkpoint();
  }
  if (stop_ == Stop::kSignal) DropPartialLine("stopped before its line end");
  return Finish();
}

}  // namespace

std::string FollowFilePath(const std::string& state_path) { return state_path + ".follow"; }

int Run(const Settings& settings) { return Follower(settings).Run(); }

}  // namespace replay_follow
