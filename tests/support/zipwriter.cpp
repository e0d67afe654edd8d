// Test helper that writes ZIP archives entry by entry (see zipwriter.h).
#include "zipwriter.h"

namespace ziptest {

namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::uint32_t Crc32(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::vector<std::uint8_t> BuildZip(const std::vector<ZipItem>& items, const std::string& comment) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> dir;
  for (const auto& item : items) {
    const auto& body = item.method == 0 ? item.data : item.packed;
    const std::uint32_t crc = Crc32(item.data);
    const std::uint16_t flags = static_cast<std::uint16_t>(item.flags | (item.descriptor ? 8 : 0));
    const bool zero = item.descriptor && item.zeroLocalSizes;
    const auto offset = static_cast<std::uint32_t>(out.size());

    Put32(out, 0x04034B50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, item.method);
    Put32(out, item.dosDateTime);
    Put32(out, zero ? 0 : crc + (item.badLocalCrc ? 1 : 0));
    Put32(out, zero ? 0 : static_cast<std::uint32_t>(body.size()));
    Put32(out, zero ? 0 : static_cast<std::uint32_t>(item.data.size()));
    Put16(out, static_cast<std::uint32_t>(item.name.size()));
    Put16(out, static_cast<std::uint32_t>(item.extra.size()));
    out.insert(out.end(), item.name.begin(), item.name.end());
    out.insert(out.end(), item.extra.begin(), item.extra.end());
    out.insert(out.end(), body.begin(), body.end());
    if (item.descriptor) {
      if (item.descriptorSignature) Put32(out, 0x08074B50);
      Put32(out, crc);
      Put32(out, static_cast<std::uint32_t>(body.size()));
      Put32(out, static_cast<std::uint32_t>(item.data.size()));
    }

    Put32(dir, 0x02014B50);
    Put16(dir, 20u | (static_cast<std::uint32_t>(item.host) << 8));
    Put16(dir, 20);
    Put16(dir, flags);
    Put16(dir, item.method);
    Put32(dir, item.dosDateTime);
    Put32(dir, crc);
    Put32(dir, static_cast<std::uint32_t>(body.size()));
    Put32(dir, static_cast<std::uint32_t>(item.data.size()));
    Put16(dir, static_cast<std::uint32_t>(item.name.size()));
    Put16(dir, static_cast<std::uint32_t>(item.extra.size()));
    Put16(dir, static_cast<std::uint32_t>(item.comment.size()));
    Put16(dir, 0);
    Put16(dir, 0);
    Put32(dir, item.attr);
    Put32(dir, offset);
    dir.insert(dir.end(), item.name.begin(), item.name.end());
    dir.insert(dir.end(), item.extra.begin(), item.extra.end());
    dir.insert(dir.end(), item.comment.begin(), item.comment.end());
  }
  const auto dirOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(items.size()));
  Put16(out, static_cast<std::uint32_t>(items.size()));
  Put32(out, static_cast<std::uint32_t>(dir.size()));
  Put32(out, dirOffset);
  Put16(out, static_cast<std::uint32_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

}  // namespace ziptest
