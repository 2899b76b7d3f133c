// The state checks of zodororov-replay: the files of a run, the state
// directory and file before any work, and what the load at creation did. The
// library decides each (statefile.h); these say it the tool's way.
#pragma once

#include <string>

#include "QAV.h"
#include "replay_options.h"
#include "stateoutcome.h"
#include "zodororov.h"

namespace replay {

// The sizes of the instance, clamped as Init clamps them, with its pattern count.
TSizes SizesOf(const Options& o);

// False, with the reason said, when two files of the run are the same: the
// CSV written, the input and the state file (state_path, empty without one).
bool CheckDistinctFiles(const Options& o, const std::string& state_path);

// False, with the reason said, when the state directory cannot be used or the
// state file could not be replaced at the end; makes a missing directory.
bool CheckState(const Options& o, const std::string& state_path);

// Says what the load at creation did; false when the run may not go on (the
// file could not be read, or a damaged one could not be kept aside).
bool ReportLoad(const TStateOutcome& loaded, bool quiet);

// The instance with its parameters set, its load reported; null, with the
// reason said, when the library could not make one or the run may not go on.
zodororov_handle CreateModel(const Options& o);

// The state file of the run: its path as the system names it, empty without
// --state-dir.
std::string StatePath(const Options& o);

}  // namespace replay
