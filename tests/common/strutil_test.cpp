// Tests of the string routines: German-aware lower case and the words of a list line.
#include <gtest/gtest.h>

#include <string>

#include "strutil.h"

namespace {

// Runs through all 256 byte values, so a letter folded by mistake fails as surely as one
// forgotten. The umlauts lie 32 apart like the ASCII letters: 0xC4 + 32 = 0xE4.
TEST(LowerChar, FoldsOnlyAsciiCapitalsAndTheThreeUmlauts) {
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    int want = b;
    if (b >= 'A' && b <= 'Z') want = b + 32;
    if (b == 0xC4) want = 0xE4;
    if (b == 0xD6) want = 0xF6;
    if (b == 0xDC) want = 0xFC;
    // Where char is signed, 0xE4 would compare as -28 and not as 228, hence the cast.
    EXPECT_EQ(static_cast<unsigned char>(LowerChar(c)), want) << "byte " << b;
  }
}

// The last case passes its length, because a plain literal would end at the zero byte. "\xDC" and
// "ber" are separate literals since "b" and "e" would otherwise be read as hex digits.
TEST(LowerStr, KeepsLengthAndLeavesOtherCapitals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"C:\\\xC4NDERUNG\\\xD6L", "c:\\\xE4nderung\\\xF6l"},  // C:\ÄNDERUNG\ÖL -> c:\änderung\öl
      {"\xDC" "ber", "\xFC" "ber"},
      {"\xDF\xC9\xC0\xD8", "\xDF\xC9\xC0\xD8"},  // ß É À Ø stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerStr(c.in), c.want) << c.in;
}

// Stops at the first other character: "xxyx" loses two and keeps the x after the y.
TEST(StripLeadingChar, RemovesOnlyTheLeadingRun) {
  struct Case {
    std::string in;
    char c;
    std::string want;
  } cases[] = {
      {"", ' ', ""}, {"   ", ' ', ""}, {"  a b ", ' ', "a b "}, {"xxyx", 'x', "yx"}, {"abc", ' ', "abc"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    StripLeadingChar(s, c.c);
    EXPECT_EQ(s, c.want) << "'" << c.in << "'";
  }
}

// For "  ab cd" the leading blanks are skipped, "ab" is taken and one blank is dropped, which
// leaves "cd". A tab is part of a word.
TEST(SplitFirstWord, TakesOneWordAndConsumesOneBlank) {
  struct Case {
    std::string in, word, rest;
  } cases[] = {
      {"", "", ""},
      {"a ", "a", ""},
      {"a", "a", ""},
      {"   ", "", ""},
      {"a  b", "a", " b"},  // the second blank stays for the next call
      {"  ab cd", "ab", "cd"},
      {"a\tb c", "a\tb", "c"},
  };
  for (const auto& c : cases) {
    // The old text in w shows that a line without words clears the result.
    std::string s = c.in, w = "stale";
    SplitFirstWord(s, w);
    EXPECT_EQ(w, c.word) << "'" << c.in << "'";
    EXPECT_EQ(s, c.rest) << "'" << c.in << "'";
  }
}

// Words count from 1; a number below 1 or past the last word gives an empty text, not an error.
// Only blanks separate, so a line end stays attached to its word.
TEST(GetWord, CountsWordsSeparatedByRunsOfBlanks) {
  struct Case {
    std::string line;
    int n;
    std::string want;
  } cases[] = {
      {"a b c", 1, "a"}, {"a b c", 2, "b"}, {"a b c", 3, "c"}, {"a b c", 4, ""},
      {"  a   b ", 1, "a"}, {"  a   b ", 2, "b"}, {"  a   b ", 3, ""},
      {"a\tb", 1, "a\tb"}, {"a\tb", 2, ""},
      {"", 1, ""}, {"", 0, ""}, {"", -3, ""}, {"", 5, ""},
      {"a b", 0, ""}, {"a b", -1, ""},
      {"x\r\n", 1, "x\r\n"},
      {"1 2 \xE4rger.zip maps\\world\\", 3, "\xE4rger.zip"},
      {"1 2 \xE4rger.zip maps\\world\\", 4, "maps\\world\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWord(c.line, c.n), c.want) << "'" << c.line << "' n=" << c.n;
}

TEST(GetWord, LeavesTheLineAloneAndCopesWithLongLines) {
  std::string line(5000, ' ');
  line += std::string(300, 'w');
  line += "   tail";
  // Compared at the end to show that three calls left the line unchanged.
  const std::string copy = line;
  EXPECT_EQ(GetWord(line, 1), std::string(300, 'w'));
  EXPECT_EQ(GetWord(line, 2), "tail");
  EXPECT_EQ(GetWord(line, 3), "");
  EXPECT_EQ(line, copy);
}

}  // namespace
