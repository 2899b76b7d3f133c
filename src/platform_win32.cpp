// The platform layer on Windows. The model's paths are 8-bit texts in the
// process's code page; they reach the wide-character functions of the Win32
// API, in the "\\?\" form when they are too long for the plain one.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "kept_names.h"
#include "platform.h"
#include "platform_common.h"
#include "retry_policy.h"

namespace platform {

namespace {

using common::Injected;
using common::IsTempName;
using common::TempPrefix;

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The wide form of a native path. A path too long for the plain form (a
// directory takes MAX_PATH less 12 characters) is made absolute and given the
// "\\?\" prefix, which lifts the limit; a shorter one is left as it is.
std::wstring WidePath(const std::string& native) {
  std::wstring wide;
  const int n =
      MultiByteToWideChar(CP_ACP, 0, native.data(), static_cast<int>(native.size()), nullptr, 0);
  if (n > 0) {
    wide.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, native.data(), static_cast<int>(native.size()), &wide[0], n);
  }
  if (wide.size() < MAX_PATH - 12 || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  const DWORD full_size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (full_size == 0) return wide;
  std::wstring full(full_size, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), full_size, &full[0], nullptr);
  if (got == 0 || got >= full_size) return wide;
  full.resize(got);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring WidePathOf(const std::string& path) { return WidePath(NativePath(path)); }

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Failure SystemFailure(DWORD code) { return Failure{Why::kSystem, static_cast<int>(code)}; }

// An operation the test seam made fail reads as a device error.
Failure InjectedFailure() { return SystemFailure(ERROR_IO_DEVICE); }

// The directory part of a native path, with its "\\" (empty for a bare name).
std::string DirectoryPart(const std::string& native) {
  const size_t cut = native.find_last_of("\\:");
  return cut == std::string::npos ? std::string() : native.substr(0, cut + 1);
}

std::string NamePart(const std::string& native) {
  const size_t cut = native.find_last_of("\\:");
  return cut == std::string::npos ? native : native.substr(cut + 1);
}

static_assert(retry::kSharingViolation == ERROR_SHARING_VIOLATION &&
                  retry::kAccessDenied == ERROR_ACCESS_DENIED &&
                  retry::kLockViolation == ERROR_LOCK_VIOLATION,
              "the contention codes are the system's");

// Calls attempt until it succeeds, fails otherwise than by contention, or
// the patience of retry::Retries has run out, pausing between tries as it says.
template <class F>
bool WithRetry(F&& attempt) {
  retry::Retries retries(GetTickCount64());
  for (;;) {
    if (attempt()) return true;
    const DWORD error = GetLastError();
    const uint32_t pause = retries.After(error, GetTickCount64());
    if (pause == 0) {
      SetLastError(error);
      return false;
    }
    Sleep(pause);
  }
}

FileStamp StampOfHandle(HANDLE file) {
  FileStamp stamp;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return stamp;
  }
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.time = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                    info.ftLastWriteTime.dwLowDateTime);
  stamp.valid = true;
  return stamp;
}

// True when something at path is a symbolic link (a reparse point), whether
// or not its target exists.
bool IsLink(const std::string& native) {
  const DWORD attributes = GetFileAttributesW(WidePath(native).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Where a save of the native path writes: the final target of a symbolic
// link, whose directory then takes the temporary file, so that the link
// stays; a link to nothing is refused.
Failure FinalTarget(const std::string& native, std::string* final) {
  *final = native;
  if (!IsLink(native)) return Failure{};
  HANDLE file = CreateFileW(WidePath(native).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return Failure{Why::kDanglingLink, 0};
    }
    return SystemFailure(error);
  }
  std::wstring wide(32768, L'\0');
  const DWORD n = GetFinalPathNameByHandleW(file, &wide[0], static_cast<DWORD>(wide.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (n == 0 || n >= wide.size()) return SystemFailure(n == 0 ? error : ERROR_FILENAME_EXCED_RANGE);
  wide.resize(n);
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(n), nullptr, 0,
                                        nullptr, nullptr);
  if (bytes <= 0) return SystemFailure(GetLastError());
  final->assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(n), &(*final)[0], bytes, nullptr,
                      nullptr);
  return Failure{};
}

// The names in dir (with its "\\") that begin with prefix.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(WidePath(dir + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    char name[MAX_PATH * 4];
    const int n =
        WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr);
    if (n > 0 && std::string(name).compare(0, prefix.size(), prefix) == 0) names.emplace_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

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

// A tag that differs between processes and between calls.
unsigned long long TempTag() {
  static std::atomic<unsigned long long> counter{0};
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  unsigned long long x = static_cast<unsigned long long>(now.QuadPart) ^
                         (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
  return common::MixTag(x);
}

// Removes the temporary files of a target that no live writer holds: a writer
// keeps its temporary file open, so only leftovers of ended processes open
// exclusively here, and they go when that handle closes. Best effort.
void RemoveLeftovers(const std::string& dir, const std::string& prefix) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(WidePath(dir + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    char name[MAX_PATH * 4];
    const int n =
        WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr);
    if (n <= 0 || !IsTempName(name, prefix)) continue;
    HANDLE file = CreateFileW(WidePath(dir + name).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

char common::ReadLocaleDecimalSeparator() {
  char text[16] = {};
  if (GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, text, sizeof text) <= 0 ||
      text[0] == '\0') {
    return '.';
  }
  return text[0];
}

// "/" separates like "\\"; Win32 gets "\\" only, which every form of path accepts.
std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

std::string SystemErrorText(int code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' ||
                   text[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "system error " + std::to_string(code);
  return std::string(text, n);
}

bool IsMissing(const Failure& failure) {
  return failure.why == Why::kSystem &&
         (failure.code == ERROR_FILE_NOT_FOUND || failure.code == ERROR_PATH_NOT_FOUND);
}

FileStamp StampOf(const std::string& path) {
  HANDLE file = CreateFileW(WidePathOf(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileStamp{};
  const FileStamp stamp = StampOfHandle(file);
  CloseHandle(file);
  return stamp;
}

FileStamp StampOfStandardStream(int stream) {
  HANDLE file = GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  if (file == nullptr || file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK) {
    return FileStamp{};
  }
  return StampOfHandle(file);
}

std::string UtcStamp() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02uZ", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond);
  return text;
}

namespace {

// The bytes of the open file at offset, as kept::CopyBytes reads them.
long long ReadAt(HANDLE file, uint64_t offset, char* buf, size_t n) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(n < kMaxTransfer ? n : kMaxTransfer);
  if (!ReadFile(file, buf, want, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<long long>(got);
}

bool SameIdentity(const FileStamp& a, const FileStamp& b) {
  return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

// A new file at path holding the `size` bytes of file, flushed to the
// device; nothing is left at path when that fails.
Failure CopyInto(const std::string& path, HANDLE file, uint64_t size) {
  const std::wstring wide = WidePath(path);
  HANDLE out = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return SystemFailure(GetLastError());
  bool ok = kept::CopyBytes(
      [&](uint64_t at, char* buf, size_t n) { return ReadAt(file, at, buf, n); },
      [&](const char* data, size_t n) {
        DWORD put = 0;
        return WriteFile(out, data, static_cast<DWORD>(n), &put, nullptr) && put == n;
      },
      size);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (ok && !FlushFileBuffers(out)) {
    ok = false;
    error = GetLastError();
  }
  CloseHandle(out);
  if (ok) return Failure{};
  DeleteFileW(wide.c_str());
  return SystemFailure(error != ERROR_SUCCESS ? error : ERROR_READ_FAULT);
}

// Whether the file at path holds the `size` bytes of file.
bool HoldsTheBytes(const std::string& path, HANDLE file, uint64_t size) {
  HANDLE other = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const FileStamp other_stamp = StampOfHandle(other);
  const bool same =
      other_stamp.valid && other_stamp.size == size &&
      kept::SameBytes([&](uint64_t at, char* buf, size_t n) { return ReadAt(file, at, buf, n); },
                      [&](uint64_t at, char* buf, size_t n) { return ReadAt(other, at, buf, n); },
                      size);
  CloseHandle(other);
  return same;
}

}  // namespace

std::string KeepAside(const InputFile& file, const std::string& path, const char* tag, int keep,
                      Failure* failure) {
  if (file.handle_ == -1) {
    *failure = SystemFailure(ERROR_INVALID_HANDLE);
    return std::string();
  }
  HANDLE held_file = AsHandle(file.handle_);
  const FileStamp held = StampOfHandle(held_file);
  // Bytes changed in place since the load read them would not be what it read.
  if (!(held == file.opened())) {
    *failure = Failure{Why::kChanged, 0};
    return std::string();
  }
  // A link's target is kept, beside itself.
  std::string native;
  if ((*failure = FinalTarget(NativePath(path), &native))) return std::string();
  const std::string dir = DirectoryPart(native);
  const std::string prefix = NamePart(native) + tag;

  // One keeper at a time, so that the numbers follow one another and no
  // keeper removes a copy that another has just made. The lock lies beyond
  // the end of the (empty) lock file.
  HANDLE lock = CreateFileW(WidePath(dir + NamePart(native) + kept::kLockSuffix).c_str(),
                            GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED whole = {};
  if (lock == INVALID_HANDLE_VALUE || !LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
    *failure = SystemFailure(GetLastError());
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
    return std::string();
  }
  std::string aside;
  try {
    const std::vector<std::string> names = NamesStartingWith(dir, prefix);
    const auto ours = kept::Ours(names, prefix);
    // Kept already, as a link of this very file: that name it is.
    for (const auto& [n, name] : ours) {
      if (SameIdentity(StampOf(dir + name), held)) {
        aside = name;
        break;
      }
    }
    uint64_t number = kept::NextNumber(ours);
    std::string made;
    // A hard link, where path still leads to the file that was read: made,
    // then checked, so that a file put in its place meanwhile is not kept.
    for (int tries = 0; aside.empty() && made.empty() && tries < 100; ++tries, ++number) {
      const std::string name = kept::Name(prefix, number, UtcStamp());
      const std::wstring candidate = WidePath(dir + name);
      if (!CreateHardLinkW(candidate.c_str(), WidePath(native).c_str(), nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
        break;  // no hard links here: a copy follows
      }
      if (SameIdentity(StampOf(dir + name), held)) {
        made = name;
      } else {
        DeleteFileW(candidate.c_str());  // this name was made just now, for another file
        break;
      }
    }
    // Else a copy of the bytes read, unless one of ours already holds them.
    for (size_t i = ours.size(); aside.empty() && made.empty() && i-- > 0;) {
      if (HoldsTheBytes(dir + ours[i].second, held_file, held.size)) aside = ours[i].second;
    }
    for (int tries = 0; aside.empty() && made.empty() && tries < 100; ++tries, ++number) {
      const std::string name = kept::Name(prefix, number, UtcStamp());
      *failure = CopyInto(dir + name, held_file, held.size);
      if (!*failure) {
        made = name;
      } else if (!(failure->why == Why::kSystem &&
                   (failure->code == ERROR_FILE_EXISTS || failure->code == ERROR_ALREADY_EXISTS))) {
        break;
      }
    }
    // What was copied is what was read only while the file stayed as it was.
    if (!made.empty() && !(file.Stamp() == file.opened())) {
      DeleteFileW(WidePath(dir + made).c_str());
      made.clear();
      *failure = Failure{Why::kChanged, 0};
    }
    if (!made.empty()) {
      aside = made;
      *failure = Failure{};
      std::vector<std::string> with_new = names;
      with_new.push_back(made);
      for (const std::string& old : kept::Beyond(kept::Ours(with_new, prefix), keep, made)) {
        DeleteFileW(WidePath(dir + old).c_str());
      }
    } else if (aside.empty() && !*failure) {
      *failure = SystemFailure(ERROR_FILE_EXISTS);
    }
  } catch (const std::bad_alloc&) {
    aside.clear();
    *failure = SystemFailure(ERROR_NOT_ENOUGH_MEMORY);
  }
  UnlockFileEx(lock, 0, 1, 0, &whole);
  CloseHandle(lock);
  return aside.empty() ? std::string() : dir + aside;
}

Failure CheckCreateIn(const std::string& dir) {
  std::string native = NativePath(dir);
  if (!native.empty() && native.back() != '\\' && native.back() != ':') native += '\\';
  const DWORD attributes = GetFileAttributesW(WidePath(native.empty() ? "." : native).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return SystemFailure(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return SystemFailure(ERROR_DIRECTORY);
  // Only trying tells: a probe that goes when its handle closes.
  char name[64];
  std::snprintf(name, sizeof name, ".zodororov-probe.%lu.%llx",
                static_cast<unsigned long>(GetCurrentProcessId()), TempTag());
  HANDLE probe = CreateFileW(WidePath(native + name).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                             nullptr);
  if (probe == INVALID_HANDLE_VALUE) return SystemFailure(GetLastError());
  CloseHandle(probe);
  return Failure{};
}

Failure CheckReplace(const std::string& path) {
  std::string target;
  if (Failure f = FinalTarget(NativePath(path), &target)) return f;
  const std::wstring wide_target = WidePath(target);
  // The target must be one that could be opened for writing: a file on a disk,
  // not read-only, that the caller's access rights let it write, or nothing yet.
  const DWORD attributes = GetFileAttributesW(wide_target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Failure{Why::kNotRegular, 0};
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return Failure{Why::kReadOnlyFile, 0};
    HANDLE probe = INVALID_HANDLE_VALUE;
    // Another process's save may hold the file for a moment.
    if (!WithRetry([&] {
          probe = CreateFileW(wide_target.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          return probe != INVALID_HANDLE_VALUE;
        })) {
      return SystemFailure(GetLastError());
    }
    const bool on_disk = GetFileType(probe) == FILE_TYPE_DISK;
    CloseHandle(probe);
    if (!on_disk) return Failure{Why::kNotRegular, 0};
    return Failure{};
  }
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND) return SystemFailure(error);
  return Failure{};
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePathOf(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool NothingAt(const std::string& path) {
  if (GetFileAttributesW(WidePathOf(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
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
      CreateDirectoryW(WidePath(native.substr(0, i)).c_str(), nullptr);
    }
  }
  CreateDirectoryW(WidePath(native).c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// InputFile

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const std::string& path) {
  Close();
  failure_ = Failure{};
  offset_ = 0;
  opened_ = FileStamp{};
  if (Injected(FileOp::Open)) {
    failure_ = InjectedFailure();
    return false;
  }
  // Others may read, and a concurrent save may replace the file while it is read.
  HANDLE file =
      CreateFileW(WidePathOf(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    failure_ = error == ERROR_ACCESS_DENIED && IsDirectory(path) ? Failure{Why::kNotRegular, 0}
               : missing && IsLink(NativePath(path))            ? Failure{Why::kDanglingLink, 0}
                                                                 : SystemFailure(error);
    return false;
  }
  // Only a file on a disk is read: not a pipe, a console or another device.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    failure_ = Failure{Why::kNotRegular, 0};
    CloseHandle(file);
    return false;
  }
  handle_ = FromHandle(file);
  opened_ = StampOfHandle(file);
  return true;
}

long long InputFile::Read(char* buf, size_t capacity) {
  if (handle_ == -1) return -1;
  if (Injected(FileOp::Read)) {
    failure_ = InjectedFailure();
    return -1;
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(capacity < kMaxTransfer ? capacity : kMaxTransfer);
  if (!ReadFile(AsHandle(handle_), buf, want, &got, nullptr)) {
    failure_ = SystemFailure(GetLastError());
    return -1;
  }
  offset_ += got;
  return static_cast<long long>(got);
}

FileStamp InputFile::Stamp() const {
  return handle_ == -1 ? FileStamp{} : StampOfHandle(AsHandle(handle_));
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
  failure_ = Failure{};
  stamp_ = FileStamp{};
  if (Injected(FileOp::Open)) {
    failure_ = InjectedFailure();
    return false;
  }
  std::string target;
  if ((failure_ = CheckReplace(path)) || (failure_ = FinalTarget(NativePath(path), &target))) {
    return false;
  }

  // The temporary file sits beside the target, so that the move stays within
  // one volume. It stays open until it has been moved: a cleanup of another
  // saver opens only files that nobody holds.
  const size_t cut = target.find_last_of("\\:");
  const std::string dir = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
  const std::string prefix = TempPrefix(cut == std::string::npos ? target : target.substr(cut + 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%lu.%llx",
                  static_cast<unsigned long>(GetCurrentProcessId()), TempTag());
    std::string temp = dir + prefix + suffix;
    HANDLE file = CreateFileW(WidePath(temp).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = FromHandle(file);
      temp_.swap(temp);
      target_.swap(target);
      return true;
    }
    // Only a name clash (another saver's file) is worth another try.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      failure_ = SystemFailure(error);
      return false;
    }
  }
  failure_ = SystemFailure(ERROR_FILE_EXISTS);
  return false;
}

bool OutputFile::Write(const char* data, size_t n) {
  if (handle_ == -1) return false;
  if (Injected(FileOp::Write)) {
    failure_ = InjectedFailure();
    return false;
  }
  while (n > 0) {
    const DWORD want = static_cast<DWORD>(n < kMaxTransfer ? n : kMaxTransfer);
    DWORD put = 0;
    if (!WriteFile(AsHandle(handle_), data, want, &put, nullptr) || put == 0) {
      failure_ = SystemFailure(put == 0 ? ERROR_DISK_FULL : GetLastError());
      return false;
    }
    data += put;
    n -= put;
  }
  return true;
}

bool OutputFile::Commit() {
  if (handle_ == -1) return false;
  HANDLE file = AsHandle(handle_);

  const auto fail = [this](Failure why) {
    failure_ = why;
    Discard();
    return false;
  };
  // The data reaches the device before the move makes it the target.
  if (Injected(FileOp::Flush)) return fail(InjectedFailure());
  if (!FlushFileBuffers(file)) return fail(SystemFailure(GetLastError()));
  if (Injected(FileOp::Close) || Injected(FileOp::Rename)) return fail(InjectedFailure());
  // Another process reading or replacing the same file blocks the move for a
  // moment (sharing violation, access denied): it is tried again, for about
  // two seconds, before the save fails.
  const std::wstring wide_temp = WidePath(temp_), wide_target = WidePath(target_);
  if (!WithRetry([&] {
        return MoveFileExW(wide_temp.c_str(), wide_target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    return fail(SystemFailure(GetLastError()));
  }
  // The handle still names the moved file.
  stamp_ = StampOfHandle(file);
  // The data was flushed: the close cannot lose it.
  CloseHandle(file);
  handle_ = -1;
  temp_.clear();
  try {
    const size_t cut = target_.find_last_of("\\:");
    const std::string dir = cut == std::string::npos ? std::string() : target_.substr(0, cut + 1);
    RemoveLeftovers(dir, TempPrefix(cut == std::string::npos ? target_ : target_.substr(cut + 1)));
  } catch (...) {
    // Out of memory for a path: the leftovers wait for the next save.
  }
  target_.clear();
  return true;
}

void OutputFile::Discard() {
  if (handle_ != -1) {
    CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
  if (!temp_.empty()) DeleteFileW(WidePath(temp_).c_str());
  temp_.clear();
  target_.clear();
}

}  // namespace platform
