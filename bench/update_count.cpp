// Counts the instructions of Update under callgrind, for the bench's table:
// the model loads the state file that the bench saved in DATA-DIR and
// continues the bench's walk, and callgrind's instrumentation is on only
// around the counted updates (run it with --instr-atstart=no).
// Usage: bench_count DATA-DIR H N L TIME VALUE-BITS WALK-STATE UPDATES
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_host.h"
#include "zodororov.h"

#if __has_include(<valgrind/callgrind.h>)
#  include <valgrind/callgrind.h>
#else
#  define CALLGRIND_START_INSTRUMENTATION
#  define CALLGRIND_STOP_INSTRUMENTATION
#endif

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s DATA-DIR H N L TIME VALUE-BITS WALK-STATE UPDATES\n", argv[0]);
    return 2;
  }
  int64_t t = std::strtoll(argv[5], nullptr, 10);
  const uint64_t bits = std::strtoull(argv[6], nullptr, 16);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  uint64_t walk = std::strtoull(argv[7], nullptr, 16);
  const long long updates = std::strtoll(argv[8], nullptr, 10);
  zodororov_handle m = Init(0.0001, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), 0,
                            5, 1, argv[1]);
  if (m == nullptr || zq_bench_set_qav(m) <= 0) return 1;
  int32_t sink = 0;
  // The first updates fill the median window, bring the arrays in and let the
  // signals that the state file rounded settle again.
  for (long long i = -256; i < updates; ++i) {
    if (i == 0) CALLGRIND_START_INSTRUMENTATION;
    t += 60;
    x = zq_bench_step(&walk, x);
    sink += Update(m, static_cast<int32_t>(t), x, 1);
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  std::printf("%d\n", static_cast<int>(sink));
  // No DeInit: it would save over the state file.
  return 0;
}
