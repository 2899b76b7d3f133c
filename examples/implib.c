/* A C host linked against the library's import library (Windows) or the
 * shared library itself (Linux), through the public header; the DLL or .so is
 * then loaded when the host starts. It keeps its learned state in a file in
 * the directory "state", saves it on demand and checks every result.
 *
 * The Windows lines from the archive's top folder, the Linux one from this
 * folder:
 *
 *   Windows, MSVC:   cl /I include examples\implib.c x64\ZODOROROV.lib
 *   Windows, mingw:  x86_64-w64-mingw32-gcc -Iinclude examples/implib.c x64/ZODOROROV.dll.a -o implib.exe
 *   Linux:           gcc implib.c $(pkg-config --cflags --libs zodororov) -o implib
 *
 * Run implib.exe beside the ZODOROROV.dll of its bitness (copy x64\ZODOROROV.dll
 * next to it, or put x64\ on the PATH).
 */
#include <stdio.h>

#include "zodororov.h"

int main(void) {
  const double values[] = {100, 101, 103, 102, 104, 107, 105, 104, 106, 109};
  zodororov_handle model;
  int32_t result;
  int i, type;

  /* ValueUnit 1, 2 horizons, 4 levels, patterns of length 3, no reset,
     median window 3, the state file QAV_243_4.txt in "state". */
  model = Init(1.0, 2, 4, 3, 0, 3, 1, "state");
  if (model == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  /* ProbThreshold, LevelStep, LevelOffset, ArmDelay, ResolveDelay (minutes),
     ScoreDecay, SignalDecay, MoveStep, MinHits, NormMode, DecayIdle */
  result = SetQAV(model, 0.5, 1.0, 0.5, 0, 0, 2.0, 2.0, 1, 1, ZODOROROV_NORM_SUM, 0);
  if (result == ZODOROROV_NOT_READY) {
    fprintf(stderr, "the instance has no storage (ValueUnit too small)\n");
    DeInit(model);
    return 1;
  }
  printf("patterns: %d\n", result);
  for (i = 0; i < 10; ++i) {
    printf("update %d: %d\n", i, Update(model, 60 * (i + 1), values[i], 0));
  }
  for (type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) {
    printf("output %d: %.17g\n", type, GetOutputs(model, type, 0));
  }
  /* DeInit saves too, but reports nothing: save first to learn the outcome.
     0 means the save ran here, since this instance has a state file. */
  result = DataFileOp(model, ZODOROROV_MODE_SAVE, 0);
  if (result != ZODOROROV_FILE_OK) {
    fprintf(stderr, "the state file could not be saved (%d)\n", result);
    DeInit(model);
    return 1;
  }
  printf("saved: %d\n", result);
  DeInit(model);
  return 0;
}
