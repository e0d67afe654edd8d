// Tests of the toolkit stand-ins' own behaviour: bar clamping and string-list loading.
#include <gtest/gtest.h>

#include "testutil.h"
#include "toolkit.h"

TEST(ProgressBar, PositionStaysInsideTheRange) {
  TProgressBar bar;
  bar.SetMax(10);
  bar.SetPosition(20);
  EXPECT_EQ(bar.Position(), 10);
  bar.SetMax(5);
  EXPECT_EQ(bar.Position(), 5);
  bar.SetPosition(-3);
  EXPECT_EQ(bar.Position(), 0);
  bar.SetMax(0);
  bar.SetPosition(7);
  EXPECT_EQ(bar.Position(), 0);
  bar.SetMax(2147483647);
  bar.SetPosition(2147483647);
  EXPECT_EQ(bar.Position(), 2147483647);
}

TEST(StringList, EveryLineEndAndTheLastLine) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"x\n\r", {"x", ""}},
      {"", {}},
      {"  word \t tab  ", {"  word \t tab  "}},
      // A UTF-8 byte-order mark (as Notepad writes one) at the start is not part of the first line; elsewhere
      // its bytes are text like any other.
      {"\xEF\xBB\xBF  20240101 Tools tools.zip\r\nb", {"  20240101 Tools tools.zip", "b"}},
      {"\xEF\xBB\xBF", {}},
      {"a\n\xEF\xBB\xBF" "b", {"a", "\xEF\xBB\xBF" "b"}},
      {"\xEF\xBB" "a", {"\xEF\xBB" "a"}},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    testutil::WriteText(dir.Path() / "list.txt", c.text);
    std::vector<std::string> lines{"stale"};
    EXPECT_TRUE(LoadStringList(dir.Name() + "list.txt", lines));
    EXPECT_EQ(lines, c.lines) << c.text;
  }
  std::vector<std::string> lines{"stale"};
  EXPECT_FALSE(LoadStringList(dir.Name() + "absent.txt", lines));
  EXPECT_TRUE(lines.empty());
}
