// Checks of the Win32 platform layer, run under Wine: directory test and
// creation, the atomic replace of a save on every failure path, reading in
// blocks, and the locale's decimal separator. Runs in an empty directory.
// Usage: zodororov_platform_check [separator=C]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    ++g_failures;
  }
}

// Names in a directory, "." and ".." left out.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0) {
      names.push_back(found.cFileName);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

std::string ReadAll(const std::string& path) {
  platform::InputFile in;
  std::string text;
  if (!in.Open(path)) return "(cannot open)";
  std::vector<char> block(1 << 16);
  for (;;) {
    const long long got = in.Read(block.data(), block.size());
    if (got < 0) return "(read error)";
    if (got == 0) return text;
    text.append(block.data(), static_cast<size_t>(got));
  }
}

bool Save(const std::string& path, const std::string& text) {
  platform::OutputFile out;
  return out.Create(path) && out.Write(text.data(), text.size()) && out.Commit();
}

std::string CurrentDirectory() {
  char buf[MAX_PATH];
  const DWORD n = GetCurrentDirectoryA(MAX_PATH, buf);
  return std::string(buf, n);
}

// A drive letter that names no drive, or 0 when every letter is taken.
char MissingDrive() {
  const DWORD drives = GetLogicalDrives();
  for (int i = 25; i >= 3; --i) {
    if ((drives & (1u << i)) == 0) return static_cast<char>('A' + i);
  }
  return 0;
}

void CheckDirectories() {
  const std::string cwd = CurrentDirectory();
  Check(platform::IsDirectory("."), "the current directory is a directory");
  Check(platform::IsDirectory(cwd.substr(0, 3)), "the drive root " + cwd.substr(0, 3));
  Check(!platform::IsDirectory("absent"), "a missing path is no directory");
  Check(Save("plain.txt", "x"), "save plain.txt");
  Check(!platform::IsDirectory("plain.txt"), "a file is no directory");

  struct Case {
    std::string make;   // as the model names it
    std::string check;  // what must exist afterwards
  };
  const Case cases[] = {
      {"mk\\a\\b\\c", "mk\\a\\b\\c"},              // missing parents
      {"mk/slash/d", "mk\\slash\\d"},              // "/" separates like "\"
      {"mk\\mixed/e\\f/", "mk\\mixed\\e\\f"},      // trailing separator
      {"mk\\\\double\\\\g", "mk\\double\\g"},      // doubled separators
      {cwd + "\\abs\\h", "abs\\h"},                // drive-absolute
      {"\\\\?\\" + cwd + "\\long\\i", "long\\i"},  // \\?\ prefix
  };
  for (const Case& c : cases) {
    platform::MakeDirectories(c.make);
    Check(platform::IsDirectory(c.check), "MakeDirectories(" + c.make + ") made " + c.check);
  }
  platform::MakeDirectories("mk\\a");  // exists already: harmless
  Check(platform::IsDirectory("mk\\a\\b"), "an existing path keeps its children");

  // Nothing is made for a drive that does not exist, nor for an unreachable
  // share: no stray "Q:" or server directory appears here.
  const size_t before = Listing(".").size();
  const char missing = MissingDrive();
  if (missing != 0) {
    const std::string path = std::string(1, missing) + ":\\zq\\deeper";
    platform::MakeDirectories(path);
    platform::MakeDirectories(std::string(1, missing) + ":zq_relative\\x");
    Check(!platform::IsDirectory(path), "nothing made on a missing drive");
  }
  platform::MakeDirectories("\\\\zq-no-such-server\\share\\dir");
  Check(Listing(".").size() == before, "a missing drive or share makes nothing here");
}

bool g_inject[6];
bool Hook(platform::FileOp op) { return g_inject[static_cast<int>(op)]; }

void CheckFiles() {
  platform::MakeDirectories("files");
  const std::string target = "files\\state.txt";
  Check(Save(target, "old\r\n"), "first save");
  Check(ReadAll(target) == "old\r\n", "first save reads back");
  Check(Save("files/state.txt", "new\r\n"), "a save replaces the file");
  Check(ReadAll(target) == "new\r\n", "the replaced file reads back");

  // A failure at any step keeps the previous file and leaves nothing behind.
  const platform::FileOp ops[] = {platform::FileOp::Open, platform::FileOp::Write,
                                  platform::FileOp::Flush, platform::FileOp::Close,
                                  platform::FileOp::Rename};
  platform::SetFaultHook(Hook);
  for (platform::FileOp op : ops) {
    const std::string name = "fault " + std::to_string(static_cast<int>(op));
    g_inject[static_cast<int>(op)] = true;
    Check(!Save(target, "broken"), name + ": the save fails");
    g_inject[static_cast<int>(op)] = false;
    Check(ReadAll(target) == "new\r\n", name + ": the previous file is kept");
    Check(Listing("files").size() == 1, name + ": no temporary file is left");
  }
  {
    platform::OutputFile abandoned;
    Check(abandoned.Create(target) && abandoned.Write("half", 4), "an abandoned save starts");
  }
  Check(ReadAll(target) == "new\r\n" && Listing("files").size() == 1,
        "an abandoned save leaves the old file and no temporary file");

  platform::InputFile in;
  g_inject[static_cast<int>(platform::FileOp::Open)] = true;
  Check(!in.Open(target), "an injected open fails");
  g_inject[static_cast<int>(platform::FileOp::Open)] = false;
  Check(in.Open(target), "open");
  char buf[8];
  g_inject[static_cast<int>(platform::FileOp::Read)] = true;
  Check(in.Read(buf, sizeof buf) == -1, "an injected read fails");
  g_inject[static_cast<int>(platform::FileOp::Read)] = false;
  in.Close();
  platform::SetFaultHook(nullptr);

  Check(!platform::InputFile().Open("files\\absent.txt"), "a missing file does not open");
  Check(!platform::InputFile().Open("files"), "a directory does not open as a file");
  Check(!Save("no-such-dir\\x.txt", "x"), "a save into a missing directory fails");
  Check(!platform::IsDirectory("no-such-dir"), "a failed save makes no directory");

  // Several blocks, written in one piece and read in pieces.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  Check(Save("files\\big.txt", big), "a large save");
  Check(ReadAll("files\\big.txt") == big, "a large file reads back whole");
}

// What a save may not replace, what it leaves behind, and paths longer than
// the plain Win32 limit.
void CheckSafety() {
  platform::MakeDirectories("safe");
  const std::string target = "safe\\state.txt";
  Check(Save(target, "kept\r\n"), "save safe\\state.txt");

  // A read-only file is never replaced.
  SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY);
  Check(!Save(target, "new\r\n"), "a save over a read-only file fails");
  Check(ReadAll(target) == "kept\r\n", "the read-only file is kept");
  Check(Listing("safe").size() == 1, "a refused save leaves no temporary file");
  SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);

  // Leftovers of killed saves of this target go with the next save; other
  // names stay.
  const char* const leftovers[] = {"safe\\state.txt.tmp.1.1", "safe\\state.txt.tmp.4242.9af"};
  for (const char* name : leftovers) {
    HANDLE h =
        CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(h);
  }
  HANDLE other = CreateFileA("safe\\other.txt.tmp.1.1", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(other);
  Check(Listing("safe").size() == 4, "the leftovers are in place");
  Check(Save(target, "new\r\n"), "a save beside leftovers");
  Check(ReadAll(target) == "new\r\n", "the save beside leftovers reads back");
  Check(Listing("safe").size() == 2, "the save removed its target's leftovers, not the other's");

  // A device is not a state file.
  Check(!platform::InputFile().Open("NUL"), "the NUL device does not open as a state file");

  // Well beyond MAX_PATH: every operation takes the whole path.
  std::string deep = "safe";
  for (int i = 0; i < 6; ++i) deep += "\\" + std::string(60, static_cast<char>('a' + i));
  platform::MakeDirectories(deep);
  Check(platform::IsDirectory(deep),
        "a directory path of " + std::to_string(deep.size()) + " characters is made");
  const std::string long_file = deep + "\\" + std::string(40, 'f') + ".txt";
  Check(platform::NothingAt(long_file), "nothing at the long path yet");
  Check(Save(long_file, "long\r\n"),
        "a save to a path of " + std::to_string(long_file.size()) + " characters");
  Check(!platform::NothingAt(long_file), "the long file exists");
  Check(ReadAll(long_file) == "long\r\n", "the long file reads back");
  Check(Save(long_file, "longer\r\n") && ReadAll(long_file) == "longer\r\n",
        "the long file is replaced");
}

// A state file that is a symbolic link: a save replaces its target and the
// link stays; a link to nothing is left alone; a damaged file kept aside stays
// with its bytes. Skipped where links cannot be made.
void CheckLinksAndKeptCopies() {
  CreateDirectoryA("disk", nullptr);
  CreateDirectoryA("linked", nullptr);
  Check(Save("disk\\state.txt", "old\r\n"), "save disk\\state.txt");
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Wine makes a link but shows it as a plain file, not as a reparse point.
  const auto is_link = [](const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  const bool made = CreateSymbolicLinkA("linked\\state.txt", "..\\disk\\state.txt",
                                        unprivileged) != 0 &&
                    is_link("linked\\state.txt");
  if (made) {
    Check(Save("linked\\state.txt", "new\r\n"), "a save through a link");
    Check(is_link("linked\\state.txt"), "the link stays a link");
    Check(ReadAll("disk\\state.txt") == "new\r\n", "the link's target holds the save");
    Check(CreateSymbolicLinkA("linked\\nothing.txt", "..\\away\\state.txt", unprivileged) != 0,
          "make a link to nothing");
    platform::OutputFile out;
    Check(!out.Create("linked\\nothing.txt") && out.failure().why == platform::Why::kDanglingLink,
          "a save through a link to nothing is refused as one");
    platform::InputFile in;
    Check(!in.Open("linked\\nothing.txt") && in.failure().why == platform::Why::kDanglingLink,
          "a load through a link to nothing says so");
    Check(!platform::NothingAt("linked\\nothing.txt"), "a link to nothing is something");
  } else {
    std::printf("symbolic links cannot be made or are not shown as such here: their checks "
                "are skipped\n");
  }
  platform::Failure failure;
  platform::InputFile read;
  Check(read.Open("disk\\state.txt"), "open the file to keep");
  const std::string bytes = ReadAll("disk\\state.txt");
  const std::string kept = platform::KeepAside(read, "disk\\state.txt", ".damaged-", 3, &failure);
  Check(!kept.empty(), "a file is kept aside");
  Check(ReadAll(kept) == bytes, "the kept copy holds the file's bytes");
  Check(platform::KeepAside(read, "disk\\state.txt", ".damaged-", 3, &failure) == kept,
        "a file kept already is not kept twice");
  read.Close();

  // The file that was read is kept, not the one saved in its place since,
  // and the copies go by the numbers this library gave them: names a user
  // chose (sorting after them) stay, and the copy just made is never removed.
  Check(Save("disk\\manual.txt.damaged-zz-user", "mine"), "a copy of a user's");
  for (int round = 0; round < 4; ++round) {
    const std::string text = "read " + std::to_string(round);
    Check(Save("disk\\manual.txt", text), "save the file to keep");
    Check(read.Open("disk\\manual.txt"), "open the file to keep");
    // Windows replaces no file that is open; moved away, it may be.
    Check(MoveFileA("disk\\manual.txt", "disk\\moved.txt") != 0, "move the open file away");
    Check(Save("disk\\manual.txt", "saved since"), "a save in its place");
    const std::string copy =
        platform::KeepAside(read, "disk\\manual.txt", ".damaged-", 3, &failure);
    read.Close();
    DeleteFileA("disk\\moved.txt");
    Check(!copy.empty() && ReadAll(copy) == text,
          "the kept copy holds what was read, round " + std::to_string(round));
    Check(copy.find("manual.txt.damaged-" + std::to_string(round + 1) + "-") != std::string::npos,
          "copy " + std::to_string(round + 1) + " is named by its number: " + copy);
  }
  int ours = 0;
  for (const std::string& name : Listing("disk")) {
    if (name.rfind("manual.txt.damaged-", 0) == 0 && name != "manual.txt.damaged-zz-user") ++ours;
  }
  Check(ours == 3, "three of this library's copies stay, not " + std::to_string(ours));
  Check(ReadAll("disk\\manual.txt.damaged-zz-user") == "mine", "the user's copy stays");
}

void CheckSeparator(char want) {
  char text[16] = {};
  GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, text, sizeof text);
  const char expect = text[0] != '\0' ? text[0] : '.';
  Check(platform::LocaleDecimalSeparator() == expect,
        std::string("the decimal separator is the thread locale's ") + expect);
  if (want != 0) Check(expect == want, std::string("the thread's separator is ") + want);
}

}  // namespace

int main(int argc, char** argv) {
  char want = 0;
  if (argc > 1 && std::strncmp(argv[1], "separator=", 10) == 0) want = argv[1][10];
  CheckSeparator(want);
  CheckDirectories();
  CheckFiles();
  CheckSafety();
  CheckLinksAndKeptCopies();
  if (g_failures == 0) std::printf("platform checks passed\n");
  return g_failures == 0 ? 0 : 1;
}
