// The platform layer on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <string>

#include "platform.h"

namespace platform {

namespace {

FaultHook g_fault_hook = nullptr;

// True when the test seam wants this operation to fail.
bool Injected(FileOp op) { return g_fault_hook != nullptr && g_fault_hook(op); }

// The model names paths with "\"; here every "\" is a "/".
std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// The directory part of a native path, "." for a bare name.
std::string DirectoryOf(const std::string& native) {
  size_t slash = native.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

int CloseRetryless(int fd) {
  // close must not be retried on EINTR: the descriptor is gone either way.
  return ::close(fd);
}

char ReadLocaleDecimalSeparator() {
  const struct lconv* conv = std::localeconv();
  if (conv == nullptr || conv->decimal_point == nullptr || conv->decimal_point[0] == '\0') {
    return '.';
  }
  return conv->decimal_point[0];
}

// Read on first use; the namespace-scope initialiser below makes that first use
// happen while the library is loaded, whatever order other initialisers run in.
char LoadTimeSeparator() {
  static const char separator = ReadLocaleDecimalSeparator();
  return separator;
}

[[maybe_unused]] const char g_separator_at_load = LoadTimeSeparator();

}  // namespace

void SetFaultHook(FaultHook hook) { g_fault_hook = hook; }

char LocaleDecimalSeparator() { return LoadTimeSeparator(); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

void MakeDirectories(const std::string& path) {
  const std::string native = NativePath(path);
  // Make every prefix that ends before a separator, then the whole path; the
  // ones that exist already fail harmlessly.
  for (size_t i = 1; i < native.size(); ++i) {
    if (native[i] == '/' && native[i - 1] != '/') {
      ::mkdir(native.substr(0, i).c_str(), 0777);
    }
  }
  if (!native.empty()) ::mkdir(native.c_str(), 0777);
}

// ---------------------------------------------------------------------------
// InputFile

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const std::string& path) {
  Close();
  if (Injected(FileOp::Open)) return false;
  int fd;
  do {
    fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

long long InputFile::Read(char* buf, size_t capacity) {
  if (handle_ < 0) return -1;
  if (Injected(FileOp::Read)) return -1;
  ssize_t got;
  do {
    got = ::read(static_cast<int>(handle_), buf, capacity);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<long long>(got);
}

void InputFile::Close() {
  if (handle_ < 0) return;
  CloseRetryless(static_cast<int>(handle_));
  handle_ = -1;
}

// ---------------------------------------------------------------------------
// OutputFile

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& path) {
  Discard();
  if (Injected(FileOp::Open)) return false;
  static std::atomic<unsigned long> counter{0};
  target_ = NativePath(path);

  // The temporary file sits beside the target, so that the rename stays within
  // one file system. Its name is cut so it stays a valid file name component.
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%lu", static_cast<long>(::getpid()),
                counter.fetch_add(1) + 1);
  temp_ = dir + base.substr(0, 200) + suffix;

  int fd;
  do {
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    temp_.clear();
    target_.clear();
    return false;
  }
  handle_ = fd;

  // A replaced file keeps its permissions, as it would had it been rewritten in place.
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd, st.st_mode & 07777);
  }
  return true;
}

bool OutputFile::Write(const char* data, size_t n) {
  if (handle_ < 0) return false;
  if (Injected(FileOp::Write)) return false;
  while (n > 0) {
    ssize_t put = ::write(static_cast<int>(handle_), data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool OutputFile::Commit() {
  if (handle_ < 0) return false;
  const int fd = static_cast<int>(handle_);

  bool ok = !Injected(FileOp::Flush) && ::fsync(fd) == 0;
  if (ok) {
    ok = !Injected(FileOp::Close);
    // The descriptor is released even when the close is to fail.
    if (CloseRetryless(fd) != 0) ok = false;
    handle_ = -1;
  }
  if (ok) ok = !Injected(FileOp::Rename) && ::rename(temp_.c_str(), target_.c_str()) == 0;
  if (!ok) {
    Discard();
    return false;
  }

  // Make the rename itself durable; best effort, the new file is in place already.
  int dir_fd = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    CloseRetryless(dir_fd);
  }
  temp_.clear();
  target_.clear();
  return true;
}

void OutputFile::Discard() {
  if (handle_ >= 0) {
    CloseRetryless(static_cast<int>(handle_));
    handle_ = -1;
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  target_.clear();
}

}  // namespace platform
