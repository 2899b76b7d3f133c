// The platform layer on Windows, through the ANSI functions of the Win32 API:
// the model's paths are 8-bit texts in the process's code page.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform.h"

namespace platform {

namespace {

FaultHook g_fault_hook = nullptr;

// True when the test seam wants this operation to fail.
bool Injected(FileOp op) { return g_fault_hook != nullptr && g_fault_hook(op); }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "/" separates like "\"; Win32 gets "\" only, which every form of path accepts.
std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The file handle fields hold -1 when closed, which is INVALID_HANDLE_VALUE.
intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// Large blocks, but within what one ReadFile or WriteFile call takes.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// Position just past the end of the server and share names of a UNC path whose
// "\\" prefix ends at start ("\\server\share\..."): neither can be created.
size_t SkipServerAndShare(const std::string& native, size_t start) {
  size_t i = start;
  for (int part = 0; part < 2; ++part) {
    while (i < native.size() && native[i] != '\\') ++i;
    if (i < native.size()) ++i;
  }
  return i;
}

// Length of the part of a native path that names its root and cannot be
// created: "C:\", "C:", "\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\";
// 0 for a relative path. Sets drive_missing when the path names a drive that
// does not exist.
size_t RootLength(const std::string& native, bool* drive_missing) {
  *drive_missing = false;
  size_t i = 0;
  if (native.compare(0, 4, "\\\\?\\") == 0 || native.compare(0, 4, "\\\\.\\") == 0) {
    i = 4;
    if (native.compare(i, 4, "UNC\\") == 0) return SkipServerAndShare(native, i + 4);
  } else if (native.compare(0, 2, "\\\\") == 0) {
    return SkipServerAndShare(native, 2);
  }
  if (native.size() >= i + 2 && IsDriveLetter(native[i]) && native[i + 1] == ':') {
    const char root[4] = {native[i], ':', '\\', '\0'};
    if (GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) *drive_missing = true;
    i += 2;
  }
  if (i < native.size() && native[i] == '\\') ++i;
  return i;
}

char ReadLocaleDecimalSeparator() {
  char text[16] = {};
  if (GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, text, sizeof text) <= 0 ||
      text[0] == '\0') {
    return '.';
  }
  return text[0];
}

// Read on first use; the namespace-scope initialiser below makes that first use
// happen while the DLL is loaded, on the loading thread, whatever order other
// initialisers run in.
char LoadTimeSeparator() {
  static const char separator = ReadLocaleDecimalSeparator();
  return separator;
}

[[maybe_unused]] const char g_separator_at_load = LoadTimeSeparator();

}  // namespace

void SetFaultHook(FaultHook hook) { g_fault_hook = hook; }

char LocaleDecimalSeparator() { return LoadTimeSeparator(); }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(NativePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool PathExists(const std::string& path) {
  return GetFileAttributesA(NativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void MakeDirectories(const std::string& path) {
  std::string native = NativePath(path);
  bool drive_missing = false;
  const size_t root = RootLength(native, &drive_missing);
  if (drive_missing) return;
  while (native.size() > root && native.back() == '\\') native.pop_back();
  if (native.size() <= root) return;
  // Make every prefix that ends before a separator, then the whole path; the
  // ones that exist already fail harmlessly.
  for (size_t i = root + 1; i < native.size(); ++i) {
    if (native[i] == '\\' && native[i - 1] != '\\') {
      CreateDirectoryA(native.substr(0, i).c_str(), nullptr);
    }
  }
  CreateDirectoryA(native.c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// InputFile

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const std::string& path) {
  Close();
  if (Injected(FileOp::Open)) return false;
  // Others may read, and a concurrent save may replace the file while it is read.
  HANDLE file =
      CreateFileA(NativePath(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  handle_ = FromHandle(file);
  return true;
}

long long InputFile::Read(char* buf, size_t capacity) {
  if (handle_ == -1) return -1;
  if (Injected(FileOp::Read)) return -1;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(capacity < kMaxTransfer ? capacity : kMaxTransfer);
  if (!ReadFile(AsHandle(handle_), buf, want, &got, nullptr)) return -1;
  return static_cast<long long>(got);
}

void InputFile::Close() {
  if (handle_ == -1) return;
  CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

// ---------------------------------------------------------------------------
// OutputFile

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& path) {
  Discard();
  if (Injected(FileOp::Open)) return false;
  static std::atomic<unsigned long> counter{0};
  const std::string target = NativePath(path);

  // The temporary file sits beside the target, so that the move stays within
  // one volume. Its name is short, so that it fits wherever the target fits.
  const size_t cut = target.find_last_of("\\:");
  const std::string dir = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "~%lx.%lx.tmp",
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1) + 1);
    const std::string temp = dir + name;
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = FromHandle(file);
      temp_ = temp;
      target_ = target;
      return true;
    }
    // Only a name clash (a stale file of an earlier process) is worth another try.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool OutputFile::Write(const char* data, size_t n) {
  if (handle_ == -1) return false;
  if (Injected(FileOp::Write)) return false;
  while (n > 0) {
    const DWORD want = static_cast<DWORD>(n < kMaxTransfer ? n : kMaxTransfer);
    DWORD put = 0;
    if (!WriteFile(AsHandle(handle_), data, want, &put, nullptr) || put == 0) return false;
    data += put;
    n -= put;
  }
  return true;
}

bool OutputFile::Commit() {
  if (handle_ == -1) return false;
  HANDLE file = AsHandle(handle_);

  bool ok = !Injected(FileOp::Flush) && FlushFileBuffers(file) != 0;
  if (ok) {
    ok = !Injected(FileOp::Close);
    // The handle is released even when the close is to fail.
    if (!CloseHandle(file)) ok = false;
    handle_ = -1;
  }
  if (ok) {
    ok = !Injected(FileOp::Rename) &&
         MoveFileExA(temp_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) {
    Discard();
    return false;
  }
  temp_.clear();
  target_.clear();
  return true;
}

void OutputFile::Discard() {
  if (handle_ != -1) {
    CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
  if (!temp_.empty()) DeleteFileA(temp_.c_str());
  temp_.clear();
  target_.clear();
}

}  // namespace platform
