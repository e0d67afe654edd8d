// Writers of the ZIP records the engine reads (all fields little-endian): local header, central directory
// entry and end record, and the CRC-32 the headers carry (bit by bit, independent of the engine's tables).
// Shared by the fuzz harnesses and the tests that build archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zipwrite {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
inline void Put32(Bytes& v, std::uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

inline std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// The fields an entry's records carry. The central entry is made by format version 2.0 on host (0: MS-DOS, so attr
// counts).
struct Record {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compSize = 0;
  std::uint32_t uncompSize = 0;
  std::uint32_t attr = 0x20;
  std::uint32_t offset = 0;  // of the local header
  std::uint32_t dateTime = 0x58216000u;
  std::uint8_t host = 0;
  std::string extra;    // extra field, in both headers
  std::string comment;  // file comment, in the central entry
};

inline void LocalHeader(Bytes& out, const Record& r) {
  Put32(out, 0x04034B50u);
  Put16(out, 20);
  Put16(out, r.flags);
  Put16(out, r.method);
  Put32(out, r.dateTime);
  Put32(out, r.crc);
  Put32(out, r.compSize);
  Put32(out, r.uncompSize);
  Put16(out, static_cast<std::uint32_t>(r.name.size()));
  Put16(out, static_cast<std::uint32_t>(r.extra.size()));
  out.insert(out.end(), r.name.begin(), r.name.end());
  out.insert(out.end(), r.extra.begin(), r.extra.end());
}

inline void CentralEntry(Bytes& out, const Record& r) {
  Put32(out, 0x02014B50u);
  Put16(out, 20u | (static_cast<std::uint32_t>(r.host) << 8));
  Put16(out, 20);
  Put16(out, r.flags);
  Put16(out, r.method);
  Put32(out, r.dateTime);
  Put32(out, r.crc);
  Put32(out, r.compSize);
  Put32(out, r.uncompSize);
  Put16(out, static_cast<std::uint32_t>(r.name.size()));
  Put16(out, static_cast<std::uint32_t>(r.extra.size()));
  Put16(out, static_cast<std::uint32_t>(r.comment.size()));
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, r.attr);
  Put32(out, r.offset);
  out.insert(out.end(), r.name.begin(), r.name.end());
  out.insert(out.end(), r.extra.begin(), r.extra.end());
  out.insert(out.end(), r.comment.begin(), r.comment.end());
}

inline void EndRecord(Bytes& out, std::uint32_t entries, std::uint32_t dirSize, std::uint32_t dirOffset,
                      const std::string& comment = std::string()) {
  Put32(out, 0x06054B50u);
  Put32(out, 0);
  Put16(out, entries);
  Put16(out, entries);
  Put32(out, dirSize);
  Put32(out, dirOffset);
  Put16(out, static_cast<std::uint32_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
}

}  // namespace zipwrite
