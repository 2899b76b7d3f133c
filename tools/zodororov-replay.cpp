// zodororov-replay: feeds a time series through one model instance and writes,
// row by row, what a host would read back: the Update result and the outputs
// of every horizon.
//
// The whole input is read and checked before the instance is created, so a
// bad line stops the run before a state file is loaded or saved. The state
// file is looked at before any work too, and a save that fails is an error:
// the tool never reports success when the learned state was not written.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#  include <io.h>
#  define ZR_ISATTY _isatty
#  define ZR_FILENO _fileno
#else
#  include <unistd.h>
#  define ZR_ISATTY isatty
#  define ZR_FILENO fileno
#endif

#include "QAV.h"
#include "model_host.h"
#include "replay_exit.h"
#include "replay_follow.h"
#include "replay_options.h"
#include "replay_rows.h"
#include "replay_state.h"
#include "series_reader.h"
#include "zodororov.h"

namespace {

using replay::CheckDistinctFiles;
using replay::CheckState;
using replay::CreateModel;
using replay::Fail;
using replay::kProgram;
using replay::Options;
using replay::SizesOf;

// The progress bar on standard error: done/total with rate and time left.
class Progress {
 public:
  Progress(bool enabled, size_t total)
      : enabled_(enabled), total_(total), start_(Clock::now()), last_(start_) {}

  void Update(size_t done) {
    if (!enabled_ || (done & 1023) != 0) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    Draw(done, now);
  }

  void Finish(size_t done) {
    if (!enabled_) return;
    Draw(done, Clock::now());
    std::fputc('\n', stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(size_t done, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const double fraction = total_ > 0 ? static_cast<double>(done) / total_ : 1;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    const double left = rate > 0 ? (total_ - done) / rate : 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu rows  %.0f rows/s  %d:%02d left ", bar,
                 static_cast<int>(fraction * 100), done, total_, rate, static_cast<int>(left) / 60,
                 static_cast<int>(left) % 60);
    std::fflush(stderr);
  }

  bool enabled_;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point last_;
};

namespace fs = std::filesystem;

// --follow: the state checks as for a replay, then the live loop.
int RunFollow(const Options& o) {
  const std::string state_path = replay::StatePath(o);
  if (!CheckDistinctFiles(o, state_path)) return kExitFailure;
  if (!state_path.empty() && !CheckState(o, state_path)) return kExitFailure;
  return replay_follow::Run(o);
}

// --restamp and --time-offset by the reader's rule; false, with the reason
// said, where a time leaves 32 bits.
bool Restamp(const Options& o, const std::string& input_name, series::Series* data) {
  if (o.restamp == 0 && o.time_offset == 0) return true;
  std::vector<int64_t> times;
  times.reserve(data->samples.size());
  for (const series::Sample& sample : data->samples) times.push_back(sample.time);
  std::string why;
  if (!series::Restamp(o.restamp, o.time_offset, times.data(), times.size(), &why)) {
    Fail(input_name + ": " + why);
    return false;
  }
  for (size_t i = 0; i < times.size(); ++i)
    data->samples[i].time = static_cast<int32_t>(times[i]);
  return true;
}

// Reads and checks the whole input into data; false, with the reason said,
// when it cannot be read or holds a bad line (unless skipped).
bool ReadInput(const Options& o, const std::string& input_name, series::Series* data) {
  series::ReadOptions read_options;
  read_options.skip_bad = o.skip_bad;
  series::ParseColumns(o.columns, &read_options);  // checked with the options
  const bool from_file = !o.input.empty() && o.input != "-";
  std::string error;
  bool read_ok;
  if (from_file) {
    std::error_code ec;
    if (fs::is_directory(o.input, ec)) {
      Fail("cannot read '" + o.input + "': it is a directory");
      return false;
    }
    std::ifstream file(o.input, std::ios::binary);
    if (!file) {
      Fail("cannot open '" + o.input + "': " + std::strerror(errno));
      return false;
    }
    read_ok = series::ReadSeries(file, read_options, data, &error);
  } else {
    read_ok = series::ReadSeries(std::cin, read_options, data, &error);
  }
  if (!read_ok) {
    Fail(input_name + ": " + error + (o.state_dir.empty() ? "" : "; the state file is untouched"));
    return false;
  }
  if (!data->bad.empty()) {
    const size_t shown = data->bad.size() < 10 ? data->bad.size() : 10;
    for (size_t i = 0; i < shown; ++i) {
      Fail(input_name + ": skipped line " + std::to_string(data->bad[i].line) + ": " +
           data->bad[i].message);
    }
    Fail(input_name + ": skipped " + std::to_string(data->bad.size()) + " bad line" +
         (data->bad.size() == 1 ? "" : "s") + " of " +
         std::to_string(data->bad.size() + data->samples.size()) + " data lines");
  }
  if (!Restamp(o, input_name, data)) return false;
  // Time stamps that go backwards or repeat are taken as they come; one
  // warning says so.
  const std::string order = series::TimeOrderWarning(*data);
  if (!order.empty()) Fail(input_name + ": warning: " + order);
  return true;
}

// The CSV's stream, fully buffered: standard output or --out; null, with the
// reason said, when the file cannot be made.
FILE* OpenOutput(const Options& o) {
  FILE* out = stdout;
  if (!o.out.empty()) {
    out = std::fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
      Fail("cannot write '" + o.out + "': " + std::strerror(errno));
      return nullptr;
    }
  }
  static char out_buffer[1 << 16];
  std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
  return out;
}

// Feeds every sample and writes every --every-th row; returns the samples fed.
size_t ReplayRows(const Options& o, bool from_file, zodororov_handle model,
                  const series::Series& data, FILE* out) {
  const int horizons = SizesOf(o).HorizonCount;
  std::fputs(replay_rows::Header(horizons).c_str(), out);
  const bool show_progress = !o.quiet && from_file && ZR_ISATTY(ZR_FILENO(stderr)) &&
                             !(out == stdout && ZR_ISATTY(ZR_FILENO(stdout)));
  Progress progress(show_progress, data.samples.size());
  std::vector<char> row(replay_rows::RowCapacity(horizons));
  size_t done = 0;
  for (const series::Sample& sample : data.samples) {
    const int32_t result = Update(model, sample.time, sample.value, o.use_filter ? 1 : 0);
    ++done;
    if (done % static_cast<size_t>(o.every) == 0) {
      const size_t n =
          replay_rows::FormatRow(row.data(), sample.time, sample.value, result, model, horizons);
      std::fwrite(row.data(), 1, n, out);
    }
    progress.Update(done);
  }
  progress.Finish(done);
  return done;
}

// Ends the run: the CSV complete first, then the learned state saved (the
// library's answer says how that went), the instance freed.
int FinishRun(const Options& o, zodororov_handle model, FILE* out, size_t done) {
  const bool persist = !o.state_dir.empty();
  const bool write_failed = std::fflush(out) != 0 || std::ferror(out) != 0;
  const bool close_failed = out != stdout && std::fclose(out) != 0;
  if (write_failed || close_failed) {
    Fail("writing " + (o.out.empty() ? std::string("standard output") : "'" + o.out + "'") +
         " failed" + (persist ? "; the state file was not saved" : ""));
    if (persist) {
      host::EndUnsaved(model);
    } else {
      DeInit(model);
    }
    return kExitFailure;
  }

  // Then the learned state goes to the state file, through DeInit's own
  // guards (a run that learned nothing leaves the file as it is), made now
  // so that its outcome can be said.
  if (persist) {
    const TStateOutcome saved = host::ModelOf(model).SaveAtExit();
    if (!saved.Ok()) {
      Fail(saved.Text());
      host::EndUnsaved(model);
      return kExitFailure;
    }
    if (!o.quiet) std::fprintf(stderr, "%s: %s\n", kProgram, saved.Text().c_str());
  }
  // DeInit saves no more.
  DeInit(model);

  // Say where the rows went when they did not go to the terminal's stdout.
  if (!o.quiet && !o.out.empty()) {
    std::fprintf(stderr, "zodororov-replay: %zu samples replayed, CSV written to %s\n", done,
                 o.out.c_str());
  }
  return kExitOk;
}

int Run(const Options& o) {
  if (o.follow) return RunFollow(o);
  // 0. The files of the run, as the library names the state file.
  const bool persist = !o.state_dir.empty();
  const std::string state_path = replay::StatePath(o);
  if (!CheckDistinctFiles(o, state_path)) return kExitFailure;

  // 1. Read and check the whole input before anything else happens.
  const bool from_file = !o.input.empty() && o.input != "-";
  const std::string input_name = from_file ? o.input : "standard input";
  series::Series data;
  if (!ReadInput(o, input_name, &data)) return kExitFailure;

  // 2. The state directory and file, before the output or the instance exists.
  if (persist && !CheckState(o, state_path)) return kExitFailure;

  // 3. The output, still before the instance exists.
  FILE* out = OpenOutput(o);
  if (out == nullptr) return kExitFailure;

  // 4. The instance.
  zodororov_handle model = CreateModel(o);
  if (model == nullptr) {
    if (out != stdout) std::fclose(out);
    return kExitFailure;
  }

  // 5. The replay, then 6. and 7.: the CSV complete, then the state saved.
  const size_t done = ReplayRows(o, from_file, model, data, out);
  return FinishRun(o, model, out, done);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = replay::ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  replay::NoteClamps(options);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    Fail(e.what());
    return kExitFailure;
  }
}
