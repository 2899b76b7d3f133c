// The platform layer: directories, files, the locale and the floating-point
// environment. One implementation per platform (platform_posix.cpp,
// platform_win32.cpp); nothing else in the library looks at the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// True when path names an existing directory.
bool IsDirectory(const std::string& path);

// True only when the system says that nothing exists at path (no such file or
// directory). A path that cannot be looked at for another reason (access
// denied, too long) may name something, so this answers false for it.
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

  bool Open(const std::string& path);
  // Bytes read into buf (at most capacity), 0 at the end, -1 on a read error.
  long long Read(char* buf, size_t capacity);
  void Close();

 private:
  intptr_t handle_ = -1;
};

// A file that replaces its target atomically: the text goes to a temporary file
// in the same directory, which Commit flushes to the device and renames over the
// target, then makes the rename durable. Until Commit succeeds the previous file
// stays exactly as it was; a writer destroyed without Commit removes its
// temporary file.
//
// Create refuses a target that the caller could not have opened for writing (no
// write access, a read-only file) and one that is not a regular file, leaving it
// as it is. A replaced file keeps its mode; a new one gets the default mode of a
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

 private:
  intptr_t handle_ = -1;
  intptr_t lock_ = -1;  // holds the temporary file's lock until the writer is done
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
