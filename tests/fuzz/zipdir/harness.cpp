// Fuzz harness of the directory reader: IsZipFile and the entry walk on an arbitrary file, compared entry by
// entry with a plain reading of the same bytes.
//
// The file is built as prefix + middle x repeat + suffix, so that a short input can stand for a directory far
// larger than 64000 bytes and reach paging mode.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "platform.h"
#include "scratch.h"
#include "unzip.h"
#include "zipdir.h"
#include "zipwrite.h"

namespace fuzz {

namespace {

constexpr std::size_t MaxFileSize = 1u << 20;

std::uint16_t Get16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
std::uint32_t Get32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return Get16(f, at) | (static_cast<std::uint32_t>(Get16(f, at + 2)) << 16);
}
std::uint64_t Get64(const std::vector<std::uint8_t>& f, std::size_t at) {
  return Get32(f, at) | (static_cast<std::uint64_t>(Get32(f, at + 4)) << 32);
}
std::int64_t Cut(std::uint64_t v) { return v > static_cast<std::uint64_t>(MaxZipSize) ? MaxZipSize : static_cast<std::int64_t>(v); }
bool Sig(const std::vector<std::uint8_t>& f, std::size_t at, std::uint8_t a, std::uint8_t b) {
  return at + 4 <= f.size() && f[at] == 'P' && f[at + 1] == 'K' && f[at + 2] == a && f[at + 3] == b;
}

struct ModelEntry {
  std::string name;
  std::uint16_t method, flags, attr;
  std::uint32_t crc, dateTime;
  std::int64_t packed, unpacked, offset;
  bool unusable = false;
};

ModelEntry EntryAt(const std::vector<std::uint8_t>& f, std::size_t at) {
  ModelEntry e;
  e.flags = Get16(f, at + 8);
  e.method = Get16(f, at + 10);
  e.dateTime = Get32(f, at + 12);
  e.crc = Get32(f, at + 16);
  e.packed = Get32(f, at + 20);
  e.unpacked = Get32(f, at + 24);
  e.offset = Get32(f, at + 42);
  e.attr = f[at + 5] == 0 ? f[at + 38] : 0;
  const std::size_t n = Get16(f, at + 28);
  // The ZIP64 field: one 64-bit value for each field at 0xFFFFFFFF, in the order uncompressed, compressed, offset.
  const std::size_t extraEnd = at + 46 + n + Get16(f, at + 30);
  for (std::size_t x = at + 46 + n; x + 4 <= extraEnd;) {
    const std::size_t length = Get16(f, x + 2);
    if (x + 4 + length > extraEnd) break;
    if (Get16(f, x) == 1) {
      std::size_t v = x + 4;
      for (std::int64_t* field : {&e.unpacked, &e.packed, &e.offset}) {
        if (*field != 0xFFFFFFFF) continue;
        if (v + 8 > x + 4 + length) break;
        *field = Cut(Get64(f, v));
        v += 8;
      }
      break;
    }
    x += 4 + length;
  }
  // The name as stored, up to a NUL. A name given in UTF-8 (flag bit 11, or a Unicode path field, version 1,
  // whose CRC-32 is that of the stored name) is the program's name for it; the conversion itself is the
  // platform's and tested there, the reader must only apply it to the right bytes.
  std::string stored;
  for (std::size_t i = 0; i < n && f[at + 46 + i] != 0; ++i) stored += static_cast<char>(f[at + 46 + i]);
  std::string name = stored;
  bool utf8 = (e.flags & 0x0800) != 0;
  std::string utf8Name = stored;
  for (std::size_t x = at + 46 + n; x + 4 <= extraEnd;) {
    const std::size_t length = Get16(f, x + 2);
    if (x + 4 + length > extraEnd) break;
    if (Get16(f, x) == 0x7075) {
      if (length >= 5 && f[x + 4] == 1 && Get32(f, x + 5) == zipwrite::Crc32(f.data() + at + 46, n)) {
        utf8 = true;
        utf8Name.clear();
        for (std::size_t i = x + 9; i < x + 4 + length && f[i] != 0; ++i) utf8Name += static_cast<char>(f[i]);
      }
      break;
    }
    x += 4 + length;
  }
  if (utf8) {
    if (utf8Name.empty()) utf8Name = stored;  // an empty field names nothing: the stored name is meant
    std::string meant;
    if (plat::NameFromUtf8(utf8Name, meant) && meant.size() <= 259) {
      name = meant;
    } else {
      e.unusable = true;
    }
  }
  for (std::size_t i = 0; i < name.size() && i < 259; ++i) e.name += name[i] == '/' ? '\\' : name[i];
  return e;
}

// The directory as its bytes say: the first result and the entries delivered.
std::int32_t Model(const std::vector<std::uint8_t>& f, std::vector<ModelEntry>& entries) {
  if (f.size() < 22) return -1;
  std::size_t eocd = f.size() - 22 + 1;
  while (eocd-- > 0) {
    if (Sig(f, eocd, 5, 6)) break;
  }
  if (eocd == static_cast<std::size_t>(-1)) return -1;
  std::int64_t dirOffset = Get32(f, eocd + 16);
  std::uint64_t count = Get16(f, eocd + 10);
  std::size_t dirEnd = eocd;
  // A ZIP64 end record, named by the locator right before the end record, replaces offset and count.
  if (eocd >= 76 && Sig(f, eocd - 20, 6, 7)) {
    const std::uint64_t at = Get64(f, eocd - 12);
    if (at <= eocd - 76 && Sig(f, at, 6, 6)) {
      count = Get64(f, at + 32);
      dirOffset = Cut(Get64(f, at + 48));
      dirEnd = at;
    }
  }
  if (dirEnd < 46 || dirOffset > static_cast<std::int64_t>(dirEnd)) return -2;
  const std::int64_t dirSize = static_cast<std::int64_t>(dirEnd) - dirOffset + 4;
  const bool paging = dirSize >= 64000;
  // Outside paging mode the entries must lie within the bytes loaded; in paging mode the reader reads on through
  // the file, and a record must fit the 64000-byte buffer.
  const std::size_t start = static_cast<std::size_t>(dirOffset);
  const std::size_t end = paging ? f.size() : std::min<std::size_t>(start + static_cast<std::size_t>(dirSize), f.size());
  std::size_t pos = start;
  for (;;) {
    const std::size_t rem = end > pos ? end - pos : 0;
    if (rem >= 4 && Sig(f, pos, 5, 6)) break;
    if (rem < 46) break;
    const std::size_t length = 46u + Get16(f, pos + 28) + Get16(f, pos + 30) + Get16(f, pos + 32);
    if (rem < length || (paging && length > 64000)) break;
    if (!Sig(f, pos, 1, 2)) break;
    entries.push_back(EntryAt(f, pos));
    pos += length;
  }
  // No entry where the directory begins: fine only for an empty directory where the end record stands.
  if (entries.empty()) return count != 0 || start != dirEnd ? -2 : 1;
  return 0;
}

bool ModelIsZip(const std::vector<std::uint8_t>& f) {
  if (f.size() >= 10 && Sig(f, 0, 3, 4)) return true;
  if (f.size() <= 2 || f[0] != 'M' || f[1] != 'Z') return false;
  // The header fields come from the first 10 bytes read; a shorter file leaves zeros there.
  std::vector<std::uint8_t> header(f.begin(), f.begin() + std::min<std::size_t>(10, f.size()));
  header.resize(10, 0);
  const std::int64_t last = Get16(header, 2), pages = Get16(header, 4);
  const std::int64_t image = last == 0 ? pages * 512 : (pages - 1) * 512 + last;
  if (image <= 0 || static_cast<std::size_t>(image) >= f.size()) return false;
  const std::size_t n = std::min<std::size_t>(10, f.size() - static_cast<std::size_t>(image));
  return (n >= 4 && Sig(f, image, 3, 4)) || (n >= 5 && Sig(f, image + 1, 3, 4));
}

std::string Describe(const ModelEntry& e) {
  return "'" + e.name + "' (" + std::to_string(e.name.size()) + " bytes" + (e.unusable ? ", unusable" : "") +
         ") method " + std::to_string(e.method) + " offset " + std::to_string(e.offset);
}

}  // namespace

std::string ZipDirHarness(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  std::size_t repeat = in.U16() % 4096;
  const std::size_t prefixLenAsked = in.U16();  // read before Left(), which it changes
  const std::size_t prefixLen = std::min(static_cast<std::size_t>(prefixLenAsked), in.Left());
  const std::uint8_t* prefix = in.Here();
  in.pos += prefixLen;
  const std::size_t middleLenAsked = in.U16();  // read before Left(), which it changes
  const std::size_t middleLen = std::min(static_cast<std::size_t>(middleLenAsked), in.Left());
  const std::uint8_t* middle = in.Here();
  in.pos += middleLen;
  std::vector<std::uint8_t> file(prefix, prefix + prefixLen);
  if (middleLen > 0) repeat = std::min(repeat, MaxFileSize / middleLen);
  for (std::size_t i = 0; i < repeat; ++i) file.insert(file.end(), middle, middle + middleLen);
  file.insert(file.end(), in.Here(), in.Here() + in.Left());

  const std::filesystem::path path = HarnessFolder("zipdir") / "dir.zip";
  WriteFile(path, file.data(), file.size());
  const std::string name = ProgramName(path);
  const int filesBefore = OpenFileCount();

  if (IsZipFile(name.c_str()) != ModelIsZip(file)) {
    return "IsZipFile gave " + std::string(ModelIsZip(file) ? "false" : "true") + " for a file of " +
           std::to_string(file.size()) + " bytes";
  }

  std::vector<ModelEntry> expected;
  const std::int32_t expectFirst = Model(file, expected);
  ZipEntryInfo info;
  std::int32_t r = ZipFindFirst(name.c_str(), info);
  if (r != expectFirst) {
    ZipFindClose(info);
    return "ZipFindFirst gave " + std::to_string(r) + ", expected " + std::to_string(expectFirst) + " (file of " +
           std::to_string(file.size()) + " bytes)";
  }
  std::size_t delivered = 0;
  if (r < 0) {
    if (info.Buf != nullptr) return "the reader did not release itself after " + std::to_string(r);
    ZipFindClose(info);
    return OpenFileCount() != filesBefore ? "a file was left open after " + std::to_string(r) : "";
  }
  while (r == ZipFound) {
    if (info.Buf == nullptr || info.BufPos > info.BufSize) return "reader state broken after an entry";
    if (std::memchr(info.Name, 0, sizeof info.Name) == nullptr || std::strchr(info.Name, '/') != nullptr) {
      return "entry name not terminated or still holding '/'";
    }
    if (delivered >= expected.size()) return "entry delivered beyond the " + std::to_string(expected.size()) + " expected";
    const ModelEntry& e = expected[delivered];
    if (e.name != info.Name || e.method != info.Method || e.flags != info.Flags || e.attr != info.Attr ||
        e.crc != info.Crc || e.dateTime != info.DateTime || e.packed != info.PackedSize ||
        e.unpacked != info.UnpackedSize || e.offset != info.LocalHeaderOffset || e.unusable != info.NameUnusable) {
      ModelEntry got{info.Name, info.Method, info.Flags, info.Attr, info.Crc, info.DateTime, info.PackedSize,
                     info.UnpackedSize, info.LocalHeaderOffset, info.NameUnusable};
      return "entry " + std::to_string(delivered) + " is " + Describe(got) + ", expected " + Describe(e);
    }
    ++delivered;
    r = ZipFindNext(info);
  }
  if (r != 1) return "the walk ended with " + std::to_string(r) + " instead of 1";
  if (delivered != expected.size()) {
    return "the walk delivered " + std::to_string(delivered) + " of " + std::to_string(expected.size()) + " entries";
  }
  if (info.Buf != nullptr) return "the reader did not release itself at the end";
  if (ZipFindNext(info) != ZipBadStructure) return "ZipFindNext after the release did not give -2";
  ZipFindClose(info);
  ZipFindClose(info);
  if (OpenFileCount() != filesBefore) return "a file was left open";
  return "";
}

}  // namespace fuzz
