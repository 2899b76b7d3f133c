#include "reference_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace reference {
namespace {

// elapsed > threshold, comparing the 64-bit elapsed time exactly.
bool ElapsedExceeds(int64_t elapsed, double threshold) {
  if (!(threshold < 9223372036854775808.0)) return false;  // also a NaN
  if (threshold < -9223372036854775808.0) return true;
  return elapsed > static_cast<int64_t>(std::floor(threshold));
}

int64_t Elapsed(int64_t now, int64_t then) {
  return static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
}

double Flush(double score, double epsilon) { return score >= epsilon ? score : 0.0; }

void LearnLevel(TQAV& m, int32_t l, double v) {
  const int32_t H = m.HorizonCount;
  const int32_t L = m.PatternLength;
  const int32_t P = m.PatternCount;
  double* history = &m.History[static_cast<size_t>(L) * static_cast<size_t>(l)];
  int32_t* rise = &m.RiseBits[static_cast<size_t>(L) * static_cast<size_t>(l)];

  m.LevelThreshold[l] = static_cast<double>(l + 1) * m.LevelStep;

  if (std::fabs(v - history[0]) > (m.LevelThreshold[l] - m.LevelOffset) * m.ValueUnit) {
    for (int32_t j = L - 2; j >= 0; --j) history[j + 1] = history[j];
    history[0] = v;
  }

  if (std::fabs(history[0] - m.LastLevelValue[l]) > m.LevelOffset * m.ValueUnit) {
    for (int32_t j = 0; j <= L - 2; ++j) rise[j] = history[j + 1] >= history[j] ? 0 : 1;
    int32_t code = 0;
    for (int32_t j = 0; j < L; ++j) code += rise[j] << j;
    const int32_t slot = code > 0 ? code - 1 : 0;

    for (int32_t h = 0; h < H; ++h) {
      const size_t k = m.Cell(h, l, slot);
      const double arm_wait = static_cast<double>(h + 1) * m.ArmDelay * 60.0;
      if (m.Armed[k] == 0 && ElapsedExceeds(Elapsed(m.LastTime, m.ArmTime[k]), arm_wait)) {
        m.ArmTime[k] = m.LastTime;
        m.ArmValue[k] = v;
        m.Armed[k] = 1;
      }
    }

    for (int32_t h = 0; h < H; ++h) {
      m.MoveThreshold[h] = static_cast<double>(static_cast<int64_t>(h + 1) * m.MoveStep);
      const double resolve_wait = static_cast<double>(h + 1) * m.ResolveDelay * 60.0;
      for (int32_t p = 0; p < P; ++p) {
        const size_t k = m.Cell(h, l, p);
        if (m.Armed[k] != 1) continue;
        const double mt = m.ValueUnit * m.MoveThreshold[h];
        const double d = v - m.ArmValue[k];
        const double e = -d;
        if (!ElapsedExceeds(Elapsed(m.LastTime, m.ArmTime[k]), resolve_wait)) continue;
        if (d > mt) {
          m.ArmTime[k] = m.LastTime;
          m.UpScore[k] = m.UpScore[k] / m.ScoreDecay + d;
          m.DownScore[k] = Flush(m.DownScore[k] / m.ScoreDecay, m.Epsilon);
          m.Armed[k] = 0;
          m.Hits[k] = static_cast<int32_t>(std::min<int64_t>(int64_t{m.Hits[k]} + 1, m.MaxHits));
        } else if (e > mt) {
          m.ArmTime[k] = m.LastTime;
          m.DownScore[k] = m.DownScore[k] / m.ScoreDecay + e;
          m.UpScore[k] = Flush(m.UpScore[k] / m.ScoreDecay, m.Epsilon);
          m.Armed[k] = 0;
          m.Hits[k] = static_cast<int32_t>(std::min<int64_t>(int64_t{m.Hits[k]} + 1, m.MaxHits));
        } else if (m.DecayIdle != 0) {
          m.ArmTime[k] = m.LastTime;
          m.UpScore[k] = Flush(m.UpScore[k] / m.ScoreDecay, m.Epsilon);
          m.DownScore[k] = Flush(m.DownScore[k] / m.ScoreDecay, m.Epsilon);
          m.Armed[k] = 0;
          m.Hits[k] = static_cast<int32_t>(std::max<int64_t>(int64_t{m.Hits[k]} - 1, 0));
        }
      }
    }
  }

  m.LastLevelValue[l] = history[0];
}

int32_t Aggregate(TQAV& m) {
  const int32_t H = m.HorizonCount;
  const int32_t N = m.LevelCount;
  const int32_t P = m.PatternCount;
  const double patterns = static_cast<double>(P);
  const double eps = m.Epsilon;
  int64_t hit_total = 0;
  int64_t counted = 0;

  for (int32_t h = 0; h < H; ++h) {
    double idle_up = 0, idle_up_n = 0, idle_down = 0, idle_down_n = 0;
    double armed_up = 0, armed_up_n = 0, armed_down = 0, armed_down_n = 0;

    for (int32_t p = 0; p < P; ++p) {
      double idle_sum = 0, idle_weight = 0, armed_sum = 0, armed_weight = 0;
      for (int32_t l = 0; l < N; ++l) {
        const size_t k = m.Cell(h, l, p);
        const int32_t n = m.Hits[k];
        if (n <= 0) continue;
        ++counted;
        hit_total += n;
        if (n <= m.MinHits) continue;
        const double u = m.UpScore[k] / (m.DownScore[k] + m.UpScore[k] + eps);
        const double w = 1 - u;
        double& sum = m.Armed[k] != 0 ? armed_sum : idle_sum;
        double& weight = m.Armed[k] != 0 ? armed_weight : idle_weight;
        const double hits = static_cast<double>(n);
        if (u >= m.ProbThreshold) {
          sum = sum + hits * u;
          weight = weight + hits;
        }
        if (w >= m.ProbThreshold) {
          sum = sum - hits * w;
          weight = weight + hits;
        }
      }

      const size_t q = static_cast<size_t>(P) * static_cast<size_t>(h) + static_cast<size_t>(p);
      m.IdleSignal[q] = m.IdleSignal[q] / m.SignalDecay;
      if (idle_weight > 0) m.IdleSignal[q] = idle_sum / idle_weight + m.IdleSignal[q];
      if (std::fabs(m.IdleSignal[q]) < eps) m.IdleSignal[q] = 0;
      m.ArmedSignal[q] = m.ArmedSignal[q] / m.SignalDecay;
      if (armed_weight > 0) m.ArmedSignal[q] = armed_sum / armed_weight + m.ArmedSignal[q];
      if (std::fabs(m.ArmedSignal[q]) < eps) m.ArmedSignal[q] = 0;
    }

    for (int32_t p = 0; p < P; ++p) {
      const size_t q = static_cast<size_t>(P) * static_cast<size_t>(h) + static_cast<size_t>(p);
      const double idle = m.IdleSignal[q];
      if (std::fabs(idle) > eps) {
        if (idle > 0) {
          idle_up += idle;
          idle_up_n += 1;
        } else if (idle < 0) {
          idle_down += idle;
          idle_down_n -= 1;
        }
      }
      const double armed = m.ArmedSignal[q];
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
    if (m.NormMode == 1) {
      idle_norm = std::sqrt(idle_up * idle_up + idle_down * idle_down);
      armed_norm = std::sqrt(armed_up * armed_up + armed_down * armed_down);
    } else {
      idle_norm = idle_up + std::fabs(idle_down);
      armed_norm = armed_up + std::fabs(armed_down);
    }
    if (idle_norm > eps) {
      idle_up = idle_up / idle_norm;
      idle_down = -idle_down / idle_norm;
    }
    if (armed_norm > eps) {
      armed_up = armed_up / armed_norm;
      armed_down = -armed_down / armed_norm;
    }

    m.IdleUpSum[h] = idle_up;
    m.IdleUpShare[h] = idle_up_n;
    m.IdleDownSum[h] = idle_down;
    m.IdleDownShare[h] = idle_down_n;
    m.ArmedUpSum[h] = armed_up;
    m.ArmedUpShare[h] = armed_up_n;
    m.ArmedDownSum[h] = armed_down;
    m.ArmedDownShare[h] = armed_down_n;
  }

  return counted > 0 ? static_cast<int32_t>(hit_total / counted) : 0;
}

template <class T>
void CopyArray(const storage::Vector<T>& from, storage::Vector<T>& to) {
  if (from.size() != to.size() || from.empty()) return;
  std::memcpy(to.data(), from.data(), from.size() * sizeof(T));
}

}  // namespace

int32_t ProcessSample(TQAV& m, bool UseFiltered, int64_t Time, double Value) {
  if (!m.ParamsSet) return -1;
  m.LastTime = Time;
  const double filtered = m.Filter->Filter(Value);
  const double v = UseFiltered ? filtered : Value;
  return Compute(m, v);
}

int32_t Compute(TQAV& m, double v) {
  for (int32_t l = 0; l < m.LevelCount; ++l) LearnLevel(m, l, v);
  return Aggregate(m);
}

void CopyState(const TQAV& from, TQAV& to) {
  CopyArray(from.ArmTime, to.ArmTime);
  CopyArray(from.RiseBits, to.RiseBits);
  CopyArray(from.Armed, to.Armed);
  CopyArray(from.Hits, to.Hits);
  CopyArray(from.MoveThreshold, to.MoveThreshold);
  CopyArray(from.LevelThreshold, to.LevelThreshold);
  CopyArray(from.IdleSignal, to.IdleSignal);
  CopyArray(from.ArmedSignal, to.ArmedSignal);
  CopyArray(from.History, to.History);
  CopyArray(from.LastLevelValue, to.LastLevelValue);
  CopyArray(from.ArmValue, to.ArmValue);
  CopyArray(from.UpScore, to.UpScore);
  CopyArray(from.DownScore, to.DownScore);
  CopyArray(from.ArmedUpSum, to.ArmedUpSum);
  CopyArray(from.ArmedDownSum, to.ArmedDownSum);
  CopyArray(from.IdleUpSum, to.IdleUpSum);
  CopyArray(from.IdleDownSum, to.IdleDownSum);
  CopyArray(from.ArmedUpShare, to.ArmedUpShare);
  CopyArray(from.ArmedDownShare, to.ArmedDownShare);
  CopyArray(from.IdleUpShare, to.IdleUpShare);
  CopyArray(from.IdleDownShare, to.IdleDownShare);
  to.LastTime = from.LastTime;
  to.ParamsSet = from.ParamsSet;
  to.ArmDelay = from.ArmDelay;
  to.ResolveDelay = from.ResolveDelay;
  to.ScoreDecay = from.ScoreDecay;
  to.SignalDecay = from.SignalDecay;
  to.ProbThreshold = from.ProbThreshold;
  to.LevelStep = from.LevelStep;
  to.LevelOffset = from.LevelOffset;
  to.MinHits = from.MinHits;
  to.NormMode = from.NormMode;
  to.MoveStep = from.MoveStep;
  to.DecayIdle = from.DecayIdle;
  if (from.Filter && to.Filter && from.Filter->WindowSize == to.Filter->WindowSize) {
    to.Filter->SampleCount = from.Filter->SampleCount;
    CopyArray(from.Filter->Samples, to.Filter->Samples);
    CopyArray(from.Filter->SortBuffer, to.Filter->SortBuffer);
  }
  to.InvalidateDerived();
}

}  // namespace reference
