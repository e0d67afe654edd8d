// Test helper: finds the download window of one updater process, describes it on request, and closes it.
//
// Usage: nubilon-closewindow [--describe] [--keep] <program file> [wait ms]
// Waits (default 10000 ms) for a top-level download window whose process runs <program file> (compared without
// regard to case), prints "visible" or "hidden" for it and posts WM_CLOSE, as the user's close command does.
// Matching by program file instead of by caption lets updaters in different folders run side by side in one Wine
// session. --describe waits for the window to be shown and first prints what a test checks of the window, one "key
// value" line each: caption, style flags, client size, frame rectangle, screen size, and per child control its class,
// rectangle, range, position and visibility. --keep leaves the window open. Exit code: 0 found (and closed), 1 no such
// window within the wait, 2 usage.
#include <windows.h>

#include <commctrl.h>  // after windows.h, which it needs

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

BOOL CALLBACK DescribeChild(HWND child, LPARAM parent) {
  char className[64] = "";
  GetClassNameA(child, className, sizeof className);
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, reinterpret_cast<HWND>(parent), reinterpret_cast<POINT*>(&r), 2);
  // The range and position come back as results (no pointers), so they can be asked across processes.
  const auto low = static_cast<long>(SendMessageA(child, PBM_GETRANGE, TRUE, 0));
  const auto high = static_cast<long>(SendMessageA(child, PBM_GETRANGE, FALSE, 0));
  const auto position = static_cast<long>(SendMessageA(child, PBM_GETPOS, 0, 0));
  std::printf("child %s %ld %ld %ld %ld range %ld %ld pos %ld visible %d\n", className, r.left, r.top, r.right - r.left,
              r.bottom - r.top, low, high, position, IsWindowVisible(child) ? 1 : 0);
  return TRUE;
}

void Describe(HWND window) {
  char caption[256] = "";
  GetWindowTextA(window, caption, sizeof caption);
  std::printf("caption %s\n", caption);
  const LONG style = GetWindowLongA(window, GWL_STYLE);
  const LONG exStyle = GetWindowLongA(window, GWL_EXSTYLE);
  std::printf("style caption %d sysmenu %d thickframe %d minimizebox %d maximizebox %d dlgmodalframe %d\n",
              (style & WS_CAPTION) == WS_CAPTION, (style & WS_SYSMENU) != 0, (style & WS_THICKFRAME) != 0,
              (style & WS_MINIMIZEBOX) != 0, (style & WS_MAXIMIZEBOX) != 0, (exStyle & WS_EX_DLGMODALFRAME) != 0);
  RECT client;
  GetClientRect(window, &client);
  std::printf("client %ld %ld\n", client.right, client.bottom);
  RECT frame;
  GetWindowRect(window, &frame);
  std::printf("frame %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
  std::printf("screen %d %d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  EnumChildWindows(window, DescribeChild, reinterpret_cast<LPARAM>(window));
}

}  // namespace

int main(int argc, char** argv) {
  bool describe = false;
  bool keep = false;
  int at = 1;
  for (; at < argc && argv[at][0] == '-' && argv[at][1] == '-'; ++at) {
    if (std::strcmp(argv[at], "--describe") == 0) {
      describe = true;
    } else if (std::strcmp(argv[at], "--keep") == 0) {
      keep = true;
    } else {
      at = argc;  // unknown option: usage
    }
  }
  if (argc - at < 1 || argc - at > 2) {
    std::fputs("usage: nubilon-closewindow [--describe] [--keep] <program file> [wait ms]\n", stderr);
    return 2;
  }
  Search search;
  search.program = Lower(argv[at]);
  const DWORD wait = argc - at == 2 ? static_cast<DWORD>(std::strtoul(argv[at + 1], nullptr, 10)) : 10000;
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
  // The window is found as soon as it exists; it is shown once its controls are made, so a description waits.
  while (describe && !IsWindowVisible(search.found) && GetTickCount() - start < wait) Sleep(20);
  std::fputs(IsWindowVisible(search.found) ? "visible\n" : "hidden\n", stdout);
  if (describe) Describe(search.found);
  std::fflush(stdout);
  if (keep) return 0;
  return PostMessageA(search.found, WM_CLOSE, 0, 0) ? 0 : 1;
}
