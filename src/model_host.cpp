#include "model_host.h"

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
    const TQAV fresh(model.ValueUnit(), model.Sizes(), 0, 0, std::string());
    return ::StateDigest(fresh.Sizes(), TQAVAccess::State(fresh), digest);
  });
}

void EndUnsaved(zodororov_handle handle) {
  if (handle == nullptr) return;
  Guarded(0, [&] {
    TQAV* model = &ModelOf(handle);
    TQAVAccess::UseStateFile(*model, std::string());
    delete model;
    return 0;
  });
}

}  // namespace host
