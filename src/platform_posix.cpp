// The platform layer on POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#  include <linux/fs.h>
#endif

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kept_names.h"
#include "platform.h"
#include "platform_common.h"

namespace platform {

namespace {

using common::Injected;
using common::IsTempName;
using common::TempPrefix;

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

// The part of a native path after its last "/".
std::string NameOf(const std::string& native) {
  const size_t slash = native.rfind('/');
  return slash == std::string::npos ? native : native.substr(slash + 1);
}

Failure SystemFailure(int code) { return Failure{Why::kSystem, code}; }

// An operation the test seam made fail reads as a device error.
Failure InjectedFailure() { return SystemFailure(EIO); }

// What makes a regular file the one it is; invalid for anything else.
FileStamp StampOfStat(const struct stat& st) {
  FileStamp stamp;
  if (!S_ISREG(st.st_mode)) return stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.valid = true;
  return stamp;
}

// Follows the symbolic links at the end of a native path: *final is what they
// lead to, which may not exist; *linked tells whether there was one. A link
// in a sticky world-writable directory is followed only when the caller or
// the directory's owner owns it, the rule the kernel's protected symlinks
// apply, so that another user's link cannot send a save elsewhere.
Failure FollowLinks(const std::string& native, std::string* final, bool* linked) {
  std::string at = native;
  *linked = false;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *final = at;
      return Failure{};
    }
    *linked = true;
    const std::string dir = DirectoryOf(at);
    struct stat dir_st;
    if (::stat(dir.c_str(), &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 &&
        (dir_st.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid() &&
        st.st_uid != dir_st.st_uid) {
      return Failure{Why::kUnsafeLink, 0};
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return SystemFailure(errno);
    if (n == 0 || static_cast<size_t>(n) >= sizeof buf) return SystemFailure(ENAMETOOLONG);
    const std::string target(buf, static_cast<size_t>(n));
    at = target[0] == '/' ? target : dir + "/" + target;
  }
  return SystemFailure(ELOOP);
}

// Linux's file attributes that forbid a replace: append-only and immutable.
Failure AttributeFailure(const std::string& native) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Failure{};
  int flags = 0;
  const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (got && (flags & FS_IMMUTABLE_FL) != 0) return Failure{Why::kImmutable, 0};
  if (got && (flags & FS_APPEND_FL) != 0) return Failure{Why::kAppendOnly, 0};
#else
  (void)native;
#endif
  return Failure{};
}

// Where a save of the native path puts its file: the final target of its links,
// checked as Create checks it; *existing holds the target's status when there
// is one.
Failure SaveTarget(const std::string& native, std::string* final, struct stat* existing,
                   bool* replacing) {
  bool linked = false;
  if (Failure f = FollowLinks(native, final, &linked)) return f;
  *replacing = ::lstat(final->c_str(), existing) == 0;
  const std::string dir = DirectoryOf(*final);
  if (!*replacing) {
    if (errno != ENOENT) return SystemFailure(errno);
    // Through a link to nothing nothing is made: its disk may be away.
    if (linked) return Failure{Why::kDanglingLink, 0};
    return CheckCreateIn(dir);
  }
  // The target must be one that could be opened for writing: a regular file
  // that the caller may write.
  if (!S_ISREG(existing->st_mode)) return Failure{Why::kNotRegular, 0};
  if (::faccessat(AT_FDCWD, final->c_str(), W_OK, AT_EACCESS) != 0) return SystemFailure(errno);
  if (Failure f = AttributeFailure(*final)) return f;
  // In a sticky directory only the file's owner, the directory's owner and
  // root may replace a file.
  struct stat dir_st;
  const uid_t me = ::geteuid();
  if (::stat(dir.c_str(), &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 && me != 0 &&
      existing->st_uid != me && dir_st.st_uid != me) {
    return Failure{Why::kStickyDirectory, 0};
  }
  return CheckCreateIn(dir);
}

// True when path still names the file open at fd.
bool SameFile(const std::string& path, int fd) {
  struct stat by_path, by_fd;
  return ::lstat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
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
  return common::MixTag(x);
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

}  // namespace

char common::ReadLocaleDecimalSeparator() {
  const struct lconv* conv = std::localeconv();
  if (conv == nullptr || conv->decimal_point == nullptr || conv->decimal_point[0] == '\0') {
    return '.';
  }
  return conv->decimal_point[0];
}

std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

std::string SystemErrorText(int code) {
  char buf[256];
  // The GNU form returns its text; the XSI form fills buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return ::strerror_r(code, buf, sizeof buf);
#else
  if (::strerror_r(code, buf, sizeof buf) != 0) return "error " + std::to_string(code);
  return buf;
#endif
}

bool IsMissing(const Failure& failure) {
  return failure.why == Why::kSystem && (failure.code == ENOENT || failure.code == ENOTDIR);
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) return FileStamp{};
  return StampOfStat(st);
}

FileStamp StampOfStandardStream(int stream) {
  struct stat st;
  if (::fstat(stream == 0 ? STDIN_FILENO : STDOUT_FILENO, &st) != 0) return FileStamp{};
  return StampOfStat(st);
}

std::string UtcStamp() {
  const time_t now = ::time(nullptr);
  struct tm utc = {};
  ::gmtime_r(&now, &utc);
  char text[32];
  ::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

namespace {

// The bytes of the open file fd at offset, as kept::CopyBytes reads them.
long long ReadAt(int fd, uint64_t offset, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::pread(fd, buf, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Gives the new file fd the owner, group and permissions (within mask) of the
// file of status st, as far as the caller may: the group alone where the
// owner cannot be given. Where the group cannot be kept either, its members
// get no more than others had, so that the new file is never readable by
// anyone who could not read the one it stands for.
void TakeOwnership(int fd, const struct stat& st, mode_t mask) {
  struct stat now;
  const bool known = ::fstat(fd, &now) == 0;
  if ((!known || now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  mode_t mode = st.st_mode & mask;
  if (::fstat(fd, &now) != 0 || now.st_gid != st.st_gid) {
    mode &= ~(S_IRWXG & ~((mode & S_IRWXO) << 3));
  }
  (void)::fchmod(fd, mode);
}

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new file at path holding the bytes of fd (of status st), flushed to the
// device; nothing is left at path when that fails.
Failure CopyInto(const std::string& path, int fd, const struct stat& st) {
  const int out = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return SystemFailure(errno);
  TakeOwnership(out, st, 0777);
  bool ok =
      kept::CopyBytes([&](uint64_t at, char* buf, size_t n) { return ReadAt(fd, at, buf, n); },
                      [&](const char* data, size_t n) { return WriteAll(out, data, n); },
                      static_cast<uint64_t>(st.st_size));
  const int error = errno;
  ok = ok && ::fsync(out) == 0;
  ok = CloseRetryless(out) == 0 && ok;
  if (ok) return Failure{};
  ::unlink(path.c_str());
  return SystemFailure(error != 0 ? error : EIO);
}

// Whether the regular file at path holds the bytes of fd (of status st).
bool HoldsTheBytes(const std::string& path, int fd, const struct stat& st) {
  const int other = OpenRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (other < 0) return false;
  struct stat other_st;
  const bool same =
      ::fstat(other, &other_st) == 0 && S_ISREG(other_st.st_mode) &&
      other_st.st_size == st.st_size &&
      kept::SameBytes([&](uint64_t at, char* buf, size_t n) { return ReadAt(fd, at, buf, n); },
                      [&](uint64_t at, char* buf, size_t n) { return ReadAt(other, at, buf, n); },
                      static_cast<uint64_t>(st.st_size));
  CloseRetryless(other);
  return same;
}

}  // namespace

std::string KeepAside(const InputFile& file, const std::string& path, const char* tag, int keep,
                      Failure* failure) {
  const int fd = static_cast<int>(file.handle_);
  struct stat held;
  if (fd < 0 || ::fstat(fd, &held) != 0) {
    *failure = SystemFailure(fd < 0 ? EBADF : errno);
    return std::string();
  }
  // Bytes changed in place since the load read them would not be what it read.
  if (!(StampOfStat(held) == file.opened())) {
    *failure = Failure{Why::kChanged, 0};
    return std::string();
  }
  std::string final;
  bool linked = false;
  if ((*failure = FollowLinks(NativePath(path), &final, &linked))) return std::string();
  const std::string dir = DirectoryOf(final);
  const std::string prefix = NameOf(final) + tag;

  // One keeper at a time, so that the numbers follow one another and no
  // keeper removes a copy that another has just made.
  const std::string lock_path = dir + "/" + NameOf(final) + kept::kLockSuffix;
  int lock = OpenRetrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int create_error = errno;
  // Another user's lock file can still be locked through a read.
  if (lock < 0) lock = OpenRetrying(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || LockRetrying(lock, LOCK_EX) != 0) {
    *failure = SystemFailure(lock < 0 && errno == ENOENT ? create_error : errno);
    if (lock >= 0) CloseRetryless(lock);
    return std::string();
  }
  std::string aside;
  try {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const struct dirent* entry = ::readdir(d)) names.emplace_back(entry->d_name);
      ::closedir(d);
    }
    const auto ours = kept::Ours(names, prefix);
    // Kept already, as a link of this very file: that name it is.
    for (const auto& [n, name] : ours) {
      struct stat other;
      if (::lstat((dir + "/" + name).c_str(), &other) == 0 && SameIdentity(other, held)) {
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
      const std::string candidate = dir + "/" + name;
      if (::link(final.c_str(), candidate.c_str()) != 0) {
        if (errno == EEXIST) continue;
        break;  // no hard links here, or none to this file: a copy follows
      }
      struct stat linked_st;
      if (::lstat(candidate.c_str(), &linked_st) == 0 && SameIdentity(linked_st, held)) {
        made = name;
      } else {
        ::unlink(candidate.c_str());  // this name was made just now, for another file
        break;
      }
    }
    // Else a copy of the bytes read, unless one of ours already holds them.
    for (size_t i = ours.size(); aside.empty() && made.empty() && i-- > 0;) {
      if (HoldsTheBytes(dir + "/" + ours[i].second, fd, held)) aside = ours[i].second;
    }
    for (int tries = 0; aside.empty() && made.empty() && tries < 100; ++tries, ++number) {
      const std::string name = kept::Name(prefix, number, UtcStamp());
      *failure = CopyInto(dir + "/" + name, fd, held);
      if (!*failure) {
        made = name;
      } else if (!(failure->why == Why::kSystem && failure->code == EEXIST)) {
        break;
      }
    }
    // What was copied is what was read only while the file stayed as it was.
    if (!made.empty() && !(file.Stamp() == file.opened())) {
      ::unlink((dir + "/" + made).c_str());
      made.clear();
      *failure = Failure{Why::kChanged, 0};
    }
    if (!made.empty()) {
      aside = made;
      *failure = Failure{};
      std::vector<std::string> with_new = names;
      with_new.push_back(made);
      for (const std::string& old : kept::Beyond(kept::Ours(with_new, prefix), keep, made)) {
        const std::string old_path = dir + "/" + old;
        struct stat old_st;
        if (::lstat(old_path.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode)) {
          ::unlink(old_path.c_str());
        }
      }
      const int dir_fd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        CloseRetryless(dir_fd);
      }
    } else if (aside.empty() && !*failure) {
      *failure = SystemFailure(EEXIST);
    }
  } catch (const std::bad_alloc&) {
    aside.clear();
    *failure = SystemFailure(ENOMEM);
  }
  CloseRetryless(lock);
  return aside.empty() ? std::string() : dir + "/" + aside;
}

Failure CheckCreateIn(const std::string& dir) {
  const std::string native = dir.empty() ? std::string(".") : NativePath(dir);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return SystemFailure(errno);
  if (!S_ISDIR(st.st_mode)) return SystemFailure(ENOTDIR);
  // Effective access, so that ACLs and a read-only mount count.
  if (::faccessat(AT_FDCWD, native.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return SystemFailure(errno);
  }
  return Failure{};
}

Failure CheckReplace(const std::string& path) {
  std::string final;
  struct stat st;
  bool replacing = false;
  return SaveTarget(NativePath(path), &final, &st, &replacing);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool NothingAt(const std::string& path) {
  struct stat st;
  if (::lstat(NativePath(path).c_str(), &st) == 0) return false;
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
  failure_ = Failure{};
  offset_ = 0;
  opened_ = FileStamp{};
  if (Injected(FileOp::Open)) {
    failure_ = InjectedFailure();
    return false;
  }
  std::string final;
  bool linked = false;
  if ((failure_ = FollowLinks(NativePath(path), &final, &linked))) return false;
  // Without blocking, so that a FIFO cannot hold the caller; only a regular
  // file is then read. The links were followed above, where it is safe.
  const int fd =
      OpenRetrying(final.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    failure_ = linked && errno == ENOENT ? Failure{Why::kDanglingLink, 0} : SystemFailure(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure_ = Failure{Why::kNotRegular, 0};
    CloseRetryless(fd);
    return false;
  }
  handle_ = fd;
  opened_ = StampOfStat(st);
  return true;
}

long long InputFile::Read(char* buf, size_t capacity) {
  if (handle_ < 0) return -1;
  if (Injected(FileOp::Read)) {
    failure_ = InjectedFailure();
    return -1;
  }
  ssize_t got;
  do {
    got = ::read(static_cast<int>(handle_), buf, capacity);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    failure_ = SystemFailure(errno);
    return -1;
  }
  offset_ += static_cast<unsigned long long>(got);
  return static_cast<long long>(got);
}

FileStamp InputFile::Stamp() const {
  struct stat st;
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return FileStamp{};
  return StampOfStat(st);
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
  failure_ = Failure{};
  stamp_ = FileStamp{};
  if (Injected(FileOp::Open)) {
    failure_ = InjectedFailure();
    return false;
  }
  std::string target;
  struct stat st;
  bool replacing = false;
  if ((failure_ = SaveTarget(NativePath(path), &target, &st, &replacing))) return false;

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
      failure_ = SystemFailure(errno);
      return false;
    }
    // The lock marks the file as live; it sits on a second descriptor so that
    // the writing one can be closed, with its error seen, before the rename.
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0 || LockRetrying(lock, LOCK_EX) != 0) {
      failure_ = SystemFailure(errno);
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
  if (handle_ < 0) {
    if (!failure_) failure_ = SystemFailure(EEXIST);
    return false;
  }

  // A replaced file keeps its owner and group where they can be set, and its
  // permissions, as it would had it been rewritten in place.
  if (replacing) TakeOwnership(static_cast<int>(handle_), st, 07777);
  return true;
}

bool OutputFile::Write(const char* data, size_t n) {
  if (handle_ < 0) return false;
  if (Injected(FileOp::Write)) {
    failure_ = InjectedFailure();
    return false;
  }
  while (n > 0) {
    ssize_t put = ::write(static_cast<int>(handle_), data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      failure_ = SystemFailure(errno);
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
  const auto fail = [this](bool injected) {
    failure_ = injected ? InjectedFailure() : SystemFailure(errno);
    Discard();
    return false;
  };
  if (Injected(FileOp::Flush)) return fail(true);
  if (::fsync(fd) != 0) return fail(false);
  // The descriptor is released even when the close is to fail.
  const bool close_injected = Injected(FileOp::Close);
  const bool closed = CloseRetryless(fd) == 0;
  handle_ = -1;
  if (close_injected) return fail(true);
  if (!closed) return fail(false);
  if (Injected(FileOp::Rename)) return fail(true);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(false);

  // What the new file is, read through the lock's descriptor of the same file.
  struct stat st;
  if (::fstat(static_cast<int>(lock_), &st) == 0) stamp_ = StampOfStat(st);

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
