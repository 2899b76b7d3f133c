// The state file: what a model learned, as plain text with one number a line,
// loaded at creation and on demand, saved on demand and at destruction. The
// format is in docs/state-file.md.
#pragma once

#include <cstdint>
#include <string>

#include "learned.h"
#include "platform.h"
#include "stateoutcome.h"

// Writes the learned state of a model of these sizes to path, replacing the
// file there only once the new one is complete.
TStateOutcome SaveState(const std::string& path, const TSizes& sizes, const TLearned& state);

// The digest (digest.h) of the bytes that SaveState writes for this state,
// without writing them: a record can name the file before it is saved.
// False when memory ran out.
bool StateDigest(const TSizes& sizes, const TLearned& state, uint64_t* digest);

// The digest of the bytes of the file at path, as a load reads them; false
// when it cannot be read.
bool StateFileDigest(const std::string& path, uint64_t* digest);

// Reads the file at path into the learned state of a model of these sizes.
// With reset, the histories and the arming values and times load as 0. A load
// that fails part way leaves what it read so far; a number line that is not
// a finite number loads as 0. Kind kLoaded only for a whole file, every line
// where the layout puts it; kDamaged, with the first line that is not, else.
TStateOutcome LoadState(const std::string& path, const TSizes& sizes, TLearned& state, bool reset);

// Reads only the header (lines 1 to 6) of the file at path, as a load would:
// kind kLoaded when it names these sizes, else what a load would find there
// (no file, empty, other sizes, damaged, refused, a read error). Changes
// nothing.
TStateOutcome ReadStateHeader(const std::string& path, const TSizes& sizes);

// The path of the state file of a model of these sizes in dir (the current
// directory when dir is empty): dir + "\\" + name, where "\\" and "/" both
// separate; platform::NativePath gives the form the system uses.
std::string StateFilePath(const std::string& dir, const TSizes& sizes);

// Whether a model could keep its state file in dir: makes the directory with
// its parents when it is missing, then answers kNone when a file can be
// created there, else kRefused with the reason.
TStateOutcome PrepareStateDirectory(const std::string& dir);

// Whether a save could replace the state file at path: kNone, or kUnsaved
// with the reason, touching nothing.
TStateOutcome CheckStateFileReplace(const std::string& path);

// How many of this library's kept-aside copies of one state file stay; the
// ones it made before them are removed.
constexpr int kKeptCopies = 3;
// The kept copies of QAV_285_16.txt are QAV_285_16.txt.damaged-<n>-<UTC time>.
constexpr const char kKeptTag[] = ".damaged-";

// One persistent instance's state file: its name, how it is first opened, what
// happens to a file that cannot be taken whole, and the guards of the save at
// destruction.
//
// A load that finds an existing, non-empty file it cannot take whole (other
// sizes, a line out of place, a file that ends early) keeps that file
// aside (KeepAside, kKeptCopies copies at most) before any save can replace
// it, and goes on with what it read. Where it cannot be kept aside, and where
// reading failed part way or the file could not be opened, the save at
// destruction does not write over it.
class TStateFile {
 public:
  // QAV_<H><N><L>_<P>.txt in dir (the current directory when empty), which is
  // made with its parents when missing.
  TStateFile(const std::string& dir, const TSizes& sizes);
  // The file at path, as it is given.
  explicit TStateFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // At creation: loads the file, and when there is none writes a fresh one,
  // so that a state file exists from then on. A file that exists but could
  // not be read is never written over.
  // changes: the model's count of changes to its state as it stands after
  // the call, which a later SaveAtExit compares.
  TStateOutcome Open(const TSizes& sizes, TLearned& state, bool reset, uint64_t changes);
  TStateOutcome Load(const TSizes& sizes, TLearned& state, bool reset, uint64_t changes);
  TStateOutcome Save(const TSizes& sizes, const TLearned& state, uint64_t changes);
  // At destruction: saves, unless the last load failed on a file that exists
  // and was not kept aside (it may hold the only copy of what was learned),
  // is still there, and no load or save has succeeded since; or unless
  // nothing changed since the last whole load or successful save and the
  // file is still the one that load read or that save wrote, or another file
  // whose header names these sizes (then its bytes, the header's time
  // included, stay as they are).
  TStateOutcome SaveAtExit(const TSizes& sizes, const TLearned& state, uint64_t changes);

 private:
  std::string path_;
  bool unread_ = false;
  // The file holds the model's state of change count synced_changes_ while
  // it is still the file synced_stamp_ names: set by a whole load and by a
  // successful save.
  bool synced_ = false;
  uint64_t synced_changes_ = 0;
  platform::FileStamp synced_stamp_;
};
