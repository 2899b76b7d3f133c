/* Preloaded into a tool under test: the $ZODOROROV_KILL_RENAME-th rename()
 * of the process (counted from 1) ends the process with SIGKILL, before the
 * rename when $ZODOROROV_KILL_WHEN is "before", else just after it: a crash
 * at each moment between the writes that a rename completes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*) = NULL;
  static long calls = 0;
  if (real_rename == NULL) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const char* at_text = getenv("ZODOROROV_KILL_RENAME");
  const long at = at_text != NULL ? atol(at_text) : 0;
  const int before = getenv("ZODOROROV_KILL_WHEN") != NULL &&
                     strcmp(getenv("ZODOROROV_KILL_WHEN"), "before") == 0;
  const int kill_now = at > 0 && ++calls == at;
  if (kill_now && before) raise(SIGKILL);
  const int result = real_rename(from, to);
  if (kill_now) raise(SIGKILL);
  return result;
}
