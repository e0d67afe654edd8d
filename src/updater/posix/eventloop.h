// The main thread's event loop, standing in for the Windows message loop: the timer, the worker's events, close.
//
// Everything the form does runs on the thread that calls Run and ProcessPending. The download worker hands its
// events over with RunOnMain and waits until they have run, as SendMessage would make it wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "toolkit.h"

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread but the loop's own: runs handler on the loop's thread and returns after it has returned.
  void RunOnMain(const std::function<void()>& handler);

  // Runs until Quit: waits for the worker's events and the timer's ticks and handles them.
  void Run();
  // Handles every event and due tick waiting now, without waiting ("handle pending messages").
  void ProcessPending();
  // Makes Run return once the handler that called it has returned.
  void Quit() { quit_ = true; }
  bool Quitting() const { return quit_; }

  // The one timer of the program.
  class Timer : public TTimer {
   public:
    explicit Timer(EventLoop&) {}
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled_; }
    std::function<void()> OnTimer;
    std::uint32_t Interval = TTimer::DefaultInterval;

   private:
    friend class EventLoop;
    bool enabled_ = false;
    std::int64_t due_ = 0;  // monotonic ms
  };
  void SetTimer(Timer* timer) { timer_ = timer; }

 private:
  struct Request {
    const std::function<void()>* handler;
    bool done = false;
  };
  static std::int64_t NowMs();
  // Handles what is waiting; with waitMs > 0 first waits up to that long for something to arrive.
  void Handle(int waitMs);
  void RunRequests();
  void TickIfDue();

  int wake_[2] = {-1, -1};  // the worker writes one byte per request, so the loop's poll wakes up
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Request*> requests_;
  Timer* timer_ = nullptr;
  bool quit_ = false;
};
