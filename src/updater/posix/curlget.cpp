// THTTPGet on libcurl (see curlget.h); the transfer rules themselves are the shared ones of httpget.h.
#include "curlget.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "httpget.h"

namespace {

// One request of a download (the first one, or one after a redirect).
struct Hop {
  TransferSink* sink = nullptr;
  CURL* curl = nullptr;
  bool started = false;   // the first body bytes (or the end) of this response have been seen
  bool redirect = false;  // this response sends us elsewhere: its body is not the file's
  bool refused = false;   // the sink refused the announced length
};

std::string LocationOf(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
  return header->value;
}

long StatusOf(CURL* curl) {
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  return status;
}

// At the first body bytes or at the end of a response: a redirect's body is dropped; the final response's status
// and length go to the sink.
void StartResponse(Hop& hop) {
  if (hop.started) return;
  hop.started = true;
  long status = StatusOf(hop.curl);
  hop.redirect = IsRedirectStatus(status) && !LocationOf(hop.curl).empty();
  if (hop.redirect) return;
  hop.sink->SetStatus(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(hop.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  hop.refused = !hop.sink->SetLength(length);
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  StartResponse(hop);
  std::size_t bytes = size * count;
  if (hop.redirect) return bytes;
  if (hop.refused) return 0;
  return hop.sink->Add(data, bytes) ? bytes : 0;
}

// Called about once a second and at every block, also while connecting and while headers arrive.
int CheckProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Hop*>(user)->sink->Progressing() ? 0 : 1;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// Whether name is entry itself or lies in the domain entry.
bool InDomain(const std::string& name, const std::string& entry) {
  if (name == entry) return true;
  std::size_t cut = name.size() - entry.size();
  return name.size() > entry.size() && name[cut - 1] == '.' && name.compare(cut, entry.size(), entry) == 0;
}

// Whether a host is exempt from the proxy by NO_PROXY: "*", the host itself, or a domain it lies in.
bool ProxyExempt(const std::string& host) {
  std::string list = Environment("no_proxy");
  if (list.empty()) list = Environment("NO_PROXY");
  const std::string name = LowerAscii(host);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::size_t first = list.find_first_not_of(" \t.", at);
    std::size_t last = list.find_last_not_of(" \t", end - 1);
    if (first < end && last != std::string::npos && last >= first) {
      std::string entry = LowerAscii(list.substr(first, last - first + 1));
      if (entry == "*" || InDomain(name, entry)) return true;
    }
    at = end + 1;
  }
  return false;
}

// The proxy for plain HTTP to host, from the environment as libcurl itself reads it (http_proxy in lower case
// only, then all_proxy / ALL_PROXY; NO_PROXY exempts), or "" for none. Decided here because the request target is
// ours: through a proxy it must be the absolute form.
std::string ProxyFor(const std::string& host) {
  std::string proxy = Environment("http_proxy");
  if (proxy.empty()) proxy = Environment("all_proxy");
  if (proxy.empty()) proxy = Environment("ALL_PROXY");
  if (proxy.empty() || ProxyExempt(host)) return "";
  return proxy;
}

// The request to `at`: the target goes on the request line as RequestTarget makes it (libcurl's own URL handling
// would cut it at "#" and percent-encode bytes above 127); through an HTTP proxy with the scheme and host in front.
void SetUpRequest(CURL* curl, const HttpAddress& at) {
  std::string origin = "http://" + at.host + (at.port == 80 ? "" : ":" + std::to_string(at.port));
  std::string proxy = ProxyFor(at.host);
  bool tunnel = LowerAscii(proxy).rfind("socks", 0) == 0;  // a SOCKS proxy carries the plain request
  std::string target = (proxy.empty() || tunnel ? "" : origin) + RequestTarget(at.path);
  curl_easy_setopt(curl, CURLOPT_URL, (origin + "/").c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" also keeps libcurl from reading the environment
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, target.c_str());
}

// The whole download: the request, and each redirect up to HttpMaxRedirects. True when the final response came
// to its end without a transport failure.
bool Download(TransferSink& sink, const HttpAddress& start, const std::string& agent, const std::string& accept) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::uint32_t timeoutMs = HttpTimeout();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  // UseCache false: neither we nor a proxy on the way may answer from a cache.
  headers = curl_slist_append(headers, "Pragma: no-cache");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(HttpReadBlockSize));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckProgress);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // Redirects are followed here, not by libcurl: it would send the first request target again.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);

  bool ok = false;
  HttpAddress at = start;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    hop.sink = &sink;
    hop.curl = curl;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
    SetUpRequest(curl, at);
    CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) StartResponse(hop);  // a body-less response still has a status and a length
    if (result != CURLE_OK || hop.refused) {
      sink.SetStatus(StatusOf(curl));
      break;
    }
    if (!hop.redirect) {
      ok = true;
      break;
    }
    HttpAddress next;
    if (redirects == HttpMaxRedirects || !ResolveRedirect(at, LocationOf(curl), next)) {
      sink.SetStatus(StatusOf(curl));
      break;
    }
    at = next;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace

void CurlHTTPGet::GetFile() {
  if (busy_.exchange(true)) return;
  if (worker_.joinable()) worker_.join();
  // The target exists (empty) before anything goes to the network, also when the server is out of reach.
  auto sink = std::make_shared<TransferSink>(*this, [this](const std::function<void()>& h) { loop_.RunOnMain(h); });
  bool fileReady = sink->Begin();
  worker_ = std::thread([this, sink, fileReady, address = SplitURL(URL), agent = Agent, accept = AcceptTypes] {
    sink->End(fileReady && Download(*sink, address, agent, accept));
    busy_ = false;
  });
}

void CurlHTTPGet::Wait() {
  if (worker_.joinable()) worker_.join();
}
