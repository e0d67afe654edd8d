// Tests of the POSIX back end's Windows namespace against real files: drive Z:, Windows-1252 names, case lookup.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "strutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::ListTree;
using testutil::TempDir;

TEST(PosixNamespace, DriveZIsTheRoot) {
  struct Case {
    std::string native, name;
  } fromNative[] = {
      {"/", "Z:\\"},
      {"/opt/Nubilon/update", "Z:\\opt\\Nubilon\\update"},
      {"/opt//x/./y/../z", "Z:\\opt\\x\\z"},
      {"/opt/x/", "Z:\\opt\\x\\"},
      {"/..", "Z:\\"},
  };
  for (const auto& c : fromNative) EXPECT_EQ(plat::FromNativePath(c.native), c.name) << c.native;

  struct Back {
    std::string name, native;
  } toNative[] = {
      {"Z:\\", "/"},         {"z:\\tmp", "/tmp"},       {"Z:/tmp/", "/tmp"}, {"\\tmp", "/tmp"},
      {"Z:\\a\\..\\tmp", "/tmp"}, {"\\\\?\\Z:\\tmp", "/tmp"}, {"C:\\tmp", ""},     {"\\\\server\\share\\x", ""},
      {"", ""},
  };
  for (const auto& c : toNative) EXPECT_EQ(plat::ToNativePath(c.name), c.native) << c.name;
}

TEST(PosixNamespace, RelativeNamesStartAtTheWorkingFolder) {
  TempDir tmp;
  const std::string saved = plat::CurrentFolder();
  ASSERT_EQ(chdir(tmp.Path().c_str()), 0);
  const std::string here = fs::current_path().string();
  EXPECT_EQ(plat::FromNativePath("a/b"), plat::FromNativePath(here) + "\\a\\b");
  EXPECT_EQ(plat::ToNativePath("a\\b"), here + "/a/b");
  EXPECT_EQ(plat::ToNativePath("Z:a"), here + "/a");  // drive-relative
  ASSERT_EQ(plat::EnterFolder(saved), plat::ErrorNone);
}

TEST(PosixNamespace, OtherDrivesAndUncNamesFailLikeMissingFiles) {
  const char* names[] = {"C:\\x.txt", "c:\\", "\\\\server\\share\\x.txt", "D:x"};
  for (const char* name : names) {
    int error = -1;
    EXPECT_EQ(plat::OpenRead(name, &error), plat::NoFile) << name;
    EXPECT_EQ(error, plat::ErrorPathNotFound) << name;
    EXPECT_FALSE(plat::FileExists(name)) << name;
    EXPECT_FALSE(plat::FolderExists(name)) << name;
  }
  EXPECT_EQ(plat::CreateFolder("C:"), plat::ErrorPathNotFound);
  EXPECT_EQ(plat::CreateFolder("Z:"), plat::ErrorAlreadyExists);
}

TEST(PosixNamespace, CharactersWindowsRefusesAreInvalidNames) {
  TempDir tmp;
  for (const char* bad : {"a?b", "a*b", "a:b", "a<b", "a|b", "a\"b", "a\x01" "b"}) {
    int error = -1;
    EXPECT_EQ(plat::CreateTruncate(tmp.Name() + bad, &error), plat::NoFile) << bad;
    EXPECT_EQ(error, plat::ErrorInvalidName) << bad;
  }
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + std::string("x\0y", 3)), plat::ErrorInvalidName);
  EXPECT_TRUE(ListTree(tmp.Path()).empty());
}

TEST(PosixNamespace, Windows1252NamesAreUtf8OnDisk) {
  TempDir tmp;
  // ä, €, the undefined 0x81, ÿ: each byte has its own UTF-8 name and comes back unchanged.
  const std::string name = "\xE4rger\x80\x81\xFF.txt";
  plat::File f = plat::CreateTruncate(tmp.Name() + name);
  ASSERT_NE(f, plat::NoFile);
  plat::CloseFile(f);
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{"\xC3\xA4rger\xE2\x82\xAC\xC2\x81\xC3\xBF.txt"}));
  EXPECT_EQ(plat::FromNativePath((tmp.Path() / "\xC3\xA4rger\xE2\x82\xAC\xC2\x81\xC3\xBF.txt").string()),
            tmp.Name() + name);

  // A folder made on disk with a UTF-8 name is entered and reported in Windows-1252.
  fs::create_directory(tmp.Path() / "\xC3\x96l");  // Öl
  const std::string saved = plat::CurrentFolder();
  ASSERT_EQ(plat::EnterFolder(tmp.Name() + "\xD6l"), plat::ErrorNone);
  EXPECT_EQ(plat::CurrentFolder(), tmp.Name() + "\xD6l");
  ASSERT_EQ(plat::EnterFolder(saved), plat::ErrorNone);

  // A name the code page cannot spell comes back with '?', which no call accepts.
  fs::create_directory(tmp.Path() / "\xE6\x97\xA5");  // a CJK character
  EXPECT_EQ(plat::FromNativePath((tmp.Path() / "\xE6\x97\xA5").string()), tmp.Name() + "?");
  EXPECT_FALSE(plat::FolderExists(tmp.Name() + "?"));
}

// A name given in UTF-8 with characters Windows-1252 lacks reaches the file system as itself, through every call,
// and prints as itself; a name the code page has is plain Windows-1252.
TEST(PosixNamespace, NamesFromUtf8ReachTheFileSystemAsThemselves) {
  TempDir tmp;
  const std::string greek = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1";  // Ωμέγα
  const std::string cjk = "\xE6\x97\xA5";                               // 日
  std::string folder, file;
  ASSERT_TRUE(plat::NameFromUtf8(greek, folder));
  ASSERT_TRUE(plat::NameFromUtf8(cjk + "-\xC3\xA4.txt", file));
  ASSERT_EQ(plat::CreateFolder(tmp.Name() + folder), plat::ErrorNone);
  plat::File f = plat::CreateNew(tmp.Name() + folder + "\\" + file);
  ASSERT_NE(f, plat::NoFile);
  plat::CloseFile(f);
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{greek + "/", greek + "/" + cjk + "-\xC3\xA4.txt"}));
  EXPECT_TRUE(plat::FileExists(tmp.Name() + folder + "\\" + file));
  EXPECT_TRUE(plat::RenameNoReplace(tmp.Name() + folder + "\\" + file, tmp.Name() + file));
  EXPECT_TRUE(fs::exists(tmp.Path() / (cjk + "-\xC3\xA4.txt")));
  EXPECT_EQ(plat::ToConsoleText(folder + "\\" + file), greek + "\\" + cjk + "-\xC3\xA4.txt");
  // The escape byte that carries nothing stays a control character, which names may not hold.
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "a\x1B" "b"), plat::ErrorInvalidName);
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "a\x1B\xC3\xA4"), plat::ErrorInvalidName);  // ä is no carried character
}

TEST(PosixNamespace, ConsoleTextIsUtf8) {
  // A message naming c:\änderung\ must print as itself on a UTF-8 terminal, not as a stray Latin-1 byte.
  EXPECT_EQ(plat::ToConsoleText("c:\\\xE4nderung\\update.txt nicht gefunden!"),
            "c:\\\xC3\xA4nderung\\update.txt nicht gefunden!");
  EXPECT_EQ(plat::ToConsoleText("\x80 \xDF"), "\xE2\x82\xAC \xC3\x9F");
}

TEST(PosixNamespace, NamesNotFoundAsWrittenAreMatchedWithoutCase) {
  TempDir tmp;
  fs::create_directories(tmp.Path() / "Nubilon" / "\xC3\x84nderung");  // Änderung
  testutil::WriteText(tmp.Path() / "Nubilon" / "\xC3\x84nderung" / "Update.TXT", "list");

  // The lower-cased installation folder, as start-up forms it, still finds the files.
  const std::string install = LowerStr(tmp.Name() + "Nubilon\\\xC4nderung\\");
  EXPECT_TRUE(plat::FolderExists(install));
  EXPECT_TRUE(plat::FileExists(install + "update.txt"));
  EXPECT_TRUE(plat::FileExists(tmp.Name() + "NUBILON\\\xE4NDERUNG\\UPDATE.txt"));
  plat::File f = plat::OpenRead(install + "update.txt");
  ASSERT_NE(f, plat::NoFile);
  char buf[8];
  EXPECT_EQ(plat::Read(f, buf, sizeof buf), 4);
  plat::CloseFile(f);

  // Creating under another case writes the existing file and folder, no second one.
  f = plat::CreateTruncate(install + "UPDATE.txt");
  ASSERT_NE(f, plat::NoFile);
  EXPECT_EQ(plat::Write(f, "new", 3), 3);
  plat::CloseFile(f);
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "NUBILON"), plat::ErrorAlreadyExists);
  // A missing name is created as written, below the folder found.
  EXPECT_EQ(plat::CreateFolder(install + "Maps"), plat::ErrorNone);
  EXPECT_EQ(ListTree(tmp.Path()), (std::vector<std::string>{"Nubilon/", "Nubilon/\xC3\x84nderung/",
                                                            "Nubilon/\xC3\x84nderung/Maps/",
                                                            "Nubilon/\xC3\x84nderung/Update.TXT"}));
  EXPECT_EQ(testutil::ReadText(tmp.Path() / "Nubilon" / "\xC3\x84nderung" / "Update.TXT"), "new");
  EXPECT_EQ(plat::ToNativePath(install + "maps\\x"),
            (tmp.Path() / "Nubilon" / "\xC3\x84nderung" / "Maps" / "x").string());
}

TEST(PosixNamespace, ExactNamesWinOverOtherCases) {
  TempDir tmp;
  testutil::WriteText(tmp.Path() / "a.txt", "lower");
  testutil::WriteText(tmp.Path() / "A.txt", "upper");
  EXPECT_EQ(plat::ToNativePath(tmp.Name() + "A.txt"), (tmp.Path() / "A.txt").string());
  EXPECT_EQ(plat::ToNativePath(tmp.Name() + "a.txt"), (tmp.Path() / "a.txt").string());
  // Neither as written: the choice is the same every time (the smaller name).
  EXPECT_EQ(plat::ToNativePath(tmp.Name() + "a.TXT"), (tmp.Path() / "A.txt").string());
}

TEST(PosixNamespace, ProgramFileNameIsOnDriveZ) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(plat::ProgramFileName(), plat::FromNativePath(std::string(buf, n)));
  EXPECT_EQ(plat::ProgramFileName().substr(0, 3), "Z:\\");
}

// The case-blind search keeps folder listings between calls: changes made behind its back, by any process, must
// show at the very next call, and a folder too large to keep is still searched.
TEST(PosixNamespace, CaseBlindSearchSeesChangesAtOnce) {
  TempDir tmp;
  const fs::path folder = tmp.Path() / "Top" / "Data";
  fs::create_directories(folder);
  const std::string data = tmp.Name() + "Top\\Data\\";  // only the last component is searched for
  EXPECT_FALSE(plat::FileExists(data + "a.txt"));
  testutil::WriteText(folder / "A.TXT", "1");
  EXPECT_EQ(plat::ToNativePath(data + "a.txt"), (folder / "A.TXT").string());
  fs::rename(folder / "A.TXT", folder / "b.Txt");
  EXPECT_FALSE(plat::FileExists(data + "a.txt"));
  EXPECT_TRUE(plat::FileExists(data + "B.TXT"));
  fs::remove(folder / "b.Txt");
  EXPECT_FALSE(plat::FileExists(data + "B.TXT"));
  // A name never looked up, made right after a missing one was looked up.
  testutil::WriteText(folder / "D.txt", "4");
  EXPECT_TRUE(plat::FileExists(data + "d.TXT"));
  // The same path leading to another folder, after the folder above it was moved away, even for a name just
  // found missing.
  EXPECT_FALSE(plat::FileExists(data + "C.TXT"));
  fs::rename(tmp.Path() / "Top", tmp.Path() / "Old");
  fs::create_directories(folder);
  testutil::WriteText(folder / "C.txt", "3");
  EXPECT_TRUE(plat::FileExists(data + "c.TXT"));
  // Thousands of names.
  const fs::path big = tmp.Path() / "Old" / "Data";
  for (int i = 0; i < 5000; ++i) testutil::WriteText(big / ("F" + std::to_string(i)), "");
  EXPECT_TRUE(plat::FileExists(tmp.Name() + "old\\data\\f4999"));
  EXPECT_FALSE(plat::FileExists(tmp.Name() + "old\\data\\f5000"));
  testutil::WriteText(big / "F5000", "");
  EXPECT_TRUE(plat::FileExists(tmp.Name() + "old\\data\\f5000"));
}

// Several names of one key (possible on this file system, not on Windows): the look-up follows each of them
// coming and going, also when the files are made and removed by someone else between two look-ups.
TEST(PosixNamespace, CaseBlindSearchFollowsSeveralNamesOfOneKey) {
  TempDir tmp;
  const fs::path folder = tmp.Path() / "d";
  fs::create_directories(folder);
  const std::string d = tmp.Name() + "d\\";
  EXPECT_FALSE(plat::FileExists(d + "x.Txt"));
  testutil::WriteText(folder / "x.txt", "lower");
  testutil::WriteText(folder / "X.TXT", "upper");
  EXPECT_EQ(plat::ToNativePath(d + "x.Txt"), (folder / "X.TXT").string());
  fs::remove(folder / "X.TXT");
  EXPECT_EQ(plat::ToNativePath(d + "x.Txt"), (folder / "x.txt").string());
  // A new file under another case of a name made behind the back of a kept listing is no new name.
  int error = 0;
  EXPECT_EQ(plat::CreateNew(d + "X.tXT", &error), plat::NoFile);
  EXPECT_EQ(error, plat::ErrorAlreadyExists);
  fs::remove(folder / "x.txt");
  EXPECT_FALSE(plat::FileExists(d + "x.Txt"));
  plat::File f = plat::CreateNew(d + "X.tXT", &error);
  ASSERT_NE(f, plat::NoFile);
  plat::CloseFile(f);
  EXPECT_EQ(ListTree(folder), (std::vector<std::string>{"X.tXT"}));
}

// A folder matched case-blindly on the way to a name (an installation folder whose case differs from the name
// the program uses) is remembered between calls: whatever another process does to the folders on that way must
// show at the very next call, exactly as a fresh look-up would see it.
TEST(PosixNamespace, MisCasedFoldersOnTheWaySeeChangesAtOnce) {
  // Runs change in a child process, so that the back end can learn of it only from the file system.
  auto elsewhere = [](const std::function<void()>& change) {
    const pid_t pid = fork();
    if (pid == 0) {
      change();
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  struct Case {
    const char* what;
    const char* name;  // below the temporary folder, which holds Base/Top/Inst/sub
    std::function<void(const fs::path&)> change;
    const char* expected;  // the native path below the temporary folder
  } cases[] = {
      {"the name as written made", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) { fs::create_directories(t / "Base" / "Top" / "inst"); }, "Base/Top/inst/sub/f.txt"},
      {"a smaller case of it made", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) { fs::create_directories(t / "Base" / "Top" / "INST"); }, "Base/Top/INST/sub/f.txt"},
      {"the folder renamed to another case", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) { fs::rename(t / "Base" / "Top" / "Inst", t / "Base" / "Top" / "InSt"); },
       "Base/Top/InSt/sub/f.txt"},
      {"the folder removed", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) { fs::remove_all(t / "Base" / "Top" / "Inst"); }, "Base/Top/inst/sub/f.txt"},
      {"the folder above replaced, its folders moved into the new one", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) {
         fs::rename(t / "Base" / "Top", t / "Base" / "Old");
         fs::create_directories(t / "Base" / "Top" / "Inst");
         fs::rename(t / "Base" / "Old" / "Inst" / "sub", t / "Base" / "Top" / "Inst" / "sub");
         fs::create_directories(t / "Base" / "Top" / "inst");
       },
       "Base/Top/inst/sub/f.txt"},
      {"the folder above replaced by one with another case", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) {
         fs::rename(t / "Base" / "Top", t / "Base" / "Old");
         fs::create_directories(t / "Base" / "Top" / "INst" / "sub");
       },
       "Base/Top/INst/sub/f.txt"},
      {"a folder further up replaced by one with another case", "Base\\Top\\inst\\sub\\f.txt",
       [](const fs::path& t) {
         fs::rename(t / "Base", t / "Old");
         fs::create_directories(t / "Base" / "Top" / "INst" / "sub");
       },
       "Base/Top/INst/sub/f.txt"},
      {"two folders matched, the outer one made as written", "Base\\top\\inst\\sub\\f.txt",
       [](const fs::path& t) { fs::create_directories(t / "Base" / "top"); }, "Base/top/inst/sub/f.txt"},
      {"two folders matched, the inner one made as written", "Base\\top\\inst\\sub\\f.txt",
       [](const fs::path& t) { fs::create_directories(t / "Base" / "Top" / "inst" / "sub"); },
       "Base/Top/inst/sub/f.txt"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp.Path() / "Base" / "Top" / "Inst" / "sub");
    const std::string name = tmp.Name() + c.name;
    // Twice: the second call goes by what the first one kept.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(plat::ToNativePath(name), (tmp.Path() / "Base/Top/Inst/sub/f.txt").string()) << c.what;
    }
    elsewhere([&] { c.change(tmp.Path()); });
    EXPECT_EQ(plat::ToNativePath(name), (tmp.Path() / c.expected).string()) << c.what;
    // A file made by that name lands there, or nowhere when its folder is missing.
    plat::File f = plat::CreateTruncate(name);
    if (fs::is_directory((tmp.Path() / c.expected).parent_path())) {
      ASSERT_NE(f, plat::NoFile) << c.what;
      plat::CloseFile(f);
      EXPECT_TRUE(fs::exists(tmp.Path() / c.expected)) << c.what;
    } else {
      EXPECT_EQ(f, plat::NoFile) << c.what;
    }
  }
}

TEST(PosixNamespace, LongPathsWork) {
  TempDir tmp;
  std::string name = tmp.Name();
  for (int i = 0; i < 12; ++i) {
    name += std::string(30, static_cast<char>('a' + i)) + "\\";
    ASSERT_EQ(plat::CreateFolder(name), plat::ErrorNone) << name.size();
  }
  ASSERT_GT(name.size(), 300u);
  plat::File f = plat::CreateTruncate(name + "f.txt");
  ASSERT_NE(f, plat::NoFile);
  plat::CloseFile(f);
  EXPECT_TRUE(plat::FileExists(LowerStr(name) + "F.TXT"));
}

}  // namespace
