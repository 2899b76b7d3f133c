// The straightforward way to replay a series through the C exports: per
// sample one Update and 8 x H GetOutputs into a preallocated table. Times the
// loop on a fresh instance and prints the seconds; bench/update_many_bench.py
// runs it between timings of zodororov's update_many over the same stream.
//
//   exports_loop STREAM H N L [OUT]
//
// STREAM holds n int32 time stamps followed by n float64 values (native byte
// order); OUT, when given, receives the n int32 results and the n x H x 8
// float64 outputs, for a check that both sides computed the same numbers.
#include <zodororov.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_host.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: exports_loop STREAM H N L [OUT]\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fseek(in, 0, SEEK_END);
  const long bytes = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  const size_t n = static_cast<size_t>(bytes) / (sizeof(int32_t) + sizeof(double));
  std::vector<int32_t> times(n);
  std::vector<double> values(n);
  if (std::fread(times.data(), sizeof(int32_t), n, in) != n ||
      std::fread(values.data(), sizeof(double), n, in) != n) {
    std::fprintf(stderr, "%s: short read\n", argv[1]);
    return 1;
  }
  std::fclose(in);
  const int32_t H = std::atoi(argv[2]), N = std::atoi(argv[3]), L = std::atoi(argv[4]);

  std::vector<int32_t> results(n);
  std::vector<double> outputs(n * static_cast<size_t>(H) * ZODOROROV_OUTPUT_COUNT);
  zodororov_handle m = Init(0.0001, H, N, L, 0, 5, 0, nullptr);
  if (m == nullptr || zq_bench_set_qav(m) <= 0) return 1;
  const auto start = std::chrono::steady_clock::now();
  double* out = outputs.data();
  for (size_t i = 0; i < n; ++i) {
    results[i] = Update(m, times[i], values[i], 1);
    for (int32_t h = 0; h < H; ++h) {
      for (int32_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
        *out++ = GetOutputs(m, type, h);
      }
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  DeInit(m);
  std::printf("%.9f\n", std::chrono::duration<double>(stop - start).count());

  if (argc > 5) {
    std::FILE* f = std::fopen(argv[5], "wb");
    if (f == nullptr || std::fwrite(results.data(), sizeof(int32_t), n, f) != n ||
        std::fwrite(outputs.data(), sizeof(double), outputs.size(), f) != outputs.size() ||
        std::fclose(f) != 0) {
      std::perror(argv[5]);
      return 1;
    }
  }
  return 0;
}
