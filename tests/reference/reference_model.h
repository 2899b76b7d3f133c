// The update step as two straightforward passes over every cell: the literal
// loops that the library's update step must match bit for bit. It works on a
// TQAV's own state through TQAVAccess, so both run on the same layout; it
// never uses the library's bookkeeping of what changed.
#pragma once

#include <cstdint>

#include "QAV.h"
#include "QAVAccess.h"

namespace reference {

// As TQAV::ProcessSample: -1 before SetParams, else the mean hit count.
int32_t ProcessSample(TQAV& m, bool UseFiltered, int64_t Time, double Value);

// Copies the learned state, the outputs and the filter's window from one
// instance to another of the same sizes (the parameters are set by SetParams).
void CopyState(const TQAV& from, TQAV& to);

}  // namespace reference
