// What follow mode needs from the system: a stop request by signal, an input
// that is read while it grows, and a small file written durably. One
// implementation per platform (follow_io_posix.cpp, follow_io_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace follow_io {

// From now on SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and
// closing the console) only ask the process to stop: StopSignal tells, and a
// wait in FollowedInput::Read returns at once. A write to a closed pipe is an
// error of that write, not the end of the process.
void CatchStopSignals();

// The signal that asked the process to stop (its number), or 0.
int StopSignal();

// "SIGTERM" for a number StopSignal gave.
const char* SignalName(int signal);

// An input read as it grows: standard input ("-") until its end, or a file
// that is followed as it is appended to, renamed away and replaced (rotated)
// or truncated, as "tail -F" follows it. A file that does not exist yet is
// waited for.
class FollowedInput {
 public:
  enum class Status {
    kData,      // *got bytes were read
    kIdle,      // nothing new within the wait
    kRestart,   // the file was replaced or truncated: what follows is read from
                // its start, and *note says what happened
    kEnd,       // standard input ended
    kStopped,   // a stop signal arrived
    kError,     // *note says why
  };

  FollowedInput();
  ~FollowedInput();
  FollowedInput(const FollowedInput&) = delete;
  FollowedInput& operator=(const FollowedInput&) = delete;

  // "-" for standard input. False with *why when the input cannot be followed
  // at all (a directory, no way to watch it).
  bool Open(const std::string& path, std::string* why);

  // Reads what is there, at most capacity bytes; when nothing is, waits up to
  // wait_ms milliseconds for more (or for a stop signal).
  Status Read(char* buf, size_t capacity, size_t* got, int wait_ms, std::string* note);

  struct State;  // the platform's own

 private:
  State* state_;
};

// Writes text to path so that either the whole new file or the previous one is
// there after a crash at any moment: through a temporary file beside it, flushed
// to the device and renamed over path. One writer per path at a time. False
// with *why (the system's reason).
bool WriteFileDurably(const std::string& path, const std::string& text, std::string* why);

// Renames from over to, durably. False with *why.
bool RenameDurably(const std::string& from, const std::string& to, std::string* why);

// An exclusive lock on a file (made when missing), held while this object
// lives and released when the process ends, however it ends: so that two
// runs never follow into one state file at once.
class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  // False with *why when another process holds the lock (*held_elsewhere
  // true) or the file cannot be made.
  bool Acquire(const std::string& path, bool* held_elsewhere, std::string* why);

 private:
  intptr_t handle_ = -1;
};

// Cuts the open file f to its first size bytes and leaves f at its end;
// false with *why.
bool Truncate(std::FILE* f, uint64_t size, std::string* why);

// The whole content of a small file; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* text);

// Milliseconds on a clock that never goes back.
int64_t NowMs();

}  // namespace follow_io
