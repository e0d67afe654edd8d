// The download window as a real Win32 window: frame, two comctl32 bars, the pacing timer and the message loop.
//
// The window carries no update logic: it is the toolkit the portable run (TdownloadForm) is written against.
// It implements the form, the timer and the application services, and shows the run's two TProgressBar objects
// in two progress controls. Everything here runs on the GUI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "handles.h"
#include "toolkit.h"

class MainWindow final : public TFormWindow, public TTimer, public TApplication, public TProgressBar::View {
 public:
  MainWindow() = default;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow() override;

  // Creates the (still hidden) window with its bars, from the form's stored settings. False when the system gives no
  // window, e.g. without a display; nothing is left behind then.
  bool Create(HINSTANCE instance);
  HWND Handle() const { return window_; }

  // Shows currentFile in the upper control and wholeRun in the lower one, from now on after every change.
  void AttachBars(TProgressBar& currentFile, TProgressBar& wholeRun);

  // Called on the GUI thread: once when the window is first shown, and on every tick of the enabled timer.
  std::function<void()> OnShow;
  std::function<void()> OnTimer;

  // Shows the window, fires OnShow and runs the message loop until Close; returns the exit code (0).
  int Run();

  // TFormWindow. Close ends the message loop as soon as the message being handled returns; the run's own code
  // that is still on the stack (an installation in progress) finishes first.
  void Hide() override;
  void Close() override;
  bool Visible() const override;

  // TTimer: the interval is the class default, 1000 ms.
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return timerEnabled_; }

  // TApplication.
  int ParamCount() const override;
  void ProcessMessages() override;

  // TProgressBar::View.
  void ProgressChanged(const TProgressBar& bar) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // What a progress control was last told, so that only changes reach it.
  struct Shown {
    HWND control = nullptr;
    std::int32_t min = 0, max = 100;
    bool visible = true;
  };
  static void ShowBar(Shown& shown, const TProgressBar& bar);
  // Sizes the window, its bars and its font for a screen of this DPI and centres it on that screen.
  void LayOut(UINT dpi, HMONITOR monitor);
  void RefreshBars();

  HWND window_ = nullptr;
  Shown bar1_;
  Shown bar2_;
  const TProgressBar* currentFile_ = nullptr;
  const TProgressBar* wholeRun_ = nullptr;
  win::Font font_;
  bool timerEnabled_ = false;
  bool refreshPending_ = false;
  DWORD lastRefresh_ = 0;
  bool closed_ = false;
};
