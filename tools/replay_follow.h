// zodororov-replay --follow: the live loop. Reads the input as it grows, answers
// every sample with its row at once, saves the state at checkpoints and resumes
// after a restart exactly where the state file ends, so that no sample is
// learned twice or lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "series_reader.h"
#include "zodororov.h"

namespace replay_follow {

struct Settings {
  std::string input;  // a file, or "-" for standard input
  std::string out;    // empty: standard output; a file is appended to
  series::ReadOptions read;
  long every = 1;  // a row for every K-th sample learned, counted over restarts
  bool quiet = false;
  bool use_filter = false;
  int32_t horizons = 1;       // H, as Init clamps it
  int32_t filter_window = 2;  // as Init clamps it
  long checkpoint_every = 0;       // samples; 0: none
  double checkpoint_seconds = 0;   // 0: none
  // The state file, looked at and found usable by the replay tool's checks;
  // empty without persistence.
  std::string state_path;
  bool state_exists = false;    // there is a state file
  bool state_loadable = false;  // it exists and holds these sizes
  std::string sizes;            // "H N L P W", which the follow file must repeat
  // The replay tool's own steps: the instance with its parameters set (null,
  // already reported, when that failed), what its first load did, why the
  // last save failed, and how an instance is left so that no save at its end
  // replaces the file.
  std::function<zodororov_handle()> create_model;
  // True when that instance's load at creation took the state file whole, or
  // found nothing to load (the library's outcome, as the tool reads it).
  std::function<bool()> loaded_whole;
  std::function<std::string()> save_failure;
  std::function<void(zodororov_handle)> leave_unsaved;
};

// Runs until standard input ends or a stop signal arrives. Returns the exit
// status: 0 at the end of standard input with everything saved, 128 plus the
// signal's number when a stop signal ended a run that saved everything, 1 when
// anything failed (the last save among them).
int Run(const Settings& settings);

// The follow file beside a state file: what the state file alone cannot say.
std::string FollowFilePath(const std::string& state_path);

}  // namespace replay_follow
