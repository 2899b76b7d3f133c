// The state file: what a model learned, as plain text with one number a line,
// loaded at creation and on demand, saved on demand and at destruction. The
// format is in docs/state-file.md.
#pragma once

#include <cstdint>
#include <string>

#include "QAV.h"

// How a load or a save ended.
enum class TStateResult {
  kDone,        // read or written to its end (a file of other sizes loads nothing)
  kNoFile,      // load: nothing at the path
  kUnreadable,  // load: a file that could not be opened or read to its end
  kUnsaved,     // save: not completed; the previous file is as it was
};

// The code DataFileOp answers for a result.
int32_t StateResultCode(TStateResult result);

// Writes the learned state of a model of these sizes to path, replacing the
// file there only once the new one is complete.
TStateResult SaveState(const std::string& path, const TSizes& sizes, const TLearned& state);

// Reads the file at path into the learned state of a model of these sizes.
// With reset, the histories and the arming values and times load as 0. A load
// that fails part way leaves what it read so far.
TStateResult LoadState(const std::string& path, const TSizes& sizes, TLearned& state, bool reset);

// One persistent instance's state file: its name, how it is first opened, and
// the guard that keeps the save at destruction off a file the instance could
// not read.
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
  void Open(const TSizes& sizes, TLearned& state, bool reset);
  TStateResult Load(const TSizes& sizes, TLearned& state, bool reset);
  TStateResult Save(const TSizes& sizes, const TLearned& state);
  // At destruction: saves, unless the last load failed on a file that exists
  // (it may hold the only copy of what was learned) and no load or save has
  // succeeded since.
  void SaveAtExit(const TSizes& sizes, const TLearned& state);

 private:
  std::string path_;
  bool unread_ = false;
};
