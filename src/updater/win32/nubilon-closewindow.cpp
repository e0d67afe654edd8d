// Test helper: closes the download window of one updater process, as the user's close command does.
//
// Usage: nubilon-closewindow <program file> [wait ms]
// Waits (default 10000 ms) for a top-level download window whose process runs <program file> (compared without
// regard to case), prints "visible" or "hidden" for it and posts WM_CLOSE. Matching by program file instead of
// by caption lets updaters in different folders run side by side in one Wine session.
// Exit code: 0 closed, 1 no such window within the wait, 2 usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Search {
  std::string program;
  HWND found = nullptr;
};

std::string Lower(std::string s) {
  CharLowerBuffA(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

std::string ProcessProgram(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  char name[MAX_PATH * 2];
  DWORD size = sizeof name;
  std::string result;
  if (QueryFullProcessImageNameA(process, 0, name, &size)) result.assign(name, size);
  CloseHandle(process);
  return result;
}

BOOL CALLBACK Visit(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  char className[64];
  if (GetClassNameA(window, className, sizeof className) == 0 || std::string(className) != "TdownloadForm") {
    return TRUE;
  }
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (Lower(ProcessProgram(processId)) != search->program) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: nubilon-closewindow <program file> [wait ms]\n", stderr);
    return 2;
  }
  Search search;
  search.program = Lower(argv[1]);
  const DWORD wait = argc == 3 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 10000;
  const DWORD start = GetTickCount();
  for (;;) {
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) break;
    if (GetTickCount() - start >= wait) {
      std::fputs("no window\n", stdout);
      return 1;
    }
    Sleep(50);
  }
  std::fputs(IsWindowVisible(search.found) ? "visible\n" : "hidden\n", stdout);
  std::fflush(stdout);
  return PostMessageA(search.found, WM_CLOSE, 0, 0) ? 0 : 1;
}
