/* The scenario's view of the exports when they are called straight through
 * their addresses (the native library and the 64-bit DLL). */
#ifndef ZODOROROV_WINE_DIRECT_API_H
#define ZODOROROV_WINE_DIRECT_API_H

#include "exports_fn.h"
#include "scenario.h"

typedef struct zq_exports {
  zq_init_fn init;
  zq_deinit_fn deinit;
  zq_set_qav_fn set_qav;
  zq_update_fn update;
  zq_get_outputs_fn get_outputs;
  zq_data_file_op_fn data_file_op;
} zq_exports;

/* The scenario API over these addresses; every call runs in the hostile
 * floating-point environment when zq_fpenv_hostile is set. */
void zq_direct_api(const zq_exports* exports, zq_api* api);

#endif
