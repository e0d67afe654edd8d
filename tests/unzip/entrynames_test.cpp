// Tests of the names entries are written under: names meant in UTF-8 (flag bit 11, the Unicode path field), names
// without the flag as their bytes stand, and very many names in one folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform.h"
#include "testutil.h"
#include "unziptest.h"
#include "unzip.h"
#include "zipwriter.h"

namespace {

namespace fs = std::filesystem;
using unziptest::MessageLog;
using ziptest::ZipItem;
using Strings = std::vector<std::string>;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

ZipItem Stored(const std::string& name, const std::string& content, std::uint16_t flags = 0) {
  ZipItem item;
  item.name = name;
  item.data.assign(content.begin(), content.end());
  item.flags = flags;
  return item;
}

// A Unicode path extra field (version 1) for a header name: its CRC-32, then the UTF-8 name.
std::string UnicodePath(const std::string& headerName, const std::string& utf8) {
  const std::uint32_t crc = ziptest::Crc32(std::vector<std::uint8_t>(headerName.begin(), headerName.end()));
  const std::size_t size = 5 + utf8.size();
  std::string field = {'\x75', '\x70', static_cast<char>(size & 0xFF), static_cast<char>(size >> 8), '\x01'};
  for (int shift = 0; shift < 32; shift += 8) field += static_cast<char>((crc >> shift) & 0xFF);
  return field + utf8;
}

// The regular files below a folder, counted without spelling their names (which this system may not spell).
int FileCount(const fs::path& root) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// The content of a file given by its program name, or "<missing>".
std::string ContentOf(const std::string& name) {
  const plat::File f = plat::OpenRead(name);
  if (f == plat::NoFile) return "<missing>";
  char buf[256];
  const std::int32_t n = plat::Read(f, buf, sizeof buf);
  plat::CloseFile(f);
  return n < 0 ? "<unreadable>" : std::string(buf, static_cast<std::size_t>(n));
}

class NameEncoding : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_.Path() / "dest"); }
  std::string Make(const std::vector<ZipItem>& items) {
    testutil::WriteBytes(dir_.Path() / "test.zip", ziptest::BuildZip(items));
    return dir_.Name() + "test.zip";
  }
  std::string DestName() const { return dir_.Name() + "dest\\"; }
  fs::path Dest() const { return dir_.Path() / "dest"; }
  testutil::TempDir dir_;
  MessageLog log_;
};

const std::string kGreek = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1";  // Ωμέγα
const std::string kCjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";        // 日本語

// Archives that Python's zipfile and 7-Zip wrote: the umlaut name is written as itself on both builds; the Greek
// and CJK names, which Windows-1252 lacks, natively as themselves and under Windows as a write error each, with
// no file under another name.
TEST_F(NameEncoding, Utf8NamesOfPythonAnd7ZipArchivesAreTheNamesTheyMean) {
  const fs::path archives = unziptest::ArchivesDir();
  if (archives.empty()) GTEST_SKIP() << "the archives of make-archives.sh are missing";
  for (const std::string archive : {"py-utf8", "7z-utf8"}) {
    SCOPED_TRACE(archive);
    const fs::path dest = dir_.Path() / archive;
    const std::string destName = dir_.Name() + archive + "\\";
    fs::create_directory(dest);
    const std::size_t before = log_.Messages().size();
    const bool ok = UnzipArchive(unziptest::EngineName(archives / "names" / (archive + ".zip")), destName);
    const Strings messages(log_.Messages().begin() + static_cast<std::ptrdiff_t>(before), log_.Messages().end());
    EXPECT_EQ(ContentOf(destName + "umlaut\\Gr\xFC\xDF" "e.txt"), "umlaut\n");
    EXPECT_EQ(ContentOf(destName + "plain.txt"), "plain\n");
    if (kWindows) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(messages, (Strings{"Write error!", "Write error!"}));
      EXPECT_EQ(FileCount(dest), 2);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(messages, Strings{});
      EXPECT_EQ(testutil::ReadText(dest / "umlaut" / "Gr\xC3\xBC\xC3\x9F" "e.txt"), "umlaut\n");
      EXPECT_EQ(testutil::ReadText(dest / "greek" / (kGreek + ".txt")), "greek\n");
      EXPECT_EQ(testutil::ReadText(dest / "cjk" / (kCjk + ".txt")), "cjk\n");
      EXPECT_EQ(FileCount(dest), 4);
    }
  }
}

// Crafted entries: the Unicode path field counts only when its CRC-32 is that of the header name; names without
// the flag stay as their bytes stand; a name flagged as UTF-8 that is none, or whose characters have no place in
// the code page, is a write error (a fullwidth solidus must not become a separator on the way).
TEST_F(NameEncoding, TheUnicodePathFieldAndTheFlagDecideHowANameIsRead) {
  ZipItem field = Stored("alt.txt", "field");
  field.extra = UnicodePath("alt.txt", "\xC3\x84rger.txt");  // Ärger.txt
  ZipItem stale = Stored("stale.txt", "stale");
  stale.extra = UnicodePath("old.txt", "new.txt");
  const std::vector<ZipItem> items = {
      field,
      stale,
      Stored("\xE4\x80.txt", "bytes"),                              // ä€ in Windows-1252, no flag
      Stored("bad\xFF.txt", "bad", 0x800),                          // flagged, not UTF-8
      Stored("a\xEF\xBC\x8F" "b.txt", "solidus", 0x800),            // a／b.txt
      Stored("x" + kGreek + ".txt", "greek", 0x800),
      Stored("last.txt", "last", 0x800),
  };
  EXPECT_FALSE(UnzipArchive(Make(items), DestName()));
  EXPECT_EQ(ContentOf(DestName() + "\xC4rger.txt"), "field");
  EXPECT_EQ(ContentOf(DestName() + "alt.txt"), "<missing>");
  EXPECT_EQ(ContentOf(DestName() + "stale.txt"), "stale");
  EXPECT_EQ(ContentOf(DestName() + "\xE4\x80.txt"), "bytes");
  EXPECT_EQ(ContentOf(DestName() + "last.txt"), "last");
  EXPECT_FALSE(fs::exists(Dest() / "a"));
  if (kWindows) {
    EXPECT_EQ(log_.Messages(), (Strings{"Write error!", "Write error!", "Write error!"}));
    EXPECT_EQ(FileCount(Dest()), 4);
  } else {
    EXPECT_EQ(log_.Messages(), Strings{"Write error!"});
    EXPECT_EQ(testutil::ReadText(Dest() / "\xC3\x84rger.txt"), "field");
    EXPECT_EQ(testutil::ReadText(Dest() / "\xC3\xA4\xE2\x82\xAC.txt"), "bytes");
    EXPECT_EQ(testutil::ReadText(Dest() / "a\xEF\xBC\x8F" "b.txt"), "solidus");
    EXPECT_EQ(testutil::ReadText(Dest() / ("x" + kGreek + ".txt")), "greek");
    EXPECT_EQ(FileCount(Dest()), 6);
  }
}

#ifndef _WIN32
// 65,535 files in one folder, the most a plain archive holds: every one is there with its own content. (Each new
// name is looked up in its folder without regard to case; a look-up that reads the folder every time makes this
// take hours.)
TEST_F(NameEncoding, SixtyFiveThousandFilesInOneFolder) {
  constexpr int Count = 65535;
  std::vector<ZipItem> items;
  items.reserve(Count);
  char name[32];
  for (int i = 0; i < Count; ++i) {
    std::snprintf(name, sizeof name, "data/F%05d.txt", (i * 7919) % Count);
    items.push_back(Stored(name, std::to_string(i)));
  }
  EXPECT_TRUE(UnzipArchive(Make(items), DestName()));
  EXPECT_EQ(log_.Messages(), Strings{});
  EXPECT_EQ(FileCount(Dest()), Count);
  EXPECT_EQ(testutil::ReadText(Dest() / "data" / "F00000.txt"), "0");
  EXPECT_EQ(testutil::ReadText(Dest() / "data" / "F07919.txt"), "1");
  EXPECT_EQ(testutil::ReadText(Dest() / "data" / "F15838.txt"), "2");
}
#endif

}  // namespace
