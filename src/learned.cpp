#include "learned.h"

size_t TSizes::Count(TExtent e) const {
  const size_t N = static_cast<size_t>(LevelCount);
  switch (e) {
    case TExtent::kCells:
      return Cells();
    case TExtent::kPatterns:
      return Patterns();
    case TExtent::kLevelHistories:
      return N * static_cast<size_t>(PatternLength);
    case TExtent::kLevels:
      return N;
    case TExtent::kHorizons:
      break;
  }
  return static_cast<size_t>(HorizonCount);
}

namespace {
// Sizes every array of a TLearned or a TScratch by its extent, in its list's order.
template <class T>
void AllocateArrays(T& arrays, const TSizes& sizes) {
  T::ForEachArray(
      [&](auto kind, auto member) { (arrays.*member).Allocate(sizes.Count(kind.kExtent)); });
}
}  // namespace

void TLearned::Allocate(const TSizes& sizes) { AllocateArrays(*this, sizes); }

void TScratch::Allocate(const TSizes& sizes) { AllocateArrays(*this, sizes); }
