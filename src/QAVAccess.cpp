// The scratch rebuild that checks the update step's bookkeeping; used by tests
// and fuzz targets only, so its own object file stays out of the library.
#include "QAVAccess.h"

#include <algorithm>
#include <cstring>

namespace {

template <class T>
bool SameArray(const storage::Vector<T>& a, const storage::Vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool SameSet(const TBitSet& a, const TBitSet& b, size_t words) {
  for (size_t w = 0; w < words; ++w) {
    if (a.Word(w) != b.Word(w)) return false;
  }
  return true;
}

}  // namespace

std::string TQAVAccess::DerivedMismatch(const TQAV& m) {
  // Nothing kept to compare: the next sample builds it from the state.
  if (!m.IsReady || !m.DerivedValid) return "";
  TQAV::TDerived fresh;
  fresh.Allocate(m.Size);
  m.BuildDerived(fresh);
  const TQAV::TDerived& kept = m.Derived;
  const size_t cell_words = (m.Size.Cells() + 63) / 64;
  if (!SameSet(fresh.ArmedCells, kept.ArmedCells, cell_words)) return "armed cells";
  for (size_t h = 0; h < static_cast<size_t>(m.Size.HorizonCount); ++h) {
    const int32_t count = kept.VisitCount[h];
    const int32_t* a = fresh.VisitLists[fresh.CurrentList].data() + m.Size.Pattern(h, 0);
    const int32_t* b = kept.VisitLists[kept.CurrentList].data() + m.Size.Pattern(h, 0);
    if (fresh.VisitCount[h] != count || !std::equal(a, a + count, b)) return "visit lists";
  }
  if (!SameArray(fresh.Terms, kept.Terms)) return "pattern terms";
  if (!SameArray(fresh.PatternFlags, kept.PatternFlags)) return "pattern flags";
  if (kept.ChangedCount != 0) return "changed patterns left queued";
  if (fresh.HitTotal != kept.HitTotal || fresh.HitCells != kept.HitCells) return "hit total";
  return "";
}
