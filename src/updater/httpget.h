// Transfer rules that every THTTPGet transport shares: address form, request line, redirects, target file,
// progress events, the no-progress floor, size limit, server and timeouts.
//
// A transport (WinINet on Windows, libcurl on POSIX, a test sink) only moves bytes: it feeds a TransferSink
// (Begin, SetLength, Add, End) and the sink turns that into exactly what the update run relies on. So every
// transport creates the target file the same way, reports progress at the same pace, announces the same lengths,
// gives up on the same stalls and decides success by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform.h"
#include "toolkit.h"

// Where a request goes. THTTPGet's URL gives host and path: everything before the first "/" is the host, the rest
// (from that "/") the path, and the port is 80. A redirect may lead to another host and port.
struct HttpAddress {
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};
// A URL without "/" has the path "/".
HttpAddress SplitURL(const std::string& url);

// The request target as it goes on the request line, from a path: bytes above 127, "#", "%", "?" and controls
// go as they are (no escaping: an archive name is sent unchanged), a blank goes as "%20", a tab is left out and a
// backslash becomes "/". That is what WinINet itself makes of a path, so both builds send the same line.
std::string RequestTarget(const std::string& path);

// Redirects are followed by both builds alike, at most this many times per download; one more is a failure.
constexpr int HttpMaxRedirects = 10;
// 301, 302, 303, 307 and 308: the statuses that send the client elsewhere with a Location.
bool IsRedirectStatus(long status);
// The address a Location (absolute "http://host[:port]/path", "//host/path", "/path" or relative to the folder
// of from's path) leads to from `from`; a fragment is dropped. False when it leads anywhere but plain HTTP, or is
// empty or malformed: such a redirect is not followed and the download fails.
bool ResolveRedirect(const HttpAddress& from, const std::string& location, HttpAddress& to);

// Host name of the update server: NUBILON_UPDATE_SERVER_HOST from the environment when set and not empty,
// otherwise the build setting of the same name.
std::string UpdateServerHost();

// Connect timeout of a transfer, and the interval of the no-progress floor below.
constexpr std::uint32_t HttpTimeoutMs = 30000;
// HttpTimeoutMs, or the value of the environment variable NUBILON_HTTP_TIMEOUT_MS (tests only, 1..HttpTimeoutMs).
std::uint32_t HttpTimeout();

// A transfer that receives fewer than this many body bytes within one HttpTimeout() has stalled and fails. A plain
// receive timeout is not enough: it starts again with every byte, so a server trickling a byte every few seconds
// (or trickling its headers) would hold the run for ever.
constexpr std::int64_t HttpProgressFloor = 1024;

// The block a transport reads at once. Large blocks keep the per-block cost (a read, a write) small against the
// network's speed; the bars do not depend on it, as progress events are paced by time (below).
constexpr std::size_t HttpReadBlockSize = 64 * 1024;

// OnProgress comes at most once per this many ms (the first bytes and the last ones are always reported): each
// event is a round trip to the GUI thread with the worker waiting, and one per block would make the updater, not
// the server, set the download's speed.
constexpr std::int64_t HttpProgressIntervalMs = 50;

// Runs a handler on the GUI thread and returns once it has returned. The worker thread calls it; a test or a
// transport that already runs on the GUI thread may simply call the function.
using EventDelivery = std::function<void(const std::function<void()>& handler)>;

// A monotonic clock in milliseconds; tests pass their own.
using MsClock = std::function<std::int64_t()>;
std::int64_t SteadyMs();

// One download into owner.FileName. Owned by the transport for one transfer; Begin runs on the GUI thread, the
// other calls on one thread at a time (the worker, or the GUI thread once the worker has handed over). Events go
// to owner's handlers through deliver.
class TransferSink {
 public:
  TransferSink(THTTPGet& owner, EventDelivery deliver, MsClock clock = &SteadyMs);
  ~TransferSink();
  TransferSink(const TransferSink&) = delete;
  TransferSink& operator=(const TransferSink&) = delete;

  // Creates or empties the target file and takes owner's MaxSize; sets owner's StatusCode to 0. Call it before
  // anything goes to the network. False when the file cannot be created: the transport then skips the network
  // and calls End(false) at once.
  bool Begin();
  // The status line's code of the response that ends up answering (after redirects); kept for StatusCode.
  void SetStatus(long status) { status_ = status; }
  // The length the final response announces (Content-Length), or a negative value when it announces none.
  // Values that do not fit the event's 32-bit TotalSize are passed on as 0, like an unknown length. False when
  // the length is above MaxSize: stop the transfer, it fails.
  bool SetLength(std::int64_t announced);
  // Body bytes as they arrive, in any amount: written at once, reported by OnProgress at the pace above. False
  // when the file could not be written or the body would grow beyond MaxSize: stop the transfer.
  bool Add(const void* data, std::size_t size);
  // False once fewer than HttpProgressFloor body bytes arrived within the last HttpTimeout() (counted from
  // Begin, then from each time the floor was reached): stop the transfer, it fails.
  bool Progressing() const;
  // The transfer is over; transportOk says whether the transport saw no failure. Reports the last bytes not yet
  // reported, closes the file, and removes it when it took bytes beyond MaxSize or could not be written (a full
  // disk would otherwise stay full for every later line). Then delivers exactly one completion event: OnDoneFile
  // when the transport succeeded, the file took every byte and the body is as long as announced (a connection
  // closed mid-body often looks like a normal end), OnError otherwise; owner's StatusCode is set before either
  // handler runs. Further calls do nothing.
  void End(bool transportOk);

  std::int64_t Received() const { return received_; }

 private:
  void ReportProgress();

  THTTPGet& owner_;
  EventDelivery deliver_;
  MsClock clock_;
  plat::File file_ = plat::NoFile;
  std::int64_t maxSize_ = 0;
  std::int64_t timeoutMs_ = HttpTimeoutMs;
  std::int64_t announced_ = -1;
  std::int64_t received_ = 0;
  std::int64_t reported_ = 0;       // Readed of the last OnProgress
  std::int64_t lastReportMs_ = 0;
  bool reportedAny_ = false;
  std::int64_t floorMarkBytes_ = 0;  // where the no-progress floor was last reached, and when
  std::int64_t floorMarkMs_ = 0;
  long status_ = 0;
  bool writeFailed_ = false;
  bool tooLarge_ = false;
  bool ended_ = false;
};
