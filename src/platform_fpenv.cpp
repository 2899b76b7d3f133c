// The floating-point environment of an exported call, the same on every OS.
#include "platform.h"

namespace platform {

#if defined(__i386__) || defined(__x86_64__)

// x87: every exception masked, 64-bit precision, round to nearest. The host may
// run with the precision cut to 53 bits; extended sums must not depend on it.
static constexpr uint16_t kX87Control = 0x037F;
// SSE: every exception masked, round to nearest, no flush-to-zero.
static constexpr uint32_t kSseControl = 0x1F80;

// The x87 exception flags, the stack fault, the summary and busy bits: what
// fnclex clears. Clearing is dear (it waits for the unit), so it is done only
// when one of them is set, which leaves the same status word.
static constexpr uint16_t kX87Flags = 0x80FF;

static void ClearX87Flags() {
  uint16_t sw = 0;
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  if ((sw & kX87Flags) != 0) __asm__ volatile("fnclex");
}

FpEnvGuard::FpEnvGuard() {
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  saved_x87_ = cw;
  // A flag the host left pending under an unmasked exception would trap on
  // the load of the control word.
  ClearX87Flags();
  uint16_t want = kX87Control;
  __asm__ volatile("fldcw %0" : : "m"(want));
  uint32_t mx = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mx));
  saved_sse_ = mx;
  uint32_t want_sse = kSseControl;
  __asm__ volatile("ldmxcsr %0" : : "m"(want_sse));
}

FpEnvGuard::~FpEnvGuard() {
  // Clear what our own work raised, so a host that unmasks exceptions does not
  // trap on flags it did not cause.
  ClearX87Flags();
  uint16_t cw = static_cast<uint16_t>(saved_x87_);
  __asm__ volatile("fldcw %0" : : "m"(cw));
  uint32_t mx = saved_sse_;
  __asm__ volatile("ldmxcsr %0" : : "m"(mx));
}

#else

FpEnvGuard::FpEnvGuard() {}
FpEnvGuard::~FpEnvGuard() {}

#endif

}  // namespace platform
