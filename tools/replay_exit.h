// The exit status of zodororov-replay.
#pragma once

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // bad input, unreadable file, failed write or save
constexpr int kExitUsage = 2;    // bad command line
