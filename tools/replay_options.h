// The command line of zodororov-replay: what it asks for, parsed and checked,
// and the help text. The sizes and the tuning parameters come from the
// library's tables (params.h), so each has its option, range, default and
// meaning without a list of its own here.
#pragma once

#include <cstdint>
#include <string>

#include "QAV.h"
#include "params.h"

namespace replay {

constexpr const char* kProgram = "zodororov-replay";

struct Options {
  // Init
  double value_unit = 1.0;
  TSizes sizes = TSizes::Defaults();
  bool reset_on_load = false;
  std::string state_dir;  // empty: no persistence
  // SetQAV
  TParams params = TParams::Defaults();
  // Update
  bool use_filter = false;
  // The tool
  std::string input;  // empty or "-": standard input
  std::string out;    // empty: standard output
  std::string columns;
  long every = 1;
  // Above 0: sample i is stamped i x restamp seconds; then time_offset added.
  int32_t restamp = 0;
  int32_t time_offset = 0;
  bool quiet = false;
  bool skip_bad = false;
  // Follow mode
  bool follow = false;
  int32_t checkpoint_every = 0;
  double checkpoint_seconds = 0;
  // Where a follow run starts when no follow record matches the state file.
  bool from_start = false;
  bool resume_after_set = false;
  int64_t resume_after = 0;
};

// "zodororov-replay: <message>" on standard error.
void Fail(const std::string& message);

// Parses the command line into o. Returns -1 to go on, else the exit code
// (after --help or --version, or a message for a bad command line).
int ParseOptions(int argc, char** argv, Options* o);

// Says which sizes and parameters the library will clamp, and to what.
void NoteClamps(const Options& o);

}  // namespace replay
