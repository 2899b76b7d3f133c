/* 32-bit x86 only: every export is called through a thunk that pushes the
 * arguments itself, on a stack aligned to 4 bytes only, and measures how many
 * bytes the callee removed. A stdcall function must remove exactly its
 * argument bytes; anything else moves the stack pointer and fails the run. */
#include <string.h>

#include "direct_api.h"

/* Copies nbytes of args onto the stack, misaligned by misalign bytes from a
 * 16-byte boundary, calls fn and returns (stack pointer after the call) minus
 * (stack pointer the callee had to leave): 0 for a correct stdcall callee. The
 * integer result goes to *eax_out; when st0_out is not NULL the x87 result
 * register is popped into it. */
int32_t zq_probe_call(const void* fn, const void* args, uint32_t nbytes, uint32_t misalign,
                      uint32_t* eax_out, double* st0_out);

__asm__(
    ".text\n"
    ".globl _zq_probe_call\n"
    "_zq_probe_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl %esp, %eax\n"
    "  andl $-16, %eax\n"
    "  subl 20(%ebp), %eax\n" /* misalign */
    "  subl 16(%ebp), %eax\n" /* room for the arguments */
    "  movl %eax, %esp\n"
    "  movl %esp, %edi\n"
    "  movl 12(%ebp), %esi\n"
    "  movl 16(%ebp), %ecx\n"
    "  cld\n"
    "  rep movsb\n"
    "  movl %esp, %ebx\n"
    "  addl 16(%ebp), %ebx\n" /* where the callee must leave the stack pointer */
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %ebx, %ecx\n"
    "  movl %ebx, %esp\n"
    "  movl 24(%ebp), %edx\n"
    "  movl %eax, (%edx)\n"
    "  movl 28(%ebp), %edx\n"
    "  testl %edx, %edx\n"
    "  jz 1f\n"
    "  fstpl (%edx)\n"
    "1:\n"
    "  movl %ecx, %eax\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

static zq_exports g_exports;
static uint32_t g_misalign;

/* Argument block in stack order: the first argument at the lowest address. */
typedef struct args {
  unsigned char bytes[128];
  uint32_t size;
} args;

static void put(args* a, const void* value, uint32_t size) {
  memcpy(a->bytes + a->size, value, size);
  a->size += size;
}

static int32_t probe(const char* name, const void* fn, const args* a, uint32_t want_bytes,
                     double* st0) {
  uint32_t eax = 0;
  int32_t moved;
  if (a->size != want_bytes) {
    fprintf(stderr, "FAIL: %s: the host packed %u argument bytes, not %u\n", name, a->size,
            want_bytes);
    ++zq_failures;
  }
  /* Each call meets another stack alignment: 0, 4, 8 or 12 bytes off. */
  g_misalign = (g_misalign + 4) & 12;
  zq_fpenv_enter();
  moved = zq_probe_call(fn, a->bytes, a->size, g_misalign, &eax, st0);
  if (zq_fpenv_leave()) {
    fprintf(stderr, "FAIL: %s did not restore the caller's floating-point environment\n", name);
    ++zq_failures;
  }
  if (moved != 0) {
    fprintf(stderr, "FAIL: %s removed %ld argument bytes, not %u\n", name,
            (long)a->size + (long)moved, a->size);
    ++zq_failures;
  }
  return (int32_t)eax;
}

static zodororov_handle call_init(double unit, int32_t horizons, int32_t levels, int32_t length,
                                  int32_t reset, int32_t window, int32_t persist, const char* dir) {
  args a = {{0}, 0};
  put(&a, &unit, 8);
  put(&a, &horizons, 4);
  put(&a, &levels, 4);
  put(&a, &length, 4);
  put(&a, &reset, 4);
  put(&a, &window, 4);
  put(&a, &persist, 4);
  put(&a, &dir, 4);
  return (zodororov_handle)(uintptr_t)(uint32_t)probe("Init", (const void*)g_exports.init, &a, 36,
                                                      NULL);
}

static void call_deinit(zodororov_handle h) {
  args a = {{0}, 0};
  put(&a, &h, 4);
  probe("DeInit", (const void*)g_exports.deinit, &a, 4, NULL);
}

static int32_t call_set_qav(zodororov_handle h, const double r[7], const int32_t i[4]) {
  args a = {{0}, 0};
  int k;
  put(&a, &h, 4);
  for (k = 0; k < 7; ++k) put(&a, &r[k], 8);
  for (k = 0; k < 4; ++k) put(&a, &i[k], 4);
  return probe("SetQAV", (const void*)g_exports.set_qav, &a, 76, NULL);
}

static int32_t call_update(zodororov_handle h, int32_t t, double v, int32_t use_filter) {
  args a = {{0}, 0};
  put(&a, &h, 4);
  put(&a, &t, 4);
  put(&a, &v, 8);
  put(&a, &use_filter, 4);
  return probe("Update", (const void*)g_exports.update, &a, 20, NULL);
}

static double call_get_outputs(zodororov_handle h, int32_t type, int32_t index) {
  args a = {{0}, 0};
  double result = 0;
  put(&a, &h, 4);
  put(&a, &type, 4);
  put(&a, &index, 4);
  probe("GetOutputs", (const void*)g_exports.get_outputs, &a, 12, &result);
  return result;
}

static int32_t call_data_file_op(zodororov_handle h, int32_t mode, int32_t reset) {
  args a = {{0}, 0};
  put(&a, &h, 4);
  put(&a, &mode, 4);
  put(&a, &reset, 4);
  return probe("DataFileOp", (const void*)g_exports.data_file_op, &a, 12, NULL);
}

void zq_probe_api(const zq_exports* exports, zq_api* api) {
  g_exports = *exports;
  api->init = call_init;
  api->deinit = call_deinit;
  api->set_qav = call_set_qav;
  api->update = call_update;
  api->get_outputs = call_get_outputs;
  api->data_file_op = call_data_file_op;
}

/* The thunk itself must see a wrong byte count, or it proves nothing. */
static int32_t __cdecl add_one_cdecl(int32_t x) { return x + 1; }
static int32_t __stdcall add_stdcall(int32_t x, int32_t y) { return x + y; }
static double __stdcall half_stdcall(double x) { return x / 2; }

void zq_probe_self_test(void) {
  const int32_t values[2] = {40, 2};
  const double x = 5.0;
  uint32_t eax = 0;
  double st0 = 0;
  if (zq_probe_call((const void*)add_stdcall, values, 8, 4, &eax, NULL) != 0 || eax != 42) {
    zq_fail("probe: a correct stdcall callee was not measured as such");
  }
  if (zq_probe_call((const void*)add_one_cdecl, values, 4, 8, &eax, NULL) != -4 || eax != 41) {
    zq_fail("probe: a callee that removes nothing went unnoticed");
  }
  if (zq_probe_call((const void*)add_stdcall, values, 4, 0, &eax, NULL) != 4) {
    zq_fail("probe: a callee that removes too much went unnoticed");
  }
  if (zq_probe_call((const void*)half_stdcall, &x, 8, 12, &eax, &st0) != 0 || st0 != 2.5) {
    zq_fail("probe: the x87 result was not read");
  }
}
