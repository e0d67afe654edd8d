// The narrow interface between the portable core (common, unzip, updater) and the operating system.
//
// Only the back ends (posix/, win32/) include system headers. Every name here is an 8-bit string in the
// program's ANSI code page (Windows-1252 on the POSIX back end), with Windows path syntax: a drive ("C:") or a
// UNC prefix, backslashes between folders. The POSIX back end presents the same namespace the way Wine does:
// drive Z: is "/", names are converted to UTF-8 at the boundary, and a path component that does not exist as
// written is matched case-insensitively against the folder's entries. A name that an archive gives in UTF-8 comes
// into this form through NameFromUtf8 only.
//
// Nothing here throws, and nothing shows a message unless its name says so: failures come back as results.
// Everything runs on the one GUI thread unless a function says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// ---- Files -------------------------------------------------------------------------------------------------

// An open file. -1 is "no file". Owned by whoever opened it; release with CloseFile.
using File = std::intptr_t;
constexpr File NoFile = -1;

// System error codes the core looks at. The POSIX back end maps errno onto these Windows values.
constexpr int ErrorNone = 0;
constexpr int ErrorFileNotFound = 2;
constexpr int ErrorPathNotFound = 3;  // a folder of the name does not exist
constexpr int ErrorAccessDenied = 5;
constexpr int ErrorSharingViolation = 32;  // another process holds the file (or its lock)
constexpr int ErrorAlreadyExists = 183;
constexpr int ErrorDiskFull = 112;  // no room left on the disk (POSIX: also a quota or the file-size limit)
constexpr int ErrorInvalidName = 123;  // a character the system refuses in a name (<>:"|?* or a control)
constexpr int ErrorOther = 31;  // anything else (ERROR_GEN_FAILURE)

// Opens an existing file for reading; other openers may read, write and delete it meanwhile.
// On failure returns NoFile and, when error is given, stores the system error code there.
File OpenRead(const std::string& name, int* error = nullptr);

// Opens an existing file for reading and writing (no truncation); NoFile when that is not possible
// (missing, read-only, locked).
File OpenReadWrite(const std::string& name, int* error = nullptr);

// Creates a file for writing, or truncates an existing one (CREATE_ALWAYS). A read-only or locked existing file
// is refused. On failure NoFile and, when error is given, ErrorPathNotFound when a folder of the path is missing.
File CreateTruncate(const std::string& name, int* error = nullptr);

// Creates a new file for writing (CREATE_NEW); an existing file or folder of that name is left alone. On failure
// NoFile and, when error is given, ErrorAlreadyExists when the name exists, ErrorPathNotFound when a folder of the
// path is missing.
File CreateNew(const std::string& name, int* error = nullptr);

// Reads up to count bytes at the current position. Returns the number read (0 at the end), or -1 on an I/O error.
std::int32_t Read(File f, void* buffer, std::int32_t count);

// Writes count bytes at the current position. Returns the number written (short, possibly 0, when the disk is
// full: on POSIX also at a quota or the process's file-size limit), or -1 on any other error.
std::int32_t Write(File f, const void* buffer, std::int32_t count);

// Positions the file at an absolute offset from its start. False on failure (negative offset, bad handle).
bool Seek(File f, std::int64_t offset);

// The file's length in bytes, or -1 on failure.
std::int64_t Length(File f);

// Closes the file; NoFile is accepted. Errors are ignored.
void CloseFile(File f);

// Owns one open file (or none) and closes it when it goes: the file is released on every path out of a scope.
// Moves, never copies; Release hands the file on to an owner of another kind.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(File f) : f_(f) {}
  OwnedFile(OwnedFile&& other) noexcept : f_(other.Release()) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { CloseFile(f_); }
  File Get() const { return f_; }
  explicit operator bool() const { return f_ != NoFile; }
  File Release() {
    const File f = f_;
    f_ = NoFile;
    return f;
  }
  void Reset(File f = NoFile) {
    CloseFile(f_);
    f_ = f;
  }

 private:
  File f_ = NoFile;
};

// Deletes a file. False when it does not exist, is a folder, or cannot be deleted.
bool RemoveFile(const std::string& name);

// Gives a file a new name. Fails (false) when the target exists, as the system's move does.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Gives a file a new name, replacing an existing target in one step (MoveFileEx with MOVEFILE_REPLACE_EXISTING,
// rename(2)). A read-only or locked target is not replaced: false.
bool RenameReplace(const std::string& from, const std::string& to);

// Gives file `to` the access mode of file `from`, so that a new version of a program stays a program: POSIX copies
// the permission bits; Win32 has none beyond the attributes (set on their own) and does nothing. False when a file
// cannot be found or changed.
bool CopyAccessMode(const std::string& from, const std::string& to);

// Takes the lock that the file name stands for, creating the file when it is missing: one process at a time holds
// it, and the system lets it go when the handle is closed or the holder ends in any way (killed too). Programs
// started afterwards do not inherit it. Returns the handle that holds the lock; NoFile when it is not taken, with
// ErrorSharingViolation when another holds it. Win32 removes the file when the lock is let go.
File TakeLock(const std::string& name, int* error = nullptr);

// Last-write time as local broken-down time (what SystemTimeToFileTime + LocalFileTimeToFileTime take).
struct LocalTime {
  std::uint16_t year, month, day, hour, minute, second;
};

// Sets the last-write time of an open file from a local time; creation and access times are left alone.
// False when the time cannot be converted or set.
bool SetLastWriteTime(File f, const LocalTime& t);

// Sets a file's DOS attributes (1 read-only, 2 hidden, 4 system, 32 archive; 0 = normal).
// On POSIX only read-only has an effect (it removes write permission); the rest is accepted and ignored.
bool SetDosAttributes(const std::string& name, std::uint16_t attr);

// ---- Folders and names ---------------------------------------------------------------------------------------

// Creates one folder. Returns 0 or the system error code (ErrorAlreadyExists, ErrorPathNotFound, ...).
int CreateFolder(const std::string& name);

// Makes the folder the process's current folder. Returns 0 or the system error code.
int EnterFolder(const std::string& name);

// Whether both names exist and are one file (the same file reached under two names, cases or spellings).
bool SameFile(const std::string& a, const std::string& b);

// The names (without folder) of the files directly in folder whose names match pattern, a prefix and a suffix
// around one "*" (compared without regard to case, as the system's wildcard does). Folders are not listed; an
// unreadable folder gives none.
std::vector<std::string> FindFiles(const std::string& folder, const std::string& pattern);

// The process's current folder, absolute, without a trailing backslash unless it is a drive root ("C:\").
std::string CurrentFolder();

// Whether name exists as a file (folders do not count) / as a folder.
bool FileExists(const std::string& name);
bool FolderExists(const std::string& name);

// The full file name of the running program, as the system reports it for the process's own module
// (e.g. "C:\Programme\Nubilon\Update.exe", on POSIX "Z:\opt\nubilon\update").
std::string ProgramFileName();

// Converts between the back end's own path form and the program's. Win32: both unchanged. POSIX: a POSIX path
// ("/opt/x", or relative to the working folder) becomes "Z:\opt\x", and back. Used by command-line tools, whose
// arguments are the platform's own paths. ToNativePath gives the empty string for a name the back end cannot map
// (POSIX: a drive other than Z:, a UNC name).
std::string FromNativePath(const std::string& nativePath);
std::string ToNativePath(const std::string& name);

// Converts a name an archive gives in UTF-8 into the program's name for it. False when this system cannot write
// the name it means: Win32, a character the ANSI code page has no place for (no nearest look-alike is taken, so
// no character turns into a separator or a dot); POSIX, bytes that are not UTF-8. The POSIX back end carries
// characters that Windows-1252 lacks inside the name, so that they reach the file system as themselves.
bool NameFromUtf8(const std::string& utf8, std::string& name);

// Converts program text (the ANSI code page) into what the console of this back end shows: UTF-8 on POSIX (so an
// umlaut in a path prints as itself on a terminal), unchanged on Win32.
std::string ToConsoleText(const std::string& text);

// ---- Time, keys, messages and the shell -------------------------------------------------------------------------

// Milliseconds since some start, 32-bit, wrapping (GetTickCount).
std::uint32_t TickCount();

// Whether the key with this virtual-key code is held down at this moment (GetAsyncKeyState's top bit).
// The POSIX back end asks the installed key source (see SetKeySource); without one no key is ever down.
bool KeyHeldDown(std::uint16_t virtualKey);

// Dispatches every window message waiting for this thread and returns when none is left
// (PeekMessageA/TranslateMessage/DispatchMessageA). The POSIX back end runs the installed pump (SetMessagePump).
void DispatchPendingMessages();

// Shows a modal message box with one OK button and returns when the user has closed it.
// When a message sink is installed (SetMessageSink), the text goes there instead and no box is shown: command-line
// tools print it, and tests record it. On both back ends the environment variable NUBILON_MESSAGE_LOG (tests only)
// names a file to which each text is appended as one line (line breaks inside become blanks); the box is then
// answered as OK at once, and an installed sink still receives the text.
void ShowMessageBox(const std::string& text);

// Starts a program through the shell (ShellExecuteA with the main window as owner and no verb): file, parameters,
// working folder, show command (SW_SHOW = 5). Texts are passed whole. The outcome is not reported.
void StartThroughShell(const std::string& file, const std::string& parameters, const std::string& folder,
                       int showCommand);

// ---- Hooks that front ends install -------------------------------------------------------------------------------

using MessageSink = void (*)(const std::string& text);
using MessagePump = void (*)();
using KeySource = bool (*)(std::uint16_t virtualKey);
using MainWindowFn = void* (*)();

// Installs (or, with nullptr, removes) the replacement for the message box.
void SetMessageSink(MessageSink sink);
// POSIX: the function DispatchPendingMessages runs (the front end's event loop). Win32: ignored.
void SetMessagePump(MessagePump pump);
// POSIX: the function KeyHeldDown asks (the console front end's terminal reader). Win32: ignored.
void SetKeySource(KeySource source);
// Win32: the owner window of message boxes and of the shell start (the main window's HWND). POSIX: ignored.
void SetMainWindow(void* window);

}  // namespace plat
