// The platform layer on POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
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

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int LockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// True when path still names the file open at fd.
bool SameFile(const std::string& path, int fd) {
  struct stat by_path, by_fd;
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Temporary files are named <base>.tmp.<pid>.<hex>, with the base cut so that
// the name stays a valid file name component.
constexpr size_t kTempBaseKeep = 200;
constexpr char kTempMark[] = ".tmp.";

std::string TempPrefix(const std::string& base) {
  return base.substr(0, kTempBaseKeep) + kTempMark;
}

// A tag that differs between processes and between calls, also for processes
// with the same pid (another PID namespace, or a pid reused after a crash).
unsigned long long TempTag() {
  static std::atomic<unsigned long long> counter{0};
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long x = static_cast<unsigned long long>(now.tv_sec) * 1000000007ull ^
                         static_cast<unsigned long long>(now.tv_nsec) ^
                         (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^
                         reinterpret_cast<uintptr_t>(&counter);
  // A final mix, so that neighbouring inputs give unrelated tags.
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

// True when name (in the directory of a target whose temporary files start
// with prefix) is a temporary file of ours: prefix, digits, ".", hex digits.
bool IsTempName(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return false;
  const char* p = name + prefix.size();
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits || *p != '.') return false;
  const char* hex = ++p;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) ++p;
  return p != hex && *p == '\0';
}

// Removes the temporary files of a target that no live writer holds: a writer
// keeps its temporary file locked, so only leftovers of ended processes can be
// locked here. Best effort; a file that cannot be looked at is left.
void RemoveLeftovers(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  try {
    while (const struct dirent* entry = ::readdir(d)) {
      if (!IsTempName(entry->d_name, prefix)) continue;
      const std::string path = dir + "/" + entry->d_name;
      const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          LockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(path, fd)) {
        ::unlink(path.c_str());
      }
      CloseRetryless(fd);
    }
  } catch (...) {
    // Out of memory for a path: the rest waits for the next save.
  }
  ::closedir(d);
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

bool NothingAt(const std::string& path) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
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
  // Without blocking, so that a FIFO cannot hold the caller; only a regular
  // file is then read.
  const int fd =
      OpenRetrying(NativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseRetryless(fd);
    return false;
  }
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
  std::string target = NativePath(path);

  // The target must be one that could be opened for writing: a regular file
  // that the caller may write, or nothing yet.
  struct stat st;
  const bool replacing = ::stat(target.c_str(), &st) == 0;
  if (replacing) {
    if (!S_ISREG(st.st_mode)) return false;
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  // The temporary file sits beside the target, so that the rename stays within
  // one file system.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string prefix =
      TempPrefix(slash == std::string::npos ? target : target.substr(slash + 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "%ld.%llx", static_cast<long>(::getpid()), TempTag());
    std::string temp = dir + prefix + suffix;
    const int fd = OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another saver's name: take a new one
      return false;
    }
    // The lock marks the file as live; it sits on a second descriptor so that
    // the writing one can be closed, with its error seen, before the rename.
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0 || LockRetrying(lock, LOCK_EX) != 0) {
      if (lock >= 0) CloseRetryless(lock);
      CloseRetryless(fd);
      ::unlink(temp.c_str());
      return false;
    }
    // A cleanup of another saver may have removed the file before it was locked.
    if (!SameFile(temp, fd)) {
      CloseRetryless(lock);
      CloseRetryless(fd);
      continue;
    }
    // From here on nothing allocates, so no failure can leave the file behind.
    handle_ = fd;
    lock_ = lock;
    temp_.swap(temp);
    target_.swap(target);
    break;
  }
  if (handle_ < 0) return false;

  // A replaced file keeps its owner where that can be set, and its permissions,
  // as it would had it been rewritten in place.
  if (replacing) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      (void)::fchown(static_cast<int>(handle_), st.st_uid, st.st_gid);
    }
    (void)::fchmod(static_cast<int>(handle_), st.st_mode & 07777);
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

  // The data reaches the device before the rename makes it the target, so that
  // a crash never leaves a target that is empty or cut short.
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

  // The new file is in place: what follows is best effort and cannot fail the save.
  temp_.clear();
  try {
    // Make the rename itself durable.
    const std::string dir = DirectoryOf(target_);
    const int dir_fd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      (void)::fsync(dir_fd);
      CloseRetryless(dir_fd);
    }
    CloseRetryless(static_cast<int>(lock_));
    lock_ = -1;
    const size_t slash = target_.rfind('/');
    RemoveLeftovers(dir,
                    TempPrefix(slash == std::string::npos ? target_ : target_.substr(slash + 1)));
  } catch (...) {
    // Out of memory for the directory's path: the leftovers wait for the next save.
  }
  Discard();
  return true;
}

void OutputFile::Discard() {
  if (handle_ >= 0) {
    CloseRetryless(static_cast<int>(handle_));
    handle_ = -1;
  }
  // Removed while still locked, so that no cleanup takes it for a leftover first.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (lock_ >= 0) {
    CloseRetryless(static_cast<int>(lock_));
    lock_ = -1;
  }
  temp_.clear();
  target_.clear();
}

}  // namespace platform
