// The platform layer: directories, files, the locale and the floating-point
// environment. One implementation per platform (platform_posix.cpp,
// platform_win32.cpp); nothing else in the library looks at the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Why a file operation failed: the system's own error code, or a refusal of
// the platform layer with its cause.
enum class Why : uint8_t {
  kNone,
  kSystem,           // the system's error code (errno, GetLastError) tells
  kNotRegular,       // not a regular file: a FIFO, device, socket or directory
  kDanglingLink,     // a symbolic link whose target, or its directory, is missing
  kUnsafeLink,       // a link in a sticky world-writable directory that neither
                     // the caller nor the directory's owner owns: not followed
  kStickyDirectory,  // a sticky directory where another user's file may not be replaced
  kAppendOnly,       // the file may only be appended to
  kImmutable,        // the file may not be changed at all
  kReadOnlyFile,     // the file is marked read-only, or the caller may not write it
  kChanged,          // the file was changed in place after it was read
};

struct Failure {
  Why why = Why::kNone;
  int code = 0;  // with kSystem: the system's error code
  explicit operator bool() const { return why != Why::kNone; }
};

// The system's words for one of its error codes, e.g. "Permission denied".
std::string SystemErrorText(int code);
// True when the system's code of a kSystem failure means that nothing is there.
bool IsMissing(const Failure& failure);

// What makes a file the one a save wrote: its identity, size and time.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t time = 0;
  bool valid = false;
  bool operator==(const FileStamp& o) const {
    return valid && o.valid && device == o.device && inode == o.inode && size == o.size &&
           time == o.time;
  }
};
// The stamp of the regular file at path (through links); invalid when none.
FileStamp StampOf(const std::string& path);
// True when a and b are one existing regular file: the same device and file
// number (POSIX), volume serial and file index (Win32), through symbolic and
// hard links and any spelling of the path.
bool SameFile(const std::string& a, const std::string& b);
// The stamp of the regular file that standard input (0) or standard output
// (1) was redirected to; invalid for a terminal, a pipe or a device.
FileStamp StampOfStandardStream(int stream);

// The path as the system is given it: on POSIX every "\" is a "/".
std::string NativePath(const std::string& path);

// The current time in UTC as YYYYMMDDTHHMMSSZ.
std::string UtcStamp();

class InputFile;

// Keeps the file that `file` read from path aside, in the directory of
// path's final target (through links), as <name><tag><n>-<UTC time>
// (kept_names.h): n is one more than the highest number of this library's
// copies there, so that n orders them whatever the clock says. The copy is a
// hard link where path still names the file that was read and the file
// system has them, else a copy of its bytes read through `file`: never what
// path names by then. A file kept already (the same file, or a copy of the
// same bytes) is not kept twice. Then this library's copies beyond the
// newest `keep` go, never the one just made; names of any other form (a
// copy a user made) are left alone. One keeper at a time per state file,
// under the lock of <name>.keep-lock, which stays. Returns the kept copy's
// path, or empty with *failure set (kChanged when the file was changed in
// place since it was opened).
std::string KeepAside(const InputFile& file, const std::string& path, const char* tag, int keep,
                      Failure* failure);

// Whether a file can be created in the directory dir: empty when it can, else
// why not (the directory is missing, not one, read-only, not writable).
Failure CheckCreateIn(const std::string& dir);

// Whether a save could replace the file at path (or create it): the checks
// that OutputFile::Create makes, without creating anything.
Failure CheckReplace(const std::string& path);

// True when path names an existing directory.
bool IsDirectory(const std::string& path);

// True only when the system says that nothing exists at path (no such file or
// directory). A path that cannot be looked at for another reason (access
// denied, too long) may name something, so this answers false for it, and so
// does a symbolic link to nothing.
bool NothingAt(const std::string& path);

// Creates path with all missing parents; "/" and "\" both separate. The
// outcome is not reported: a directory that cannot be made shows up later as
// a failing file operation.
void MakeDirectories(const std::string& path);

// The first character of the decimal separator of the locale in force when the
// library was loaded ("." when it cannot be read).
char LocaleDecimalSeparator();

// A file read from start to end in large blocks. Paths are given as the model
// names them: on POSIX every "\" is used as "/". Only a regular file opens:
// a FIFO, device, socket or directory is refused at once, without blocking.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False when path cannot be opened; failure() says why. A symbolic link is
  // followed only where that is safe (see Why::kUnsafeLink).
  bool Open(const std::string& path);
  // Bytes read into buf (at most capacity), 0 at the end, -1 on a read error.
  long long Read(char* buf, size_t capacity);
  void Close();
  const Failure& failure() const { return failure_; }
  // Bytes read so far.
  unsigned long long offset() const { return offset_; }
  // The stamp of the open file (the one read, whatever the path names now);
  // invalid when closed.
  FileStamp Stamp() const;
  // Its stamp when it was opened; the bytes read are its bytes while
  // Stamp() still equals it.
  const FileStamp& opened() const { return opened_; }

 private:
  // Keeps the file that was read aside through its handle.
  friend std::string KeepAside(const InputFile& file, const std::string& path, const char* tag,
                               int keep, Failure* failure);

  intptr_t handle_ = -1;
  Failure failure_;
  unsigned long long offset_ = 0;
  FileStamp opened_;
};

// A file that replaces its target atomically: the text goes to a temporary file
// in the same directory, which Commit flushes to the device and renames over the
// target, then makes the rename durable. Until Commit succeeds the previous file
// stays exactly as it was; a writer destroyed without Commit removes its
// temporary file.
//
// Create refuses a target that the caller could not have opened for writing (no
// write access, a read-only file) and one that is not a regular file, leaving it
// as it is. A target that is a symbolic link is written through: its final
// target is replaced in that target's directory and the link stays; a link to
// nothing, or one that is not safe to follow, is refused. A replaced file keeps its mode; a new one gets the default mode of a
// new file. The temporary file has a name no other saver uses and is locked for
// as long as its writer lives, so that a successful Commit can remove the
// temporary files of the same target that no live writer holds (leftovers of a
// killed process).
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Create(const std::string& path);
  bool Write(const char* data, size_t n);
  bool Commit();
  void Discard();
  // Why the last Create, Write or Commit failed.
  const Failure& failure() const { return failure_; }
  // After a successful Commit: the stamp of the file now in place.
  const FileStamp& stamp() const { return stamp_; }

 private:
  Failure failure_;
  FileStamp stamp_;
  intptr_t handle_ = -1;
  // Holds the temporary file's lock until the writer is done. POSIX only: on
  // Win32 the writer's open handle already keeps the leftover sweep away.
  [[maybe_unused]] intptr_t lock_ = -1;
  std::string target_;
  std::string temp_;
};

// The file operations a fault can be injected into.
enum class FileOp { Open, Read, Write, Flush, Close, Rename };

// Test seam: when set, the hook is asked before every file operation and a
// true answer makes that operation fail. Null (the default) injects nothing.
using FaultHook = bool (*)(FileOp op);
void SetFaultHook(FaultHook hook);

// Holds a known floating-point environment for its lifetime and restores the
// caller's afterwards: round to nearest, exceptions masked, and on x86 the x87
// unit at its full 64-bit precision, so that results never depend on the
// control word the host called with.
class FpEnvGuard {
 public:
  FpEnvGuard();
  ~FpEnvGuard();
  FpEnvGuard(const FpEnvGuard&) = delete;
  FpEnvGuard& operator=(const FpEnvGuard&) = delete;

 private:
  uint32_t saved_x87_ = 0;
  uint32_t saved_sse_ = 0;
};

}  // namespace platform
