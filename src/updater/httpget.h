// Transfer rules that every THTTPGet transport shares: address form, target file, blocks, events, server, timeouts.
//
// A transport (WinINet on Windows, libcurl on POSIX, a test sink) only moves bytes: it feeds a TransferSink
// (Begin, SetLength, Add, End) and the sink turns that into exactly what the update run relies on. So every
// transport creates the target file the same way, cuts data into the same blocks, announces the same lengths and
// decides success by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform.h"
#include "toolkit.h"

// The two halves of THTTPGet's URL: everything before the first "/" is the host, the rest (from that "/") the
// path. A URL without "/" has the path "/".
struct HttpAddress {
  std::string host;
  std::string path;
};
HttpAddress SplitURL(const std::string& url);

// Host name of the update server: NUBILON_UPDATE_SERVER_HOST from the environment when set and not empty,
// otherwise the build setting of the same name.
std::string UpdateServerHost();

// Connect and receive timeout of a transfer. Without one a stalled server would hold the run for ever.
constexpr std::uint32_t HttpTimeoutMs = 30000;
// HttpTimeoutMs, or the value of the environment variable NUBILON_HTTP_TIMEOUT_MS (tests only, 1..HttpTimeoutMs).
std::uint32_t HttpTimeout();

// The largest block a transport hands on at once; each block is written and followed by OnProgress.
constexpr std::size_t HttpBlockSize = 1025;

// Runs a handler on the GUI thread and returns once it has returned. The worker thread calls it; a test or a
// transport that already runs on the GUI thread may simply call the function.
using EventDelivery = std::function<void(const std::function<void()>& handler)>;

// One download into owner.FileName. Owned by the transport for one transfer; every call but Begin comes from the
// worker thread. Events go to owner's handlers through deliver.
class TransferSink {
 public:
  TransferSink(THTTPGet& owner, EventDelivery deliver);
  ~TransferSink();
  TransferSink(const TransferSink&) = delete;
  TransferSink& operator=(const TransferSink&) = delete;

  // Creates or empties the target file; call it before anything goes to the network. False when the file cannot
  // be created: the transport then skips the network and calls End(false) at once.
  bool Begin();
  // The length the response announces (Content-Length), or a negative value when it announces none. Values that
  // do not fit the event's 32-bit TotalSize are passed on as 0, like an unknown length.
  void SetLength(std::int64_t announced);
  // Body bytes as they arrive, in any amount. False when the file could not be written: stop the transfer.
  bool Add(const void* data, std::size_t size);
  // The transfer is over; transportOk says whether the transport saw no failure. Closes the file, then delivers
  // exactly one completion event: OnDoneFile when the transport succeeded, the file took every byte and the body
  // is as long as announced (a connection closed mid-body often looks like a normal end), OnError otherwise.
  // Further calls do nothing.
  void End(bool transportOk);

  std::int64_t Received() const { return received_; }

 private:
  THTTPGet& owner_;
  EventDelivery deliver_;
  plat::File file_ = plat::NoFile;
  std::int64_t announced_ = -1;
  std::int64_t received_ = 0;
  bool writeFailed_ = false;
  bool ended_ = false;
};
