// THTTPGet on WinINet: the system's own Internet settings (and proxy), one worker thread per download.
#include "wininethttpget.h"

#include <wininet.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "handles.h"

namespace {

constexpr char EventWindowClass[] = "NubilonHTTPGetEvents";
constexpr UINT RunHandlerMessage = WM_APP + 1;  // lParam: const std::function<void()>*
constexpr UINT CompleteMessage = WM_APP + 2;    // wParam: transport ok; lParam: TransferSink*
constexpr DWORD WatchSliceMs = 250;             // how often a waiting worker looks at the sink's progress

// The length the response announces, or -1 when it announces none (WinINet then fails the query).
std::int64_t AnnouncedLength(HINTERNET request) {
  char text[32];
  DWORD size = sizeof text;
  DWORD index = 0;
  if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, &index)) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && value >= 0 ? value : -1;
}

long StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  DWORD index = 0;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, &index)) return 0;
  return static_cast<long>(status);
}

std::string LocationOf(HINTERNET request) {
  std::string text(2048, '\0');
  DWORD size = static_cast<DWORD>(text.size());
  DWORD index = 0;
  if (!HttpQueryInfoA(request, HTTP_QUERY_LOCATION, text.data(), &size, &index)) return {};
  text.resize(size);
  return text;
}

// Set on every handle of a transfer: Wine's WinINet does not pass a session's receive timeout on to its
// requests (seen: a stalled server held a read for ever), while one set on the request ends the read in time.
void SetTimeouts(HINTERNET handle) {
  DWORD ms = HttpTimeout();
  InternetSetOptionA(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms);
  InternetSetOptionA(handle, INTERNET_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
  InternetSetOptionA(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
}

// One download's blocking WinINet calls (the request, each redirect, the body), made on a thread of their own
// while the worker watches the sink's progress. A server that trickles its headers or body holds such a call for
// ever (the receive timeout starts again with every byte, and neither closing the handle nor a shorter timeout
// wakes it, as seen under Wine), so once the transfer stalls the worker gives up on the thread and ends the
// download; the thread then touches the sink no more and ends by itself when the server lets go. The thread owns
// one reference, the worker the other; the last one out frees it.
class Fetch {
 public:
  Fetch(TransferSink& sink, std::string url, std::string agent, std::string acceptTypes, bool useCache)
      : sink_(sink), url_(std::move(url)), agent_(std::move(agent)), acceptTypes_(std::move(acceptTypes)),
        useCache_(useCache) {
    InitializeCriticalSection(&lock_);
  }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  // The worker: runs the transfer and waits for it while it makes progress. True when it succeeded.
  static bool Run(TransferSink& sink, std::string url, std::string agent, std::string acceptTypes, bool useCache) {
    auto* fetch = new Fetch(sink, std::move(url), std::move(agent), std::move(acceptTypes), useCache);
    win::Kernel thread(CreateThread(nullptr, 0, &Fetch::Thread, fetch, 0, nullptr));
    if (!thread) {
      delete fetch;
      return false;
    }
    bool ok = fetch->Watch(thread.Get());
    fetch->Release();
    return ok;
  }

 private:
  ~Fetch() { DeleteCriticalSection(&lock_); }

  void Release() {
    if (InterlockedDecrement(&references_) == 0) delete this;
  }

  static DWORD WINAPI Thread(void* param) {
    auto* fetch = static_cast<Fetch*>(param);
    fetch->ok_ = fetch->Transfer();
    fetch->Release();
    return 0;
  }

  bool Watch(HANDLE thread) {
    for (;;) {
      if (WaitForSingleObject(thread, WatchSliceMs) == WAIT_OBJECT_0) return ok_;
      EnterCriticalSection(&lock_);
      abandoned_ = !sink_.Progressing();
      const bool stalled = abandoned_;
      LeaveCriticalSection(&lock_);
      if (stalled) return false;
    }
  }

  // Runs use(sink) unless the worker has given up on this thread; false then, and whenever use says false.
  template <typename Use>
  bool WithSink(Use use) {
    EnterCriticalSection(&lock_);
    const bool result = !abandoned_ && use(sink_);
    LeaveCriticalSection(&lock_);
    return result;
  }

  bool Transfer() {
    win::Internet session(InternetOpenA(agent_.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session) return false;
    SetTimeouts(session.Get());
    // Redirects are followed here, so that the count is bounded (WinINet's own following has no limit: a
    // redirect to itself went on for ever) and both builds follow them by the same rule.
    HttpAddress at = SplitURL(url_);
    for (int redirects = 0;; ++redirects) {
      win::Internet connection(InternetConnectA(session.Get(), at.host.c_str(), at.port, nullptr, nullptr,
                                                INTERNET_SERVICE_HTTP, 0, 0));
      if (!connection) return false;
      SetTimeouts(connection.Get());
      // Without the accept-types array WinINet sends no Accept header at all on an HTTP/1.0 request.
      const char* acceptTypes[] = {acceptTypes_.c_str(), nullptr};
      DWORD flags = INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTO_REDIRECT;
      if (!useCache_) flags |= INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
      const std::string target = RequestTarget(at.path);
      win::Internet get(HttpOpenRequestA(connection.Get(), "GET", target.c_str(), "HTTP/1.0", nullptr,
                                         acceptTypes_.empty() ? nullptr : acceptTypes, flags, 0));
      if (!get) return false;
      SetTimeouts(get.Get());
      if (!HttpSendRequestA(get.Get(), nullptr, 0, nullptr, 0)) return false;
      const long status = StatusOf(get.Get());
      const std::string location = LocationOf(get.Get());
      HttpAddress next;
      if (IsRedirectStatus(status) && !location.empty()) {
        if (redirects < HttpMaxRedirects && ResolveRedirect(at, location, next)) {
          at = next;
          continue;
        }
        WithSink([&](TransferSink& sink) { sink.SetStatus(status); return true; });
        return false;
      }
      // The status is only recorded: an error page is stored like any content.
      const std::int64_t length = AnnouncedLength(get.Get());
      if (!WithSink([&](TransferSink& sink) { sink.SetStatus(status); return sink.SetLength(length); })) return false;
      return ReadBody(get.Get());
    }
  }

  // Each read takes what has arrived, up to a block, without waiting for more: a fast server fills whole blocks,
  // while on a slow line the bars still move and the sink sees every byte as it comes (a read that waited for a
  // whole block could take longer than the no-progress floor allows). Only when nothing is there yet does it
  // wait, for the next bytes or the end.
  bool ReadBody(HINTERNET request) {
    std::unique_ptr<char[]> block(new char[HttpReadBlockSize]);
    for (;;) {
      INTERNET_BUFFERSA buffers{};
      buffers.dwStructSize = sizeof buffers;
      buffers.lpvBuffer = block.get();
      buffers.dwBufferLength = static_cast<DWORD>(HttpReadBlockSize);
      // A reset connection or a timeout fails a read; a close, even mid-body, reads as the end (the sink then
      // compares the length).
      if (!InternetReadFileExA(request, &buffers, IRF_NO_WAIT, 0)) return false;
      DWORD count = buffers.dwBufferLength;
      if (count == 0) {
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0)) return false;
        if (available == 0) return true;
        const DWORD wanted = available < HttpReadBlockSize ? available : static_cast<DWORD>(HttpReadBlockSize);
        if (!InternetReadFile(request, block.get(), wanted, &count)) return false;
        if (count == 0) return true;
      }
      if (!WithSink([&](TransferSink& sink) { return sink.Add(block.get(), count); })) return false;
    }
  }

  TransferSink& sink_;
  const std::string url_, agent_, acceptTypes_;
  const bool useCache_;
  CRITICAL_SECTION lock_;
  bool abandoned_ = false;  // under lock_
  bool ok_ = false;         // written by the thread before it ends
  LONG references_ = 2;
};

}  // namespace

WinInetHTTPGet::~WinInetHTTPGet() {
  if (window_ != nullptr) DestroyWindow(window_);
}

bool WinInetHTTPGet::Create(HINSTANCE instance) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WinInetHTTPGet::WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = EventWindowClass;
  if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  window_ = CreateWindowExA(0, EventWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window_ == nullptr) return false;
  SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  guiThread_ = GetCurrentThreadId();
  return true;
}

void WinInetHTTPGet::GetFile() {
  if (busy_ || window_ == nullptr) return;
  busy_ = true;
  auto job = std::make_unique<Job>();
  job->owner = this;
  job->sink = std::make_unique<TransferSink>(*this, [this](const std::function<void()>& h) { Deliver(h); });
  job->request = Request{URL, Agent, AcceptTypes, UseCache};
  // The target exists (empty) before anything goes to the network, also when the server is out of reach.
  job->fileReady = job->sink->Begin();
  win::Kernel thread(CreateThread(nullptr, 0, &WinInetHTTPGet::Worker, job.get(), 0, nullptr));
  if (thread) {
    job.release();  // the worker owns it now
    return;
  }
  // No thread for the transfer: it fails here and now, with its one completion event.
  job->sink->End(false);
  busy_ = false;
}

DWORD WINAPI WinInetHTTPGet::Worker(void* param) {
  std::unique_ptr<Job> job(static_cast<Job*>(param));
  job->owner->Transfer(*job->sink, job->fileReady, job->request);
  return 0;
}

void WinInetHTTPGet::Transfer(TransferSink& sink, bool fileReady, const Request& request) {
  const bool ok = fileReady && Fetch::Run(sink, request.url, request.agent, request.acceptTypes, request.useCache);
  // The completion runs on the GUI thread, so that the component is free again exactly when its handler returns.
  SendMessageA(window_, CompleteMessage, ok ? 1 : 0, reinterpret_cast<LPARAM>(&sink));
}

void WinInetHTTPGet::Deliver(const std::function<void()>& handler) {
  if (GetCurrentThreadId() == guiThread_) {
    handler();
  } else {
    SendMessageA(window_, RunHandlerMessage, 0, reinterpret_cast<LPARAM>(&handler));
  }
}

LRESULT CALLBACK WinInetHTTPGet::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<WinInetHTTPGet*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == RunHandlerMessage) {
      (*reinterpret_cast<const std::function<void()>*>(lParam))();
      return 0;
    }
    if (message == CompleteMessage) {
      reinterpret_cast<TransferSink*>(lParam)->End(wParam != 0);
      self->busy_ = false;
      return 0;
    }
  }
  return DefWindowProcA(window, message, wParam, lParam);
}
