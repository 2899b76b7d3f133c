// The compiled scoring of the Python package (python/scoring.cpp) on its own,
// where the sanitizer builds see it: the outcome rule against the plain double
// loop, replicates as long as their window, and the rank correlation and mean
// move of calls that follow (or oppose) the moves exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "scoring.h"

namespace {

using scoring::TPcg64;

// The rule written as the plain double loop, for one horizon.
void NaiveOutcome(const std::vector<int64_t>& t, const std::vector<double>& v, int32_t h,
                  double unit, int32_t step, double delay, std::vector<int8_t>& out,
                  std::vector<int64_t>& at) {
  const int64_t n = static_cast<int64_t>(v.size());
  const double wait = static_cast<double>(h + 1) * delay * 60.0;
  const double m = unit * static_cast<double>((h + 1) * step);
  out.assign(n, 0);
  at.assign(n, n);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = i + 1; j < n; ++j) {
      if (!(static_cast<double>(t[j] - t[i]) > wait)) continue;
      if (v[j] - v[i] > m || v[i] - v[j] > m) {
        out[i] = v[j] - v[i] > m ? 1 : -1;
        at[i] = j;
        break;
      }
    }
  }
}

TEST(Scoring, OutcomesFollowThePlainRule) {
  std::mt19937_64 g(5);
  for (int trial = 0; trial < 20; ++trial) {
    const int64_t n = 1 + static_cast<int64_t>(g() % 400);
    const int32_t H = 3;
    std::vector<int64_t> t(n);
    std::vector<double> v(n);
    int64_t time = 0;
    double value = 0;
    for (int64_t i = 0; i < n; ++i) {
      time += static_cast<int64_t>(g() % 100);  // repeated stamps too
      value += static_cast<double>(static_cast<int64_t>(g() % 9) - 4) / 4;
      t[i] = time;
      v[i] = value;
    }
    const double unit = 0.25 * static_cast<double>(1 + g() % 4);
    const int32_t step = static_cast<int32_t>(1 + g() % 2);
    const double delay = static_cast<double>(g() % 3);
    std::vector<int8_t> outcome(n * H);
    std::vector<int64_t> resolved(n * H);
    std::vector<double> forward(n * H);
    scoring::ResolveOutcomes(t.data(), v.data(), n, H, unit, step, delay, outcome.data(),
                             resolved.data(), forward.data());
    for (int32_t h = 0; h < H; ++h) {
      std::vector<int8_t> want;
      std::vector<int64_t> want_at;
      NaiveOutcome(t, v, h, unit, step, delay, want, want_at);
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(outcome[i * H + h], want[i]) << "trial " << trial << " h " << h << " i " << i;
        ASSERT_EQ(resolved[i * H + h], want_at[i]) << "trial " << trial << " h " << h;
      }
    }
  }
}

TEST(Scoring, EveryReplicateIsAsLongAsItsWindows) {
  // Whole blocks and a shorter last one; blocks of 16-bit counts and longer.
  struct Case {
    int64_t length, block;
  };
  const Case cases[] = {{1, 1}, {10, 4}, {8, 4}, {61, 40}, {70000, 66000}, {70000, 3}};
  TPcg64 seed;
  seed.state_low = 19;
  seed.inc_low = 7;
  for (const Case& c : cases) {
    std::vector<int32_t> positions(c.length);
    std::vector<uint8_t> flags(c.length, scoring::kCall);
    for (int64_t i = 0; i < c.length; ++i) positions[i] = static_cast<int32_t>(i);
    const scoring::TRecordsView view{positions.data(), flags.data(), positions.size(), 1, c.length,
                                     0.0};
    scoring::TBootstrapScratch scratch;
    scoring::ReplicateTotals(&view, 1, c.block, 50, seed, scratch);
    ASSERT_EQ(scratch.lanes.size(), 50 * scoring::kLanes);
    for (size_t rep = 0; rep < 50; ++rep) {
      EXPECT_EQ(scratch.lanes[rep * scoring::kLanes + scoring::kCalls], c.length)
          << c.length << " samples, blocks of " << c.block;
    }
  }
}

TEST(Scoring, CallsThatFollowTheMovesRankAtOne) {
  // Every sample resolves up or down; the scores equal (or oppose) the
  // forward moves, so the ranks agree (or disagree) exactly.
  const int64_t n = 300;
  std::vector<int64_t> t(n);
  std::vector<double> v(n);
  std::mt19937_64 g(3);
  for (int64_t i = 0; i < n; ++i) {
    t[i] = 60 * i;
    v[i] = (i % 2 ? 1.0 : -1.0) * static_cast<double>(1 + g() % 5);
  }
  std::vector<int8_t> outcome(n);
  std::vector<int64_t> resolved(n);
  std::vector<double> forward(n);
  scoring::ResolveOutcomes(t.data(), v.data(), n, 1, 0.5, 1, 0.0, outcome.data(), resolved.data(),
                           forward.data());
  const scoring::TOutcomesView view{outcome.data(), resolved.data(), forward.data(), v.data(), n,
                                    1};
  const auto plan = std::make_shared<scoring::TPlan>(
      view, std::vector<std::pair<int64_t, int64_t>>{{0, n}});
  for (const double sign : {1.0, -1.0}) {
    scoring::TScorer scorer(plan, 0, 2, 0.5, {0}, 1, TPcg64{});
    for (int64_t i = 0; i < n; ++i) {
      scorer.Take(i, [&](int32_t type, int32_t) {
        return type == 0 ? sign * (std::isnan(forward[i]) ? 0.0 : forward[i]) : 0.0;
      });
    }
    scorer.Finish();
    const scoring::TWindowResult& r = scorer.Result(0, 0);
    ASSERT_GT(r.totals[scoring::kCalls], 100);
    EXPECT_EQ(r.rank_corr, sign);
    EXPECT_EQ(r.totals[scoring::kHits], sign > 0 ? r.totals[scoring::kCalls] : 0);
    EXPECT_EQ(std::signbit(r.mean_move), sign < 0);
  }
}

}  // namespace
