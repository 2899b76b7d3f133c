// The parts of zodororov._native, one a file: the library's own tables,
// checks and reader (native_library.cpp), the model (native.cpp) and the
// follower (native_follow.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "stateoutcome.h"
#include "zodororov.h"

namespace native {

class NativeModel;

// The instance of a NativeModel, held as in a call while this object lives:
// a call from another thread, or one while the GIL is released, is refused
// meanwhile. Throws when the object is no NativeModel or the model is closed
// or in a call.
class HeldModel {
 public:
  explicit HeldModel(pybind11::handle model);
  ~HeldModel();
  HeldModel(const HeldModel&) = delete;
  HeldModel& operator=(const HeldModel&) = delete;
  zodororov_handle handle() const { return handle_; }

 private:
  NativeModel* model_;
  zodororov_handle handle_;
};

// What a load or a save of the state file did, as the library decided it, for
// the package to raise, warn or return from.
pybind11::dict OutcomeDict(const TStateOutcome& o);

// Adds to the module what the library defines beyond one instance: its
// tables and constants, the checks of a state directory, the names of state
// files and the series reader.
void DefineLibrary(pybind11::module_& m);

// Adds NativeFollower, which runs the follow engine over a NativeModel.
void DefineFollower(pybind11::module_& m);

}  // namespace native
