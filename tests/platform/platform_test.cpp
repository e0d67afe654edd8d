// Tests of the platform layer's contract, the same on both back ends: files, folders, errors, times, messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// The file is 70000 bytes long, so offsets and lengths go past what 16 bits can hold.
TEST(PlatformFiles, WriteSeekReadLength) {
  TempDir tmp;
  const std::string name = tmp.Name() + "data.bin";
  // Starting from -1, the check for ErrorNone below passes only if the call itself wrote the code.
  int error = -1;
  plat::File f = plat::CreateTruncate(name, &error);
  ASSERT_NE(f, plat::NoFile);
  EXPECT_EQ(error, plat::ErrorNone);
  std::vector<char> data(70000);
  // Seven is odd, so any 256 neighbouring bytes all differ, and a read from a slightly wrong
  // offset shows up in the comparison of the tail.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(plat::Write(f, data.data(), static_cast<std::int32_t>(data.size())), 70000);
  EXPECT_EQ(plat::Length(f), 70000);
  ASSERT_TRUE(plat::Seek(f, 69990));
  char tail[32];
  EXPECT_EQ(plat::Read(f, tail, sizeof tail), 10);  // only what is left
  EXPECT_EQ(std::string(tail, 10), std::string(data.data() + 69990, 10));
  EXPECT_EQ(plat::Read(f, tail, sizeof tail), 0);  // at the end
  EXPECT_FALSE(plat::Seek(f, -1));
  plat::CloseFile(f);
  // Closing NoFile must be harmless: later tests pass the result of an open straight to CloseFile,
  // whether it succeeded or not.
  plat::CloseFile(plat::NoFile);

  // Opened again for reading, while another opener writes to it; then truncated by a new creation.
  plat::File r = plat::OpenRead(name);
  ASSERT_NE(r, plat::NoFile);
  plat::File w = plat::OpenReadWrite(name);
  ASSERT_NE(w, plat::NoFile);
  EXPECT_EQ(plat::Write(w, "XY", 2), 2);
  plat::CloseFile(w);
  char head[3] = {};
  // r was opened before the write and has not read yet, so it sees the new bytes from offset 0.
  // The third byte is still data[2], that is 14, which shows that OpenReadWrite does not truncate.
  EXPECT_EQ(plat::Read(r, head, 3), 3);
  EXPECT_EQ(std::string(head, 3), std::string("XY") + data[2]);
  plat::CloseFile(r);
  f = plat::CreateTruncate(name);
  ASSERT_NE(f, plat::NoFile);
  EXPECT_EQ(plat::Length(f), 0);
  plat::CloseFile(f);
  // Without a file the result is -1, which callers can tell from the 0 that Read gives at the end
  // of a file.
  EXPECT_EQ(plat::Read(plat::NoFile, head, 1), -1);
  EXPECT_EQ(plat::Write(plat::NoFile, head, 1), -1);
  EXPECT_EQ(plat::Length(plat::NoFile), -1);
}

TEST(PlatformFiles, ErrorCodesOfMissingFilesAndFolders) {
  TempDir tmp;
  fs::create_directory(tmp.Path() / "dir");
  struct Case {
    std::string name;
    // The codes expected from OpenRead and CreateTruncate. A missing last part of the name differs
    // from a missing folder on the way: only the former can be created.
    int openRead, create;
  } cases[] = {
      {tmp.Name() + "missing.txt", plat::ErrorFileNotFound, plat::ErrorNone},
      {tmp.Name() + "nofolder\\x.txt", plat::ErrorPathNotFound, plat::ErrorPathNotFound},
      {tmp.Name() + "no\\folder\\x.txt", plat::ErrorPathNotFound, plat::ErrorPathNotFound},
      {tmp.Name() + "dir", plat::ErrorAccessDenied, plat::ErrorAccessDenied},
  };
  for (const auto& c : cases) {
    int error = -1;
    // Reading has to be tried first, since CreateTruncate makes missing.txt and the expected
    // ErrorFileNotFound would be gone.
    plat::File f = plat::OpenRead(c.name, &error);
    EXPECT_EQ(f, plat::NoFile) << c.name;
    EXPECT_EQ(error, c.openRead) << c.name;
    // Three rows expect the same code from both calls, so a value left over from OpenRead could
    // pass for the result of CreateTruncate.
    error = -1;
    f = plat::CreateTruncate(c.name, &error);
    EXPECT_EQ(f != plat::NoFile, c.create == plat::ErrorNone) << c.name;
    EXPECT_EQ(error, c.create) << c.name;
    plat::CloseFile(f);
  }
}

// A new name is made; a name that exists in any spelling of case, file or folder, is left as it is.
TEST(PlatformFiles, CreateNewMakesOnlyNamesThatDoNotExist) {
  TempDir tmp;
  fs::create_directory(tmp.Path() / "dir");
  testutil::WriteText(tmp.Path() / "old.txt", "keep");
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {tmp.Name() + "new.txt", plat::ErrorNone},
      {tmp.Name() + "old.txt", plat::ErrorAlreadyExists},
      {tmp.Name() + "OLD.TXT", plat::ErrorAlreadyExists},
      {tmp.Name() + "dir", plat::ErrorAlreadyExists},
      {tmp.Name() + "nofolder\\x.txt", plat::ErrorPathNotFound},
  };
  for (const auto& c : cases) {
    int error = -1;
    plat::File f = plat::CreateNew(c.name, &error);
    EXPECT_EQ(f != plat::NoFile, c.error == plat::ErrorNone) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (f != plat::NoFile) {
      EXPECT_EQ(plat::Write(f, "new", 3), 3);
    }
    plat::CloseFile(f);
  }
  // The rows old.txt and OLD.TXT both name this file; its text shows that neither refused call
  // truncated it.
  EXPECT_EQ(testutil::ReadText(tmp.Path() / "old.txt"), "keep");
  EXPECT_EQ(testutil::ReadText(tmp.Path() / "new.txt"), "new");
  EXPECT_TRUE(fs::is_directory(tmp.Path() / "dir"));
}

TEST(PlatformFiles, ReadOnlyAttributeRefusesWritingAndDeleting) {
  TempDir tmp;
  const std::string name = tmp.Name() + "ro.txt";
  testutil::WriteText(tmp.Path() / "ro.txt", "keep");
  // Attribute bit 1 is the DOS read-only flag.
  ASSERT_TRUE(plat::SetDosAttributes(name, 1));
  int error = -1;
  // The elements of a braced list are evaluated in order, and only the first call is given error,
  // so the code checked next is that of OpenReadWrite.
  plat::File refused[] = {plat::OpenReadWrite(name, &error), plat::CreateTruncate(name)};
  EXPECT_EQ(error, plat::ErrorAccessDenied);
  for (plat::File f : refused) {
    EXPECT_EQ(f, plat::NoFile);
    plat::CloseFile(f);
  }
  // On POSIX, deleting a file depends on the rights to its folder and not on the file's own mode,
  // so this refusal does not come from the system by itself.
  EXPECT_FALSE(plat::RemoveFile(name));
  plat::File r = plat::OpenRead(name);
  EXPECT_NE(r, plat::NoFile);
  plat::CloseFile(r);
  EXPECT_EQ(testutil::ReadText(tmp.Path() / "ro.txt"), "keep");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat((tmp.Path() / "ro.txt").c_str(), &st), 0);
  // 0222 are the write bits of owner, group and others; read-only must clear all three.
  EXPECT_EQ(st.st_mode & 0222, 0u);
#endif
  // Hidden, system and archive are accepted; 0 makes the file normal (writable) again.
  EXPECT_TRUE(plat::SetDosAttributes(name, 0x20));
  EXPECT_TRUE(plat::SetDosAttributes(name, 0));
  plat::File w = plat::OpenReadWrite(name);
  EXPECT_NE(w, plat::NoFile);
  plat::CloseFile(w);
  EXPECT_TRUE(plat::RemoveFile(name));
  EXPECT_FALSE(plat::FileExists(name));
  // The file was removed just above, so setting attributes on its name has to fail and not report
  // success.
  EXPECT_FALSE(plat::SetDosAttributes(name, 0));
}

TEST(PlatformFiles, RenameWithAndWithoutReplacing) {
  TempDir tmp;
  testutil::WriteText(tmp.Path() / "a", "A");
  testutil::WriteText(tmp.Path() / "b", "B");
  // The steps build on each other: a cannot move onto the existing b, moves to c instead, and c
  // then replaces b. What remains is the single name b holding the text of a.
  EXPECT_FALSE(plat::RenameNoReplace(tmp.Name() + "a", tmp.Name() + "b"));
  EXPECT_TRUE(plat::RenameNoReplace(tmp.Name() + "a", tmp.Name() + "c"));
  EXPECT_FALSE(plat::RenameNoReplace(tmp.Name() + "a", tmp.Name() + "d"));  // a is gone
  EXPECT_TRUE(plat::RenameReplace(tmp.Name() + "c", tmp.Name() + "b"));
  EXPECT_EQ(testutil::ListTree(tmp.Path()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(testutil::ReadText(tmp.Path() / "b"), "A");
  testutil::WriteText(tmp.Path() / "e", "E");
  ASSERT_TRUE(plat::SetDosAttributes(tmp.Name() + "b", 1));
  // A read-only target must survive a replacing rename. The POSIX rename call does not look at the
  // target's mode, so this rule too needs more than the bare system call.
  EXPECT_FALSE(plat::RenameReplace(tmp.Name() + "e", tmp.Name() + "b"));
  EXPECT_EQ(testutil::ReadText(tmp.Path() / "b"), "A");
  EXPECT_FALSE(plat::RemoveFile(tmp.Name() + "nothing"));
}

TEST(PlatformFiles, ALockHasOneHolderAtATime) {
  TempDir tmp;
  const std::string name = tmp.Name() + "run.lock";
  int error = -1;
  const plat::File held = plat::TakeLock(name, &error);
  ASSERT_NE(held, plat::NoFile);
  EXPECT_EQ(error, plat::ErrorNone);
  // The second attempt comes from the same process, so the lock has to belong to the open file and
  // not to the process. POSIX record locks taken with fcntl would let this call succeed.
  EXPECT_EQ(plat::TakeLock(name, &error), plat::NoFile);
  EXPECT_EQ(error, plat::ErrorSharingViolation);
  plat::CloseFile(held);
  const plat::File again = plat::TakeLock(name, &error);
  EXPECT_NE(again, plat::NoFile);
  plat::CloseFile(again);
  // A folder that does not exist is no holder: a plain failure.
  EXPECT_EQ(plat::TakeLock(tmp.Name() + "missing\\run.lock", &error), plat::NoFile);
  // Callers can thus tell a lock held by somebody else from a lock file that cannot be made at
  // all.
  EXPECT_NE(error, plat::ErrorSharingViolation);
}

#ifndef _WIN32
TEST(PlatformFiles, AKilledHolderLetsTheLockGo) {
  TempDir tmp;
  const std::string name = tmp.Name() + "run.lock";
  int ready[2];
  // The child reports through this pipe whether it got the lock, which orders the two processes
  // without sleeping.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the kill, so it never runs the destructors and exit
  // handlers it copied from the test program, such as that of tmp.
  if (child == 0) {
    const plat::File f = plat::TakeLock(name);
    char c = f != plat::NoFile ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Keeps the lock held until the parent's signal arrives.
    pause();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for the lock; without this wait the parent could get there
  // first and the refusal expected below would not happen.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  int error = 0;
  EXPECT_EQ(plat::TakeLock(name, &error), plat::NoFile);
  EXPECT_EQ(error, plat::ErrorSharingViolation);
  // SIGKILL cannot be caught, so the child has no chance to release anything itself; the lock must
  // go when the system closes its files.
  kill(child, SIGKILL);
  // kill only sends the signal. Waiting for the child's end makes sure its files are closed before
  // the lock is tried again.
  waitpid(child, nullptr, 0);
  const plat::File f = plat::TakeLock(name, &error);
  EXPECT_NE(f, plat::NoFile);
  plat::CloseFile(f);
  close(ready[0]);
  close(ready[1]);
}
#endif

// A name given in UTF-8 becomes the program's name for it: Windows-1252 characters on both builds; characters the
// code page lacks only natively (under Windows they have no place, which must not turn into a look-alike); bytes
// that are not UTF-8 on neither.
TEST(PlatformNames, NamesFromUtf8) {
#ifdef _WIN32
  const bool beyondCodePage = false;
#else
  const bool beyondCodePage = true;
#endif
  // Some literals are split after a hex escape because the next letter is itself a hex digit:
  // "\x9F" "e" is two characters, while "\x9Fe" would be read as one oversized escape.
  struct Case {
    std::string utf8;
    bool ok;
    std::string name;  // when ok and in the code page
  } cases[] = {
      {"plain.txt", true, "plain.txt"},
      {"Gr\xC3\xBC\xC3\x9F" "e\\\xE2\x82\xAC.txt", true, "Gr\xFC\xDF" "e\\\x80.txt"},
      {"", true, ""},
      {"bad\xFF.txt", false, ""},
      {"over\xC0\xAFlong", false, ""},        // an overlong '/'
      {"cut\xE6\x97", false, ""},             // a character cut short
      {"\xCE\xA9.txt", beyondCodePage, ""},     // Greek
      {"a\xEF\xBC\x8F" "b", beyondCodePage, ""},  // fullwidth solidus
  };
  for (const Case& c : cases) {
    std::string name = "junk";
    EXPECT_EQ(plat::NameFromUtf8(c.utf8, name), c.ok) << c.utf8;
    // An empty expected name means that the text is not compared, as for the Greek row, whose
    // result has no Windows-1252 spelling to write down here.
    if (c.ok && !c.name.empty()) {
      EXPECT_EQ(name, c.name) << c.utf8;
    }
    if (c.ok) {
      // An accepted name has a separator exactly when its UTF-8 form has one. If the fullwidth
      // solidus turned into a plain slash, a single file name would become a path with a folder in
      // it.
      EXPECT_EQ(name.find_first_of("/\\") == std::string::npos, c.utf8.find_first_of("/\\") == std::string::npos);
    }
  }
}

TEST(PlatformFolders, CreateEnterAndCurrent) {
  TempDir tmp;
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  const std::string saved = plat::CurrentFolder();
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "sub"), plat::ErrorNone);
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "sub"), plat::ErrorAlreadyExists);
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "sub\\"), plat::ErrorAlreadyExists);
  // Only the last part of a name is created; missing parents are reported, not made.
  EXPECT_EQ(plat::CreateFolder(tmp.Name() + "none\\deeper"), plat::ErrorPathNotFound);
  EXPECT_TRUE(plat::FolderExists(tmp.Name() + "sub"));
  EXPECT_FALSE(plat::FileExists(tmp.Name() + "sub"));
  testutil::WriteText(tmp.Path() / "f.txt", "f");
  EXPECT_TRUE(plat::FileExists(tmp.Name() + "f.txt"));
  EXPECT_FALSE(plat::FolderExists(tmp.Name() + "f.txt"));
  EXPECT_FALSE(plat::FileExists(tmp.Name() + "none.txt"));

  ASSERT_EQ(plat::EnterFolder(tmp.Name() + "sub"), plat::ErrorNone);
  // Outside a drive's root the current folder is reported without a trailing backslash, whereas
  // tmp.Name() ends in one.
  EXPECT_EQ(plat::CurrentFolder(), tmp.Name() + "sub");
  // Relative names are taken from the current folder.
  EXPECT_EQ(plat::CreateFolder("inner"), plat::ErrorNone);
  EXPECT_TRUE(plat::FolderExists(tmp.Name() + "sub\\inner"));
  ASSERT_EQ(plat::EnterFolder(".."), plat::ErrorNone);
  EXPECT_TRUE(plat::FileExists("f.txt"));
  EXPECT_NE(plat::EnterFolder(tmp.Name() + "none"), plat::ErrorNone);
  // Also shows that the failed EnterFolder just above left the current folder alone.
  EXPECT_EQ(plat::CurrentFolder() + "\\", tmp.Name());
  // The root of a drive keeps its backslash.
  const std::string root = tmp.Name().substr(0, 3);
  ASSERT_EQ(plat::EnterFolder(root), plat::ErrorNone);
  EXPECT_EQ(plat::CurrentFolder(), root);
  ASSERT_EQ(plat::EnterFolder(saved), plat::ErrorNone);
}

TEST(PlatformNames, ProgramFileNameIsAbsoluteAndExists) {
  const std::string self = plat::ProgramFileName();
  // Must be fatal: the checks below index characters 1 and 2.
  ASSERT_GE(self.size(), 3u);
  EXPECT_EQ(self[1], ':');
  EXPECT_EQ(self[2], '\\');
  EXPECT_TRUE(plat::FileExists(self)) << self;
  // Ties the test to the name of its executable; renaming that target means changing this text.
  EXPECT_NE(self.find("platform_tests"), std::string::npos) << self;
}

#ifdef _WIN32
// Reads the time through the Win32 API, so that the check does not rest on the layer under test.
// On failure all fields stay zero, which the caller's comparison with the year 2004 rejects.
SYSTEMTIME LastWriteLocal(const std::string& name) {
  SYSTEMTIME st = {};
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME utc, local;
  if (h != INVALID_HANDLE_VALUE && GetFileTime(h, nullptr, nullptr, &utc) && FileTimeToLocalFileTime(&utc, &local)) {
    FileTimeToSystemTime(&local, &st);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return st;
}
#else
// Seconds since 1970 of a UTC civil date (days from civil, proleptic Gregorian).
long long EpochSeconds(int y, int m, int d, int hh, int mm, int ss) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // Integer division rounds toward zero; taking off 399 first makes it round down for negative
  // years.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  // Counted from March, month lengths repeat in groups of five months with 153 days, which lets
  // one integer formula give the days before each month.
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the days from 1 March of year
  // 0 to 1 January 1970.
  return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}
#endif

TEST(PlatformFiles, LastWriteTimeIsSetAsLocalTime) {
#ifndef _WIN32
  setenv("TZ", "UTC", 1);  // local time is then UTC, so the result can be computed independently
  tzset();
#endif
  TempDir tmp;
  const std::string name = tmp.Name() + "t.txt";
  plat::File f = plat::CreateTruncate(name);
  ASSERT_NE(f, plat::NoFile);
  EXPECT_TRUE(plat::SetLastWriteTime(f, {2004, 2, 29, 13, 45, 58}));
  // Values the system's conversion refuses leave the time as it was.
  const plat::LocalTime bad[] = {{2003, 2, 29, 0, 0, 0}, {2000, 13, 1, 0, 0, 0}, {2000, 1, 0, 0, 0, 0},
                                 {2000, 1, 1, 24, 0, 0}, {2000, 1, 1, 0, 60, 0}, {2000, 1, 1, 0, 0, 62}};
  // Each row has one field out of range, and 2003 has no 29 February. The time is read back only
  // after these calls, so the checks at the end also prove that none of them changed it.
  for (const auto& t : bad) EXPECT_FALSE(plat::SetLastWriteTime(f, t)) << t.month << "/" << t.day;
  EXPECT_FALSE(plat::SetLastWriteTime(plat::NoFile, {2004, 2, 29, 13, 45, 58}));
  plat::CloseFile(f);
#ifdef _WIN32
  SYSTEMTIME st = LastWriteLocal(name);
  EXPECT_EQ(st.wYear, 2004);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 13);
  EXPECT_EQ(st.wMinute, 45);
  EXPECT_EQ(st.wSecond, 58);
#else
  struct stat st;
  ASSERT_EQ(stat((tmp.Path() / "t.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_mtime), EpochSeconds(2004, 2, 29, 13, 45, 58));
#endif
}

TEST(PlatformTime, TickCountAdvancesInMilliseconds) {
  std::uint32_t a = plat::TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // For example, from 0xFFFFFFF0 to 0x2C the difference is 60.
  std::uint32_t elapsed = plat::TickCount() - a;  // unsigned: right across a wrap too
  // The lower bound is under the 60 ms slept to allow for a coarse clock; the upper one would
  // catch a counter running in microseconds.
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 60000u);
}

// The sink is a plain function without state of its own, so what it receives is kept here; a test
// has to clear it before use.
std::vector<std::string> gSunk;
void Sink(const std::string& text) { gSunk.push_back(text); }

// An empty value removes the variable instead of setting it to an empty text.
void SetLogVariable(const std::string& value) {
#ifdef _WIN32
  // This changes the environment of the process, but not the copy that the C runtime's getenv
  // reads.
  SetEnvironmentVariableA("NUBILON_MESSAGE_LOG", value.empty() ? nullptr : value.c_str());
#else
  if (value.empty()) unsetenv("NUBILON_MESSAGE_LOG");
  else setenv("NUBILON_MESSAGE_LOG", value.c_str(), 1);
#endif
}

TEST(PlatformMessages, TheLogRecordsEachTextAsOneLineAndTheSinkStillGetsIt) {
  TempDir tmp;
  const fs::path log = tmp.Path() / "messages.log";
  SetLogVariable(plat::ToNativePath(tmp.Name() + "messages.log"));
  gSunk.clear();
  plat::ShowMessageBox("CRC-Error!");
  plat::ShowMessageBox("two\r\nlines \xE4");
  plat::SetMessageSink(Sink);
  plat::ShowMessageBox("sunk");
  // Carriage return and line feed each become one space, hence the two spaces after "two"; the
  // byte 0xE4 is written unconverted.
  EXPECT_EQ(testutil::ReadText(log), "CRC-Error!\ntwo  lines \xE4\nsunk\n");
  // The first two texts were shown before the sink was installed, so only the third reached it.
  EXPECT_EQ(gSunk, (std::vector<std::string>{"sunk"}));

  SetLogVariable("");
  plat::ShowMessageBox("only the sink");
  plat::SetMessageSink(nullptr);
  EXPECT_EQ(gSunk, (std::vector<std::string>{"sunk", "only the sink"}));
  // Unsetting the variable took effect with the next message: the log still has its three lines.
  EXPECT_EQ(testutil::ReadText(log), "CRC-Error!\ntwo  lines \xE4\nsunk\n");
}

#ifdef _WIN32
// A loop that removes every message would swallow WM_QUIT, and the program's main loop would then
// never learn that it should end.
TEST(PlatformMessages, AQuitRequestSurvivesThePump) {
  PostQuitMessage(7);
  plat::DispatchPendingMessages();
  MSG msg;
  // Takes the request off the queue again, so that it does not reach later tests, and checks that
  // its exit code was kept.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
}
#else
int gPumped = 0;
void Pump() { ++gPumped; }
// 27 is the virtual key code of Escape; the 13 asked for below is Enter.
bool EscapeOnly(std::uint16_t vk) { return vk == 27; }

TEST(PlatformMessages, PumpAndKeySourceAreTheInstalledOnes) {
  // This part needs a process in which no pump or key source is installed, which is why the test
  // removes both at its end.
  plat::DispatchPendingMessages();  // nothing installed: nothing happens
  EXPECT_FALSE(plat::KeyHeldDown(27));
  plat::SetMessagePump(Pump);
  plat::SetKeySource(EscapeOnly);
  plat::DispatchPendingMessages();
  plat::DispatchPendingMessages();
  EXPECT_EQ(gPumped, 2);
  EXPECT_TRUE(plat::KeyHeldDown(27));
  EXPECT_FALSE(plat::KeyHeldDown(13));
  plat::SetMessagePump(nullptr);
  plat::SetKeySource(nullptr);
  plat::DispatchPendingMessages();
  // The count stays at 2, so the removed pump is no longer called.
  EXPECT_EQ(gPumped, 2);
  EXPECT_FALSE(plat::KeyHeldDown(27));
}
#endif

}  // namespace
