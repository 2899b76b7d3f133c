// The state checks of zodororov-replay: before any work, and what the load
// at creation did.
#include "replay_state.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "follow_engine.h"
#include "model_host.h"
#include "params.h"
#include "platform.h"
#include "statefile.h"

namespace replay {

namespace {

namespace fs = std::filesystem;

// True when a and b name the same file: one file where both exist (by its
// identity, so also through links and other spellings), else the same path
// once made absolute, with "." and ".." and the links of its directories
// resolved.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec_a, ec_b;
  if (fs::exists(a, ec_a) && fs::exists(b, ec_b)) return platform::SameFile(a, b);
  const fs::path canon_a = fs::weakly_canonical(fs::absolute(a, ec_a), ec_a);
  const fs::path canon_b = fs::weakly_canonical(fs::absolute(b, ec_b), ec_b);
  return !ec_a && !ec_b && canon_a == canon_b;
}

struct Guarded {
  std::string path;
  std::string what;
};

// The files beside the state file that hold what a run keeps: the state
// file, its follow record and the name a checkpoint writes it under first,
// the locks, and the copies kept aside.
std::vector<Guarded> StateFiles(const std::string& state_path) {
  std::vector<Guarded> files = {
      {state_path, "the state file"},
      {follow::RecordPath(state_path), "the follow record"},
      {follow::NextRecordPath(state_path), "the follow record's next copy"},
      {follow::LockPath(state_path), "the follow lock"},
      {state_path + ".keep-lock", "the state file's keeping lock"},
  };
  // The library keeps copies beside the file a symbolic link leads to, under
  // that file's name, and locks their keeping there.
  std::error_code ec;
  std::vector<fs::path> states = {fs::path(state_path)};
  const fs::path target = fs::weakly_canonical(fs::absolute(state_path, ec), ec);
  if (!ec) {
    states.push_back(target);
    files.push_back({target.string() + ".keep-lock", "the state file's keeping lock"});
  }
  for (const fs::path& state : states) {
    const std::string kept_prefix = state.filename().string() + kKeptTag;
    const fs::path dir = state.has_parent_path() ? state.parent_path() : fs::path(".");
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, kept_prefix.size(), kept_prefix) == 0) {
        files.push_back({entry.path().string(), "a kept copy of the state file"});
      }
    }
  }
  return files;
}

// True when path names the file of the stream stamp s.
bool IsStreamFile(const std::string& path, const platform::FileStamp& s) {
  const platform::FileStamp p = platform::StampOf(path);
  return s.valid && p.valid && p.device == s.device && p.inode == s.inode;
}

}  // namespace

// The files of a run must all differ: the CSV it writes may be neither its
// input nor a file that holds what a run keeps (the state file, the follow
// record, a lock, a kept copy), and the input may not be the state file.
// Checked by identity where the files exist, before anything is touched.
// A file that the shell gave as standard input or output counts as much as
// one given by name: rows appended to the input are read back as samples,
// without end when following, and a replaced input is lost.
bool CheckDistinctFiles(const Options& o, const std::string& state_path) {
  const bool from_file = !o.input.empty() && o.input != "-";
  const platform::FileStamp in_stream =
      from_file ? platform::FileStamp{} : platform::StampOfStandardStream(0);
  const platform::FileStamp out_stream =
      o.out.empty() ? platform::StampOfStandardStream(1) : platform::FileStamp{};
  std::vector<Guarded> kept;  // what the output may not be
  if (from_file) kept.push_back({o.input, "the input file"});
  if (!state_path.empty()) {
    for (Guarded& g : StateFiles(state_path)) kept.push_back(std::move(g));
  }
  for (const Guarded& g : kept) {
    const std::string what = g.what + (g.path == o.input ? "" : " " + g.path);
    if (!o.out.empty() && SameFile(o.out, g.path)) {
      Fail("--out '" + o.out + "' is " + what + "; nothing was touched");
      return false;
    }
    if (IsStreamFile(g.path, out_stream)) {
      Fail("standard output is " + what + "; nothing was touched");
      return false;
    }
  }
  if (in_stream.valid) {
    const bool out_is_input = o.out.empty()
                                  ? out_stream.valid && out_stream.device == in_stream.device &&
                                        out_stream.inode == in_stream.inode
                                  : IsStreamFile(o.out, in_stream);
    if (out_is_input) {
      Fail((o.out.empty() ? std::string("standard output") : "--out '" + o.out + "'") +
           " is the file given as standard input; nothing was touched");
      return false;
    }
    if (!state_path.empty() && IsStreamFile(state_path, in_stream)) {
      Fail("standard input is the state file " + state_path + "; nothing was touched");
      return false;
    }
  }
  if (from_file && !state_path.empty() && SameFile(o.input, state_path)) {
    Fail("the input '" + o.input + "' is the state file " + state_path + "; nothing was touched");
    return false;
  }
  return true;
}

// The sizes of the instance, clamped as Init clamps them.
TSizes SizesOf(const Options& o) {
  TSizes s = TSizes::Clamped(o.sizes);
  s.PatternCount = int32_t{1} << (s.PatternLength - 1);
  return s;
}

// Checks, before any work, that the state directory can be used and that the
// state file could be replaced at the end; the library decides both, as it
// does for its own saves. The directory is made when it is missing.
bool CheckState(const Options& o, const std::string& state_path) {
  const TStateOutcome dir = PrepareStateDirectory(o.state_dir);
  if (!dir.Ok()) {
    Fail(dir.Text());
    return false;
  }
  const TStateOutcome replace = CheckStateFileReplace(state_path);
  if (!replace.Ok()) {
    Fail("cannot replace the state file " + replace.path + ": " + replace.ReasonText() +
         "; nothing was touched");
    return false;
  }
  return true;
}

// Says what the load at creation did, and answers whether the run may go on:
// not when the file could not be read, or when a damaged file could not be
// kept aside (a save would replace it).
bool ReportLoad(const TStateOutcome& loaded, bool quiet) {
  switch (loaded.kind) {
    case TStateOutcome::Kind::kLoaded:
    case TStateOutcome::Kind::kNoFile:
    case TStateOutcome::Kind::kEmpty:
      if (!quiet) std::fprintf(stderr, "%s: %s\n", kProgram, loaded.Text().c_str());
      return true;
    case TStateOutcome::Kind::kOtherSizes:
    case TStateOutcome::Kind::kDamaged:
      if (!loaded.Ok()) break;
      // Always said: the user should know where the old file went.
      Fail("warning: " + loaded.Text());
      return true;
    default:
      break;
  }
  Fail(loaded.Text() + "; nothing was touched");
  return false;
}

zodororov_handle CreateModel(const Options& o) {
  zodororov_handle model =
      Init(o.value_unit, o.sizes.HorizonCount, o.sizes.LevelCount, o.sizes.PatternLength,
           o.reset_on_load ? 1 : 0, o.sizes.FilterWindow, o.state_dir.empty() ? 0 : 1,
           o.state_dir.empty() ? nullptr : o.state_dir.c_str());
  if (model == nullptr) {
    Fail("the library could not create an instance (out of memory)");
    return nullptr;
  }
  // A file that could not be read, or a damaged one that could not be kept
  // aside, stops the run; DeInit's guard then leaves the file as it is.
  if (!o.state_dir.empty() && !ReportLoad(host::LoadOutcome(model), o.quiet)) {
    DeInit(model);
    return nullptr;
  }
  if (params::CallWith(SetQAV, model, o.params) <= 0) {
    Fail("the library refused the parameters");
    DeInit(model);
    return nullptr;
  }
  return model;
}

std::string StatePath(const Options& o) {
  return o.state_dir.empty() ? std::string()
                             : platform::NativePath(StateFilePath(o.state_dir, SizesOf(o)));
}

}  // namespace replay
