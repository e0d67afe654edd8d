// Tests of Unshrink on hand-built code streams: just-defined codes, widening, partial clears, a full table, limits,
// and texts shrunk by a plain encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "decoder_harness.h"
#include "engine.h"
#include "unzip.h"

namespace {

// Writes codes at the current width; Widen and Clear send the two commands after code 256.
class ShrinkStream {
 public:
  ShrinkStream& Code(std::uint32_t code) {
    bits_.Bits(code, width_);
    return *this;
  }
  ShrinkStream& Text(const std::string& text) {
    for (unsigned char c : text) Code(c);
    return *this;
  }
  ShrinkStream& Widen() {
    Code(256).Code(1);
    ++width_;
    return *this;
  }
  ShrinkStream& Clear() { return Code(256).Code(2); }
  const std::vector<std::uint8_t>& Data() const { return bits_.Data(); }
  std::size_t BitLength() const { return bits_.BitLength(); }
  BitWriter& Bits() { return bits_; }

 private:
  BitWriter bits_;
  int width_ = 9;
};

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Shrinks text the plain way: the longest known string each time, the next code for it plus the next byte,
// widening just before a code that needs more bits, no partial clears. Codes are numbered as the decoder
// numbers them, up to 8192, which is never sent.
ShrinkStream Shrink(const std::string& text) {
  ShrinkStream s;
  std::map<std::string, std::uint32_t> codes;
  std::uint32_t next = 257;
  std::uint32_t width = 9;
  auto send = [&](const std::string& w) {
    const std::uint32_t code = w.size() == 1 ? static_cast<unsigned char>(w[0]) : codes.at(w);
    for (; code >= (1u << width); ++width) s.Widen();
    s.Code(code);
  };
  std::string w;
  for (char b : text) {
    if (w.empty() || codes.count(w + b)) {
      w += b;
      continue;
    }
    send(w);
    if (next < 8192) codes[w + b] = next;
    if (next <= 8192) ++next;
    w = std::string(1, b);
  }
  if (!w.empty()) send(w);
  return s;
}

DecodeRun Unshrunk(const std::vector<std::uint8_t>& stream, DecodeSetup setup = {}) {
  return RunDecoder(Unshrink, stream, setup);
}

TEST(Unshrink, DecodesCodeStreams) {
  struct Case {
    const char* what;
    ShrinkStream stream;
    std::string expected;
  };
  const Case cases[] = {
      // 257 is sent before it is defined: it is the previous string plus its own first byte, 65 65.
      {"just-defined code after a byte", ShrinkStream().Code(65).Code(257).Code(257), "AAAAA"},
      // 257 = ab, 258 = ba; 259 is sent as it is being defined: ab + a.
      {"just-defined code after a string", ShrinkStream().Text("ab").Code(257).Code(259), "abababa"},
      // After 256,1 codes are 10 bits wide; four widenings reach 13 bits, which still decode.
      {"widening to 10 bits", ShrinkStream().Code('x').Widen().Code('y').Code(257), "xyxy"},
      {"widening to 13 bits",
       ShrinkStream().Code('x').Widen().Widen().Widen().Widen().Code('y').Code(257).Code(258), "xyxyyx"},
      // 257 ab, 258 bc, 259 cb, 260 bcd, 261 db; the clear frees the leaves 257, 259, 260, 261 and keeps 258
      // (prefix of 260). The next code reuses the smallest freed number: 257 = bc + e, whose prefix is 258.
      // The second clear frees only 257; 258, the highest code below the head, stays in use, so the freed 257
      // must lead on to the old head 259 and not to 258: 257 = ef, 259 = fg, and 258 is still bc.
      {"partial clears free leaves and keep prefixes",
       ShrinkStream().Text("abc").Code(258).Code('d').Code(258).Clear().Code('e').Clear().Text("fg").Code(258).Code(
           257),
       "abcbcdbcefgbcef"},
      // A clear with no string code in use frees nothing: the table counts as full, so 257 stays undefined (c c
      // from the previous byte). The next clear puts every free code back, and codes are added again: 258 = de.
      {"a clear that frees nothing leaves the table full until the next one",
       ShrinkStream().Code('a').Clear().Text("bc").Code(257).Clear().Text("de").Code(258), "abcccdede"},
  };
  for (const Case& c : cases) {
    const DecodeRun run = Unshrunk(c.stream.Data());
    EXPECT_EQ(run.result, UzOk) << c.what;
    EXPECT_EQ(run.output, Bytes(c.expected)) << c.what;
  }
}

TEST(Unshrink, RefusesBadCommands) {
  struct Case {
    const char* what;
    ShrinkStream stream;
  };
  const Case cases[] = {
      {"a fifth widening would make codes 14 bits wide",
       ShrinkStream().Code('x').Widen().Widen().Widen().Widen().Code(256).Code(1).Code('y')},
      {"command 3 after code 256", ShrinkStream().Code('x').Code(256).Code(3).Code('y')},
      {"command 0 after code 256", ShrinkStream().Code('x').Code(256).Code(0).Code('y')},
  };
  for (const Case& c : cases) {
    const DecodeRun run = Unshrunk(c.stream.Data());
    EXPECT_EQ(run.result, UzStructError) << c.what;
    EXPECT_TRUE(run.output.empty()) << c.what;
  }
}

TEST(Unshrink, FullTableAddsNothingUntilAPartialClear) {
  // 7937 bytes define every code from 257 to 8192: code 257 + k is byte k followed by byte k + 1.
  std::vector<std::uint8_t> fill(7937);
  for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<std::uint8_t>((i * 37 + i / 251) & 0xFF);
  ShrinkStream s;
  for (std::uint8_t b : fill) s.Code(b);
  // The table is full: these add nothing, and 8191 still names bytes 7934, 7935.
  s.Text("pq").Widen().Widen().Widen().Widen().Code(8191);
  // Every code is a leaf: the clear frees them all. The first code added after it (257) has the freed 8191 as
  // prefix; the second one, 258 = r s, shows the numbering starting again from the bottom.
  s.Clear().Code('r').Code('s').Code(258);

  ReferenceOutput expected;
  for (std::uint8_t b : fill) expected.Literal(b);
  for (std::uint8_t b : std::vector<std::uint8_t>{'p', 'q', fill[7934], fill[7935], 'r', 's', 'r', 's'}) {
    expected.Literal(b);
  }
  const DecodeRun run = Unshrunk(s.Data());
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, expected.bytes);
}

TEST(Unshrink, StopsWhenFewerBitsThanOneCodeRemain) {
  // a, b take 18 bits; the 6 spare bits of the third byte and the bytes after the entry are all ones, which
  // would read as a code if the budget were ignored.
  ShrinkStream s;
  s.Text("ab").Bits().Bits(0x3F, 6);
  DecodeSetup setup;
  setup.trailer = {0xFF, 0xFF, 0xFF};
  DecodeRun run = Unshrunk(s.Data(), setup);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, Bytes("ab"));

  // At 10 bits the test is against the new width: after the last 'x' exactly 9 bits are left, not read.
  ShrinkStream wide;
  wide.Code('x').Widen().Code('c');
  std::string expected = "xc";
  while ((wide.BitLength() + 9) % 8 != 0) {
    wide.Code('x');
    expected += 'x';
  }
  wide.Bits().Bits(0x1FF, 9);
  run = Unshrunk(wide.Data(), setup);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, Bytes(expected));
}

TEST(Unshrink, RefusesALoopingPrefixChain) {
  // 258 is sent while free (not the next code): taken as the previous byte plus its first byte. Then 258 is
  // defined with itself as prefix, and sending it loops; unwinding must stop at the end of the stack.
  const DecodeRun run = Unshrunk(ShrinkStream().Code('a').Code(258).Code('b').Code(258).Data());
  EXPECT_EQ(run.result, UzStructError);
}

TEST(Unshrink, EntryLimits) {
  const std::vector<std::uint8_t> ab = ShrinkStream().Text("ab").Data();
  DecodeSetup openSizes;
  openSizes.compSize = NoSizeMarker;
  openSizes.uncompSize = NoSizeMarker;
  DecodeRun run = Unshrunk(ab, openSizes);
  EXPECT_EQ(run.result, UzMethodUnsupported);
  EXPECT_TRUE(run.output.empty());

  // Entries too short for a single code hold nothing; the bytes after them are not made into output.
  for (std::int32_t size : {0, 1}) {
    DecodeSetup tiny;
    tiny.compSize = size;
    run = Unshrunk(ab, tiny);
    EXPECT_EQ(run.result, UzOk) << size;
    EXPECT_TRUE(run.output.empty()) << size;
  }
}

TEST(Unshrink, RestoresShrunkTexts) {
  std::mt19937 random(7);
  std::string fourLetters(60000, ' ');
  for (char& c : fourLetters) c = static_cast<char>('a' + random() % 4);
  std::string period13;
  for (int i = 0; i < 39000; ++i) period13 += static_cast<char>("ABCDEFGHIJKLM"[i % 13] + (i / 13 % 2) * 32);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      // Mostly short strings, at every position of the write buffer; the table fills up (about 11000 codes)
      // and stays full.
      {"short strings and a full table", fourLetters},
      // Strings growing to about 55 bytes that all differ: several stack words each, many across the end of
      // the write buffer, so a byte out of place inside a word shows.
      {"long strings across the buffer's end", period13},
      // Every code after the first is the one just being defined, each one byte longer: up to 200 bytes.
      {"just-defined codes of growing length", std::string(20100, 'z')},
  };
  for (const Case& c : cases) {
    const DecodeRun run = Unshrunk(Shrink(c.text).Data());
    EXPECT_EQ(run.result, UzOk) << c.what;
    EXPECT_EQ(run.output, Bytes(c.text)) << c.what;
  }
}

TEST(Unshrink, WriteFailureAndAbort) {
  // 800 bytes: the write buffer fills once on the way (767 bytes) and is written again at the end.
  ShrinkStream s;
  for (int i = 0; i < 800; ++i) s.Code(static_cast<std::uint32_t>('a' + i % 26));
  DecodeSetup full;
  full.readOnlyOutput = true;
  EXPECT_EQ(Unshrunk(s.Data(), full).result, UzWriteError);

  DecodeSetup aborted;
  aborted.abortAtStart = true;
  const DecodeRun run = Unshrunk(s.Data(), aborted);
  EXPECT_EQ(run.result, UzAborted);
  EXPECT_TRUE(run.output.empty());

  const DecodeRun whole = Unshrunk(s.Data());
  EXPECT_EQ(whole.result, UzOk);
  EXPECT_EQ(whole.output.size(), 800u);
}

}  // namespace
