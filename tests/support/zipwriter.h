// Test helper that writes ZIP archives entry by entry, with control over every field the engine reads, so that
// tests can build the odd archives real tools do not make (descriptors without signature, hostile names...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ziptest {

std::uint32_t Crc32(const std::vector<std::uint8_t>& data);

struct ZipItem {
  std::string name;                  // as stored ('/' separators unless a test wants otherwise)
  std::vector<std::uint8_t> data;    // the uncompressed content (its CRC goes into the headers)
  std::vector<std::uint8_t> packed;  // the compressed bytes for a method other than 0; stored entries use data
  std::uint16_t method = 0;
  std::uint16_t flags = 0;           // bit 3 is added when descriptor is set
  std::uint32_t dosDateTime = 0x5A8C6B2D;  // 2025-04-12 13:25:26
  std::uint8_t attr = 0;             // external attributes, low byte
  std::uint8_t host = 0;             // high byte of "version made by" (0 MS-DOS, 3 Unix)
  bool descriptor = false;           // sizes and CRC follow the data
  bool descriptorSignature = true;   // the descriptor starts with 50 4B 07 08
  bool zeroLocalSizes = true;        // with a descriptor: the local header leaves sizes (and CRC) 0
  bool badLocalCrc = false;          // the local header's CRC is off by one (the directory's is right)
  std::string extra;                 // extra field, in both headers
  std::string comment;               // file comment, in the directory entry
};

// The whole archive: local headers with data, central directory, end record (with comment).
std::vector<std::uint8_t> BuildZip(const std::vector<ZipItem>& items, const std::string& comment = "");

}  // namespace ziptest
