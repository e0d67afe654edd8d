// Tests of ZIP64 archives built by hand: the ZIP64 end record and its locator, the 0x0001 extra field of central
// entries and local headers, 64-bit sizes and offsets, and (natively) an entry of more than 4 GB.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "unziptest.h"
#include "unzip.h"
#include "zipdir.h"
#include "zipwrite.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using zipwrite::Put16;
using zipwrite::Put32;

void Put64(Bytes& v, std::uint64_t x) {
  Put32(v, static_cast<std::uint32_t>(x));
  Put32(v, static_cast<std::uint32_t>(x >> 32));
}

// The 0x0001 extra field with the given 64-bit values.
std::string Zip64Extra(const std::vector<std::uint64_t>& values) {
  Bytes b;
  Put16(b, 1);
  Put16(b, static_cast<std::uint32_t>(8 * values.size()));
  for (std::uint64_t v : values) Put64(b, v);
  return std::string(b.begin(), b.end());
}

// The ZIP64 end record at out's end (out itself starting at base in the file), its locator and a classic end
// record whose fields all say "see ZIP64".
void Zip64End(Bytes& out, std::uint64_t entries, std::uint64_t dirSize, std::uint64_t dirOffset,
              std::uint64_t base = 0) {
  const std::uint64_t at = base + out.size();
  Put32(out, 0x06064B50u);
  Put64(out, 44);
  Put16(out, 45);
  Put16(out, 45);
  Put32(out, 0);
  Put32(out, 0);
  Put64(out, entries);
  Put64(out, entries);
  Put64(out, dirSize);
  Put64(out, dirOffset);
  Put32(out, 0x07064B50u);
  Put32(out, 0);
  Put64(out, at);
  Put32(out, 1);
  Put32(out, 0x06054B50u);
  Put32(out, 0);
  Put16(out, 0xFFFF);
  Put16(out, 0xFFFF);
  Put32(out, 0xFFFFFFFFu);
  Put32(out, 0xFFFFFFFFu);
  Put16(out, 0);
}

struct Entry {
  std::string name, content;
};

// Stored entries whose every size and offset stands in ZIP64 extra fields, with ZIP64 end records.
Bytes Zip64Archive(const std::vector<Entry>& entries) {
  Bytes out, dir;
  for (const Entry& e : entries) {
    zipwrite::Record r;
    r.name = e.name;
    r.crc = zipwrite::Crc32(reinterpret_cast<const std::uint8_t*>(e.content.data()), e.content.size());
    r.compSize = r.uncompSize = 0xFFFFFFFFu;
    const std::uint64_t size = e.content.size(), offset = out.size();
    r.offset = 0xFFFFFFFFu;
    r.extra = Zip64Extra({size, size});
    zipwrite::LocalHeader(out, r);
    out.insert(out.end(), e.content.begin(), e.content.end());
    r.extra = Zip64Extra({size, size, offset});
    zipwrite::CentralEntry(dir, r);
  }
  const std::uint64_t dirOffset = out.size();
  out.insert(out.end(), dir.begin(), dir.end());
  Zip64End(out, entries.size(), dir.size(), dirOffset);
  return out;
}

class Zip64 : public ::testing::Test {
 protected:
  std::string Write(const Bytes& bytes, const std::string& name = "z64.zip") {
    testutil::WriteBytes(dir_.Path() / name, bytes);
    return dir_.Name() + name;
  }
  testutil::TempDir dir_;
};

TEST_F(Zip64, EndRecordAndExtraFieldsLeadToTheEntries) {
  const auto archive = Write(Zip64Archive({{"one.txt", "first entry\n"}, {"sub/two.txt", "second\n"}}));
  ZipEntryInfo info;
  ASSERT_EQ(ZipFindFirst(archive.c_str(), info), ZipFound);
  EXPECT_EQ(std::string(info.Name), "one.txt");
  EXPECT_EQ(info.LocalHeaderOffset, 0);
  EXPECT_EQ(info.PackedSize, 12);
  EXPECT_EQ(info.UnpackedSize, 12);
  ASSERT_EQ(ZipFindNext(info), ZipFound);
  EXPECT_EQ(std::string(info.Name), "sub\\two.txt");
  EXPECT_EQ(info.LocalHeaderOffset, 30 + 7 + 20 + 12);
  EXPECT_EQ(ZipFindNext(info), ZipNoMore);

  fs::create_directory(dir_.Path() / "dest");
  unziptest::MessageLog log;
  EXPECT_TRUE(UnzipArchive(archive, dir_.Name() + "dest\\"));
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_EQ(testutil::ReadText(dir_.Path() / "dest" / "one.txt"), "first entry\n");
  EXPECT_EQ(testutil::ReadText(dir_.Path() / "dest" / "sub" / "two.txt"), "second\n");
}

TEST_F(Zip64, ValuesBeyondFourGigabytesAreDelivered) {
  // Only the fields at 0xFFFFFFFF stand in the extra field, in their fixed order.
  struct Case {
    const char* what;
    std::uint32_t packed, unpacked, offset;
    std::vector<std::uint64_t> extra;
    std::int64_t wantPacked, wantUnpacked, wantOffset;
  };
  const std::uint64_t G = 1ull << 30;
  const Case cases[] = {
      {"all three", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, {5 * G, 9 * G / 2, 6 * G}, 9 * G / 2, 5 * G, 6 * G},
      {"offset only", 10, 20, 0xFFFFFFFFu, {7 * G}, 10, 20, 7 * G},
      {"uncompressed only", 3000, 0xFFFFFFFFu, 40, {5 * G}, 3000, 5 * G, 40},
      {"extra field too short", 10, 20, 0xFFFFFFFFu, {}, 10, 20, 0xFFFFFFFFll},
  };
  for (const auto& c : cases) {
    zipwrite::Record r;
    r.name = "big.bin";
    r.compSize = c.packed;
    r.uncompSize = c.unpacked;
    r.offset = c.offset;
    r.extra = std::string("\x0A\x00\x04\x00" "abcd", 8) + (c.extra.empty() ? std::string() : Zip64Extra(c.extra));
    Bytes out(60, 0), dir;
    zipwrite::CentralEntry(dir, r);
    out.insert(out.end(), dir.begin(), dir.end());
    zipwrite::EndRecord(out, 1, static_cast<std::uint32_t>(dir.size()), 60);
    const auto archive = Write(out);
    ZipEntryInfo info;
    ASSERT_EQ(ZipFindFirst(archive.c_str(), info), ZipFound) << c.what;
    EXPECT_EQ(info.PackedSize, c.wantPacked) << c.what;
    EXPECT_EQ(info.UnpackedSize, c.wantUnpacked) << c.what;
    EXPECT_EQ(info.LocalHeaderOffset, c.wantOffset) << c.what;
    ZipFindClose(info);
  }
}

TEST_F(Zip64, EndRecordThatPointsNowhereIsADamagedArchive) {
  Bytes good = Zip64Archive({{"one.txt", "first entry\n"}});
  // The locator's offset of the ZIP64 end record: 20 + 22 bytes before the end, 8 bytes in.
  Bytes badLocator = good;
  badLocator[badLocator.size() - 22 - 20 + 8] ^= 0x01;
  Bytes badDirOffset = good;
  badDirOffset[badDirOffset.size() - 22 - 20 - 56 + 48] ^= 0x40;
  for (const Bytes& bytes : {badLocator, badDirOffset}) {
    const auto archive = Write(bytes);
    fs::remove_all(dir_.Path() / "dest");
    fs::create_directory(dir_.Path() / "dest");
    unziptest::MessageLog log;
    EXPECT_FALSE(UnzipArchive(archive, dir_.Name() + "dest\\"));
    EXPECT_EQ(log.Messages(), Strings{"Error in Zip file structure!"});
    EXPECT_TRUE(fs::is_empty(dir_.Path() / "dest"));
  }
}

// The CRC-32 of count zero bytes, by squaring the operator of one zero byte (so that gigabytes cost microseconds).
std::uint32_t CrcOfZeros(std::uint64_t count) {
  auto times = [](const std::uint32_t* matrix, std::uint32_t vector) {
    std::uint32_t sum = 0;
    for (int i = 0; vector; ++i, vector >>= 1)
      if (vector & 1) sum ^= matrix[i];
    return sum;
  };
  auto square = [&](std::uint32_t* to, const std::uint32_t* from) {
    for (int i = 0; i < 32; ++i) to[i] = times(from, from[i]);
  };
  std::uint32_t a[32], b[32];
  a[0] = 0xEDB88320u;  // one zero bit: column i is what bit i of the register becomes
  for (int i = 1; i < 32; ++i) a[i] = 1u << (i - 1);
  square(b, a);
  square(a, b);
  square(b, a);  // b: one zero byte
  std::uint32_t* op = b;
  std::uint32_t* spare = a;
  std::uint32_t reg = 0xFFFFFFFFu;
  for (; count; count >>= 1) {
    if (count & 1) reg = times(op, reg);
    square(spare, op);
    std::swap(op, spare);
  }
  return ~reg;
}

TEST(Zip64Crc, ZerosHelperAgreesWithTheBitwiseDefinition) {
  for (std::size_t n : {0u, 1u, 7u, 1000u, 65537u}) {
    const Bytes zeros(n, 0);
    EXPECT_EQ(CrcOfZeros(n), zipwrite::Crc32(zeros.data(), n)) << n;
  }
}

// Minutes in the sanitised build: run as a test of its own (tests/unzip/CMakeLists.txt), with its own timeout.
using Zip64Huge = Zip64;

TEST_F(Zip64Huge, StoredEntryOfMoreThanFourGigabytesIsTestedWhole) {
#if defined(_WIN32)
  GTEST_SKIP() << "4 GB through the CRC under Wine: natively only";
#else
  // A sparse archive: its data are a hole of zeros the file system does not store. The entry is tested (decoded
  // and checked, nothing written), which goes through every 64-bit size of the engine.
  const std::uint64_t size = (4ull << 30) + 4096;
  const fs::path path = dir_.Path() / "huge.zip";
  zipwrite::Record r;
  r.name = "huge.bin";
  r.crc = CrcOfZeros(size);
  r.compSize = r.uncompSize = 0xFFFFFFFFu;
  r.extra = Zip64Extra({size, size});
  Bytes head;
  zipwrite::LocalHeader(head, r);
  testutil::WriteBytes(path, head);
  fs::resize_file(path, head.size() + size);
  Bytes tail;
  r.offset = 0;
  r.extra = Zip64Extra({size, size});
  zipwrite::CentralEntry(tail, r);
  const std::uint64_t dirSize = tail.size();
  Zip64End(tail, 1, dirSize, head.size() + size, head.size() + size);
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  }
  const std::string archive = dir_.Name() + "huge.zip";
  ZipEntryInfo info;
  ASSERT_EQ(ZipFindFirst(archive.c_str(), info), ZipFound);
  EXPECT_EQ(info.UnpackedSize, static_cast<std::int64_t>(size));
  ZipFindClose(info);
  unziptest::MessageLog log;
  static std::int32_t result;
  result = -100;
  EXPECT_TRUE(TestArchive(archive, [](const ArchiveEntry&, std::int32_t r) { result = r; }));
  EXPECT_EQ(result, UzOk);
  EXPECT_TRUE(log.Messages().empty());
#endif
}

}  // namespace
