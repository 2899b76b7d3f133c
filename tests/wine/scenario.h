/*
 * The cross-build scenario: one fixed sequence of calls on the six exports,
 * run by the 32-bit and the 64-bit Windows hosts and by the native runner.
 * Every result and output goes into a trace as exact bit patterns, so the
 * traces (and the state files the run leaves behind) of all builds must be
 * byte-identical.
 */
#ifndef ZODOROROV_WINE_SCENARIO_H
#define ZODOROROV_WINE_SCENARIO_H

#include <stdint.h>
#include <stdio.h>

#include "zodororov.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The exports as the runner reaches them (directly, or through a checking
 * call thunk). Plain C functions, whatever the exports' convention. */
typedef struct zq_api {
  zodororov_handle (*init)(double value_unit, int32_t horizons, int32_t levels, int32_t length,
                           int32_t reset_on_load, int32_t filter_window, int32_t persist,
                           const char* data_dir);
  void (*deinit)(zodororov_handle handle);
  int32_t (*set_qav)(zodororov_handle handle, const double reals[7], const int32_t ints[4]);
  int32_t (*update)(zodororov_handle handle, int32_t time, double value, int32_t use_filter);
  double (*get_outputs)(zodororov_handle handle, int32_t type, int32_t index);
  int32_t (*data_file_op)(zodororov_handle handle, int32_t mode, int32_t reset_flag);
} zq_api;

/* Runs the scenario in the current directory (it creates its state files
 * below it) and writes the trace. Returns the number of failed checks; each
 * failure is described on stderr. */
int zq_run_scenario(const zq_api* api, FILE* trace);

/* Runs the scenario into the trace file at path; returns a runner's exit
 * code: 0 when no check failed (zq_failures included), 1 when one did, 2
 * when the trace cannot be written. */
int zq_write_trace(const zq_api* api, const char* path);

/* A hostile floating-point environment for the duration of one call: the x87
 * unit cut to 53-bit precision, SSE rounding toward zero with denormals
 * flushed. zq_fpenv_leave reports (nonzero) when the callee did not hand it
 * back unchanged, then restores the runner's own environment. Both do nothing
 * unless zq_fpenv_hostile is set. */
extern int zq_fpenv_hostile;
void zq_fpenv_enter(void);
int zq_fpenv_leave(void);

/* Failure count of the checks made outside zq_run_scenario (call thunks,
 * environment checks); the runners add it to the result. */
extern int zq_failures;
void zq_fail(const char* what);

#ifdef __cplusplus
}
#endif

#endif
