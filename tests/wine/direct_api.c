/* The scenario API over plain export addresses. */
#include "direct_api.h"

/* Fills a scenario's function table with wrappers that forward each call to an export address held
   in this one shared table. Each wrapper enters the test floating-point environment, calls the
   export, keeps any result in a local, and has the environment checked before returning.
   zq_direct_api must run before any wrapper is used. */
static zq_exports g_exports;

/* A nonzero zq_fpenv_leave counts as one failure under the export's name; the run goes on. */
static void after_call(const char* name) {
  if (zq_fpenv_leave()) {
    fprintf(stderr, "FAIL: %s did not restore the caller's floating-point environment\n", name);
    ++zq_failures;
  }
}

static zodororov_handle call_init(double unit, int32_t horizons, int32_t levels, int32_t length,
                                  int32_t reset, int32_t window, int32_t persist, const char* dir) {
  zodororov_handle h;
  zq_fpenv_enter();
  h = g_exports.init(unit, horizons, levels, length, reset, window, persist, dir);
  after_call("Init");
  return h;
}

static void call_deinit(zodororov_handle h) {
  zq_fpenv_enter();
  g_exports.deinit(h);
  after_call("DeInit");
}

/* The export takes scalars, so the arrays are unpacked in order: seven doubles, then four
   integers. */
static int32_t call_set_qav(zodororov_handle h, const double r[7], const int32_t i[4]) {
  int32_t result;
  zq_fpenv_enter();
  result = g_exports.set_qav(h, r[0], r[1], r[2], r[3], r[4], r[5], r[6], i[0], i[1], i[2], i[3]);
  after_call("SetQAV");
  return result;
}

static int32_t call_update(zodororov_handle h, int32_t t, double v, int32_t use_filter) {
  int32_t result;
  zq_fpenv_enter();
  result = g_exports.update(h, t, v, use_filter);
  after_call("Update");
  return result;
}

static double call_get_outputs(zodororov_handle h, int32_t type, int32_t index) {
  double result;
  zq_fpenv_enter();
  result = g_exports.get_outputs(h, type, index);
  after_call("GetOutputs");
  return result;
}

static int32_t call_data_file_op(zodororov_handle h, int32_t mode, int32_t reset) {
  int32_t result;
  zq_fpenv_enter();
  result = g_exports.data_file_op(h, mode, reset);
  after_call("DataFileOp");
  return result;
}

/* Copies the addresses, so the caller's struct need not outlive this call. A second call redirects
   tables filled earlier too. */
void zq_direct_api(const zq_exports* exports, zq_api* api) {
  g_exports = *exports;
  api->init = call_init;
  api->deinit = call_deinit;
  api->set_qav = call_set_qav;
  api->update = call_update;
  api->get_outputs = call_get_outputs;
  api->data_file_op = call_data_file_op;
}
