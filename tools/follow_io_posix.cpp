/*
 * Lets a caller read input as it grows, write small files that survive a crash, and hold a lock,
 * on POSIX systems. The signal handler records the first stop signal and writes a byte to a pipe
 * that each wait also polls. For a named file, reading goes on through one open descriptor until
 * its end; only there is the path looked up again, to tell a replaced or truncated file from one
 * with nothing new. CatchStopSignals has to run before a stop signal can end a wait. Files are
 * replaced by writing a temporary one, flushing it, renaming it and syncing the directory, in that
 * order.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "follow_io.h"

#ifdef __linux__
#  include <sys/inotify.h>
#endif

namespace follow_io {
namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
int g_wake[2] = {-1, -1};  // written by the handler, so that a wait ends at once

void OnStopSignal(int signal) {
  // The first signal is kept, so a SIGTERM that follows a SIGINT does not change what StopSignal
  // reports.
  if (g_stop_signal == 0) g_stop_signal = signal;
  if (g_wake[1] >= 0) {
    // The handler may run between a failed call and the code that reads its errno, so the write
    // must not change it.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_wake[1], &byte, 1);
    errno = saved;
  }
}

// Reads errno, so call it before anything else that may set errno, close included.
std::string Reason() { return std::strerror(errno); }

// "logs/a.csv" gives "logs", "a.csv" gives "." and "/a.csv" gives "/".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the entries of dir (a rename into it) durable.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already taken effect by now, so a failure here is not reported.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void CatchStopSignals() {
  // The pipe is made once, however often this is called. Both ends are non-blocking: the handler
  // can't hang on a full pipe, and the loop in Wait that empties it ends.
  if (g_wake[0] < 0 && ::pipe(g_wake) == 0) {
    for (int fd : g_wake) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted: a save in progress is never cut short by a stop request; the
  // wake pipe ends a wait instead.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int StopSignal() { return g_stop_signal; }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// fd is -1 while no file is open and 0 for standard input; dev and ino identify the file that was
// opened, whatever its path names later.
struct FollowedInput::State {
  bool is_stdin = false;
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // Counts the bytes read from the open file. The descriptor keeps its own position; this copy is
  // compared with the file's size to notice truncation.
  off_t offset = 0;
  bool waited_for_file = false;
  int watch_fd = -1;  // inotify on the file's directory, where there is one
};

FollowedInput::FollowedInput() : state_(new State) {}

FollowedInput::~FollowedInput() {
  // Leaves out both -1 and 0, since standard input is not ours to close.
  if (state_->fd > 0) ::close(state_->fd);
  if (state_->watch_fd >= 0) ::close(state_->watch_fd);
  delete state_;
}

namespace {

// Opens the followed file; false while it is not there.
bool OpenFile(FollowedInput::State* s) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before the type check
  // could refuse it.
  const int fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  s->fd = fd;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->offset = 0;
  return true;
}

// Waits up to wait_ms for the input to change or a stop signal; true when a
// stop signal arrived.
bool Wait(FollowedInput::State* s, int wait_ms) {
  struct pollfd fds[2];
  int n = 0;
  // Until CatchStopSignals has made the pipe this is -1, an entry poll ignores.
  fds[n++] = {g_wake[0], POLLIN, 0};
  int watched = -1;
  if (s->is_stdin) {
    watched = n;
    fds[n++] = {0, POLLIN, 0};
  } else if (s->watch_fd >= 0) {
    watched = n;
    fds[n++] = {s->watch_fd, POLLIN, 0};
  } else if (wait_ms > 10) {
    wait_ms = 10;  // no way to be told: look again soon
  }
  // The flag is never cleared, so later waits return at once even though the pipe has been
  // emptied. A signal landing between this test and poll leaves its byte in the pipe, which ends
  // the poll.
  if (g_stop_signal != 0) return true;
  // A missed event (a file system that sends none) costs at most a second.
  if (!s->is_stdin && wait_ms > 1000) wait_ms = 1000;
  const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
  // The events' content doesn't matter, as Read looks at the file itself. They are read only so
  // that the next poll does not return for them again.
  if (ready > 0 && watched >= 0 && !s->is_stdin && (fds[watched].revents & POLLIN)) {
    char events[4096];
    while (::read(s->watch_fd, events, sizeof events) > 0) {
    }
  }
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    char bytes[64];
    while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
    }
  }
  return g_stop_signal != 0;
}

}  // namespace

bool FollowedInput::Open(const std::string& path, std::string* why) {
  State* s = state_;
  if (path == "-") {
    s->is_stdin = true;
    s->fd = 0;
    return true;
  }
  s->path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *why = "it is a directory";
    return false;
  }
#ifdef __linux__
  // The directory is watched, not the file, so that creation and renames are seen too. The watch
  // comes before OpenFile, so a file created in between still raises an event.
  s->watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->watch_fd >= 0 &&
      ::inotify_add_watch(s->watch_fd, DirectoryOf(path).c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
    ::close(s->watch_fd);
    s->watch_fd = -1;
  }
#endif
  if (!OpenFile(s)) s->waited_for_file = true;
  return true;
}

FollowedInput::Status FollowedInput::Read(char* buf, size_t capacity, size_t* got, int wait_ms,
                                          std::string* note) {
  State* s = state_;
  *got = 0;
  // Wait may return early, on its own cap or an event for another file, so the loop measures
  // against a fixed deadline: 2500 ms without events becomes waits of about 1000, 1000 and 500.
  const int64_t deadline = NowMs() + wait_ms;
  for (;;) {
    if (s->fd < 0 && OpenFile(s)) {
      // The file appeared: not a restart, just the start.
      s->waited_for_file = false;
    }
    if (s->fd >= 0) {
      if (s->is_stdin) {
        // Standard input may be a pipe with nothing in it: wait before reading,
        // so that a stop signal is seen.
        const int64_t left = deadline - NowMs();
        if (Wait(s, left > 0 ? static_cast<int>(left) : 0)) return Status::kStopped;
        // Wait doesn't say what woke it; this second look keeps the read below from blocking.
        struct pollfd in = {0, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0) return Status::kIdle;
      }
      const ssize_t n = ::read(s->fd, buf, capacity);
      if (n > 0) {
        s->offset += n;
        *got = static_cast<size_t>(n);
        return Status::kData;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        *note = Reason();
        return Status::kError;
      }
      if (s->is_stdin) return Status::kEnd;
      // At the end of the file: has it been replaced or truncated?
      struct stat named {};
      // When the path names nothing, as between the two steps of a rotation, stat fails and the
      // old file stays open.
      if (::stat(s->path.c_str(), &named) == 0 && (named.st_ino != s->ino || named.st_dev != s->dev)) {
        ::close(s->fd);
        s->fd = -1;
        if (OpenFile(s)) {
          *note = "'" + s->path + "' was replaced (rotated); reading the new file from its start";
          return Status::kRestart;
        }
        continue;
      }
      struct stat open {};
      // With 500 bytes read and a size now of 120, the file was cut; a size equal to the offset is
      // just its end.
      if (::fstat(s->fd, &open) == 0 && open.st_size < s->offset) {
        ::lseek(s->fd, 0, SEEK_SET);
        s->offset = 0;
        *note = "'" + s->path + "' was truncated; reading it again from its start";
        return Status::kRestart;
      }
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return Status::kIdle;
    if (Wait(s, static_cast<int>(left))) return Status::kStopped;
  }
}

bool WriteFileDurably(const std::string& path, const std::string& text, std::string* why) {
  // One writer per path: a fixed name, so that a killed writer leaves no trail.
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = Reason();
    return false;
  }
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // A write may take only part: of 10000 bytes, 4096 written leaves 5904 for the next round.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the device.
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) *why = Reason();
  if (::close(fd) != 0 && ok) {
    ok = false;
    *why = Reason();
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = Reason();
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncDirectory(DirectoryOf(path));
  return true;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* why) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    *why = Reason();
    return false;
  }
  // One sync covers both names when they share a directory.
  SyncDirectory(DirectoryOf(to));
  return true;
}

ExclusiveLock::~ExclusiveLock() {
  // Closing the descriptor drops the lock; the lock file itself stays on disk.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool ExclusiveLock::Acquire(const std::string& path, bool* held_elsewhere, std::string* why) {
  *held_elsewhere = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = Reason();
    return false;
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for its holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *held_elsewhere = errno == EWOULDBLOCK;
    *why = *held_elsewhere ? "another process holds it" : Reason();
    ::close(fd);
    return false;
  }
  // The lock lasts as long as this descriptor is open. There is room for one, so acquire once per
  // object.
  handle_ = fd;
  return true;
}

bool Truncate(std::FILE* f, uint64_t size, std::string* why) {
  // Flushed first, or rows still buffered would be written after the cut. A size beyond the end
  // would extend the file with zero bytes.
  if (std::fflush(f) != 0 || ::ftruncate(::fileno(f), static_cast<off_t>(size)) != 0 ||
      std::fseek(f, 0, SEEK_END) != 0) {
    *why = Reason();
    return false;
  }
  return true;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  text->clear();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  ::close(fd);
  // 0 means the end was reached; after a read error (-1) text may hold only the first part.
  return n == 0;
}

int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678901 ns give 12345; the cast comes first so that the product is computed in 64
  // bits.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace follow_io
