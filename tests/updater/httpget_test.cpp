// Tests of the transfer rules every THTTPGet transport shares: address, target file, blocks, completion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "httpget.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// Records the component's events; the sink delivers them directly (the test is its own GUI thread).
struct Recorder : THTTPGet {
  std::vector<std::string> events;
  // The handlers capture this, so a Recorder must stay where it was built: a copy would still
  // write into the first one's events.
  Recorder() {
    OnProgress = [this](TObject*, std::int32_t total, std::int32_t readed) {
      events.push_back("progress " + std::to_string(total) + " " + std::to_string(readed));
    };
    OnDoneFile = [this](TObject*, const std::string& name, std::int32_t size) {
      events.push_back("done " + name + " " + std::to_string(size));
    };
    OnError = [this](TObject*) { events.push_back("error"); };
  }
  // Empty because the tests call the TransferSink themselves, in the place of a transport.
  void GetFile() override {}
};

// A null value removes the variable on both platforms; on Windows _putenv_s does so when given an
// empty string.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Runs the handler before returning, so get.events can be compared straight after a sink call,
// without a message loop.
EventDelivery Direct() {
  return [](const std::function<void()>& handler) { handler(); };
}

}  // namespace

// The cut falls at the first slash, which stays with the path. Without a slash the path becomes
// "/", and a leading slash leaves the host empty.
TEST(SplitURL, HostBeforeTheFirstSlash) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
  } cases[] = {
      {"updates.example/updates/tools.zip", "updates.example", "/updates/tools.zip"},
      {"127.0.0.2/updates/a/b.zip", "127.0.0.2", "/updates/a/b.zip"},
      {"host", "host", "/"},
      {"/updates/x", "", "/updates/x"},
  };
  for (const Case& c : cases) {
    HttpAddress a = SplitURL(c.url);
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.path, c.path) << c.url;
  }
}

TEST(Settings, EnvironmentOverridesServerAndShortensTimeout) {
  SetEnv("NUBILON_UPDATE_SERVER_HOST", nullptr);
  EXPECT_EQ(UpdateServerHost(), NUBILON_UPDATE_SERVER_HOST);
  SetEnv("NUBILON_UPDATE_SERVER_HOST", "127.0.0.9");
  EXPECT_EQ(UpdateServerHost(), "127.0.0.9");
  SetEnv("NUBILON_UPDATE_SERVER_HOST", nullptr);

  EXPECT_EQ(HttpTimeout(), 30000u);
  SetEnv("NUBILON_HTTP_TIMEOUT_MS", "1500");
  EXPECT_EQ(HttpTimeout(), 1500u);
  // Zero, a value above the default, trailing letters and a minus sign are all refused, and a
  // refused value gives the default of 30000 rather than the nearest allowed one.
  for (const char* bad : {"0", "99999", "12x", "-5"}) {
    SetEnv("NUBILON_HTTP_TIMEOUT_MS", bad);
    EXPECT_EQ(HttpTimeout(), HttpTimeoutMs) << bad;
  }
  SetEnv("NUBILON_HTTP_TIMEOUT_MS", nullptr);
}

// Only the last case changes: the blank becomes %20, the tab is dropped and the backslash turns
// into a slash, so "a b\tc\\d.zip" gives "a%20bc/d.zip". The literals with \x7f are split in two
// because the following d would otherwise be read as another hex digit.
TEST(RequestTarget, NameGoesUnchangedAsWinInetSendsIt) {
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {
      {"/updates/tools.zip", "/updates/tools.zip"},
      {"/updates/t\xe4#1.zip", "/updates/t\xe4#1.zip"},  // no cut at "#", no escaping above 127
      {"/updates/a%41?b=1.zip", "/updates/a%41?b=1.zip"},
      {"/updates/c\x01\x7f" "d.zip", "/updates/c\x01\x7f" "d.zip"},
      {"/updates/a b\tc\\d.zip", "/updates/a%20bc/d.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestTarget(c.path), c.target) << c.path;
}

TEST(ResolveRedirect, LocationsAgainstTheAddressTheyCameFrom) {
  // The base has a file name and a query, so the relative cases show what goes: "b.zip" replaces
  // "tools.zip?x=1", "?y=2" replaces only the query, and "../b/./c.zip" climbs from /updates/a/ to
  // /updates/b/c.zip. Surplus ".." steps stop at the root.
  const HttpAddress from{"updates.example", 80, "/updates/a/tools.zip?x=1"};
  struct Case {
    const char* location;
    bool followed;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://mirror.example/u/tools.zip", true, "mirror.example", 80, "/u/tools.zip"},
      {"HTTP://mirror.example:8080", true, "mirror.example", 8080, "/"},
      {"  http://user@mirror.example:81/x?y#frag ", true, "mirror.example", 81, "/x?y"},
      {"//cdn.example/x.zip", true, "cdn.example", 80, "/x.zip"},
      {"/other/x.zip", true, "updates.example", 80, "/other/x.zip"},
      {"b.zip", true, "updates.example", 80, "/updates/a/b.zip"},
      {"../b/./c.zip", true, "updates.example", 80, "/updates/b/c.zip"},
      {"/../../x", true, "updates.example", 80, "/x"},
      {"?y=2", true, "updates.example", 80, "/updates/a/tools.zip?y=2"},
      {"https://updates.example/tools.zip", false, "", 0, ""},
      {"ftp://updates.example/tools.zip", false, "", 0, ""},
      {"http://:80/x", false, "", 0, ""},
      {"http://host:0/x", false, "", 0, ""},
      {"http://host:99999/x", false, "", 0, ""},
      {"http://host:8x/x", false, "", 0, ""},
      {"", false, "", 0, ""},
      {"#only", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    // Filled with values that differ from the expected ones, so a refused location can be seen to
    // leave the host alone.
    HttpAddress to{"unchanged", 1, "unchanged"};
    ASSERT_EQ(ResolveRedirect(from, c.location, to), c.followed) << c.location;
    if (!c.followed) {
      EXPECT_EQ(to.host, "unchanged") << c.location;
      continue;
    }
    EXPECT_EQ(to.host, c.host) << c.location;
    EXPECT_EQ(to.port, c.port) << c.location;
    EXPECT_EQ(to.path, c.path) << c.location;
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirectStatus(status)) << status;
  for (int status : {200, 300, 304, 305, 404}) EXPECT_FALSE(IsRedirectStatus(status)) << status;
}

// A clock the test moves by hand.
struct FakeClock {
  std::int64_t now = 0;
  // The returned function reads now through this, so the clock must outlive the sink that holds
  // it.
  MsClock Get() {
    return [this] { return now; };
  }
};

TEST(TransferSink, EmptiesTheTargetFirstAndReportsFirstAndLastBytes) {
  testutil::TempDir dir;
  testutil::WriteText(dir.Path() / "a.zip", "old content that must go");
  Recorder get;
  get.FileName = dir.Name() + "a.zip";
  FakeClock clock;
  TransferSink sink(get, Direct(), clock.Get());
  ASSERT_TRUE(sink.Begin());
  EXPECT_EQ(fs::file_size(dir.Path() / "a.zip"), 0u);
  std::string body(3000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(sink.SetLength(3000));
  ASSERT_TRUE(sink.Add(body.data(), 100));
  clock.now = 10;
  // At 10 ms the 2000 bytes received so far raise no event, being within 50 ms of the first; the
  // last block at 20 ms is reported all the same, since the final count must not be held back.
  ASSERT_TRUE(sink.Add(body.data() + 100, 1900));
  clock.now = 20;
  ASSERT_TRUE(sink.Add(body.data() + 2000, 1000));
  sink.End(true);
  sink.End(true);  // a second end changes nothing
  EXPECT_EQ(get.events,
            (std::vector<std::string>{"progress 3000 100", "progress 3000 3000", "done " + get.FileName + " 3000"}));
  EXPECT_EQ(testutil::ReadText(dir.Path() / "a.zip"), body);
}

TEST(TransferSink, ProgressIsCoalescedToOneEventPerInterval) {
  testutil::TempDir dir;
  Recorder get;
  get.FileName = dir.Name() + "big.zip";
  FakeClock clock;
  std::vector<std::int64_t> eventTimes;
  get.OnProgress = [&](TObject*, std::int32_t total, std::int32_t readed) {
    eventTimes.push_back(clock.now);
    get.events.push_back("progress " + std::to_string(total) + " " + std::to_string(readed));
  };
  TransferSink sink(get, Direct(), clock.Get());
  ASSERT_TRUE(sink.Begin());
  const std::string block(1000, 'b');
  ASSERT_TRUE(sink.SetLength(300 * 1000));
  // The clock moves on after each Add, so block i arrives at i ms. Events fall at 0, 50, 100, 150,
  // 200 and 250 ms, then come the final progress and "done": eight in all.
  for (int i = 0; i < 300; ++i, ++clock.now) ASSERT_TRUE(sink.Add(block.data(), block.size()));
  sink.End(true);
  // 300 blocks over 300 ms: the first at once, then one per 50 ms, and the last bytes at the end.
  ASSERT_EQ(get.events.size(), 8u);
  EXPECT_EQ(get.events.front(), "progress 300000 1000");
  EXPECT_EQ(get.events[get.events.size() - 2], "progress 300000 300000");
  EXPECT_EQ(get.events.back(), "done " + get.FileName + " 300000");
  // The last gap is left out: the final bytes are reported when they come, even if 50 ms have not
  // passed.
  for (std::size_t i = 1; i + 1 < eventTimes.size(); ++i) EXPECT_GE(eventTimes[i] - eventTimes[i - 1], 50);
  EXPECT_EQ(fs::file_size(dir.Path() / "big.zip"), 300000u);
}

TEST(TransferSink, TooLittleDataWithinTheTimeoutIsNoProgress) {
  testutil::TempDir dir;
  Recorder get;
  get.FileName = dir.Name() + "t.zip";
  FakeClock clock;
  TransferSink sink(get, Direct(), clock.Get());
  ASSERT_TRUE(sink.Begin());
  // A byte every 5 s never satisfies the floor, however long it goes on.
  for (clock.now = 0; clock.now <= HttpTimeoutMs; clock.now += 5000) {
    // Asked before the Add at 0, 5000 and so on up to 30000, so a wait of exactly the timeout
    // still counts as progress.
    EXPECT_TRUE(sink.Progressing()) << clock.now;
    ASSERT_TRUE(sink.Add("x", 1));
  }
  EXPECT_FALSE(sink.Progressing());
  // Reaching the floor starts a new interval from there.
  std::string kilobyte(HttpProgressFloor, 'k');
  Recorder get2;
  get2.FileName = dir.Name() + "t2.zip";
  FakeClock clock2;
  TransferSink sink2(get2, Direct(), clock2.Get());
  ASSERT_TRUE(sink2.Begin());
  // The floor is reached at 20000, so the new interval lasts up to and including 50000 and is over
  // at 50001; counted from the start it would have ended at 30000.
  clock2.now = 20000;
  ASSERT_TRUE(sink2.Add(kilobyte.data(), kilobyte.size()));
  clock2.now = 20000 + HttpTimeoutMs;
  EXPECT_TRUE(sink2.Progressing());
  clock2.now += 1;
  EXPECT_FALSE(sink2.Progressing());
}

// The table shows that End(true) alone does not mean success: 2000 bytes of an announced 5000 end
// in an error, and so does a body above MaxSize. The HTTP status is not judged, so a 404 page ends
// in "done" and the handler must look at StatusCode.
TEST(TransferSink, CompletionEventTable) {
  struct Case {
    const char* what;
    std::int64_t announced;  // negative: none
    std::size_t sent;
    bool transportOk;
    std::int64_t maxSize;
    long status;
    const char* last;
    std::int64_t kept;  // file size afterwards; -1: removed
  } cases[] = {
      {"complete", 50, 50, true, 0, 200, "done", 50},
      {"no length", -1, 2000, true, 0, 200, "done", 2000},
      {"closed mid-body", 5000, 2000, true, 0, 200, "error", 2000},
      {"transport failure", 50, 50, false, 0, 0, "error", 50},
      {"empty body", 0, 0, true, 0, 204, "done", 0},
      {"error page", 30, 30, true, 0, 404, "done", 30},
      {"exactly the limit", 100, 100, true, 100, 200, "done", 100},
      {"announced above the limit", 101, 0, true, 100, 200, "error", -1},
      {"no length, body above the limit", -1, 101, true, 100, 200, "error", -1},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    Recorder get;
    get.FileName = dir.Name() + "f.zip";
    get.MaxSize = c.maxSize;
    // A leftover from an earlier transfer, so the check after Begin proves the reset to 0.
    get.StatusCode = 999;
    std::int32_t statusInHandler = -1;
    auto record = get.OnError;
    get.OnError = [&](TObject* s) {
      statusInHandler = get.StatusCode;
      record(s);
    };
    auto recordDone = get.OnDoneFile;
    get.OnDoneFile = [&](TObject* s, const std::string& n, std::int32_t z) {
      statusInHandler = get.StatusCode;
      recordDone(s, n, z);
    };
    TransferSink sink(get, Direct());
    ASSERT_TRUE(sink.Begin());
    EXPECT_EQ(get.StatusCode, 0) << c.what;
    sink.SetStatus(c.status);
    bool accepted = sink.SetLength(c.announced);
    // An unknown length of -1 passes even with a limit, so the limit has to be applied again as
    // blocks arrive.
    EXPECT_EQ(accepted, c.maxSize == 0 || c.announced <= c.maxSize) << c.what;
    std::string data(c.sent, 'z');
    if (!data.empty()) {
      EXPECT_EQ(sink.Add(data.data(), data.size()), c.maxSize == 0 || c.sent <= static_cast<std::size_t>(c.maxSize))
          << c.what;
    }
    sink.End(c.transportOk);
    ASSERT_FALSE(get.events.empty()) << c.what;
    EXPECT_EQ(get.events.back().substr(0, get.events.back().find(' ')), c.last) << c.what;
    EXPECT_EQ(statusInHandler, c.status) << c.what;
    std::size_t completions = 0;
    for (const std::string& e : get.events) completions += e.rfind("progress", 0) == 0 ? 0 : 1;
    EXPECT_EQ(completions, 1u) << c.what;
    if (c.announced < 0 && c.sent > 0 && c.kept >= 0) {
      EXPECT_EQ(get.events.front(), "progress 0 " + std::to_string(c.sent)) << c.what;
    }
    // Going over the limit removes the file, while a body cut short or a failed transport leaves
    // the bytes received so far.
    if (c.kept < 0) {
      EXPECT_FALSE(fs::exists(dir.Path() / "f.zip")) << c.what;
    } else {
      EXPECT_EQ(fs::file_size(dir.Path() / "f.zip"), static_cast<std::uintmax_t>(c.kept)) << c.what;
    }
  }
}

TEST(TransferSink, TargetThatCannotBeCreatedEndsInError) {
  testutil::TempDir dir;
  Recorder get;
  get.FileName = dir.Name() + "missing\\a.zip";
  TransferSink sink(get, Direct());
  EXPECT_FALSE(sink.Begin());
  EXPECT_FALSE(sink.Add("abc", 3));
  // End(true) cannot turn a failed Begin into success, and the refused Add brings no event of its
  // own.
  sink.End(true);
  EXPECT_EQ(get.events, (std::vector<std::string>{"error"}));
}
