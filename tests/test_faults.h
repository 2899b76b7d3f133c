// Fault injection for the tests: while a FileFaults or AllocFaults lives (or
// until its Stop), the library's file operations or array allocations are
// counted and the chosen ones fail. One of each at a time.
#pragma once

#include <cstddef>
#include <optional>

#include "platform.h"
#include "vectors.h"

namespace testfaults {

class FileFaults {
 public:
  // With k = kEvery, every operation of the kind fails.
  static constexpr int kEvery = -1;

  // The k-th file operation (counting from 1) of kind `op`, or of any kind
  // when none is given, fails; k = 0 only counts.
  explicit FileFaults(int k, std::optional<platform::FileOp> op = std::nullopt) {
    plan_ = Plan{k, op, 0, 0, platform::FileOp::Open};
    platform::SetFaultHook(Hook);
  }
  ~FileFaults() { Stop(); }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // Ends the faults early; the counts stay readable.
  void Stop() { platform::SetFaultHook(nullptr); }

  // Operations of the counted kind so far, faults injected, and the kind of
  // the last operation that failed.
  int seen() const { return plan_.seen; }
  int injected() const { return plan_.injected; }
  platform::FileOp failed_op() const { return plan_.failed_op; }

 private:
  struct Plan {
    int k;
    std::optional<platform::FileOp> op;
    int seen, injected;
    platform::FileOp failed_op;
  };
  static bool Hook(platform::FileOp op) {
    if (plan_.op && *plan_.op != op) return false;
    ++plan_.seen;
    if (plan_.k != kEvery && plan_.seen != plan_.k) return false;
    ++plan_.injected;
    plan_.failed_op = op;
    return true;
  }
  static inline Plan plan_{};
};

class AllocFaults {
 public:
  // The k-th array allocation (counting from 1) fails; k = 0 only counts.
  explicit AllocFaults(int k) {
    k_ = k;
    seen_ = 0;
    storage::SetAllocFailHook(Hook);
  }
  ~AllocFaults() { Stop(); }
  AllocFaults(const AllocFaults&) = delete;
  AllocFaults& operator=(const AllocFaults&) = delete;

  // Ends the faults early; the count stays readable.
  void Stop() { storage::SetAllocFailHook(nullptr); }

  int seen() const { return seen_; }

 private:
  static bool Hook(size_t) { return ++seen_ == k_; }
  static inline int k_ = 0;
  static inline int seen_ = 0;
};

}  // namespace testfaults
