/* The scenario against the native shared library, linked directly.
 * Usage: zodororov_native_trace TRACE-FILE [hostile] */
#include <string.h>

#include "direct_api.h"

int main(int argc, char** argv) {
  zq_exports exports;
  zq_api api;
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
  return zq_write_trace(&api, argv[1]);
}
