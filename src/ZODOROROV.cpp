// The six exports: thin shells over TQAV. Each runs in a known floating-point
// environment and lets no exception reach the host.
#include "zodororov.h"

#include <string>

#include "QAV.h"
#include "export_attrs.h"
#include "platform.h"

namespace {

TQAV* Model(zodororov_handle handle) { return reinterpret_cast<TQAV*>(handle); }

}  // namespace

extern "C" {

ZODOROROV_ENTRY
ZODOROROV_API zodororov_handle ZODOROROV_CALL Init(double ValueUnit, int32_t HorizonCount,
                                                   int32_t LevelCount, int32_t PatternLength,
                                                   int32_t ResetOnLoad, int32_t FilterWindow,
                                                   int32_t PersistFlag, const char* DataDir) {
  platform::FpEnvGuard fp_env;
  try {
    const std::string dir = DataDir != nullptr ? DataDir : "";
    const TSizes sizes{HorizonCount, LevelCount, PatternLength, FilterWindow};
    TQAV* model = new TQAV(ValueUnit, sizes, ResetOnLoad, PersistFlag, dir);
    return reinterpret_cast<zodororov_handle>(model);
  } catch (...) {
    // Memory exhausted while building: what was built is freed, the host gets no handle.
    return nullptr;
  }
}

ZODOROROV_ENTRY
ZODOROROV_API void ZODOROROV_CALL DeInit(zodororov_handle handle) {
  if (handle == nullptr) return;
  platform::FpEnvGuard fp_env;
  delete Model(handle);
}

// SetQAV's arguments below are the table's entries, one each: a new entry
// must come here too (the brace list would leave it 0 without a word).
static_assert(params::kCount == 11, "SetQAV passes every parameter of ZODOROROV_PARAMETERS");

ZODOROROV_ENTRY
ZODOROROV_API int32_t ZODOROROV_CALL SetQAV(zodororov_handle handle, double ProbThreshold,
                                            double LevelStep, double LevelOffset, double ArmDelay,
                                            double ResolveDelay, double ScoreDecay,
                                            double SignalDecay, int32_t MoveStep, int32_t MinHits,
                                            int32_t NormMode, int32_t DecayIdle) {
  platform::FpEnvGuard fp_env;
  return Model(handle)->SetParams({ProbThreshold, LevelStep, LevelOffset, ArmDelay, ResolveDelay,
                                   ScoreDecay, SignalDecay, MoveStep, MinHits, NormMode,
                                   DecayIdle});
}

ZODOROROV_ENTRY
ZODOROROV_API int32_t ZODOROROV_CALL Update(zodororov_handle handle, int32_t time, double value,
                                            int32_t UseFilter) {
  platform::FpEnvGuard fp_env;
  return Model(handle)->ProcessSample(UseFilter > 0, static_cast<int64_t>(time), value);
}

ZODOROROV_ENTRY
ZODOROROV_API double ZODOROROV_CALL GetOutputs(zodororov_handle handle, int32_t type,
                                               int32_t index) {
  platform::FpEnvGuard fp_env;
  return Model(handle)->GetOutput(type, index);
}

ZODOROROV_ENTRY
ZODOROROV_API int32_t ZODOROROV_CALL DataFileOp(zodororov_handle handle, int32_t mode,
                                                int32_t ResetFlag) {
  platform::FpEnvGuard fp_env;
  try {
    return Model(handle)->DataFileOp(mode, ResetFlag);
  } catch (...) {
    return mode == 1 ? ZODOROROV_FILE_LOAD_FAILED : ZODOROROV_FILE_SAVE_FAILED;
  }
}

}  // extern "C"
