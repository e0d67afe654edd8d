// Tests of InstallDir, the download sequence and the installation phase, with fake components and real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "downloadform.h"
#include "fakes.h"
#include "httpget.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;


// Drives the update form through its events, with a fake window, timer and HTTP component around
// it and real files in a folder of its own for each test. FormShow loads the list; a TimerTimer
// call then starts the next line's download and leaves the timer off, or, after the last line,
// installs and closes. The test has to deliver HTTPGetDoneFile or HTTPGetError in between, which
// settles FProgressBase and switches the timer on again. With a program parameter the first tick
// installs at once. The order of effects is read from the rig's shared journal. The first tests
// call free helper functions alone.
TEST(InstallDir, FolderOfTheProgramInLowerCase) {
  struct Case {
    const char* program;
    const char* expected;
  } cases[] = {
      {"C:\\Programme\\Nubilon\\Update.exe", "c:\\programme\\nubilon\\"},
      {"C:\\\xC4NDERUNG\\Update.exe", "c:\\\xE4nderung\\"},
      // A dot in a folder name keeps the folder (cutting at the first dot would give the drive root).
      {"C:\\Prog.V2\\Nubilon\\upd.exe", "c:\\prog.v2\\nubilon\\"},
      {"C:\\Programme\\Nubilon 2.1\\update.exe", "c:\\programme\\nubilon 2.1\\"},
      {"\\\\Server\\Share\\Nubilon\\Update.exe", "\\\\server\\share\\nubilon\\"},
      {"C:\\update.exe", "c:\\"},
  };
  // The result keeps its trailing backslash because file names are appended to it directly. The C4
  // to E4 case fails if only the ASCII letters are lowered.
  for (const Case& c : cases) EXPECT_EQ(InstallDirFor(c.program), c.expected) << c.program;
}

TEST(ProgressShare, RoundsHalfToEvenWithoutOverflow) {
  struct Case {
    // The share is in thousandths of the file: 1000 * 1 / 2000 = 0.5 gives 0, while 1000 * 3 /
    // 2000 = 1.5 gives 2. A total of 0 or less, as with an unknown length, gives 0 instead of a
    // division.
    std::int32_t total, readed, share;
  } cases[] = {
      {2500000, 2500000, 1000}, {10000, 5000, 500},  {3, 1, 333}, {3, 2, 667},
      {2000, 1, 0},             {2000, 3, 2},        {2000, 5, 2}, {2000, 7, 4},  // halves go to the even side
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 1000},
      {3000000, 2147484, 716},  // 1000 * readed leaves 32 bits here
      {0, 5000, 0},             {-1, 5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressShare(c.total, c.readed), c.share) << c.total << " " << c.readed;
}

TEST(ListWords, OnlyNamesInsideTheInstallationFolderPass) {
  struct Case {
    const char* archive;
    const char* folder;
    bool ok;
  } cases[] = {
      {"tools.zip", "", true},        {"wmo.zip", "wmo\\", true},        {"m.zip", "maps\\world\\", true},
      {"a.zip", "data.v2\\", true},   {"a.zip", ".hidden\\", true},      {"", "", true},
      {"..\\a.zip", "", false},       {"a/b.zip", "", false},            {"c:a.zip", "", false},
      {"..", "", false},              {". .", "", false},                {"a.zip", "..\\", false},
      {"a.zip", "x\\..\\..\\", false}, {"a.zip", "x/../", false},        {"a.zip", "\\windows\\", false},
      {"a.zip", "/etc/", false},      {"a.zip", "c:\\x\\", false},       {"a.zip", "x\\. .\\", false},
      {"a.zip", "x\\...\\", false},
  };
  // A dot alone is no reason to refuse a word: data.v2 and .hidden pass. Parts made up only of
  // dots and blanks are refused, as Windows drops trailing dots and blanks from names, and so are
  // drive letters and leading slashes of either kind. An empty archive word passes, since a line
  // may have too few words.
  for (const Case& c : cases) {
    EXPECT_EQ(ListWordsStayInside(c.archive, c.folder), c.ok) << c.archive << " | " << c.folder;
  }
}

TEST(LoggedAddress, ShowsTheAddressWithoutSecrets) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"updates.nubilon.example/updates/a.zip", "http://updates.nubilon.example/updates/a.zip"},
      {"user:secret@updates.example/updates/a.zip", "http://***@updates.example/updates/a.zip"},
      {"host/updates/mail@home.zip", "http://host/updates/mail@home.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedAddress(c.url), c.logged) << c.url;
}

TEST_F(Form, CreationAppliesTheStoredSettings) {
  FormRig rig;
  EXPECT_EQ(rig.http.AcceptTypes, "*/*");
  EXPECT_EQ(rig.http.Agent, "Nubilon HTTPGet");
  EXPECT_FALSE(rig.http.BinaryData);
  EXPECT_FALSE(rig.http.UseCache);
  EXPECT_FALSE(rig.http.WaitThread);
  EXPECT_TRUE(rig.timer.Enabled());
  for (const TProgressBar* bar : {&rig.bar1, &rig.bar2}) {
    EXPECT_EQ(bar->Min(), 0);
    EXPECT_EQ(bar->Max(), 100);
    EXPECT_EQ(bar->Position(), 0);
  }
  // The index stands before the first line, since a tick advances it before using it: three ticks
  // lead to 2.
  EXPECT_EQ(rig.form.FItemIndex, -1);
}

TEST_F(Form, NoListShowsTheMessageAndCloses) {
  FormRig rig;
  rig.form.FormShow(&rig.window);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], InstallDir + "update.txt nicht gefunden!");
  EXPECT_FALSE(rig.timer.Enabled());
  // The timer has to go off before the window closes, so that no tick starts a run without a list.
  EXPECT_EQ(rig.journal.entries, (std::vector<std::string>{"timer off", "close"}));
}

TEST_F(Form, AlternativeListTakesOverUnlessEmpty) {
  {
    // The three blocks build on one another in the same folder: this one leaves the new update.txt
    // that the second reads, and the second leaves the empty alternative list that the third
    // finds.
    WriteList("old\n");
    testutil::WriteText(File("update_Varnok.txt"), "20060101 Tools new.zip\n");
    FormRig rig;
    rig.form.FormShow(&rig.window);
    EXPECT_FALSE(fs::exists(File("update_Varnok.txt")));
    EXPECT_EQ(testutil::ReadText(File("update.txt")), "20060101 Tools new.zip\n");
    EXPECT_EQ(rig.form.FUpdateList, (std::vector<std::string>{"20060101 Tools new.zip"}));
    EXPECT_TRUE(rig.timer.Enabled());
  }
  {
    testutil::WriteText(File("update_Varnok.txt"), "");
    FormRig rig;
    rig.form.FormShow(&rig.window);
    EXPECT_TRUE(fs::exists(File("update_Varnok.txt")));
    EXPECT_EQ(rig.form.FUpdateList, (std::vector<std::string>{"20060101 Tools new.zip"}));
    EXPECT_TRUE(Messages().empty());
  }
  {
    // Even without update.txt an empty alternative is not taken over: it stays in place and the
    // run ends with the message.
    fs::remove(File("update.txt"));
    FormRig rig;
    rig.form.FormShow(&rig.window);
    EXPECT_TRUE(fs::exists(File("update_Varnok.txt")));
    EXPECT_EQ(Messages(), (std::vector<std::string>{InstallDir + "update.txt nicht gefunden!"}));
    EXPECT_EQ(rig.window.closed, 1);
  }
}

TEST_F(Form, EmptyListStaysIdle) {
  // Parameter mode would otherwise install and close on the first tick; with an empty list both
  // modes must do nothing beyond switching the timer off once.
  for (int params : {0, 1}) {
    WriteList("");
    FormRig rig;
    rig.app.params = params;
    rig.form.FormShow(&rig.window);
    rig.form.TimerTimer(&rig.timer);
    EXPECT_FALSE(rig.timer.Enabled());
    EXPECT_TRUE(rig.http.starts.empty());
    EXPECT_EQ(rig.window.closed, 0);
    EXPECT_TRUE(rig.window.Visible());
    EXPECT_EQ(rig.bar1.Position(), 0);
    EXPECT_EQ(rig.bar2.Position(), 0);
    EXPECT_EQ(rig.journal.entries, (std::vector<std::string>{"timer off"}));
  }
}

TEST_F(Form, ThreeLineRunDownloadsInOrderThenInstallsAndHandsOver) {
  // The lines differ on purpose: CRLF endings, leading and repeated blanks, and a last line
  // without a line break must all give the same clean words.
  WriteList("20060101 Tools tools.zip\r\n  20060101   Stations  wmo.zip   wmo\\  \r\n20060101 Maps maps.zip maps\\world\\");
  FormRig rig;
  rig.form.FormShow(&rig.window);
  const std::string host = UpdateServerHost();
  const char* names[] = {"tools.zip", "wmo.zip", "maps.zip"};
  const std::int32_t sizes[] = {2500000, 10000, 3000};
  for (int i = 0; i < 3; ++i) {
    rig.form.TimerTimer(&rig.timer);
    EXPECT_FALSE(rig.timer.Enabled());
    ASSERT_EQ(rig.http.starts.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(rig.http.starts[i].first, host + "/updates/" + names[i]);
    EXPECT_EQ(rig.http.starts[i].second, InstallDir + names[i]);
    if (i == 0) rig.http.Store("<html>404</html>");  // an error page for the first, nothing for the others
    if (i == 1) {
      // Half of the second file of three after a complete first: the overall bar stands at half of its second third.
      rig.form.HTTPGetProgress(&rig.http, 10000, 5000);
      EXPECT_EQ(rig.bar2.Max(), 3000);
      EXPECT_EQ(rig.bar2.Position(), 1500);
    }
    rig.Download(sizes[i]);
    // A complete download with a known length adds exactly 1000, whatever the file's size, so the
    // overall bar gives each of the three lines an equal third.
    EXPECT_EQ(rig.form.FProgressBase, 1000 * (i + 1));
    EXPECT_EQ(rig.bar1.Position(), 0);
    EXPECT_TRUE(rig.timer.Enabled());
  }
  EXPECT_EQ(rig.bar2.Position(), 3000);
  EXPECT_EQ(testutil::ReadText(File("tools.zip")), "<html>404</html>");
  rig.journal.entries.clear();
  // With no line left, this fourth tick hides the bar and the window, installs and closes. The
  // error page stored as tools.zip is no archive and is removed without being unpacked.
  rig.form.TimerTimer(&rig.timer);
  EXPECT_EQ(rig.http.starts.size(), 3u);
  EXPECT_FALSE(rig.bar1.Visible());
  EXPECT_FALSE(rig.window.Visible());
  EXPECT_EQ(rig.window.closed, 1);
  EXPECT_FALSE(fs::exists(File("tools.zip")));
  EXPECT_FALSE(fs::exists(File("wmo")));  // no archive, no folder
  // The 3000 of bar1 is the size of the last file, not the 3 * 1000 of the overall bar. The exact
  // number of pumps is part of the expectation, so an added or dropped ProcessMessages call shows
  // up here.
  EXPECT_EQ(rig.journal.entries,
            (std::vector<std::string>{"timer off", "bar1 3000 0 hidden", "hide", "pump", "pump", "pump", "pump",
                                      "pump", "pump", "pump", "close"}));
}

TEST_F(Form, ProgressHandlerOrderAndBase) {
  WriteList("a x 1.zip\na x 2.zip\n");
  FormRig rig;
  rig.form.FormShow(&rig.window);
  rig.form.TimerTimer(&rig.timer);
  rig.journal.entries.clear();
  // 1000 * 1025 / 4000 = 256.25, so the overall bar goes to 256 of 2 * 1000. Each bar must get its
  // maximum before its position.
  rig.form.HTTPGetProgress(&rig.http, 4000, 1025);
  EXPECT_EQ(rig.journal.entries,
            (std::vector<std::string>{"bar1 4000 0", "bar1 4000 1025", "bar2 2000 0", "bar2 2000 256"}));
  rig.journal.entries.clear();
  // A failed download counts what the bar showed when it ended.
  rig.form.HTTPGetError(&rig.http);
  EXPECT_EQ(rig.form.FProgressBase, 256);
  EXPECT_EQ(rig.journal.entries, (std::vector<std::string>{"bar1 4000 0", "timer on"}));
  rig.form.TimerTimer(&rig.timer);
  // No progress event has moved the overall bar since the first failure, so it still shows 256 and
  // this line adds nothing.
  rig.form.HTTPGetError(&rig.http);  // no progress at all
  EXPECT_EQ(rig.form.FProgressBase, 256);
}

TEST_F(Form, LargeFileMovesTheWholeRunBarSteadily) {
  WriteList("a b big.zip\n");
  FormRig rig;
  rig.form.FormShow(&rig.window);
  rig.form.TimerTimer(&rig.timer);
  // One block of 1025 bytes is about a third of a thousandth here, so the bar may rise by at most
  // 1 per event. From 2147484 bytes on, 1000 * got no longer fits 32 bits, and a wrapped product
  // would make the bar jump.
  const std::int32_t size = 3000000;
  std::int32_t last = 0;
  for (std::int32_t got = 0; got < size;) {
    got += std::min<std::int32_t>(1025, size - got);
    rig.form.HTTPGetProgress(&rig.http, size, got);
    ASSERT_GE(rig.bar2.Position(), last) << got;
    ASSERT_LE(rig.bar2.Position() - last, 1) << got;
    last = rig.bar2.Position();
  }
  EXPECT_EQ(last, 1000);
}

TEST_F(Form, UnknownLengthKeepsBarsAtTheBase) {
  WriteList("a b 1.zip\na b 2.zip\n");
  FormRig rig;
  rig.form.FormShow(&rig.window);
  rig.form.TimerTimer(&rig.timer);
  // The first file, with a known length, brings the base to 1000; the second then shows what a
  // total of 0 does on top of it.
  rig.Download(5000);
  rig.form.TimerTimer(&rig.timer);
  for (std::int32_t got : {1025, 2050, 7000}) {
    rig.form.HTTPGetProgress(&rig.http, 0, got);
    EXPECT_EQ(rig.bar1.Position(), 0);
    EXPECT_EQ(rig.bar2.Position(), 1000);
  }
  // A file of unknown length never added a share, so its completion leaves the base at 1000 and
  // the overall bar short of its maximum of 2000.
  rig.form.HTTPGetDoneFile(&rig.http, rig.http.FileName, 0);
  EXPECT_EQ(rig.form.FProgressBase, 1000);
}

TEST_F(Form, OddBlanksAndTabsInLines) {
  WriteList("   20060101   Docs   doc.zip   doc\\   \n20060101\tTools\ttools.zip\tx\\\n20060101 Tools\n");
  FormRig rig;
  rig.form.FormShow(&rig.window);
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    rig.form.TimerTimer(&rig.timer);
    // A failure event is the shortest way to get the form on to the next line.
    rig.form.HTTPGetError(&rig.http);
  }
  ASSERT_EQ(rig.http.starts.size(), 3u);
  EXPECT_EQ(rig.http.starts[0].first, UpdateServerHost() + "/updates/doc.zip");
  // A tab belongs to the word: that line has one word, and no archive, as has the two-word line.
  EXPECT_EQ(rig.http.starts[1].first, UpdateServerHost() + "/updates/");
  // Without an archive word the target is the bare installation folder, yet the download is still
  // started.
  EXPECT_EQ(rig.http.starts[1].second, InstallDir);
  EXPECT_EQ(rig.http.starts[2].second, InstallDir);
}

TEST_F(Form, ParameterModeInstallsWhatIsThereWithTheWindowVisible) {
  // Two lines name a.zip: the first unpacks and deletes it, so the second must not even create its
  // folder. The word 2024yyyymmddhh is an ordinary folder name, with nothing replaced in it.
  WriteList("20060101 A a.zip\n20060101 B b.zip maps\\world\\\n20060101 C c.zip 2024yyyymmddhh\\\n"
            "20060101 D d.zip data.v2\\\n20060101 A a.zip other\\\n20060101 E missing.zip e\\\n");
  testutil::WriteBytes(File("a.zip"), StoredZip({{"a.txt", "first"}}));
  testutil::WriteBytes(File("b.zip"), StoredZip({{"b.txt", "second"}}));
  testutil::WriteBytes(File("c.zip"), StoredZip({{"c.txt", "third"}}));
  testutil::WriteBytes(File("d.zip"), StoredZip({{"d.txt", "fourth"}}));
  testutil::WriteBytes(File("unlisted.zip"), StoredZip({{"u.txt", "left"}}));
  FormRig rig;
  rig.app.params = 1;
  rig.form.FormShow(&rig.window);
  // One tick works through the whole list, and unlike after a download run the window and the bar
  // stay visible.
  rig.form.TimerTimer(&rig.timer);
  EXPECT_TRUE(rig.http.starts.empty());
  EXPECT_TRUE(rig.window.Visible());
  EXPECT_TRUE(rig.bar1.Visible());
  EXPECT_EQ(rig.window.closed, 1);
  EXPECT_EQ(testutil::ReadText(File("a.txt")), "first");
  EXPECT_EQ(testutil::ReadText(File("maps/world/b.txt")), "second");
  EXPECT_EQ(testutil::ReadText(File("2024yyyymmddhh/c.txt")), "third");
  EXPECT_EQ(testutil::ReadText(File("data.v2/d.txt")), "fourth");
  EXPECT_FALSE(fs::exists(File("other")));  // the second a.zip line found its archive gone
  EXPECT_FALSE(fs::exists(File("e")));
  for (const char* gone : {"a.zip", "b.zip", "c.zip", "d.zip"}) EXPECT_FALSE(fs::exists(File(gone))) << gone;
  // Installation goes by the lines of the list, not by the archives found in the folder.
  EXPECT_TRUE(fs::exists(File("unlisted.zip")));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(Form, LinesLeadingOutOfTheFolderAreSkipped) {
  fs::create_directories(File("inst"));
  // The installation folder moves one level down, so a line that leads out of it still lands in
  // the test's own folder, where the checks below can see it.
  InstallDir = dir.Name() + "inst\\";
  testutil::WriteText(File("inst/update.txt"), "x y a.zip ..\\\nx y ..\\out.zip\nx y b.zip\n");
  testutil::WriteBytes(File("inst/a.zip"), StoredZip({{"a.txt", "escaped"}}));
  testutil::WriteBytes(File("out.zip"), StoredZip({{"o.txt", "escaped"}}));
  {
    FormRig rig;
    rig.form.FormShow(&rig.window);
    rig.form.TimerTimer(&rig.timer);
    rig.form.TimerTimer(&rig.timer);
    rig.form.TimerTimer(&rig.timer);
    // Only the third line reaches the component; the others go on as failed downloads.
    ASSERT_EQ(rig.http.starts.size(), 1u);
    EXPECT_EQ(rig.http.starts[0].second, InstallDir + "b.zip");
    EXPECT_EQ(rig.form.FItemIndex, 2);
  }
  {
    // The same list again in parameter mode: the installation phase must apply the check itself,
    // as here no download comes before it. The refused archives are neither unpacked nor deleted.
    FormRig rig;
    rig.app.params = 1;
    rig.form.FormShow(&rig.window);
    rig.form.TimerTimer(&rig.timer);
    EXPECT_EQ(rig.window.closed, 1);
  }
  EXPECT_FALSE(fs::exists(File("a.txt")));
  EXPECT_FALSE(fs::exists(File("o.txt")));
  EXPECT_TRUE(fs::exists(File("inst/a.zip")));
  EXPECT_TRUE(fs::exists(File("out.zip")));
}

// A list line naming a file of the installation that is no archive: neither the download nor the installation
// phase may destroy it. An earlier archive of that name is replaced; an error page is still removed.
TEST_F(Form, NoLineDestroysAFileThatIsNoArchive) {
  WriteList("x y nubilon.exe\nx y lib.dll\nx y UPDATE.TXT\nx y old.zip\nx y fresh.zip\n");
  testutil::WriteText(File("nubilon.exe"), "main program");
  testutil::WriteText(File("lib.dll"), "library");
  testutil::WriteBytes(File("old.zip"), StoredZip({{"old.txt", "old"}}));
  const std::string servedText = StoredZipText({{"served.txt", "served"}});
  {
    FormRig rig;
    rig.form.FormShow(&rig.window);
    // The entries go with the list lines in order. Real archives are served for nubilon.exe and
    // UPDATE.TXT, so a valid download alone must not be enough to replace a file that is no
    // archive.
    struct Download {
      std::string bytes;
      bool ok;
    } downloads[] = {{servedText, true}, {"<html>404</html>", false}, {servedText, true},
                     {StoredZipText({{"new.txt", "new"}}), true}, {"<html>500</html>", false}};
    for (const Download& d : downloads) {
      rig.form.TimerTimer(&rig.timer);
      // Store writes to the FileName that the tick has just set, so it must come after TimerTimer
      // and before the completion event.
      rig.http.Store(d.bytes);
      rig.http.StatusCode = d.ok ? 200 : 404;
      if (d.ok) {
        // The announced size is 0, yet the log is expected to give the real number of bytes
        // stored.
        rig.form.HTTPGetDoneFile(&rig.http, rig.http.FileName, 0);
      } else {
        rig.form.HTTPGetError(&rig.http);
      }
    }
    // All five lines are done, so the sixth tick installs.
    rig.form.TimerTimer(&rig.timer);
    EXPECT_EQ(rig.window.closed, 1);
  }
  EXPECT_EQ(testutil::ReadText(File("nubilon.exe")), "main program");
  EXPECT_EQ(testutil::ReadText(File("lib.dll")), "library");
  EXPECT_EQ(testutil::ReadText(File("update.txt")).substr(0, 15), "x y nubilon.exe");
  EXPECT_EQ(testutil::ReadText(File("new.txt")), "new");
  // A missing old.txt shows that the earlier old.zip was replaced before installing; a missing
  // served.txt shows that the archives refused for the program and the list were not unpacked
  // either.
  for (const char* gone : {"served.txt", "old.txt", "old.zip", "fresh.zip", "update.download"}) {
    EXPECT_FALSE(fs::exists(File(gone))) << gone;
  }
  const std::string log = testutil::ReadText(File("update.log"));
  const std::string logged = "/updates/nubilon.exe: HTTP 200, " + std::to_string(servedText.size()) + " bytes";
  EXPECT_NE(log.find(logged), std::string::npos) << log;
  EXPECT_NE(log.find("not stored: nubilon.exe is a file of the installation and no archive"), std::string::npos);

  // Installing what is there: the main program named on a line is no archive and stays too.
  WriteList("x y nubilon.exe\n");
  // A fresh rig is needed, as the first run has used up its list and closed its window.
  FormRig rig;
  rig.app.params = 1;
  rig.form.FormShow(&rig.window);
  rig.form.TimerTimer(&rig.timer);
  EXPECT_EQ(rig.window.closed, 1);
  EXPECT_EQ(testutil::ReadText(File("nubilon.exe")), "main program");
}
