// The six exports: thin shells over TQAV. Each that computes runs in a known
// floating-point environment, and none lets an exception reach the host.
#include "zodororov.h"

#include <string>
#include <type_traits>

#include "QAV.h"
#include "export_attrs.h"
#include "model_host.h"
#include "platform.h"

namespace {

TQAV* Model(zodororov_handle handle) { return &host::ModelOf(handle); }

}  // namespace

// Each export answers a null handle as an instance without storage would
// answer: a host that lost its handle (Init out of memory, a field never set)
// gets a code it already handles instead of a crash that takes its process
// down. A handle that is not null is still taken on trust.
extern "C" {

ZODOROROV_ENTRY
ZODOROROV_API zodororov_handle ZODOROROV_CALL Init(double ValueUnit, int32_t HorizonCount,
                                                   int32_t LevelCount, int32_t PatternLength,
                                                   int32_t ResetOnLoad, int32_t FilterWindow,
                                                   int32_t PersistFlag, const char* DataDir) {
  // Memory exhausted while building: what was built is freed, the host gets no handle.
  return host::Guarded(zodororov_handle{nullptr}, [&] {
    const std::string dir = DataDir != nullptr ? DataDir : "";
    const TSizes sizes{HorizonCount, LevelCount, PatternLength, FilterWindow};
    return host::HandleOf(*new TQAV(ValueUnit, sizes, ResetOnLoad, PersistFlag, dir));
  });
}

ZODOROROV_ENTRY
ZODOROROV_API void ZODOROROV_CALL DeInit(zodororov_handle handle) {
  if (handle == nullptr) return;
  platform::FpEnvGuard fp_env;
  delete Model(handle);
}

// SetQAV's arguments are the table's entries, one each, in its order: the
// header spells them out for the host's reader, and here they are expanded
// from the table, so that the two must agree or this does not compile.
#define ZODOROROV_SETQAV_PARAMETER(name, type, dflt, lowest, highest, meaning) , type name
using TSetQAVOfTable =
    int32_t(ZODOROROV_CALL*)(zodororov_handle ZODOROROV_PARAMETERS(ZODOROROV_SETQAV_PARAMETER));
static_assert(std::is_same_v<decltype(&SetQAV), TSetQAVOfTable>,
              "the header's SetQAV takes the entries of ZODOROROV_PARAMETERS, in order");

ZODOROROV_ENTRY
ZODOROROV_API int32_t ZODOROROV_CALL
SetQAV(zodororov_handle handle ZODOROROV_PARAMETERS(ZODOROROV_SETQAV_PARAMETER)) {
  if (handle == nullptr) return ZODOROROV_NOT_READY;
  platform::FpEnvGuard fp_env;
  TParams p;
#define ZODOROROV_SETQAV_FIELD(name, type, dflt, lowest, highest, meaning) p.name = name;
  ZODOROROV_PARAMETERS(ZODOROROV_SETQAV_FIELD)
#undef ZODOROROV_SETQAV_FIELD
  return Model(handle)->SetParams(p);
}
#undef ZODOROROV_SETQAV_PARAMETER

ZODOROROV_ENTRY
ZODOROROV_API int32_t ZODOROROV_CALL Update(zodororov_handle handle, int32_t time, double value,
                                            int32_t UseFilter) {
  if (handle == nullptr) return ZODOROROV_NO_PARAMS;
  platform::FpEnvGuard fp_env;
  return Model(handle)->ProcessSample(UseFilter > 0, static_cast<int64_t>(time), value);
}

ZODOROROV_ENTRY
ZODOROROV_API double ZODOROROV_CALL GetOutputs(zodororov_handle handle, int32_t type,
                                               int32_t index) {
  // Only reads a stored double or a constant, so no environment to set: the
  // value itself is loaded into the result register after any guard's end.
  if (handle == nullptr) return ZODOROROV_OUT_NO_PARAMS;
  return Model(handle)->GetOutput(type, index);
}

ZODOROROV_ENTRY
ZODOROROV_API int32_t ZODOROROV_CALL DataFileOp(zodororov_handle handle, int32_t mode,
                                                int32_t ResetFlag) {
  if (handle == nullptr) return ZODOROROV_FILE_NOT_READY;
  // A save or load that cannot run is a failed one.
  return host::Guarded(int32_t{mode == ZODOROROV_MODE_LOAD ? ZODOROROV_FILE_LOAD_FAILED
                                                           : ZODOROROV_FILE_SAVE_FAILED},
                       [&] { return Model(handle)->DataFileOp(mode, ResetFlag); });
}

}  // extern "C"
