// What the project's own hosts (the replay tool, its follow engine, the
// Python binding) need of an instance beyond the six exports: the model
// behind a handle, the guarded call the exports make, what its loads and
// saves did, the digest of the state it would save, an end with or without
// the save at destruction, and the state a copy of the instance carries. White-box hosts link the core; nothing here is exported.
#pragma once

#include <cstdint>

#include "QAV.h"
#include "cMedFilter.h"
#include "platform.h"
#include "stateoutcome.h"
#include "zodororov.h"

namespace host {

inline TQAV& ModelOf(zodororov_handle handle) { return *reinterpret_cast<TQAV*>(handle); }
inline zodororov_handle HandleOf(TQAV& model) {
  return reinterpret_cast<zodororov_handle>(&model);
}

// Runs call() in the library's floating-point environment; an exception
// (memory exhausted) ends it with `failed` instead of reaching the caller.
template <class R, class F>
R Guarded(R failed, F&& call) noexcept {
  platform::FpEnvGuard fp_env;
  try {
    return call();
  } catch (...) {
    return failed;
  }
}

// What the load at creation did, and the latest load or save.
inline const TStateOutcome& LoadOutcome(zodororov_handle handle) {
  return ModelOf(handle).LoadOutcome();
}
inline TStateOutcome LastOutcome(zodororov_handle handle) { return ModelOf(handle).LastOutcome(); }

// The digest of the bytes a save of the instance's state would write now;
// false when memory ran out.
bool StateDigest(zodororov_handle handle, uint64_t* digest);

// The digest of the state file that a fresh instance of these sizes writes.
bool FreshStateDigest(zodororov_handle handle, uint64_t* digest);

// Frees the instance without the save at its end: the state file stays as
// the last load or save left it.
void EndUnsaved(zodororov_handle handle);

// Frees the instance after the save at its end, as DeInit does, and returns
// what that save did (unsaved for want of memory when it could not run).
TStateOutcome EndSaved(zodororov_handle handle);

// Everything the update step carries from one sample to the next, for a host
// that copies an instance exactly (Python's pickling): the learned arrays
// (more than the state file holds, and to the bit), the per-sample ones and
// the median filter's window.
const TLearned& LearnedOf(const TQAV& model);
const TScratch& ScratchOf(const TQAV& model);
const TMedFilter& FilterOf(const TQAV& model);

// The same, to write a copy into: the model builds what it derives from them
// afresh before it next uses them.
struct WritableState {
  TLearned& learned;
  TScratch& scratch;
  TMedFilter& filter;
};
WritableState RewriteState(TQAV& model);

}  // namespace host
