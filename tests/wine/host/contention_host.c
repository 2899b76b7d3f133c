/* One of several processes that save one state file at the same time: each
 * learns a little, saves, and checks that the file it then reads is whole,
 * again and again. Every save must succeed: a save that meets another
 * process's save or load waits for it instead of failing. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "zodororov.h"

/* H = 2, N = 8, L = 5: 7 + 8 * 8 + 2 * 16 * 51 lines. */
#define LINES (7 + 8 * 8 + 2 * 16 * 51)
#define FILE_NAME "QAV_285_16.txt"

/* True when the file holds a whole state file of these sizes: its header and
 * every line, each ended by CR LF. */
static int IsWhole(void) {
  static char text[1 << 16];
  DWORD size = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  int tries = 0;
  /* Shared like the library's own loads, so that saves can replace it meanwhile. */
  while ((file = CreateFileA(FILE_NAME, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)) == INVALID_HANDLE_VALUE &&
         tries++ < 100) {
    Sleep(5);
  }
  if (file == INVALID_HANDLE_VALUE) return 0;
  const BOOL read = ReadFile(file, text, sizeof text - 1, &size, NULL);
  CloseHandle(file);
  if (!read || size == 0) return 0;
  text[size] = '\0';
  int lines = 0;
  for (DWORD i = 0; i + 1 < size; ++i) lines += text[i] == '\r' && text[i + 1] == '\n';
  return lines == LINES && memcmp(text + size - 2, "\r\n", 2) == 0 &&
         strncmp(text, "*HD*\r\n", 6) == 0 && strstr(text, "\r\n2\r\n8\r\n5\r\n16\r\n") != NULL;
}

int main(int argc, char** argv) {
  const int saves = argc > 1 ? atoi(argv[1]) : 30;
  const int id = argc > 2 ? atoi(argv[2]) : 0;
  const zodororov_handle h = Init(1.0, 2, 8, 5, 0, 3, 1, ".");
  if (h == NULL) return 2;
  SetQAV(h, 0.5, 1, 0, 0, 0, 1.05, 1.1, 1, 1, 0, 0);
  int saved = 0, whole = 0;
  double v = 100 + id;
  for (int i = 0; i < saves; ++i) {
    for (int k = 0; k < 20; ++k) {
      v += (k * 7919 + i) % 13 < 6 ? 1.5 : -1.25;
      Update(h, 60 * (i * 20 + k), v, 0);
    }
    const int32_t code = DataFileOp(h, ZODOROROV_MODE_SAVE, 0);
    if (code == 0) {
      ++saved;
    } else {
      fprintf(stderr, "process %d: save %d answered %d\n", id, i + 1, code);
    }
    whole += IsWhole();
  }
  DeInit(h);
  fprintf(stderr, "process %d (%d-bit): %d of %d saves succeeded, the file was whole %d times\n",
          id, (int)(sizeof(void*) * 8), saved, saves, whole);
  return saved == saves && whole == saves ? 0 : 1;
}
