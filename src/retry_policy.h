// How the Windows platform layer waits out another process's hold on a file
// (a save replacing it, a reader with it open): which failures are worth
// another try, and the pauses between tries. Pure, so that a native test can
// drive it; platform_win32.cpp runs it with the system's clock and errors.
#pragma once

#include <cstdint>

namespace platform::retry {

// The Win32 error codes of a moment's contention (ERROR_SHARING_VIOLATION,
// ERROR_ACCESS_DENIED, ERROR_LOCK_VIOLATION); platform_win32.cpp checks them
// against the system's headers.
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kLockViolation = 33;

inline bool IsContention(uint32_t error) {
  return error == kSharingViolation || error == kAccessDenied || error == kLockViolation;
}

// Tries go on for this long after the first one.
constexpr uint64_t kPatienceMs = 2000;
// The first pause; each next one doubles it, up to the first at or above kLongestPauseMs.
constexpr uint32_t kFirstPauseMs = 1;
constexpr uint32_t kLongestPauseMs = 50;

// The retries of one operation, from the time of its first try.
class Retries {
 public:
  explicit Retries(uint64_t start_ms) : deadline_ms_(start_ms + kPatienceMs) {}

  // After a try that failed with `error` at now_ms: the pause before the next
  // try, or 0 when there is to be none.
  uint32_t After(uint32_t error, uint64_t now_ms) {
    if (!IsContention(error) || now_ms >= deadline_ms_) return 0;
    const uint32_t pause = pause_ms_;
    if (pause_ms_ < kLongestPauseMs) pause_ms_ *= 2;
    return pause;
  }

 private:
  uint64_t deadline_ms_;
  uint32_t pause_ms_ = kFirstPauseMs;
};

}  // namespace platform::retry
