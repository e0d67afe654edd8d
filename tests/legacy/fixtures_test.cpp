// The external archives with shrunk, reduced and imploded entries: extracted whole, compared with 7-Zip's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decoderrun.h"
#include "messagelog.h"
#include "platform.h"
#include "testutil.h"
#include "unzip.h"
#include "zipwriter.h"

namespace fs = std::filesystem;

namespace {

// Pairs an archive to extract with the folder of expected files, which is named after the oracle
// archive.
struct Archive {
  const char* name;
  // The archive 7-Zip extracted for the comparison: the archive itself, or for reduced entries (which 7-Zip cannot
  // decode) a sibling made from the same files.
  const char* oracle;
  std::map<std::string, std::string> renamed;  // our file name -> the oracle's file name, where they differ
};

// Reduced archives borrow the oracle of a shrunk or imploded sibling. In the last row the
// sibling's file has another name, so our R.BIN is compared with its S.BIN.
const Archive Archives[] = {
    {"shrink-pkzip110-2entries.zip", "shrink-pkzip110-2entries.zip", {}},
    {"shrink-pkzip10-3entries.zip", "shrink-pkzip10-3entries.zip", {}},
    {"shrink-2048b-example-s.zip", "shrink-2048b-example-s.zip", {}},
    {"implode-4k-2trees-pkzip110.zip", "implode-4k-2trees-pkzip110.zip", {}},
    {"implode-8k-3trees-depth16-pkzip110.zip", "implode-8k-3trees-depth16-pkzip110.zip", {}},
    {"implode-4k-2trees-2048b-example-i.zip", "implode-4k-2trees-2048b-example-i.zip", {}},
    {"implode-mixed-pkzip10-5entries.zip", "implode-mixed-pkzip10-5entries.zip", {}},
    {"implode-shrink-pkzip110-15entries.zip", "implode-shrink-pkzip110-15entries.zip", {}},
    {"reduce1-pkzip10-3entries.zip", "shrink-pkzip10-3entries.zip", {}},
    {"reduce3-pkzip10-3entries.zip", "shrink-pkzip10-3entries.zip", {}},
    {"reduce2-pkzip080-15entries.zip", "implode-shrink-pkzip110-15entries.zip", {}},
    {"reduce4-pkzip080-15entries.zip", "implode-shrink-pkzip110-15entries.zip", {}},
    {"reduce4-2048b-example-r.zip", "shrink-2048b-example-s.zip", {{"R.BIN", "S.BIN"}}},
};

// Looks at the top level only: subfolders are neither entered nor listed, and the key is the bare
// file name.
std::map<std::string, std::vector<std::uint8_t>> FilesIn(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = testutil::ReadBytes(e.path());
  }
  return files;
}

class LegacyFixtures : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running. The oracle counts as made only when it
  // holds an item named complete; the folder alone is not enough.
  void SetUp() override {
    fixtures_ = testutil::FixturesDir();
    if (fixtures_.empty()) GTEST_SKIP() << "external fixtures absent";
    if (!fs::exists(fs::path(LEGACY_ORACLE_DIR) / "complete")) GTEST_SKIP() << "7-Zip oracle not made";
  }
  // Extracts the whole archive into a fresh folder and returns its files.
  std::map<std::string, std::vector<std::uint8_t>> Extract(const std::string& archive, const testutil::TempDir& to) {
    const bool ok = UnzipArchive(plat::FromNativePath((fixtures_ / archive).string()), to.Name());
    EXPECT_TRUE(ok) << archive;
    // Joined into one string so that a failure shows the text of each message, not just that there
    // were some.
    std::string shown;
    for (const std::string& m : messages_.Messages()) shown += m + "\n";
    EXPECT_TRUE(messages_.Messages().empty()) << archive << ":\n" << shown;
    // The log is shared by all extractions of a test, so a message left in it would be blamed on
    // the next archive as well.
    messages_.Clear();
    return FilesIn(to.Path());
  }
  fs::path fixtures_;
  testutil::MessageLog messages_;
};

TEST_F(LegacyFixtures, ExtractLikeSevenZip) {
  for (const Archive& a : Archives) {
    // A new folder for each archive, since files of an earlier one would upset the count and the
    // name lookup.
    testutil::TempDir dest;
    const auto ours = Extract(a.name, dest);
    const auto oracle = FilesIn(fs::path(LEGACY_ORACLE_DIR) / a.oracle);
    ASSERT_FALSE(oracle.empty()) << a.oracle;
    // Together with the lookup of each of our names below, equal counts reveal a missing file as
    // well as an extra one.
    EXPECT_EQ(ours.size(), oracle.size()) << a.name;
    for (const auto& [name, bytes] : ours) {
      const auto renamed = a.renamed.find(name);
      const auto match = oracle.find(renamed == a.renamed.end() ? name : renamed->second);
      ASSERT_NE(match, oracle.end()) << a.name << ": " << name;
      // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of both whole
      // contents.
      EXPECT_TRUE(bytes == match->second) << a.name << ": " << name << " differs (" << bytes.size() << " vs "
                                          << match->second.size() << " bytes)";
    }
  }
}

// The PKZIP listings that came with three of the archives name each entry's size and CRC-32.
TEST_F(LegacyFixtures, MatchThePkzipListings) {
  for (const char* base : {"reduce2-pkzip080-15entries", "reduce4-pkzip080-15entries",
                           "implode-shrink-pkzip110-15entries"}) {
    std::istringstream listing(testutil::ReadText(fixtures_ / (std::string(base) + ".pkzip204g-v.txt")));
    std::map<std::string, std::pair<std::size_t, std::uint32_t>> listed;
    // name outlives the line it was read from: the size and CRC lines that follow a Filename line
    // are stored under it, so the order of lines in the listing matters.
    std::string line, name;
    while (std::getline(listing, line)) {
      // Returns the text after the label without surrounding blanks, or an empty string when the
      // label is not in the line. "Uncompressed Size:  1234" gives "1234".
      const auto field = [&](const char* label) -> std::string {
        const auto at = line.find(label);
        if (at == std::string::npos) return {};
        std::string value = line.substr(at + std::string(label).size());
        value.erase(0, value.find_first_not_of(' '));
        // getline removes only the newline, so the carriage return of a DOS listing is trimmed
        // here. For a value of blanks alone, find_last_not_of gives npos, npos + 1 wraps to 0 and
        // the whole string is erased, which the callers treat as absent.
        value.erase(value.find_last_not_of(" \r") + 1);
        return value;
      };
      if (const std::string v = field("Filename:"); !v.empty()) name = v;
      if (const std::string v = field("Uncompressed Size:"); !v.empty()) listed[name].first = std::stoul(v);
      if (const std::string v = field("32 bit CRC value:"); !v.empty()) {
        listed[name].second = static_cast<std::uint32_t>(std::stoul(v, nullptr, 16));
      }
    }
    // Guards the parsing: if the labels were not found, listed would be empty and the loop below
    // would check nothing.
    ASSERT_EQ(listed.size(), 15u) << base;

    testutil::TempDir dest;
    const auto ours = Extract(std::string(base) + ".zip", dest);
    EXPECT_EQ(ours.size(), listed.size()) << base;
    for (const auto& [entry, sizeAndCrc] : listed) {
      const auto file = ours.find(entry);
      // Fatal, because the two checks after it dereference the iterator. The name must match the
      // listing exactly, including its case.
      ASSERT_NE(file, ours.end()) << base << ": " << entry;
      EXPECT_EQ(file->second.size(), sizeAndCrc.first) << base << ": " << entry;
      // Computed from the bytes read back from disk, so it checks what was really written and not
      // just what the extraction reported.
      EXPECT_EQ(ziptest::Crc32(file->second), sizeAndCrc.second) << base << ": " << entry;
    }
  }
}

}  // namespace
