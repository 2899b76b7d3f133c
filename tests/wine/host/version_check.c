/* Reads the version resource of each file named on the command line, as a
 * host reads that of a loaded DLL, and checks it against the project version.
 * A DLL is loaded first and its resource read from the loaded module's path.
 * Usage: zodororov_version_check FILE... */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int failures = 0;

static void fail(const char* file, const char* what) {
  fprintf(stderr, "FAIL: %s: %s\n", file, what);
  ++failures;
}

/* One value of the US English, Unicode string table. */
static const char* string_value(void* info, const char* key) {
  char path[128];
  char* value = NULL;
  UINT size = 0;
  snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", key);
  if (!VerQueryValueA(info, path, (void**)&value, &size) || size == 0) return "";
  return value;
}

static void check_file(const char* name) {
  char path[MAX_PATH];
  const char* base;
  HMODULE dll = NULL;
  DWORD handle = 0, size;
  void* info;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixed_size = 0;
  const DWORD want_ms = MAKELONG(ZODOROROV_VERSION_MINOR, ZODOROROV_VERSION_MAJOR);
  const DWORD want_ls = MAKELONG(0, ZODOROROV_VERSION_PATCH);
  const size_t len = strlen(name);
  const int is_dll = len > 4 && _stricmp(name + len - 4, ".dll") == 0;

  /* The full path, so that a DLL beside this program cannot stand in for it. */
  if (GetFullPathNameA(name, sizeof path, path, NULL) == 0) snprintf(path, sizeof path, "%s", name);
  if (is_dll) {
    dll = LoadLibraryA(path);
    if (dll == NULL) {
      fail(name, "cannot be loaded");
      return;
    }
    GetModuleFileNameA(dll, path, sizeof path);
  }
  size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) {
    fail(name, "has no version resource");
    if (dll != NULL) FreeLibrary(dll);
    return;
  }
  info = malloc(size);
  if (info == NULL || !GetFileVersionInfoA(path, 0, size, info)) {
    fail(name, "its version resource cannot be read");
  } else if (!VerQueryValueA(info, "\\", (void**)&fixed, &fixed_size) ||
             fixed_size < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
    fail(name, "no fixed file version");
  } else {
    base = strrchr(path, '\\');
    base = base != NULL ? base + 1 : path;
    printf("%s: %u.%u.%u.%u \"%s\" \"%s\"\n", base, HIWORD(fixed->dwFileVersionMS),
           LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
           LOWORD(fixed->dwFileVersionLS), string_value(info, "FileDescription"),
           string_value(info, "LegalCopyright"));
    if (fixed->dwFileVersionMS != want_ms || fixed->dwFileVersionLS != want_ls ||
        fixed->dwProductVersionMS != want_ms || fixed->dwProductVersionLS != want_ls) {
      fail(name, "the numeric file or product version is not the project version");
    }
    if (fixed->dwFileType != (is_dll ? VFT_DLL : VFT_APP)) fail(name, "wrong file type");
    if (strcmp(string_value(info, "FileVersion"), ZODOROROV_VERSION) != 0 ||
        strcmp(string_value(info, "ProductVersion"), ZODOROROV_VERSION) != 0) {
      fail(name, "the version text is not " ZODOROROV_VERSION);
    }
    if (strcmp(string_value(info, "ProductName"), "ZODOROROV") != 0) fail(name, "product name");
    if (_stricmp(string_value(info, "OriginalFilename"), base) != 0) {
      fail(name, "the original file name is not the file's name");
    }
    if (strstr(string_value(info, "LegalCopyright"), "Copyright") == NULL ||
        string_value(info, "FileDescription")[0] == '\0') {
      fail(name, "no copyright line or description");
    }
  }
  free(info);
  if (dll != NULL) FreeLibrary(dll);
}

int main(int argc, char** argv) {
  int i;
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (i = 1; i < argc; ++i) check_file(argv[i]);
  return failures == 0 ? 0 : 1;
}
