// zodororov-replay: feeds a time series through one model instance and writes,
// row by row, what a host would read back: the Update result and the eight
// outputs of every horizon.
//
// The whole input is read and checked before the instance is created, so a
// bad line stops the run before a state file is loaded or saved. The state
// file is looked at before any work too, and a save that fails is an error:
// the tool never reports success when the learned state was not written.
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#  define ZR_ISATTY _isatty
#  define ZR_FILENO _fileno
#  define ZR_GETPID _getpid
#else
#  include <unistd.h>
#  define ZR_ISATTY isatty
#  define ZR_FILENO fileno
#  define ZR_GETPID getpid
#endif

#include "QAV.h"
#include "params.h"
#include "platform.h"
#include "replay_exit.h"
#include "replay_follow.h"
#include "replay_rows.h"
#include "series_reader.h"
#include "statefile.h"
#include "zodororov.h"
#include "zodororov_version.h"

namespace {

constexpr const char* kProgram = "zodororov-replay";


struct Options {
  // Init
  double value_unit = 1.0;
  int32_t horizon_count = 2;
  int32_t level_count = 8;
  int32_t pattern_length = 5;
  int32_t filter_window = 5;
  bool reset_on_load = false;
  std::string state_dir;  // empty: no persistence
  // SetQAV, from the library's defaults
  double prob_threshold = params::kSpecs[params::kProbThreshold].Default;
  double level_step = params::kSpecs[params::kLevelStep].Default;
  double level_offset = params::kSpecs[params::kLevelOffset].Default;
  double arm_delay = params::kSpecs[params::kArmDelay].Default;
  double resolve_delay = params::kSpecs[params::kResolveDelay].Default;
  double score_decay = params::kSpecs[params::kScoreDecay].Default;
  double signal_decay = params::kSpecs[params::kSignalDecay].Default;
  int32_t move_step = static_cast<int32_t>(params::kSpecs[params::kMoveStep].Default);
  int32_t min_hits = static_cast<int32_t>(params::kSpecs[params::kMinHits].Default);
  int32_t norm_mode = static_cast<int32_t>(params::kSpecs[params::kNormMode].Default);
  int32_t decay_idle = static_cast<int32_t>(params::kSpecs[params::kDecayIdle].Default);
  // Update
  bool use_filter = false;
  // The tool
  std::string input;  // empty or "-": standard input
  std::string out;    // empty: standard output
  std::string columns;
  long every = 1;
  bool quiet = false;
  bool skip_bad = false;
  // Follow mode
  bool follow = false;
  int32_t checkpoint_every = 0;
  double checkpoint_seconds = 0;
};

const char kUsage[] =
    R"(Usage: zodororov-replay [OPTIONS] [INPUT]

Feeds a time series through one model instance and writes, for every sample,
the Update result and the eight outputs of every horizon as CSV.

INPUT is a CSV file (or standard input when omitted or "-"): comma, semicolon,
tab or blank separated, with or without a header line. Each row holds a time
stamp and a value. Time stamps are integer seconds since 1970-01-01 UTC or
date-times in UTC: YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], YYYY-MM-DDTHH:MM[:SS],
YYYY.MM.DD HH:MM[:SS]; they must lie within the 32-bit seconds range.
Empty lines and lines starting with "#" are ignored.

Input and output:
  --columns T,V         time and value columns, by 1-based number or header
                        name (default 1,2), e.g. --columns Date,Close
  --skip-bad            skip lines that do not parse, count and report them
                        (default: stop at the first with an error)
  --out FILE            write the CSV to FILE (default: standard output)
  --every K             write only every K-th row: rows K, 2K, ... (default 1)
  --quiet               no progress bar (it is shown only when standard error
                        is a terminal and INPUT is a file)

Instance (Init); sizes out of range are clamped, and the tool says so:
  --value-unit X        unit of the values; thresholds are multiples of it,
                        must exceed 1e-9 (default 1)
  --horizon-count N     horizons, 1..4 (default 2)
  --level-count N       threshold levels, 2..32 (default 8)
  --pattern-length N    length of a level history, 2..16 (default 5)
  --filter-window N     median filter window, 2 to 1000000 (default 5)
  --state-dir DIR       keep the learned state in DIR: loaded at the start,
                        saved at the end (default: no state file); the tool
                        says which file it loaded and saved, and a state
                        file it cannot read, replace or save is an error
  --reset-on-load       zero histories and arming values when loading

Tuning (SetQAV); values out of range are clamped, and the tool says so:
  --prob-threshold X    probability a cell side needs to count, 0..1 (0.6)
  --level-step X        threshold step between levels, in value units (1)
  --level-offset X      threshold offset, in value units, >= 0 (0.5)
  --arm-delay MIN       minutes before a cell can arm again, >= 0 (0)
  --resolve-delay MIN   minutes before an armed cell resolves, >= 0 (0)
  --score-decay X       divisor of the cell scores per outcome, >= 1 (2)
  --signal-decay X      divisor of the pattern signals per update, >= 1 (2)
  --move-step N         move threshold step per horizon, in value units, >= 1 (1)
  --min-hits N          hits a cell needs (more than N) to count, >= 1 (1)
  --norm-mode N         0: sum of magnitudes, 1: Euclidean norm (0)
  --decay-idle N        nonzero: a no-move outcome resolves and decays (0)

Update:
  --filter              learn from the running median instead of the raw value

Live (see docs/replay.md):
  --follow              read INPUT as it grows (a file as "tail -F" follows it,
                        through rotation and truncation, or standard input
                        until it ends) and write each row as soon as its
                        sample is learned; --out is appended to. Ends at the
                        end of standard input or on SIGINT, SIGTERM or SIGHUP,
                        after a final save and a summary. With --state-dir a
                        restart skips the rows the state file already holds
  --checkpoint-every N  with --follow: save the state every N samples
  --checkpoint-seconds S
                        with --follow: save the state S seconds after the
                        last save when something new was learned

  -h, --help            show this help and exit
  --version             show the version and exit

Output columns: time (seconds, as passed to Update), value, update (the Update
result), then for each horizon n = 1..H: hn_armed_up_sum, hn_armed_up_share,
hn_armed_down_sum, hn_armed_down_share, hn_idle_up_sum, hn_idle_up_share,
hn_idle_down_sum, hn_idle_down_share. Numbers are written so that they read
back to the same double.

Exit status: 0 on success, 1 on bad input, a failed read or write, or a state
file that cannot be read or saved (a run that stops on bad input or a failed
CSV write does not touch the state file), 2 on a bad command line. With
--follow, a run ended by a signal after saving everything exits with 128 plus
the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP), and a
run whose last save failed exits with 1.
)";

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

bool ParseDouble(std::string_view text, double* value) {
  std::string why;
  // The comma is not a decimal point on the command line.
  if (text.find(',') != std::string_view::npos) return false;
  return series::ParseValue(text, false, value, &why);
}

bool ParseInt32(std::string_view text, int32_t* value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, *value);
  return ec == std::errc() && ptr == last;
}

// Reports a value that the library will clamp, with the value it will use.
void NoteClamp(const char* option, double given, double used) {
  if (given == used) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "--%s %.17g is out of range; the library uses %.17g", option,
                given, used);
  Fail(buf);
}

void NoteClamps(const Options& o) {
  const auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); };
  NoteClamp("horizon-count", o.horizon_count, clamp(o.horizon_count, 1, ZODOROROV_MAX_HORIZONS));
  NoteClamp("level-count", o.level_count,
            clamp(o.level_count, ZODOROROV_MIN_LEVELS, ZODOROROV_MAX_LEVELS));
  NoteClamp("pattern-length", o.pattern_length,
            clamp(o.pattern_length, ZODOROROV_MIN_PATTERN_LENGTH, ZODOROROV_MAX_PATTERN_LENGTH));
  NoteClamp("filter-window", o.filter_window,
            clamp(o.filter_window, ZODOROROV_MIN_FILTER_WINDOW, INT32_MAX));
  using params::ClampInt;
  using params::ClampReal;
  NoteClamp("prob-threshold", o.prob_threshold, ClampReal(o.prob_threshold, params::kProbThreshold));
  const double offset = ClampReal(o.level_offset, params::kLevelOffset);
  NoteClamp("level-offset", o.level_offset, offset);
  const double step = ClampReal(o.level_step, params::kLevelStep);
  NoteClamp("level-step", o.level_step, step >= offset ? step : offset);
  NoteClamp("arm-delay", o.arm_delay, ClampReal(o.arm_delay, params::kArmDelay));
  NoteClamp("resolve-delay", o.resolve_delay, ClampReal(o.resolve_delay, params::kResolveDelay));
  NoteClamp("score-decay", o.score_decay, ClampReal(o.score_decay, params::kScoreDecay));
  NoteClamp("signal-decay", o.signal_decay, ClampReal(o.signal_decay, params::kSignalDecay));
  NoteClamp("move-step", o.move_step, ClampInt(o.move_step, params::kMoveStep));
  NoteClamp("min-hits", o.min_hits, ClampInt(o.min_hits, params::kMinHits));
  NoteClamp("norm-mode", o.norm_mode, ClampInt(o.norm_mode, params::kNormMode));
}

// Parses the command line. Returns -1 to go on, else the exit code.
int ParseOptions(int argc, char** argv, Options* o) {
  struct RealOption {
    const char* name;
    double* target;
  };
  struct IntOption {
    const char* name;
    int32_t* target;
  };
  const RealOption reals[] = {
      {"value-unit", &o->value_unit},   {"prob-threshold", &o->prob_threshold},
      {"level-step", &o->level_step},   {"level-offset", &o->level_offset},
      {"arm-delay", &o->arm_delay},     {"resolve-delay", &o->resolve_delay},
      {"score-decay", &o->score_decay}, {"signal-decay", &o->signal_decay}};
  const IntOption ints[] = {
      {"horizon-count", &o->horizon_count},   {"level-count", &o->level_count},
      {"pattern-length", &o->pattern_length}, {"filter-window", &o->filter_window},
      {"move-step", &o->move_step},           {"min-hits", &o->min_hits},
      {"norm-mode", &o->norm_mode},           {"decay-idle", &o->decay_idle}};
  struct FlagOption {
    const char* name;
    bool* target;
  };
  const FlagOption flags[] = {{"reset-on-load", &o->reset_on_load},
                              {"filter", &o->use_filter},
                              {"quiet", &o->quiet},
                              {"skip-bad", &o->skip_bad},
                              {"follow", &o->follow}};
  struct TextOption {
    const char* name;
    std::string* target;
  };
  const TextOption texts[] = {
      {"state-dir", &o->state_dir}, {"out", &o->out}, {"columns", &o->columns}};

  bool have_input = false;
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" && !only_positional) arg = "--help";
    if (only_positional || arg == "-" || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (arg.size() > 1 && arg[0] == '-' && !only_positional) {
        Fail("unknown option '" + arg + "' (see --help)");
        return kExitUsage;
      }
      if (have_input) {
        Fail("more than one input file given: '" + o->input + "' and '" + arg + "'");
        return kExitUsage;
      }
      o->input = arg;
      have_input = true;
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "help" || name == "version") {
      if (has_value) {
        Fail("--" + name + " takes no value");
        return kExitUsage;
      }
      if (name == "help") {
        std::fputs(kUsage, stdout);
      } else {
        std::printf("%s %s\n", kProgram, ZODOROROV_VERSION);
      }
      return kExitOk;
    }
    bool known = false;
    for (const FlagOption& f : flags) {
      if (name != f.name) continue;
      if (has_value) {
        Fail("--" + name + " takes no value");
        return kExitUsage;
      }
      *f.target = true;
      known = true;
    }
    if (known) continue;
    // Every other option takes a value: after "=" or as the next argument.
    const auto take_value = [&]() {
      if (has_value) return true;
      // A next argument that is itself an option means the value is missing.
      if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0) return false;
      value = argv[++i];
      return true;
    };
    for (const RealOption& r : reals) {
      if (name != r.name) continue;
      known = true;
      if (!take_value()) {
        Fail("--" + name + " needs a value");
        return kExitUsage;
      }
      if (!ParseDouble(value, r.target)) {
        Fail("--" + name + ": '" + value + "' is not a finite number");
        return kExitUsage;
      }
    }
    for (const IntOption& n : ints) {
      if (name != n.name) continue;
      known = true;
      if (!take_value()) {
        Fail("--" + name + " needs a value");
        return kExitUsage;
      }
      if (!ParseInt32(value, n.target)) {
        Fail("--" + name + ": '" + value + "' is not a 32-bit integer");
        return kExitUsage;
      }
    }
    for (const TextOption& t : texts) {
      if (name != t.name) continue;
      known = true;
      if (!take_value()) {
        Fail("--" + name + " needs a value");
        return kExitUsage;
      }
      if (value.empty()) {
        Fail("--" + name + " needs a non-empty value");
        return kExitUsage;
      }
      *t.target = value;
    }
    if (name == "every") {
      known = true;
      int32_t every = 0;
      if (!take_value()) {
        Fail("--every needs a value");
        return kExitUsage;
      }
      if (!ParseInt32(value, &every) || every < 1) {
        Fail("--every: '" + value + "' is not a whole number of 1 or more");
        return kExitUsage;
      }
      o->every = every;
    }
    if (name == "checkpoint-every" || name == "checkpoint-seconds") {
      known = true;
      if (!take_value()) {
        Fail("--" + name + " needs a value");
        return kExitUsage;
      }
      const bool good = name == "checkpoint-every"
                            ? ParseInt32(value, &o->checkpoint_every) && o->checkpoint_every >= 1
                            : ParseDouble(value, &o->checkpoint_seconds) &&
                                  o->checkpoint_seconds > 0 && o->checkpoint_seconds <= 1e6;
      if (!good) {
        Fail("--" + name + ": '" + value + "' is not " +
             (name == "checkpoint-every" ? "a whole number of 1 or more"
                                         : "a number of seconds above 0 (at most 1000000)"));
        return kExitUsage;
      }
    }
    if (!known) {
      Fail("unknown option '--" + name + "' (see --help)");
      return kExitUsage;
    }
  }
  if (o->filter_window > ZODOROROV_MAX_FILTER_WINDOW) {
    Fail("--filter-window " + std::to_string(o->filter_window) + " is above " +
         std::to_string(ZODOROROV_MAX_FILTER_WINDOW) +
         ": the median filter would need gigabytes and seconds for its first sample");
    return kExitUsage;
  }
  if (!(o->value_unit > ZODOROROV_EPSILON)) {
    Fail("--value-unit must exceed 1e-9: the library builds no model for a smaller unit");
    return kExitUsage;
  }
  if (!o->follow && (o->checkpoint_every > 0 || o->checkpoint_seconds > 0)) {
    Fail("--checkpoint-every and --checkpoint-seconds need --follow");
    return kExitUsage;
  }
  if (o->follow && o->state_dir.empty() && (o->checkpoint_every > 0 || o->checkpoint_seconds > 0)) {
    Fail("--checkpoint-every and --checkpoint-seconds need --state-dir: they save the state file");
    return kExitUsage;
  }
  if (o->follow && o->reset_on_load) {
    Fail("--reset-on-load cannot be used with --follow: a restart must continue the learned "
         "state exactly");
    return kExitUsage;
  }
  if (!o->columns.empty()) {
    const size_t comma = o->columns.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == o->columns.size() ||
        o->columns.find(',', comma + 1) != std::string::npos) {
      Fail("--columns: expected two columns as T,V (e.g. 1,5 or Date,Close), got '" + o->columns +
           "'");
      return kExitUsage;
    }
  }
  return -1;
}

// The progress bar on standard error: done/total with rate and time left.
class Progress {
 public:
  Progress(bool enabled, size_t total)
      : enabled_(enabled), total_(total), start_(Clock::now()), last_(start_) {}

  void Update(size_t done) {
    if (!enabled_ || (done & 1023) != 0) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    Draw(done, now);
  }

  void Finish(size_t done) {
    if (!enabled_) return;
    Draw(done, Clock::now());
    std::fputc('\n', stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(size_t done, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const double fraction = total_ > 0 ? static_cast<double>(done) / total_ : 1;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    const double left = rate > 0 ? (total_ - done) / rate : 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu rows  %.0f rows/s  %d:%02d left ", bar,
                 static_cast<int>(fraction * 100), done, total_, rate, static_cast<int>(left) / 60,
                 static_cast<int>(left) % 60);
    std::fflush(stderr);
  }

  bool enabled_;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point last_;
};

namespace fs = std::filesystem;

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// True when a and b name the same file: the same file where both exist (so
// also through links and other spellings), else the same path once made
// absolute, with "." and ".." and the links of its directories resolved.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec_a, ec_b;
  if (fs::exists(a, ec_a) && fs::exists(b, ec_b)) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
  }
  const fs::path canon_a = fs::weakly_canonical(fs::absolute(a, ec_a), ec_a);
  const fs::path canon_b = fs::weakly_canonical(fs::absolute(b, ec_b), ec_b);
  return !ec_a && !ec_b && canon_a == canon_b;
}

// The files of a run must all differ: the CSV it writes may be neither its
// input nor its state file, and the input may not be the state file. Checked
// before anything is touched.
bool CheckDistinctFiles(const Options& o, const std::string& state_path) {
  const bool from_file = !o.input.empty() && o.input != "-";
  struct Pair {
    bool present;
    const std::string& a;
    const std::string& b;
    std::string what;
  };
  const Pair pairs[] = {
      {!o.out.empty() && from_file, o.out, o.input, "--out '" + o.out + "' is the input file"},
      {!o.out.empty() && !state_path.empty(), o.out, state_path,
       "--out '" + o.out + "' is the state file " + state_path},
      {from_file && !state_path.empty(), o.input, state_path,
       "the input '" + o.input + "' is the state file " + state_path},
  };
  for (const Pair& p : pairs) {
    if (!p.present || !SameFile(p.a, p.b)) continue;
    Fail(p.what + "; nothing was touched");
    return false;
  }
  return true;
}

// The sizes of the instance, clamped as Init clamps them.
TSizes SizesOf(const Options& o) {
  TSizes s =
      TSizes::Clamped(TSizes{o.horizon_count, o.level_count, o.pattern_length, o.filter_window});
  s.PatternCount = int32_t{1} << (s.PatternLength - 1);
  return s;
}

// Checks, before any work, that the state directory can be used and that the
// state file could be replaced at the end; the library decides both, as it
// does for its own saves. The directory is made when it is missing.
bool CheckState(const Options& o, const std::string& state_path) {
  const TStateOutcome dir = PrepareStateDirectory(o.state_dir);
  if (!dir.Ok()) {
    Fail(dir.Text());
    return false;
  }
  const TStateOutcome replace = CheckStateFileReplace(state_path);
  if (!replace.Ok()) {
    Fail("cannot replace the state file " + replace.path + ": " + replace.ReasonText() +
         "; nothing was touched");
    return false;
  }
  return true;
}

// Says what the load at creation did, and answers whether the run may go on:
// not when the file could not be read, or when a damaged file could not be
// kept aside (a save would replace it).
bool ReportLoad(const TStateOutcome& loaded, bool quiet) {
  switch (loaded.kind) {
    case TStateOutcome::Kind::kLoaded:
    case TStateOutcome::Kind::kNoFile:
    case TStateOutcome::Kind::kEmpty:
      if (!quiet) std::fprintf(stderr, "%s: %s\n", kProgram, loaded.Text().c_str());
      return true;
    case TStateOutcome::Kind::kOtherSizes:
    case TStateOutcome::Kind::kDamaged:
      if (!loaded.Ok()) break;
      // Always said: the user should know where the old file went.
      Fail("warning: " + loaded.Text());
      return true;
    default:
      break;
  }
  Fail(loaded.Text() + "; nothing was touched");
  return false;
}

// The model behind a handle. The tool links the core, so its exports hand
// out the model itself, and the tool reads the model's own account of its
// state file.
TQAV& ModelOf(zodororov_handle handle) { return *reinterpret_cast<TQAV*>(handle); }

// The model made last, for the reason of a failed save that follow mode asks for.
zodororov_handle g_last_model = nullptr;

// An instance whose state must not reach its file: DeInit would save it, so it
// is left to the end of the process.
void LeaveUnsaved(zodororov_handle model);

// Time stamps that go backwards or repeat are taken as they come; one warning
// says so.
void WarnOnTimeOrder(const std::vector<series::Sample>& samples, const std::string& input_name) {
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].time > samples[i - 1].time) continue;
    Fail(input_name + ": warning: time stamps " +
         (samples[i].time == samples[i - 1].time ? "repeat" : "go backwards") + " at sample " +
         std::to_string(i + 1) + " (" + series::FormatTimeStamp(samples[i - 1].time) + " then " +
         series::FormatTimeStamp(samples[i].time) + "); samples are replayed in input order");
    return;
  }
}

// The instance with its parameters set; null, with the reason said, when the
// library could not make one.
zodororov_handle CreateModel(const Options& o) {
  zodororov_handle model =
      Init(o.value_unit, o.horizon_count, o.level_count, o.pattern_length, o.reset_on_load ? 1 : 0,
           o.filter_window, o.state_dir.empty() ? 0 : 1,
           o.state_dir.empty() ? nullptr : o.state_dir.c_str());
  if (model == nullptr) {
    Fail("the library could not create an instance (out of memory)");
    return nullptr;
  }
  // A file that could not be read, or a damaged one that could not be kept
  // aside, stops the run; DeInit's guard then leaves the file as it is.
  if (!o.state_dir.empty() && !ReportLoad(ModelOf(model).LoadOutcome(), o.quiet)) {
    DeInit(model);
    return nullptr;
  }
  g_last_model = model;
  if (SetQAV(model, o.prob_threshold, o.level_step, o.level_offset, o.arm_delay, o.resolve_delay,
             o.score_decay, o.signal_decay, o.move_step, o.min_hits, o.norm_mode,
             o.decay_idle) <= 0) {
    Fail("the library refused the parameters");
    DeInit(model);
    return nullptr;
  }
  return model;
}

// --follow: the state checks as for a replay, then the live loop.
int RunFollow(const Options& o) {
  replay_follow::Settings f;
  const TSizes sizes = SizesOf(o);
  if (!o.state_dir.empty()) {
    const std::string state_path = platform::NativePath(StateFilePath(o.state_dir, sizes));
    if (!CheckDistinctFiles(o, state_path) || !CheckState(o, state_path)) return kExitFailure;
    // Where a restart resumes, from the state file's header as the library reads it.
    const TStateOutcome header = ReadStateHeader(state_path, sizes);
    f.state_path = state_path;
    f.state_exists = header.kind != TStateOutcome::Kind::kNoFile;
    f.state_loadable = header.kind == TStateOutcome::Kind::kLoaded;
  } else if (!CheckDistinctFiles(o, std::string())) {
    return kExitFailure;
  }
  if (!o.columns.empty()) {
    const size_t comma = o.columns.find(',');
    f.read.time_column = o.columns.substr(0, comma);
    f.read.value_column = o.columns.substr(comma + 1);
  }
  f.read.skip_bad = o.skip_bad;
  f.input = o.input.empty() ? "-" : o.input;
  f.out = o.out;
  f.every = o.every;
  f.quiet = o.quiet;
  f.use_filter = o.use_filter;
  f.horizons = sizes.HorizonCount;
  f.filter_window = ClampInt(o.filter_window, ZODOROROV_MIN_FILTER_WINDOW, INT32_MAX);
  f.sizes = std::to_string(sizes.HorizonCount) + " " + std::to_string(sizes.LevelCount) + " " +
            std::to_string(sizes.PatternLength) + " " + std::to_string(sizes.PatternCount) + " " +
            std::to_string(f.filter_window);
  f.checkpoint_every = o.checkpoint_every;
  f.checkpoint_seconds = o.checkpoint_seconds;
  f.create_model = [&o]() { return CreateModel(o); };
  f.loaded_whole = []() {
    const TStateOutcome::Kind kind = ModelOf(g_last_model).LoadOutcome().kind;
    return kind != TStateOutcome::Kind::kDamaged && kind != TStateOutcome::Kind::kReadError;
  };
  f.save_failure = []() {
    return g_last_model != nullptr ? ModelOf(g_last_model).LastOutcome().ReasonText()
                                   : std::string("no instance");
  };
  f.leave_unsaved = LeaveUnsaved;
  return replay_follow::Run(f);
}

int Run(const Options& o) {
  if (o.follow) return RunFollow(o);
  // 0. The files of the run, as the library names the state file.
  const bool persist = !o.state_dir.empty();
  const std::string state_path =
      persist ? platform::NativePath(StateFilePath(o.state_dir, SizesOf(o))) : std::string();
  if (!CheckDistinctFiles(o, state_path)) return kExitFailure;

  // 1. Read and check the whole input before anything else happens.
  series::ReadOptions read_options;
  read_options.skip_bad = o.skip_bad;
  if (!o.columns.empty()) {
    const size_t comma = o.columns.find(',');
    read_options.time_column = o.columns.substr(0, comma);
    read_options.value_column = o.columns.substr(comma + 1);
  }
  const bool from_file = !o.input.empty() && o.input != "-";
  const std::string input_name = from_file ? o.input : "standard input";
  series::Series data;
  std::string error;
  bool read_ok;
  if (from_file) {
    std::error_code ec;
    if (fs::is_directory(o.input, ec)) {
      Fail("cannot read '" + o.input + "': it is a directory");
      return kExitFailure;
    }
    std::ifstream file(o.input, std::ios::binary);
    if (!file) {
      Fail("cannot open '" + o.input + "': " + std::strerror(errno));
      return kExitFailure;
    }
    read_ok = series::ReadSeries(file, read_options, &data, &error);
  } else {
    read_ok = series::ReadSeries(std::cin, read_options, &data, &error);
  }
  if (!read_ok) {
    Fail(input_name + ": " + error + (o.state_dir.empty() ? "" : "; the state file is untouched"));
    return kExitFailure;
  }
  if (!data.bad.empty()) {
    const size_t shown = data.bad.size() < 10 ? data.bad.size() : 10;
    for (size_t i = 0; i < shown; ++i) {
      Fail(input_name + ": skipped line " + std::to_string(data.bad[i].line) + ": " +
           data.bad[i].message);
    }
    Fail(input_name + ": skipped " + std::to_string(data.bad.size()) + " bad line" +
         (data.bad.size() == 1 ? "" : "s") + " of " +
         std::to_string(data.bad.size() + data.samples.size()) + " data lines");
  }
  WarnOnTimeOrder(data.samples, input_name);

  // 2. The state directory and file, before the output or the instance exists.
  if (persist && !CheckState(o, state_path)) return kExitFailure;

  // 3. The output, still before the instance exists.
  FILE* out = stdout;
  if (!o.out.empty()) {
    out = std::fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
      Fail("cannot write '" + o.out + "': " + std::strerror(errno));
      return kExitFailure;
    }
  }
  static char out_buffer[1 << 16];
  std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);

  // 4. The instance.
  zodororov_handle model = CreateModel(o);
  if (model == nullptr) {
    if (out != stdout) std::fclose(out);
    return kExitFailure;
  }
  const int horizons = SizesOf(o).HorizonCount;

  // 5. The replay.
  std::fputs(replay_rows::Header(horizons).c_str(), out);

  const bool show_progress = !o.quiet && from_file && ZR_ISATTY(ZR_FILENO(stderr)) &&
                             !(out == stdout && ZR_ISATTY(ZR_FILENO(stdout)));
  Progress progress(show_progress, data.samples.size());
  std::vector<char> row(replay_rows::RowCapacity(horizons));
  size_t done = 0;
  for (const series::Sample& sample : data.samples) {
    const int32_t result = Update(model, sample.time, sample.value, o.use_filter ? 1 : 0);
    ++done;
    if (done % static_cast<size_t>(o.every) == 0) {
      const size_t n =
          replay_rows::FormatRow(row.data(), sample.time, sample.value, result, model, horizons);
      std::fwrite(row.data(), 1, n, out);
    }
    progress.Update(done);
  }
  progress.Finish(done);

  // 6. The CSV must be complete before the learned state may replace the
  // state file: a run whose output failed leaves the old file as it was.
  const bool write_failed = std::fflush(out) != 0 || std::ferror(out) != 0;
  const bool close_failed = out != stdout && std::fclose(out) != 0;
  if (write_failed || close_failed) {
    Fail("writing " + (o.out.empty() ? std::string("standard output") : "'" + o.out + "'") +
         " failed" + (persist ? "; the state file was not saved" : ""));
    if (persist) {
      LeaveUnsaved(model);
    } else {
      DeInit(model);
    }
    return kExitFailure;
  }

  // 7. The learned state goes to the state file, and the library's answer
  // says how that went.
  if (persist) {
    DataFileOp(model, ZODOROROV_MODE_SAVE, 0);
    const TStateOutcome saved = ModelOf(model).LastOutcome();
    if (!saved.Ok()) {
      Fail(saved.Text());
      LeaveUnsaved(model);
      return kExitFailure;
    }
    if (!o.quiet) std::fprintf(stderr, "%s: %s\n", kProgram, saved.Text().c_str());
  }
  // DeInit does not save the same state to the same file again.
  DeInit(model);

  // Say where the rows went when they did not go to the terminal's stdout.
  if (!o.quiet && !o.out.empty()) {
    std::fprintf(stderr, "zodororov-replay: %zu samples replayed, CSV written to %s\n", done,
                 o.out.c_str());
  }
  return kExitOk;
}

}  // namespace

// Where LeaveUnsaved keeps the instance: a global that leak checkers see, with
// external linkage so that the store is not optimised away.
zodororov_handle zodororov_replay_unsaved_model = nullptr;

namespace {
void LeaveUnsaved(zodororov_handle model) { zodororov_replay_unsaved_model = model; }
}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  NoteClamps(options);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFailure;
  }
}
