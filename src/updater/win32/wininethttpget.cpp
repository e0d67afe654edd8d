// THTTPGet on WinINet: the system's own Internet settings (and proxy), one worker thread per download.
#include "wininethttpget.h"

#include <wininet.h>

#include <cstdlib>

#include "handles.h"

namespace {

constexpr char EventWindowClass[] = "NubilonHTTPGetEvents";
constexpr UINT RunHandlerMessage = WM_APP + 1;  // lParam: const std::function<void()>*
constexpr UINT CompleteMessage = WM_APP + 2;    // wParam: transport ok; lParam: TransferSink*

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

// Set on every handle of a transfer: Wine's WinINet does not pass a session's receive timeout on to its
// requests (seen: a stalled server held a read for ever), while one set on the request ends the read in time.
void SetTimeouts(HINTERNET handle) {
  DWORD ms = HttpTimeout();
  InternetSetOptionA(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms);
  InternetSetOptionA(handle, INTERNET_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
  InternetSetOptionA(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
}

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
  bool ok = false;
  if (fileReady) {
    const HttpAddress address = SplitURL(request.url);
    win::Internet session(InternetOpenA(request.agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    win::Internet connection;
    win::Internet get;
    if (session) {
      SetTimeouts(session.Get());
      connection.Reset(InternetConnectA(session.Get(), address.host.c_str(), INTERNET_DEFAULT_HTTP_PORT, nullptr,
                                        nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    }
    if (connection) {
      SetTimeouts(connection.Get());
      // Without the accept-types array WinINet sends no Accept header at all on an HTTP/1.0 request.
      const char* acceptTypes[] = {request.acceptTypes.c_str(), nullptr};
      DWORD flags = INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES;
      if (!request.useCache)
        flags |= INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
      get.Reset(HttpOpenRequestA(connection.Get(), "GET", address.path.c_str(), "HTTP/1.0", nullptr,
                                 request.acceptTypes.empty() ? nullptr : acceptTypes, flags, 0));
    }
    if (get) SetTimeouts(get.Get());
    if (get && HttpSendRequestA(get.Get(), nullptr, 0, nullptr, 0)) {
      // The status is not looked at: an error page is stored like any content.
      sink.SetLength(AnnouncedLength(get.Get()));
      char block[HttpBlockSize];
      for (;;) {
        DWORD count = 0;
        // A reset connection or a timeout fails the read; a close, even mid-body, reads as the end (the sink
        // then compares the length).
        if (!InternetReadFile(get.Get(), block, sizeof block, &count)) break;
        if (count == 0) {
          ok = true;
          break;
        }
        if (!sink.Add(block, count)) break;
      }
    }
  }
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
