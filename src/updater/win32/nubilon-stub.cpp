// A stand-in for the main program in tests and the demo: records that it ran, and in which folder.
//
// Installed as nubilon.exe beside the updater. Each start appends one line to a record file and prints
// "nubilon: started in <current folder>". The record file is the one named by NUBILON_STANDIN_LOG (the
// end-to-end scenarios: the line is the current folder alone), or else nubilon-started.txt in the program's own
// folder (the demo: the line is "started in <current folder>").
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

bool AppendLine(const std::string& file, const std::string& line) {
  HANDLE f = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  return ok && written == text.size();
}

}  // namespace

int main() {
  char folder[MAX_PATH];
  const DWORD folderLength = GetCurrentDirectoryA(MAX_PATH, folder);
  if (folderLength == 0 || folderLength >= MAX_PATH) return 2;
  const std::string current(folder, folderLength);

  bool recorded = false;
  char log[MAX_PATH];
  const DWORD logLength = GetEnvironmentVariableA("NUBILON_STANDIN_LOG", log, MAX_PATH);
  if (logLength > 0 && logLength < MAX_PATH) {
    recorded = AppendLine(std::string(log, logLength), current);
  } else {
    char module[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 2;
    std::string marker(module, length);
    marker.erase(marker.find_last_of('\\') + 1);
    recorded = AppendLine(marker + "nubilon-started.txt", "started in " + current);
  }
  std::printf("nubilon: started in %s\n", current.c_str());
  return recorded ? 0 : 1;
}
