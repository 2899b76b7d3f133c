/*
 * Follows a growing input on Windows, and writes, cuts and locks files for the same program. A
 * console handler puts the first stop event into one shared variable, which the reading loop polls
 * between short sleeps. Reading keeps an open handle, the identity of that file and a count of the
 * bytes read; comparing them with the file the path names at the moment tells growth from rotation
 * and truncation. The file helpers report failure by returning false.
 */
#include <windows.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "follow_io.h"

namespace follow_io {
namespace {

volatile LONG g_stop_signal = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT: signal = SIGINT; break;
    case CTRL_BREAK_EVENT: signal = SIGTERM; break;
    case CTRL_CLOSE_EVENT: signal = SIGTERM; break;
    default: return FALSE;
  }
  // Stores only while the value is still 0, so the first event wins: Ctrl-Break after Ctrl-C
  // leaves SIGINT in place.
  InterlockedCompareExchange(&g_stop_signal, signal, 0);
  return TRUE;
}

// The default argument is evaluated at the call, so Reason() must directly follow the call that
// failed; a cleanup in between can replace the thread's last error.
std::string Reason(DWORD code = GetLastError()) {
  char text[256] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  std::string reason(text, n);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
    reason.pop_back();
  return reason.empty() ? "error " + std::to_string(code) : reason;
}

// How long a wait sleeps between looks: Windows offers no cheap notice of an
// append that works for every file system.
constexpr DWORD kLookMs = 2;

}  // namespace

void CatchStopSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

int StopSignal() { return static_cast<int>(g_stop_signal); }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "Ctrl-Break";
    default: return "a signal";
  }
}

struct FollowedInput::State {
  bool is_stdin = false;
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD volume = 0, index_high = 0, index_low = 0;
  long long offset = 0;
};

FollowedInput::FollowedInput() : state_(new State) {}

FollowedInput::~FollowedInput() {
  if (!state_->is_stdin && state_->file != INVALID_HANDLE_VALUE) CloseHandle(state_->file);
  delete state_;
}

namespace {

// Volume serial number and file index name a file apart from its path: a rename keeps them, a new
// file under the old name has others.
bool Identify(HANDLE file, DWORD* volume, DWORD* high, DWORD* low, long long* size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  *volume = info.dwVolumeSerialNumber;
  *high = info.nFileIndexHigh;
  *low = info.nFileIndexLow;
  *size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

// Full sharing lets the writer append, and a rotation rename or delete the file, while it is held
// open here.
HANDLE OpenShared(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool OpenFile(FollowedInput::State* s) {
  const HANDLE file = OpenShared(s->path);
  if (file == INVALID_HANDLE_VALUE) return false;
  long long size = 0;
  if (!Identify(file, &s->volume, &s->index_high, &s->index_low, &size)) {
    CloseHandle(file);
    return false;
  }
  s->file = file;
  s->offset = 0;
  return true;
}

}  // namespace

bool FollowedInput::Open(const std::string& path, std::string* why) {
  State* s = state_;
  if (path == "-") {
    s->is_stdin = true;
    s->file = GetStdHandle(STD_INPUT_HANDLE);
    return true;
  }
  s->path = path;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = "it is a directory";
    return false;
  }
  // A file that cannot be opened yet is no error: the handle stays invalid and Read tries again at
  // each look.
  OpenFile(s);
  return true;
}

FollowedInput::Status FollowedInput::Read(char* buf, size_t capacity, size_t* got, int wait_ms,
                                          std::string* note) {
  State* s = state_;
  *got = 0;
  const int64_t deadline = NowMs() + wait_ms;
  for (;;) {
    if (g_stop_signal != 0) return Status::kStopped;
    if (s->file == INVALID_HANDLE_VALUE && !s->is_stdin) OpenFile(s);
    if (s->file != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      const DWORD want = capacity > 0x10000000 ? 0x10000000 : static_cast<DWORD>(capacity);
      if (!ReadFile(s->file, buf, want, &n, nullptr)) {
        const DWORD code = GetLastError();
        // When the writer of a pipe closes its end, ReadFile fails with this code instead of
        // giving zero bytes; it is a normal end.
        if (s->is_stdin && code == ERROR_BROKEN_PIPE) return Status::kEnd;
        *note = Reason(code);
        return Status::kError;
      }
      if (n > 0) {
        s->offset += n;
        *got = n;
        return Status::kData;
      }
      if (s->is_stdin) return Status::kEnd;
      const HANDLE named = OpenShared(s->path);
      // While the path names nothing, as between a rotation's rename and the new file, the old
      // handle stays in use.
      if (named != INVALID_HANDLE_VALUE) {
        DWORD volume, high, low;
        long long size = 0;
        const bool same = Identify(named, &volume, &high, &low, &size) && volume == s->volume &&
                          high == s->index_high && low == s->index_low;
        CloseHandle(named);
        if (!same) {
          CloseHandle(s->file);
          s->file = INVALID_HANDLE_VALUE;
          if (OpenFile(s)) {
            *note = "'" + s->path + "' was replaced (rotated); reading the new file from its start";
            return Status::kRestart;
          }
          continue;
        }
        // With 5000 bytes read, a size of 1200 means truncation, while 5000 only means no news.
        // The offset must go back with the handle, or the same truncation would be reported again.
        if (size < s->offset) {
          LARGE_INTEGER zero;
          zero.QuadPart = 0;
          SetFilePointerEx(s->file, zero, nullptr, FILE_BEGIN);
          s->offset = 0;
          *note = "'" + s->path + "' was truncated; reading it again from its start";
          return Status::kRestart;
        }
      }
    }
    if (NowMs() >= deadline) return Status::kIdle;
    Sleep(kLookMs);
  }
}

bool WriteFileDurably(const std::string& path, const std::string& text, std::string* why) {
  // One writer per path: a fixed name, so that a killed writer leaves no trail.
  const std::string temp = path + ".tmp";
  // Share mode 0 keeps others out of the temporary file until it is closed, which must happen
  // before the rename. A failure up to that point leaves the old file at path as it was.
  const HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = Reason();
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size() && FlushFileBuffers(file);
  if (!ok) *why = Reason();
  CloseHandle(file);
  if (ok && !MoveFileExA(temp.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    *why = Reason();
  }
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* why) {
  if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *why = Reason();
    return false;
  }
  return true;
}

ExclusiveLock::~ExclusiveLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ExclusiveLock::Acquire(const std::string& path, bool* held_elsewhere, std::string* why) {
  *held_elsewhere = false;
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = Reason();
    return false;
  }
  OVERLAPPED at = {};
  // Locks one byte at offset 0, which works on an empty file too. The lock lasts as long as the
  // handle, so success keeps it open in handle_.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    *held_elsewhere = code == ERROR_LOCK_VIOLATION;
    *why = *held_elsewhere ? "another process holds it" : Reason(code);
    CloseHandle(file);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return true;
}

bool Truncate(std::FILE* f, uint64_t size, std::string* why) {
  // Buffered bytes go out before the cut, or they would land after it; the seek then puts the next
  // write at the new end.
  if (std::fflush(f) != 0 || _chsize_s(_fileno(f), static_cast<__int64>(size)) != 0 ||
      std::fseek(f, 0, SEEK_END) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
  const HANDLE file = OpenShared(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  text->clear();
  char buf[4096];
  DWORD n = 0;
  // A read of zero bytes is the end. After a failed read the text may hold a part, so callers must
  // heed the result.
  bool ok;
  while ((ok = ReadFile(file, buf, sizeof buf, &n, nullptr)) && n > 0) text->append(buf, n);
  CloseHandle(file);
  return ok;
}

// Milliseconds since the system started, good for differences only; a change of the clock does not
// move them.
int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

}  // namespace follow_io
