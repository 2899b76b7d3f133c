// The update step as two straightforward passes over every cell: the literal
// loops that the library's update step must match bit for bit. It works on a
// TQAV's own fields, so both run on the same layout; it never touches the
// library's bookkeeping of what changed.
#pragma once

#include <cstdint>

#include "QAV.h"

namespace reference {

// As TQAV::ProcessSample: -1 before SetParams, else the mean hit count.
int32_t ProcessSample(TQAV& m, bool UseFiltered, int64_t Time, double Value);

// The learning pass over all levels, then the aggregation pass over all cells.
int32_t Compute(TQAV& m, double v);

// Copies the learned arrays, the outputs, LastTime, the parameters and the
// filter's window from one instance to another of the same sizes, then tells
// the target that its arrays were written from outside.
void CopyState(const TQAV& from, TQAV& to);

}  // namespace reference
