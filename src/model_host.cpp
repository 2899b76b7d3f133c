/*
 * Gives hosts a model's digest, its learned state and a choice of how it ends. The digest and End
 * functions do their work inside Guarded, which turns an exception into a fallback result. Both
 * End functions delete the model, so its handle is dead afterwards.
 */
#include "model_host.h"

#include <cerrno>

#include "QAVAccess.h"
#include "statefile.h"

namespace host {

bool StateDigest(zodororov_handle handle, uint64_t* digest) {
  const TQAV& model = ModelOf(handle);
  return Guarded(false,
                 [&] { return ::StateDigest(model.Sizes(), TQAVAccess::State(model), digest); });
}

bool FreshStateDigest(zodororov_handle handle, uint64_t* digest) {
  const TQAV& model = ModelOf(handle);
  return Guarded(false, [&] {
    // Built inside the guard, so an exception from the constructor also returns false.
    const TQAV fresh(model.ValueUnit(), model.Sizes(), 0, 0, std::string());
    return ::StateDigest(fresh.Sizes(), TQAVAccess::State(fresh), digest);
  });
}

void EndUnsaved(zodororov_handle handle) {
  if (handle == nullptr) return;
  Guarded(0, [&] {
    TQAV* model = &ModelOf(handle);
    // Must come before the delete, because the destructor saves to the model's state file.
    TQAVAccess::UseStateFile(*model, std::string());
    delete model;
    return 0;
  });
}

TStateOutcome EndSaved(zodororov_handle handle) {
  TStateOutcome unsaved;
  unsaved.kind = TStateOutcome::Kind::kUnsaved;
  // Returned if SaveAtExit throws; the delete below still runs.
  unsaved.failure = platform::Failure{platform::Why::kSystem, ENOMEM};
  TQAV* model = &ModelOf(handle);
  const TStateOutcome saved = Guarded(unsaved, [&] { return model->SaveAtExit(); });
  // Saved already: the destructor's save does nothing.
  Guarded(0, [&] {
    delete model;
    return 0;
  });
  return saved;
}

const TLearned& LearnedOf(const TQAV& model) { return TQAVAccess::State(model); }
const TScratch& ScratchOf(const TQAV& model) { return TQAVAccess::Scratch(model); }
const TMedFilter& FilterOf(const TQAV& model) { return *TQAVAccess::FilterOf(model); }

WritableState RewriteState(TQAV& model) {
  // Marked as changed before the writes: both marks are read only at the
  // model's next use.
  TLearned* learned = nullptr;
  // Pointers carry the references out of the callback; they hold only while the model lives.
  TScratch* scratch = nullptr;
  TQAVAccess::Edit(model, [&](TLearned& l, TScratch& s) {
    learned = &l;
    scratch = &s;
  });
  return WritableState{*learned, *scratch, TQAVAccess::Filter(model)};
}

}  // namespace host
