// A counting operator new for the test programs that link test_alloc.cpp
// (it replaces the program's global operator new and delete): from Start to
// Stop every allocation is seen, and the blocks allocated then are counted,
// with their bytes and the peak of those bytes, until they are freed (also
// after Stop, until the next Start).
#pragma once

#include <cstddef>

namespace testalloc {

// Counts from 0 again; with fail_at > 0 the fail_at-th allocation seen
// throws std::bad_alloc.
void Start(long fail_at = 0);
void Stop();

long Seen();
long LiveBlocks();
size_t LiveBytes();
size_t PeakBytes();

}  // namespace testalloc
