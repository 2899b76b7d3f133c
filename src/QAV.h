// TQAV: one model instance - its storage, parameters, update step and state file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cMedFilter.h"
#include "vectors.h"

class TQAV {
 public:
  // Clamps the sizes, builds the storage when ValueUnit exceeds 1e-9 and, with
  // persistence on, loads the state file (writing a fresh one when the load
  // fails). Throws std::bad_alloc when memory is exhausted.
  TQAV(double ValueUnit, int32_t HorizonCount, int32_t LevelCount, int32_t PatternLength,
       int32_t ResetOnLoad, int32_t FilterWindow, int32_t PersistFlag, const std::string& DataDir);
  // Saves the state file when Ready and Persist.
  ~TQAV();
  TQAV(const TQAV&) = delete;
  TQAV& operator=(const TQAV&) = delete;

  // Stores and clamps the eleven parameters; returns PatternCount, or 0 when not Ready.
  int32_t SetParams(double ProbThreshold, double LevelStep, double LevelOffset, double ArmDelay,
                    double ResolveDelay, double ScoreDecay, double SignalDecay, int32_t MoveStep,
                    int32_t MinHits, int32_t NormMode, int32_t DecayIdle);

  // One sample; returns the mean hit count, or -1 before SetParams.
  int32_t ProcessSample(bool UseFiltered, int64_t Time, double Value);

  // Output `type` of horizon `index`, or a negative sentinel.
  double GetOutput(int32_t type, int32_t index) const;

  // The data-file operation behind DataFileOp.
  int32_t DataFileOp(int32_t mode, int32_t ResetFlag);

  // Loads (mode 1) or saves (mode 2) the state file at FileName; 0 on success,
  // -111 when the load cannot open or read, -112 when the save cannot complete,
  // -113 for any other mode.
  int32_t StateFileOp(const std::string& FileName, int32_t mode, int32_t ResetFlag, int32_t H,
                      int32_t N, int32_t L, int64_t P, int64_t LastTime, TInt64Vector& ArmTime,
                      TRealVector& History, TRealVector& LastLevelValue, TRealVector& ArmValue,
                      TRealVector& UpScore, TRealVector& DownScore, TRealVector& IdleSignal,
                      TRealVector& ArmedSignal, TInt32Vector& Armed, TInt32Vector& Hits);

  // Code that writes the learned arrays (Armed, Hits, UpScore, DownScore,
  // IdleSignal, ArmedSignal) other than through ProcessSample or DataFileOp
  // must call this before the next ProcessSample.
  void InvalidateDerived() {}

  // The first "," becomes ".", later ones are removed; uses no state.
  static std::string NormalizeDecimal(const std::string& s);

  // Index of cell (h, l, p) in the per-cell arrays.
  size_t Cell(int32_t h, int32_t l, int32_t p) const {
    return static_cast<size_t>(p) +
           static_cast<size_t>(PatternCount) *
               (static_cast<size_t>(l) + static_cast<size_t>(LevelCount) * static_cast<size_t>(h));
  }

  // Limits.
  double Epsilon = 1e-9;
  int32_t MaxPatternLength = 16;
  int32_t MaxHits = 1000000;
  int32_t MaxHorizons = 4;
  int32_t MaxLevels = 32;

  int64_t LastTime = 0;
  std::string FileName;
  bool ParamsSet = false;
  bool Ready = false;
  bool Persist = false;

  // Parameters (see SetParams for their ranges).
  double ArmDelay = 0;
  double ResolveDelay = 0;
  double ScoreDecay = 1.0;
  double SignalDecay = 1.0;
  double ValueUnit = 0;
  double ProbThreshold = 0;
  double LevelStep = 0;
  double LevelOffset = 0;

  // Sizes: H, N, L, filter window, P.
  int32_t HorizonCount = 1;
  int32_t LevelCount = 2;
  int32_t PatternLength = 2;
  int32_t FilterWindow = 2;
  int32_t PatternCount = 0;

  int32_t MinHits = 1;
  int32_t FileState = 0;  // 0 none, 1 loading, 2 saving (creation and destruction only)
  int32_t ResetOnLoad = 0;
  int32_t NormMode = 0;
  int32_t MoveStep = 1;
  int32_t DecayIdle = 0;

  std::unique_ptr<TMedFilter> Filter;

  TInt64Vector ArmTime;          // per cell
  TInt32Vector RiseBits;         // N x L
  TInt32Vector Armed;            // per cell
  TInt32Vector Hits;             // per cell
  TRealVector MoveThreshold;     // H
  TRealVector LevelThreshold;    // N
  TRealVector IdleSignal;        // H x P
  TRealVector ArmedSignal;       // H x P
  TRealVector History;           // N x L, newest first
  TRealVector LastLevelValue;    // N
  TRealVector ArmValue;          // per cell
  TRealVector UpScore;           // per cell
  TRealVector DownScore;         // per cell
  TRealVector ArmedUpSum;        // output 0
  TRealVector ArmedDownSum;      // output 2
  TRealVector IdleUpSum;         // output 4
  TRealVector IdleDownSum;       // output 6
  TRealVector ArmedUpShare;      // output 1
  TRealVector ArmedDownShare;    // output 3
  TRealVector IdleUpShare;       // output 5
  TRealVector IdleDownShare;     // output 7

 private:
  // StateFileOp on this instance's own file, sizes and arrays.
  int32_t RunStateFileOp(int32_t mode, int32_t ResetFlag);
  int32_t Compute(double v);
  void LearnLevel(int32_t l, double v);
  int32_t Aggregate();
};
