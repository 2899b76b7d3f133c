/* The scenario against the native shared library, linked directly.
 * Usage: zodororov_native_trace TRACE-FILE [hostile] */
#include <string.h>

#include "direct_api.h"

int main(int argc, char** argv) {
  zq_exports exports;
  zq_api api;
  FILE* trace;
  if (argc < 2) {
    fprintf(stderr, "usage: %s TRACE-FILE [hostile]\n", argv[0]);
    return 2;
  }
  zq_fpenv_hostile = argc > 2 && strcmp(argv[2], "hostile") == 0;
  exports.init = Init;
  exports.deinit = DeInit;
  exports.set_qav = SetQAV;
  exports.update = Update;
  exports.get_outputs = GetOutputs;
  exports.data_file_op = DataFileOp;
  zq_direct_api(&exports, &api);
  trace = fopen(argv[1], "wb");
  if (trace == NULL) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  zq_run_scenario(&api, trace);
  if (fclose(trace) != 0) zq_fail("cannot write the trace");
  return zq_failures == 0 ? 0 : 1;
}
