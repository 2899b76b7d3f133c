/*
 * Runs one sample at a time through a learning model, using plain loops over levels, horizons and
 * patterns. ProcessSample stores the time, filters the value and lets LearnLevel update the
 * scores, hit counts and armed flags of all levels. Only then does Aggregate turn those cells into
 * decayed signals and per-horizon outputs, so the order of the two matters. Both work on the
 * model's own state through a View, inside TQAVAccess::Edit. CopyState brings a second model to
 * the same state, so that two models can continue from one point.
 */
#include "reference_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace reference {
namespace {

// elapsed > threshold, comparing the 64-bit elapsed time exactly.
bool ElapsedExceeds(int64_t elapsed, double threshold) {
  // Written as a negation so that a NaN also ends here. It also keeps the cast below within the
  // range of int64_t.
  if (!(threshold < 9223372036854775808.0)) return false;  // also a NaN
  if (threshold < -9223372036854775808.0) return true;
  // For an integer, being above the threshold is the same as being above its floor: with 59.5, 60
  // passes and 59 does not. Converting elapsed to double instead could round it beyond 2^53.
  return elapsed > static_cast<int64_t>(std::floor(threshold));
}

// Unsigned subtraction wraps where the signed one would be undefined, so times very far apart can
// give a negative result.
int64_t Elapsed(int64_t now, int64_t then) {
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

const double kEps = ZODOROROV_EPSILON;

// Stops decaying scores from lingering as tiny values; a NaN also becomes 0, as the comparison is
// false.
double Flush(double score) { return score >= kEps ? score : 0.0; }

// The model's sizes, parameters and value unit, read-only, its state and
// its per-sample values.
struct View {
  const TSizes& z;
  const TParams& p;
  double unit;
  // A reference, so a View passed by value still changes the model's state.
  TLearned& s;
  TScratch& scratch;
  size_t Cell(int32_t h, int32_t l, int32_t pattern) const { return z.Cell(h, l, pattern); }
};

// Updates the value history, derives a pattern from it, arms cells of that pattern and then
// resolves armed cells. A cell armed by this call has zero elapsed time, so with a resolve delay
// of zero or more it waits for a later sample.
void LearnLevel(View m, int32_t l, double v) {
  const int32_t H = m.z.HorizonCount;
  const int32_t L = m.z.PatternLength;
  const int32_t P = m.z.PatternCount;
  double* history = &m.s.History[static_cast<size_t>(L) * static_cast<size_t>(l)];
  int32_t* rise = &m.scratch.RiseBits[static_cast<size_t>(L) * static_cast<size_t>(l)];

  m.scratch.LevelThreshold[l] = static_cast<double>(l + 1) * m.p.LevelStep;

  // Higher levels need larger moves: with LevelStep 10 and LevelOffset 1, level 2 takes a new
  // value only beyond 29 units.
  if (std::fabs(v - history[0]) > (m.scratch.LevelThreshold[l] - m.p.LevelOffset) * m.unit) {
    // Moves from the oldest end so that no entry is overwritten before it is copied; the oldest
    // value drops out and index 0 is the newest.
    for (int32_t j = L - 2; j >= 0; --j) history[j + 1] = history[j];
    history[0] = v;
  }

  if (std::fabs(history[0] - m.s.LastLevelValue[l]) > m.p.LevelOffset * m.unit) {
    // A bit is 1 only if the newer value is strictly higher; equal values give 0.
    for (int32_t j = 0; j <= L - 2; ++j) rise[j] = history[j + 1] >= history[j] ? 0 : 1;
    int32_t code = 0;
    for (int32_t j = 0; j < L; ++j) code += rise[j] << j;
    // Codes 0 and 1 share slot 0; code 2 goes to slot 1, and so on.
    const int32_t slot = code > 0 ? code - 1 : 0;

    for (int32_t h = 0; h < H; ++h) {
      const size_t k = m.Cell(h, l, slot);
      const double arm_wait = static_cast<double>(h + 1) * m.p.ArmDelay * 60.0;
      // ArmTime is also set when a cell resolves, so this wait runs from the last resolution. With
      // ArmDelay 5, horizon index 2 needs more than 3 * 5 * 60 = 900.
      if (m.s.Armed[k] == 0 && ElapsedExceeds(Elapsed(m.s.LastTime, m.s.ArmTime[k]), arm_wait)) {
        m.s.ArmTime[k] = m.s.LastTime;
        m.s.ArmValue[k] = v;
        m.s.Armed[k] = 1;
      }
    }

    for (int32_t h = 0; h < H; ++h) {
      m.scratch.MoveThreshold[h] = static_cast<double>(static_cast<int64_t>(h + 1) * m.p.MoveStep);
      const double resolve_wait = static_cast<double>(h + 1) * m.p.ResolveDelay * 60.0;
      // Covers all patterns, not just the current slot, because cells armed under earlier patterns
      // may be due now.
      for (int32_t p = 0; p < P; ++p) {
        const size_t k = m.Cell(h, l, p);
        if (m.s.Armed[k] != 1) continue;
        const double mt = m.unit * m.scratch.MoveThreshold[h];
        const double d = v - m.s.ArmValue[k];
        const double e = -d;
        if (!ElapsedExceeds(Elapsed(m.s.LastTime, m.s.ArmTime[k]), resolve_wait)) continue;
        if (d > mt) {
          m.s.ArmTime[k] = m.s.LastTime;
          // The winning side decays and gains the size of the move, and the other side only
          // decays. With ScoreDecay 2 and d = 3, scores of 10 and 4 become 8 and 2.
          m.s.UpScore[k] = m.s.UpScore[k] / m.p.ScoreDecay + d;
          m.s.DownScore[k] = Flush(m.s.DownScore[k] / m.p.ScoreDecay);
          m.s.Armed[k] = 0;
          m.s.Hits[k] =
              static_cast<int32_t>(std::min<int64_t>(int64_t{m.s.Hits[k]} + 1, ZODOROROV_MAX_HITS));
        } else if (e > mt) {
          m.s.ArmTime[k] = m.s.LastTime;
          m.s.DownScore[k] = m.s.DownScore[k] / m.p.ScoreDecay + e;
          m.s.UpScore[k] = Flush(m.s.UpScore[k] / m.p.ScoreDecay);
          m.s.Armed[k] = 0;
          m.s.Hits[k] =
              static_cast<int32_t>(std::min<int64_t>(int64_t{m.s.Hits[k]} + 1, ZODOROROV_MAX_HITS));
        } else if (m.p.DecayIdle != 0) {
          // Neither threshold was passed: the cell decays, loses a hit and is disarmed. With
          // DecayIdle at 0 it stays armed with its old value and time until a move is large
          // enough.
          m.s.ArmTime[k] = m.s.LastTime;
          m.s.UpScore[k] = Flush(m.s.UpScore[k] / m.p.ScoreDecay);
          m.s.DownScore[k] = Flush(m.s.DownScore[k] / m.p.ScoreDecay);
          m.s.Armed[k] = 0;
          m.s.Hits[k] = static_cast<int32_t>(std::max<int64_t>(int64_t{m.s.Hits[k]} - 1, 0));
        }
      }
    }
  }

  // Stored even when the change was too small to process, so the next call compares against this
  // one.
  m.s.LastLevelValue[l] = history[0];
}

int32_t Aggregate(View m) {
  const int32_t H = m.z.HorizonCount;
  const int32_t N = m.z.LevelCount;
  const int32_t P = m.z.PatternCount;
  const double patterns = static_cast<double>(P);
  const double eps = kEps;
  int64_t hit_total = 0;
  int64_t counted = 0;

  for (int32_t h = 0; h < H; ++h) {
    double idle_up = 0, idle_up_n = 0, idle_down = 0, idle_down_n = 0;
    double armed_up = 0, armed_up_n = 0, armed_down = 0, armed_down_n = 0;

    for (int32_t p = 0; p < P; ++p) {
      double idle_sum = 0, idle_weight = 0, armed_sum = 0, armed_weight = 0;
      for (int32_t l = 0; l < N; ++l) {
        const size_t k = m.Cell(h, l, p);
        const int32_t n = m.s.Hits[k];
        // Cells without hits are left out of the returned average. Those up to MinHits count in
        // the average but do not vote below.
        if (n <= 0) continue;
        ++counted;
        hit_total += n;
        if (n <= m.p.MinHits) continue;
        // eps keeps the division defined when both scores are 0.
        const double u = m.s.UpScore[k] / (m.s.DownScore[k] + m.s.UpScore[k] + eps);
        const double w = 1 - u;
        double& sum = m.s.Armed[k] != 0 ? armed_sum : idle_sum;
        double& weight = m.s.Armed[k] != 0 ? armed_weight : idle_weight;
        const double hits = static_cast<double>(n);
        if (u >= m.p.ProbThreshold) {
          // Votes are weighted by hits, positive for up and negative for down. Ten hits with u =
          // 0.75 add 7.5 to the sum and 10 to the weight.
          sum = sum + hits * u;
          weight = weight + hits;
        }
        if (w >= m.p.ProbThreshold) {
          sum = sum - hits * w;
          weight = weight + hits;
        }
      }

      const size_t q = static_cast<size_t>(P) * static_cast<size_t>(h) + static_cast<size_t>(p);
      m.s.IdleSignal[q] = m.s.IdleSignal[q] / m.p.SignalDecay;
      // The old signal has already decayed, so without votes it just fades. With SignalDecay 2, a
      // signal of 1 and a new average of 0.75 give 1.25.
      if (idle_weight > 0) m.s.IdleSignal[q] = idle_sum / idle_weight + m.s.IdleSignal[q];
      if (std::fabs(m.s.IdleSignal[q]) < eps) m.s.IdleSignal[q] = 0;
      m.s.ArmedSignal[q] = m.s.ArmedSignal[q] / m.p.SignalDecay;
      if (armed_weight > 0) m.s.ArmedSignal[q] = armed_sum / armed_weight + m.s.ArmedSignal[q];
      if (std::fabs(m.s.ArmedSignal[q]) < eps) m.s.ArmedSignal[q] = 0;
    }

    for (int32_t p = 0; p < P; ++p) {
      const size_t q = static_cast<size_t>(P) * static_cast<size_t>(h) + static_cast<size_t>(p);
      const double idle = m.s.IdleSignal[q];
      if (std::fabs(idle) > eps) {
        if (idle > 0) {
          idle_up += idle;
          idle_up_n += 1;
        } else if (idle < 0) {
          idle_down += idle;
          // Counts downwards; the sign is turned when the share is formed, so one of four patterns
          // gives 0.25.
          idle_down_n -= 1;
        }
      }
      const double armed = m.s.ArmedSignal[q];
      if (std::fabs(armed) > eps) {
        if (armed > 0) {
          armed_up += armed;
          armed_up_n += 1;
        } else if (armed < 0) {
          armed_down += armed;
          armed_down_n -= 1;
        }
      }
    }

    idle_up_n = idle_up_n / patterns;
    idle_down_n = -idle_down_n / patterns;
    armed_up_n = armed_up_n / patterns;
    armed_down_n = -armed_down_n / patterns;

    double idle_norm, armed_norm;
    if (m.p.NormMode == ZODOROROV_NORM_EUCLIDEAN) {
      idle_norm = std::sqrt(idle_up * idle_up + idle_down * idle_down);
      armed_norm = std::sqrt(armed_up * armed_up + armed_down * armed_down);
    } else {
      idle_norm = idle_up + std::fabs(idle_down);
      armed_norm = armed_up + std::fabs(armed_down);
    }
    // With no signals the norm is 0 and the sums stay 0. Otherwise sums of 3 and -4 become 0.6 and
    // 0.8 under the Euclidean norm, or 3/7 and 4/7 under the other.
    if (idle_norm > eps) {
      idle_up = idle_up / idle_norm;
      idle_down = -idle_down / idle_norm;
    }
    if (armed_norm > eps) {
      armed_up = armed_up / armed_norm;
      armed_down = -armed_down / armed_norm;
    }

    TOutputs& out = m.scratch.Outputs[static_cast<size_t>(h)];
    out[ZODOROROV_IDLE_UP_SUM] = idle_up;
    out[ZODOROROV_IDLE_UP_SHARE] = idle_up_n;
    out[ZODOROROV_IDLE_DOWN_SUM] = idle_down;
    out[ZODOROROV_IDLE_DOWN_SHARE] = idle_down_n;
    out[ZODOROROV_ARMED_UP_SUM] = armed_up;
    out[ZODOROROV_ARMED_UP_SHARE] = armed_up_n;
    out[ZODOROROV_ARMED_DOWN_SUM] = armed_down;
    out[ZODOROROV_ARMED_DOWN_SHARE] = armed_down_n;
  }

  // Integer division drops the fraction, so hits of 3 and 4 return 3; with no hits at all the
  // result is 0.
  return counted > 0 ? static_cast<int32_t>(hit_total / counted) : 0;
}

// Arrays of different sizes are skipped and the target keeps its contents. T must be trivially
// copyable, as the bytes are copied directly.
template <class T>
void CopyArray(const storage::Vector<T>& from, storage::Vector<T>& to) {
  if (from.size() != to.size() || from.empty()) return;
  std::memcpy(to.data(), from.data(), from.size() * sizeof(T));
}

}  // namespace

int32_t ProcessSample(TQAV& m, bool UseFiltered, int64_t Time, double Value) {
  // Returns before anything changes, so a model without parameters keeps its state and filter as
  // they were.
  if (!m.ParamsSet()) return ZODOROROV_NO_PARAMS;
  int32_t result = 0;
  TQAVAccess::Edit(m, [&](TLearned& s, TScratch& scratch) {
    s.LastTime = Time;
    // The filter is fed even when its result is not used, so its window stays current if a later
    // sample asks for it.
    const double filtered = TQAVAccess::Filter(m).Filter(Value);
    const double v = UseFiltered ? filtered : Value;
    const View view{m.Sizes(), m.Params(), m.ValueUnit(), s, scratch};
    for (int32_t l = 0; l < m.Sizes().LevelCount; ++l) LearnLevel(view, l, v);
    result = Aggregate(view);
  });
  return result;
}

void CopyState(const TQAV& from, TQAV& to) {
  const TLearned& a = TQAVAccess::State(from);
  const TScratch& a_scratch = TQAVAccess::Scratch(from);
  TQAVAccess::Edit(to, [&](TLearned& b, TScratch& b_scratch) {
    TLearned::ForEachArray([&](auto, auto member) { CopyArray(a.*member, b.*member); });
    TScratch::ForEachArray(
        [&](auto, auto member) { CopyArray(a_scratch.*member, b_scratch.*member); });
    b.LastTime = a.LastTime;
  });
  const TMedFilter* f = TQAVAccess::FilterOf(from);
  const TMedFilter* g = TQAVAccess::FilterOf(to);
  // Samples and their count are only meaningful for the same window size, so with different
  // windows the target's filter is left alone.
  if (f != nullptr && g != nullptr && f->WindowSize == g->WindowSize) {
    TMedFilter& target = TQAVAccess::Filter(to);
    target.SampleCount = f->SampleCount;
    CopyArray(f->Samples, target.Samples);
    CopyArray(f->SortBuffer, target.SortBuffer);
  }
}

}  // namespace reference
