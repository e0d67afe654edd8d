// Test helper that runs a piece of test code inside the engine's message pump, as a window message dispatched
// in the middle of an extraction would: natively through the back end's pump hook, on Windows through a real
// message to a message-only window.
#pragma once

#include <functional>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine.h"
#include "platform.h"

class DuringExtraction {
 public:
  // action runs once, at the first pump after construction.
  explicit DuringExtraction(std::function<void()> action) {
    Action() = std::move(action);
    Ran_() = false;
    // The engine pumps at most once per clock tick; a pump of an earlier extraction in this very tick must not
    // let the extraction under test start without one.
    LastPumpTick = 0;
#ifdef _WIN32
    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "NubilonDuringExtraction";
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    PostMessageA(window_, WM_APP, 0, 0);
#else
    plat::SetMessagePump(Pump);
#endif
  }
  ~DuringExtraction() {
#ifdef _WIN32
    DestroyWindow(window_);
#else
    plat::SetMessagePump(nullptr);
#endif
    Action() = nullptr;
  }
  DuringExtraction(const DuringExtraction&) = delete;
  DuringExtraction& operator=(const DuringExtraction&) = delete;
  bool Ran() const { return Ran_(); }

 private:
  static std::function<void()>& Action() {
    static std::function<void()> action;
    return action;
  }
  static bool& Ran_() {
    static bool ran = false;
    return ran;
  }
  static void RunOnce() {
    if (!Action()) return;
    std::function<void()> action = std::move(Action());
    Action() = nullptr;
    Ran_() = true;
    action();
  }
#ifdef _WIN32
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP) {
      RunOnce();
      return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
  }
  HWND window_ = nullptr;
#else
  static void Pump() { RunOnce(); }
#endif
};
