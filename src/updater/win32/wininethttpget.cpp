// THTTPGet on WinINet: the system's own Internet settings (and proxy), one worker thread per download.
#include "wininethttpget.h"

#include <wininet.h>

#include <cstdlib>
#include <memory>
#include <string>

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

// HttpSendRequest on a thread of its own. Headers that trickle in hold that call for ever (its receive timeout
// starts again with every byte, and neither closing the handle nor a shorter timeout wakes it, as seen under
// Wine), so the worker only waits for it while the transfer makes progress, and otherwise walks away. The call
// owns one reference and the worker the other; the last one out frees it.
struct SendCall {
  HINTERNET request;
  LONG references = 2;
  BOOL result = FALSE;

  void Release() {
    if (InterlockedDecrement(&references) == 0) delete this;
  }
  static DWORD WINAPI Run(void* param) {
    auto* call = static_cast<SendCall*>(param);
    call->result = HttpSendRequestA(call->request, nullptr, 0, nullptr, 0);
    call->Release();
    return 0;
  }
};

// True when the request was sent and its response headers arrived before the sink saw the transfer stall.
bool SendWatched(HINTERNET request, const TransferSink& sink) {
  auto* call = new SendCall{request};
  win::Kernel thread(CreateThread(nullptr, 0, &SendCall::Run, call, 0, nullptr));
  if (!thread) {
    delete call;
    return false;
  }
  bool done = false;
  while (!done && sink.Progressing()) done = WaitForSingleObject(thread.Get(), WatchSliceMs) == WAIT_OBJECT_0;
  bool sent = done && call->result;
  call->Release();
  return sent;
}

// Reads the body into the sink. The read waits only for data that is there: InternetReadFile itself would wait
// for a whole block, and a trickling server could then hold it for ever between two looks at the floor.
bool ReadBody(HINTERNET request, TransferSink& sink) {
  std::unique_ptr<char[]> block(new char[HttpReadBlockSize]);
  for (;;) {
    DWORD available = 0;
    // A reset connection or a timeout fails; a close, even mid-body, reads as the end (the sink then compares
    // the length).
    if (!InternetQueryDataAvailable(request, &available, 0, 0)) return false;
    if (available == 0) return true;
    if (!sink.Progressing()) return false;
    DWORD count = 0;
    DWORD wanted = available < HttpReadBlockSize ? available : static_cast<DWORD>(HttpReadBlockSize);
    if (!InternetReadFile(request, block.get(), wanted, &count)) return false;
    if (count == 0) return true;
    if (!sink.Add(block.get(), count) || !sink.Progressing()) return false;
  }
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
  win::Internet session;
  if (fileReady) {
    session.Reset(InternetOpenA(request.agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  }
  if (session) {
    SetTimeouts(session.Get());
    // Redirects are followed here, so that the count is bounded (WinINet's own following has no limit: a
    // redirect to itself went on for ever) and both builds follow them by the same rule.
    HttpAddress at = SplitURL(request.url);
    for (int redirects = 0;; ++redirects) {
      win::Internet connection(InternetConnectA(session.Get(), at.host.c_str(), at.port, nullptr, nullptr,
                                                INTERNET_SERVICE_HTTP, 0, 0));
      if (!connection) break;
      SetTimeouts(connection.Get());
      // Without the accept-types array WinINet sends no Accept header at all on an HTTP/1.0 request.
      const char* acceptTypes[] = {request.acceptTypes.c_str(), nullptr};
      DWORD flags = INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTO_REDIRECT;
      if (!request.useCache)
        flags |= INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
      const std::string target = RequestTarget(at.path);
      win::Internet get(HttpOpenRequestA(connection.Get(), "GET", target.c_str(), "HTTP/1.0", nullptr,
                                         request.acceptTypes.empty() ? nullptr : acceptTypes, flags, 0));
      if (!get) break;
      SetTimeouts(get.Get());
      if (!SendWatched(get.Get(), sink)) break;
      const long status = StatusOf(get.Get());
      const std::string location = LocationOf(get.Get());
      if (IsRedirectStatus(status) && !location.empty()) {
        HttpAddress next;
        if (redirects == HttpMaxRedirects || !ResolveRedirect(at, location, next)) {
          sink.SetStatus(status);
          break;
        }
        at = next;
        continue;
      }
      // The status is only recorded: an error page is stored like any content.
      sink.SetStatus(status);
      if (sink.SetLength(AnnouncedLength(get.Get()))) ok = ReadBody(get.Get(), sink);
      break;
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
