#include "cMedFilter.h"

TMedFilter::TMedFilter(int32_t window) {
  WindowSize = window < 2 ? 2 : window;
  SampleCount = 0;
  Samples.Allocate(static_cast<size_t>(WindowSize));
  SortBuffer.Allocate(static_cast<size_t>(WindowSize) + 1);
}

double TMedFilter::Filter(double x) {
  const int32_t w = WindowSize;
  const double oldest = Samples[w - 1];
  for (int32_t i = w - 1; i >= 1; --i) Samples[i] = Samples[i - 1];
  Samples[0] = x;

  // The W-th call still returns its input: the first median comes on call W+1.
  if (SampleCount < w) {
    ++SampleCount;
    Ordered = false;
    return x;
  }

  if (Ordered && x == x) {
    Slide(oldest, x);
  } else {
    SortWindow();
  }

  const int32_t h = w / 2;
  if (w % 2 != 0) return SortBuffer[h + 1];
  // The sum of the two middle values is formed in extended precision so that
  // it cannot overflow; the exported calls fix the x87 precision at 64 bits.
  const long double sum =
      static_cast<long double>(SortBuffer[h]) + static_cast<long double>(SortBuffer[h + 1]);
  return static_cast<double>(sum / 2.0L);
}

void TMedFilter::SortWindow() {
  const int32_t w = WindowSize;
  bool nan = false;
  for (int32_t i = w - 1; i >= 0; --i) {
    SortBuffer[i + 1] = Samples[i];
    nan = nan || Samples[i] != Samples[i];
  }
  SortAscending(w, SortBuffer.data());
  Ordered = !nan;
}

// The window in order, without a NaN and with x not a NaN: the oldest sample
// leaves (the last of the values equal to it, being older than all of them)
// and x enters before the values equal to it (being newer than all of them),
// which is the order a sort of the new window would give.
void TMedFilter::Slide(double oldest, double x) {
  const int32_t w = WindowSize;
  double* const a = SortBuffer.data();
  int32_t j = w;
  while (j > 1 && !(a[j] == oldest)) --j;
  // The hole at j moves down past the values not below x, or up past those below it.
  while (j > 1 && a[j - 1] >= x) {
    a[j] = a[j - 1];
    --j;
  }
  while (j < w && a[j + 1] < x) {
    a[j] = a[j + 1];
    ++j;
  }
  a[j] = x;
}

void TMedFilter::SortAscending(int32_t n, double* a) {
  for (int32_t i = 2; i <= n; ++i) {
    const double v = a[i];
    int32_t j = i - 1;
    // Strictly greater: equal values keep their order, and a NaN stops the shift.
    while (j > 0 && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}
