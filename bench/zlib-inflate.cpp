// Benchmark peer only, never part of the product: zlib's raw inflate and crc32 over an archive's largest deflated
// entry, from memory into a 32 KB buffer, checked against the entry's CRC. Prints the loop's own time on stdout.
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

std::uint32_t Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Get32(const unsigned char* p) { return Get16(p) | (Get16(p + 2) << 16); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zlib-inflate ARCHIVE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) return 2;
  std::fseek(f, 0, SEEK_END);
  std::vector<unsigned char> zip(static_cast<std::size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const bool complete = std::fread(zip.data(), 1, zip.size(), f) == zip.size();
  std::fclose(f);
  if (!complete || zip.size() < 22) return 2;

  // The end record, then the central directory: the largest deflated entry.
  std::size_t end = zip.size() >= 22 ? zip.size() - 22 : 0;
  while (end > 0 && Get32(&zip[end]) != 0x06054B50u) --end;
  std::size_t pos = Get32(&zip[end + 16]);
  std::uint32_t bestSize = 0, bestCrc = 0, bestOffset = 0, bestPacked = 0;
  while (pos + 46 <= end && Get32(&zip[pos]) == 0x02014B50u) {
    const unsigned char* c = &zip[pos];
    if (Get16(c + 10) == 8 && Get32(c + 24) >= bestSize) {
      bestSize = Get32(c + 24);
      bestCrc = Get32(c + 16);
      bestPacked = Get32(c + 20);
      bestOffset = Get32(c + 42);
    }
    pos += 46 + Get16(c + 28) + Get16(c + 30) + Get16(c + 32);
  }
  if (bestSize == 0) {
    std::fprintf(stderr, "no deflated entry\n");
    return 1;
  }
  const unsigned char* local = &zip[bestOffset];
  const std::size_t dataStart = bestOffset + 30 + Get16(local + 26) + Get16(local + 28);

  const auto start = std::chrono::steady_clock::now();
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return 1;
  s.next_in = &zip[dataStart];
  s.avail_in = bestPacked;
  std::vector<unsigned char> window(32768);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t produced = 0;
  int rc;
  do {
    s.next_out = window.data();
    s.avail_out = static_cast<uInt>(window.size());
    rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const uInt n = static_cast<uInt>(window.size()) - s.avail_out;
    crc = crc32(crc, window.data(), n);
    produced += n;
  } while (rc != Z_STREAM_END);
  inflateEnd(&s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (rc != Z_STREAM_END || crc != bestCrc || produced != bestSize) {
    std::fprintf(stderr, "inflate failed (%d) or CRC mismatch\n", rc);
    return 1;
  }
  std::printf("%llu bytes in %.1f ms: %.0f MB/s\n", static_cast<unsigned long long>(produced), seconds * 1e3,
              static_cast<double>(produced) / (1 << 20) / seconds);
  return 0;
}
