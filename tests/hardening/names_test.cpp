// Entry names that try to lead out of the destination folder: nothing may be made outside it, whatever the
// name's form, and the entries that stay inside are extracted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "messagelog.h"
#include "platform.h"
#include "scratch.h"
#include "testutil.h"
#include "unzip.h"
#include "zipbuild.h"

namespace {

namespace fs = std::filesystem;

TEST(EntryNames, NothingIsMadeOutsideTheDestination) {
  testutil::TempDir dir;
  const fs::path dest = dir.Path() / "dest";
  fs::create_directories(dest);
  const zipbuild::Bytes data = {'x', '\n'};
  // A drive or a parent step in the middle of a name, as well as at its start. ("Z:" inside a path is the current
  // folder of drive Z:, which under Wine is the root of the host's file system.)
  const char* names[] = {"a/C:/nubilon-escape/x.txt", "a/Z:/nubilon-escape/x.txt", "b/../../nubilon-escape.txt",
                         ".. /nubilon-escape.txt",    "C:nubilon-escape.txt",      "/nubilon-escape.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    testutil::WriteBytes(dir.Path() / "a.zip",
                         zipbuild::Build({zipbuild::Stored(name, data), zipbuild::Stored("inside.txt", data)}));
    fuzz::EmptyFolder(dest);
    {
      const testutil::MessageLog log;
      const fuzz::KeepCurrentFolder keep;
      EXPECT_FALSE(UnzipArchive(fuzz::ProgramName(dir.Path() / "a.zip"), fuzz::ProgramName(dest, true)));
      EXPECT_FALSE(log.Messages().empty());
    }
    for (const auto& e : fs::directory_iterator(dir.Path())) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "dest" || n == "a.zip") << "made beside the destination: " << n;
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::current_path() / "nubilon-escape", ec));
    EXPECT_FALSE(plat::FolderExists("C:\\nubilon-escape"));
    EXPECT_FALSE(plat::FolderExists("Z:\\nubilon-escape"));
    EXPECT_FALSE(plat::FileExists("C:\\nubilon-escape.txt"));
    EXPECT_FALSE(plat::FileExists("\\nubilon-escape.txt"));
    // Should the walk ever escape again, leave no folder behind in the host's root.
    for (const char* escaped : {"Z:\\nubilon-escape", "C:\\nubilon-escape"}) {
      const std::string native = plat::ToNativePath(escaped);
      if (!native.empty()) fs::remove(fs::path(native), ec);
    }
  }
}

}  // namespace
