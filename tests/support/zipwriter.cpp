// Test helper that writes ZIP archives entry by entry (see zipwriter.h).
#include "zipwriter.h"

#include "zipwrite.h"

namespace ziptest {

std::uint32_t Crc32(const std::vector<std::uint8_t>& data) { return zipwrite::Crc32(data.data(), data.size()); }

// Local headers and data grow in out while the directory entries gather in dir, which is appended
// once every offset is known.
std::vector<std::uint8_t> BuildZip(const std::vector<ZipItem>& items, const std::string& comment) {
  zipwrite::Bytes out;
  zipwrite::Bytes dir;
  for (const auto& item : items) {
    const auto& body = item.method == 0 ? item.data : item.packed;
    const std::uint32_t crc = Crc32(item.data);
    const bool zero = item.descriptor && item.zeroLocalSizes;
    zipwrite::Record r;
    r.name = item.name;
    r.flags = static_cast<std::uint16_t>(item.flags | (item.descriptor ? 8 : 0));
    r.method = item.method;
    r.dateTime = item.dosDateTime;
    r.crc = crc;
    r.compSize = static_cast<std::uint32_t>(body.size());
    r.uncompSize = static_cast<std::uint32_t>(item.data.size());
    r.attr = item.attr;
    // Taken before the local header is appended, so it points at that header. After a first stored
    // item named "a" with 3 bytes, no extra field and no descriptor, the second gets 30 + 1 + 3 =
    // 34.
    r.offset = static_cast<std::uint32_t>(out.size());
    r.host = item.host;
    r.extra = item.extra;
    r.comment = item.comment;
    zipwrite::CentralEntry(dir, r);

    zipwrite::Record local = r;
    // Only the local copy is altered; the directory entry above and the descriptor below keep the
    // true values. Zeroing wins over badLocalCrc.
    local.crc = zero ? 0 : crc + (item.badLocalCrc ? 1 : 0);
    if (zero) local.compSize = local.uncompSize = 0;
    zipwrite::LocalHeader(out, local);
    out.insert(out.end(), body.begin(), body.end());
    if (item.descriptor) {
      // The descriptor takes 16 bytes with the signature, 12 without.
      if (item.descriptorSignature) zipwrite::Put32(out, 0x08074B50);
      zipwrite::Put32(out, crc);
      zipwrite::Put32(out, r.compSize);
      zipwrite::Put32(out, r.uncompSize);
    }
  }
  // Must be read before dir is appended, while out still ends where the directory starts.
  const auto dirOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  zipwrite::EndRecord(out, static_cast<std::uint32_t>(items.size()), static_cast<std::uint32_t>(dir.size()),
                      dirOffset, comment);
  return out;
}

}  // namespace ziptest
