/* What every bench host shares, in C for the DLL host too: the tuning
 * parameters of the bench's models and its random walk, so that a host that
 * loads the bench's state file continues the same stream. */
#ifndef ZODOROROV_BENCH_HOST_H
#define ZODOROROV_BENCH_HOST_H

#include <stdint.h>

#include "zodororov.h"

/* One field per entry of ZODOROROV_PARAMETERS. */
typedef struct {
#define ZQ_BENCH_FIELD(name, type, dflt, lowest, highest, meaning) type name;
  ZODOROROV_PARAMETERS(ZQ_BENCH_FIELD)
#undef ZQ_BENCH_FIELD
} zq_bench_params;

/* The header's defaults, but for the six the bench sets. */
static inline zq_bench_params zq_bench_parameters(void) {
#define ZQ_BENCH_DEFAULT(name, type, dflt, lowest, highest, meaning) dflt,
  zq_bench_params p = {ZODOROROV_PARAMETERS(ZQ_BENCH_DEFAULT)};
#undef ZQ_BENCH_DEFAULT
  p.ProbThreshold = 0.55;
  p.ResolveDelay = 1.0;
  p.ScoreDecay = 1.1;
  p.SignalDecay = 1.1;
  p.MoveStep = 2;
  p.DecayIdle = 1;
  return p;
}

/* SetQAV with the bench's parameters. */
static inline int32_t zq_bench_set_qav(zodororov_handle m) {
  const zq_bench_params p = zq_bench_parameters();
#define ZQ_BENCH_ARGUMENT(name, type, dflt, lowest, highest, meaning) , p.name
  return SetQAV(m ZODOROROV_PARAMETERS(ZQ_BENCH_ARGUMENT));
#undef ZQ_BENCH_ARGUMENT
}

/* A price-like random walk: ticks of 0.0001, steps of a few ticks. Each call
 * advances *state and returns the value after x. */
static inline double zq_bench_uniform(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = (z ^ (z >> 31)) >> 11;
  /* The 53 bits converted in two halves, each exact, whose sum (below 2^53)
     is exact too: the same double as one conversion, without the 32-bit
     build's x87 load of a 64-bit integer, which the DLL bench would time. */
  return ((double)(uint32_t)(z >> 32) * 4294967296.0 + (double)(uint32_t)z) * 0x1.0p-53;
}
static inline double zq_bench_step(uint64_t* state, double x) {
  const double a = zq_bench_uniform(state);
  const double b = zq_bench_uniform(state);
  const double c = zq_bench_uniform(state);
  return x + 0.0004 * (a + b + c - 1.5);
}

#endif
