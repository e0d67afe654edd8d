// File-system faults during extraction: a full disk, a read-only target, a folder that cannot be made, a file
// locked by another opener, an archive removed or cut short while it is extracted. Each gives its message,
// the run goes on where it should, and no existing file is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "duringextraction.h"
#include "messagelog.h"
#include "platform.h"
#include "scratch.h"
#include "treelist.h"
#include "testutil.h"
#include "unzip.h"
#include "zipbuild.h"

namespace {

namespace fs = std::filesystem;
using zipbuild::Bytes;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Outcome {
  bool result;
  std::vector<std::string> messages;
};

Outcome Extract(const fs::path& archive, const fs::path& dest) {
  const fuzz::KeepCurrentFolder keep;
  const testutil::MessageLog log;
  Outcome run;
  run.result = UnzipArchive(fuzz::ProgramName(archive), fuzz::ProgramName(dest, true));
  run.messages = log.Messages();
  return run;
}

// Files below dest other than those named: leftovers such as half-written temporary files.
std::vector<std::string> OtherFiles(const fs::path& dest, const std::vector<std::string>& expected) {
  std::vector<std::string> other;
  for (const fs::path& f : testutil::ListFilesAndFolders(dest).files) {
    if (std::find(expected.begin(), expected.end(), f.generic_string()) == expected.end()) {
      other.push_back(f.generic_string());
    }
  }
  return other;
}

#ifndef _WIN32
// Extracts in a child process whose disk is "full" at 64 KB per file: writes beyond fail (EFBIG) instead of
// raising SIGXFSZ. Returns the result and the messages as "false|Write error!|...".
std::string ExtractOnAFullDisk(const fs::path& archive, const fs::path& dest) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Outcome run = Extract(archive, dest);
    std::string report = run.result ? "true" : "false";
    for (const std::string& m : run.messages) report += "|" + m;
    ssize_t ignored = write(pipeFds[1], report.data(), report.size());
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the extracting process did not end normally";
  return report;
}
#endif

class FileSystemFault : public testing::Test {
 protected:
  void SetUp() override {
    dest_ = dir_.Path() / "dest";
    fs::create_directories(dest_);
    archive_ = dir_.Path() / "update.zip";
  }
  void WriteArchive(const std::vector<zipbuild::Item>& items) { testutil::WriteBytes(archive_, zipbuild::Build(items)); }

  testutil::TempDir dir_;
  fs::path dest_, archive_;
};

TEST_F(FileSystemFault, FullDiskStopsTheArchiveAndKeepsTheOldFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "no file-size limit can be set for a process under Windows";
#else
  // Once the disk is full every further entry would fail alike: one "Write error!" and the archive stops.
  const Bytes big(300000, 'x');
  WriteArchive({zipbuild::Stored("first.txt", Text("first\n")), zipbuild::Stored("big.bin", big),
                zipbuild::Stored("big2.bin", big), zipbuild::Stored("big3.bin", big),
                zipbuild::Stored("small.txt", Text("small\n"))});
  testutil::WriteBytes(dest_ / "big.bin", Text("installed version\n"));
  testutil::WriteBytes(dest_ / "small.txt", Text("installed small\n"));
  const std::string report = ExtractOnAFullDisk(archive_, dest_);
  EXPECT_EQ(report, "false|Write error!|Unzipping aborted!");
  EXPECT_EQ(testutil::ReadText(dest_ / "first.txt"), "first\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "big.bin"), "installed version\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "small.txt"), "installed small\n");
  EXPECT_EQ(OtherFiles(dest_, {"first.txt", "big.bin", "small.txt"}), std::vector<std::string>{});
#endif
}

TEST_F(FileSystemFault, ReadOnlyTargetIsKeptAndTheNextEntryExtracted) {
  WriteArchive({zipbuild::Stored("config.ini", Text("new\n")), zipbuild::Stored("next.txt", Text("next\n"))});
  testutil::WriteBytes(dest_ / "config.ini", Text("user settings\n"));
  ASSERT_TRUE(plat::SetDosAttributes(fuzz::ProgramName(dest_ / "config.ini"), 1));
  const Outcome run = Extract(archive_, dest_);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Write error!"});
  EXPECT_EQ(testutil::ReadText(dest_ / "config.ini"), "user settings\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "next.txt"), "next\n");
  EXPECT_EQ(OtherFiles(dest_, {"config.ini", "next.txt"}), std::vector<std::string>{});
}

TEST_F(FileSystemFault, FolderThatCannotBeMadeFailsOnlyItsFiles) {
  // A file stands where the entries need a folder.
  WriteArchive({zipbuild::Stored("plugins/radar.dll", Text("dll\n")), zipbuild::Stored("plugins/sub/", {}),
                zipbuild::Stored("next.txt", Text("next\n"))});
  testutil::WriteBytes(dest_ / "plugins", Text("not a folder\n"));
  const Outcome run = Extract(archive_, dest_);
  EXPECT_FALSE(run.result);
  // The file entry fails; the folder entry is done (UzOk) even though its folder could not be made.
  EXPECT_EQ(run.messages, std::vector<std::string>{"Write error!"});
  EXPECT_EQ(testutil::ReadText(dest_ / "plugins"), "not a folder\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "next.txt"), "next\n");
  EXPECT_EQ(OtherFiles(dest_, {"plugins", "next.txt"}), std::vector<std::string>{});
}

TEST_F(FileSystemFault, FileLockedByAnotherOpenerIsKept) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX has no mandatory file locks; the fault exists under Windows only";
#else
  WriteArchive({zipbuild::Stored("nubilon.exe", Text("new program\n")), zipbuild::Stored("next.txt", Text("next\n"))});
  testutil::WriteBytes(dest_ / "nubilon.exe", Text("running program\n"));
  // The main program still running: its file is open without sharing.
  const HANDLE locked = CreateFileA(fuzz::ProgramName(dest_ / "nubilon.exe").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  const Outcome run = Extract(archive_, dest_);
  CloseHandle(locked);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Write error!"});
  EXPECT_EQ(testutil::ReadText(dest_ / "nubilon.exe"), "running program\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "next.txt"), "next\n");
  EXPECT_EQ(OtherFiles(dest_, {"nubilon.exe", "next.txt"}), std::vector<std::string>{});
#endif
}

// The updater replacing its own file: the running file moves aside, the new one takes its name, the rest goes on.
TEST_F(FileSystemFault, RunningProgramIsMovedAsideAndReplacedOtherFilesStayProtected) {
  WriteArchive({zipbuild::Stored("update.exe", Text("new updater\n")), zipbuild::Stored("config.ini", Text("new\n")),
                zipbuild::Stored("next.txt", Text("next\n"))});
  testutil::WriteBytes(dest_ / "update.exe", Text("running updater\n"));
  testutil::WriteBytes(dest_ / "update.exe.old", Text("older updater\n"));
  testutil::WriteBytes(dest_ / "config.ini", Text("user settings\n"));
  ASSERT_TRUE(plat::SetDosAttributes(fuzz::ProgramName(dest_ / "config.ini"), 1));
  SetRunningProgram(fuzz::ProgramName(dest_ / "update.exe"));
#ifdef _WIN32
  // Held as the loader holds a running program's file: it can be read and renamed, not written or deleted.
  const HANDLE image = CreateFileA(fuzz::ProgramName(dest_ / "update.exe").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
  ASSERT_NE(image, INVALID_HANDLE_VALUE);
#endif
  const Outcome run = Extract(archive_, dest_);
#ifdef _WIN32
  CloseHandle(image);
#endif
  SetRunningProgram("");
  // The read-only file is no running program: it still refuses the new version.
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Write error!"});
  EXPECT_EQ(testutil::ReadText(dest_ / "update.exe"), "new updater\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "update.exe.old"), "running updater\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "config.ini"), "user settings\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "next.txt"), "next\n");
  EXPECT_EQ(OtherFiles(dest_, {"update.exe", "update.exe.old", "config.ini", "next.txt"}),
            std::vector<std::string>{});
}

TEST_F(FileSystemFault, FullDiskWhileWritingTheNewProgramKeepsTheRunningOne) {
#ifdef _WIN32
  GTEST_SKIP() << "no file-size limit can be set for a process under Windows";
#else
  WriteArchive({zipbuild::Stored("next.txt", Text("next\n")), zipbuild::Stored("update.exe", Bytes(300000, 'x'))});
  testutil::WriteBytes(dest_ / "update.exe", Text("running updater\n"));
  SetRunningProgram(fuzz::ProgramName(dest_ / "update.exe"));
  const std::string report = ExtractOnAFullDisk(archive_, dest_);
  SetRunningProgram("");
  EXPECT_EQ(report.rfind("false|Write error!", 0), 0u) << report;
  EXPECT_EQ(testutil::ReadText(dest_ / "update.exe"), "running updater\n");
  EXPECT_EQ(testutil::ReadText(dest_ / "next.txt"), "next\n");
  EXPECT_EQ(OtherFiles(dest_, {"update.exe", "next.txt"}), std::vector<std::string>{});
#endif
}

TEST_F(FileSystemFault, ArchiveRemovedOrCutShortWhileItIsExtracted) {
  // Done while the first entry is being extracted, as another program or the user might. The run reads every
  // entry through the archive it opened: one removed meanwhile is extracted whole (and is gone once the run has
  // closed it); one cut short stops with a read error and leaves the old files as they were.
  struct Case {
    const char* what;
    void (*action)(const std::string& archiveName);
    bool result;
    std::vector<std::string> messages;
    bool firstWritten;
    const char* second;
  };
  const Case cases[] = {
      {"removed", [](const std::string& name) { plat::RemoveFile(name); }, true, {}, true, "second\n"},
      {"cut short", [](const std::string& name) { plat::CloseFile(plat::CreateTruncate(name)); }, false,
       {"Read error!", "Unzipping aborted!"}, false, "old second\n"},
  };
  for (const Case& c : cases) {
    WriteArchive({zipbuild::Stored("first.txt", Text("first\n")), zipbuild::Stored("second.txt", Text("second\n"))});
    fs::remove(dest_ / "first.txt");
    testutil::WriteBytes(dest_ / "second.txt", Text("old second\n"));
    const std::string archiveName = fuzz::ProgramName(archive_);
    DuringExtraction during([&] { c.action(archiveName); });
    const Outcome run = Extract(archive_, dest_);
    ASSERT_TRUE(during.Ran()) << c.what;
    EXPECT_EQ(run.result, c.result) << c.what;
    EXPECT_EQ(run.messages, c.messages) << c.what;
    EXPECT_EQ(fs::exists(dest_ / "first.txt"), c.firstWritten) << c.what;
    if (c.firstWritten) {
      EXPECT_EQ(testutil::ReadText(dest_ / "first.txt"), "first\n") << c.what;
      EXPECT_FALSE(fs::exists(archive_)) << c.what;  // closed by the run
    }
    EXPECT_EQ(testutil::ReadText(dest_ / "second.txt"), c.second) << c.what;
    EXPECT_EQ(OtherFiles(dest_, {"first.txt", "second.txt"}), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(FileSystemFault, AReplacedFileStaysWholeUntilTheNewOneIsComplete) {
  // Seen from outside while the entry is being written (as by a kill at that moment): the old file is whole
  // under its name; the data go to a temporary file beside it.
  WriteArchive({zipbuild::Stored("old.bin", Bytes(200000, 'n'))});
  testutil::WriteBytes(dest_ / "old.bin", Text("old\n"));
  std::string oldDuring;
  std::vector<std::string> during;
  DuringExtraction seen([&] {
    oldDuring = testutil::ReadText(dest_ / "old.bin");
    during = OtherFiles(dest_, {"old.bin"});
  });
  const Outcome run = Extract(archive_, dest_);
  ASSERT_TRUE(seen.Ran());
  EXPECT_TRUE(run.result);
  EXPECT_EQ(oldDuring, "old\n");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].substr(0, 3), "~nz");
  EXPECT_EQ(testutil::ReadBytes(dest_ / "old.bin"), Bytes(200000, 'n'));
  EXPECT_EQ(OtherFiles(dest_, {"old.bin"}), std::vector<std::string>{});
}

TEST_F(FileSystemFault, ALargeNewFileAppearsOnlyWhenComplete) {
  // Seen from outside while it is being written: nothing under its name yet, the data in a temporary file.
  const Bytes data(600000, 'n');
  WriteArchive({zipbuild::Stored("new.bin", data)});
  bool nameDuring = true;
  std::vector<std::string> during;
  DuringExtraction seen([&] {
    nameDuring = fs::exists(dest_ / "new.bin");
    during = OtherFiles(dest_, {});
  });
  const Outcome run = Extract(archive_, dest_);
  ASSERT_TRUE(seen.Ran());
  EXPECT_TRUE(run.result);
  EXPECT_FALSE(nameDuring);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].substr(0, 3), "~nz");
  EXPECT_EQ(testutil::ReadBytes(dest_ / "new.bin"), data);
  EXPECT_EQ(OtherFiles(dest_, {"new.bin"}), std::vector<std::string>{});
}

#ifndef _WIN32
// The folder a killed child extracted into, watched from the child's message pump.
fs::path gKillWatched;

// Kills the process once a file of the watched folder holds part of the entry's data: a run killed mid-write.
void KillOnceHalfWritten() {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(gKillWatched, ec)) {
    if (e.is_regular_file(ec) && e.file_size(ec) >= (1u << 20)) raise(SIGKILL);
  }
}
#endif

TEST_F(FileSystemFault, AKillInTheMiddleOfANewFileLeavesNothingUnderItsName) {
#ifdef _WIN32
  GTEST_SKIP() << "the child process is made by fork";
#else
  const Bytes data(3u << 20, 'k');
  WriteArchive({zipbuild::Stored("small.txt", Text("small\n")), zipbuild::Stored("big.bin", data)});
  gKillWatched = dest_;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plat::SetMessagePump(KillOnceHalfWritten);
    Extract(archive_, dest_);
    _exit(0);  // not killed: the test below fails
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the extraction was not killed mid-write";
  EXPECT_FALSE(fs::exists(dest_ / "big.bin"));
  const std::vector<std::string> left = OtherFiles(dest_, {"small.txt"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(0, 3), "~nz");
  // The next extraction into the folder removes what the killed one left.
  const Outcome run = Extract(archive_, dest_);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(testutil::ReadBytes(dest_ / "big.bin"), data);
  EXPECT_EQ(OtherFiles(dest_, {"small.txt", "big.bin"}), std::vector<std::string>{});
#endif
}

TEST_F(FileSystemFault, TemporaryFilesOfAKilledRunAreRemovedByTheNextOne) {
  // What a killed run leaves in the folders this archive writes to goes; files of other names, and folders the
  // archive does not write to, are left alone.
  fs::create_directories(dest_ / "sub");
  fs::create_directories(dest_ / "other");
  const std::vector<std::string> leftovers = {"~nz1A2B.tmp", "~nzFFFF.tmp", "sub/~nz0000.tmp"};
  const std::vector<std::string> kept = {"~nz12.tmp",       "~nzabcd.tmp", "x~nz1234.tmp",
                                         "~nz1234.tmp.bak", "~nzGGGG.tmp", "other/~nz0001.tmp"};
  for (const std::string& f : leftovers) testutil::WriteBytes(dest_ / f, Text("half written"));
  for (const std::string& f : kept) testutil::WriteBytes(dest_ / f, Text("not ours"));
  WriteArchive({zipbuild::Stored("a.txt", Text("a\n")), zipbuild::Stored("sub/b.txt", Text("b\n"))});
  const Outcome run = Extract(archive_, dest_);
  EXPECT_TRUE(run.result);
  std::vector<std::string> expected = kept;
  expected.push_back("a.txt");
  expected.push_back("sub/b.txt");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> files;
  for (const fs::path& f : testutil::ListFilesAndFolders(dest_).files) files.push_back(f.generic_string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, expected);
}

TEST_F(FileSystemFault, FailedEntriesOfFoundArchivesLeaveNoFile) {
  // Archives the fuzzer found: entries that share local headers and reach past the archive's end. Whatever
  // earlier extractions left in the engine, nothing of them may stay.
  for (const char* name : {"failed-entry-leaves-file", "failed-entry-leaves-file-2", "failed-entry-leaves-file-3"}) {
    const fs::path input = fs::path(NUBILON_SOURCE_DIR) / "tests" / "fuzz" / "regressions" / "archive" / name;
    fs::copy_file(input, archive_, fs::copy_options::overwrite_existing);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const Outcome run = Extract(archive_, dest_);
    EXPECT_FALSE(run.result) << name;
    EXPECT_EQ(OtherFiles(dest_, {}), std::vector<std::string>{}) << name;
  }
}

}  // namespace
