// zodororov-replay --follow: the live loop. Reads the input as it grows and
// answers every sample with its row at once; the follow engine
// (follow_engine.h) decides what is learned, saves the checkpoints and makes
// a restart go on exactly where the state file ends.
#pragma once

#include "replay_options.h"

namespace replay_follow {

// Runs until standard input ends or a stop signal arrives. Returns the exit
// status: 0 at the end of standard input with everything saved, 128 plus the
// signal's number when a stop signal ended a run that saved everything, 1 when
// anything failed (the last save among them).
int Run(const replay::Options& o);

}  // namespace replay_follow
