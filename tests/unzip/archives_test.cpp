// Tests of whole archives made by real tools: our output against 7-Zip's, and the results the external
// fixtures must give (sound ones extract with CRC OK; damaged, encrypted, prefixed and odd ones as defined).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "unziptest.h"
#include "unzip.h"

namespace {

namespace fs = std::filesystem;
using unziptest::MessageLog;
using unziptest::Tree;
using Strings = std::vector<std::string>;

TEST(ToolArchives, ExtractLikeTheOracle) {
  const fs::path dir = unziptest::ArchivesDir();
  if (dir.empty()) GTEST_SKIP() << "the archives of make-archives.sh are missing";
  int archives = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".zip") continue;
    ++archives;
    const std::string name = e.path().stem().string();
    testutil::TempDir dest;
    MessageLog log;
    EXPECT_TRUE(UnzipArchive(unziptest::EngineName(e.path()), dest.Name())) << name;
    EXPECT_TRUE(log.Messages().empty()) << name << ": " << (log.Messages().empty() ? "" : log.Messages()[0]);
    const Tree ours = unziptest::ReadTree(dest.Path());
    const Tree oracle = unziptest::ReadTree(dir / "oracle" / name);
    ASSERT_FALSE(oracle.empty()) << name;
    unziptest::ExpectSameTree(ours, oracle, name);
    EXPECT_TRUE(TestArchive(unziptest::EngineName(e.path()))) << name;
  }
  EXPECT_GE(archives, 11);
}

// What each external fixture must give. Entries are compared with 7-Zip's output unless the oracle has none for
// them: `absent` entries must not be produced by us (7-Zip's files of those names are left out of the
// comparison), `unchecked` entries must be produced but 7-Zip could not decode them (their CRC vouches).
struct Fixture {
  const char* file;
  bool result;
  Strings messages;
  bool oracle;        // compare with 7-Zip's output
  Strings absent;
  Strings unchecked;
};

const Fixture kFixtures[] = {
    {"shrink-pkzip110-2entries.zip", true, {}, true, {}, {}},
    {"shrink-pkzip10-3entries.zip", true, {}, true, {}, {}},
    {"shrink-2048b-example-s.zip", true, {}, true, {}, {}},
    {"reduce1-pkzip10-3entries.zip", true, {}, true, {}, {"TEST.EXE", "TEST.JPG"}},
    {"reduce3-pkzip10-3entries.zip", true, {}, true, {}, {"TEST.EXE", "TEST.JPG"}},
    {"reduce2-pkzip080-15entries.zip", true, {}, true, {},
     {"TEST.BMP", "TEST.EXE", "TEST.GIF", "TEST.JPG", "TEST.PCX", "TEST.PNG", "TEST~1.JPE"}},
    {"reduce4-pkzip080-15entries.zip", true, {}, true, {},
     {"TEST.BMP", "TEST.EXE", "TEST.GIF", "TEST.JPG", "TEST.PCX", "TEST.PNG", "TEST~1.JPE"}},
    {"reduce4-2048b-example-r.zip", true, {}, true, {}, {"R.BIN"}},
    {"implode-4k-2trees-pkzip110.zip", true, {}, true, {}, {}},
    {"implode-8k-3trees-depth16-pkzip110.zip", true, {}, true, {}, {}},
    {"implode-4k-2trees-2048b-example-i.zip", true, {}, true, {}, {}},
    {"implode-mixed-pkzip10-5entries.zip", true, {}, true, {}, {}},
    {"implode-shrink-pkzip110-15entries.zip", true, {}, true, {}, {}},
    {"deflate-pkzip204g-normal-15entries.zip", true, {}, true, {}, {}},
    {"deflate-max-winzip.zip", true, {}, true, {}, {}},
    {"stored-winxp-compressed-folder.zip", true, {}, true, {}, {}},
    {"stored-7zip.zip", true, {}, true, {}, {}},
    {"stored-zipcmd.zip", true, {}, true, {}, {}},
    {"dd-deflate-sig-zero-local-go.zip", true, {}, true, {}, {}},
    {"dd-stored-nosig-go.zip", true, {}, true, {}, {}},
    {"dd-stored-sig-zero-local-sharpcompress.zip", true, {}, true, {}, {}},
    // The Deflate64 entry (method 9) is skipped before its folder is made; the others follow.
    {"dd-deflate-deflate64-commons.zip", false, {"Unknown pack method 9!"}, true,
     {"META-INF", "META-INF/MANIFEST.MF"}, {}},
    {"encrypted-zipcrypto-1of2-sharpcompress.zip", false, {"File encrypted, skipped!"}, true, {"Folder/File.txt"}, {}},
    {"comment-4097-sharpcompress.zip", true, {}, true, {}, {}},
    {"comment-22781-libzip.zip", true, {}, true, {}, {}},
    {"comment-1125-trailing1-go-readme.zip", true, {}, true, {}, {}},
    {"bigcd-77531-1006entries-yauzl.zip", true, {}, true, {}, {}},
    {"trailing-junk-go.zip", true, {}, true, {}, {}},
    // The directory size of the end record is wrong; the reader never looks at it.
    {"damaged-eocd-cdsize-go.zip", true, {}, true, {}, {}},
    // The local header's CRC (which the entry is checked against) differs from the directory's.
    {"damaged-local-crc-libzip.zip", false, {"CRC-Error!"}, false, {}, {}},
    {"unsupported-method7-yauzl.zip", false, {"Format tokenized not supported!"}, false, {}, {}},
    // Not recognised as archives: the data do not start with a local header, nor right behind a DOS image.
    {"prefix-foo-relative-offsets-libzip.zip", true, {}, false, {}, {}},
    {"mz-pe-winrar-sfx.exe", true, {}, false, {}, {}},
};

TEST(ExternalFixtures, ResultsMessagesAndOutput) {
  const fs::path fixtures = testutil::FixturesDir();
  if (fixtures.empty()) GTEST_SKIP() << "the external fixtures are missing";
  const fs::path archives = unziptest::ArchivesDir();
  if (archives.empty()) GTEST_SKIP() << "the oracle of make-archives.sh is missing";
  std::set<std::string> covered;
  for (const auto& f : kFixtures) {
    covered.insert(f.file);
    const fs::path file = fixtures / f.file;
    ASSERT_TRUE(fs::exists(file)) << f.file;
    testutil::TempDir dest;
    MessageLog log;
    EXPECT_EQ(UnzipArchive(unziptest::EngineName(file), dest.Name()), f.result) << f.file;
    EXPECT_EQ(log.Messages(), f.messages) << f.file;
    Tree ours = unziptest::ReadTree(dest.Path());
    if (!f.oracle) {
      EXPECT_TRUE(ours.empty()) << f.file << ": nothing may be extracted";
      continue;
    }
    Tree oracle = unziptest::ReadTree(archives / "oracle" / "external" / file.stem());
    ASSERT_FALSE(oracle.empty()) << f.file;
    for (const auto& name : f.absent) {
      EXPECT_EQ(ours.count(name), 0u) << f.file << ": " << name;
      oracle.erase(name);
    }
    for (const auto& name : f.unchecked) {
      EXPECT_EQ(ours.count(name), 1u) << f.file << ": " << name;
      ours.erase(name);
      oracle.erase(name);
    }
    unziptest::ExpectSameTree(ours, oracle, f.file);
  }
  // Every archive of the fixture folder has its row.
  for (const auto& e : fs::directory_iterator(fixtures)) {
    const auto ext = e.path().extension();
    if (ext == ".zip" || ext == ".exe") {
      EXPECT_EQ(covered.count(e.path().filename().string()), 1u) << e.path();
    }
  }
}

}  // namespace
