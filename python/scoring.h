// The scoring of a replay, for the evaluation and the sweeps: which samples
// of a window count at each horizon, what the calls hit against the simple
// baselines, the rank correlation, and the block-bootstrap intervals.
//
// Every figure is computed with the operations, in the order, that NumPy
// used when the evaluation was written in it (its pairwise sums, its PCG64
// and bounded integers, its linear percentiles), so that a table comes out
// the same to the last digit whichever of the two computed it; the Python
// tests keep that NumPy computation to check this one against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace scoring {

// Flags of a counted sample.
enum : uint8_t { kCall = 1, kOutUp = 2, kCallUp = 4, kLastUp = 8, kLastCalls = 16 };

// What each counted sample adds to a window's totals, in this order.
enum TTotal { kCalls, kHits, kUps, kUpHits, kUpCalls, kLastHits, kMajorityHits, kTotalCount };

inline constexpr size_t kLanes = 8;  // the totals padded to eight, for wide adds

// NumPy's default bit generator (PCG64, XSL-RR output): its state, and the
// high half of an output it keeps for the next 32-bit word (the low half goes
// first).
struct TPcg64 {
  uint64_t state_high = 0, state_low = 0, inc_high = 0, inc_low = 0;
  bool has_half = false;
  uint32_t half = 0;

  uint64_t Next64();
};

// The draws of 0..top (top < 2**32 - 1) that NumPy's integers(0, top + 1)
// makes, one call after another, from a copy of a seeded state: Lemire's
// method on the generator's 32-bit words, which are made in batches by four
// interleaved steps of the generator (each a jump of four).
class TDraws {
 public:
  explicit TDraws(const TPcg64& seed);
  uint32_t UpTo(uint32_t top) {
    const uint32_t range = top + 1;
    uint64_t m = uint64_t{Word()} * range;
    if (static_cast<uint32_t>(m) < range) {
      const uint32_t threshold = (UINT32_MAX - top) % range;
      while (static_cast<uint32_t>(m) < threshold) m = uint64_t{Word()} * range;
    }
    return static_cast<uint32_t>(m >> 32);
  }

  // count draws of 0..top into out: a run of words that needs no second
  // look (the rare case Lemire's method may reject) is drawn without a branch.
  void Fill(uint32_t top, uint32_t* out, size_t count);

 private:
  static constexpr size_t kBatch = 512;  // words, two of each output
  uint32_t Word() {
    if (at_ == kBatch) Refill();
    return words_[at_++];
  }
  void Refill();

  TPcg64 gen_;
  uint32_t words_[kBatch];
  size_t at_ = kBatch;
};

// NumPy's sum of doubles (add.reduce): pairwise within runs of 8192, the runs
// added in turn.
double NumpySum(const double* x, size_t n);

// The counted samples of a window at one horizon, as the metrics need them:
// positions in the window (ascending) with their flags, the majority learned
// before the window (+1, -1, or 0 when nothing was known), the window's
// length and the median wait for an outcome, in samples.
struct TRecordsView {
  const int32_t* positions = nullptr;
  const uint8_t* flags = nullptr;
  size_t count = 0;
  int32_t majority = 0;
  int64_t length = 0;
  double wait = 0.0;
};

// The totals of records (several windows' together).
void RecordTotals(const TRecordsView* records, size_t count, int64_t* totals);

// Memory the bootstrap reuses from one window to the next.
struct TBootstrapScratch {
  std::vector<int32_t> sums;  // the running totals, kLanes a sample
  std::vector<uint16_t> blocks;  // each whole block's totals, kLanes a start
  std::vector<uint32_t> starts;
  std::vector<int32_t> lanes;  // each replicate's totals, kLanes each
};

// The totals of `replicates` moving-block bootstrap replicates of the
// records, into scratch.lanes (kLanes a replicate, the totals first), the
// blocks of `block` samples drawn from a copy of `seed` as NumPy drew them:
// each replicate as long as the records' windows together, whole blocks and
// then one that may be shorter, a chunk of replicates' whole blocks at a time
// and then their last ones.
void ReplicateTotals(const TRecordsView* records, size_t count, int64_t block, int replicates,
                     const TPcg64& seed, TBootstrapScratch& scratch);

// The evaluation's outcome rule, the model's own resolution rule: once more
// than (h+1) x delay minutes have passed since t_i, the first later sample j
// with v_j - v_i > m is "up" (+1) and with v_i - v_j > m "down" (-1), where m
// = (h+1) x move_step x unit; none is 0 (unresolved). Writes outcome,
// resolved_at (the resolving sample, n for none) and forward (v_k - v_i to
// the first sample k past the wait, NaN without one), each n x H in sample
// order. The times must not decrease; move_step and delay are clamped as
// the model clamps them.
void ResolveOutcomes(const int64_t* times, const double* values, int64_t n, int32_t horizons,
                     double unit, int32_t move_step, double delay, int8_t* outcome,
                     int64_t* resolved_at, double* forward);

// The outcomes of one series at every horizon, as the evaluation resolves
// them: outcome (+1, -1, 0 unresolved), the index of the resolving sample (n
// when none) and the forward move, each n x H in sample order; and the values.
struct TOutcomesView {
  const int8_t* outcome = nullptr;
  const int64_t* resolved_at = nullptr;
  const double* forward = nullptr;
  const double* values = nullptr;
  int64_t n = 0;
  int32_t horizons = 0;
};

// The sign of the last move of values[0..i] that was not zero, for every i
// (0 before the first one).
std::vector<int8_t> LastMoves(const double* values, int64_t n);

// A sample's score at a horizon: the up sum less the down sum of one signal.
inline double Score(double up_sum, double down_sum) { return up_sum - down_sum; }

// What one window at one horizon counts, from the outcomes alone: the samples
// whose outcome is known by the window's end, with the flags that do not
// depend on the model, their forward moves and the order of those, and the
// baselines learned from the outcomes known before the window starts.
struct TWindowPlan {
  int64_t start = 0, end = 0;
  std::vector<int32_t> index;       // the counted samples, ascending
  std::vector<uint8_t> flags;       // kOutUp, kLastUp, kLastCalls
  std::vector<double> forward;      // their forward moves
  std::vector<int32_t> by_forward;  // positions in `index`, by forward move
  int32_t majority = 0;             // +1 up (also on a tie), -1 down, 0 unknown
  int32_t follow = 1;               // +1 follow the last move, -1 reverse it
  double wait = 0.0;
};

// The windows of one series, each at every horizon: plan[w * H + h].
struct TPlan {
  int32_t horizons = 0;
  int64_t lowest = 0, highest = 0;  // the samples any window holds
  std::vector<TWindowPlan> windows;

  // Throws std::invalid_argument for a window outside 0..n or empty.
  TPlan(const TOutcomesView& outcomes, const std::vector<std::pair<int64_t, int64_t>>& bounds);
  size_t WindowCount() const { return horizons ? windows.size() / horizons : 0; }
  const TWindowPlan& At(size_t w, int32_t h) const { return windows[w * horizons + h]; }
};

// Memory the rank correlation reuses from one window to the next.
struct TRankScratch {
  std::vector<int32_t> called;  // the calls' places among the counted samples
  std::vector<double> scores, moves, rank_x, rank_y;
  std::vector<int32_t> order, ordinal, spare_order;
  std::vector<uint64_t> keys, spare_keys;
};

// One window at one horizon, scored.
struct TWindowResult {
  std::vector<int32_t> positions;
  std::vector<uint8_t> flags;
  int64_t totals[kTotalCount] = {};
  std::vector<int32_t> replicates;  // kLanes a replicate; none without a bootstrap
  int64_t resolved = 0;
  double mean_move = 0.0;  // NaN without calls
  double rank_corr = 0.0;  // NaN with fewer than two calls or no spread
};

// Scores the windows of a plan from each sample's score per horizon (the up
// sum less the down sum of one signal), taken as the model runs or from an
// array afterwards. One thread at a time.
class TScorer {
 public:
  // blocks: the bootstrap's block length of each window at each horizon
  // (w * H + h), 0 for no bootstrap; replicates: how many it draws.
  TScorer(std::shared_ptr<const TPlan> plan, int32_t up_type, int32_t down_type, double value_unit,
          std::vector<int64_t> blocks, int replicates, const TPcg64& seed);

  // The scores of sample i (H entries), or null outside the windows.
  double* Row(int64_t i) {
    if (i < plan_->lowest || i >= plan_->highest) return nullptr;
    return scores_.data() + (i - plan_->lowest) * plan_->horizons;
  }
  // Takes sample i's scores from output(type, h), as the model reads it.
  template <class Output>
  void Take(int64_t i, Output&& output) {
    if (double* row = Row(i)) {
      for (int32_t h = 0; h < plan_->horizons; ++h) row[h] = Score(output(up_type_, h), output(down_type_, h));
    }
  }
  // Scores every window from the scores taken.
  void Finish();

  const TPlan& Plan() const { return *plan_; }
  const std::shared_ptr<const TPlan>& PlanShared() const { return plan_; }
  bool Finished() const { return finished_; }
  const TWindowResult& Result(size_t w, int32_t h) const { return results_[w * plan_->horizons + h]; }
  double ValueUnit() const { return unit_; }

  bool busy = false;  // tested and set with the GIL held

 private:
  void ScoreWindow(const TWindowPlan& plan, int64_t block, TWindowResult& out);

  std::shared_ptr<const TPlan> plan_;
  int32_t up_type_, down_type_;
  double unit_;
  std::vector<int64_t> blocks_;
  int replicates_;
  TPcg64 seed_;
  std::vector<double> scores_;
  std::vector<TWindowResult> results_;
  bool finished_ = false;
  TBootstrapScratch scratch_;
  TRankScratch ranks_;
};

}  // namespace scoring
