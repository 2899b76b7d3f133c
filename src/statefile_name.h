// The name of an instance's state file, which encodes its sizes: the one rule,
// for the path of the file (statefile.cpp) and for the Python binding, which
// names the file before an instance exists.
#pragma once

#include <cstdint>
#include <string>

// QAV_<H><N><L>_<P>.txt: the sizes run together without a separator.
inline std::string StateFileName(int32_t horizons, int32_t levels, int32_t pattern_length,
                                 int32_t pattern_count) {
  return "QAV_" + std::to_string(horizons) + std::to_string(levels) +
         std::to_string(pattern_length) + "_" + std::to_string(pattern_count) + ".txt";
}
