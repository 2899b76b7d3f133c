#include "follow_engine.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <system_error>

#include "QAV.h"
#include "digest.h"
#include "model_host.h"
#include "platform.h"
#include "statefile.h"

// After every save the state is loaded back, so that what the instance goes
// on from is the file's text (doubles to 15 digits), exactly as after a
// restart; and the state is formatted once more before the save, for the
// digest that the record written ahead of it names.

namespace follow {
namespace {

constexpr const char kMagic[] = "zodororov-replay follow 2";
// The first record format named its state by time only.
constexpr const char kOldMagic[] = "zodororov-replay follow 1";
constexpr size_t kBadShown = 10;  // bad lines reported one by one
constexpr size_t kMaxLine = size_t{1} << 20;  // a longer line is no row of a series

std::string TimeText(int64_t t) {
  return std::to_string(t) + " (" + series::FormatTimeStamp(t) + ")";
}

bool ParseWhole(std::string_view text, long long* value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool ParseUnsigned(std::string_view text, uint64_t* value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

bool ParseHex(std::string_view text, uint64_t* value) {
  if (text.size() != 16) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The time on line 2 of a state file, the last sample its instance learned as
// the header says (any host that saves the file rewrites it); for messages.
bool ReadHeaderTime(const std::string& path, long long* time) {
  // Through the platform's reader, which opens any name the state file may have.
  platform::InputFile in;
  if (!in.Open(path)) return false;
  char head[4096];  // the header's first two lines are far shorter
  size_t size = 0;
  while (size < sizeof head) {
    const long long n = in.Read(head + size, sizeof head - size);
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  std::string line;
  size_t at = 0;
  for (int n = 1; n <= 2; ++n) {
    line.clear();
    char c = 0;
    while (at < size && (c = head[at++]) != '\n' && c != '\r' && c != 26) {
      if (line.size() < 32) line += c;
    }
    if (c == '\r' && at < size && head[at] == '\n') ++at;
  }
  return ParseWhole(line, time);
}

}  // namespace

void LineCutter::Append(const char* data, size_t n) {
  pending_.erase(0, start_);
  start_ = 0;
  pending_.append(data, n);
}

bool LineCutter::Next(std::string_view* line) {
  const size_t end = pending_.find('\n', start_);
  if (end == std::string::npos) return false;
  *line = std::string_view(pending_).substr(start_, end - start_);
  start_ = end + 1;
  return true;
}

bool LineCutter::Fits(const std::string& where) {
  if (pending_.size() - start_ <= kMaxLine) return true;
  notes_.Note(where + "a line longer than " + std::to_string(kMaxLine) +
              " bytes without a line end");
  return false;
}

void LineCutter::Drop(const char* why) {
  if (start_ == pending_.size()) return;
  std::string shown = pending_.substr(start_, 40);
  if (pending_.size() - start_ > 40) shown += "...";
  notes_.Note(std::string("an unfinished last line ('") + shown + "') was not taken: " + why);
  pending_.clear();
  start_ = 0;
}

bool OpenInput(follow_io::FollowedInput* input, const std::string& name, const char* hint,
               Notes& notes) {
  std::string why;
  if (!input->Open(name, &why)) {
    notes.Note("cannot follow '" + name + "': " + why);
    return false;
  }
  std::error_code ec;
  if (name != "-" && !std::filesystem::exists(name, ec)) {
    notes.Note("'" + name + "' does not exist yet: waiting for it to appear" + hint);
  }
  return true;
}

std::string RecordPath(const std::string& state_path) { return state_path + ".follow"; }
std::string NextRecordPath(const std::string& state_path) { return state_path + ".follow.next"; }
std::string LockPath(const std::string& state_path) { return state_path + ".follow.lock"; }

struct Engine::Record {
  bool present = false;  // a file is there
  bool whole = false;    // and reads as a record of this format
  bool old = false;      // of the first format
  uint64_t state = 0;
  std::string sizes;
  long long learned = 0;
  long long time = 0;
  long long at_time = 0;
  bool all_at_time = false;  // every row at time was taken as learned
  Output out;
  std::vector<WindowSample> window;
};

Engine::Engine(const Settings& settings, Notes& notes)
    : s_(settings), notes_(notes), parser_(settings.read) {}

std::string Engine::RecordText(uint64_t state) const {
  std::string text = std::string(kMagic) + "\n";
  text += "state " + TDigest::Text(state) + "\n";
  text += "sizes " + sizes_ + "\n";
  text += "learned " + std::to_string(learned_) + "\n";
  text += "time " + std::to_string(last_time_) + "\n";
  // "all" after --resume-after, until a sample is learned: every row at
  // that time was taken as learned, however many the input holds.
  text += "at-time " + (tie_skip_ == LLONG_MAX ? std::string("all") : std::to_string(at_time_)) +
          "\n";
  text += out_.has_file
              ? "out " + std::to_string(out_.device) + " " + std::to_string(out_.inode) + " " +
                    std::to_string(out_.bytes) + " " + TDigest::Text(out_.tail) + "\n"
              : std::string("out none\n");
  text += "window " + std::to_string(window_.size()) + "\n";
  char number[32];
  for (const WindowSample& w : window_) {
    auto [end, ec] = std::to_chars(number, number + sizeof number, w.value);
    text += std::to_string(w.time) + "," + std::string(number, ec == std::errc() ? end : number) +
            "\n";
  }
  text += "end\n";
  return text;
}

// Reads the record at path; false with *why when there is none or it is not
// whole (r->present says which).
bool Engine::ReadRecord(const std::string& path, Record* r, std::string* why) const {
  std::string text;
  *r = Record{};
  if (!follow_io::ReadSmallFile(path, &text)) return false;
  r->present = true;
  *why = "it is not whole";
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // no line end: not whole
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  std::string_view v;
  const auto field = [&](size_t i, std::string_view key) {
    if (i >= lines.size() || lines[i].substr(0, key.size()) != key ||
        lines[i].substr(key.size(), 1) != " ")
      return false;
    v = lines[i].substr(key.size() + 1);
    return true;
  };
  if (!lines.empty() && lines[0] == kOldMagic) {
    r->old = true;
    *why = "it was written by an older version, which named its state file by time only";
    if (field(1, "state-time")) ParseWhole(v, &r->time);
    return false;
  }
  long long count = 0;
  if (lines.size() < 9 || lines[0] != kMagic || lines.back() != "end") return false;
  if (!field(1, "state") || !ParseHex(v, &r->state)) return false;
  if (!field(2, "sizes")) return false;
  r->sizes = std::string(v);
  if (!field(3, "learned") || !ParseWhole(v, &r->learned) || r->learned < 0) return false;
  if (!field(4, "time") || !ParseWhole(v, &r->time)) return false;
  if (!field(5, "at-time")) return false;
  r->all_at_time = v == "all";
  if (!r->all_at_time && (!ParseWhole(v, &r->at_time) || r->at_time < 0)) return false;
  if (!field(6, "out")) return false;
  if (v != "none") {
    // "out DEVICE INODE BYTES TAIL" (a record of a few hours' versions has no TAIL)
    uint64_t parts[3];
    for (uint64_t& part : parts) {
      const std::string_view word = v.substr(0, v.find(' '));
      if (!ParseUnsigned(word, &part)) return false;
      v.remove_prefix(std::min(v.size(), word.size() + 1));
    }
    r->out = Output{true, parts[0], parts[1], parts[2], 0, !v.empty()};
    if (r->out.has_tail && !ParseHex(v, &r->out.tail)) return false;
  }
  if (!field(7, "window") || !ParseWhole(v, &count) || count < 0 ||
      static_cast<unsigned long long>(count) > filter_window_ ||
      lines.size() != static_cast<size_t>(count) + 9)
    return false;
  for (long long i = 0; i < count; ++i) {
    const std::string_view line = lines[static_cast<size_t>(8 + i)];
    const size_t comma = line.find(',');
    long long t = 0;
    double value = 0;
    if (comma == std::string_view::npos || !ParseWhole(line.substr(0, comma), &t) ||
        t < INT32_MIN || t > INT32_MAX)
      return false;
    const std::string_view number = line.substr(comma + 1);
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || ptr != number.data() + number.size()) return false;
    r->window.push_back({static_cast<int32_t>(t), value});
  }
  // The window ends with the state's last sample.
  if (!r->window.empty() && r->window.back().time != r->time) return false;
  r->whole = true;
  return true;
}

Refusal Engine::Refuse(Refusal why, const std::string& text) {
  Say(text);
  return why;
}

Refusal Engine::Lock(const std::string& state_path) {
  if (state_path.empty() || locked_ == state_path) return Refusal::kNone;
  bool held = false;
  std::string why;
  if (!lock_.Acquire(LockPath(state_path), &held, &why)) {
    return Refuse(held ? Refusal::kBusy : Refusal::kFailed,
                  held ? "another follow run is using the state file " + state_path + " (" +
                             LockPath(state_path) + " is locked); stop it first"
                       : "cannot lock " + LockPath(state_path) + ": " + why);
  }
  locked_ = state_path;
  return Refusal::kNone;
}

Refusal Engine::Start(zodororov_handle model) {
  model_ = model;
  const TQAV& m = host::ModelOf(model);
  const TSizes& z = m.Sizes();
  state_path_ = m.StateFilePath().empty() ? std::string() : platform::NativePath(m.StateFilePath());
  record_path_ = RecordPath(state_path_);
  filter_window_ = static_cast<size_t>(z.FilterWindow);
  sizes_ = std::to_string(z.HorizonCount) + " " + std::to_string(z.LevelCount) + " " +
           std::to_string(z.PatternLength) + " " + std::to_string(z.PatternCount) + " " +
           std::to_string(z.FilterWindow);
  last_checkpoint_ms_ = follow_io::NowMs();
  if (!persistent()) return Refusal::kNone;
  const Refusal locked = Lock(state_path_);
  if (locked != Refusal::kNone) return locked;
  return FindResumePoint();
}

Refusal Engine::FindResumePoint() {
  using Kind = TStateOutcome::Kind;
  const TStateOutcome& loaded = host::LoadOutcome(model_);
  if (loaded.kind == Kind::kDamaged || loaded.kind == Kind::kReadError) {
    // Part of a file is neither what a run saved nor a fresh start: going on
    // from it would learn some samples twice and lose others.
    return Refuse(Refusal::kNotWhole,
                  "a follow run resumes only from a whole state file, and " + state_path_ +
                      " is not (" + loaded.Text() +
                      "); put a whole copy back, or remove it and its follow record to start "
                      "afresh");
  }
  if (s_.start == StartRule::kFromStart) {
    if (!s_.quiet) Say("learning every row of the input into " + state_path_ + ", as asked");
    return Refusal::kNone;
  }
  if (s_.start == StartRule::kResumeAfter) {
    have_last_ = true;
    last_time_ = s_.resume_after;
    tie_skip_ = LLONG_MAX;  // every row at that time counts as learned
    if (!s_.quiet) {
      Say("resuming after time " + TimeText(s_.resume_after) +
          ", as asked: input rows up to it are skipped");
    }
    return Refusal::kNone;
  }

  // Nothing loaded: the instance is fresh whatever is in the file.
  const bool nothing_loaded =
      loaded.kind == Kind::kNoFile || loaded.kind == Kind::kEmpty || loaded.kind == Kind::kOtherSizes;
  // The digest is of the file the load read: the same file, unchanged, before
  // and after it is read (a host may save the state file at any time).
  const platform::FileStamp stamp = platform::StampOf(state_path_);
  uint64_t digest = 0;
  const bool have_digest = StateFileDigest(state_path_, &digest);
  if (!have_digest && !nothing_loaded) {
    return Refuse(Refusal::kFailed, "cannot read the state file " + state_path_ +
                                        " to match it with its follow record");
  }
  const std::string changed = "the state file " + state_path_ +
                              " changed since it was loaded (something else saved it); start "
                              "the run again";
  if (have_digest && !nothing_loaded &&
      !(loaded.stamp == stamp && platform::StampOf(state_path_) == stamp)) {
    return Refuse(Refusal::kFailed, changed);
  }
  Record current, next;
  std::string why_current, why_next;
  ReadRecord(record_path_, &current, &why_current);
  ReadRecord(NextRecordPath(state_path_), &next, &why_next);
  const auto matches = [&](const Record& r) {
    return have_digest && r.whole && r.state == digest && r.sizes == sizes_;
  };
  // Both match only when the checkpoint between them saved the same bytes;
  // then the later one holds more, and its rows were delivered.
  const Record* chosen = nullptr;
  if (matches(current)) chosen = &current;
  if (matches(next) && (chosen == nullptr || next.learned > chosen->learned)) chosen = &next;

  if (chosen != nullptr) {
    if (chosen == &next) {
      // The crash fell between the save and the rename: finish the checkpoint
      // now, before a new one writes the next record again.
      std::string why;
      if (!follow_io::RenameDurably(NextRecordPath(state_path_), record_path_, &why)) {
        return Refuse(Refusal::kFailed, "cannot rename " + NextRecordPath(state_path_) + " to " +
                                            record_path_ + ": " + why);
      }
    }
    // The filter's window as it was at the checkpoint: the samples go through
    // Update again, and the load that follows puts back the learned state.
    for (const WindowSample& w : chosen->window) {
      Update(model_, w.time, w.value, s_.use_filter ? 1 : 0);
      window_.push_back(w);
    }
    if (DataFileOp(model_, ZODOROROV_MODE_LOAD, 0) != ZODOROROV_FILE_OK) {
      return Refuse(Refusal::kFailed, "cannot load the state file " + state_path_ +
                                          " again after restoring the filter");
    }
    if (!nothing_loaded && !(host::LastOutcome(model_).stamp == stamp)) {
      return Refuse(Refusal::kFailed, changed);
    }
    // A record written at a start names no sample: its time and count are
    // those that start took as learned (none after a start from the first row).
    have_last_ = chosen->learned > 0 || chosen->at_time > 0 || chosen->all_at_time;
    last_time_ = chosen->time;
    at_time_ = chosen->at_time;
    tie_skip_ = chosen->all_at_time ? LLONG_MAX : chosen->at_time;
    learned_ = chosen->learned;
    from_record_ = true;
    resumed_out_ = chosen->out;
    if (!s_.quiet && !have_last_) {
      Say("resuming at the first row of the input, where the run that wrote " + record_path_ +
          " started");
    } else if (!s_.quiet && chosen->all_at_time) {
      Say("resuming after time " + TimeText(last_time_) + ", where the run that wrote " +
          record_path_ + " was asked to: input rows up to it are skipped");
    } else if (!s_.quiet) {
      Say("resuming after sample " + std::to_string(learned_) + ", time " + TimeText(last_time_) +
          ", the last that " + state_path_ + " holds; input rows up to it are skipped" +
          (at_time_ > 1 ? " (of the rows at that time, the first " + std::to_string(at_time_) + ")"
                        : ""));
    }
    return Refusal::kNone;
  }

  uint64_t fresh = 0;
  const bool is_fresh =
      nothing_loaded || (host::FreshStateDigest(model_, &fresh) && digest == fresh);
  if (!current.present && is_fresh) {
    // Nothing learned and no record of anything learned: the input starts here.
    if (!s_.quiet) {
      Say("the state file " + state_path_ +
          (loaded.kind == Kind::kOtherSizes || loaded.kind == Kind::kEmpty
               ? " held nothing of these sizes: nothing was loaded, and the first save replaces it"
               : " starts with this run"));
    }
    return Refusal::kNone;
  }

  // Learned samples that no record places in the input: going on could learn
  // rows twice or skip rows never learned, so the user says which.
  std::string text;
  long long header_time = 0;
  const bool have_header_time = ReadHeaderTime(state_path_, &header_time);
  if (!current.present) {
    text = state_path_ + " holds learned samples but has no follow record (" + record_path_ +
           ") to say where in the input they end";
  } else if (current.whole && current.sizes != sizes_) {
    text = "the follow record " + record_path_ + " is for the sizes and filter window " +
           current.sizes + ", not " + sizes_;
  } else if (current.whole) {
    text = "the follow record " + record_path_ + " (sample " + std::to_string(current.learned) +
           ", time " + std::to_string(current.time) + ") belongs to other bytes than those of " +
           state_path_ + " (was it saved by something else since, or put back from elsewhere?)";
  } else {
    text = "the follow record " + record_path_ + " cannot be used: " + why_current;
  }
  std::string times;
  if (have_header_time) times = "its header says " + std::to_string(header_time);
  if (current.whole || current.old) {
    times += std::string(times.empty() ? "" : ", ") + "the record says " +
             std::to_string(current.time);
  }
  return Refuse(Refusal::kUnmatched,
                text + "; nothing was learned. To take the input rows up to a time as learned: " +
                    s_.resume_after_name + (times.empty() ? "" : " (" + times + ")") +
                    "; to learn every row of the input into this state: " + s_.from_start_name);
}

void Engine::Learn(const series::Sample& sample, int32_t* result) {
  *result = Update(model_, sample.time, sample.value, s_.use_filter ? 1 : 0);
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
  if (window_.size() > filter_window_) window_.pop_front();
}

Engine::Took Engine::TakeLine(std::string_view line, series::Sample* sample, int32_t* result) {
  std::string problem;
  switch (parser_.Parse(line, sample, &problem)) {
    case series::LineParser::Kind::kSkip:
      return Took::kNothing;
    case series::LineParser::Kind::kFatal:
      Say(problem);
      return Took::kStop;
    case series::LineParser::Kind::kBad:
      if (!s_.read.skip_bad) {
        Say(parser_.Where() + problem + s_.skip_bad_hint);
        return Took::kStop;
      }
      if (static_cast<size_t>(++bad_) <= kBadShown) {
        Say("skipped " + parser_.Where() + problem +
            (bad_ == static_cast<long long>(kBadShown) ? " (further bad lines are only counted)"
                                                        : ""));
      }
      return Took::kNothing;
    case series::LineParser::Kind::kSample:
      break;
  }
  if (have_last_ && (sample->time < last_time_ || (sample->time == last_time_ && tie_skip_ > 0))) {
    if (sample->time == last_time_) --tie_skip_;
    if (learned_now_ == 0) {
      ++skipped_done_;
    } else if (++skipped_backward_ == 1) {
      Say("warning: " + parser_.Where() + "time " + TimeText(sample->time) +
          " is before the last sample's " + TimeText(last_time_) +
          "; rows whose time goes backwards are skipped (and counted)");
    }
    return Took::kNothing;
  }
  Learn(*sample, result);
  return Took::kLearned;
}

void Engine::Delivered() {
  if ((s_.checkpoint_every > 0 && learned_ % s_.checkpoint_every == 0) || CheckpointDue()) {
    Checkpoint();
  }
}

void Engine::Restart() { parser_ = series::LineParser(s_.read); }

bool Engine::CheckpointDue() const {
  return s_.checkpoint_seconds > 0 && dirty_ &&
         follow_io::NowMs() - last_checkpoint_ms_ >= s_.checkpoint_seconds * 1000.0;
}

int Engine::WaitMs(int idle_ms) const {
  if (!(s_.checkpoint_seconds > 0 && dirty_)) return idle_ms;
  const double left = last_checkpoint_ms_ + s_.checkpoint_seconds * 1000.0 - follow_io::NowMs();
  return left <= 0 ? 0 : (left < idle_ms ? static_cast<int>(left) + 1 : idle_ms);
}

void Engine::SetOutput(bool has_file, uint64_t device, uint64_t inode, uint64_t bytes,
                       uint64_t tail) {
  out_ = Output{has_file, device, inode, bytes, tail, has_file};
}

bool Engine::ResumedOutput(uint64_t* device, uint64_t* inode, uint64_t* bytes, uint64_t* tail,
                           bool* has_tail) const {
  if (!resumed_out_.has_file) return false;
  *device = resumed_out_.device;
  *inode = resumed_out_.inode;
  *bytes = resumed_out_.bytes;
  *tail = resumed_out_.tail;
  *has_tail = resumed_out_.has_tail;
  return true;
}

bool Engine::WriteRecord(const std::string& path, std::string* why) {
  uint64_t digest = 0;
  if (!host::StateDigest(model_, &digest)) {
    *why = "out of memory for the state's digest";
    return false;
  }
  return follow_io::WriteFileDurably(path, RecordText(digest), why);
}

void Engine::Begin() {
  if (!persistent() || from_record_) return;
  // The state file as it is now: nothing is learned yet, and a restart
  // before the first checkpoint finds these bytes and starts as this run did.
  uint64_t digest = 0;
  std::string why = "the state file cannot be read";
  if (StateFileDigest(state_path_, &digest) &&
      follow_io::WriteFileDurably(record_path_, RecordText(digest), &why)) {
    return;
  }
  // Without it a restart before the first checkpoint starts afresh or is
  // refused: nothing is learned twice, but rows may be written again.
  Say("warning: cannot write the follow record " + record_path_ + ": " + why +
      "; a restart before the first checkpoint writes this run's rows again");
}

bool Engine::Checkpoint() {
  last_checkpoint_ms_ = follow_io::NowMs();
  if (!persistent() || !dirty_ || fatal_) return true;
  const std::string next = NextRecordPath(state_path_);
  const std::string at = "checkpoint at sample " + std::to_string(learned_) + ": ";
  std::string why;
  const auto failed = [&](const std::string& message) {
    Say(at + message + "; it is tried again at the next checkpoint");
    last_save_ok_ = false;
    ++failed_checkpoints_;
    return false;
  };
  // The record of the last save must be in place before a new one is written
  // under its name.
  if (rename_pending_) {
    if (!follow_io::RenameDurably(next, record_path_, &why)) {
      return failed("cannot rename " + next + " to " + record_path_ + ": " + why +
                    "; the state file was not saved");
    }
    rename_pending_ = false;
  }
  if (!WriteRecord(next, &why)) {
    return failed("cannot write " + next + ": " + why + "; the state file was not saved");
  }
  if (DataFileOp(model_, ZODOROROV_MODE_SAVE, 0) != ZODOROROV_FILE_OK) {
    return failed("cannot save the state file " + state_path_ + ": " +
                  host::LastOutcome(model_).ReasonText() + "; the previous file is unchanged");
  }
  if (!follow_io::RenameDurably(next, record_path_, &why)) {
    // The state file is saved, and <record>.next matches it for a restart.
    Say("warning: cannot rename " + next + " to " + record_path_ + ": " + why +
        "; it is tried again at the next checkpoint");
    rename_pending_ = true;
  }
  if (DataFileOp(model_, ZODOROROV_MODE_LOAD, 0) != ZODOROROV_FILE_OK) {
    Say("cannot load the state file " + state_path_ +
        " back after saving it; it is whole, and a restart continues from it");
    fatal_ = true;
    return false;
  }
  dirty_ = false;
  last_save_ok_ = true;
  ++checkpoints_;
  return true;
}

}  // namespace follow
