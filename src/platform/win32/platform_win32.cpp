// The Win32 back end of platform.h: the ANSI (...A) functions of the system, names in the ANSI code page.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "messagebox.h"
#include "platform.h"
#include "validtime.h"

namespace plat {

namespace {

HANDLE ToHandle(File f) { return reinterpret_cast<HANDLE>(f); }
File FromHandle(HANDLE h) { return reinterpret_cast<File>(h); }

// The system stops at a NUL; a name holding one would address another file than the caller means.
bool UsableName(const std::string& name) { return name.find('\0') == std::string::npos; }

File Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, int* error) {
  if (!UsableName(name)) {
    if (error) *error = ErrorInvalidName;
    return NoFile;
  }
  HANDLE h = CreateFileA(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = static_cast<int>(GetLastError());
    return NoFile;
  }
  if (error) *error = ErrorNone;
  return FromHandle(h);
}

// Windows refuses to write, truncate, replace or delete a read-only file. Wine run by root does not for every
// call (it opens such a file for writing), so the back end checks the attribute itself and every system agrees.
bool ReadOnlyFile(const std::string& name) {
  DWORD attr = GetFileAttributesA(name.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY) && (attr & FILE_ATTRIBUTE_READONLY);
}

File OpenForWriting(const std::string& name, DWORD disposition, int* error) {
  if (UsableName(name) && ReadOnlyFile(name)) {
    if (error) *error = ErrorAccessDenied;
    return NoFile;
  }
  return Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition, error);
}

std::atomic<HWND> gMainWindow{nullptr};

// The caption of message boxes: the program's name without folder and extension, as the window toolkit's
// message box shows it.
std::string BoxCaption() {
  std::string name = ProgramFileName();
  std::size_t slash = name.find_last_of("\\/:");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------------------------

File OpenRead(const std::string& name, int* error) {
  return Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, error);
}

File OpenReadWrite(const std::string& name, int* error) { return OpenForWriting(name, OPEN_EXISTING, error); }

File CreateTruncate(const std::string& name, int* error) { return OpenForWriting(name, CREATE_ALWAYS, error); }

File CreateNew(const std::string& name, int* error) {
  int code = ErrorNone;
  const File f = Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, &code);
  if (code == ERROR_FILE_EXISTS) code = ErrorAlreadyExists;  // the creation's own code for "exists"
  if (error) *error = code;
  return f;
}

std::int32_t Read(File f, void* buffer, std::int32_t count) {
  if (f == NoFile || count < 0 || (count > 0 && !buffer)) return -1;
  auto* p = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!ReadFile(ToHandle(f), p + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t Write(File f, const void* buffer, std::int32_t count) {
  if (f == NoFile || count < 0 || (count > 0 && !buffer)) return -1;
  const auto* p = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(ToHandle(f), p + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      if (done > 0) return done;
      return GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL ? 0 : -1;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

bool Seek(File f, std::int64_t offset) {
  if (f == NoFile || offset < 0) return false;
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return SetFilePointerEx(ToHandle(f), to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t Length(File f) {
  LARGE_INTEGER size;
  if (f == NoFile || !GetFileSizeEx(ToHandle(f), &size)) return -1;
  return size.QuadPart;
}

void CloseFile(File f) {
  if (f != NoFile) CloseHandle(ToHandle(f));
}

bool RemoveFile(const std::string& name) {
  return UsableName(name) && !ReadOnlyFile(name) && DeleteFileA(name.c_str()) != 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return UsableName(from) && UsableName(to) && MoveFileA(from.c_str(), to.c_str()) != 0;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return UsableName(from) && UsableName(to) && !ReadOnlyFile(to) &&
         MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool CopyAccessMode(const std::string& from, const std::string& to) { return FileExists(from) && FileExists(to); }

File TakeLock(const std::string& name, int* error) {
  if (!UsableName(name)) {
    if (error) *error = ErrorInvalidName;
    return NoFile;
  }
  // Opened without sharing: every other open of the name fails with a sharing violation while the handle lives.
  // The system closes the handle when the process ends, however it ends, and the file goes with it.
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = static_cast<int>(GetLastError());
    return NoFile;
  }
  if (error) *error = ErrorNone;
  return FromHandle(h);
}

bool SetLastWriteTime(File f, const LocalTime& t) {
  if (f == NoFile || !ValidLocalTime(t)) return false;
  SYSTEMTIME st = {};
  st.wYear = t.year;
  st.wMonth = t.month;
  st.wDay = t.day;
  st.wHour = t.hour;
  st.wMinute = t.minute;
  st.wSecond = t.second;
  FILETIME local, utc;
  if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc)) return false;
  return SetFileTime(ToHandle(f), nullptr, nullptr, &utc) != 0;
}

bool SetDosAttributes(const std::string& name, std::uint16_t attr) {
  if (!UsableName(name)) return false;
  DWORD value = attr == 0 ? FILE_ATTRIBUTE_NORMAL : attr;
  return SetFileAttributesA(name.c_str(), value) != 0;
}

// ---- Folders and names ---------------------------------------------------------------------------------------

bool SameFile(const std::string& a, const std::string& b) {
  auto identify = [](const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
    if (!UsableName(name)) return false;
    // No access asked: the identity of a file that others hold open without sharing can still be read.
    HANDLE h = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION infoA, infoB;
  return identify(a, infoA) && identify(b, infoB) && infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
         infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  if (!UsableName(folder) || !UsableName(pattern)) return names;
  const std::string base = folder.empty() || folder.back() == '\\' ? folder : folder + "\\";
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((base + pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return names;
}

int CreateFolder(const std::string& name) {
  if (!UsableName(name)) return ErrorInvalidName;
  return CreateDirectoryA(name.c_str(), nullptr) ? ErrorNone : static_cast<int>(GetLastError());
}

int EnterFolder(const std::string& name) {
  if (!UsableName(name)) return ErrorInvalidName;
  return SetCurrentDirectoryA(name.c_str()) ? ErrorNone : static_cast<int>(GetLastError());
}

std::string CurrentFolder() {
  DWORD size = GetCurrentDirectoryA(0, nullptr);
  for (int attempt = 0; size > 0 && attempt < 4; ++attempt) {
    std::vector<char> buf(size + 1);
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) break;
    if (n < buf.size()) return std::string(buf.data(), n);
    size = n;  // the folder changed meanwhile and grew: n is the size it needs now
  }
  return std::string();
}

bool FileExists(const std::string& name) {
  if (!UsableName(name)) return false;
  DWORD attr = GetFileAttributesA(name.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& name) {
  if (!UsableName(name)) return false;
  DWORD attr = GetFileAttributesA(name.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ProgramFileName() {
  // The function truncates silently when the buffer is short (it then fills it completely): grow and ask again.
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string FromNativePath(const std::string& nativePath) { return nativePath; }
std::string ToConsoleText(const std::string& text) { return text; }

bool NameFromUtf8(const std::string& utf8, std::string& name) {
  name.clear();
  if (utf8.empty()) return true;
  const int size = static_cast<int>(utf8.size());
  const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (wide <= 0) return false;
  std::wstring w(static_cast<std::size_t>(wide), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, w.data(), wide) != wide) return false;
  const UINT codePage = GetACP();
  if (codePage == CP_UTF8) {  // the system's code page is UTF-8 itself
    name = utf8;
    return true;
  }
  // No best fit: a character without a place of its own must not become a look-alike (a fullwidth solidus would
  // turn into a separator), and a default character put in means the name would be another one.
  BOOL usedDefault = FALSE;
  const int bytes = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, w.data(), wide, nullptr, 0, nullptr,
                                        &usedDefault);
  if (bytes <= 0 || usedDefault) return false;
  name.resize(static_cast<std::size_t>(bytes));
  usedDefault = FALSE;
  if (WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, w.data(), wide, name.data(), bytes, nullptr,
                          &usedDefault) != bytes || usedDefault) {
    name.clear();
    return false;
  }
  return true;
}
std::string ToNativePath(const std::string& name) { return name; }

// ---- Time, keys, messages and the shell -------------------------------------------------------------------------

std::uint32_t TickCount() { return GetTickCount(); }

bool KeyHeldDown(std::uint16_t virtualKey) { return (GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

void DispatchPendingMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Taken out here, the quit request would never reach the main loop: post it again for that loop.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

namespace backend {

std::string EnvironmentValue(const char* variable) {
  DWORD size = GetEnvironmentVariableA(variable, nullptr, 0);
  if (size == 0) return std::string();
  std::vector<char> buf(size);
  DWORD n = GetEnvironmentVariableA(variable, buf.data(), size);
  return n > 0 && n < size ? std::string(buf.data(), n) : std::string();
}

void AppendInOneWrite(const std::string& nativeName, const std::string& text) {
  HANDLE h = CreateFileA(nativeName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void ShowSystemMessageBox(const std::string& text) {
  MessageBoxA(gMainWindow.load(), text.c_str(), BoxCaption().c_str(), MB_OK);
}

}  // namespace backend

void StartThroughShell(const std::string& file, const std::string& parameters, const std::string& folder,
                       int showCommand) {
  if (!UsableName(file) || !UsableName(folder) || parameters.find('\0') != std::string::npos) return;
  ShellExecuteA(gMainWindow.load(), nullptr, file.c_str(), parameters.c_str(), folder.empty() ? nullptr : folder.c_str(),
                showCommand);
}

// ---- Hooks ---------------------------------------------------------------------------------------------------

void SetMessagePump(MessagePump) {}
void SetKeySource(KeySource) {}
void SetMainWindow(void* window) { gMainWindow.store(static_cast<HWND>(window)); }

}  // namespace plat
