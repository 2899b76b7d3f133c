/*
 * zodororov.h - the C interface of the ZODOROROV library.
 *
 * One model instance learns online from one numeric time series: Init creates
 * it, SetQAV sets its tuning parameters, Update feeds it one sample at a time,
 * GetOutputs reads its signals per horizon, DataFileOp loads or saves its
 * learned state on demand, and DeInit destroys it.
 *
 * Every call runs to completion on the caller's thread. Calls on one handle
 * must not overlap; instances share nothing. Values out of range are clamped,
 * never refused. A NULL handle is answered as an instance without storage
 * (SetQAV 0, Update -1, GetOutputs -100.0, DataFileOp 1; DeInit ignores it);
 * any other handle is not validated: pass only one from Init that has not
 * yet been passed to DeInit.
 */
#ifndef ZODOROROV_H
#define ZODOROROV_H

#include <stdint.h>

/* Calling convention of the exports: stdcall on 32-bit Windows, the
 * platform's default elsewhere. */
#ifndef ZODOROROV_CALL
#  if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#    define ZODOROROV_CALL __stdcall
#  else
#    define ZODOROROV_CALL
#  endif
#endif

/* Linkage of the exports: default visibility while building the library,
 * empty for a consumer. */
#ifndef ZODOROROV_API
#  if defined(ZODOROROV_BUILDING) && !defined(_WIN32) && defined(__GNUC__)
#    define ZODOROROV_API __attribute__((visibility("default")))
#  else
#    define ZODOROROV_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque handle to one model instance. */
typedef struct zodororov_instance* zodororov_handle;

/* Result codes of the integer-valued exports. */
enum zodororov_result {
  /* SetQAV: the instance has no storage (ValueUnit at or below 1e-9), or the handle is NULL. */
  ZODOROROV_NOT_READY = 0,
  /* Update: no successful SetQAV yet; nothing changed. */
  ZODOROROV_NO_PARAMS = -1,
  /* DataFileOp: the load or save ran to its end (a header mismatch loads nothing). */
  ZODOROROV_FILE_OK = 0,
  /* DataFileOp: the instance has no storage, so it has no state file (or the handle is NULL). */
  ZODOROROV_FILE_NOT_READY = 1,
  /* DataFileOp: the instance was created without persistence. */
  ZODOROROV_FILE_NOT_PERSISTENT = 0,
  /* DataFileOp: the state file could not be opened or read. */
  ZODOROROV_FILE_LOAD_FAILED = -111,
  /* DataFileOp: the state file could not be written; the previous file is kept. */
  ZODOROROV_FILE_SAVE_FAILED = -112
};

/* Modes of DataFileOp; any other mode is returned unchanged. */
enum zodororov_file_mode {
  /* Load the state file into the instance. */
  ZODOROROV_MODE_LOAD = 1,
  /* Save the instance's learned state to its state file. */
  ZODOROROV_MODE_SAVE = 2
};

/* The output types of GetOutputs, per horizon, in type order (0, 1, ...):
 * one X(NAME, meaning) each. NAME is the enumerator ZODOROROV_<NAME> and, in
 * lower case, the column of the replay tool and the field of the Python
 * package (armed_up_sum, ...). */
#define ZODOROROV_OUTPUTS(X)                                                                 \
  X(ARMED_UP_SUM, "sum of the positive armed pattern signals, normalised by the armed norm") \
  X(ARMED_UP_SHARE, "share of patterns whose armed signal is positive (0..1)")               \
  X(ARMED_DOWN_SUM, "magnitude of the sum of the negative armed signals, normalised")        \
  X(ARMED_DOWN_SHARE, "share of patterns whose armed signal is negative (0..1)")             \
  X(IDLE_UP_SUM, "sum of the positive idle pattern signals, normalised by the idle norm")    \
  X(IDLE_UP_SHARE, "share of patterns whose idle signal is positive (0..1)")                 \
  X(IDLE_DOWN_SUM, "magnitude of the sum of the negative idle signals, normalised")          \
  X(IDLE_DOWN_SHARE, "share of patterns whose idle signal is negative (0..1)")

/* Number of output types per horizon: the entries of ZODOROROV_OUTPUTS. */
#define ZODOROROV_OUTPUT_ONE(name, meaning) +1
#define ZODOROROV_OUTPUT_COUNT (0 ZODOROROV_OUTPUTS(ZODOROROV_OUTPUT_ONE))

/* The enumerators ZODOROROV_ARMED_UP_SUM = 0, ... of ZODOROROV_OUTPUTS, and
 * ZODOROROV_OUTPUT_END one past the last (which also spares C89 a comma at
 * the end of the list). */
#define ZODOROROV_OUTPUT_ENUMERATOR(name, meaning) ZODOROROV_##name,
enum zodororov_output {
  ZODOROROV_OUTPUTS(ZODOROROV_OUTPUT_ENUMERATOR) ZODOROROV_OUTPUT_END = ZODOROROV_OUTPUT_COUNT
};
#undef ZODOROROV_OUTPUT_ENUMERATOR

/* Limits of the sizes given to Init, which clamps into them. */
#define ZODOROROV_MAX_HORIZONS 4
#define ZODOROROV_MIN_LEVELS 2
#define ZODOROROV_MAX_LEVELS 32
#define ZODOROROV_MIN_PATTERN_LENGTH 2
#define ZODOROROV_MAX_PATTERN_LENGTH 16
#define ZODOROROV_MIN_FILTER_WINDOW 2
/* The largest median window the tools (replay, evaluation, sweeps) take:
 * Init takes any, but a larger one makes the first Update allocate
 * gigabytes, almost surely a typing error. */
#define ZODOROROV_MAX_FILTER_WINDOW 1000000
/* The hit count of a cell never passes this. */
#define ZODOROROV_MAX_HITS 1000000
/* The smallest magnitude the model keeps: ValueUnit must exceed it, and
 * scores and signals below it are flushed to 0. */
#define ZODOROROV_EPSILON 1e-9

/* NormMode of SetQAV: how the up and down sums of a horizon are scaled. */
enum zodororov_norm_mode {
  /* By the sum of their magnitudes. */
  ZODOROROV_NORM_SUM = 0,
  /* By the Euclidean length of the pair. */
  ZODOROROV_NORM_EUCLIDEAN = 1
};

/* The sizes of Init, in its argument order, one
 *   X(Name, default, lowest, highest, meaning)
 * each (all int32_t). Init clamps every size into lowest..highest. Init itself
 * has no defaults; these are the starting values of the replay tool and the
 * Python package. */
#define ZODOROROV_SIZES(X)                                                                  \
  X(HorizonCount, 2, 1, ZODOROROV_MAX_HORIZONS, "number H of horizons")                     \
  X(LevelCount, 8, ZODOROROV_MIN_LEVELS, ZODOROROV_MAX_LEVELS,                              \
    "number N of threshold levels")                                                         \
  X(PatternLength, 5, ZODOROROV_MIN_PATTERN_LENGTH, ZODOROROV_MAX_PATTERN_LENGTH,           \
    "length L of a level history")                                                          \
  X(FilterWindow, 5, ZODOROROV_MIN_FILTER_WINDOW, INT32_MAX, "window of the median filter")

/* The eleven tuning parameters of SetQAV, in its argument order, one
 *   X(Name, type, default, lowest, highest, meaning)
 * each. SetQAV clamps every value into lowest..highest (a real that is not a
 * number takes lowest), then raises LevelStep to LevelOffset when it is
 * below. SetQAV itself has no defaults; these are the starting values of the
 * replay tool and the Python package. Expanding the list needs <math.h> for
 * HUGE_VAL (no upper limit). */
#define ZODOROROV_PARAMETERS(X)                                                                    \
  X(ProbThreshold, double, 0.6, 0.0, 1.0, "probability a cell side needs to count")                \
  X(LevelStep, double, 1.0, 0.0, HUGE_VAL, "threshold step between levels, in value units")        \
  X(LevelOffset, double, 0.5, 0.0, HUGE_VAL, "threshold offset, in value units")                   \
  X(ArmDelay, double, 0.0, 0.0, HUGE_VAL, "minutes before a cell can arm again")                   \
  X(ResolveDelay, double, 0.0, 0.0, HUGE_VAL, "minutes before an armed cell resolves")             \
  X(ScoreDecay, double, 2.0, 1.0, HUGE_VAL, "divisor of the cell scores per outcome")              \
  X(SignalDecay, double, 2.0, 1.0, HUGE_VAL, "divisor of the pattern signals per update")          \
  X(MoveStep, int32_t, 1, 1, INT32_MAX, "move threshold step per horizon, in value units")         \
  X(MinHits, int32_t, 1, 1, INT32_MAX, "hits a cell needs (more than this) to count")              \
  X(NormMode, int32_t, 0, ZODOROROV_NORM_SUM, ZODOROROV_NORM_EUCLIDEAN,                            \
    "0: sum of magnitudes, 1: Euclidean norm")                                                     \
  X(DecayIdle, int32_t, 0, INT32_MIN, INT32_MAX, "nonzero: a no-move outcome resolves and decays")

/* Sentinels of GetOutputs, tested in this order. */
/* No successful SetQAV yet (also every call on an instance without storage, or on NULL). */
#define ZODOROROV_OUT_NO_PARAMS (-100.0)
/* The output type is below 0. */
#define ZODOROROV_OUT_TYPE_LOW (-101.0)
/* The output type is not below ZODOROROV_OUTPUT_COUNT. */
#define ZODOROROV_OUT_TYPE_HIGH (-102.0)
/* The horizon index is below 0. */
#define ZODOROROV_OUT_INDEX_LOW (-201.0)
/* The horizon index is not below the horizon count. */
#define ZODOROROV_OUT_INDEX_HIGH (-202.0)

/* Creates an instance. Each size is clamped into its range (ZODOROROV_SIZES).
 * ValueUnit must exceed 1e-9, else the instance builds no storage and answers every call with its
 * not-ready code. With PersistFlag > 0 the learned state lives in the file
 * QAV_<H><N><L>_<P>.txt in DataDir (NULL or "" for the current directory),
 * loaded now (ResetOnLoad nonzero zeroes histories and arming values) and
 * saved by DeInit. When no file exists yet a fresh one is written at once; a
 * file that exists but cannot be read is never written over by Init. A file
 * that cannot be taken whole (other sizes, a header that does not read, a
 * file that ends early, any line out of place) is kept aside first, from the
 * file that was read, as <state file>.damaged-<n>-<UTC time> in its directory
 * (n numbers this library's copies in the order it made them; the newest three
 * stay, names of any other form are left alone), and what it holds loads as
 * the format gives it, with the code 0; a number beyond the range of a double
 * loads as 0. The whole path is used, only a regular file
 * is read or replaced, and a symbolic link is written through to its target
 * (a link to nothing is left alone). Returns NULL only when memory is
 * exhausted. */
ZODOROROV_API zodororov_handle ZODOROROV_CALL Init(double ValueUnit, int32_t HorizonCount,
                                                   int32_t LevelCount, int32_t PatternLength,
                                                   int32_t ResetOnLoad, int32_t FilterWindow,
                                                   int32_t PersistFlag, const char* DataDir);

/* Saves the state file of a persistent instance, then frees it; NULL is ignored.
 * The save is skipped while the instance's last load (at Init or through
 * DataFileOp mode 1) failed on a file that exists: that file may hold the only
 * copy of what was learned. A later load or save that answers 0 ends the skip.
 * The save is also skipped, leaving the file's bytes as they are, when the
 * instance learned nothing since it last loaded the file whole (at Init or
 * through DataFileOp mode 1) or saved it, and the file at the path is that
 * one or another whose header names the same sizes (a newer file that another
 * instance of these sizes saved there since is not written over with what
 * this one read). The result of DeInit's save is
 * not reported: call DataFileOp(handle, 2, 0) first to learn it (DeInit then
 * does not write the same state again). */
ZODOROROV_API void ZODOROROV_CALL DeInit(zodororov_handle handle);

/* Sets the eleven tuning parameters, each clamped into its range (see
 * ZODOROROV_PARAMETERS for the ranges and what each means), and enables Update.
 * Returns the pattern count 2^(PatternLength-1), or 0 on an instance without
 * storage. */
ZODOROROV_API int32_t ZODOROROV_CALL SetQAV(zodororov_handle handle, double ProbThreshold,
                                            double LevelStep, double LevelOffset, double ArmDelay,
                                            double ResolveDelay, double ScoreDecay,
                                            double SignalDecay, int32_t MoveStep, int32_t MinHits,
                                            int32_t NormMode, int32_t DecayIdle);

/* Feeds one sample (time in seconds, value); UseFilter > 0 learns from the
 * running median instead of the raw value. Returns the mean hit count of the
 * cells with hits (0 or more), or ZODOROROV_NO_PARAMS before SetQAV. */
ZODOROROV_API int32_t ZODOROROV_CALL Update(zodororov_handle handle, int32_t time, double value,
                                            int32_t UseFilter);

/* Returns output `type` (0..ZODOROROV_OUTPUT_COUNT-1, see ZODOROROV_OUTPUTS) of horizon `index`
 * (0..HorizonCount-1) as of the latest Update, or one of the negative
 * ZODOROROV_OUT_* sentinels. */
ZODOROROV_API double ZODOROROV_CALL GetOutputs(zodororov_handle handle, int32_t type,
                                               int32_t index);

/* Loads (mode 1) or saves (mode 2) the state file now. Returns 0 on success,
 * ZODOROROV_FILE_LOAD_FAILED or ZODOROROV_FILE_SAVE_FAILED, 1 for an instance
 * without storage, 0 for one without persistence, or any other mode unchanged.
 * A save replaces the file atomically (the previous file stays whole on any
 * failure) and answers ZODOROROV_FILE_SAVE_FAILED for a target the caller may
 * not write, that is read-only or that is not a regular file, leaving it as it
 * is. A load answers ZODOROROV_FILE_LOAD_FAILED at once for a path that is not a
 * regular file (a FIFO, a device, a directory), without blocking; a file that
 * cannot be taken whole is kept aside as by Init, and the load answers 0. */
ZODOROROV_API int32_t ZODOROROV_CALL DataFileOp(zodororov_handle handle, int32_t mode,
                                                int32_t ResetFlag);

#ifdef __cplusplus
}
#endif

#endif /* ZODOROROV_H */
