// TMedFilter: the running median of the most recent samples.
#pragma once

#include <cstdint>

#include "vectors.h"

class TMedFilter {
 public:
  // A window below 2 is raised to 2; there is no upper bound.
  explicit TMedFilter(int32_t window);

  // Takes one sample; returns it unchanged during the first W calls, then the
  // median of the last W samples.
  double Filter(double x);

  int32_t WindowSize = 2;
  int32_t SampleCount = 0;
  TRealVector Samples;     // slot 0 newest, slot W-1 oldest
  TRealVector SortBuffer;  // W+1 slots; slot 0 is never used

  // Straight insertion sort of slots 1..n, ascending, stable.
  static void SortAscending(int32_t n, double* a);
};
