/* The cross-build scenario; see scenario.h. Only +, -, * and / on doubles and
 * integer arithmetic here, so every build generates the very same inputs. */
#include "scenario.h"

#include <stdlib.h>
#include <string.h>

/* Drives one implementation of the API through a table of function pointers and writes results to
   a trace as exact bit patterns, so that the traces of two builds can be compared byte for byte.
   zq_write_trace opens the trace for zq_run_scenario, which seeds the generator, runs fixed cases
   with known answers and then plays the configured random streams in two rounds. The helpers reach
   the API and the trace through g_api and g_trace, so both must be set first. A wrong answer does
   not stop the run: it is printed to stderr and counted here. The shared static state allows one
   run at a time. */
int zq_failures = 0;
/* Must keep its value between zq_fpenv_enter and the matching zq_fpenv_leave: both test it, and a
   change in between would skip the restore or load control words that were not saved. */
int zq_fpenv_hostile = 0;

void zq_fail(const char* what) {
  fprintf(stderr, "FAIL: %s\n", what);
  ++zq_failures;
}

/* ------------------------------------------------------------------------ */
/* The caller's floating-point environment around one call. */

#if defined(__i386__) || defined(__x86_64__)

/* x87: exceptions masked, 53-bit precision, round to nearest. */
static const uint16_t kHostileX87 = 0x027F;
/* SSE: exceptions masked, round toward zero, flush-to-zero, denormals-are-zero. */
static const uint32_t kHostileSse = 0x1F80 | 0x6000 | 0x8000 | 0x0040;
/* One slot for each control word, so enter and leave must come in pairs and cannot be nested or
   used from two threads at once. */
static uint16_t saved_x87;
static uint32_t saved_sse;

void zq_fpenv_enter(void) {
  uint16_t x87 = kHostileX87;
  uint32_t sse = kHostileSse;
  if (!zq_fpenv_hostile) return;
  /* Both old control words are stored before either hostile one is loaded; zq_fpenv_leave has no
     other source for what to put back. */
  __asm__ volatile("fnstcw %0" : "=m"(saved_x87) : : "memory");
  __asm__ volatile("stmxcsr %0" : "=m"(saved_sse) : : "memory");
  __asm__ volatile("fldcw %0" : : "m"(x87) : "memory");
  __asm__ volatile("ldmxcsr %0" : : "m"(sse) : "memory");
}

int zq_fpenv_leave(void) {
  uint16_t x87 = 0;
  uint32_t sse = 0;
  if (!zq_fpenv_hostile) return 0;
  /* Read what the call left behind before the caller's values are loaded again, or the comparison
     below would see the restored words. */
  __asm__ volatile("fnstcw %0" : "=m"(x87) : : "memory");
  __asm__ volatile("stmxcsr %0" : "=m"(sse) : : "memory");
  /* fnclex clears pending x87 exception flags first: if the saved control word unmasks an
     exception whose flag is still set, loading it would make a later x87 instruction trap. */
  __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(saved_x87) : "memory");
  __asm__ volatile("ldmxcsr %0" : : "m"(saved_sse) : "memory");
  /* The status flags (low six bits of MXCSR) may carry what the call raised. */
  return x87 != kHostileX87 || (sse & ~0x3Fu) != (kHostileSse & ~0x3Fu);
}

#else

/* On other processors the pair does nothing and reports no change, whatever zq_fpenv_hostile says. */
void zq_fpenv_enter(void) {}
int zq_fpenv_leave(void) { return 0; }

#endif

/* ------------------------------------------------------------------------ */
/* The trace: one item per line, numbers as their exact bit patterns. */

static FILE* g_trace;

/* Writes the tag, a space and the low digits * 4 bits of the value, highest digit first.
   trace_int(255) gives "I 000000ff" and trace_real(1.0) gives "D 3ff0000000000000". The buffer has
   room for 21 digits besides the tag, space and newline. */
static void put_hex(uint64_t bits, int digits, char tag) {
  static const char kHex[] = "0123456789abcdef";
  char line[24];
  int i;
  line[0] = tag;
  line[1] = ' ';
  for (i = 0; i < digits; ++i) line[2 + i] = kHex[(bits >> (4 * (digits - 1 - i))) & 0xF];
  line[2 + digits] = '\n';
  /* The line has no terminating zero, so its length is passed: 11 bytes for an integer, 19 for a
     double. */
  fwrite(line, 1, (size_t)(3 + digits), g_trace);
}

/* Copies the representation instead of converting the number, which keeps -0 apart from 0 and the
   bits of a NaN visible in the trace. */
static uint64_t bits_of(double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  return bits;
}

static void trace_int(int32_t value) { put_hex((uint32_t)value, 8, 'I'); }
static void trace_real(double value) { put_hex(bits_of(value), 16, 'D'); }
static void trace_label(const char* text) { fprintf(g_trace, "== %s\n", text); }

static void check_int(const char* what, int32_t got, int32_t want) {
  if (got != want) {
    fprintf(stderr, "FAIL: %s: got %ld, want %ld\n", what, (long)got, (long)want);
    ++zq_failures;
  }
}

/* Compared as numbers: a down share of nothing is -0, which is 0. */
static void check_real(const char* what, double got, double want) {
  /* Written as a negated equality so that a NaN result is a failure; it would equal no wanted
     value. */
  if (!(got == want)) {
    fprintf(stderr, "FAIL: %s: got %.17g, want %.17g\n", what, got, want);
    ++zq_failures;
  }
}

/* ------------------------------------------------------------------------ */
/* Inputs: splitmix64, and values built from it with exact arithmetic. */

static uint64_t g_rng;

static uint64_t next_u64(void) {
  /* The state advances by a fixed odd step and wraps modulo 2^64; the lines below only scramble a
     copy, so each call moves the state exactly once. */
  uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/* Uniform in [0, n). */
static int32_t next_below(int32_t n) { return (int32_t)(next_u64() % (uint64_t)n); }

/* Uniform in [lo, hi). */
static double next_real(double lo, double hi) {
  /* The shift keeps 53 bits, which a double holds exactly, and the divisor is 2^53, so the
     fraction is exact and stays below 1. */
  return lo + (hi - lo) * ((double)(next_u64() >> 11) / 9007199254740992.0);
}

static double positive_infinity(void) {
  const uint64_t bits = 0x7FF0000000000000ull;
  double x;
  memcpy(&x, &bits, sizeof x);
  return x;
}

static double quiet_nan(void) {
  const uint64_t bits = 0x7FF8000000000000ull;
  double x;
  memcpy(&x, &bits, sizeof x);
  return x;
}

/* A parameter: one time in eight a value out of range or not a number. */
static double next_param(double lo, double hi) {
  /* Either branch takes exactly one more draw, so a parameter costs two draws whether it turns out
     ordinary or odd. */
  if (next_below(8) == 0) {
    switch (next_below(6)) {
      case 0:
        return quiet_nan();
      case 1:
        return positive_infinity();
      case 2:
        return -positive_infinity();
      case 3:
        return -1.5;
      case 4:
        return 0.0;
      default:
        return 1e-12;
    }
  }
  return next_real(lo, hi);
}

/* ------------------------------------------------------------------------ */
/* Calls, each traced. */

static const zq_api* g_api;

static int32_t traced_update(zodororov_handle h, int32_t t, double v, int32_t use_filter) {
  const int32_t r = g_api->update(h, t, v, use_filter);
  trace_int(r);
  return r;
}

/* Horizons are the outer loop and output types the inner one. This order is part of the trace
   format: all builds must write the values in the same sequence. */
static void trace_outputs(zodororov_handle h, int32_t horizons) {
  int32_t index, type;
  for (index = 0; index < horizons; ++index) {
    for (type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
      trace_real(g_api->get_outputs(h, type, index));
    }
  }
}

static int32_t traced_set_qav(zodororov_handle h, const double reals[7], const int32_t ints[4]) {
  const int32_t r = g_api->set_qav(h, reals, ints);
  trace_int(r);
  return r;
}

static int32_t traced_file_op(zodororov_handle h, int32_t mode, int32_t reset) {
  const int32_t r = g_api->data_file_op(h, mode, reset);
  trace_int(r);
  return r;
}

/* ------------------------------------------------------------------------ */
/* State file helpers. */

/* Line number (1-based) of field f (0 Armed .. 5 DownScore) of cell (h, l, p). */
static long cell_line(int32_t n, int32_t l_len, int32_t p_count, int32_t h, int32_t l, int32_t p,
                      int f) {
  const long first = 6 + (long)n * (l_len + 3) + 2;
  const long group = (long)h * p_count + p;
  return first + group * (6L * n + 3) + 6L * l + f;
}

/* The lines of a text file (CR LF ends), or NULL; free with free_lines. */
static char** read_lines(const char* path, long* count) {
  FILE* f = fopen(path, "rb");
  char** lines = NULL;
  long n = 0, cap = 0;
  char buf[512];
  if (f == NULL) return NULL;
  /* A line longer than 511 characters would arrive in pieces and count as several lines. */
  while (fgets(buf, sizeof buf, f) != NULL) {
    size_t len = strlen(buf);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
    /* The capacity doubles from 256, and realloc on the initial NULL acts as the first allocation. */
    if (n == cap) {
      cap = cap ? 2 * cap : 256;
      lines = (char**)realloc(lines, (size_t)cap * sizeof *lines);
    }
    /* Each line is its own allocation and the array another, which is why free_lines needs the
       count as well as the pointer. */
    lines[n] = (char*)malloc(len + 1);
    memcpy(lines[n], buf, len + 1);
    ++n;
  }
  fclose(f);
  *count = n;
  /* An empty file also ends here with NULL, as nothing was allocated, but with *count set to 0.
     When the file cannot be opened, *count is left untouched. */
  return lines;
}

static void free_lines(char** lines, long count) {
  long i;
  for (i = 0; i < count; ++i) free(lines[i]);
  free(lines);
}

static void check_line(char** lines, long count, long line, const char* want, const char* what) {
  /* Line numbers start at 1 and the array at 0. A line past the end is compared as "(missing)", so
     a short file is reported instead of read out of bounds. */
  const char* got = line <= count ? lines[line - 1] : "(missing)";
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL: %s: line %ld is \"%s\", want \"%s\"\n", what, line, got, want);
    ++zq_failures;
  }
}

static int file_exists(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  fclose(f);
  return 1;
}

/* ------------------------------------------------------------------------ */
/* Fixed cases. */

static void not_ready_instance(void) {
  static const double kUnits[] = {1e-9, 0.0, -1.0};
  const double reals[7] = {0.5, 1, 0, 0, 0, 1, 1};
  const int32_t ints[4] = {1, 1, 0, 0};
  size_t u;
  int32_t mode;
  trace_label("not ready");
  /* One pass more than the table has entries: the fourth uses a NaN, which quiet_nan builds at run
     time and a static initializer cannot call. */
  for (u = 0; u < sizeof kUnits / sizeof kUnits[0] + 1; ++u) {
    const double unit = u < 3 ? kUnits[u] : quiet_nan();
    zodororov_handle h = g_api->init(unit, 2, 4, 3, 0, 3, 1, "notready");
    if (h == NULL) zq_fail("Init returned no handle for a value unit without storage");
    check_int("SetQAV, not ready", traced_set_qav(h, reals, ints), ZODOROROV_NOT_READY);
    check_int("Update, not ready", traced_update(h, 60, 1.0, 1), ZODOROROV_NO_PARAMS);
    /* Type and index are both out of range on purpose: the missing parameters must be reported
       ahead of either. */
    check_real("GetOutputs, not ready", g_api->get_outputs(h, 9, -3), ZODOROROV_OUT_NO_PARAMS);
    /* The modes include values other than save and load; being not ready must take precedence over
       judging the mode. */
    for (mode = -1; mode <= 3; ++mode) {
      check_int("DataFileOp, not ready", traced_file_op(h, mode, 0), ZODOROROV_FILE_NOT_READY);
    }
    g_api->deinit(h);
  }
  /* A null handle answers as the instances above do, without a crash. */
  check_int("SetQAV, null handle", g_api->set_qav(NULL, reals, ints), ZODOROROV_NOT_READY);
  check_int("Update, null handle", g_api->update(NULL, 60, 1.0, 1), ZODOROROV_NO_PARAMS);
  check_real("GetOutputs, null handle", g_api->get_outputs(NULL, 0, 0), ZODOROROV_OUT_NO_PARAMS);
  for (mode = -1; mode <= 3; ++mode) {
    check_int("DataFileOp, null handle", g_api->data_file_op(NULL, mode, 0),
              ZODOROROV_FILE_NOT_READY);
  }
  g_api->deinit(NULL);
  /* Persistence was requested for this directory, so a file here would come from one of the
     instances above. The name is built from 2 horizons, 4 levels, length 3 and 2^(3-1) = 4
     patterns. */
  if (file_exists("notready/QAV_243_4.txt")) zq_fail("an instance without storage made a file");
}

static void sentinels(void) {
  /* With two horizons, types 0 to 7 and indexes 0 to 1 are valid. The first two cases have both
     arguments wrong and expect the type's code; the last two are valid corners, which read 0
     before any sample. */
  static const int32_t kCases[][3] = {
      /* type, index, expected (as an integer) */
      {8, -1, -102}, {-1, 5, -101}, {0, -1, -201}, {7, 2, -202}, {0, 1, 0}, {7, 1, 0},
  };
  const double reals[7] = {0.5, 1, 0, 0, 0, 1, 1};
  const int32_t ints[4] = {1, 1, 0, 0};
  zodororov_handle h = g_api->init(1.0, 2, 2, 2, 0, 2, 0, NULL);
  size_t i;
  trace_label("sentinels");
  check_real("GetOutputs before SetQAV", g_api->get_outputs(h, -1, 0), ZODOROROV_OUT_NO_PARAMS);
  check_int("Update before SetQAV", traced_update(h, 60, 1.0, 1), ZODOROROV_NO_PARAMS);
  /* Mode 5 is no save or load, yet the answer must be the one for missing persistence. */
  check_int("DataFileOp without persistence", traced_file_op(h, 5, 0),
            ZODOROROV_FILE_NOT_PERSISTENT);
  /* The wanted return value equals the number of patterns, 2^(length - 1): 2 for length 2 here, 4
     for length 3 in the examples below. */
  check_int("SetQAV", traced_set_qav(h, reals, ints), 2);
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const double got = g_api->get_outputs(h, kCases[i][0], kCases[i][1]);
    trace_real(got);
    check_real("GetOutputs sentinel", got, (double)kCases[i][2]);
  }
  g_api->deinit(h);
}

/* Level 0 of a small instance through six samples, then its saved state. */
static void six_call_example(void) {
  static const double kValues[6] = {1, 2, 4, 1, 3, 0.5};
  /* ProbThreshold, LevelStep, LevelOffset, ArmDelay, ResolveDelay, ScoreDecay, SignalDecay */
  const double reals[7] = {0.5, 1, 0.5, 0, 0, 2, 1};
  /* MoveStep, MinHits, NormMode, DecayIdle */
  const int32_t ints[4] = {1, 1, 0, 0};
  /* Armed, Hits, ArmValue, ArmTime, UpScore, DownScore of level 0, slots 0..3. */
  static const char* const kCells[4][6] = {
      {"0", "2", "3", "360", "1.5", "2.5"},
      {"1", "1", "0.5", "360", "2", "0"},
      {"0", "1", "2", "180", "2", "0"},
      {"0", "0", "0", "0", "0", "0"},
  };
  zodororov_handle h = g_api->init(1.0, 1, 2, 3, 0, 2, 1, "example");
  char** lines;
  long count = 0;
  int i, p, f;
  trace_label("six calls");
  check_int("SetQAV", traced_set_qav(h, reals, ints), 4);
  for (i = 0; i < 6; ++i) {
    traced_update(h, 60 * (i + 1), kValues[i], 0);
    trace_outputs(h, 1);
  }
  check_int("save", traced_file_op(h, ZODOROROV_MODE_SAVE, 0), ZODOROROV_FILE_OK);
  lines = read_lines("example/QAV_123_4.txt", &count);
  if (lines == NULL) {
    zq_fail("six calls: no state file");
  } else {
    /* 79 lines: six of header, two level blocks of six, one marker, and four pattern groups of 15. */
    check_int("six calls: line count", (int32_t)count, 7 + 2 * 6 + 4 * 15);
    check_line(lines, count, 2, "360", "six calls: last time");
    check_line(lines, count, 8, "0.5", "six calls: history 0");
    check_line(lines, count, 9, "3", "six calls: history 1");
    check_line(lines, count, 10, "1", "six calls: history 2");
    check_line(lines, count, 12, "0.5", "six calls: last level value");
    for (p = 0; p < 4; ++p) {
      for (f = 0; f < 6; ++f) {
        /* The fields are compared as text, so the number format of the file is checked along with
           the values. */
        check_line(lines, count, cell_line(2, 3, 4, 0, 0, p, f), kCells[p][f], "six calls: cell");
      }
    }
    free_lines(lines, count);
  }
  g_api->deinit(h);
}

/* Two idle cells of pattern 0 with more than MinHits hits, loaded from a file,
 * and one sample that the learning pass leaves alone. */
static void aggregation_example(void) {
  const double reals[7] = {0.5, 1, 0, 0, 0, 1, 2};
  const int32_t ints[4] = {1, 1, 0, 0};
  static const double kWant[8] = {0, 0, 0, 0, 0, 0, 1, 0.25};
  const char* path = "example24/QAV_123_4.txt";
  zodororov_handle h = g_api->init(1.0, 1, 2, 3, 0, 2, 1, "example24");
  FILE* f;
  long line;
  int type;
  trace_label("aggregation");
  /* fopen creates no directory, so example24 must exist by now; Init has already been given that
     name. Binary mode keeps the explicit CR LF below from being changed on Windows. */
  f = fopen(path, "wb");
  if (f == NULL) {
    zq_fail("aggregation: cannot write the state file");
    g_api->deinit(h);
    return;
  }
  for (line = 1; line <= 7 + 2 * 6 + 4 * 15; ++line) {
    const char* text = "0";
    if (line == 1) text = "*HD*";
    if (line == 3) text = "1";
    if (line == 4) text = "2";
    if (line == 5) text = "3";
    if (line == 6) text = "4";
    /* The markers: the file is whole, so nothing is kept aside. */
    if (line == 7 || line == 13) text = "*PP*";
    if (line == 11 || line == 17) text = "*PT*";
    if (line == 19) text = "*FD*";
    if (line >= 20 && (line - 20) % 15 == 12) text = "*WT*";
    if (line == cell_line(2, 3, 4, 0, 0, 0, 1) || line == cell_line(2, 3, 4, 0, 1, 0, 1))
      text = "2";
    if (line == cell_line(2, 3, 4, 0, 0, 0, 4)) text = "1.5";
    if (line == cell_line(2, 3, 4, 0, 1, 0, 4)) text = "1";
    if (line == cell_line(2, 3, 4, 0, 0, 0, 5) || line == cell_line(2, 3, 4, 0, 1, 0, 5))
      text = "2.5";
    fprintf(f, "%s\r\n", text);
  }
  fclose(f);
  check_int("aggregation: load", traced_file_op(h, ZODOROROV_MODE_LOAD, 0), ZODOROROV_FILE_OK);
  check_int("aggregation: SetQAV", traced_set_qav(h, reals, ints), 4);
  /* Both prepared cells carry 2 hits, above the MinHits of 1, so their mean is 2. */
  check_int("aggregation: mean hits", traced_update(h, 60, 0.0, 0), 2);
  for (type = 0; type < 8; ++type) {
    const double got = g_api->get_outputs(h, type, 0);
    trace_real(got);
    check_real("aggregation: output", got, kWant[type]);
  }
  g_api->deinit(h);
}

/* ------------------------------------------------------------------------ */
/* Seeded random streams. */

typedef struct stream_config {
  const char* name;
  /* Also sets the scale of the samples: a stream starts at 100 units and moves in multiples of the
     unit. */
  double value_unit;
  /* Passed to Init as they stand, even when out of range. The expected file name shows the values
     in effect: 40 levels appear as 32 in QAV_2324_8.txt. */
  int32_t horizons, levels, length, filter_window;
  int32_t persist;
  const char* data_dir; /* state file directory as the host names it */
  const char* file;     /* where the file must be afterwards, "/" separated */
  int32_t reset_on_load;
  int32_t start_time;
  int32_t steps;
  int with_non_finite; /* sample values may be infinite or not a number */
} stream_config;

/* File names join horizons, levels and length, followed by the pattern count 2^(length - 1): 2, 8
   and 5 give QAV_285_16.txt. A NULL file goes with persist 0 and skips the check for a file. */
static const stream_config kStreams[] = {
    {"smallest", 1.0, 1, 2, 2, 2, 1, "state\\deep\\a", "state/deep/a/QAV_122_2.txt", 0, 0, 400, 0},
    {"medium", 0.25, 2, 8, 5, 3, 1, "state/slash/b", "state/slash/b/QAV_285_16.txt", 0, -900, 400,
     0},
    {"clamped low", 0.5, 0, 1, 1, 0, 0, NULL, NULL, 0, 1000, 300, 0},
    {"wide", 0.01, 3, 5, 7, 5, 1, "state\\mixed/c\\", "state/mixed/c/QAV_357_64.txt", 1, 2147400000,
     300, 0},
    {"four horizons", 2.0, 4, 3, 9, 4, 1, "", "QAV_439_256.txt", 0, 50, 250, 0},
    {"clamped high", 1.0, 2, 40, 4, 1, 1, NULL, "QAV_2324_8.txt", 1, 0, 200, 0},
    {"non-finite", 1.0, 2, 4, 4, 3, 0, NULL, NULL, 0, 0, 300, 1},
    {"longest pattern", 0.5, 1, 2, 16, 7, 1, "state/long", "state/long/QAV_1216_32768.txt", 0, 600,
     60, 0},
};

/* Fills both arrays in the order SetQAV takes them. Each draw is a statement of its own, which
   fixes their order; moving one changes every later input of the run. */
static void random_params(double reals[7], int32_t ints[4]) {
  reals[0] = next_param(0.0, 1.0); /* ProbThreshold */
  reals[1] = next_param(0.1, 3.0); /* LevelStep */
  reals[2] = next_param(0.0, 1.0); /* LevelOffset */
  reals[3] = next_param(0.0, 3.0); /* ArmDelay, minutes */
  reals[4] = next_param(0.0, 3.0); /* ResolveDelay, minutes */
  reals[5] = next_param(1.0, 3.0); /* ScoreDecay */
  reals[6] = next_param(1.0, 3.0); /* SignalDecay */
  ints[0] = next_below(6) - 1;     /* MoveStep */
  ints[1] = next_below(6) - 1;     /* MinHits */
  ints[2] = next_below(3);         /* NormMode */
  ints[3] = next_below(3) - 1;     /* DecayIdle */
}

static double next_sample(const stream_config* c, double value) {
  const int32_t kind = next_below(64);
  /* Without non-finite values, kinds 0 to 5 of 64 are large jumps. With them, kind 0 is a NaN,
     kind 1 an infinity of either sign, and 2 to 5 remain jumps. */
  if (c->with_non_finite && kind == 0) return quiet_nan();
  if (c->with_non_finite && kind == 1) return (next_below(2) ? 1 : -1) * positive_infinity();
  if (kind < 6) return value + c->value_unit * next_real(-40.0, 40.0);
  return value + c->value_unit * next_real(-3.0, 3.0);
}

static void run_stream(const stream_config* c, int round) {
  double reals[7];
  int32_t ints[4];
  double value = 100.0 * c->value_unit;
  int32_t t = c->start_time;
  /* The second round is a quarter as long: 400 steps become 100, and 60 become 15. */
  const int32_t steps = round == 0 ? c->steps : c->steps / 4;
  /* Limits the traced reads to 1 to 4 horizons: the stream that asks for 0 is read as one. The
     same number then serves as the first index out of range in the sentinel reads below. */
  const int32_t horizons = c->horizons < 1 ? 1 : (c->horizons > 4 ? 4 : c->horizons);
  int32_t step;
  zodororov_handle h = g_api->init(c->value_unit, c->horizons, c->levels, c->length,
                                   c->reset_on_load, c->filter_window, c->persist, c->data_dir);
  fprintf(g_trace, "== stream %s, round %d\n", c->name, round);
  if (h == NULL) {
    zq_fail("Init returned no handle");
    return;
  }
  random_params(reals, ints);
  traced_set_qav(h, reals, ints);
  for (step = 0; step < steps; ++step) {
    const int32_t event = next_below(100);
    if (event < 2) {
      random_params(reals, ints);
      traced_set_qav(h, reals, ints);
    } else if (event < 5) {
      static const int32_t kModes[] = {1, 2, 2, 0, 3, -5};
      /* One draw after the other: compilers order the arguments of a call
         differently, and every build must draw the same stream. */
      const int32_t mode = kModes[next_below(6)];
      const int32_t reset = next_below(3) - 1;
      traced_file_op(h, mode, reset);
    }
    /* Moves time on by 0 to 120 seconds, so equal times occur too. The latest start, 2147400000,
       gains at most 300 * 120 = 36000 and stays below the int32_t limit of 2147483647; a longer
       stream must keep to that. */
    t += next_below(9) * 15;
    value = next_sample(c, value);
    traced_update(h, t, value, next_below(4) - 1);
    trace_outputs(h, horizons);
    /* Out of range reads now and then: the sentinels after real updates. */
    if (step % 97 == 0) {
      trace_real(g_api->get_outputs(h, 8, 0));
      trace_real(g_api->get_outputs(h, 0, horizons));
    }
  }
  g_api->deinit(h);
  /* Looked for only after DeInit, so a file written as late as that call still counts. */
  if (c->file != NULL && !file_exists(c->file)) {
    fprintf(stderr, "FAIL: stream %s: no state file %s\n", c->name, c->file);
    ++zq_failures;
  }
}

int zq_run_scenario(const zq_api* api, FILE* trace) {
  /* Failures counted earlier, by a host's own checks for instance, are left out of the return
     value. */
  const int before = zq_failures;
  size_t i;
  int round;
  g_api = api;
  g_trace = trace;
  /* Set anew on each run, so a second run in the same process draws the same inputs. The fixed
     cases draw nothing; the streams consume the sequence from its start. */
  g_rng = 0x5A0D0E0F1234ull;
  not_ready_instance();
  sentinels();
  six_call_example();
  aggregation_example();
  /* The second round starts from the state files the first one saved. */
  for (round = 0; round < 2; ++round) {
    for (i = 0; i < sizeof kStreams / sizeof kStreams[0]; ++i) run_stream(&kStreams[i], round);
  }
  return zq_failures - before;
}

/* Returns 2 when the trace cannot be opened, 1 when any failure has been counted in the process,
   even before this call, and otherwise 0. Binary mode keeps line ends alike on all platforms. */
int zq_write_trace(const zq_api* api, const char* path) {
  FILE* trace = fopen(path, "wb");
  if (trace == NULL) {
    fprintf(stderr, "cannot write %s\n", path);
    return 2;
  }
  zq_run_scenario(api, trace);
  /* Buffered output may reach the disk only here, so a full disk can first show as a failing
     fclose; it has to be checked before the result is formed. */
  if (fclose(trace) != 0) zq_fail("cannot write the trace");
  return zq_failures == 0 ? 0 : 1;
}
