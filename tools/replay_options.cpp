// The command line of zodororov-replay.
#include "replay_options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "replay_exit.h"
#include "series_reader.h"
#include "zodororov.h"
#include "zodororov_version.h"

namespace replay {

namespace {

// "ProbThreshold" -> "prob-threshold".
std::string Kebab(const char* name) {
  // Each capital except a leading one starts a new part, so neighbouring capitals are split as
  // well: "ABc" becomes "a-bc".
  std::string kebab;
  for (const char* c = name; *c != 0; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      if (c != name) kebab += '-';
      kebab += static_cast<char>(*c - 'A' + 'a');
    } else {
      kebab += *c;
    }
  }
  return kebab;
}

// Option names come from the library's tables, so the parser, the help text and the clamp notices
// spell them alike, and a new table entry brings its option along.
std::string ParamOption(params::TParamIndex i) { return Kebab(params::kSpecs[i].Name); }
std::string SizeOption(params::TSizeIndex i) { return Kebab(params::kSizeSpecs[i].Name); }

std::string Number(double x) {
  char buf[32];
  // 15 digits keep decimal defaults readable: 0.1 prints as "0.1", where 17 digits would give
  // 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return buf;
}

// One option of the help text: "  --name META" in 24 columns, then the text,
// wrapped at 78 columns.
std::string HelpLine(const std::string& option, const std::string& text) {
  std::string line = "  --" + option;
  // "  --every K" has 11 characters and gets 13 blanks. At 22 characters two blanks are left; from
  // 23 on the text moves to a line of its own, so option and text never touch.
  line += line.size() < 23 ? std::string(24 - line.size(), ' ') : "\n" + std::string(24, ' ');
  size_t column = 24;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // A column above 24 means the line already holds a word. At column 70 a word of 7 letters ends
    // at 78 and stays, one of 8 wraps. A word too long for any line is put on a fresh one as it
    // is, without an empty line before it.
    if (column > 24 && column + 1 + word.size() > 78) {
      line += "\n" + std::string(24, ' ');
      column = 24;
    } else if (column > 24) {
      line += ' ';
      ++column;
    }
    line += word;
    column += word.size();
    start = end + 1;
  }
  return line + "\n";
}

std::string SizeHelp(params::TSizeIndex i, int32_t dflt) {
  const TSizeSpec& s = params::kSizeSpecs[i];
  // INT32_MAX as the highest value stands for no upper limit, which reads better as "or more" than
  // as ten digits.
  const std::string range = s.Highest == INT32_MAX ? Number(s.Lowest) + " or more"
                                                   : Number(s.Lowest) + ".." + Number(s.Highest);
  std::string text = std::string(s.Meaning) + ", " + range;
  // The filter window shows the tool's own limit instead of the table's, the same one that
  // CheckTogether enforces.
  if (i == params::kFilterWindow) {
    text = std::string(s.Meaning) + ", " + Number(s.Lowest) + " to " +
           Number(ZODOROROV_MAX_FILTER_WINDOW);
  }
  return HelpLine(SizeOption(i) + " N", text + " (default " + Number(dflt) + ")");
}

std::string ParamHelp(params::TParamIndex i) {
  const TParamSpec& s = params::kSpecs[i];
  std::string range;
  // An integer parameter marks a missing limit with the ends of the 32-bit range, a real one marks
  // a missing upper limit with infinity. Lowest 0 and highest INT32_MAX print as ">= 0"; without a
  // lowest value no range is printed, even if there is a highest.
  const bool no_lowest = !s.IsReal && s.Lowest == INT32_MIN;
  const bool no_highest = s.IsReal ? std::isinf(s.Highest) : s.Highest == INT32_MAX;
  if (!no_lowest && !no_highest) range = Number(s.Lowest) + ".." + Number(s.Highest);
  if (!no_lowest && no_highest) range = ">= " + Number(s.Lowest);
  // SetQAV's one rule across two parameters.
  if (i == params::kLevelStep) range += ", raised to --" + ParamOption(params::kLevelOffset);
  std::string text = s.Meaning;
  if (!range.empty()) text += ", " + range;
  return HelpLine(ParamOption(i) + (s.IsReal ? " X" : " N"), text + " (" + Number(s.Default) + ")");
}

std::string ColumnHelp(size_t type) {
  std::string line = "  hn_" + params::OutputName(type);
  // The same 24 columns as HelpLine, but the meaning is not wrapped, so a table text has to fit
  // its line.
  line += line.size() < 23 ? std::string(24 - line.size(), ' ') : "\n" + std::string(24, ' ');
  return line + params::kOutputSpecs[type].Meaning + "\n";
}

std::string Usage() {
  // The size defaults in the help are read from a default-constructed Options, so they follow a
  // change there; the parameter defaults come from the table instead.
  const Options defaults;
  std::string text = R"(Usage: zodororov-replay [OPTIONS] [INPUT]

Feeds a time series through one model instance and writes, for every sample,
the Update result and the outputs of every horizon as CSV.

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
  --restamp SECONDS     stamp sample i at i x SECONDS (a series stamped before
                        1970, which no cell can arm on, or by row)
  --time-offset SECONDS add SECONDS to every time stamp
  --quiet               no progress bar (it is shown only when standard error
                        is a terminal and INPUT is a file)

Instance (Init); sizes out of range are clamped, and the tool says so:
  --value-unit X        unit of the values; thresholds are multiples of it,
                        must exceed 1e-9 (default 1)
)";
  params::ForEachSize(defaults.sizes,
                      [&](params::TSizeIndex i, int32_t dflt) { text += SizeHelp(i, dflt); });
  text += R"(  --state-dir DIR       keep the learned state in DIR: loaded at the start,
                        saved at the end (default: no state file); the tool
                        says which file it loaded and saved, and a state
                        file it cannot read, replace or save is an error
  --reset-on-load       zero histories and arming values when loading

Tuning (SetQAV); values out of range are clamped, and the tool says so:
)";
  for (size_t i = 0; i < params::kCount; ++i)
    text += ParamHelp(static_cast<params::TParamIndex>(i));
  text += R"(
Update:
  --filter              learn from the running median instead of the raw value

Live (see docs/replay.md):
  --follow              read INPUT as it grows (a file as "tail -F" follows it,
                        through rotation and truncation, or standard input
                        until it ends) and write each row as soon as its
                        sample is learned; --out is appended to (a restart
                        first cuts it back to the rows of the checkpoint it
                        resumes from, when the record names it). Ends at the
                        end of standard input or on SIGINT, SIGTERM or SIGHUP,
                        after a final save and a summary. With --state-dir a
                        restart skips the rows the state file already holds,
                        by its follow record (STATE.follow), which names the
                        state file's bytes; a run whose state file holds
                        learned samples that no record places in the input
                        is refused, naming the two ways forward:
  --resume-after TIME   with --follow: take the rows at or before TIME as
                        learned, whatever the record says
  --from-start          with --follow: learn every row of the input into the
                        state file, whatever the record says
  --checkpoint-every N  with --follow: save the state every N samples
  --checkpoint-seconds S
                        with --follow: save the state S seconds after the
                        last save when something new was learned

  -h, --help            show this help and exit
  --version             show the version and exit

Output columns: time (seconds, as passed to Update), value, update (the Update
result), then for each horizon n = 1..H, in this order:
)";
  for (size_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) text += ColumnHelp(type);
  return text + R"(Numbers are written so that they read back to the same double.

Exit status: 0 on success, 1 on bad input, a failed read or write, or a state
file that cannot be read or saved (a run that stops on bad input or a failed
CSV write does not touch the state file), 2 on a bad command line. With
--follow, a run ended by a signal after saving everything exits with 128 plus
the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP), and a
run whose last save failed exits with 1.
)";
}

bool ParseDouble(std::string_view text, double* value) {
  // The reader's reason is dropped, because the callers word the refusal themselves and name the
  // option.
  std::string why;
  // The comma is not a decimal point on the command line.
  if (text.find(',') != std::string_view::npos) return false;
  return series::ParseValue(text, false, value, &why);
}

bool ParseInt32(std::string_view text, int32_t* value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a minus sign but no plus sign, so "+5" is accepted by stepping over the sign.
  // A lone "+" leaves nothing and is refused.
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, *value);
  // Both tests are needed: "12x" converts without an error but stops at the x, and 3000000000 is
  // consumed whole but out of range. For "12x" the value already holds 12, so it must not be used
  // after a refusal.
  return ec == std::errc() && ptr == last;
}

// Reports a value that the library will clamp, with the value it will use.
void NoteClamp(const std::string& option, double given, double used) {
  if (given == used) return;
  char buf[160];
  // 17 digits keep two different doubles apart in the message, even where the clamped value is
  // very close to the given one.
  std::snprintf(buf, sizeof buf, "--%s %.17g is out of range; the library uses %.17g",
                option.c_str(), given, used);
  // Fail only prints, so this is a notice and the run goes on with the clamped value.
  Fail(buf);
}

}  // namespace

// Prints and returns; ending the run is up to the caller, which returns the exit status itself.
void Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

void NoteClamps(const Options& o) {
  // Nothing in o is changed here. The library's own Clamped makes a second set, and each field
  // that differs between the two is reported.
  const TSizes sizes = TSizes::Clamped(o.sizes);
  params::ForEachSize(o.sizes, [&](params::TSizeIndex i, const int32_t& given) {
    const int32_t* used = nullptr;
    // Walks the clamped set to find the field with the same index. Both walks go over the same
    // table, so the pointer is set before it is read.
    params::ForEachSize(sizes, [&](params::TSizeIndex j, const int32_t& u) {
      if (j == i) used = &u;
    });
    NoteClamp(SizeOption(i), given, *used);
  });
  const TParams params = TParams::Clamped(o.params);
  // Parameters are of two types, hence the generic callbacks; a double holds each 32-bit integer
  // exactly, so comparing as doubles reports no false difference.
  params::ForEachParam(o.params, [&](params::TParamIndex i, const auto& given) {
    double used = 0;
    params::ForEachParam(params, [&](params::TParamIndex j, const auto& u) {
      if (j == i) used = u;
    });
    NoteClamp(ParamOption(i), given, used);
  });
}

namespace {

// An option that takes a value: its name, what it says when the value is
// missing, and what stores the value, answering "" or why it refuses it.
struct ValueOption {
  // Without the leading "--", as TakeOption compares it.
  std::string name;
  std::function<std::string(const std::string& value)> store;
  std::string missing = "a value";
};

// What stores each kind of value: function objects rather than lambdas, as
// clang names a lambda's type in the debug information by the whole path of
// its source, which no prefix map reaches (the release archives hold no
// path of the build machine).
struct StoreReal {
  std::string name;
  // Points into the caller's Options, which therefore have to outlive the option table. The same
  // holds for the other Store types.
  double* target;
  std::string operator()(const std::string& value) const {
    return ParseDouble(value, target) ? std::string()
                                      : "--" + name + ": '" + value + "' is not a finite number";
  }
};

struct StoreInt {
  std::string name;
  int32_t* target;
  std::string operator()(const std::string& value) const {
    return ParseInt32(value, target) ? std::string()
                                     : "--" + name + ": '" + value + "' is not a 32-bit integer";
  }
};

struct StoreText {
  std::string name;
  std::string* target;
  std::string operator()(const std::string& value) const {
    // An empty text is refused since an empty field means "not given" elsewhere: "--state-dir="
    // would otherwise silently run without a state file.
    if (value.empty()) return "--" + name + " needs a non-empty value";
    *target = value;
    return std::string();
  }
};

ValueOption RealOption(const std::string& name, double* target) {
  return {name, StoreReal{name, target}};
}

ValueOption IntOption(const std::string& name, int32_t* target) {
  return {name, StoreInt{name, target}};
}

ValueOption TextOption(const std::string& name, std::string* target) {
  return {name, StoreText{name, target}};
}

// Every option that takes a value, storing into o: the value unit, a real or
// an integer option per size and parameter of the tables, then the rest.
std::vector<ValueOption> ValueOptions(Options* o) {
  std::vector<ValueOption> options = {RealOption("value-unit", &o->value_unit)};
  // The callback gets a reference to the field inside *o, so the stored address stays valid after
  // the walk ends.
  params::ForEachSize(o->sizes, [&](params::TSizeIndex i, int32_t& size) {
    options.push_back(IntOption(SizeOption(i), &size));
  });
  params::ForEachParam(o->params, [&](params::TParamIndex i, auto& field) {
    // The type of the field picks the parser. The choice has to be made at compile time, because
    // the branch not taken would pass a pointer of the wrong type.
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, double>) {
      options.push_back(RealOption(ParamOption(i), &field));
    } else {
      options.push_back(IntOption(ParamOption(i), &field));
    }
  });
  options.push_back(TextOption("state-dir", &o->state_dir));
  options.push_back(TextOption("out", &o->out));
  options.push_back(TextOption("columns", &o->columns));
  // Below 1 is refused because 0 means no restamping: CheckTogether takes only a value above 0 as
  // given.
  options.push_back({"restamp", [o](const std::string& value) {
                       return ParseInt32(value, &o->restamp) && o->restamp >= 1
                                  ? std::string()
                                  : "--restamp: '" + value +
                                        "' is not a whole number of seconds of 1 or more";
                     }});
  // Negative offsets are allowed, so -3600 moves the stamps back an hour; 0 is the same as leaving
  // the option out.
  options.push_back({"time-offset", [o](const std::string& value) {
                       return ParseInt32(value, &o->time_offset)
                                  ? std::string()
                                  : "--time-offset: '" + value +
                                        "' is not a whole number of seconds in 32 bits";
                     }});
  options.push_back({"every", [o](const std::string& value) {
                       int32_t every = 0;
                       // The follow loop takes a remainder by this number, so a 0 let through here
                       // would divide by zero. The local variable keeps a refused number out of
                       // o->every.
                       if (!ParseInt32(value, &every) || every < 1)
                         return "--every: '" + value + "' is not a whole number of 1 or more";
                       o->every = every;
                       return std::string();
                     }});
  options.push_back({"resume-after",
                     [o](const std::string& value) {
                       std::string why;
                       if (!series::ParseTimeStamp(value, &o->resume_after, &why))
                         return "--resume-after: '" + value + "': " + why;
                       // The time alone cannot show whether the option was given, so a flag of its
                       // own records it; CheckTogether and the follow engine's settings test the
                       // flag.
                       o->resume_after_set = true;
                       return std::string();
                     },
                     "a time"});
  // At least 1, because 0 is how CheckTogether recognises that no checkpoint interval was asked
  // for.
  options.push_back({"checkpoint-every", [o](const std::string& value) {
                       return ParseInt32(value, &o->checkpoint_every) && o->checkpoint_every >= 1
                                  ? std::string()
                                  : "--checkpoint-every: '" + value +
                                        "' is not a whole number of 1 or more";
                     }});
  options.push_back({"checkpoint-seconds", [o](const std::string& value) {
                       // 0 is refused for the same reason as with the sample count; the upper
                       // limit of 1000000 seconds is about eleven and a half days.
                       return ParseDouble(value, &o->checkpoint_seconds) &&
                                      o->checkpoint_seconds > 0 && o->checkpoint_seconds <= 1e6
                                  ? std::string()
                                  : "--checkpoint-seconds: '" + value +
                                        "' is not a number of seconds above 0 (at most 1000000)";
                     }});
  return options;
}

struct FlagOption {
  const char* name;
  bool* target;
};

// "help" and "version" are absent here because they end the parsing instead of setting a field;
// TakeOption and TakeFlag know them by name.
std::vector<FlagOption> FlagOptions(Options* o) {
  return {{"reset-on-load", &o->reset_on_load},
          {"filter", &o->use_filter},
          {"quiet", &o->quiet},
          {"skip-bad", &o->skip_bad},
          {"follow", &o->follow},
          {"from-start", &o->from_start}};
}

// The command line, one argument after another.
class CommandLine {
 public:
  // Both tables point into *o, so each accepted argument is stored at once. Nothing is rolled back
  // when a later one is refused, and the options are then not fit for use.
  CommandLine(int argc, char** argv, Options* o)
      : argc_(argc), argv_(argv), o_(o), values_(ValueOptions(o)), flags_(FlagOptions(o)) {}

  // -1 once every argument is taken, else the exit code (after --help or
  // --version, or a message for a bad argument).
  int Parse() {
    // Starts at 1 to pass over the program name. The index is a member because TakeOption moves it
    // on when a value is an argument of its own.
    for (i_ = 1; i_ < argc_; ++i_) {
      std::string arg = argv_[i_];
      if (arg == "-h" && !only_positional_) arg = "--help";
      int code = -1;
      // "-" is standard input and goes to TakeInput, as does "-x", which is refused there.
      // "--out=a" goes on as "out=a". After a bare "--" this first test catches everything, so a
      // file may be called "--out".
      if (only_positional_ || arg == "-" || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
        code = TakeInput(arg);
      } else if (arg == "--") {
        only_positional_ = true;
      } else {
        code = TakeOption(arg.substr(2));
      }
      // 0 has to end the parsing too, since it is the status after --help; only -1 means that the
      // next argument is due.
      if (code >= 0) return code;
    }
    return -1;
  }

 private:
  int TakeInput(const std::string& arg) {
    if (arg.size() > 1 && arg[0] == '-' && !only_positional_) {
      Fail("unknown option '" + arg + "' (see --help)");
      return kExitUsage;
    }
    // A flag rather than a test for an empty name, because an empty argument counts as an input as
    // well.
    if (have_input_) {
      Fail("more than one input file given: '" + o_->input + "' and '" + arg + "'");
      return kExitUsage;
    }
    o_->input = arg;
    have_input_ = true;
    return -1;
  }

  // "name" or "name=value", without the leading "--".
  int TakeOption(std::string name) {
    std::string value;
    // Splits at the first "=", so the value may hold more of them: "--out=a=b" gives the name
    // "out" and the value "a=b".
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Flags are settled before the options with a value, so "--quiet=1" is refused instead of
    // having its value ignored.
    if (name == "help" || name == "version" || IsFlag(name)) {
      if (has_value) {
        Fail("--" + name + " takes no value");
        return kExitUsage;
      }
      return TakeFlag(name);
    }
    // A repeated option simply stores again, so the last one counts: "--every 2 --every 5" leaves
    // 5.
    for (const ValueOption& option : values_) {
      if (name != option.name) continue;
      // The value follows "=" or is the next argument; a next argument that
      // is itself an option means the value is missing.
      if (!has_value) {
        // Only a double dash counts as an option here, so "--time-offset -60" works. A value that
        // itself starts with "--" has to be joined with "=".
        if (i_ + 1 >= argc_ || std::strncmp(argv_[i_ + 1], "--", 2) == 0) {
          Fail("--" + name + " needs " + option.missing);
          return kExitUsage;
        }
        // Moves the index over the value, or Parse would take it as the input file next.
        value = argv_[++i_];
      }
      const std::string refused = option.store(value);
      if (refused.empty()) return -1;
      Fail(refused);
      return kExitUsage;
    }
    Fail("unknown option '--" + name + "' (see --help)");
    return kExitUsage;
  }

  bool IsFlag(const std::string& name) const {
    for (const FlagOption& f : flags_) {
      if (name == f.name) return true;
    }
    return false;
  }

  int TakeFlag(const std::string& name) {
    if (name == "help") {
      // Arguments after --help or --version are not looked at, while a bad one before them has
      // already ended the parsing.
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    }
    if (name == "version") {
      std::printf("%s %s\n", kProgram, ZODOROROV_VERSION);
      return kExitOk;
    }
    for (const FlagOption& f : flags_) {
      // Flags can only be switched on, so giving one twice changes nothing.
      if (name == f.name) *f.target = true;
    }
    return -1;
  }

  int argc_;
  char** argv_;
  Options* o_;
  const std::vector<ValueOption> values_;
  const std::vector<FlagOption> flags_;
  int i_ = 1;
  bool have_input_ = false;
  // Set by a bare "--" and not cleared again: from there on each argument is an input name.
  bool only_positional_ = false;
};

// What no single option can say alone: the limits of the values and the
// options that need or exclude others.
int CheckTogether(const Options& o) {
  // The chain stops at the first broken rule, so one message is printed even if several apply, and
  // the order of the tests decides which.
  std::string refused;
  const bool checkpoints = o.checkpoint_every > 0 || o.checkpoint_seconds > 0;
  // Only a scratch target for testing --columns. EngineSettings parses the same text again and can
  // leave its result unchecked because of this test.
  series::ReadOptions columns;
  if (o.sizes.FilterWindow > ZODOROROV_MAX_FILTER_WINDOW) {
    refused = "--filter-window " + std::to_string(o.sizes.FilterWindow) + " is above " +
              std::to_string(ZODOROROV_MAX_FILTER_WINDOW) +
              ": the median filter would need gigabytes and seconds for its first sample";
  } else if (!(o.value_unit > ZODOROROV_EPSILON)) {
    refused = "--value-unit must exceed 1e-9: the library builds no model for a smaller unit";
  } else if (!o.follow && checkpoints) {
    refused = "--checkpoint-every and --checkpoint-seconds need --follow";
  } else if (o.follow && o.state_dir.empty() && checkpoints) {
    refused =
        "--checkpoint-every and --checkpoint-seconds need --state-dir: they save the state file";
  } else if ((o.from_start || o.resume_after_set) && (!o.follow || o.state_dir.empty())) {
    refused =
        "--from-start and --resume-after need --follow and --state-dir: they say where a follow "
        "run into a state file starts";
  } else if (o.from_start && o.resume_after_set) {
    refused = "--from-start and --resume-after cannot be used together";
  } else if (o.follow && (o.restamp > 0 || o.time_offset != 0)) {
    refused =
        "--restamp and --time-offset cannot be used with --follow: a followed file is learned "
        "with its own time stamps";
  } else if (o.follow && o.reset_on_load) {
    refused =
        "--reset-on-load cannot be used with --follow: a restart must continue the learned "
        "state exactly";
  } else if (!series::ParseColumns(o.columns, &columns)) {
    refused =
        "--columns: expected two columns as T,V (e.g. 1,5 or Date,Close), got '" + o.columns + "'";
  }
  if (refused.empty()) return -1;
  Fail(refused);
  return kExitUsage;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* o) {
  // The combinations are checked only when all arguments were taken, so "--from-start --help"
  // prints the help and returns 0 instead of complaining. A result of -1 tells the caller to go on
  // with the run.
  const int code = CommandLine(argc, argv, o).Parse();
  return code >= 0 ? code : CheckTogether(*o);
}

}  // namespace replay
