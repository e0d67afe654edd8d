// Tests of the run log: one time-stamped line per event, cut back to whole lines, never a failure of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "downloadform.h"
#include "runlog.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> LogLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(testutil::ReadText(file));
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

TEST(RunLog, AppendsOneStampedLinePerEvent) {
  testutil::TempDir dir;
  InstallDir = dir.Name();
  testutil::WriteText(dir.Path() / "update.log", "2020-01-01 00:00:00 an earlier run\r\n");
  RunLog("start");
  RunLog("message: two\nlines\tand a tab");
  const std::vector<std::string> lines = LogLines(dir.Path() / "update.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2020-01-01 00:00:00 an earlier run");
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp)) << lines[1];
  EXPECT_EQ(m[1], "start");
  ASSERT_TRUE(std::regex_match(lines[2], m, stamp)) << lines[2];
  EXPECT_EQ(m[1], "message: two lines and a tab");
  InstallDir.clear();
}

TEST(RunLog, KeepsTheLastWholeLinesBeyondTheLimit) {
  testutil::TempDir dir;
  InstallDir = dir.Name();
  const std::string filler(99, 'x');
  for (int i = 0; i < 3000; ++i) RunLog("event " + std::to_string(i) + " " + filler);
  const fs::path log = dir.Path() / "update.log";
  EXPECT_LE(fs::file_size(log), static_cast<std::uintmax_t>(RunLogLimit));
  EXPECT_GE(fs::file_size(log), static_cast<std::uintmax_t>(RunLogKeep) - 200);
  const std::vector<std::string> lines = LogLines(log);
  ASSERT_FALSE(lines.empty());
  // The first line kept is whole (it starts with its time stamp), the last one is the newest event.
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d{4}-.* event \d+ x+)"))) << lines.front();
  EXPECT_NE(lines.back().find("event 2999 "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Path() / "update.log.new"));
  InstallDir.clear();
}

TEST(RunLog, ALogThatCannotBeWrittenIsSkipped) {
  testutil::TempDir dir;
  // The folder is missing, and then the log's name is a folder: nothing is written, nothing fails.
  InstallDir = dir.Name() + "missing\\";
  RunLog("start");
  EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
  fs::create_directories(dir.Path() / "update.log");
  InstallDir = dir.Name();
  RunLog("start");
  EXPECT_TRUE(fs::is_directory(dir.Path() / "update.log"));
  InstallDir.clear();
  RunLog("no folder at all");
}
