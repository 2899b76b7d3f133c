// Time per Update of the library and of the straightforward reference on a
// trained model at three sizes, with their ratio and the time per value that
// an update must touch; memory against the arrays and allocations in the
// update step; time to save and load a state file of the largest sizes against
// a write with fsync of the same bytes and a std::from_chars parse of the same
// lines; and, where Wine and the Windows builds are at hand, the same stream
// through the 32-bit and the 64-bit DLL.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QAV.h"
#include "QAVAccess.h"
#include "bench_host.h"
#include "reference/reference_model.h"
#include "vectors.h"

// Every allocation of the program while g_counting is set: operator new here,
// the model's arrays through the storage hook below.
namespace {
bool g_counting = false;
size_t g_allocations = 0;
size_t g_allocated = 0;
}  // namespace

// Out of line, so that the compiler does not pair a new-expression with free().
__attribute__((noinline)) void* operator new(size_t n) {
  if (g_counting) {
    ++g_allocations;
    g_allocated += n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

struct Size {
  const char* name;
  int32_t H, N, L;
  int32_t pretrain;  // samples fed before timing starts
};

// Trained, and lightly trained: few cells have hits yet and few signals settle.
Size kSizes[] = {
    {"small", 1, 8, 6, 100000},         {"medium", 2, 16, 10, 100000},
    {"largest", 4, 32, 16, 200000},     {"small-light", 1, 8, 6, 3000},
    {"medium-light", 2, 16, 10, 3000},  {"largest-light", 4, 32, 16, 3000},
};

// One reference update at the largest sizes takes milliseconds.
bool Large(const Size& s) { return s.H * s.N * (1 << (s.L - 1)) >= (1 << 20); }

// The bench's random walk (bench_host.h), one minute apart.
struct Walk {
  explicit Walk(uint64_t seed) : state(seed) {}
  void Next() {
    t += 60;
    x = zq_bench_step(&state, x);
  }
  int64_t t = 1700000000;
  double x = 1.1;
  uint64_t state;
};

bool CountAllocation(size_t bytes) {
  if (g_counting) {
    ++g_allocations;
    g_allocated += bytes;
  }
  return false;
}

// Allocations and bytes of f().
template <class F>
std::pair<size_t, size_t> Allocations(F&& f) {
  g_allocations = 0;
  g_allocated = 0;
  storage::SetAllocFailHook(CountAllocation);
  g_counting = true;
  f();
  g_counting = false;
  storage::SetAllocFailHook(nullptr);
  return {g_allocations, g_allocated};
}

std::unique_ptr<TQAV> NewModel(const Size& s, int32_t persist, const std::string& dir) {
  auto m = std::make_unique<TQAV>(0.0001, TSizes{s.H, s.N, s.L, 5}, 0, persist, dir);
  const zq_bench_params b = zq_bench_parameters();
  TParams p;
#define ZODOROROV_PARAM_COPY(name, type, dflt, lowest, highest, meaning) p.name = b.name;
  ZODOROROV_PARAMETERS(ZODOROROV_PARAM_COPY)
#undef ZODOROROV_PARAM_COPY
  m->SetParams(p);
  return m;
}

// One trained model per size, shared by the benchmarks of that size; the
// reference gets a copy of the library's state and its own copy of the walk.
struct Trained {
  std::unique_ptr<TQAV> library, reference;
  Walk library_walk{7}, reference_walk{7};
  // The state and walk right after the training: every repetition of the
  // library's benchmark, the instruction count and the DLL runs start there.
  std::unique_ptr<TQAV> trained;
  Walk trained_walk{7};
  size_t allocated_bytes = 0;       // everything one library instance allocates
  size_t derived_bytes = 0;         // of which the update step's bookkeeping
  double cells_with_hits = 0;       // share of the cells
  double patterns_with_signal = 0;  // share of the (horizon, pattern) pairs
  double touched = 0;               // values touched per update (see CountTouched)
  double settled = 0;               // share of the listed patterns that are settled
  double stepped = 0;               // patterns that take a step, per update
  double longest = 0;               // the longest horizon's list, per update
  size_t update_allocations = 0;    // allocations in the counted updates
  int32_t counted_updates = 0;
};

// The values that any bit-identical update must touch, per update, counted on
// a copy of the trained model over the next updates of its walk:
// - every signal that is not +0 before or after the update: each is divided
//   on every call, since (x/d)/d is not x/(d*d) in floating point;
// - every cell the update changes;
// - the N cells of every pattern that is summed again, because a changed cell
//   adds to its sums before or after the change;
// - the N x L values of the level histories.
// A cell changes only while it is armed or when it is armed, so the cells with
// Armed not 0 before or after the update cover every change. Also counts the
// allocations made by those updates.
void CountTouched(const Size& s, Trained& t) {
  // With the bench's parameters: a model without them would not update at all.
  const std::unique_ptr<TQAV> owned = NewModel(s, 0, "");
  TQAV& model = *owned;
  reference::CopyState(*t.library, model);
  const TLearned& m = TQAVAccess::State(model);
  Walk walk = t.library_walk;
  const size_t P = static_cast<size_t>(model.Sizes().PatternCount);
  const size_t N = static_cast<size_t>(model.Sizes().LevelCount);
  const size_t L = static_cast<size_t>(model.Sizes().PatternLength);
  const int32_t min_hits = model.Params().MinHits;
  const size_t cells = model.Sizes().Cells();
  const size_t signals = model.Sizes().Patterns();
  // Enough updates for a steady mean; fewer where a scan of the cells is long.
  const int32_t updates = cells > (size_t{1} << 20) ? 200 : 2000;
  struct Armed {
    size_t k;
    int32_t armed, hits;
    double arm_value, up, down;
    int64_t arm_time;
  };
  std::vector<Armed> before;
  std::vector<double> idle(signals), armed(signals);
  std::vector<uint8_t> resummed(signals);
  double touched = 0, stepped = 0, longest = 0;
  size_t allocations = 0;
  auto nonzero = [](double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits != 0;
  };
  for (int32_t i = 0; i < updates; ++i) {
    before.clear();
    for (size_t k = 0; k < cells; ++k) {
      if (m.Armed[k] != 0) {
        before.push_back(
            {k, m.Armed[k], m.Hits[k], m.ArmValue[k], m.UpScore[k], m.DownScore[k], m.ArmTime[k]});
      }
    }
    std::memcpy(idle.data(), m.IdleSignal.data(), signals * sizeof(double));
    std::memcpy(armed.data(), m.ArmedSignal.data(), signals * sizeof(double));
    walk.Next();
    allocations += Allocations([&] { model.ProcessSample(true, walk.t, walk.x); }).first;
    const TQAVAccess::TSignalShare share = TQAVAccess::SignalShare(model);
    stepped += static_cast<double>(share.listed - share.settled);
    longest += static_cast<double>(share.longest);

    std::fill(resummed.begin(), resummed.end(), 0);
    size_t changed = 0;
    auto cell_changed = [&](size_t k, int32_t hits_before) {
      ++changed;
      const size_t q = k % P + P * (k / (P * N));
      if ((hits_before > 0 && hits_before > min_hits) || (m.Hits[k] > 0 && m.Hits[k] > min_hits)) {
        resummed[q] = 1;
      }
    };
    size_t next = 0;
    for (size_t k = 0; k < cells; ++k) {
      const bool was_armed = next < before.size() && before[next].k == k;
      if (was_armed) {
        const Armed& b = before[next++];
        if (b.armed != m.Armed[k] || b.hits != m.Hits[k] || b.arm_time != m.ArmTime[k] ||
            std::memcmp(&b.arm_value, &m.ArmValue[k], sizeof(double)) != 0 ||
            std::memcmp(&b.up, &m.UpScore[k], sizeof(double)) != 0 ||
            std::memcmp(&b.down, &m.DownScore[k], sizeof(double)) != 0) {
          cell_changed(k, b.hits);
        }
      } else if (m.Armed[k] != 0) {
        cell_changed(k, m.Hits[k]);  // armed by this update; its hits are as before
      }
    }
    size_t live = 0, patterns = 0;
    for (size_t q = 0; q < signals; ++q) {
      live += nonzero(idle[q]) || nonzero(m.IdleSignal[q]);
      live += nonzero(armed[q]) || nonzero(m.ArmedSignal[q]);
      patterns += resummed[q];
    }
    touched += static_cast<double>(live + changed + patterns * N + N * L);
  }
  t.touched = touched / updates;
  t.stepped = stepped / updates;
  t.longest = longest / updates;
  t.update_allocations = allocations;
  t.counted_updates = updates;
}

Trained& GetTrained(const Size& s) {
  static std::map<std::string, std::unique_ptr<Trained>> all;
  auto& slot = all[s.name];
  if (slot) return *slot;
  slot = std::make_unique<Trained>();
  Trained& t = *slot;
  t.allocated_bytes = Allocations([&] { t.library = NewModel(s, 0, ""); }).second;
  t.derived_bytes = t.library->DerivedBytes();
  t.reference = NewModel(s, 0, "");
  for (int32_t i = 0; i < s.pretrain; ++i) {
    t.library_walk.Next();
    t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x);
  }
  reference::CopyState(*t.library, *t.reference);
  t.reference_walk = t.library_walk;
  t.trained = NewModel(s, 0, "");
  reference::CopyState(*t.library, *t.trained);
  t.trained_walk = t.library_walk;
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
  const TQAVAccess::TSignalShare share = TQAVAccess::SignalShare(*t.library);
  t.settled = share.listed > 0 ? static_cast<double>(share.settled) / share.listed : 0.0;
  CountTouched(s, t);
  return t;
}

// Updates per repetition of the library's benchmark: each repetition times the
// same updates from the trained state, and few enough that a lightly trained
// model stays lightly trained.
int64_t LibraryUpdates(const Size& s) { return Large(s) ? 200 : s.L > 8 ? 2000 : 20000; }

// The kernel of the in-order sums the library's benchmark times (--sums=);
// the widest the processor has by default.
TSumKernel g_sum_kernel = WidestSumKernel();

void UpdateLibrary(benchmark::State& state, const Size* s) {
  Trained& t = GetTrained(*s);
  reference::CopyState(*t.trained, *t.library);
  TQAVAccess::UseSumKernel(*t.library, g_sum_kernel);
  t.library_walk = t.trained_walk;
  // The copy is rebuilt at the next update, which is not timed.
  t.library_walk.Next();
  t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x);
  for (auto _ : state) {
    t.library_walk.Next();
    benchmark::DoNotOptimize(t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x));
  }
  const double cells = static_cast<double>(t.library->Sizes().Cells());
  state.counters["cells_with_hits"] = t.cells_with_hits;
  state.counters["patterns_with_signal"] = t.patterns_with_signal;
  state.counters["bytes_per_cell"] = static_cast<double>(t.allocated_bytes) / cells;
  state.counters["derived_bytes_per_cell"] = static_cast<double>(t.derived_bytes) / cells;
  state.counters["touched"] = t.touched;
}

void UpdateReference(benchmark::State& state, const Size* s) {
  Trained& t = GetTrained(*s);
  for (auto _ : state) {
    t.reference_walk.Next();
    benchmark::DoNotOptimize(
        reference::ProcessSample(*t.reference, true, t.reference_walk.t, t.reference_walk.x));
  }
}

// Library and reference in alternating blocks within one benchmark, so that
// both meet the same load of the machine; reports both times and their ratio.
// Blocks, not single updates: the reference's full scan evicts the library's
// working set, which is no part of the library's time.
void UpdateInterleaved(benchmark::State& state, const Size* s) {
  using Clock = std::chrono::steady_clock;
  Trained& t = GetTrained(*s);
  // About equal times for both blocks of the largest sizes.
  const int32_t batch = Large(*s) ? 64 : 32;
  const int32_t reference_batch = Large(*s) ? 1 : 32;
  double library_seconds = 0, reference_seconds = 0;
  int64_t updates = 0, reference_updates = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int32_t i = 0; i < batch; ++i) {
      t.library_walk.Next();
      benchmark::DoNotOptimize(t.library->ProcessSample(true, t.library_walk.t, t.library_walk.x));
    }
    const Clock::time_point middle = Clock::now();
    for (int32_t i = 0; i < reference_batch; ++i) {
      t.reference_walk.Next();
      benchmark::DoNotOptimize(
          reference::ProcessSample(*t.reference, true, t.reference_walk.t, t.reference_walk.x));
    }
    const Clock::time_point stop = Clock::now();
    library_seconds += std::chrono::duration<double>(middle - start).count();
    reference_seconds += std::chrono::duration<double>(stop - middle).count();
    updates += batch;
    reference_updates += reference_batch;
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  if (updates == 0 || library_seconds <= 0) return;
  const double library_us = library_seconds / static_cast<double>(updates) * 1e6;
  const double reference_us = reference_seconds / static_cast<double>(reference_updates) * 1e6;
  state.counters["library_us"] = library_us;
  state.counters["reference_us"] = reference_us;
  state.counters["ratio"] = reference_us / library_us;
}

// State file I/O at the largest sizes, on a copy of the trained model.
struct Files {
  std::string dir;
  std::unique_ptr<TQAV> model;
  std::string state_file, copy_file;
  std::vector<char> bytes;
};

// The bench's scratch directory, made once.
const std::string& BenchDir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zodororov_bench_XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    return std::string(made != nullptr ? made : ".");
  }();
  return dir;
}

Files& GetFiles() {
  static std::unique_ptr<Files> files;
  if (files) return *files;
  files = std::make_unique<Files>();
  files->dir = BenchDir();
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

// The bytes of the state file, read once.
const std::vector<char>& StateFileBytes(benchmark::State& state) {
  Files& f = GetFiles();
  if (f.bytes.empty()) {
    f.bytes.resize(std::filesystem::file_size(f.state_file));
    std::FILE* in = std::fopen(f.state_file.c_str(), "rb");
    if (in == nullptr || std::fread(f.bytes.data(), 1, f.bytes.size(), in) != f.bytes.size()) {
      state.SkipWithError("cannot read the state file");
    }
    if (in != nullptr) std::fclose(in);
  }
  return f.bytes;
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
  const std::vector<char>& bytes = StateFileBytes(state);
  state.counters["lines"] = static_cast<double>(std::count(bytes.begin(), bytes.end(), '\n'));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(f.state_file)));
}

// The floor of a save: the same bytes written in blocks of 1 MiB into a new
// file and flushed to the device, as a save that survives a crash must.
void WriteSameBytesWithFsync(benchmark::State& state) {
  Files& f = GetFiles();
  const std::vector<char>& bytes = StateFileBytes(state);
  constexpr size_t kBlock = size_t{1} << 20;
  for (auto _ : state) {
    const int fd = ::open(f.copy_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, std::min(kBlock, bytes.size() - done));
      ok = put > 0;
      done += ok ? static_cast<size_t>(put) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}

// The floor of a load: the same file read in blocks of 1 MiB, every line
// parsed as a double by std::from_chars and stored.
void ParseSameLines(benchmark::State& state) {
  Files& f = GetFiles();
  const std::vector<char>& bytes = StateFileBytes(state);
  const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  std::vector<double> values(lines + 1);
  constexpr size_t kBlock = size_t{1} << 20;
  std::vector<char> buffer(2 * kBlock);
  size_t parsed = 0;
  for (auto _ : state) {
    std::FILE* in = std::fopen(f.state_file.c_str(), "rb");
    if (in == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    size_t kept = 0, line = 0;
    for (;;) {
      const size_t n = std::fread(buffer.data() + kept, 1, kBlock, in);
      const char* p = buffer.data();
      const char* const end = p + kept + n;
      // Whole lines; the unfinished last one moves to the front.
      for (const char* eol; (eol = static_cast<const char*>(std::memchr(p, '\n', end - p)));) {
        double v = 0;
        std::from_chars(p, eol, v);  // markers and "+Inf" fail and leave 0
        values[std::min(line++, lines)] = v;
        p = eol + 1;
      }
      kept = static_cast<size_t>(end - p);
      std::memmove(buffer.data(), p, kept);
      if (n == 0) break;
    }
    std::fclose(in);
    parsed += line;
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(parsed));
  state.counters["lines"] = static_cast<double>(lines);
}

// Prints the usual table, then keeps the medians for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate) continue;
      const std::string& name = run.run_name.function_name;
      if (run.aggregate_name == "median") {
        medians[name] = run.GetAdjustedRealTime();
        auto ratio = run.counters.find("ratio");
        if (ratio != run.counters.end()) ratios[name] = ratio->second;
      }
      if (run.aggregate_name == "best") best[name] = run.GetAdjustedRealTime();
      if (run.aggregate_name == "worst") worst[name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> medians;  // in each benchmark's own time unit
  std::map<std::string, double> ratios;   // of the interleaved benchmarks
  std::map<std::string, double> best, worst;  // of the repetitions
};

double Median(const SummaryReporter& r, const std::string& name) {
  auto found = r.medians.find(name);
  return found == r.medians.end() ? 0.0 : found->second;
}

void PrintRatio(const SummaryReporter& r, const std::string& what, const std::string& slow,
                const std::string& fast) {
  const double a = Median(r, slow), b = Median(r, fast);
  if (a <= 0 || b <= 0) return;
  std::printf("%-44s %12.3f / %12.3f = %8.2f\n", what.c_str(), a, b, a / b);
}

// Saves the trained model of size s as the state file for its sizes in dir.
bool SaveTrained(const Size& s, const std::string& dir) {
  NewModel(s, 1, dir);  // writes a fresh file; the next one is saved over it
  auto saved = NewModel(s, 1, dir);
  reference::CopyState(*GetTrained(s).trained, *saved);
  return saved->DataFileOp(2, 0) == 0;
}

// The arguments of a host that loads the state file in dir and continues the
// walk of size s for `updates` updates (bench/dll_host.c, bench/update_count.cpp).
std::string HostArguments(const Size& s, const std::string& dir, int64_t updates) {
  const Walk& walk = GetTrained(s).trained_walk;
  uint64_t x_bits;
  std::memcpy(&x_bits, &walk.x, sizeof x_bits);
  char args[512];
  std::snprintf(args, sizeof args, " \"%s\" %d %d %d %lld %llx %llx %lld", dir.c_str(), s.H, s.N,
                s.L, static_cast<long long>(walk.t), static_cast<unsigned long long>(x_bits),
                static_cast<unsigned long long>(walk.state), static_cast<long long>(updates));
  return args;
}

#ifdef ZODOROROV_BENCH_VALGRIND
// Instructions per Update, counted by callgrind over the same stream from the
// saved state; 0 when the count failed.
double CountInstructions(const Size& s) {
  const std::string dir = BenchDir() + "/count";
  std::filesystem::create_directories(dir);
  if (!SaveTrained(s, dir)) return 0;
  const int64_t updates = Large(s) ? 100 : 2000;
  const std::string out = dir + "/callgrind." + s.name + ".out";
  const std::string command = std::string("\"" ZODOROROV_BENCH_VALGRIND
                                          "\" --tool=callgrind --instr-atstart=no "
                                          "--callgrind-out-file=\"") +
                              out + "\" \"" ZODOROROV_BENCH_COUNT "\"" +
                              HostArguments(s, dir, updates) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 0;
  std::FILE* in = std::fopen(out.c_str(), "r");
  if (in == nullptr) return 0;
  char line[256];
  double instructions = 0;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "totals:", 7) == 0 || std::strncmp(line, "summary:", 8) == 0) {
      instructions = std::strtod(std::strchr(line, ':') + 1, nullptr);
    }
  }
  std::fclose(in);
  return instructions / static_cast<double>(updates);
}
#endif

#ifdef ZODOROROV_BENCH_WINE
double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The stream of each size through the 32-bit and the 64-bit DLL under Wine,
// alternately, three times each: both load the state file of the trained
// model and continue its walk. Prints the medians and their ratio.
void CompareDlls(const SummaryReporter& r) {
  const std::string dir = BenchDir() + "/dll";
  std::filesystem::create_directories(dir);
  std::string wine_dir = "Z:" + dir;
  std::replace(wine_dir.begin(), wine_dir.end(), '/', '\\');
  std::printf(
      "\nThe same stream through the DLLs under Wine (us per Update, medians and bests of 5 "
      "alternating runs; x86/x64 paired: the median of each round's own ratio):\n");
  std::printf("%-13s %12s %12s %12s %10s %12s %12s %10s %10s\n", "size", "native", "x64 DLL",
              "x86 DLL", "x86/x64", "best x64", "best x86", "x86/x64", "paired");
  for (const Size& s : kSizes) {
    const double native = Median(r, std::string("Update/") + s.name + "/library");
    if (native <= 0) continue;  // not timed in this run
    if (!SaveTrained(s, dir)) {
      std::printf("%-13s the state file could not be saved\n", s.name);
      continue;
    }
    // Runs of about 0.2 s of native updates.
    const int64_t updates = Large(s) ? 2000 : s.L > 8 ? 40000 : 400000;
    const std::string args = HostArguments(s, wine_dir, updates);
    std::vector<double> times[2];
    std::vector<double> paired;
    for (int round = 0; round < 5; ++round) {
      for (int b = 0; b < 2; ++b) {
        const std::string command = std::string("WINEDEBUG=-all WINEPREFIX=\"") +
                                    ZODOROROV_BENCH_WINEPREFIX +
                                    "\" \"" ZODOROROV_BENCH_WINE "\" \"" +
                                    (b == 0 ? ZODOROROV_BENCH_HOST64 : ZODOROROV_BENCH_HOST32) +
                                    "\"" + args + " 2>/dev/null";
        std::FILE* out = ::popen(command.c_str(), "r");
        double ns = 0;
        if (out != nullptr) {
          if (std::fscanf(out, "%lf", &ns) != 1) ns = 0;
          ::pclose(out);
        }
        times[b].push_back(ns / 1000);
      }
      // x86 / x64 of this round's pair, each timed right after the other.
      if (times[0].back() > 0 && times[1].back() > 0) {
        paired.push_back(times[1].back() / times[0].back());
      }
    }
    for (std::vector<double>& v : times) v.erase(std::remove(v.begin(), v.end(), 0.0), v.end());
    const double x64 = MedianOf(times[0]), x86 = MedianOf(times[1]);
    const double best64 =
        times[0].empty() ? 0 : *std::min_element(times[0].begin(), times[0].end());
    const double best86 =
        times[1].empty() ? 0 : *std::min_element(times[1].begin(), times[1].end());
    std::printf("%-13s %12.3f %12.3f %12.3f %10.2f %12.3f %12.3f %10.2f %10.2f\n", s.name, native,
                x64, x86, x64 > 0 ? x86 / x64 : 0.0, best64, best86,
                best64 > 0 ? best86 / best64 : 0.0, MedianOf(paired));
  }
}
#endif

// The floor's two costs on this machine, measured in this run: the division
// of a pattern's pair of signals by the decay, at the throughput of many
// independent ones (every pattern that moves takes one), and an addition
// that waits for the one before (each lane's in-order chain of sums, the
// longest list's being the longest chain).
struct FloorCosts {
  double division_ns = 0, addition_ns = 0;
};

FloorCosts MeasureFloorCosts() {
  using clock = std::chrono::steady_clock;
  auto ns = [](clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
  FloorCosts costs{1e9, 1e9};
  constexpr int kPairs = 1024, kAdds = 1 << 20;
  alignas(16) static double in[2 * kPairs], out[2 * kPairs];
  for (int i = 0; i < 2 * kPairs; ++i) in[i] = 1.0 + i * 1e-3;
  const __m128d decay = _mm_set1_pd(1.1);
  for (int round = 0; round < 21; ++round) {
    const auto t0 = clock::now();
    for (int i = 0; i < kPairs; ++i) {
      _mm_store_pd(out + 2 * i, _mm_div_pd(_mm_load_pd(in + 2 * i), decay));
    }
    benchmark::ClobberMemory();
    const auto t1 = clock::now();
    double x = out[round], y = in[round] * 1e-9;
    for (int i = 0; i < kAdds; ++i) {
      x = x + y;
      // Kept in its register (DoNotOptimize would store it, adding a
      // store and a load to the chain).
      asm volatile("" : "+x"(x));
    }
    benchmark::DoNotOptimize(x);
    const auto t2 = clock::now();
    costs.division_ns = std::min(costs.division_ns, ns(t1 - t0) / kPairs);
    costs.addition_ns = std::min(costs.addition_ns, ns(t2 - t1) / kAdds);
  }
  return costs;
}

}  // namespace

// Keeps the process on the processor it started on, so that every repetition
// meets the same caches; returns that processor, or -1.
int PinToOneProcessor() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

int main(int argc, char** argv) {
  const int cpu = PinToOneProcessor();
  // --sums=baseline|avx2|avx512 times the library with that kernel of the sums
  // (one the processor lacks gives the baseline).
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--sums=", 0) != 0) continue;
    const std::string name = arg.substr(7);
    g_sum_kernel = name == "avx512" ? TSumKernel::kAvx512
                   : name == "avx2" ? TSumKernel::kAvx2
                                    : TSumKernel::kBaseline;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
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
        ->Iterations(LibraryUpdates(s))
        ->Repetitions(9)
        ->ComputeStatistics("best", Best)
        ->ComputeStatistics("worst", Worst)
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
  for (auto [name, fn] :
       {std::pair{"StateFile/largest/save", SaveStateFile},
        std::pair{"StateFile/largest/write_fsync_same_bytes", WriteSameBytesWithFsync},
        std::pair{"StateFile/largest/load", LoadStateFile},
        std::pair{"StateFile/largest/from_chars_same_lines", ParseSameLines}}) {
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
      std::printf("%-44s %29s = %8.2f\n", (base + " interleaved").c_str(), "reference/library",
                  interleaved->second);
    }
  }
  PrintRatio(reporter, "save / write with fsync of the same bytes ms", "StateFile/largest/save",
             "StateFile/largest/write_fsync_same_bytes");
  PrintRatio(reporter, "load / from_chars of the same lines ms", "StateFile/largest/load",
             "StateFile/largest/from_chars_same_lines");

  std::printf("\nPer update (9 repetitions%s%s):\n", cpu >= 0 ? ", pinned to processor " : "",
              cpu >= 0 ? std::to_string(cpu).c_str() : "");
  std::printf("%-13s %9s %9s %9s %11s %8s %9s %9s\n", "size", "best us", "median", "worst",
              "instructions", "settled", "touched", "ns/value");
  for (const Size& s : kSizes) {
    const std::string name = std::string("Update/") + s.name + "/library";
    const double us = Median(reporter, name);
    if (us <= 0) continue;
    const Trained& t = GetTrained(s);
    double instructions = 0;
#ifdef ZODOROROV_BENCH_VALGRIND
    instructions = CountInstructions(s);
#endif
    const double best = reporter.best.count(name) ? reporter.best.at(name) : us;
    const double worst = reporter.worst.count(name) ? reporter.worst.at(name) : us;
    std::printf("%-13s %9.3f %9.3f %9.3f %11.0f %7.1f%% %9.1f %9.2f\n", s.name, best, us, worst,
                instructions, 100 * t.settled, t.touched, best * 1000 / t.touched);
  }
  std::printf(
      "(instructions per Update counted by callgrind over the same stream from the saved state, "
      "0 without valgrind; ns per touched value from the best)\n");
  // The floor: every moving pattern's division at its throughput, plus the
  // longest list's chain of dependent additions, all other lists' chains
  // side by side with it.
  const FloorCosts costs = MeasureFloorCosts();
  std::printf(
      "\nAgainst the floor (a paired division %.3f ns, a dependent addition %.3f ns, measured "
      "now):\n",
      costs.division_ns, costs.addition_ns);
  std::printf("%-13s %9s %9s %9s %9s %10s\n", "size", "best us", "moving", "longest", "floor us",
              "best/floor");
  for (const Size& s : kSizes) {
    const std::string name = std::string("Update/") + s.name + "/library";
    if (Median(reporter, name) <= 0) continue;
    const Trained& t = GetTrained(s);
    const double best = reporter.best.count(name) ? reporter.best.at(name) : Median(reporter, name);
    const double floor_us = (t.stepped * costs.division_ns + t.longest * costs.addition_ns) / 1000;
    std::printf("%-13s %9.3f %9.0f %9.0f %9.3f %10.2f\n", s.name, best, t.stepped, t.longest,
                floor_us, floor_us > 0 ? best / floor_us : 0.0);
  }
  for (const Size& s : kSizes) {
    if (Median(reporter, std::string("Update/") + s.name + "/library") <= 0) continue;
    const Trained& t = GetTrained(s);
    std::printf(
        "%-13s memory %.3f x the arrays (%zu bytes, %zu of them derived); %zu allocations in %d "
        "updates\n",
        s.name,
        static_cast<double>(t.allocated_bytes) /
            static_cast<double>(t.allocated_bytes - t.derived_bytes),
        t.allocated_bytes, t.derived_bytes, t.update_allocations, t.counted_updates);
  }
  const double load_ms = Median(reporter, "StateFile/largest/load");
  const double parse_ms = Median(reporter, "StateFile/largest/from_chars_same_lines");
  const std::vector<char>& bytes = GetFiles().bytes;
  const double lines = static_cast<double>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (load_ms > 0 && parse_ms > 0 && lines > 0) {
    std::printf("load %.2f ns per line, from_chars %.2f ns per line (%.0f lines)\n",
                load_ms * 1e6 / lines, parse_ms * 1e6 / lines, lines);
  }
#ifdef ZODOROROV_BENCH_WINE
  CompareDlls(reporter);
#else
  std::printf("\nThe DLLs were not timed: this build found no Wine or no mingw-w64.\n");
#endif
  benchmark::Shutdown();
  return 0;
}
