// The shared transfer rules of THTTPGet (see httpget.h).
#include "httpget.h"

#include <cstdlib>
#include <limits>
#include <utility>

#ifndef NUBILON_UPDATE_SERVER_HOST
#define NUBILON_UPDATE_SERVER_HOST "updates.nubilon.example"
#endif

HttpAddress SplitURL(const std::string& url) {
  std::size_t slash = url.find('/');
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

std::string UpdateServerHost() {
  const char* env = std::getenv("NUBILON_UPDATE_SERVER_HOST");
  if (env != nullptr && *env != '\0') return env;
  return NUBILON_UPDATE_SERVER_HOST;
}

std::uint32_t HttpTimeout() {
  const char* env = std::getenv("NUBILON_HTTP_TIMEOUT_MS");
  if (env == nullptr || *env == '\0') return HttpTimeoutMs;
  char* end = nullptr;
  unsigned long value = std::strtoul(env, &end, 10);
  if (*end != '\0' || value == 0 || value > HttpTimeoutMs) return HttpTimeoutMs;
  return static_cast<std::uint32_t>(value);
}

TransferSink::TransferSink(THTTPGet& owner, EventDelivery deliver) : owner_(owner), deliver_(std::move(deliver)) {}

TransferSink::~TransferSink() { plat::CloseFile(file_); }

bool TransferSink::Begin() {
  plat::CloseFile(file_);
  file_ = plat::CreateTruncate(owner_.FileName);
  return file_ != plat::NoFile;
}

void TransferSink::SetLength(std::int64_t announced) { announced_ = announced < 0 ? -1 : announced; }

bool TransferSink::Add(const void* data, std::size_t size) {
  if (ended_ || file_ == plat::NoFile || writeFailed_) return false;
  const char* p = static_cast<const char*>(data);
  constexpr std::int64_t maxInt = std::numeric_limits<std::int32_t>::max();
  while (size > 0) {
    std::size_t block = size < HttpBlockSize ? size : HttpBlockSize;
    std::int32_t written = plat::Write(file_, p, static_cast<std::int32_t>(block));
    if (written != static_cast<std::int32_t>(block)) {
      writeFailed_ = true;
      return false;
    }
    received_ += static_cast<std::int64_t>(block);
    p += block;
    size -= block;
    // The event carries 32-bit values; beyond them the bars simply stay full.
    std::int32_t total = announced_ > 0 && announced_ <= maxInt ? static_cast<std::int32_t>(announced_) : 0;
    std::int32_t readed = static_cast<std::int32_t>(received_ < maxInt ? received_ : maxInt);
    if (owner_.OnProgress) deliver_([&] { owner_.OnProgress(&owner_, total, readed); });
  }
  return true;
}

void TransferSink::End(bool transportOk) {
  if (ended_) return;
  ended_ = true;
  bool fileOk = file_ != plat::NoFile && !writeFailed_;
  plat::CloseFile(file_);
  file_ = plat::NoFile;
  bool complete = announced_ < 0 || received_ == announced_;
  if (transportOk && fileOk && complete) {
    constexpr std::int64_t maxInt = std::numeric_limits<std::int32_t>::max();
    std::int32_t size = announced_ > 0 && announced_ <= maxInt ? static_cast<std::int32_t>(announced_) : 0;
    if (owner_.OnDoneFile) deliver_([&] { owner_.OnDoneFile(&owner_, owner_.FileName, size); });
  } else {
    if (owner_.OnError) deliver_([&] { owner_.OnError(&owner_); });
  }
}
