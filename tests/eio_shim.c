/* Preloaded into a tool under test: read() of a file whose path ends in
 * $ZODOROROV_EIO_NAME fails with EIO (a device error) once
 * $ZODOROROV_EIO_AFTER bytes of it have been read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t read(int fd, void* buf, size_t n) {
  static ssize_t (*real_read)(int, void*, size_t) = NULL;
  if (real_read == NULL) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  const char* name = getenv("ZODOROROV_EIO_NAME");
  if (name != NULL) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, path, sizeof path - 1);
    const size_t k = strlen(name);
    if (len > 0 && (size_t)len >= k && memcmp(path + len - k, name, k) == 0) {
      const char* after_text = getenv("ZODOROROV_EIO_AFTER");
      const off_t after = after_text != NULL ? (off_t)atoll(after_text) : 0;
      const off_t at = lseek(fd, 0, SEEK_CUR);
      if (at >= after) {
        errno = EIO;
        return -1;
      }
      if ((off_t)n > after - at) n = (size_t)(after - at);
    }
  }
  return real_read(fd, buf, n);
}
