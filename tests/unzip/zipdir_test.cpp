// Tests of the directory reader: recognising archives, finding the end record, entries, paging mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "unziptest.h"
#include "zipdir.h"
#include "zipwrite.h"
#include "zipwriter.h"

namespace {

namespace fs = std::filesystem;
using ziptest::ZipItem;
using Bytes = std::vector<std::uint8_t>;

// Runs the ZIP directory reader over archives built in memory, some of them damaged byte by byte,
// and written to a temporary folder. A reading starts with ZipFindFirst and goes on with
// ZipFindNext while the result is ZipFound; the ZipEntryInfo passed to both carries the state
// between calls. The result that ends it tells a finished directory (ZipNoMore) from a damaged one
// (ZipBadStructure) or a file without a usable end record (ZipUnreadable). The fixture's Names
// runs this loop and checks the release afterwards, so tests that need only names and the last
// result go through it.
ZipItem Item(const std::string& name, const std::string& content = "x") {
  ZipItem item;
  item.name = name;
  item.data = Bytes(content.begin(), content.end());
  return item;
}

class DirReader : public ::testing::Test {
 protected:
  // Folder and name are joined without a separator, so dir_.Name() has to end with one. With the
  // default name, successive calls address the same a.zip: finish reading one archive before
  // writing the next.
  std::string Write(const Bytes& bytes, const std::string& name = "a.zip") {
    testutil::WriteBytes(dir_.Path() / name, bytes);
    return dir_.Name() + name;
  }
  // Every entry name the reader delivers, and its last result.
  std::vector<std::string> Names(const std::string& archive, ZipFindResult* last = nullptr) {
    std::vector<std::string> names;
    ZipEntryInfo info;
    ZipFindResult r = ZipFindFirst(archive.c_str(), info);
    while (r == ZipFound) {
      names.push_back(info.Name);
      r = ZipFindNext(info);
    }
    EXPECT_EQ(info.Buf, nullptr);  // released itself
    // An ended reading must answer a further call with ZipBadStructure instead of touching the
    // released buffer. This also covers a ZipFindFirst that failed at once, as the loop above then
    // never ran.
    EXPECT_EQ(ZipFindNext(info), ZipBadStructure);
    // Closing twice after the reader has released its buffer checks that ZipFindClose may be
    // repeated.
    ZipFindClose(info);
    ZipFindClose(info);
    if (last) *last = r;
    return names;
  }
  testutil::TempDir dir_;
};

TEST_F(DirReader, IsZipFile) {
  // A DOS executable of 3 pages with 100 bytes in the last: its image ends at 1124.
  auto exe = [](std::size_t signatureAt, std::uint16_t lastPage = 100) {
    Bytes b(3000, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // Bytes 2 and 3 hold the bytes used in the last 512-byte page, byte 4 the page count: 2 * 512
    // + 100 = 1124. A value of 0 means that the last page is full, hence 3 * 512 = 1536 in the
    // full-page case.
    b[2] = static_cast<std::uint8_t>(lastPage);
    b[3] = static_cast<std::uint8_t>(lastPage >> 8);
    b[4] = 3;
    const Bytes sig = {'P', 'K', 3, 4};
    std::copy(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(signatureAt));
    return b;
  };
  Bytes local = ziptest::BuildZip({Item("x.txt")});
  // Nine bytes still contain the whole four-byte signature, so it is the length that must get this
  // file rejected.
  Bytes nine(local.begin(), local.begin() + 9);
  struct Case {
    const char* what;
    const char* name;
    Bytes bytes;
    bool zip;
  };
  const Case cases[] = {
      {"local header", "plain.zip", local, true},
      {"executable, signature where its image ends", "sfx.exe", exe(1124), true},
      {"executable, signature one byte later", "sfx.exe", exe(1125), true},
      {"executable, signature elsewhere", "sfx.exe", exe(1126), false},
      {"executable of full pages", "sfx.exe", exe(1536, 0), true},
      {"only 9 bytes", "short.zip", nine, false},
      {"no full stop in the name", "archive", local, false},
      {"text", "text.txt", Bytes(100, 'a'), false},
  };
  for (const auto& c : cases) {
    const std::string name = Write(c.bytes, c.name);
    EXPECT_EQ(IsZipFile(name.c_str()), c.zip) << c.what;
    // Several cases share the name sfx.exe, so each file goes before the next one is written.
    fs::remove(dir_.Path() / c.name);
  }
  fs::create_directory(dir_.Path() / "folder.zip");
  EXPECT_FALSE(IsZipFile((dir_.Name() + "folder.zip").c_str()));
  EXPECT_FALSE(IsZipFile((dir_.Name() + "folder.zip\\").c_str()));
  EXPECT_FALSE(IsZipFile((dir_.Name() + "missing.zip").c_str()));
}

TEST_F(DirReader, EntryFieldsAndNames) {
  ZipItem first = Item("dir/sub/file.txt", "hello");
  first.host = 0;
  first.attr = 0x21;
  first.extra = std::string(40, 'e');
  first.comment = "a file comment";
  first.flags = 2;
  ZipItem second = Item("unix.txt", "world!");
  second.host = 3;
  second.attr = 0x20;
  ZipItem third = Item(std::string(300, 'n'));
  const auto archive = Write(ziptest::BuildZip({first, second, third}));

  ZipEntryInfo info;
  ASSERT_EQ(ZipFindFirst(archive.c_str(), info), ZipFound);
  EXPECT_STREQ(info.Name, "dir\\sub\\file.txt");
  EXPECT_EQ(info.Attr, 0x21);
  EXPECT_EQ(info.Flags, 2);
  EXPECT_EQ(info.Method, 0);
  EXPECT_EQ(info.Crc, ziptest::Crc32(first.data));
  EXPECT_EQ(info.PackedSize, 5);
  EXPECT_EQ(info.UnpackedSize, 5);
  EXPECT_EQ(info.DateTime, first.dosDateTime);
  EXPECT_EQ(info.LocalHeaderOffset, 0);
  // The first directory record takes 46 + 16 + 40 + 14 = 116 bytes: fixed part, name, extra field,
  // comment. A step that leaves out one of the variable parts would miss the second record.
  ASSERT_EQ(ZipFindNext(info), ZipFound);  // found after the extra field and the comment
  EXPECT_STREQ(info.Name, "unix.txt");
  EXPECT_EQ(info.Attr, 0);  // not made on MS-DOS
  EXPECT_EQ(info.LocalHeaderOffset, 30 + 16 + 40 + 5);
  ASSERT_EQ(ZipFindNext(info), ZipFound);
  // The delivered name is cut to 259 characters, but the step to the next record has to count all
  // 300; otherwise the call below would not arrive at the end of the directory.
  EXPECT_EQ(std::string(info.Name), std::string(259, 'n'));
  EXPECT_EQ(ZipFindNext(info), ZipNoMore);
  EXPECT_EQ(info.Buf, nullptr);
}

TEST_F(DirReader, EndRecordSearch) {
  const Bytes plain = ziptest::BuildZip({Item("one.txt"), Item("two.txt")});
  auto withComment = [&](const std::string& comment) {
    Bytes b = plain;
    // The comment length is the last field of an end record without a comment, low byte first:
    // 5000 is 0x1388 and goes in as 88 13.
    b[b.size() - 2] = static_cast<std::uint8_t>(comment.size());
    b[b.size() - 1] = static_cast<std::uint8_t>(comment.size() >> 8);
    b.insert(b.end(), comment.begin(), comment.end());
    return b;
  };
  // An end record in the comment whose directory offset points at the first local header: the directory is not
  // where it says, so the archive is damaged.
  const std::string fake = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Case {
    const char* what;
    Bytes bytes;
    ZipFindResult first;
    std::size_t entries;
  };
  // The search runs backwards, so a complete record inside the comment is met before the real one
  // and decides the result. A signature only 20 bytes before the end leaves no room for a 22-byte
  // record and must be passed over. A lone end record is found, but its directory offset lies
  // beyond the 22-byte file, so that is a structure error and not an unreadable file.
  const Case cases[] = {
      {"comment of 5000 bytes", withComment(std::string(5000, 'c')), ZipFound, 2},
      {"comment of 22781 bytes", withComment(std::string(22781, 'c')), ZipFound, 2},
      {"end record inside the comment, 22 bytes before the end", withComment(fake), ZipBadStructure, 0},
      {"end record inside the comment, 30 bytes before the end", withComment(fake + "12345678"), ZipBadStructure, 0},
      {"signature within the last 21 bytes", withComment(std::string("PK\x05\x06", 4) + "0123456789abcdef"), ZipFound, 2},
      {"21 bytes", Bytes(plain.end() - 21, plain.end()), ZipUnreadable, 0},
      {"no end record", Bytes(plain.begin(), plain.end() - 22), ZipUnreadable, 0},
      {"empty file", Bytes(), ZipUnreadable, 0},
      {"end record at 0", Bytes(plain.end() - 22, plain.end()), ZipBadStructure, 0},
  };
  for (const auto& c : cases) {
    const auto archive = Write(c.bytes);
    ZipEntryInfo info;
    const ZipFindResult r = ZipFindFirst(archive.c_str(), info);
    EXPECT_EQ(r, c.first) << c.what;
    EXPECT_EQ(info.Buf == nullptr, r != ZipFound) << c.what;
    // After ZipFound the buffer is still held, as this reading stops at the first entry; Names
    // then opens the same archive anew.
    ZipFindClose(info);
    EXPECT_EQ(Names(archive).size(), c.entries) << c.what;
  }
}

TEST_F(DirReader, PagingModeDeliversEveryEntry) {
  // 700 records of 101 bytes: a 70700-byte directory, read through the 64000-byte buffer, one record straddling
  // its end.
  std::vector<ZipItem> items;
  std::vector<std::string> expected;
  for (int i = 0; i < 700; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "folder/entry-%04d-%s", i, std::string(37, 'p').c_str());
    items.push_back(Item(name, std::to_string(i)));
    std::string e = name;
    e[6] = '\\';
    expected.push_back(e);
  }
  // Guards the arithmetic of this test: 633 records fill 63933 bytes, so the one with index 633
  // has 67 bytes in the buffer and 34 beyond it. Another name length would move or remove that
  // straddling record.
  ASSERT_EQ(46 + items[0].name.size(), 101u);
  const auto archive = Write(ziptest::BuildZip(items, "a comment after the directory"));
  ZipFindResult last = ZipFound;
  EXPECT_EQ(Names(archive, &last), expected);
  EXPECT_EQ(last, ZipNoMore);
}

TEST_F(DirReader, PagingModeEndsAtARecordLongerThanTheBuffer) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 10; ++i) items.push_back(Item("small" + std::to_string(i)));
  ZipItem huge = Item("huge");
  // This record needs 46 + 4 + 64000 = 64050 bytes and can never fit the 64000-byte buffer. The
  // reading ends there, so the entry behind it is not delivered either.
  huge.comment = std::string(64000, 'c');
  items.push_back(huge);
  items.push_back(Item("after"));
  const auto names = Names(Write(ziptest::BuildZip(items)));
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.back(), "small9");
}

TEST_F(DirReader, DirectoryThatIsNotWhereTheEndRecordSaysIsAStructureError) {
  const Bytes good = ziptest::BuildZip({Item("one.txt"), Item("two.txt")});
  // The directory offset is the four-byte field before the two-byte comment length, hence 6 from
  // the end of an archive without a comment.
  const std::size_t offsetField = good.size() - 6;
  auto withOffset = [&](std::uint32_t offset) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[offsetField + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    return b;
  };
  // The real directory offset, for the cases that point a little off it.
  const std::uint32_t real = good[offsetField] | (good[offsetField + 1] << 8);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"far beyond the file", withOffset(0xFFFFF0u)},
      {"0xFFFFFFFF without a ZIP64 end record", withOffset(0xFFFFFFFFu)},
      {"at the first local header", withOffset(0)},
      {"a byte into the directory", withOffset(real + 1)},
  };
  for (const auto& c : cases) {
    ZipFindResult last = ZipFound;
    EXPECT_TRUE(Names(Write(c.bytes), &last).empty()) << c.what;
    EXPECT_EQ(last, ZipBadStructure) << c.what;
  }
  // An empty directory where the end record stands is an archive without entries, not a damaged one.
  Bytes empty = Bytes(46, 0);
  // The record is appended behind 46 zero bytes, so the offset 46 is its own position.
  zipwrite::EndRecord(empty, 0, 0, 46);
  ZipFindResult last = ZipFound;
  EXPECT_TRUE(Names(Write(empty), &last).empty());
  EXPECT_EQ(last, ZipNoMore);
}

}  // namespace
