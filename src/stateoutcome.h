// What a load or a save of the state file did (statefile.h does them).
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

// What a load or a save of the state file did. It is decided here, once, and
// every caller reads it: the exports its code, the tools and Python its
// words and its kind.
struct TStateOutcome {
  enum class Kind : uint8_t {
    kNone,        // nothing was done (no persistence, or nothing yet)
    kLoaded,      // load: read whole
    kNoFile,      // load: nothing at the path
    kEmpty,       // load: an empty file; nothing loaded
    kOtherSizes,  // load: a whole header of other sizes; nothing loaded
    kDamaged,     // load: a line is not where the layout puts it (see Fault)
    kReadError,   // load: reading failed part way (error); the file is left as it is
    kRefused,     // load or save: the file could not be opened or replaced (failure)
    kSaved,       // save: the new file is in place
    kUnsaved,     // save: not completed (failure); the previous file is as it was
    kSkipped,     // save at destruction: nothing changed since the last whole
                  // load or save, and the file at the path is that one or
                  // another of these sizes
    kGuarded,     // save at destruction: not made, since it would replace a file
                  // that the last load could not read (see TStateFile)
  };
  Kind kind = Kind::kNone;
  std::string path;          // the state file, as the system names it
  platform::Failure failure;  // why, for kReadError, kRefused, kUnsaved and a keep that failed
  // kDamaged: what is wrong with the first line that is off the layout.
  enum class Fault : uint8_t {
    kNone,
    kMarker,     // it is not the marker that stands there (marker says which)
    kNumber,     // it does not read as a number (a save writes none such)
    kExtraLine,  // it comes after the last line of a file of these sizes
    kEndsEarly,  // the file ends before it: lines line to lines are missing
  };
  // kDamaged: that line, how it is off, and the lines the file should have.
  int64_t line = 0, lines = 0;
  Fault fault = Fault::kNone;
  const char* marker = nullptr;  // kMarker: the marker the line should hold
  // kDamaged: the header named these sizes, so the body was read (the values
  // loaded as the format gives them: a line that does not read, or that is
  // missing, as 0); else nothing was loaded.
  bool body_loaded = false;
  unsigned long long offset = 0;  // kReadError: bytes read before the error
  int32_t file_sizes[4] = {0, 0, 0, 0};  // kOtherSizes: the header's H, N, L, P
  // kOtherSizes and kDamaged: where the file was kept aside (empty when it
  // could not be; failure says why).
  std::string kept;
  platform::FileStamp stamp;  // kSaved: the file that the save put in place;
                              // kLoaded: the file that the load read
  bool directory = false;     // kRefused: path is the state directory, which cannot be used

  // True when the learned state in the file is in the model, or there was none.
  bool Ok() const;
  // The code the exports answer for it.
  int32_t Code() const;
  // One sentence that says what happened, with the path, for a person.
  std::string Text() const;
  // Why, in words ("Permission denied", "the file is append-only"), for an
  // outcome with a failure; empty otherwise.
  std::string ReasonText() const;
  // The kind as a short name: "loaded", "no file", "damaged", ...
  const char* KindName() const;
};
