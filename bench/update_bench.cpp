// Time per Update of the library and of the straightforward reference on a
// trained model at three sizes, with their ratio; memory of the largest model;
// time to save and load a state file of the largest sizes against one
// sequential write and read of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "reference/reference_model.h"
#include "vectors.h"

namespace {

struct Size {
  const char* name;
  int32_t H, N, L;
  int32_t pretrain;  // samples fed before timing starts
};

Size kSizes[] = {
    {"small", 1, 8, 6, 100000},
    {"medium", 2, 16, 10, 100000},
    {"largest", 4, 32, 16, 200000},
};

// A price-like random walk: ticks of 0.0001, steps of a few ticks, one minute apart.
class Walk {
 public:
  explicit Walk(uint64_t seed) : state_(seed) {}
  void Next() {
    t += 60;
    x += 0.0004 * (Uniform() + Uniform() + Uniform() - 1.5);
  }
  int64_t t = 1700000000;
  double x = 1.1;

 private:
  double Uniform() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  }
  uint64_t state_;
};

size_t g_allocated = 0;
bool CountAllocation(size_t bytes) {
  g_allocated += bytes;
  return false;
}

std::unique_ptr<TQAV> NewModel(const Size& s, int32_t persist, const std::string& dir) {
  auto m = std::make_unique<TQAV>(0.0001, s.H, s.N, s.L, 0, 5, persist, dir);
  m->SetParams(0.55, 1.0, 0.5, 0.0, 1.0, 1.1, 1.1, 2, 1, 0, 1);
  return m;
}

// One trained model per size, shared by the benchmarks of that size; the
// reference gets a copy of the library's state and its own copy of the walk.
struct Trained {
  std::unique_ptr<TQAV> library, reference;
  Walk library_walk{7}, reference_walk{7};
  size_t allocated_bytes = 0;       // every array of one library instance
  double cells_with_hits = 0;       // share of the cells
  double patterns_with_signal = 0;  // share of the (horizon, pattern) pairs
};

Trained& GetTrained(const Size& s) {
  static std::map<std::string, std::unique_ptr<Trained>> all;
  auto& slot = all[s.name];
  if (slot) return *slot;
  slot = std::make_unique<Trained>();
  Trained& t = *slot;
  g_allocated = 0;
  storage::SetAllocFailHook(CountAllocation);
  t.library = NewModel(s, 0, "");
  storage::SetAllocFailHook(nullptr);
  t.allocated_bytes = g_allocated;
  t.reference = NewModel(s, 0, "");
  for (int32_t i = 0; i < s.pretrain; ++i) {
    t.library_walk.Next();
    t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x);
  }
  reference::CopyState(*t.library, *t.reference);
  t.reference_walk = t.library_walk;
  size_t with_hits = 0;
  const TLearned& learned = TQAVAccess::State(*t.library);
  for (size_t k = 0; k < learned.Hits.size(); ++k) with_hits += learned.Hits[k] > 0;
  t.cells_with_hits = static_cast<double>(with_hits) / static_cast<double>(learned.Hits.size());
  size_t signals = 0;
  for (size_t q = 0; q < learned.IdleSignal.size(); ++q) {
    signals += learned.IdleSignal[q] != 0 || learned.ArmedSignal[q] != 0;
  }
  t.patterns_with_signal =
      static_cast<double>(signals) / static_cast<double>(learned.IdleSignal.size());
  return t;
}

void UpdateLibrary(benchmark::State& state, const Size* s) {
  Trained& t = GetTrained(*s);
  for (auto _ : state) {
    t.library_walk.Next();
    benchmark::DoNotOptimize(t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x));
  }
  const double cells = static_cast<double>(t.library->Sizes().Cells());
  state.counters["cells_with_hits"] = t.cells_with_hits;
  state.counters["patterns_with_signal"] = t.patterns_with_signal;
  state.counters["bytes_per_cell"] = static_cast<double>(t.allocated_bytes) / cells;
  state.counters["derived_bytes_per_cell"] = static_cast<double>(t.library->DerivedBytes()) / cells;
}

void UpdateReference(benchmark::State& state, const Size* s) {
  Trained& t = GetTrained(*s);
  for (auto _ : state) {
    t.reference_walk.Next();
    benchmark::DoNotOptimize(
        reference::ProcessSample(*t.reference, true, t.reference_walk.t, t.reference_walk.x));
  }
}

// Library and reference in alternating batches within one benchmark, so that
// both meet the same load of the machine; reports both times and their ratio.
void UpdateInterleaved(benchmark::State& state, const Size* s) {
  using Clock = std::chrono::steady_clock;
  Trained& t = GetTrained(*s);
  // Batches of 32 updates, but single ones at the largest sizes, where one
  // reference update takes milliseconds.
  const int32_t batch = s->H * s->N * (1 << (s->L - 1)) >= (1 << 20) ? 1 : 32;
  double library_seconds = 0, reference_seconds = 0;
  int64_t updates = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int32_t i = 0; i < batch; ++i) {
      t.library_walk.Next();
      benchmark::DoNotOptimize(t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x));
    }
    const Clock::time_point middle = Clock::now();
    for (int32_t i = 0; i < batch; ++i) {
      t.reference_walk.Next();
      benchmark::DoNotOptimize(
          reference::ProcessSample(*t.reference, true, t.reference_walk.t, t.reference_walk.x));
    }
    const Clock::time_point stop = Clock::now();
    library_seconds += std::chrono::duration<double>(middle - start).count();
    reference_seconds += std::chrono::duration<double>(stop - middle).count();
    updates += batch;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  if (updates == 0 || library_seconds <= 0) return;
  state.counters["library_us"] = library_seconds / static_cast<double>(updates) * 1e6;
  state.counters["reference_us"] = reference_seconds / static_cast<double>(updates) * 1e6;
  state.counters["ratio"] = reference_seconds / library_seconds;
}

// State file I/O at the largest sizes, on a copy of the trained model.
struct Files {
  std::string dir;
  std::unique_ptr<TQAV> model;
  std::string state_file, copy_file;
  std::vector<char> bytes;
};

Files& GetFiles() {
  static std::unique_ptr<Files> files;
  if (files) return *files;
  files = std::make_unique<Files>();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zodororov_bench_XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  files->dir = made != nullptr ? made : ".";
  const Size& largest = kSizes[2];
  files->model = NewModel(largest, 1, files->dir);
  reference::CopyState(*GetTrained(largest).library, *files->model);
  files->model->DataFileOp(2, 0);
  files->state_file = files->model->StateFilePath();
  for (char& c : files->state_file) {
    if (c == '\\') c = '/';
  }
  files->copy_file = files->dir + "/copy.txt";
  return *files;
}

void SaveStateFile(benchmark::State& state) {
  Files& f = GetFiles();
  for (auto _ : state) {
    if (f.model->DataFileOp(2, 0) != 0) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.state_file)));
}

void LoadStateFile(benchmark::State& state) {
  Files& f = GetFiles();
  for (auto _ : state) {
    if (f.model->DataFileOp(1, 0) != 0) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.state_file)));
}

// The floor: the same bytes written, and read, in one sequential pass.
void WriteSameBytes(benchmark::State& state) {
  Files& f = GetFiles();
  if (f.bytes.empty()) {
    f.bytes.resize(std::filesystem::file_size(f.state_file));
    std::FILE* in = std::fopen(f.state_file.c_str(), "rb");
    if (in == nullptr || std::fread(f.bytes.data(), 1, f.bytes.size(), in) != f.bytes.size()) {
      state.SkipWithError("cannot read the state file");
    }
    if (in != nullptr) std::fclose(in);
  }
  for (auto _ : state) {
    std::FILE* out = std::fopen(f.copy_file.c_str(), "wb");
    if (out == nullptr || std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size()) {
      state.SkipWithError("write failed");
    }
    if (out != nullptr) std::fclose(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.bytes.size()));
}

void ReadSameBytes(benchmark::State& state) {
  Files& f = GetFiles();
  std::vector<char> buffer(1 << 20);
  size_t total = 0;
  for (auto _ : state) {
    std::FILE* in = std::fopen(f.state_file.c_str(), "rb");
    if (in == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) total += n;
    std::fclose(in);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

// Prints the usual table, then keeps the medians for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        auto ratio = run.counters.find("ratio");
        if (ratio != run.counters.end()) ratios[run.run_name.function_name] = ratio->second;
      }
    }
  }
  std::map<std::string, double> medians;  // in each benchmark's own time unit
  std::map<std::string, double> ratios;   // of the interleaved benchmarks
};

void PrintRatio(const SummaryReporter& r, const std::string& what, const std::string& slow,
                const std::string& fast) {
  auto a = r.medians.find(slow);
  auto b = r.medians.find(fast);
  if (a == r.medians.end() || b == r.medians.end() || b->second <= 0) return;
  std::printf("%-34s %12.3f / %12.3f = %8.2f\n", what.c_str(), a->second, b->second,
              a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  // --pretrain=<samples> overrides the samples fed before timing, at every size.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--pretrain=", 0) != 0) continue;
    const int32_t samples = std::atoi(arg.c_str() + 11);
    for (Size& s : kSizes) s.pretrain = samples;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  for (const Size& s : kSizes) {
    const std::string base = std::string("Update/") + s.name;
    benchmark::RegisterBenchmark((base + "/library").c_str(), UpdateLibrary, &s)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((base + "/reference").c_str(), UpdateReference, &s)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((base + "/interleaved").c_str(), UpdateInterleaved, &s)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  for (auto [name, fn] : {std::pair{"StateFile/largest/save", SaveStateFile},
                          std::pair{"StateFile/largest/write_same_bytes", WriteSameBytes},
                          std::pair{"StateFile/largest/load", LoadStateFile},
                          std::pair{"StateFile/largest/read_same_bytes", ReadSameBytes}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nMedians, as ratios measured in this run (slower / faster):\n");
  for (const Size& s : kSizes) {
    const std::string base = std::string("Update/") + s.name;
    PrintRatio(reporter, base + " reference/library us", base + "/reference", base + "/library");
    auto interleaved = reporter.ratios.find(base + "/interleaved");
    if (interleaved != reporter.ratios.end()) {
      std::printf("%-34s %29s = %8.2f\n", (base + " interleaved").c_str(), "reference/library",
                  interleaved->second);
    }
  }
  PrintRatio(reporter, "save / write same bytes ms", "StateFile/largest/save",
             "StateFile/largest/write_same_bytes");
  PrintRatio(reporter, "load / read same bytes ms", "StateFile/largest/load",
             "StateFile/largest/read_same_bytes");
  benchmark::Shutdown();
  return 0;
}
