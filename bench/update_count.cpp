// Counts the instructions of Update under callgrind, for the bench's table:
// the model loads the state file that the bench saved in DATA-DIR and
// continues the bench's walk, and callgrind's instrumentation is on only
// around the counted updates (run it with --instr-atstart=no).
// Usage: bench_count DATA-DIR H N L TIME VALUE-BITS WALK-STATE UPDATES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zodororov.h"

#if __has_include(<valgrind/callgrind.h>)
#  include <valgrind/callgrind.h>
#else
#  define CALLGRIND_START_INSTRUMENTATION
#  define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace {

// The bench's walk (bench/update_bench.cpp).
uint64_t g_state;
double Uniform() {
  uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s DATA-DIR H N L TIME VALUE-BITS WALK-STATE UPDATES\n", argv[0]);
    return 2;
  }
  int64_t t = std::strtoll(argv[5], nullptr, 10);
  const uint64_t bits = std::strtoull(argv[6], nullptr, 16);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  g_state = std::strtoull(argv[7], nullptr, 16);
  const long long updates = std::strtoll(argv[8], nullptr, 10);
  zodororov_handle m = Init(0.0001, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), 0,
                            5, 1, argv[1]);
  if (m == nullptr || SetQAV(m, 0.55, 1.0, 0.5, 0.0, 1.0, 1.1, 1.1, 2, 1, 0, 1) <= 0) return 1;
  int32_t sink = 0;
  // The first updates fill the median window, bring the arrays in and let the
  // signals that the state file rounded settle again.
  for (long long i = -256; i < updates; ++i) {
    if (i == 0) CALLGRIND_START_INSTRUMENTATION;
    t += 60;
    x += 0.0004 * (Uniform() + Uniform() + Uniform() - 1.5);
    sink += Update(m, static_cast<int32_t>(t), x, 1);
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  std::printf("%d\n", static_cast<int>(sink));
  // No DeInit: it would save over the state file.
  return 0;
}
