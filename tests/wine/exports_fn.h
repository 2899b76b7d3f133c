/* The types of pointers to the six exports, taken from the public header's
 * prototypes (typeof, which every compiler of these hosts has), for the hosts
 * that find the exports by name or by ordinal. */
#ifndef ZODOROROV_WINE_EXPORTS_FN_H
#define ZODOROROV_WINE_EXPORTS_FN_H

#include "zodororov.h"

typedef __typeof__(&Init) zq_init_fn;
typedef __typeof__(&DeInit) zq_deinit_fn;
typedef __typeof__(&SetQAV) zq_set_qav_fn;
typedef __typeof__(&Update) zq_update_fn;
typedef __typeof__(&GetOutputs) zq_get_outputs_fn;
typedef __typeof__(&DataFileOp) zq_data_file_op_fn;

#endif
