// Micro-benchmark of the engine's UpdateCrc32 over hot buffers in the piece sizes the decompressors hand it.
// Build against a native-release (or win32) tree's libraries, for example (B=build/native-release):
//   g++ -std=c++20 -O2 -flto -Isrc/unzip -Isrc/platform -o /tmp/crc bench/crc.cpp
//       $B/src/unzip/libunzip.a $B/src/common/libcommon.a $B/src/platform/libplatform.a
// (for a win32 tree: i686-w64-mingw32-g++-posix with -static, and -lshell32 -luser32 at the end; run under Wine).
// Usage: crc [MB per size, default 2000]. Prints GB/s (best of five) per piece size and offset.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine.h"

namespace {

std::uint32_t Bytewise(const std::uint8_t* data, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < count; ++i) crc = CrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 2000.0;
  std::vector<std::uint8_t> buffer(32768 + 64);
  std::uint32_t seed = 12345;
  for (auto& byte : buffer) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  struct Case {
    std::int32_t size;
    std::size_t offset;
  };
  const Case cases[] = {{32768, 0}, {32768, 3}, {4096, 0}, {2048, 1}, {1024, 0}, {767, 0}, {64, 0}};
  int failures = 0;
  for (const Case& c : cases) {
    const std::uint8_t* data = buffer.data() + c.offset;
    CrcValue = 0xFFFFFFFF;
    UpdateCrc32(data, c.size);
    if (CrcValue != Bytewise(data, static_cast<std::size_t>(c.size))) {
      std::printf("size %d offset %zu: wrong CRC\n", c.size, c.offset);
      ++failures;
      continue;
    }
    const long calls = std::max(1L, static_cast<long>(megabytes * 1e6 / 5 / c.size));
    double best = 1e30;
    for (int repeat = 0; repeat < 5; ++repeat) {
      const auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < calls; ++i) UpdateCrc32(data, c.size);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count());
    }
    std::printf("size %6d offset %zu: %6.2f GB/s  (register %08x)\n", c.size, c.offset,
                static_cast<double>(calls) * c.size / best / 1e9, static_cast<unsigned>(CrcValue));
  }
  return failures == 0 ? 0 : 1;
}
