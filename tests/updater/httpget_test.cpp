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
  Recorder() {
    OnProgress = [this](TObject*, std::int32_t total, std::int32_t readed) {
      events.push_back("progress " + std::to_string(total) + " " + std::to_string(readed));
    };
    OnDoneFile = [this](TObject*, const std::string& name, std::int32_t size) {
      events.push_back("done " + name + " " + std::to_string(size));
    };
    OnError = [this](TObject*) { events.push_back("error"); };
  }
  void GetFile() override {}
};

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

EventDelivery Direct() {
  return [](const std::function<void()>& handler) { handler(); };
}

}  // namespace

TEST(SplitURLTest, HostBeforeTheFirstSlash) {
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

TEST(SettingsTest, EnvironmentOverridesServerAndShortensTimeout) {
  SetEnv("NUBILON_UPDATE_SERVER_HOST", nullptr);
  EXPECT_EQ(UpdateServerHost(), NUBILON_UPDATE_SERVER_HOST);
  SetEnv("NUBILON_UPDATE_SERVER_HOST", "127.0.0.9");
  EXPECT_EQ(UpdateServerHost(), "127.0.0.9");
  SetEnv("NUBILON_UPDATE_SERVER_HOST", nullptr);

  EXPECT_EQ(HttpTimeout(), 30000u);
  SetEnv("NUBILON_HTTP_TIMEOUT_MS", "1500");
  EXPECT_EQ(HttpTimeout(), 1500u);
  for (const char* bad : {"0", "99999", "12x", "-5"}) {
    SetEnv("NUBILON_HTTP_TIMEOUT_MS", bad);
    EXPECT_EQ(HttpTimeout(), HttpTimeoutMs) << bad;
  }
  SetEnv("NUBILON_HTTP_TIMEOUT_MS", nullptr);
}

TEST(TransferSinkTest, EmptiesTheTargetFirstAndWritesBlocksOfAtMost1025) {
  testutil::TempDir dir;
  testutil::WriteText(dir.Path() / "a.zip", "old content that must go");
  Recorder get;
  get.FileName = dir.Name() + "a.zip";
  TransferSink sink(get, Direct());
  ASSERT_TRUE(sink.Begin());
  EXPECT_EQ(fs::file_size(dir.Path() / "a.zip"), 0u);
  std::string body(3000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  sink.SetLength(3000);
  ASSERT_TRUE(sink.Add(body.data(), 100));
  ASSERT_TRUE(sink.Add(body.data() + 100, 2900));
  sink.End(true);
  sink.End(true);  // a second end changes nothing
  EXPECT_EQ(get.events, (std::vector<std::string>{"progress 3000 100", "progress 3000 1125", "progress 3000 2150",
                                                   "progress 3000 3000", "done " + get.FileName + " 3000"}));
  EXPECT_EQ(testutil::ReadText(dir.Path() / "a.zip"), body);
}

TEST(TransferSinkTest, CompletionEventTable) {
  struct Case {
    const char* what;
    std::int64_t announced;  // negative: none
    std::size_t sent;
    bool transportOk;
    const char* last;
  } cases[] = {
      {"complete", 50, 50, true, "done"},
      {"no length", -1, 2000, true, "done"},
      {"closed mid-body", 5000, 2000, true, "error"},
      {"transport failure", 50, 50, false, "error"},
      {"empty body", 0, 0, true, "done"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    Recorder get;
    get.FileName = dir.Name() + "f.zip";
    TransferSink sink(get, Direct());
    ASSERT_TRUE(sink.Begin());
    sink.SetLength(c.announced);
    std::string data(c.sent, 'z');
    if (!data.empty()) {
      ASSERT_TRUE(sink.Add(data.data(), data.size()));
    }
    sink.End(c.transportOk);
    ASSERT_FALSE(get.events.empty()) << c.what;
    EXPECT_EQ(get.events.back().substr(0, get.events.back().find(' ')), c.last) << c.what;
    std::size_t completions = 0;
    for (const std::string& e : get.events) completions += e.rfind("progress", 0) == 0 ? 0 : 1;
    EXPECT_EQ(completions, 1u) << c.what;
    if (c.announced < 0 && c.sent > 0) {
      EXPECT_EQ(get.events.front(), "progress 0 1025") << c.what;
    }
    EXPECT_EQ(fs::file_size(dir.Path() / "f.zip"), c.sent) << c.what;
  }
}

TEST(TransferSinkTest, TargetThatCannotBeCreatedEndsInError) {
  testutil::TempDir dir;
  Recorder get;
  get.FileName = dir.Name() + "missing\\a.zip";
  TransferSink sink(get, Direct());
  EXPECT_FALSE(sink.Begin());
  EXPECT_FALSE(sink.Add("abc", 3));
  sink.End(true);
  EXPECT_EQ(get.events, (std::vector<std::string>{"error"}));
}
