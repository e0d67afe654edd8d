// Re-entrancy: a window message dispatched in the middle of an extraction that starts another extraction is
// refused by the busy guard with its message, and the running extraction is not disturbed; a busy mark whose
// pump has been silent for more than 30 s counts as left over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "duringextraction.h"
#include "engine.h"
#include "messagelog.h"
#include "platform.h"
#include "scratch.h"
#include "testutil.h"
#include "unzip.h"
#include "zipbuild.h"

namespace {

namespace fs = std::filesystem;
using zipbuild::Bytes;

class Reentry : public testing::Test {
 protected:
  void SetUp() override {
    dest_ = dir_.Path() / "dest";
    fs::create_directories(dest_);
    archive_ = dir_.Path() / "update.zip";
    // Large enough that the first entry is still being written when the pump runs.
    text_ = std::string(100000, 'n') + "end\n";
    items_ = {zipbuild::DeflatedFixed("one.txt", text_), zipbuild::Stored("two.txt", Bytes(text_.begin(), text_.end()))};
    testutil::WriteBytes(archive_, zipbuild::Build(items_));
  }

  void ExpectOuterComplete(bool outerResult) {
    EXPECT_TRUE(outerResult);
    EXPECT_EQ(testutil::ReadBytes(dest_ / "one.txt"), items_[0].plain);
    EXPECT_EQ(testutil::ReadBytes(dest_ / "two.txt"), items_[1].plain);
    EXPECT_FALSE(EngineBusy);
  }

  testutil::TempDir dir_;
  fs::path dest_, archive_;
  std::string text_;
  std::vector<zipbuild::Item> items_;
  testutil::MessageLog messages_;
};

TEST_F(Reentry, SecondArchiveFromInsideTheExtractionIsRefused) {
  const fuzz::KeepCurrentFolder keep;
  const fs::path other = dir_.Path() / "other";
  fs::create_directories(other);
  bool nested = true;
  DuringExtraction during([&] { nested = UnzipArchive(fuzz::ProgramName(archive_), fuzz::ProgramName(other, true)); });
  const bool outer = UnzipArchive(fuzz::ProgramName(archive_), fuzz::ProgramName(dest_, true));
  ASSERT_TRUE(during.Ran());
  EXPECT_FALSE(nested);
  EXPECT_EQ(messages_.Messages(),
            (std::vector<std::string>{"DLL already in use, try later or use pkunzip!", "Unzipping aborted!"}));
  EXPECT_TRUE(fs::is_empty(other));
  ExpectOuterComplete(outer);
}

TEST_F(Reentry, SecondEntryFromInsideTheExtractionGetsUzBusy) {
  const fuzz::KeepCurrentFolder keep;
  std::int32_t nested = UzOk;
  const std::string otherName = fuzz::ProgramName(dir_.Path() / "nested.txt");
  DuringExtraction during([&] { nested = UnzipEntry(fuzz::ProgramName(archive_).c_str(), otherName.c_str(), 0, 0, 0); });
  const bool outer = UnzipArchive(fuzz::ProgramName(archive_), fuzz::ProgramName(dest_, true));
  ASSERT_TRUE(during.Ran());
  EXPECT_EQ(nested, UzBusy);
  EXPECT_FALSE(fs::exists(dir_.Path() / "nested.txt"));
  EXPECT_TRUE(messages_.Messages().empty());
  ExpectOuterComplete(outer);
}

TEST_F(Reentry, StaleBusyMarkIsClearedWithoutHarmToTheRunningExtraction) {
  const fuzz::KeepCurrentFolder keep;
  std::int32_t nested = UzBusy;
  const std::string otherName = fuzz::ProgramName(dir_.Path() / "nested.txt");
  // A handler that kept the pump silent for 31 s (a dialog left open, say) and then extracts.
  DuringExtraction during([&] {
    LastPumpTick = plat::TickCount() - 31000;
    nested = UnzipEntry(fuzz::ProgramName(archive_).c_str(), otherName.c_str(), 0, 0, 0);
  });
  const bool outer = UnzipArchive(fuzz::ProgramName(archive_), fuzz::ProgramName(dest_, true));
  ASSERT_TRUE(during.Ran());
  EXPECT_EQ(nested, UzOk);
  EXPECT_EQ(testutil::ReadBytes(dir_.Path() / "nested.txt"), items_[0].plain);
  EXPECT_TRUE(messages_.Messages().empty());
  ExpectOuterComplete(outer);
}

}  // namespace
