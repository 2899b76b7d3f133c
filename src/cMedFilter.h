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

  // Samples or SampleCount were written from outside: the next call sorts
  // the window afresh.
  void WindowEdited() { Ordered = false; }

  int32_t WindowSize = 2;
  int32_t SampleCount = 0;
  TRealVector Samples;  // slot 0 newest, slot W-1 oldest
  // W+1 slots; slot 0 is never used. After each call past the first W, slots
  // 1..W hold the window as the stable ascending sort leaves it.
  TRealVector SortBuffer;

  // Straight insertion sort of slots 1..n, ascending, stable.
  static void SortAscending(int32_t n, double* a);

 private:
  void SortWindow();
  void Slide(double oldest, double x);

  // SortBuffer holds the window in stable ascending order and the window
  // holds no NaN, so that the next call only moves the oldest sample out and
  // the new one in. Without a NaN that order is unique: ascending, and among
  // equal values (+0 and -0 among them) the newer first.
  bool Ordered = false;
};
