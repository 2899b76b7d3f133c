// The parts of zodororov._native, one a file: the library's own tables,
// checks and reader (native_library.cpp), and the model and the follower
// (native.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "stateoutcome.h"

namespace native {

// What a load or a save of the state file did, as the library decided it, for
// the package to raise, warn or return from.
pybind11::dict OutcomeDict(const TStateOutcome& o);

// Adds to the module what the library defines beyond one instance: its
// tables and constants, the checks of a state directory, the names of state
// files and the series reader.
void DefineLibrary(pybind11::module_& m);

}  // namespace native
