// Benchmark reference only, never part of the product: the least any extractor must do for a stored entry (read its
// bytes from the archive and write them into a new file, 32 KB at a time, with no CRC and no checks), as a floor
// for the time of every contender on an archive of one large stored entry.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::uint32_t Get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Get32(const unsigned char* p) { return Get16(p) | (Get16(p + 2) << 16); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy-floor ARCHIVE OUTPUT-FOLDER\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return 2;
  const off_t size = lseek(in, 0, SEEK_END);
  // The end record (no archive comment in the corpus) and the first entry of the central directory.
  unsigned char end[22], dir[46], local[30];
  if (size < 22 || pread(in, end, sizeof end, size - 22) != sizeof end || Get32(end) != 0x06054B50u) return 2;
  if (pread(in, dir, sizeof dir, Get32(end + 16)) != sizeof dir || Get32(dir) != 0x02014B50u) return 2;
  if (Get16(dir + 10) != 0) {
    std::fprintf(stderr, "copy-floor: the first entry is not stored\n");
    return 2;
  }
  const off_t header = Get32(dir + 42);
  if (pread(in, local, sizeof local, header) != sizeof local || Get32(local) != 0x04034B50u) return 2;
  off_t from = header + 30 + Get16(local + 26) + Get16(local + 28);
  const off_t stop = from + Get32(dir + 20);

  const std::string name = std::string(argv[2]) + "/floor.out";
  const int out = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) return 2;
  std::vector<unsigned char> buffer(32768);
  off_t to = 0;
  while (from < stop) {
    const std::size_t want = stop - from < 32768 ? static_cast<std::size_t>(stop - from) : 32768;
    const ssize_t n = pread(in, buffer.data(), want, from);
    if (n <= 0 || pwrite(out, buffer.data(), static_cast<std::size_t>(n), to) != n) return 1;
    from += n;
    to += n;
  }
  close(out);
  close(in);
  return 0;
}
