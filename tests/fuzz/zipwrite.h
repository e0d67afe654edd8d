// Writers of the ZIP records the engine reads (all fields little-endian): local header, central directory
// entry and end record. Shared by the fuzz harnesses and the tests that build archives.
#pragma once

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

// The fields an entry's records carry. The central entry is made on MS-DOS (version 2.0), so attr counts.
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
  Put16(out, 0);
  out.insert(out.end(), r.name.begin(), r.name.end());
}

inline void CentralEntry(Bytes& out, const Record& r) {
  Put32(out, 0x02014B50u);
  Put16(out, 20);
  Put16(out, 20);
  Put16(out, r.flags);
  Put16(out, r.method);
  Put32(out, r.dateTime);
  Put32(out, r.crc);
  Put32(out, r.compSize);
  Put32(out, r.uncompSize);
  Put16(out, static_cast<std::uint32_t>(r.name.size()));
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, r.attr);
  Put32(out, r.offset);
  out.insert(out.end(), r.name.begin(), r.name.end());
}

inline void EndRecord(Bytes& out, std::uint32_t entries, std::uint32_t dirSize, std::uint32_t dirOffset) {
  Put32(out, 0x06054B50u);
  Put32(out, 0);
  Put16(out, entries);
  Put16(out, entries);
  Put32(out, dirSize);
  Put32(out, dirOffset);
  Put16(out, 0);
}

}  // namespace zipwrite
