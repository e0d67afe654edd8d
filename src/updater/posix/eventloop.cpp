// The main thread's event loop (see eventloop.h).
#include "eventloop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

EventLoop::EventLoop() {
  // Non-blocking, so draining ends at an empty pipe and a full one cannot hold up a writer.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

EventLoop::~EventLoop() {
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

std::int64_t EventLoop::NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void EventLoop::Timer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  // As with SetTimer, enabling starts a full interval from now.
  if (enabled) due_ = NowMs() + Interval;
}

void EventLoop::RunOnMain(const std::function<void()>& handler) {
  // Lives on this stack while the queue holds only its address, so the call waits for done; on the
  // loop's own thread it would wait for itself.
  Request request{&handler};
  std::unique_lock<std::mutex> lock(mutex_);
  requests_.push_back(&request);
  char byte = 1;
  while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  done_.wait(lock, [&] { return request.done; });
}

void EventLoop::RunRequests() {
  char buffer[64];
  // Drained before the queue is read: a request queued later leaves its byte, and the next poll
  // returns at once.
  while (read(wake_[0], buffer, sizeof buffer) > 0) {
  }
  for (;;) {
    Request* request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.empty()) return;
      request = requests_.front();
      requests_.pop_front();
    }
    (*request->handler)();
    {
      // Set under the mutex so the waiter cannot miss it; afterwards the request may be gone with
      // its caller's stack.
      std::lock_guard<std::mutex> lock(mutex_);
      request->done = true;
    }
    done_.notify_all();
  }
}

void EventLoop::TickIfDue() {
  if (timer_ == nullptr || !timer_->enabled_ || NowMs() < timer_->due_) return;
  // Moved on before the handler runs, so messages processed inside it do not fire the same tick
  // again.
  timer_->due_ = NowMs() + timer_->Interval;
  if (timer_->OnTimer) timer_->OnTimer();
}

void EventLoop::Handle(int waitMs) {
  if (waitMs > 0) {
    pollfd p{wake_[0], POLLIN, 0};
    poll(&p, 1, waitMs);  // EINTR (a signal) simply ends the wait early
  }
  RunRequests();
  TickIfDue();
}

void EventLoop::ProcessPending() { Handle(0); }

void EventLoop::Run() {
  while (!quit_) {
    int waitMs = 60000;
    if (timer_ != nullptr && timer_->enabled_) {
      std::int64_t left = timer_->due_ - NowMs();
      // With 250 ms left it waits 250; 90000 is cut to 60000; an overdue timer gives 0.
      waitMs = left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
    }
    if (waitMs == 0) {
      ProcessPending();
    } else {
      Handle(waitMs);
    }
  }
}
