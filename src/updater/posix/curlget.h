// THTTPGet on libcurl: one worker thread per download, events handed to the main thread's event loop.
#pragma once

#include <atomic>
#include <thread>

#include "eventloop.h"
#include "toolkit.h"

class CurlHTTPGet : public THTTPGet {
 public:
  explicit CurlHTTPGet(EventLoop& loop) : loop_(loop) {}
  ~CurlHTTPGet() override { Wait(); }
  CurlHTTPGet(const CurlHTTPGet&) = delete;
  CurlHTTPGet& operator=(const CurlHTTPGet&) = delete;

  // Main thread. Creates or empties FileName at once, then fetches URL on a worker thread. Ignored while a
  // transfer (including its completion handler) is still running.
  void GetFile() override;
  // Main thread, outside every handler: waits for the worker of the last download to end.
  void Wait();

 private:
  EventLoop& loop_;
  std::thread worker_;
  std::atomic<bool> busy_{false};
};
