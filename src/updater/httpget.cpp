// The shared transfer rules of THTTPGet (see httpget.h).
#include "httpget.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "strutil.h"

#ifndef NUBILON_UPDATE_SERVER_HOST
#define NUBILON_UPDATE_SERVER_HOST "updates.nubilon.example"
#endif

namespace {

constexpr std::int64_t MaxInt32 = std::numeric_limits<std::int32_t>::max();

// RFC 3986's removal of "." and ".." segments, on a path that starts with "/"; a query is left alone.
std::string RemoveDotSegments(const std::string& target) {
  std::size_t queryAt = target.find('?');
  std::string path = target.substr(0, queryAt);
  std::string query = queryAt == std::string::npos ? std::string() : target.substr(queryAt);
  std::string out;
  std::size_t at = 0;
  // Each turn starts with at on a "/" and handles the segment behind it: "/a/b/../c" grows out to
  // "/a", then "/a/b", falls back to "/a" and ends as "/a/c".
  while (at < path.size()) {
    std::size_t end = path.find('/', at + 1);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(at + 1, end - at - 1);  // without its leading "/"
    bool last = end == path.size();
    if (segment == ".") {
      // A closing "." or ".." names a folder, so the slash stays: "/a/." gives "/a/" and "/a/b/.."
      // gives "/a/".
      if (last) out += '/';
    } else if (segment == "..") {
      std::size_t cut = out.rfind('/');
      // With nothing left to take away, ".." stays at the root: "/../x" gives "/x".
      out.erase(cut == std::string::npos ? 0 : cut);
      if (last) out += '/';
    } else {
      out += '/';
      out += segment;
    }
    at = end;
  }
  if (out.empty()) out.push_back('/');  // not = "/": GCC 12 (i686) warns falsely of an overlapping copy there
  return out + query;
}

// "host", "host:port" or "[v6]:port" into to.host and to.port; false when the port is no number in 1..65535.
bool SplitAuthority(const std::string& authority, HttpAddress& to) {
  std::size_t userEnd = authority.rfind('@');
  std::string hostPort = userEnd == std::string::npos ? authority : authority.substr(userEnd + 1);
  std::size_t colon = hostPort.rfind(':');
  // A colon with a "]" behind it belongs to the IPv6 address itself: "[::1]" has no port, while in
  // "[::1]:8080" the last colon comes after the bracket. "host:" with no digits keeps port 80.
  if (colon != std::string::npos && hostPort.find(']', colon) != std::string::npos) colon = std::string::npos;
  to.port = 80;
  to.host = hostPort.substr(0, colon);
  if (colon != std::string::npos && colon + 1 < hostPort.size()) {
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < hostPort.size(); ++i) {
      char c = hostPort[i];
      // Testing the value before it grows keeps port from overflowing, however many digits follow;
      // the last digit is judged after the loop.
      if (c < '0' || c > '9' || port > 65535) return false;
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    to.port = static_cast<std::uint16_t>(port);
  }
  return !to.host.empty();
}

}  // namespace

// Expects an address without a scheme: everything before the first "/" is taken as the host as it
// stands, and "host/updates/a.zip" gives the path "/updates/a.zip".
HttpAddress SplitURL(const std::string& url) {
  std::size_t slash = url.find('/');
  if (slash == std::string::npos) return {url, 80, "/"};
  return {url.substr(0, slash), 80, url.substr(slash)};
}

// Other bytes pass unchanged, "%" included, so a path that is already escaped is not escaped
// twice.
std::string RequestTarget(const std::string& path) {
  std::string target;
  target.reserve(path.size());
  for (char c : path) {
    if (c == ' ') {
      target += "%20";
    } else if (c == '\\') {
      target += '/';
    } else if (c != '\t') {
      target += c;
    }
  }
  return target;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ResolveRedirect(const HttpAddress& from, const std::string& location, HttpAddress& to) {
  std::size_t first = location.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  std::size_t last = location.find_last_not_of(" \t");
  std::string ref = location.substr(first, last - first + 1);
  // A fragment is never sent to a server, so it goes before the rest is split.
  ref = ref.substr(0, ref.find('#'));
  if (ref.empty()) return false;
  if (ref.compare(0, 2, "//") == 0) ref = "http:" + ref;

  // A scheme is letters (and + - .) up to a ":" that comes before any "/", "?".
  std::size_t colon = ref.find(':');
  // Without a "/" or "?" the search gives npos, which is greater than any colon position. In
  // "a/b:c" the slash comes first, so that is a relative path.
  bool hasScheme = colon != std::string::npos && colon > 0 && ref.find_first_of("/?") > colon;
  for (std::size_t i = 0; hasScheme && i < colon; ++i) {
    char c = LowerChar(ref[i]);
    hasScheme = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  HttpAddress result;
  if (hasScheme) {
    if (LowerStr(ref.substr(0, colon)) != "http" || ref.compare(colon + 1, 2, "//") != 0) return false;
    std::size_t authorityAt = colon + 3;
    std::size_t pathAt = ref.find_first_of("/?", authorityAt);
    if (pathAt == std::string::npos) pathAt = ref.size();
    if (!SplitAuthority(ref.substr(authorityAt, pathAt - authorityAt), result)) return false;
    std::string path = ref.substr(pathAt);
    if (path.empty() || path[0] == '?') path = "/" + path;
    result.path = RemoveDotSegments(path);
  } else {
    result.host = from.host;
    result.port = from.port;
    if (ref[0] == '/') {
      result.path = RemoveDotSegments(ref);
    } else {
      // From "/updates/a.zip?v=1", the reference "b.zip" leads to "/updates/b.zip", while "?v=2"
      // keeps the file name and leads to "/updates/a.zip?v=2".
      std::string base = from.path.substr(0, from.path.find('?'));
      std::size_t slash = base.rfind('/');
      base = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
      result.path = RemoveDotSegments(ref[0] == '?' ? from.path.substr(0, from.path.find('?')) + ref : base + ref);
    }
  }
  // Assigned only on success: after false, to is unchanged, and from and to may be the same
  // object.
  to = result;
  return true;
}

std::string UpdateServerHost() {
  const char* env = std::getenv("NUBILON_UPDATE_SERVER_HOST");
  if (env != nullptr && *env != '\0') return env;
  return NUBILON_UPDATE_SERVER_HOST;
}

// The environment can only shorten the timeout: zero, trailing text or a value above HttpTimeoutMs
// gives HttpTimeoutMs.
std::uint32_t HttpTimeout() {
  const char* env = std::getenv("NUBILON_HTTP_TIMEOUT_MS");
  if (env == nullptr || *env == '\0') return HttpTimeoutMs;
  char* end = nullptr;
  unsigned long value = std::strtoul(env, &end, 10);
  if (*end != '\0' || value == 0 || value > HttpTimeoutMs) return HttpTimeoutMs;
  return static_cast<std::uint32_t>(value);
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TransferSink::TransferSink(THTTPGet& owner, EventDelivery deliver, MsClock clock)
    : owner_(owner), deliver_(std::move(deliver)), clock_(std::move(clock)) {}

// Without a call of End, the file is closed here but stays on disk, and no event is delivered.
TransferSink::~TransferSink() { plat::CloseFile(file_); }

bool TransferSink::Begin() {
  plat::CloseFile(file_);
  owner_.StatusCode = 0;
  maxSize_ = owner_.MaxSize > 0 ? owner_.MaxSize : 0;
  timeoutMs_ = HttpTimeout();
  // The time allowed for progress runs from here, so waiting for the first byte counts too.
  floorMarkMs_ = clock_();
  file_ = plat::CreateTruncate(owner_.FileName);
  // After false, Add refuses all data and End reports the error without removing a file.
  return file_ != plat::NoFile;
}

bool TransferSink::SetLength(std::int64_t announced) {
  // -1 stands for an unknown length; 0 is a real one, and End then accepts only an empty body.
  announced_ = announced < 0 ? -1 : announced;
  if (maxSize_ > 0 && announced_ > maxSize_) tooLarge_ = true;
  return !tooLarge_;
}

bool TransferSink::Add(const void* data, std::size_t size) {
  if (ended_ || file_ == plat::NoFile || writeFailed_ || tooLarge_) return false;
  // Compares with the room left, so no sum can overflow. With a limit of 100 and 90 bytes
  // received, a block of 11 is refused whole.
  if (maxSize_ > 0 && static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(maxSize_ - received_)) {
    tooLarge_ = true;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    constexpr std::size_t maxPiece = 1 << 20;  // any amount in, pieces that fit Write's 32-bit count
    std::size_t piece = size < maxPiece ? size : maxPiece;
    if (plat::Write(file_, p, static_cast<std::int32_t>(piece)) != static_cast<std::int32_t>(piece)) {
      writeFailed_ = true;
      return false;
    }
    received_ += static_cast<std::int64_t>(piece);
    p += piece;
    size -= piece;
  }
  std::int64_t now = clock_();
  // The mark moves only once HttpProgressFloor bytes have come since the last one, so a trickle of
  // tiny blocks does not keep Progressing true.
  if (received_ - floorMarkBytes_ >= HttpProgressFloor) {
    floorMarkBytes_ = received_;
    floorMarkMs_ = now;
  }
  if (!reportedAny_ || now - lastReportMs_ >= HttpProgressIntervalMs) ReportProgress();
  return true;
}

bool TransferSink::Progressing() const { return clock_() - floorMarkMs_ <= timeoutMs_; }

void TransferSink::ReportProgress() {
  reportedAny_ = true;
  reported_ = received_;
  // The event carries 32-bit values; beyond them the bars simply stay full.
  std::int32_t total = announced_ > 0 && announced_ <= MaxInt32 ? static_cast<std::int32_t>(announced_) : 0;
  std::int32_t readed = static_cast<std::int32_t>(received_ < MaxInt32 ? received_ : MaxInt32);
  // The lambda refers to locals of this method, so deliver_ must have run it before it returns;
  // the same holds for both events in End.
  if (owner_.OnProgress) deliver_([&] { owner_.OnProgress(&owner_, total, readed); });
  // Measured after the handler: a slow handler must not make every block an event.
  lastReportMs_ = clock_();
}

void TransferSink::End(bool transportOk) {
  // A second call does nothing, so a transfer ends in one event at most, done or error.
  if (ended_) return;
  if (received_ != reported_) ReportProgress();
  ended_ = true;
  bool opened = file_ != plat::NoFile;
  bool fileOk = opened && !writeFailed_;
  // Closed before the handlers run, since TdownloadForm renames or deletes the file from within
  // them.
  plat::CloseFile(file_);
  file_ = plat::NoFile;
  // After a broken connection or a short body, the partial file stays; only a failed write or an
  // oversized body removes it.
  if (opened && (writeFailed_ || tooLarge_)) plat::RemoveFile(owner_.FileName);
  // With 1000 bytes announced and 999 received, the transfer fails even if the transport saw no
  // error.
  bool complete = announced_ < 0 || received_ == announced_;
  std::int32_t status = static_cast<std::int32_t>(status_ > 0 && status_ < 1000 ? status_ : 0);
  if (transportOk && fileOk && !tooLarge_ && complete) {
    std::int32_t size = announced_ > 0 && announced_ <= MaxInt32 ? static_cast<std::int32_t>(announced_) : 0;
    deliver_([&] {
      // Set inside the delivery, just before the handler, which reads it for the run log.
      owner_.StatusCode = status;
      if (owner_.OnDoneFile) owner_.OnDoneFile(&owner_, owner_.FileName, size);
    });
  } else {
    deliver_([&] {
      owner_.StatusCode = status;
      if (owner_.OnError) owner_.OnError(&owner_);
    });
  }
}
