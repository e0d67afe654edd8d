// Unreduce: decoder for reduced entries (methods 2 to 5): follower-set coded bytes carrying escaped matches.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "engine.h"
#include "unzip.h"

namespace {

constexpr std::uint32_t ReduceWindowSize = 16384;
constexpr std::uint8_t Escape = 144;

// By compression factor 1 to 4 (index factor - 1): the bits of the escape's first byte that hold the length,
// and the shift and mask that take the distance's high part from it.
constexpr std::uint8_t ReduceLengthMask[4] = {127, 63, 31, 15};
constexpr std::uint8_t ReduceDistShift[4] = {7, 6, 5, 4};
constexpr std::uint8_t ReduceDistMask[4] = {1, 3, 7, 15};

// Index bits for a follower set of N entries (1..63): the binary digits of N - 1, at least 1.
constexpr std::array<std::uint8_t, 64> FollowerIndexBits = [] {
  std::array<std::uint8_t, 64> bits{};
  for (std::uint32_t n = 1; n < 64; ++n) {
    std::uint8_t digits = 1;
    while ((n - 1) >> digits) ++digits;
    bits[n] = digits;
  }
  return bits;
}();

using FollowerSet = std::uint16_t[64];

// Reads the 256 follower sets, last byte value first, with no alignment between them.
void LoadFollowerSets(LocalBitReader& in, std::uint8_t* FollowerCounts, FollowerSet* FollowerSets) {
  for (std::int32_t x = 255; x >= 0; --x) {
    FollowerCounts[x] = static_cast<std::uint8_t>(in.Take(6));
    for (std::uint32_t i = 0; i < FollowerCounts[x]; ++i) FollowerSets[x][i] = static_cast<std::uint16_t>(in.Take(8));
  }
}

}  // namespace

std::int32_t Unreduce(std::int32_t method) {
  if (method < 2 || method > 5) return UzMethodUnsupported;
  const std::int32_t factor = method - 1;
  InputExhausted = false;
  ResetInput();

  // Zero-filled, so an index beyond a set's count yields the byte 0. Out of memory ends the entry with
  // UzReadError: the entry cannot be read now, and the archive loop stops instead of failing entry after entry.
  const std::unique_ptr<FollowerSet[]> followerSetsOwner(new (std::nothrow) FollowerSet[256]());
  FollowerSet* const FollowerSets = followerSetsOwner.get();
  if (FollowerSets == nullptr) return UzReadError;
  std::uint8_t FollowerCounts[256];

  LocalBitReader in;
  LoadFollowerSets(in, FollowerCounts, FollowerSets);

  const std::uint32_t lengthMask = ReduceLengthMask[factor - 1];
  const std::uint32_t distShift = ReduceDistShift[factor - 1];
  const std::uint32_t distMask = ReduceDistMask[factor - 1];
  std::uint32_t w = 0;
  bool unflushed = true;
  std::uint32_t lastByte = 0;
  std::int32_t state = 0;
  std::uint32_t V = 0;
  std::uint32_t Len = 0;
  std::int64_t remaining = UncompSize;
  std::int32_t result = UzOk;

  auto flushWindow = [&]() -> bool {
    w = 0;
    unflushed = false;
    return FlushSlide(static_cast<std::uint16_t>(ReduceWindowSize));
  };
  std::uint8_t* const window = Slide;
  auto putByte = [&](std::uint8_t byte) -> bool {
    window[w++] = byte;
    --remaining;
    return w < ReduceWindowSize || flushWindow();
  };
  auto copyMatch = [&](std::uint32_t n, std::uint32_t distance) -> bool {
    remaining -= n;
    std::uint32_t d = (w - distance) & 0xFFFF;
    while (n > 0) {
      d &= ReduceWindowSize - 1;
      std::uint32_t chunk = ReduceWindowSize - (d > w ? d : w);
      if (chunk > n) chunk = n;
      n -= chunk;
      if (unflushed && w <= d) {
        std::memset(window + w, 0, chunk);  // before the start of the output: zeros
      } else {
        CopyInSlide(w, d, chunk);
      }
      w += chunk;
      d += chunk;
      if (w == ReduceWindowSize && !flushWindow()) return false;
    }
    return true;
  };

  while (remaining > 0 && !InputExhausted && !UserAborted) {
    std::uint32_t c;
    const std::uint32_t count = FollowerCounts[lastByte];
    if (count == 0 || in.Take(1) == 1) {
      c = in.Take(8);
    } else {
      c = FollowerSets[lastByte][in.Take(FollowerIndexBits[count])] & 0xFF;
    }

    bool written = true;
    switch (state) {
      case 0:
        if (c == Escape) {
          state = 1;
        } else {
          written = putByte(static_cast<std::uint8_t>(c));
        }
        break;
      case 1:
        if (c == 0) {
          written = putByte(Escape);
          state = 0;
        } else {
          V = c;
          Len = c & lengthMask;
          state = Len == lengthMask ? 2 : 3;
        }
        break;
      case 2:
        Len += c;
        state = 3;
        break;
      default:
        written = copyMatch(Len + 3, ((V >> distShift) & distMask) * 256 + c + 1);
        state = 0;
        break;
    }
    if (!written) {
      result = UzWriteError;
      break;
    }
    lastByte = c;
  }

  in.Store();
  // An abort leaves the window unwritten, as the other methods do; running out of input is left to the CRC.
  if (result == UzOk && UserAborted) result = UzAborted;
  if (result == UzOk && !FlushSlide(static_cast<std::uint16_t>(w))) result = UzWriteError;
  return result;
}
