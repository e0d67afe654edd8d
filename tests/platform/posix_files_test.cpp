// Tests of the POSIX back end's files against real ones: permissions across a replacement, many names in a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A program replaced by a new copy must stay executable (the updater starts it next), whatever mode the new file
// was made with; the set-ID bits of the old file are not handed to new content.
TEST(PosixFiles, AReplacementKeepsThePermissionsOfTheFileItReplaces) {
  TempDir tmp;
  struct Case {
    mode_t old, expected;
  } cases[] = {{0755, 0755}, {0700, 0700}, {0644, 0644}, {0640, 0640}, {04755, 0755}};
  for (const Case& c : cases) {
    testutil::WriteText(tmp.Path() / "nubilon", "old");
    ASSERT_EQ(chmod((tmp.Path() / "nubilon").c_str(), c.old), 0);
    plat::File f = plat::CreateTruncate(tmp.Name() + "new.tmp");
    ASSERT_NE(f, plat::NoFile);
    plat::CloseFile(f);
    ASSERT_EQ(chmod((tmp.Path() / "new.tmp").c_str(), 0600), 0);
    ASSERT_TRUE(plat::RenameReplace(tmp.Name() + "new.tmp", tmp.Name() + "nubilon"));
    EXPECT_EQ(ModeOf(tmp.Path() / "nubilon"), c.expected) << std::oct << c.old;
    EXPECT_EQ(testutil::ReadText(tmp.Path() / "nubilon"), "");
  }
  // A new name keeps the mode it was made with.
  testutil::WriteText(tmp.Path() / "a", "");
  ASSERT_EQ(chmod((tmp.Path() / "a").c_str(), 0604), 0);
  ASSERT_TRUE(plat::RenameReplace(tmp.Name() + "a", tmp.Name() + "b"));
  EXPECT_EQ(ModeOf(tmp.Path() / "b"), 0604u);
}

}  // namespace
