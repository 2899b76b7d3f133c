// The follow protocol, once for every host: zodororov-replay --follow and
// Python's zodororov.follow both run it. A host hands it the input's lines
// one at a time and delivers each sample it learns (a CSV row, a yielded
// sample); the engine decides which rows were learned before, learns the
// rest, saves checkpoints and keeps the follow record that makes a restart
// go on exactly where the state file ends.
//
// The record (<state>.follow) says what the state file alone cannot: which
// state file it belongs to, by the digest of that file's bytes (the header's
// time is no proof: any host that saves the file rewrites it); how many
// samples were learned in all; the last one's time and how many rows at that
// time were learned (rows may share a time stamp); and the median filter's
// window. A checkpoint writes the record for the new state to <state>.follow.next,
// saves the state file, then renames the record into place: at whatever
// moment a crash falls, exactly one of the two records names the bytes of
// the state file, and a restart takes that one.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "follow_io.h"
#include "series_reader.h"
#include "zodororov.h"

namespace follow {

// Where a run starts when the state file holds learned samples.
enum class StartRule {
  kRecord,       // after the sample its follow record names; refused without one
  kFromStart,    // every row of the input is learned into the state
  kResumeAfter,  // rows at or before a given time are taken as learned
};

struct Settings {
  series::ReadOptions read;
  bool use_filter = false;
  long checkpoint_every = 0;      // samples; 0: none
  double checkpoint_seconds = 0;  // 0: none
  StartRule start = StartRule::kRecord;
  int64_t resume_after = 0;  // with kResumeAfter
  bool quiet = false;        // no notes but warnings and errors
  // How the host spells the two ways forward and the skipping of bad lines,
  // for its messages.
  std::string from_start_name = "--from-start";
  std::string resume_after_name = "--resume-after TIME";
  std::string skip_bad_hint = " (--skip-bad skips such lines)";
};

// Where the engine's notes, warnings and errors go: one sentence each.
class Notes {
 public:
  virtual void Note(const std::string& text) = 0;

 protected:
  ~Notes() = default;
};

// Why Start refused.
enum class Refusal {
  kNone,
  kBusy,       // another follow run holds the state file's lock
  kNotWhole,   // the state file loaded only in part
  kUnmatched,  // no follow record names the state file's bytes
  kFailed,     // a file could not be read or renamed
};

class Engine {
 public:
  Engine(const Settings& settings, Notes& notes);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes the lock on the state file at state_path (none when empty), which
  // a host may do before it creates the instance; kNone or kBusy/kFailed.
  Refusal Lock(const std::string& state_path);
  // model: an instance just created, its parameters set and nothing fed;
  // persistent or not, and it stays the host's. Takes the lock (unless Lock
  // did) and finds where the input is resumed; kNone to go on, else the
  // reason is in the notes and nothing was learned or written.
  Refusal Start(zodororov_handle model);

  // Where the host's output stands: the file its rows go to (device and
  // file number; no file when has_file is false), its length with every
  // row delivered so far, and a digest of its last bytes up to there (a
  // file number is given again to a new file once the old one is gone). A
  // record keeps it, so that after a crash the host can cut the rows that a
  // restart writes again, and only from the file that holds them.
  void SetOutput(bool has_file, uint64_t device, uint64_t inode, uint64_t bytes, uint64_t tail);
  // The output as the record that Start resumed from left it (*has_tail
  // false for a record without the digest); false when Start resumed from
  // none or it named no file.
  bool ResumedOutput(uint64_t* device, uint64_t* inode, uint64_t* bytes, uint64_t* tail,
                     bool* has_tail) const;
  // After Start and the host's SetOutput: where Start took no record, one
  // that names this start (the state file as it is, nothing learned yet) is
  // written now, so that a crash before the first checkpoint resumes here
  // (a warning when it cannot be).
  void Begin();

  enum class Took {
    kNothing,  // a blank, comment or header line, or a row learned before
    kLearned,  // *sample was learned; Update answered *result
    kStop,     // a bad line (without --skip-bad) or a fatal error: stop
  };
  // One line of the input, without its line end.
  Took TakeLine(std::string_view line, series::Sample* sample, int32_t* result);
  // The sample TakeLine learned last has reached the host's reader: a
  // checkpoint that is due now follows it.
  void Delivered();
  // The input was replaced or truncated: what follows starts with its own header.
  void Restart();
  // A checkpoint is due by time: S seconds passed and something new was learned.
  bool CheckpointDue() const;
  // Milliseconds until a checkpoint is due by time, at most idle_ms.
  int WaitMs(int idle_ms) const;
  // Saves when anything new was learned (the final save included); false
  // when it failed (said, and tried again at the next one).
  bool Checkpoint();
  // Checkpoint failed fatally (the state could not be loaded back, a row not
  // delivered): no further save may follow.
  bool Fatal() const { return fatal_; }
  void SetFatal() { fatal_ = true; }
  // The line parser's position, for a host's message ("line 12: ").
  std::string Where() const { return parser_.Where(); }

  bool persistent() const { return !state_path_.empty(); }
  const std::string& state_path() const { return state_path_; }
  bool last_save_ok() const { return last_save_ok_; }
  bool have_last() const { return have_last_; }
  int64_t last_time() const { return last_time_; }
  long long learned() const { return learned_; }  // over restarts
  long long learned_now() const { return learned_now_; }
  long long skipped_done() const { return skipped_done_; }
  long long skipped_backward() const { return skipped_backward_; }
  long long bad() const { return bad_; }
  long long checkpoints() const { return checkpoints_; }
  long long failed_checkpoints() const { return failed_checkpoints_; }

 private:
  struct WindowSample {
    int32_t time;
    double value;
  };
  struct Record;

  bool ReadRecord(const std::string& path, Record* r, std::string* why) const;
  std::string RecordText(uint64_t state) const;
  bool WriteRecord(const std::string& path, std::string* why);
  Refusal FindResumePoint();
  Refusal Refuse(Refusal why, const std::string& text);
  void Learn(const series::Sample& sample, int32_t* result);
  void Say(const std::string& text) { notes_.Note(text); }

  const Settings s_;
  zodororov_handle model_ = nullptr;
  Notes& notes_;
  series::LineParser parser_;
  follow_io::ExclusiveLock lock_;  // one follow run per state file
  std::string locked_;             // the state file it is held for
  std::string state_path_;         // empty without persistence
  std::string record_path_;
  std::string sizes_;  // "H N L P W", which the record repeats
  size_t filter_window_ = 0;

  // What the instance holds.
  bool have_last_ = false;
  int64_t last_time_ = 0;
  long long at_time_ = 0;   // samples learned at last_time_
  long long tie_skip_ = 0;  // rows at last_time_ still to skip as learned before
  long long learned_ = 0;   // in all, over restarts
  std::deque<WindowSample> window_;
  bool from_record_ = false;      // Start resumed from a record
  struct Output {
    bool has_file = false;
    uint64_t device = 0, inode = 0, bytes = 0;
    uint64_t tail = 0;  // digest of the last bytes up to `bytes`
    bool has_tail = false;
  };
  Output out_, resumed_out_;
  bool dirty_ = false;           // learned more than the state file holds
  bool rename_pending_ = false;  // the last record saved is still <record>.next
  bool last_save_ok_ = true;
  bool fatal_ = false;
  int64_t last_checkpoint_ms_ = 0;
  // For the host's summary.
  long long learned_now_ = 0;
  long long skipped_done_ = 0;
  long long skipped_backward_ = 0;
  long long bad_ = 0;
  long long checkpoints_ = 0;
  long long failed_checkpoints_ = 0;
};

// The input's bytes cut into lines, for every host: a line is taken only once
// its line end has arrived.
class LineCutter {
 public:
  explicit LineCutter(Notes& notes) : notes_(notes) {}

  void Append(const char* data, size_t n);
  // The next complete line, without its end; false when none is complete.
  // The view lasts until the next Append.
  bool Next(std::string_view* line);
  // False (said, after where: the parser's position) when what is left
  // without a line end is longer than any row of a series.
  bool Fits(const std::string& where);
  // Drops an unfinished line, saying why it was not taken.
  void Drop(const char* why);

 private:
  Notes& notes_;
  std::string pending_;
  size_t start_ = 0;  // where the lines not yet taken begin
};

// Opens name ("-": standard input) to be followed; false (said) when it cannot
// be. A file not there yet is said once, with the host's hint, so that a
// mistyped path does not wait in silence.
bool OpenInput(follow_io::FollowedInput* input, const std::string& name, const char* hint,
               Notes& notes);

// The follow record beside a state file, and the name a checkpoint writes it
// under first.
std::string RecordPath(const std::string& state_path);
std::string NextRecordPath(const std::string& state_path);
// The lock a follow run holds on a state file.
std::string LockPath(const std::string& state_path);

}  // namespace follow
