// What a load or a save of the state file did: the kind's rules (Ok, Code)
// and its words (Text, ReasonText, KindName), decided once for every host.
#include "stateoutcome.h"

#include <string>

#include "platform.h"
#include "zodororov.h"

namespace {

using Kind = TStateOutcome::Kind;
using Fault = TStateOutcome::Fault;

// Turns a failure into a phrase that Text puts after a colon or inside parentheses, so each answer
// written here is a fragment without a capital or a full stop. Only kSystem reads f.code, whose
// words come from the platform; the other reasons are fully told by why.
std::string FailureText(const platform::Failure& f) {
  using platform::Why;
  switch (f.why) {
    // Text calls this without testing failure first, so an unset reason still needs words here.
    // ReasonText does test it and gives an empty string instead.
    case Why::kNone:
      return "no reason given";
    case Why::kSystem:
      return platform::SystemErrorText(f.code);
    case Why::kNotRegular:
      return "it is not a regular file";
    case Why::kDanglingLink:
      return "it is a symbolic link to nothing (is its disk away?)";
    case Why::kUnsafeLink:
      return "it is a symbolic link in a sticky world-writable directory that neither this "
             "user nor the directory's owner owns, so it is not followed";
    // In a sticky directory, owning neither the file nor the directory normally bars a user from
    // renaming over or removing the file, even where the directory itself is writable.
    case Why::kStickyDirectory:
      return "the directory is sticky and the file belongs to another user";
    case Why::kAppendOnly:
      return "the file is append-only";
    case Why::kImmutable:
      return "the file is immutable";
    case Why::kReadOnlyFile:
      return "the file is read-only";
    case Why::kChanged:
      return "it was changed in place after it was read";
  }
  // There is no default label, so a compiler can warn when a new reason lacks a case. This line is
  // reached only by a value outside the listed ones.
  return "unknown reason";
}

}  // namespace

// Ok and Code answer different questions and can disagree. For kNoFile this is true, since
// starting fresh is normal, while Code gives ZODOROROV_FILE_LOAD_FAILED. For kDamaged with kept
// empty this is false, while Code gives ZODOROROV_FILE_OK.
bool TStateOutcome::Ok() const {
  switch (kind) {
    case Kind::kLoaded:
    case Kind::kNoFile:
    case Kind::kEmpty:
    case Kind::kSaved:
    case Kind::kSkipped:
    case Kind::kNone:
      return true;
    case Kind::kGuarded:
      return false;
    case Kind::kOtherSizes:
    case Kind::kDamaged:
      // What the file held is safe only where it was kept.
      return !kept.empty();
    case Kind::kReadError:
    case Kind::kRefused:
    case Kind::kUnsaved:
      break;
  }
  return false;
}

// Depends on kind alone: kept, failure and fault play no part. A kind outside the listed ones
// falls through to the save failure code.
int32_t TStateOutcome::Code() const {
  switch (kind) {
    case Kind::kLoaded:
    case Kind::kEmpty:
    case Kind::kOtherSizes:
    case Kind::kDamaged:
    case Kind::kSaved:
    case Kind::kSkipped:
    case Kind::kNone:
      return ZODOROROV_FILE_OK;
    case Kind::kNoFile:
    case Kind::kReadError:
    case Kind::kRefused:
      return ZODOROROV_FILE_LOAD_FAILED;
    case Kind::kUnsaved:
    case Kind::kGuarded:
      break;
  }
  return ZODOROROV_FILE_SAVE_FAILED;
}

// Empty when no failure is set, so a caller can tell that there is no reason without comparing
// words.
std::string TStateOutcome::ReasonText() const {
  return failure ? FailureText(failure) : std::string();
}

const char* TStateOutcome::KindName() const {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kLoaded:
      return "loaded";
    case Kind::kNoFile:
      return "no file";
    case Kind::kEmpty:
      return "empty";
    case Kind::kOtherSizes:
      return "other sizes";
    case Kind::kDamaged:
      return "damaged";
    case Kind::kReadError:
      return "read error";
    case Kind::kRefused:
      return "refused";
    case Kind::kSaved:
      return "saved";
    case Kind::kUnsaved:
      return "unsaved";
    case Kind::kSkipped:
      return "skipped";
    case Kind::kGuarded:
      return "guarded";
  }
  return "unknown";
}

// Which fields are read depends on kind: failure, for one, is the reason for a failed read, open,
// save or keeping aside, according to the case.
std::string TStateOutcome::Text() const {
  const std::string file = "the state file " + path;
  // A lambda, so that failure is put into words only in the cases that speak of a kept copy. An
  // empty kept means that no copy was made, and failure then says why.
  const auto kept_text = [&]() -> std::string {
    if (!kept.empty()) return "; it was kept as " + kept;
    return "; it could not be kept aside (" + FailureText(failure) +
           "), so no save of this model replaces it";
  };
  switch (kind) {
    case Kind::kNone:
      return "no state file";
    case Kind::kLoaded:
      return "loaded " + file;
    case Kind::kNoFile:
      return "no state file at " + path + " yet; starting fresh";
    case Kind::kEmpty:
      return file + " is empty; starting fresh";
    case Kind::kOtherSizes: {
      // The order is horizons, levels, pattern length, pattern count, the same as the parameters
      // of StateFileName.
      const auto& z = file_sizes;
      return file + " holds other sizes (horizons " + std::to_string(z[0]) + ", levels " +
             std::to_string(z[1]) + ", pattern length " + std::to_string(z[2]) +
             ", pattern count " + std::to_string(z[3]) + "); nothing was loaded" + kept_text() +
             "; starting fresh";
    }
    case Kind::kDamaged: {
      const std::string at = "line " + std::to_string(line);
      std::string where;
      switch (fault) {
        case Fault::kEndsEarly:
          where = "it ends early: " + at + " of " + std::to_string(lines) + " is missing";
          break;
        case Fault::kMarker:
          where = at + " is not the marker " + std::string(marker != nullptr ? marker : "");
          break;
        case Fault::kNumber:
          where = at + " does not read as a number";
          break;
        case Fault::kExtraLine:
          where = "it has more than the " + std::to_string(lines) + " lines of its sizes: " + at +
                  " is one too many";
          break;
        case Fault::kNone:
          break;
      }
      std::string loaded;
      if (!body_loaded) {
        loaded = "; nothing was loaded" + kept_text() + "; starting fresh";
      } else if (fault == Fault::kEndsEarly) {
        loaded = "; lines 1 to " + std::to_string(line - 1) +
                 " were loaded and the missing values are 0" + kept_text();
      } else {
        loaded =
            "; each value was loaded from the line where it should stand (one that does "
            "not read as a number, or is missing, as 0)" +
            kept_text();
      }
      return file + " is damaged (" + where + ")" + loaded;
    }
    case Kind::kReadError:
      return "cannot read " + file + ": " + FailureText(failure) + " after " +
             std::to_string(offset) + " bytes; it is left as it is";
    case Kind::kRefused:
      // Here path names a directory, not a state file, so the wording built in file would not fit.
      if (directory) {
        return "cannot keep the state file in " + path + ": " + FailureText(failure);
      }
      return "cannot open " + file + ": " + FailureText(failure) + "; it is left as it is";
    case Kind::kSaved:
      return "saved " + file;
    case Kind::kUnsaved:
      return "cannot save " + file + ": " + FailureText(failure) +
             "; the previous file, if any, is unchanged";
    case Kind::kSkipped:
      return "nothing changed since " + file + " was loaded or saved; it was left as it is";
    case Kind::kGuarded:
      return "the learned state was not saved: " + file +
             " could not be read when it was loaded, and a save would replace it";
  }
  return file;
}
