// The scratch rebuild that checks the update step's bookkeeping; used by tests
// and fuzz targets only, so its own object file stays out of the library.
#include "QAVAccess.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Compares bytes, not values, so +0 and -0 differ while two NaNs with the same bits match. The
// size test comes first, and memcmp is skipped for empty arrays, whose data pointer may be null.
template <class T>
bool SameArray(const storage::Vector<T>& a, const storage::Vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Compares whole words, so bits past the last cell in the final word must agree as well.
bool SameSet(const TBitSet& a, const TBitSet& b, size_t words) {
  for (size_t w = 0; w < words; ++w) {
    if (a.Word(w) != b.Word(w)) return false;
  }
  return true;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The signal step as the aggregation defines it.
double Step(double signal, double term, bool weighted, double decay) {
  double x = signal / decay;
  if (weighted) x = term + x;
  // The bound is strict and the flush gives +0 for either sign; a NaN fails the comparison and
  // passes through.
  return std::fabs(x) < ZODOROROV_EPSILON ? 0.0 : x;
}

}  // namespace

TQAVAccess::TSignalShare TQAVAccess::SignalShare(const TQAV& m) {
  TSignalShare share;
  // Without storage there are no flags to read, so the zero-initialised share is returned.
  if (!m.Ready()) return share;
  for (size_t q = 0; q < m.Size.Patterns(); ++q) {
    share.listed += (m.Derived.PatternFlags[q] & TDerived::kListed) != 0;
    share.settled += (m.Derived.PatternFlags[q] & TDerived::kSettled) != 0;
  }
  for (size_t h = 0; h < static_cast<size_t>(m.Size.HorizonCount); ++h) {
    share.longest = std::max<int64_t>(share.longest, m.Derived.VisitCount[h]);
  }
  return share;
}

// The order of the checks matters: the lists and terms are matched first, because the later checks
// read them as a reference. The result names the earliest difference only.
std::string TQAVAccess::DerivedMismatch(const TQAV& m) {
  // Nothing held to compare: the next sample builds it from the state.
  if (!m.Ready() || !m.DerivedValid) return "";
  TDerived fresh;
  fresh.Allocate(m.Size);
  BuildDerived(m.Size, m.Param, m.State, fresh);
  const TDerived& held = m.Derived;
  const size_t cell_words = TBitSet::WordsFor(m.Size.Cells());
  if (!SameSet(fresh.ArmedCells, held.ArmedCells, cell_words)) return "armed cells";
  for (size_t h = 0; h < static_cast<size_t>(m.Size.HorizonCount); ++h) {
    const int32_t count = held.VisitCount[h];
    // Each side picks its buffer through its own CurrentVisits, so equal lists may stand in
    // different buffers.
    const int32_t* a = fresh.VisitLists[fresh.CurrentVisits[h]].data() + m.Size.Pattern(h, 0);
    const int32_t* b = held.VisitLists[held.CurrentVisits[h]].data() + m.Size.Pattern(h, 0);
    if (fresh.VisitCount[h] != count || !std::equal(a, a + count, b)) return "visit lists";
  }
  if (!SameArray(fresh.Terms, held.Terms)) return "pattern terms";
  const TLearned& s = m.State;
  const double decay = m.Param.SignalDecay;
  for (size_t q = 0; q < m.Size.Patterns(); ++q) {
    const uint8_t flags = held.PatternFlags[q];
    // The settled flag is masked out because it depends on past steps; the rebuilt flags must have
    // it clear to match.
    if (static_cast<uint8_t>(flags & ~TDerived::kSettled) != fresh.PatternFlags[q]) {
      return "pattern flags";
    }
    if ((flags & TDerived::kSettled) == 0) continue;
    // Settled: one more step, written out here, gives the same bits.
    const bool idle_same = SameBits(
        Step(s.IdleSignal[q], fresh.Terms[2 * q], (flags & TDerived::kIdleWeighted) != 0, decay),
        s.IdleSignal[q]);
    // Terms holds two entries per pattern: pattern 3 has its idle term at 6 and its armed term at
    // 7.
    const bool armed_same = SameBits(Step(s.ArmedSignal[q], fresh.Terms[2 * q + 1],
                                          (flags & TDerived::kArmedWeighted) != 0, decay),
                                     s.ArmedSignal[q]);
    if (!idle_same || !armed_same) return "a settled signal that moves";
  }
  for (size_t h = 0; h < static_cast<size_t>(m.Size.HorizonCount); ++h) {
    const size_t first = m.Size.Pattern(h, 0);
    const int32_t* listed = fresh.VisitLists[fresh.CurrentVisits[h]].data() + first;
    const int32_t* moving = held.Moving(m.Size, static_cast<int32_t>(h));
    int32_t count = 0;
    for (int32_t i = 0; i < fresh.VisitCount[h]; ++i) {
      const int32_t q = listed[i];
      if ((held.PatternFlags[static_cast<size_t>(q)] & TDerived::kSettled) != 0) continue;
      // The count is tested before moving[count] is read, which keeps the read within the held
      // list. With 2, 5 and 7 listed and 5 settled, the moving list must be 2, 7 in that order.
      if (count >= held.MovingCount[h] || moving[count] != q) return "moving lists";
      ++count;
    }
    // Catches surplus entries at the end, which the loop never reaches.
    if (count != held.MovingCount[h]) return "moving lists";
  }
  for (size_t h = 0; h < static_cast<size_t>(m.Size.HorizonCount); ++h) {
    // A horizon whose cache is marked invalid may hold stale values, so it is not compared.
    if (!held.ValuesValid[h]) continue;
    // Cached: each listed pattern's signals at its place, bit for bit.
    const size_t first = m.Size.Pattern(h, 0);
    const int32_t* list = held.VisitLists[held.CurrentVisits[h]].data() + first;
    const double* values = held.ListValues.data() + 2 * first;
    TDerived::TCounts counts;
    for (int32_t i = 0; i < held.VisitCount[h]; ++i) {
      const size_t q = static_cast<size_t>(list[i]);
      // ListPlaces is indexed by pattern but holds the place within the horizon's own list,
      // counted from 0.
      if (held.ListPlaces[q] != i || !SameBits(values[2 * i], s.IdleSignal[q]) ||
          !SameBits(values[2 * i + 1], s.ArmedSignal[q])) {
        return "list values";
      }
      // Recounts from values just shown to equal the state, one idle and armed pair at a time.
      counts.Add(values + 2 * i, 1);
    }
    if (!std::equal(counts.Up, counts.Up + 2, held.ListCounts[h].Up) ||
        !std::equal(counts.Down, counts.Down + 2, held.ListCounts[h].Down)) {
      return "list counts";
    }
  }
  // LevelMoved queues patterns and Aggregate sums them within the same sample, so none may remain
  // between samples.
  if (held.ChangedCount != 0) return "changed patterns left queued";
  if (fresh.HitTotal != held.HitTotal || fresh.HitCells != held.HitCells) return "hit total";
  return "";
}
