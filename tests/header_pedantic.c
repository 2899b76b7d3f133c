/* The public header as the strictest C host compiles it (C89, pedantic
 * errors), and as C++98 (header_pedantic.cpp): built, not run. */
#include "zodororov.h"

int zodororov_header_pedantic(zodororov_handle h) {
  enum zodororov_output last = ZODOROROV_IDLE_DOWN_SHARE;
  return (int)last + ZODOROROV_OUTPUT_COUNT + (h == 0);
}
