// The download window as a real Win32 window: frame, two comctl32 bars, the pacing timer and the message loop.
#include "mainwindow.h"

#include <commctrl.h>

#include <cstdlib>

#include "downloadform.h"
#include "platform.h"

namespace {

constexpr char WindowClassName[] = "TdownloadForm";
constexpr UINT_PTR TimerId = 1;
// A download changes the bars after every block of 1 KB, and each change of a control repaints it at once, which
// under Wine costs about 1.5 ms (an X round trip): a 3 MB file spent more time painting than transferring. So the
// controls follow the bars at most this often; the bars themselves (and what the run reads back) change at once.
constexpr UINT_PTR RefreshTimerId = 2;
constexpr DWORD RefreshInterval = 40;  // ms

// A dialog frame with the system menu as the only window command: no minimise, maximise or sizing.
constexpr DWORD FrameStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD FrameExStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;

bool RegisterWindowClass(HINSTANCE instance, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = WindowClassName;
  return RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CreateBar(HWND parent, HINSTANCE instance, int top, int id) {
  return CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, top, FormSettings::ClientWidth,
                         FormSettings::ProgressBarHeight, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         instance, nullptr);
}

// ---- Screen DPI ----------------------------------------------------------------------------------------------
//
// The stored sizes are those of a form designed at 96 pixels per inch; on a screen of another DPI the window shows
// them scaled by DPI / 96, rounded as MulDiv does. The DPI functions are looked up at run time, so that the program
// still runs on systems that lack them (per-monitor awareness v2 came with Windows 10 1703, GetDpiForWindow with
// 1607); below them the process is system aware and every window has the system's DPI.

constexpr int DesignDpi = 96;

// Not in every SDK's headers; the values are fixed by the system.
const auto PerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));
const auto SystemAware = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-2));
constexpr UINT DpiChangedMessage = 0x02E0;  // WM_DPICHANGED

template <typename Fn>
Fn User32Function(const char* name) {
  HMODULE user32 = GetModuleHandleA("user32.dll");
  return user32 != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

// Per-monitor aware (v2) where the system has it, system aware below. The manifest asks for the same; where it
// was honoured the process's awareness is already set and cannot be changed any more, which is fine.
void BecomeDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  using SetAwareFn = BOOL(WINAPI*)();
  if (auto setContext = User32Function<SetContextFn>("SetProcessDpiAwarenessContext")) {
    if (setContext(PerMonitorAwareV2)) return;
    if (GetLastError() == ERROR_ACCESS_DENIED) return;
    if (setContext(SystemAware)) return;
  }
  if (auto setAware = User32Function<SetAwareFn>("SetProcessDPIAware")) setAware();
}

// The DPI of the screen the window is on; where the system knows only one DPI, that one.
UINT WindowDpi(HWND window) {
  using GetDpiFn = UINT(WINAPI*)(HWND);
  if (auto getDpi = User32Function<GetDpiFn>("GetDpiForWindow")) {
    if (UINT dpi = getDpi(window)) return dpi;
  }
  UINT dpi = DesignDpi;
  if (HDC screen = GetDC(nullptr)) {
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
  }
  return dpi != 0 ? dpi : DesignDpi;
}

// The frame around a client area at this DPI: its caption and borders follow the DPI of the screen too.
RECT FrameAround(int clientWidth, int clientHeight, UINT dpi) {
  using AdjustFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  RECT frame{0, 0, clientWidth, clientHeight};
  auto adjust = User32Function<AdjustFn>("AdjustWindowRectExForDpi");
  if (adjust == nullptr || !adjust(&frame, FrameStyle, FALSE, FrameExStyle, dpi)) {
    // Without per-monitor DPI the system's metrics are those of the window's DPI.
    frame = RECT{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&frame, FrameStyle, FALSE, FrameExStyle);
  }
  return frame;
}

int Scaled(int designPixels, UINT dpi) { return MulDiv(designPixels, static_cast<int>(dpi), DesignDpi); }

}  // namespace

MainWindow::~MainWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

bool MainWindow::Create(HINSTANCE instance) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  BecomeDpiAware();
  if (!RegisterWindowClass(instance, &MainWindow::WindowProc)) return false;

  // Made at the stored sizes and laid out for its screen's DPI below, before it is first shown.
  window_ = CreateWindowExA(FrameExStyle, WindowClassName, FormSettings::Caption, FrameStyle, 0, 0,
                            FormSettings::ClientWidth, FormSettings::ClientHeight, nullptr, nullptr, instance, this);
  if (window_ == nullptr) return false;
  // Only the close command is left in the system menu, as for any fixed dialog.
  if (HMENU menu = GetSystemMenu(window_, FALSE)) {
    DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
    DeleteMenu(menu, SC_MINIMIZE, MF_BYCOMMAND);
    DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
    DeleteMenu(menu, SC_RESTORE, MF_BYCOMMAND);
  }

  bar1_.control = CreateBar(window_, instance, 0, 1);
  bar2_.control = CreateBar(window_, instance, FormSettings::ProgressBarHeight, 2);
  if (bar1_.control == nullptr || bar2_.control == nullptr) {
    DestroyWindow(window_);
    window_ = nullptr;
    return false;
  }
  LayOut(WindowDpi(window_), MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY));
  plat::SetMainWindow(window_);
  return true;
}

void MainWindow::LayOut(UINT dpi, HMONITOR monitor) {
  const int clientWidth = Scaled(FormSettings::ClientWidth, dpi);
  const int clientHeight = Scaled(FormSettings::ClientHeight, dpi);
  const int barHeight = Scaled(FormSettings::ProgressBarHeight, dpi);

  // Centred on its screen (poScreenCenter): the whole screen, as the form's position means, not the work area.
  RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor != nullptr && GetMonitorInfoA(monitor, &info)) screen = info.rcMonitor;
  const RECT frame = FrameAround(clientWidth, clientHeight, dpi);
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SetWindowPos(window_, nullptr, screen.left + (screen.right - screen.left - width) / 2,
                 screen.top + (screen.bottom - screen.top - height) / 2, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    // The frame the system really draws decides: where it differs from the computed one (a DPI the frame's
    // metrics do not follow, e.g. a process that is only system aware), the size is corrected once.
    RECT client{};
    GetClientRect(window_, &client);
    if (client.right == clientWidth && client.bottom == clientHeight) break;
    width += clientWidth - client.right;
    height += clientHeight - client.bottom;
  }

  // The second bar fills the rest of the client area, as stored.
  MoveWindow(bar1_.control, 0, 0, clientWidth, barHeight, TRUE);
  MoveWindow(bar2_.control, 0, barHeight, clientWidth, clientHeight - barHeight, TRUE);

  // The new font replaces the old one only once the controls hold it.
  win::Font font(CreateFontA(Scaled(FormSettings::FontHeight, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, FormSettings::FontName));
  if (font) {
    for (HWND w : {bar1_.control, bar2_.control})
      SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(font.Get()), TRUE);
    font_.Swap(font);
  }
}

void MainWindow::AttachBars(TProgressBar& currentFile, TProgressBar& wholeRun) {
  currentFile_ = &currentFile;
  wholeRun_ = &wholeRun;
  currentFile.SetView(this);
  wholeRun.SetView(this);
  RefreshBars();
}

int MainWindow::Run() {
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  if (OnShow) OnShow();
  // Close may come from inside a handler (or from OnShow above); the loop ends when that handler has returned.
  MSG msg;
  while (!closed_ && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

void MainWindow::Hide() { ShowWindow(window_, SW_HIDE); }

void MainWindow::Close() {
  closed_ = true;
  // Wakes the loop should it be waiting: the flag alone is seen only after the next message.
  PostMessageA(window_, WM_NULL, 0, 0);
}

bool MainWindow::Visible() const { return IsWindowVisible(window_) != FALSE; }

void MainWindow::SetEnabled(bool enabled) {
  if (enabled) {
    // Setting the timer again restarts its interval, so the next tick is a full interval away.
    timerEnabled_ = SetTimer(window_, TimerId, FormSettings::TimerInterval, nullptr) != 0;
  } else {
    KillTimer(window_, TimerId);
    timerEnabled_ = false;
  }
}

int MainWindow::ParamCount() const { return __argc > 1 ? __argc - 1 : 0; }

void MainWindow::ProcessMessages() { plat::DispatchPendingMessages(); }

void MainWindow::ProgressChanged(const TProgressBar& bar) {
  const Shown& shown = &bar == currentFile_ ? bar1_ : bar2_;
  // Showing or hiding a bar is seen at once; the run hides the window right after it.
  if (bar.Visible() != shown.visible || GetTickCount() - lastRefresh_ >= RefreshInterval) {
    RefreshBars();
  } else if (!refreshPending_) {
    refreshPending_ = SetTimer(window_, RefreshTimerId, RefreshInterval, nullptr) != 0;
  }
}

void MainWindow::RefreshBars() {
  if (refreshPending_) {
    KillTimer(window_, RefreshTimerId);
    refreshPending_ = false;
  }
  if (currentFile_ != nullptr) ShowBar(bar1_, *currentFile_);
  if (wholeRun_ != nullptr) ShowBar(bar2_, *wholeRun_);
  lastRefresh_ = GetTickCount();
}

void MainWindow::ShowBar(Shown& shown, const TProgressBar& bar) {
  if (bar.Min() != shown.min || bar.Max() != shown.max) {
    shown.min = bar.Min();
    shown.max = bar.Max();
    SendMessageA(shown.control, PBM_SETRANGE32, static_cast<WPARAM>(shown.min), static_cast<LPARAM>(shown.max));
  }
  // Always after a range change too: the control may have clamped its position to the new range.
  const auto position = static_cast<std::int32_t>(SendMessageA(shown.control, PBM_GETPOS, 0, 0));
  if (bar.Position() != position) SendMessageA(shown.control, PBM_SETPOS, static_cast<WPARAM>(bar.Position()), 0);
  if (bar.Visible() != shown.visible) {
    shown.visible = bar.Visible();
    ShowWindow(shown.control, shown.visible ? SW_SHOW : SW_HIDE);
  }
}

LRESULT CALLBACK MainWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window) return DefWindowProcA(window, message, wParam, lParam);
  return self->HandleMessage(message, wParam, lParam);
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      if (wParam == RefreshTimerId) {
        RefreshBars();
        return 0;
      }
      // KillTimer leaves a tick already queued in place: a stopped timer must not run a step.
      if (wParam == TimerId && timerEnabled_ && !closed_ && OnTimer) OnTimer();
      return 0;
    case DpiChangedMessage: {
      // Moved to a screen of another DPI (or that screen's DPI changed): laid out anew for it, centred on the
      // screen the system puts the window on.
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      LayOut(HIWORD(wParam), MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST));
      return 0;
    }
    case WM_GETFONT:
      // The form's font is the window's own, as for a dialog (a plain window does not keep one).
      return reinterpret_cast<LRESULT>(font_.Get());
    case WM_CLOSE:
      // The user's close command. The window stays until the program ends, so that message boxes of an
      // installation still under way keep their owner.
      Close();
      return 0;
    default:
      return DefWindowProcA(window_, message, wParam, lParam);
  }
}
