// Tests of the extraction driver on crafted archives: results and messages, names, descriptors, replacing files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "deflatewriter.h"
#include "engine.h"
#include "extract.h"
#include "testutil.h"
#include "unziptest.h"
#include "unzip.h"
#include "zipdir.h"
#include "zipwrite.h"
#include "zipwriter.h"

namespace {

namespace fs = std::filesystem;
using unziptest::MessageLog;
using ziptest::ZipItem;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

ZipItem Stored(const std::string& name, const std::string& content) {
  ZipItem item;
  item.name = name;
  item.data = Text(content);
  return item;
}

// A deflated entry: one fixed block of literals.
ZipItem Deflated(const std::string& name, const std::string& content) {
  // The literals stand for themselves, so no match is ever coded. packed receives the finished
  // stream and data keeps the plain bytes, which the tests later compare with the extracted file.
  deflatetest::DeflateWriter w;
  w.BeginFixed(true);
  for (char c : content) w.Literal(static_cast<std::uint8_t>(c));
  w.EndOfBlock();
  ZipItem item;
  item.name = name;
  item.data = Text(content);
  item.packed = w.bits.Data();
  item.method = 8;
  return item;
}

// An archive in a temporary folder and a destination folder beside it.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir_.Path() / "dest"); }
  // Every call writes to the same file name unless told otherwise, so a second archive replaces
  // the first one. The returned name is built from dir_.Name(), the spelling the engine takes,
  // while the tests themselves reach the files through dir_.Path().
  std::string Make(const std::vector<ZipItem>& items, const std::string& name = "test.zip") {
    testutil::WriteBytes(dir_.Path() / name, ziptest::BuildZip(items));
    return dir_.Name() + name;
  }
  // The destination ends in a backslash because entry names are joined straight onto it.
  // OutputNameOverTheLimitIsAWriteError relies on that when it counts characters.
  bool Extract(const std::string& archive) { return UnzipArchive(archive, dir_.Name() + "dest\\"); }
  fs::path Dest() const { return dir_.Path() / "dest"; }
  std::string DestFile(const std::string& rel) const { return testutil::ReadText(Dest() / rel); }
  bool Exists(const std::string& rel) const { return fs::exists(Dest() / rel); }
  // Everything in the destination folder (so leftovers such as temporaries show up).
  Strings Listing() const {
    Strings names;
    // Folders are listed as well as files, with forward slashes and in sorted order. Expected
    // lists must therefore be sorted and must name each folder on the way: "sub/z.txt" brings
    // "sub" with it.
    for (const auto& [name, content] : unziptest::ReadTree(Dest())) names.push_back(name);
    return names;
  }
  testutil::TempDir dir_;
  MessageLog log_;
};

// The method matters only for UzMethodUnsupported: 1, 7 and 8 give a format name, while 9 and 12
// give the bare number. UzOk maps to an empty text.
TEST(EntryMessage, TextsOfEveryResult) {
  struct Case {
    std::int32_t result;
    std::uint16_t method;
    const char* text;
  };
  const Case cases[] = {
      {UzOk, 8, ""},
      {UzBusy, 8, "DLL already in use, try later or use pkunzip!"},
      {UzCrcError, 8, "CRC-Error!"},
      {UzWriteError, 8, "Write error!"},
      {UzReadError, 8, "Read error!"},
      {UzStructError, 8, "Error in Zip file structure!"},
      {UzAborted, 8, "Aborted by user!"},
      {UzMethodUnsupported, 7, "Format tokenized not supported!"},
      {UzMethodUnsupported, 1, "Format shrunk not supported!"},
      {UzMethodUnsupported, 8, "Format deflated not supported!"},
      {UzMethodUnsupported, 9, "Unknown pack method 9!"},
      {UzMethodUnsupported, 12, "Unknown pack method 12!"},
      {UzEncrypted, 0, "File encrypted, skipped!"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryMessage(c.result, c.method), c.text) << c.result;
}

// Four entries in the middle fail for different reasons, and each costs one message, in archive
// order. None of them ends the loop, so the last entry still arrives, yet one failed entry is
// enough to make the whole call return false.
TEST_F(Extraction, SkippedEntriesAreReportedAndTheRestIsExtracted) {
  ZipItem encrypted = Stored("enc.txt", "secret");
  // Bit 0 of the general purpose flags marks an encrypted entry. The content itself stays plain,
  // so it is the flag alone that gets the entry skipped.
  encrypted.flags = 1;
  ZipItem tokenized = Stored("tok.bin", "xx");
  tokenized.method = 7;
  ZipItem method12 = Stored("m12.bin", "yy");
  method12.method = 12;
  ZipItem badCrc = Deflated("bad.txt", "damaged content");
  badCrc.badLocalCrc = true;
  const auto archive = Make({Stored("a.txt", "first"), encrypted, tokenized, method12, badCrc,
                             Deflated("sub/z.txt", "last entry")});
  EXPECT_FALSE(Extract(archive));
  EXPECT_EQ(log_.Messages(), (Strings{"File encrypted, skipped!", "Format tokenized not supported!",
                                      "Unknown pack method 12!", "CRC-Error!"}));
  EXPECT_EQ(Listing(), (Strings{"a.txt", "sub", "sub/z.txt"}));
  EXPECT_EQ(DestFile("a.txt"), "first");
  EXPECT_EQ(DestFile("sub/z.txt"), "last entry");
}

// Besides plain "..", absolute paths and drive letters, the list holds names such as "a/.. /x" and
// ". . ./x". Windows drops trailing dots and spaces from a path component, so these could turn
// into a parent folder there, and they are refused on each platform alike. Unlike a CRC error,
// such a name ends the archive: before.txt is there, after.txt is not.
TEST_F(Extraction, NamesLeadingOutOfTheDestinationStopTheArchive) {
  const char* hostile[] = {"../x.dll", "a/../../x.dll", "..", "/abs.txt", "\\abs.txt", "C:/x.txt",
                           "c:x.txt",  "a/. ./x.txt",   "a/.../x.txt", ". . ./x", "a/.. /x"};
  for (const char* name : hostile) {
    fs::remove_all(Dest());
    fs::create_directory(Dest());
    // Each name gets a log of its own, so the comparison below sees the messages of this archive
    // alone.
    MessageLog log;
    const auto archive = Make({Stored("before.txt", "1"), Stored(name, "evil"), Stored("after.txt", "2")});
    EXPECT_FALSE(Extract(archive)) << name;
    EXPECT_EQ(log.Messages(), (Strings{"Error in Zip file structure!", "Unzipping aborted!"})) << name;
    EXPECT_EQ(Listing(), (Strings{"before.txt"})) << name;
    // Nothing beside the destination either.
    Strings around;
    // A name like "../x.dll" would land here, next to "dest". Only the destination folder and the
    // archive itself may be found.
    for (const auto& e : fs::directory_iterator(dir_.Path())) around.push_back(e.path().filename().string());
    std::sort(around.begin(), around.end());
    EXPECT_EQ(around, (Strings{"dest", "test.zip"})) << name;
  }
}

// Two dots count as a parent folder only when they make up the whole component, so "a..b.txt" and
// "..data" are ordinary names. A single dot component is dropped: "x/./y.txt" arrives as x/y.txt.
TEST_F(Extraction, NamesWithDotsThatStayInsideAreExtracted) {
  const auto archive = Make({Stored("a..b.txt", "1"), Stored(".hidden", "2"), Stored("x/./y.txt", "3"),
                             Stored("..data/z.txt", "4")});
  EXPECT_TRUE(Extract(archive));
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_EQ(DestFile("a..b.txt"), "1");
  EXPECT_EQ(DestFile(".hidden"), "2");
  EXPECT_EQ(DestFile("x/y.txt"), "3");
  EXPECT_EQ(DestFile("..data/z.txt"), "4");
}

// Runs the eight combinations of method, signature and local sizes in one archive. A descriptor
// read with the wrong length would also upset what follows, and the entries differ in length and
// in their last digit so that mixed-up contents show.
TEST_F(Extraction, DataDescriptorsWithAndWithoutSignature) {
  std::vector<ZipItem> items;
  int n = 0;
  for (bool deflated : {false, true})
    for (bool signature : {false, true})
      for (bool zero : {false, true}) {
        // Lengths run from 3001 bytes for entry 0 to 7901 for entry 7, all beyond one 2048-byte
        // refill. Entry 5, for instance, is deflated, has no signature and has zero local sizes.
        const std::string content = std::string(3000 + n * 700, 'x') + std::to_string(n);
        const std::string name = std::string("e") + std::to_string(n) + ".txt";
        ZipItem item = deflated ? Deflated(name, content) : Stored(name, content);
        item.descriptor = true;
        item.descriptorSignature = signature;
        item.zeroLocalSizes = zero;
        items.push_back(item);
        ++n;
      }
  EXPECT_TRUE(Extract(Make(items)));
  EXPECT_TRUE(log_.Messages().empty());
  for (const auto& item : items) {
    EXPECT_EQ(DestFile(item.name), std::string(item.data.begin(), item.data.end())) << item.name;
  }
}

TEST_F(Extraction, DescriptorJustPastTheLastRefillIsRead) {
  // A deflated entry with its sizes in the local header as well: its data end 5 bytes before the end of the
  // second 2048-byte refill, so the descriptor's signature and CRC need a third refill, which the input limit
  // (CompSize + 2) would refuse.
  deflatetest::DeflateWriter w;
  // A stored block costs 5 bytes before its content: the block header padded to a byte, then the
  // length and its complement. So 4086 bytes of content give 4091 packed bytes, 5 short of 4096.
  // The limit of CompSize + 2 is 4093, which two refills have already passed, so a third one for
  // the descriptor needs an exception. The assertion below guards this arithmetic, without which
  // the test would miss its edge.
  std::vector<std::uint8_t> content(2 * 2048 - 5 - 5);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  w.Stored(true, content);
  ASSERT_EQ(w.bits.Data().size(), 2u * 2048 - 5);
  for (bool signature : {true, false}) {
    ZipItem item;
    item.name = "x";  // the data start at offset 31
    item.data = content;
    item.packed = w.bits.Data();
    item.method = 8;
    item.descriptor = true;
    item.descriptorSignature = signature;
    item.zeroLocalSizes = false;
    MessageLog log;
    // The second round extracts over the file "x" left by the first, so it covers replacing a file
    // as well.
    EXPECT_TRUE(Extract(Make({item}))) << signature;
    EXPECT_TRUE(log.Messages().empty()) << signature;
    EXPECT_EQ(testutil::ReadBytes(Dest() / "x"), content);
  }
}

TEST_F(Extraction, DescriptorCrcIsChecked) {
  // The CRC that counts is the descriptor's, whichever form the descriptor has.
  ZipItem item = Deflated("d.txt", "descriptor content");
  item.descriptor = true;
  for (bool signature : {true, false}) {
    item.descriptorSignature = signature;
    Bytes bytes = ziptest::BuildZip({item});
    // The descriptor's CRC lies right after the data (and the signature).
    const std::size_t crcAt = 30 + item.name.size() + item.packed.size() + (signature ? 4 : 0);
    // XOR with a nonzero value changes the byte whatever it was. With the signature the place is
    // 30 + 5 + 20 + 4 = 59: local header, name, 18 literals of 8 bits plus 10 bits of block
    // framing rounded up to 20 bytes, then the signature. Without it the place is 55.
    bytes[crcAt] ^= 0x55;
    testutil::WriteBytes(dir_.Path() / "test.zip", bytes);
    MessageLog log;
    EXPECT_FALSE(Extract(dir_.Name() + "test.zip"));
    EXPECT_EQ(log.Messages(), (Strings{"CRC-Error!"}));
    EXPECT_FALSE(Exists("d.txt"));
  }
}

// Covers two kinds of failure with a file of that name already in place. A wrong CRC is known only
// once all output has been produced, while a damaged stream fails during decoding and also ends
// the archive. In both cases the old content must still be there and no extra file may remain.
TEST_F(Extraction, AFailedEntryLeavesTheOldFileAsItWas) {
  const std::string old = "the installed version, which must survive";
  ZipItem badCrc = Deflated("keep.txt", "new version with a bad CRC");
  badCrc.badLocalCrc = true;
  ZipItem damaged = Stored("keep.txt", "?");
  damaged.method = 8;
  // The bits of 0x07 are read from the lowest up: 1 marks the last block, then 11 gives type 3,
  // which deflate reserves and no decoder can accept.
  damaged.packed = {0x07};  // a block of type 3
  struct Case {
    ZipItem item;
    Strings messages;
  };
  const Case cases[] = {{badCrc, {"CRC-Error!"}},
                        {damaged, {"Error in Zip file structure!", "Unzipping aborted!"}}};
  for (const auto& c : cases) {
    testutil::WriteText(Dest() / "keep.txt", old);
    MessageLog log;
    EXPECT_FALSE(Extract(Make({c.item})));
    EXPECT_EQ(log.Messages(), c.messages);
    EXPECT_EQ(DestFile("keep.txt"), old);
    EXPECT_EQ(Listing(), (Strings{"keep.txt"}));  // no temporary left behind
  }
  // A good entry replaces it.
  EXPECT_TRUE(Extract(Make({Deflated("keep.txt", "replaced")})));
  EXPECT_EQ(DestFile("keep.txt"), "replaced");
  EXPECT_EQ(Listing(), (Strings{"keep.txt"}));
}

// DOS attribute 1 is read-only. The engine must not get round it by swapping in a new file, and
// the failure concerns this entry only, so next.txt is still written.
TEST_F(Extraction, ReadOnlyFileIsAWriteErrorAndTheNextEntryFollows) {
  testutil::WriteText(Dest() / "ro.txt", "read-only");
  ASSERT_TRUE(plat::SetDosAttributes(dir_.Name() + "dest\\ro.txt", 1));
  EXPECT_FALSE(Extract(Make({Stored("ro.txt", "new"), Stored("next.txt", "next")})));
  EXPECT_EQ(log_.Messages(), (Strings{"Write error!"}));
  EXPECT_EQ(DestFile("ro.txt"), "read-only");
  EXPECT_EQ(DestFile("next.txt"), "next");
}

TEST_F(Extraction, OutputNameOverTheLimitIsAWriteError) {
  const std::string dest = dir_.Name() + "dest\\";
  // The limit applies to the whole output name, destination included. With a destination of 40
  // characters, 219 more make 259, which is accepted, and 220 make 260, which is not. The
  // subtraction is unsigned, so the temporary folder's name has to stay below 259 characters.
  const std::string fits(259 - dest.size(), 'f');
  const std::string tooLong(260 - dest.size(), 'g');
  // The overlong name comes first, so that the second file also shows the loop going on after the
  // write error.
  EXPECT_FALSE(Extract(Make({Stored(tooLong, "long"), Stored(fits, "fits")})));
  EXPECT_EQ(log_.Messages(), (Strings{"Write error!"}));
  EXPECT_EQ(Listing(), (Strings{fits}));
}

// Folders come about in three ways here: by a trailing slash in the name, by the folder attribute
// on a name without a slash, and as parents of a file, which need no entry of their own.
TEST_F(Extraction, FolderEntriesMakeFoldersOnly) {
  ZipItem flagged = Stored("flagged", "");
  flagged.attr = 16;  // a folder by its attribute, made on MS-DOS
  EXPECT_TRUE(Extract(Make({Stored("one/two/", ""), flagged, Stored("three/four/five.txt", "5")})));
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_EQ(Listing(), (Strings{"flagged", "one", "one/two", "three", "three/four", "three/four/five.txt"}));
  EXPECT_TRUE(fs::is_directory(Dest() / "flagged"));
  EXPECT_TRUE(fs::is_directory(Dest() / "one/two"));
}

TEST_F(Extraction, TimeAndAttributesOfAGoodEntry) {
  ZipItem item = Stored("timed.txt", "tick");
  item.attr = 1;  // read-only
  // The date holds years since 1980, month and day in 7, 4 and 5 bits; the time holds hour, minute
  // and half seconds in 5, 6 and 5 bits. This gives 0x5A8C and 0x6B2D. Seconds come in steps of
  // two, so the test needs an even number: 26 is kept as 13, while 27 would come back as 26.
  const std::uint32_t dosDate = ((2025 - 1980) << 9) | (4 << 5) | 12;
  const std::uint32_t dosTime = (13 << 11) | (25 << 5) | (26 / 2);
  item.dosDateTime = (dosDate << 16) | dosTime;
  EXPECT_TRUE(Extract(Make({item})));
  std::tm local{};
  local.tm_year = 2025 - 1900;
  // std::tm counts months from 0, so 3 is April, the month stored as 4 in the DOS date.
  local.tm_mon = 3;
  local.tm_mday = 12;
  local.tm_hour = 13;
  local.tm_min = 25;
  local.tm_sec = 26;
  // DOS times are local times without a zone. With -1, mktime works out for itself whether
  // daylight saving applied on that day, so the expected value holds in whatever zone the test
  // runs.
  local.tm_isdst = -1;
  const std::time_t expected = std::mktime(&local);
  const auto written = fs::last_write_time(Dest() / "timed.txt");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::file_clock::to_sys(written).time_since_epoch())
                           .count();
  EXPECT_EQ(seconds, static_cast<long long>(expected));
  const auto perms = fs::status(Dest() / "timed.txt").permissions();
  EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none);
}

// The date is in the upper 16 bits and the time in the lower. The month comes out counted from 1,
// and the stored 13 half seconds come out as 26.
TEST(UnpackDosDateTime, Fields) {
  const auto t = UnpackDosDateTime((((2025u - 1980) << 9 | 4u << 5 | 12u) << 16) | (13u << 11 | 25u << 5 | 13u));
  EXPECT_EQ(t.year, 2025);
  EXPECT_EQ(t.month, 4);
  EXPECT_EQ(t.day, 12);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 25);
  EXPECT_EQ(t.second, 26);
}

// Unlike strtok, empty pieces count: two separators in a row give an empty string between them,
// and a separator at the end gives one after it. The first call passes the text, later ones pass
// null to go on from the remembered place, and once the end is reached further calls keep
// returning null.
TEST(NextToken, PiecesAndTheEnd) {
  char text[] = "a\\\\bc\\";
  Strings pieces;
  for (char* p = NextToken(text, '\\'); p; p = NextToken(nullptr, '\\')) pieces.push_back(p);
  EXPECT_EQ(pieces, (Strings{"a", "", "bc", ""}));
  EXPECT_EQ(NextToken(nullptr, '\\'), nullptr);
}

// EngineBusy set at the start stands for another run in progress, and LastPumpTick for its last
// sign of life. At 5 seconds of silence the call is refused; at 31 seconds the flag counts as left
// over and the call takes the engine. A tick of 0 is refused too, and a tick ahead of the present
// one is taken as stale.
TEST_F(Extraction, BusyGuardRefusesUnlessThePumpHasBeenSilentForThirtySeconds) {
  const auto archive = Make({Stored("busy.txt", "b")});
  const std::string out = dir_.Name() + "dest\\busy.txt";
  struct Case {
    std::uint32_t sinceLastPump;  // 0: LastPumpTick is 0
    bool ahead;                   // LastPumpTick in the future (tick counter wrapped)
    std::int32_t result;
  };
  const Case cases[] = {{5000, false, UzBusy}, {0, false, UzBusy}, {31000, false, UzOk}, {31000, true, UzOk}};
  for (const auto& c : cases) {
    // Needed in every round, because a run that goes through clears the flag.
    EngineBusy = true;
    const std::uint32_t now = plat::TickCount();
    LastPumpTick = c.sinceLastPump == 0 ? 0 : c.ahead ? now + c.sinceLastPump : now - c.sinceLastPump;
    EXPECT_EQ(UnzipEntry(archive.c_str(), out.c_str(), 0, 0, 0), c.result) << c.sinceLastPump;
    // A refused call must leave the flag set, since it belongs to the other run. A call that took
    // over clears it when done.
    EXPECT_EQ(EngineBusy, c.result == UzBusy) << c.sinceLastPump;
    EXPECT_EQ(fs::exists(Dest() / "busy.txt"), c.result == UzOk);
    fs::remove(Dest() / "busy.txt");
  }
  // Through the archive loop: the message, then the loop stops.
  EngineBusy = true;
  LastPumpTick = plat::TickCount() - 5000;
  EXPECT_FALSE(Extract(archive));
  // The refused call leaves this global set, so without the reset the tests that follow in the
  // same process could be refused as well.
  EngineBusy = false;
  // These two messages come from the archive loop alone: the direct UnzipEntry calls above only
  // return their code.
  EXPECT_EQ(log_.Messages(), (Strings{"DLL already in use, try later or use pkunzip!", "Unzipping aborted!"}));
}

TEST_F(Extraction, ArchivesTheReaderCannotUse) {
  struct Case {
    const char* what;
    Bytes bytes;
    Strings messages;
    bool result;
  };
  Bytes localOnly = ziptest::BuildZip({Stored("x.txt", "a truncated download")});
  // 40 bytes keep the local header (30), the name (5) and 5 bytes of data. The central directory
  // and the end record are cut off, as in a download that broke off.
  localOnly.resize(40);
  Bytes noEntries = {'P', 'K', 3, 4};
  noEntries.resize(30);  // a local header with an empty name, then at once the end record
  const Bytes end = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The end record now starts at offset 30, in a file of 52 bytes. A single central entry takes at
  // least 46 bytes, so no directory can lie before it.
  noEntries.insert(noEntries.end(), end.begin(), end.end());
  const Case cases[] = {
      // A directory that can't be read is a failure: the update is not taken as installed.
      {"local header, no end record", localOnly, {"Error reading Zipfile!"}, false},
      {"end record within the first 46 bytes", noEntries, {"Error in Zip file structure!"}, false},
      {"not a ZIP archive", Text("plain text, not an archive"), {}, true},
  };
  for (const auto& c : cases) {
    testutil::WriteBytes(dir_.Path() / "odd.zip", c.bytes);
    MessageLog log;
    EXPECT_EQ(Extract(dir_.Name() + "odd.zip"), c.result) << c.what;
    EXPECT_EQ(log.Messages(), c.messages) << c.what;
    EXPECT_TRUE(Listing().empty()) << c.what;
  }
  // A missing archive is treated like a file that is no ZIP at all: nothing to do, no message, and
  // success.
  MessageLog log;
  EXPECT_TRUE(Extract(dir_.Name() + "missing.zip"));
  EXPECT_TRUE(log.Messages().empty());
}

// Testing still decodes each entry and checks its CRC, so the damaged one is reported and makes
// the result false, but nothing appears in the destination.
TEST_F(Extraction, TestingAnArchiveWritesNothing) {
  ZipItem badCrc = Deflated("bad.txt", "bad");
  badCrc.badLocalCrc = true;
  const auto archive = Make({Stored("a.txt", "a"), badCrc, Deflated("b/c.txt", "c")});
  EXPECT_FALSE(TestArchive(archive));
  EXPECT_EQ(log_.Messages(), (Strings{"CRC-Error!"}));
  EXPECT_TRUE(Listing().empty());
}

TEST_F(Extraction, DamagedLocalHeaders) {
  const auto good = ziptest::BuildZip({Stored("a.txt", "aaa")});
  Bytes badSignature = good;
  // Changes the third signature byte from 3 to 9, so the entry no longer begins as a local header.
  badSignature[2] = 9;
  struct Case {
    const char* what;
    Bytes bytes;
    std::int32_t offset;
    std::int32_t result;
  };
  const Case cases[] = {
      {"signature", badSignature, 0, UzStructError},
      {"offset past the end", good, 100000, UzStructError},
      {"negative offset", good, -5, UzStructError},
  };
  const std::string out = dir_.Name() + "dest\\a.txt";
  for (const auto& c : cases) {
    testutil::WriteBytes(dir_.Path() / "h.zip", c.bytes);
    EXPECT_EQ(UnzipEntry((dir_.Name() + "h.zip").c_str(), out.c_str(), 0, c.offset, 0), c.result) << c.what;
    EXPECT_FALSE(Exists("a.txt")) << c.what;
  }
  // UnzipEntry reports an archive it can't open as a read error, whereas UnzipArchive passes over
  // a missing one as success.
  EXPECT_EQ(UnzipEntry((dir_.Name() + "none.zip").c_str(), out.c_str(), 0, 0, 0), UzReadError);
}

TEST_F(Extraction, StoredDataCutShortIsAReadError) {
  // The local header promises more than the archive holds.
  Bytes bytes = ziptest::BuildZip({Stored("cut.txt", std::string(5000, 'c'))});
  // The size field is little-endian at offsets 18 to 21. Its top byte is already 0 for 5000, so
  // setting three bytes gives 0x00010000. The copy runs out of input long before that, and the
  // unfinished file must not remain.
  bytes[18] = 0x00;
  bytes[19] = 0x00;
  bytes[20] = 0x01;  // compressed size 65536
  testutil::WriteBytes(dir_.Path() / "cut.zip", bytes);
  EXPECT_FALSE(Extract(dir_.Name() + "cut.zip"));
  EXPECT_EQ(log_.Messages(), (Strings{"Read error!", "Unzipping aborted!"}));
  EXPECT_TRUE(Listing().empty());
}

// A deflated stream that declares little and produces much: 10 literals, then matches of 258 bytes and one of 12.
ZipItem Inflating(const std::string& name, std::size_t matches) {
  deflatetest::DeflateWriter w;
  w.BeginFixed(true);
  for (int i = 0; i < 10; ++i) w.Literal(static_cast<std::uint8_t>('a' + i));
  // Distance 10 reaches back exactly to the first literal, so the ten letters repeat. With 1016
  // matches the output is 10 + 1016 * 258 + 12 = 262,150 bytes, from a stream of a small fraction
  // of that.
  for (std::size_t i = 0; i < matches; ++i) w.Match(258, 10);
  w.Match(12, 10);
  w.EndOfBlock();
  ZipItem item;
  item.name = name;
  item.data = w.expected;
  item.packed = w.bits.Data();
  item.method = 8;
  return item;
}

TEST_F(Extraction, OutputStopsAtTheDeclaredSize) {
  // 10 bytes declared, 262,150 produced: a damaged entry, nothing of it written.
  const ZipItem big = Inflating("bomb.bin", 1016);
  ASSERT_EQ(big.data.size(), 262150u);
  auto declaringTen = [](Bytes archive, bool local, bool central) {
    // The uncompressed size fields: offset 22 of the local header, 24 of the central entry.
    const std::size_t dir = archive[archive.size() - 6] | (archive[archive.size() - 5] << 8);
    if (local) archive[22] = 10, archive[23] = 0, archive[24] = 0, archive[25] = 0;
    if (central) archive[dir + 24] = 10, archive[dir + 25] = 0, archive[dir + 26] = 0, archive[dir + 27] = 0;
    return archive;
  };
  ZipItem streamed = big;
  streamed.descriptor = true;
  ZipItem stored = Stored("bomb.bin", std::string(70000, 's'));
  struct Case {
    const char* what;
    Bytes archive;
  };
  const Case cases[] = {
      {"deflated, both headers declare 10", declaringTen(ziptest::BuildZip({big, Stored("after.txt", "a")}), true, true)},
      // With a data descriptor the local header leaves the sizes open; the directory declares them.
      {"deflated with descriptor, directory declares 10",
       declaringTen(ziptest::BuildZip({streamed, Stored("after.txt", "a")}), false, true)},
      {"stored, 70000 bytes to copy, 10 declared",
       declaringTen(ziptest::BuildZip({stored, Stored("after.txt", "a")}), true, true)},
  };
  for (const auto& c : cases) {
    fs::remove_all(Dest());
    fs::create_directory(Dest());
    testutil::WriteBytes(dir_.Path() / "bomb.zip", c.archive);
    MessageLog log;
    EXPECT_FALSE(Extract(dir_.Name() + "bomb.zip")) << c.what;
    EXPECT_EQ(log.Messages(), (Strings{"Error in Zip file structure!", "Unzipping aborted!"})) << c.what;
    // The failing entry comes first and ends the archive, so after.txt must be missing too.
    EXPECT_TRUE(Listing().empty()) << c.what;
    // The limit must hold when testing as well, although no file is written there. This call comes
    // after the log comparison, so its messages don't count in it.
    EXPECT_FALSE(TestArchive(dir_.Name() + "bomb.zip")) << c.what;
  }
  // Exactly the declared size is fine.
  const auto exact = Make({Inflating("exact.bin", 1016)});
  EXPECT_TRUE(Extract(exact));
  EXPECT_EQ(fs::file_size(Dest() / "exact.bin"), 262150u);
}

// An archive whose central entries name local headers of the caller's choice (each entry's data are stored
// bytes of its name).
Bytes PointingArchive(const std::vector<std::string>& locals, const std::vector<std::pair<std::string, int>>& central,
                      std::uint32_t sizeBonus = 0) {
  // Local entries and directory grow in separate buffers and are joined at the end, which lets the
  // directory point anywhere. Each central entry copies the record of the local entry it names by
  // index, then takes its own name, so the two names may differ. The index must lie within locals.
  Bytes out, dir;
  std::vector<zipwrite::Record> records;
  for (const std::string& name : locals) {
    zipwrite::Record r;
    r.name = name;
    r.crc = zipwrite::Crc32(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    r.compSize = r.uncompSize = static_cast<std::uint32_t>(name.size());
    // Has to be taken before the header is appended. For "x.txt" and "y.txt" the offsets are 0 and
    // 40: 30 bytes of header, 5 of name and 5 of data.
    r.offset = static_cast<std::uint32_t>(out.size());
    zipwrite::LocalHeader(out, r);
    out.insert(out.end(), name.begin(), name.end());
    records.push_back(r);
  }
  for (const auto& [name, local] : central) {
    zipwrite::Record r = records[static_cast<std::size_t>(local)];
    r.name = name;
    // Only the directory's size grows; the local header keeps the true one. With a bonus of 1, the
    // data of x.txt run from 35 to 41 and so cover the first byte of the header at 40.
    r.compSize += sizeBonus;
    zipwrite::CentralEntry(dir, r);
  }
  const auto dirOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  zipwrite::EndRecord(out, static_cast<std::uint32_t>(central.size()), static_cast<std::uint32_t>(dir.size()),
                      dirOffset);
  return out;
}

TEST_F(Extraction, EntriesSharingLocalDataAreRefused) {
  struct Case {
    const char* what;
    Bytes archive;
    Strings messages;
    Strings files;
  };
  const Case cases[] = {
      // Many central entries naming one local entry: it extracts once, the next one stops the archive.
      {"five entries, one local header",
       PointingArchive({"first.txt", "one.txt"}, {{"first.txt", 0}, {"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1},
                                                  {"d.txt", 1}, {"e.txt", 1}}),
       {"Error in Zip file structure!", "Unzipping aborted!"},
       {"a.txt", "first.txt"}},
      // A compressed size that reaches into the next entry's local header.
      {"data reaching into the next header", PointingArchive({"x.txt", "y.txt"}, {{"x.txt", 0}, {"y.txt", 1}}, 1),
       {"Error in Zip file structure!", "Unzipping aborted!"},
       {}},
      {"every entry its own data", PointingArchive({"x.txt", "y.txt"}, {{"y.txt", 1}, {"x.txt", 0}}), {},
       {"x.txt", "y.txt"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(Dest());
    fs::create_directory(Dest());
    testutil::WriteBytes(dir_.Path() / "shared.zip", c.archive);
    MessageLog log;
    // Success is expected exactly for the case without messages.
    EXPECT_EQ(Extract(dir_.Name() + "shared.zip"), c.messages.empty()) << c.what;
    EXPECT_EQ(log.Messages(), c.messages) << c.what;
    EXPECT_EQ(Listing(), c.files) << c.what;
  }
  // The folder still holds the files of the last case. An entry's data are the bytes of its local
  // name, so this shows that the reversed directory led to the right data.
  EXPECT_EQ(DestFile("x.txt"), "x.txt");
}

// The second spelling must be refused also where the file system tells upper from lower case. The
// clash is a write error for that entry alone, so last.txt still follows, and the archive must be
// unchanged byte for byte.
TEST_F(Extraction, AnEntryNamedLikeItsArchiveIsNotWrittenOverIt) {
  // A line without a target folder unpacks into the folder the archive lies in.
  for (const char* name : {"update.zip", "UPDATE.ZIP"}) {
    fs::remove_all(Dest());
    fs::create_directory(Dest());
    const Bytes archive = ziptest::BuildZip({Stored("first.txt", "1"), Stored(name, "not the archive"),
                                              Stored("last.txt", "3")});
    testutil::WriteBytes(Dest() / "update.zip", archive);
    MessageLog log;
    EXPECT_FALSE(UnzipArchive(dir_.Name() + "dest\\update.zip", dir_.Name() + "dest\\")) << name;
    EXPECT_EQ(log.Messages(), (Strings{"Write error!"})) << name;
    EXPECT_EQ(testutil::ReadBytes(Dest() / "update.zip"), archive) << name;
    EXPECT_EQ(Listing(), (Strings{"first.txt", "last.txt", "update.zip"})) << name;
  }
}

TEST_F(Extraction, WindowsDeviceNamesAreRefused) {
  // The check ignores case, looks at each path component and not just the last, and disregards an
  // extension as well as spaces before it. "com\xB2" ends in a superscript two, which Windows
  // takes as a port digit.
  const char* devices[] = {"NUL",          "aux.txt",  "nul.txt",   "Con",         "prn.tar.gz", "COM1",
                           "sub/lpt9.log", "conin$",   "CONOUT$.x", "nul/inner.txt", "lpt1 .txt", "com\xB2"};
  // Near misses that must pass: two digits, the digit 0, no digit at all, or a device name that is
  // only the start of a longer word.
  const char* ordinary[] = {"com10.txt", "nullify.txt", "auxiliary", "lpt.txt", "con-fig.ini", "com0"};
  std::vector<ZipItem> items;
  for (const char* n : devices) items.push_back(Stored(n, "device"));
  for (const char* n : ordinary) items.push_back(Stored(n, "file"));
  const auto archive = Make(items);
  EXPECT_FALSE(Extract(archive));
  // One message per device name. The listing below also shows that no "sub" folder was made for
  // the refused sub/lpt9.log.
  EXPECT_EQ(log_.Messages(), Strings(std::size(devices), "Write error!"));
  Strings files;
  for (const char* n : ordinary) files.push_back(n);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(Listing(), files);
  // Testing writes nothing, so such names pass there.
  EXPECT_TRUE(TestArchive(archive));
}

}  // namespace
