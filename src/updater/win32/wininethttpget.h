// THTTPGet on WinINet: the system's own Internet settings (and proxy), one worker thread per download.
//
// The transfer rules themselves (target file, progress, lengths, the one completion event) are TransferSink's; this
// class only moves bytes from WinINet into it and carries the events over to the GUI thread with SendMessage, so
// the worker waits until each handler has returned.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "httpget.h"
#include "toolkit.h"

class WinInetHTTPGet final : public THTTPGet {
 public:
  WinInetHTTPGet() = default;
  WinInetHTTPGet(const WinInetHTTPGet&) = delete;
  WinInetHTTPGet& operator=(const WinInetHTTPGet&) = delete;
  // The process ends while a transfer may still be running (the user closed the window); the worker holds a
  // pointer to this object, so it is meant to live until the process ends.
  ~WinInetHTTPGet() override;

  // Creates the hidden window that receives the worker's events; call on the GUI thread. False on failure.
  bool Create(HINSTANCE instance);

  // Starts a download of URL into FileName on a new worker thread and returns at once; ignored while one runs.
  void GetFile() override;

 private:
  struct Request {  // what the worker needs, copied on the GUI thread so the worker never reads the settings
    std::string url, agent, acceptTypes;
    bool useCache = false;
  };

  struct Job {  // one transfer, owned by its worker thread
    WinInetHTTPGet* owner;
    std::unique_ptr<TransferSink> sink;
    bool fileReady;
    Request request;
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static DWORD WINAPI Worker(void* job);
  void Transfer(TransferSink& sink, bool fileReady, const Request& request);
  void Deliver(const std::function<void()>& handler);

  HWND window_ = nullptr;
  DWORD guiThread_ = 0;
  bool busy_ = false;  // GUI thread only: from GetFile until the completion handler has returned
};
