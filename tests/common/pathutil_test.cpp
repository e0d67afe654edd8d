// Tests of the path and file routines against real folders: folder part, folder chains, delete, rename, start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "pathutil.h"
#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::ListTree;
using testutil::TempDir;

// Keeps the process's current folder across a test that changes it.
class CurrentFolderGuard {
 public:
  // Takes the folder when the guard is made, so a test must declare the guard before it calls
  // EnterFolder.
  CurrentFolderGuard() : saved_(plat::CurrentFolder()) {}
  ~CurrentFolderGuard() { plat::EnterFolder(saved_); }

 private:
  std::string saved_;
};

// Returns no value for a missing name or a folder but an empty string for an empty file, so a test
// can tell "gone" from "left empty". The error_code overload keeps a failed lookup from throwing.
std::optional<std::string> Content(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return testutil::ReadText(file);
}

TEST(FilePathPart, FolderEndsBeforeTheNameWithTheFirstDot) {
  // 3 + 300 + 1 = 304 characters, longer than the classic Windows limit of 260, so a routine that
  // cut the text at a fixed size would fail the last case.
  const std::string longFolder = "C:\\" + std::string(300, 'a') + "\\";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", ""},
      {"C", ""},
      {"C:\\Programme\\Nubilon\\Update.exe", "C:\\Programme\\Nubilon\\"},
      {"C:\\Programme\\Nubilon", "C:\\Programme\\Nubilon"},  // no dot: taken as a folder already
      {"C:\\Prog.V2\\Nubilon\\upd.exe", "C:\\"},             // the first dot of the whole path decides
      {"C:\\Prog\\a.b\\upd.exe", "C:\\Prog\\"},
      {"C:x.y\\z", "C:"},
      {"C:\\.hidden", "C:\\"},
      {"C:file.txt", "C:"},  // no backslash: the drive, upper-cased
      {"c:", "C:"},
      {"a:b.c", "A:"},
      {"\xE4:x", "\xE4:"},  // only a-z are upper-cased
      {"docs\\a.txt", ""},  // relative
      {"\\x\\a.b", ""},
      {"http://host/dir/a.zip", "http://host/dir/a.zip"},
      {"docs\\http.txt", "docs\\http.txt"},  // "http" anywhere passes the text through
      {"HTTP://host/a.zip", ""},             // only the lower-case text counts
      {"\\\\srv\\share\\dir\\f.txt", "\\\\srv\\share\\dir\\"},
      {"\\\\srv\\share\\dir", "\\\\srv\\share\\dir"},
      {"\\\\srv.x\\share\\f", "\\\\"},
      {longFolder + "f.txt", longFolder},
  };
  for (const auto& c : cases) EXPECT_EQ(FilePathPart(c.path), c.want) << c.path;
}

// Only a drive or a double backslash at the start makes a name absolute. Other text is dropped and
// not joined to the current folder: "ab\c" gives the current folder itself, with no "ab" in it.
TEST(NormaliseDir, AbsoluteNamesGetTheirBackslashOthersBecomeTheCurrentFolder) {
  TempDir tmp;
  // Declared after tmp and therefore destroyed before it, so the process has left the temporary
  // folder when tmp's own destructor runs.
  CurrentFolderGuard guard;
  // The last three cases expect tmp.Name() as the current folder, so nothing after this line means
  // anything if the change of folder fails.
  ASSERT_EQ(plat::EnterFolder(tmp.Name()), plat::ErrorNone);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:", "C:\\"},
      {"c:\\x\\", "c:\\x\\"},
      {"c:\\x", "c:\\x\\"},
      {"\\\\srv\\share", "\\\\srv\\share\\"},
      {"", tmp.Name()},
      {"x", tmp.Name()},
      {"ab\\c", tmp.Name()},
  };
  for (const auto& c : cases) {
    // NormaliseDir changes its argument in place, hence the copy of the constant case.
    std::string dir = c.in;
    NormaliseDir(dir);
    EXPECT_EQ(dir, c.want) << "'" << c.in << "'";
  }
}

// An empty list means that nothing at all may be created. With the placeholder in the middle, as
// in maps\yyyymmddhh\sub\, not even the harmless outer "maps" appears.
TEST(CreateDirChain, CreatesEveryMissingFolderOutermostFirst) {
  struct Case {
    std::string suffix;
    std::vector<std::string> want;
  } cases[] = {
      {"maps\\world\\", {"maps/", "maps/world/"}},
      {"x\\y", {"x/", "x/y/"}},
      {"a\\b\\file.txt", {"a/", "a/b/"}},     // a name with a dot is a file: its folder only
      {"doc.old\\", {}},                        // the trailing backslash does not protect the dotted name
      {"v1.2\\sub\\", {"v1.2/"}},               // the text in front of the last backslash, dot and all
      {"yyyymmddhh\\", {}},                     // the dated placeholder is never created
      {"maps\\yyyymmddhh\\sub\\", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the listing shows what this one call made and nothing from
    // the case before.
    TempDir tmp;
    CreateDirChain(tmp.Name() + c.suffix);
    EXPECT_EQ(ListTree(tmp.Path()), c.want) << c.suffix;
  }
}

TEST(CreateDirChain, RelativeNamesAndExistingFoldersAreFine) {
  TempDir tmp;
  CurrentFolderGuard guard;
  ASSERT_EQ(plat::EnterFolder(tmp.Name()), plat::ErrorNone);
  // A relative chain is made below the current folder, which is why the test enters tmp first.
  CreateDirChain("rel\\sub\\");
  fs::create_directories(tmp.Path() / "deep" / "er");
  testutil::WriteText(tmp.Path() / "deep" / "er" / "keep.txt", "k");
  // Only "most" is missing here. That keep.txt is still listed afterwards shows that the existing
  // folders were entered and not made anew.
  CreateDirChain(tmp.Name() + "deep\\er\\most\\");
  // The list is in name order, not in order of creation: "rel" was made first and stands last.
  EXPECT_EQ(ListTree(tmp.Path()),
            (std::vector<std::string>{"deep/", "deep/er/", "deep/er/keep.txt", "deep/er/most/", "rel/",
                                      "rel/sub/"}));
}

// A false result does not mean that the file has content: it also covers a missing name, a folder
// and a read-only file of length zero. Code that deletes or replaces on this answer has to allow
// for that.
TEST(IsEmptyFile, OnlyAnOpenableZeroLengthFile) {
  TempDir tmp;
  testutil::WriteText(tmp.Path() / "empty", "");
  testutil::WriteText(tmp.Path() / "full", "x");
  testutil::WriteText(tmp.Path() / "ro-empty", "");
  // Attribute 1 is the DOS read-only bit; the tests below set it for the same purpose.
  ASSERT_TRUE(plat::SetDosAttributes(tmp.Name() + "ro-empty", 1));
  fs::create_directory(tmp.Path() / "dir");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"empty", true}, {"full", false}, {"missing", false}, {"ro-empty", false}, {"dir", false}};
  for (const auto& c : cases) EXPECT_EQ(IsEmptyFile(tmp.Name() + c.name), c.want) << c.name;
}

TEST(EraseFile, DeletesOnlyWhatItCanOpen) {
  TempDir tmp;
  testutil::WriteText(tmp.Path() / "victim.txt", "v");
  testutil::WriteText(tmp.Path() / "ro.txt", "r");
  ASSERT_TRUE(plat::SetDosAttributes(tmp.Name() + "ro.txt", 1));
  fs::create_directory(tmp.Path() / "dir");

  EXPECT_TRUE(EraseFile(tmp.Name() + "victim.txt"));
  EXPECT_FALSE(EraseFile(tmp.Name() + "victim.txt"));  // gone now
  // An empty name must simply be refused, like any name that cannot be opened.
  EXPECT_FALSE(EraseFile(""));
  EXPECT_FALSE(EraseFile(tmp.Name() + "dir"));
  EXPECT_FALSE(EraseFile(tmp.Name() + "ro.txt"));
  // The refusals must also leave things as they were: the folder and the read-only file are still
  // there, and only victim.txt has gone.
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{"dir/", "ro.txt"}));
}

#ifdef _WIN32
TEST(EraseFile, LeavesAFileOpenElsewhereWithoutReadSharing) {
  TempDir tmp;
  const std::string name = tmp.Name() + "locked.txt";
  testutil::WriteText(tmp.Path() / "locked.txt", "l");
  // Share mode 0 refuses every further open of the file while this handle lives, even from the
  // same process.
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(EraseFile(name));
  // The handle has to be closed before the content is checked, since the test's own read would be
  // refused as well.
  CloseHandle(h);
  EXPECT_EQ(Content(tmp.Path() / "locked.txt"), "l");
}
#endif

// Each row gives both files before and after the call. A refused rename must change neither: with
// a read-only target the source still holds "new" and the target "old".
TEST(RenameIfExists, ReplacesTheTargetOnlyWithANonEmptySourceFile) {
  struct Case {
    const char* label;
    const char* source;  // content, nullptr: no such file
    const char* target;
    bool targetReadOnly;
    bool want;
    const char* sourceAfter;
    const char* targetAfter;
  } cases[] = {
      {"empty source", "", "old", false, false, "", "old"},
      {"existing target", "new", "old", false, true, nullptr, "new"},
      {"no target", "new", nullptr, false, true, nullptr, "new"},
      {"no source", nullptr, "old", false, false, nullptr, "old"},
      {"read-only target", "new", "old", true, false, "new", "old"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The pointer decides whether the file is made, not the text: "" creates an empty file,
    // nullptr creates none.
    if (c.source) testutil::WriteText(tmp.Path() / "update_new.txt", c.source);
    if (c.target) testutil::WriteText(tmp.Path() / "update.txt", c.target);
    if (c.targetReadOnly) {
      ASSERT_TRUE(plat::SetDosAttributes(tmp.Name() + "update.txt", 1));
    }
    EXPECT_EQ(RenameIfExists(tmp.Name() + "update_new.txt", tmp.Name() + "update.txt"), c.want) << c.label;
    // Turns a row's nullptr into "no such file" and "" into an empty file, matching what Content
    // returns for the two.
    auto expect = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    EXPECT_EQ(Content(tmp.Path() / "update_new.txt"), expect(c.sourceAfter)) << c.label;
    EXPECT_EQ(Content(tmp.Path() / "update.txt"), expect(c.targetAfter)) << c.label;
  }
}

TEST(RenameIfExists, AFolderIsNoSourceAndTheSameNameIsRefused) {
  TempDir tmp;
  // The folder bears a file-like name, so it is refused for what it is and not for how it is
  // called.
  fs::create_directory(tmp.Path() / "dir.txt");
  testutil::WriteText(tmp.Path() / "t.txt", "old");
  EXPECT_FALSE(RenameIfExists(tmp.Name() + "dir.txt", tmp.Name() + "t.txt"));
  // The names differ only in case and count as the same file. If a target were removed before the
  // move, this call would lose the only copy.
  EXPECT_FALSE(RenameIfExists(tmp.Name() + "t.txt", tmp.Name() + "T.TXT"));
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{"dir.txt/", "t.txt"}));
  EXPECT_EQ(Content(tmp.Path() / "t.txt"), "old");
}

// The target may not be given up before it is certain that the source can take its place.
TEST(RenameFileReplacing, KeepsTheTargetWhenTheSourceCannotBeRenamed) {
  TempDir tmp;
  testutil::WriteText(tmp.Path() / "t.txt", "old");
  EXPECT_FALSE(RenameFileReplacing(tmp.Name() + "missing.txt", tmp.Name() + "t.txt"));
  EXPECT_EQ(Content(tmp.Path() / "t.txt"), "old");
}

// The read-only bit blocks a rename when it is on the target, as in the table of RenameIfExists
// above, but not when it is on the source.
TEST(RenameFileReplacing, AReadOnlySourceCountsAsNotEmptyAndIsMoved) {
  TempDir tmp;
  testutil::WriteText(tmp.Path() / "s.txt", "new");
  testutil::WriteText(tmp.Path() / "t.txt", "old");
  ASSERT_TRUE(plat::SetDosAttributes(tmp.Name() + "s.txt", 1));
  EXPECT_TRUE(RenameFileReplacing(tmp.Name() + "s.txt", tmp.Name() + "t.txt"));
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{"t.txt"}));
  EXPECT_EQ(Content(tmp.Path() / "t.txt"), "new");
}

// Waits for a file the started program writes last; it may start after StartProgram has returned.
std::optional<std::string> WaitForFile(const fs::path& file) {
  // 400 rounds of 50 ms give a slow machine about 20 seconds, while a quick start is noticed
  // within one round.
  for (int i = 0; i < 400; ++i) {
    // Returns as soon as the name exists, without checking that the writer has finished. The
    // started program must therefore write under another name and rename at the end, as both
    // scripts below do with m.tmp.
    if (auto c = Content(file)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Depth is not counted: "x/../" ends where it began and still counts as leaving, because one
// upward component is enough. Components made of dots and blanks with two or more dots count too,
// such as "..." and ". .", while a single "." or dots inside a name ("a..b") do not. Both slashes
// separate components.
TEST(LeavesFolder, UpwardsAbsoluteAndDriveNamesLeaveOthersStay) {
  struct Case {
    const char* name;
    bool leaves;
  } cases[] = {
      {"", false},           {"a.txt", false},      {"sub\\a.txt", false},  {"data.v2\\", false},
      {".hidden\\x", false}, {"a..b", false},       {"x\\.\\y", false},     {"..\\a", true},
      {"a\\..\\..\\b", true}, {"x/../", true},       {"..", true},           {". .", true},
      {"x\\...\\", true},   {"x\\. .\\y", true},   {"\\windows\\", true}, {"/etc/", true},
      {"c:\\x", true},       {"c:x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LeavesFolder(c.name), c.leaves) << c.name;
}

TEST(StartProgram, PassesLongTextsWholeAndStartsInTheFolder) {
  TempDir tmp;
  fs::create_directory(tmp.Path() / "work");
  const std::string longWord(250, 'p');  // longer than any fixed buffer of 180 characters
#ifdef _WIN32
  // The shell runs the command interpreter, which writes its working folder and the long word, then renames.
  StartProgram("cmd.exe", "/c cd>m.tmp&echo " + longWord + ">>m.tmp&move m.tmp marker.txt",
               tmp.Name() + "work\\", 5);
  auto marker = WaitForFile(tmp.Path() / "work" / "marker.txt");
  ASSERT_TRUE(marker.has_value());
  // "cd" prints the folder without a closing backslash, so the text has "work" although "work\"
  // was passed.
  EXPECT_EQ(*marker, tmp.Name() + "work\r\n" + longWord + "\r\n");
#else
  const fs::path script = tmp.Path() / "Nubilon.exe";
  testutil::WriteText(script,
                      "#!/bin/sh\n"
                      "{ pwd -P; for a in \"$@\"; do echo \"[$a]\"; done; } > m.tmp && mv m.tmp marker.txt\n");
  // Without the execute permission StartProgram leaves the file alone, as the next test checks.
  fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
  // The name is given in another case, as the lower-cased installation folder gives it.
  StartProgram(tmp.Name() + "nubilon.exe", "one \"two three\" " + longWord, tmp.Name() + "work\\", 5);
  auto marker = WaitForFile(tmp.Path() / "work" / "marker.txt");
  ASSERT_TRUE(marker.has_value());
  // "pwd -P" prints the path with links resolved, so the expected side needs canonical too, in
  // case the temporary folder lies behind a link. The brackets show where each argument ends: the
  // quoted pair arrives as one argument, without its quotes.
  EXPECT_EQ(*marker, fs::canonical(tmp.Path() / "work").string() + "\n[one]\n[two three]\n[" + longWord + "]\n");
#endif
}

#ifndef _WIN32
TEST(StartProgram, NeverStartsWhatIsNotAnExecutableFile) {
  TempDir tmp;
  // Executed, this would leave a marker; without the execute permission it must stay a plain file.
  testutil::WriteText(tmp.Path() / "plain.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  StartProgram(tmp.Name() + "plain.exe", "", tmp.Name(), 5);
  StartProgram(tmp.Name() + "missing.exe", "", tmp.Name(), 5);
  // A folder carries execute permission on these systems as well, so that permission alone must
  // not be enough for a start.
  StartProgram(tmp.Name(), "", tmp.Name(), 5);
  // A program starts on its own time, so a listing taken at once could miss the marker of a wrong
  // start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{"plain.exe"}));
}
#endif

}  // namespace
