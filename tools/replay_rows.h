// The CSV that zodororov-replay writes: its header line and one row per
// sample, the same in a replay of a finished file and in follow mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zodororov.h"

namespace replay_rows {

// "time,value,update,h1_armed_up_sum,...\n" for this many horizons.
std::string Header(int horizons);

// Bytes a row of this many horizons may take, line end included.
size_t RowCapacity(int horizons);

// Writes into buf (RowCapacity bytes) the row of a sample that was just given
// to Update, with the outputs read back from the model now; returns its length.
// Numbers read back as the same double.
size_t FormatRow(char* buf, int32_t time, double value, int32_t result, zodororov_handle model,
                 int horizons);

}  // namespace replay_rows
