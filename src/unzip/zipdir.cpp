// Archive directory reader: recognises ZIP archives (also behind a DOS executable) and walks the central directory.
#include "zipdir.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine.h"
#include "platform.h"
#include "unzip.h"

namespace {

constexpr std::int64_t SearchWindow = 4096;
constexpr std::int32_t EndRecordSize = 22;
constexpr std::int32_t DirEntrySize = 46;
constexpr std::size_t MaxName = 259;

bool ReadDirEntry(ZipEntryInfo& info);

bool IsSignature(const std::uint8_t* p, std::uint8_t third, std::uint8_t fourth) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// Reads exactly count bytes, or fails.
bool ReadAll(plat::File f, std::uint8_t* buffer, std::int32_t count) {
  return plat::Read(f, buffer, count) == count;
}

// Position of the end record nearest the end of the file, searched backwards in overlapping windows, with its
// first 22 bytes copied to record; -1 when there is none or the file can't be read.
std::int64_t FindEndRecord(plat::File f, std::int64_t fileSize, std::uint8_t* record) {
  const std::int64_t window = fileSize > SearchWindow ? SearchWindow : fileSize;
  if (window < EndRecordSize) return -1;
  const OwnedBuffer owner(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(window) + 1)));
  std::uint8_t* const buf = owner.get();
  if (!buf) return -1;
  std::int64_t start = fileSize - window;
  std::int64_t found = -1;
  for (;;) {
    if (!plat::Seek(f, start) || !ReadAll(f, buf, static_cast<std::int32_t>(window))) break;
    for (std::int64_t i = window - EndRecordSize; i >= 0; --i) {
      if (IsSignature(buf + i, 5, 6)) {
        found = start + i;
        std::memcpy(record, buf + i, EndRecordSize);
        break;
      }
    }
    if (found >= 0 || start == 0) break;
    // Consecutive windows overlap by the length of an end record.
    start -= window - EndRecordSize;
    if (start < 0) start = 0;
  }
  return found;
}

std::int64_t ZipSize(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(MaxZipSize) ? MaxZipSize : static_cast<std::int64_t>(value);
}

// An archive too large for the end record's 32-bit fields (or written so by choice) has a ZIP64 end record, found
// through the 20-byte locator that stands right before the end record. When both are there, the directory's
// offset and its number of entries are taken from it, and the directory ends where it begins.
void ReadZip64End(plat::File f, std::int64_t endPos, std::int64_t& dirOffset, std::uint64_t& entries,
                  std::int64_t& dirEnd) {
  constexpr std::int32_t LocatorSize = 20, Zip64EndSize = 56;
  std::uint8_t locator[LocatorSize], record[Zip64EndSize];
  if (endPos < LocatorSize + Zip64EndSize || !plat::Seek(f, endPos - LocatorSize) ||
      !ReadAll(f, locator, LocatorSize) || !IsSignature(locator, 6, 7)) {
    return;
  }
  const std::uint64_t at = ZipGet64(locator + 8);
  if (at > static_cast<std::uint64_t>(endPos - LocatorSize - Zip64EndSize)) return;
  if (!plat::Seek(f, static_cast<std::int64_t>(at)) || !ReadAll(f, record, Zip64EndSize) ||
      !IsSignature(record, 6, 6)) {
    return;
  }
  entries = ZipGet64(record + 32);
  dirOffset = ZipSize(ZipGet64(record + 48));
  dirEnd = static_cast<std::int64_t>(at);
}

}  // namespace

bool IsZipFile(const char* name) {
  if (!std::strchr(name, '.')) return false;
  std::string folder = name;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  if (plat::FolderExists(folder)) return false;
  const plat::OwnedFile f(plat::OpenRead(name));
  if (!f) return false;
  std::uint8_t header[10] = {};
  const std::int32_t n = plat::Read(f.Get(), header, sizeof header);
  if (n == 10 && IsSignature(header, 3, 4)) return true;
  return n > 2 && header[0] == 'M' && header[1] == 'Z' && IsZipAfterExe(header, f.Get());
}

bool IsZipAfterExe(std::uint8_t* header, plat::File file) {
  // The DOS header gives the image size as pages of 512 bytes and the bytes used in the last page.
  const std::int64_t lastPage = ZipGet16(header + 2);
  const std::int64_t pages = ZipGet16(header + 4);
  const std::int64_t imageSize = lastPage == 0 ? pages * 512 : (pages - 1) * 512 + lastPage;
  if (!plat::Seek(file, imageSize)) return false;
  const std::int32_t n = plat::Read(file, header, 10);
  if (n < 4 || imageSize <= 0) return false;
  // A match one byte in needs five bytes actually read.
  return IsSignature(header, 3, 4) || (n >= 5 && IsSignature(header + 1, 3, 4));
}

ZipFindResult ZipFindFirst(const char* archiveName, ZipEntryInfo& info) {
  ZipFindClose(info);
  plat::OwnedFile f(plat::OpenRead(archiveName));
  if (!f) return ZipUnreadable;
  const std::int64_t fileSize = plat::Length(f.Get());
  if (fileSize <= 0) return ZipUnreadable;
  std::uint8_t end[EndRecordSize];
  const std::int64_t endPos = FindEndRecord(f.Get(), fileSize, end);
  if (endPos < 0) return ZipUnreadable;
  std::int64_t dirOffset = ZipGet32(end + 16);
  std::uint64_t entries = ZipGet16(end + 10);
  std::int64_t dirEnd = endPos;  // the record that follows the directory
  ReadZip64End(f.Get(), endPos, dirOffset, entries, dirEnd);
  // A directory said to begin after its end is not there at all (an offset 0xFFFFFFFF whose ZIP64 record is
  // missing, a damaged offset): that archive is damaged, not empty.
  if (dirEnd < DirEntrySize || dirOffset > dirEnd) return ZipBadStructure;

  // The directory and the end record's signature, which ends the iteration.
  const std::int64_t dirSize = dirEnd - dirOffset + 4;
  const bool paging = dirSize >= ZipPageSize;
  const std::int64_t size = paging ? ZipPageSize : dirSize;
  info.Buf.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size) + 1, 1)));
  if (!info.Buf) return ZipUnreadable;
  info.BufSize = static_cast<std::uint16_t>(size);
  const std::int32_t got =
      plat::Seek(f.Get(), dirOffset) ? plat::Read(f.Get(), info.Buf.get(), static_cast<std::int32_t>(size)) : -1;
  if (got < 0) {
    ZipFindClose(info);
    return ZipUnreadable;
  }
  info.BufEnd = static_cast<std::uint16_t>(got);
  if (paging) info.PageFile = std::move(f);
  info.BufPos = 0;
  info.DirOffset = dirOffset;
  // No entry where the directory should begin, though the end record counts entries or the directory should
  // take room: the directory is elsewhere, and extracting nothing would pass for success.
  ZipFindResult r = ReadDirEntry(info) ? ZipFound : ZipNoMore;
  if (r == ZipNoMore && (entries != 0 || dirOffset != dirEnd)) r = ZipBadStructure;
  if (r != ZipFound) ZipFindClose(info);
  return r;
}

ZipFindResult ZipFindNext(ZipEntryInfo& info) {
  if (!info.Buf) return ZipBadStructure;
  if (ReadDirEntry(info)) return ZipFound;
  ZipFindClose(info);
  return ZipNoMore;
}

void ZipFindClose(ZipEntryInfo& info) {
  info.Buf.reset();
  info.PageFile.Reset();
}

namespace {

constexpr std::uint16_t FlagUtf8Name = 0x0800;  // general-purpose bit 11: name (and comment) in UTF-8
constexpr std::uint16_t UnicodePathId = 0x7075;

std::string_view CutAtNul(const std::uint8_t* p, std::size_t length) {
  const std::string_view s(reinterpret_cast<const char*>(p), length);
  return s.substr(0, s.find('\0'));
}

// The data of the first extra field with this id, or false when there is none (or the fields run past their end).
bool FindExtraField(const std::uint8_t* extra, std::size_t size, std::uint16_t id, const std::uint8_t*& data,
                    std::size_t& length) {
  for (std::size_t pos = 0; pos + 4 <= size;) {
    length = ZipGet16(extra + pos + 2);
    if (pos + 4 + length > size) return false;
    data = extra + pos + 4;
    if (ZipGet16(extra + pos) == id) return true;
    pos += 4 + length;
  }
  return false;
}

// The UTF-8 name of a Unicode path extra field (version 1) that was made for this very header name: its CRC-32
// of the name field must match, or the name was changed by a tool that did not know the field, and the field is
// stale. False when there is no such field.
bool UnicodePath(const std::uint8_t* extra, std::size_t extraLength, const std::uint8_t* nameField,
                 std::size_t nameLength, std::string_view& utf8) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!FindExtraField(extra, extraLength, UnicodePathId, data, size) || size < 5 || data[0] != 1) return false;
  // nameLength comes from a 16-bit field, so it fits the count.
  if (~FoldCrc32(0xFFFFFFFFu, nameField, static_cast<std::int32_t>(nameLength)) != ZipGet32(data + 1)) return false;
  utf8 = CutAtNul(data + 5, size - 5);
  return true;
}

// Parses the entry at BufPos (topping up the buffer in paging mode): true when one was delivered, false at the
// end.
bool ReadDirEntry(ZipEntryInfo& info) {
  auto remaining = [&info] { return static_cast<std::int32_t>(info.BufEnd) - info.BufPos; };
  auto recordLength = [&info] {
    const std::uint8_t* p = info.Buf.get() + info.BufPos;
    return DirEntrySize + ZipGet16(p + 28) + ZipGet16(p + 30) + ZipGet16(p + 32);
  };

  // Paging mode: top up when the next record is not wholly in the buffer.
  if (info.PageFile && (remaining() < DirEntrySize || remaining() < recordLength())) {
    const std::int32_t keep = remaining();
    std::memmove(info.Buf.get(), info.Buf.get() + info.BufPos, static_cast<std::size_t>(keep));
    const std::int32_t got = plat::Read(info.PageFile.Get(), info.Buf.get() + keep, info.BufSize - keep);
    if (got < 0) return false;
    // A short read near the end of the file: only the bytes actually read count.
    info.BufEnd = static_cast<std::uint16_t>(keep + got);
    info.BufPos = 0;
  }

  const std::uint8_t* p = info.Buf.get() + info.BufPos;
  // The listing ends at the end record, at a record cut short by the end of the data, and at anything that is
  // no directory record.
  if (remaining() >= 4 && IsSignature(p, 5, 6)) return false;
  if (remaining() < DirEntrySize) return false;
  const std::int32_t length = recordLength();
  if (remaining() < length) return false;
  if (!IsSignature(p, 1, 2)) return false;

  // The entry's fields.
  info.Flags = ZipGet16(p + 8);
  info.Method = ZipGet16(p + 10);
  info.DateTime = ZipGet32(p + 12);
  info.Crc = ZipGet32(p + 16);
  info.PackedSize = ZipGet32(p + 20);
  info.UnpackedSize = ZipGet32(p + 24);
  info.LocalHeaderOffset = ZipGet32(p + 42);
  const auto wide = [](std::int64_t& field) { return field == 0xFFFFFFFF ? &field : nullptr; };
  std::int64_t* const unpacked = wide(info.UnpackedSize);
  std::int64_t* const packed = wide(info.PackedSize);
  std::int64_t* const offset = wide(info.LocalHeaderOffset);
  if (unpacked || packed || offset) {
    ZipReadZip64Extra(p + DirEntrySize + ZipGet16(p + 28), ZipGet16(p + 30), unpacked, packed, offset, false);
  }
  const std::uint8_t hostSystem = p[5];
  info.Attr = hostSystem == 0 ? p[38] : 0;

  // The name as it stands, cut at 259 characters or an embedded NUL, with backslashes. A name the entry gives
  // in UTF-8 is the program's name for it instead, or, when the system cannot write that name, unusable.
  const std::size_t nameLength = ZipGet16(p + 28);
  const std::string_view stored = CutAtNul(p + DirEntrySize, nameLength);
  std::string_view name = stored;
  std::string_view utf8;
  std::string meant;
  info.NameUnusable = false;
  if (UnicodePath(p + DirEntrySize + nameLength, ZipGet16(p + 30), p + DirEntrySize, nameLength, utf8) ||
      (info.Flags & FlagUtf8Name)) {
    if (utf8.empty()) utf8 = stored;
    if (plat::NameFromUtf8(std::string(utf8), meant) && meant.size() <= MaxName) {
      name = meant;
    } else {
      info.NameUnusable = true;
    }
  }
  std::size_t i = 0;
  for (; i < name.size() && i < MaxName; ++i) info.Name[i] = name[i] == '/' ? '\\' : name[i];
  info.Name[i] = '\0';

  // On to the next record.
  info.BufPos = static_cast<std::uint16_t>(info.BufPos + length);
  return true;
}

}  // namespace

void ZipReadZip64Extra(const std::uint8_t* extra, std::size_t size, std::int64_t* unpacked, std::int64_t* packed,
                       std::int64_t* offset, bool fixedSizes) {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  if (!FindExtraField(extra, size, 0x0001, data, length)) return;
  if (fixedSizes && length >= 16) {
    if (unpacked) *unpacked = ZipSize(ZipGet64(data));
    if (packed) *packed = ZipSize(ZipGet64(data + 8));
    return;
  }
  std::size_t at = 0;
  for (std::int64_t* value : {unpacked, packed, offset}) {
    if (!value) continue;
    if (at + 8 > length) return;
    *value = ZipSize(ZipGet64(data + at));
    at += 8;
  }
}
