// THTTPGet on libcurl (see curlget.h); the transfer rules themselves are the shared ones of httpget.h.
#include "curlget.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "httpget.h"

namespace {

struct TransferState {
  TransferSink* sink = nullptr;
  CURL* curl = nullptr;
  bool lengthKnown = false;
  std::chrono::steady_clock::time_point lastData;
  std::chrono::milliseconds timeout{HttpTimeoutMs};
};

void TakeLength(TransferState& st) {
  if (st.lengthKnown) return;
  curl_off_t length = -1;
  if (curl_easy_getinfo(st.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  st.sink->SetLength(length);
  st.lengthKnown = true;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  TakeLength(st);
  st.lastData = std::chrono::steady_clock::now();
  std::size_t bytes = size * count;
  return st.sink->Add(data, bytes) ? bytes : 0;
}

// A stalled server would block for ever: give up when no data came for the receive timeout.
int CheckStall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& st = *static_cast<TransferState*>(user);
  return std::chrono::steady_clock::now() - st.lastData > st.timeout ? 1 : 0;
}

}  // namespace

void CurlHTTPGet::GetFile() {
  if (busy_.exchange(true)) return;
  if (worker_.joinable()) worker_.join();
  // The target exists (empty) before anything goes to the network, also when the server is out of reach.
  auto sink = std::make_shared<TransferSink>(*this, [this](const std::function<void()>& h) { loop_.RunOnMain(h); });
  bool fileReady = sink->Begin();
  worker_ = std::thread([this, sink, fileReady] {
    if (fileReady) {
      TransferState st;
      st.sink = sink.get();
      st.curl = curl_easy_init();
      bool ok = false;
      if (st.curl != nullptr) {
        HttpAddress address = SplitURL(URL);
        std::string url = "http://" + address.host + address.path;
        std::uint32_t timeoutMs = HttpTimeout();
        st.timeout = std::chrono::milliseconds(timeoutMs);
        st.lastData = std::chrono::steady_clock::now();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, ("Accept: " + AcceptTypes).c_str());
        // UseCache false: neither we nor a proxy on the way may answer from a cache.
        headers = curl_slist_append(headers, "Pragma: no-cache");
        headers = curl_slist_append(headers, "Cache-Control: no-cache");
        curl_easy_setopt(st.curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(st.curl, CURLOPT_PORT, 80L);
        curl_easy_setopt(st.curl, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(st.curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(st.curl, CURLOPT_USERAGENT, Agent.c_str());
        curl_easy_setopt(st.curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(st.curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(st.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
        curl_easy_setopt(st.curl, CURLOPT_WRITEFUNCTION, &WriteBody);
        curl_easy_setopt(st.curl, CURLOPT_WRITEDATA, &st);
        curl_easy_setopt(st.curl, CURLOPT_XFERINFOFUNCTION, &CheckStall);
        curl_easy_setopt(st.curl, CURLOPT_XFERINFODATA, &st);
        curl_easy_setopt(st.curl, CURLOPT_NOPROGRESS, 0L);
        CURLcode result = curl_easy_perform(st.curl);
        TakeLength(st);  // a body-less response still announces its length
        ok = result == CURLE_OK;
        curl_slist_free_all(headers);
        curl_easy_cleanup(st.curl);
      }
      sink->End(ok);
    } else {
      sink->End(false);
    }
    busy_ = false;
  });
}

void CurlHTTPGet::Wait() {
  if (worker_.joinable()) worker_.join();
}
