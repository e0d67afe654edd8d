// Tests of Unshrink on hand-built code streams: just-defined codes, widening, partial clears, a full table, limits,
// and texts shrunk by a plain encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitwriter.h"
#include "decoderrun.h"
#include "engine.h"
#include "testutil.h"
#include "unzip.h"
#include "zipwriter.h"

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

// Shrinks text the plain way: the longest known string each time, the lowest free code for it plus the next byte,
// widening just before a code that needs more bits. Codes are numbered as the decoder numbers them, up to 8192,
// which is given out but never sent. With clearEvery > 0 a partial clear follows every clearEvery-th code sent,
// before the next code is added: every code in use that is no other code's prefix is freed, including the one
// just sent. Codes that named a freed code as prefix keep naming that number, whatever it is given to next.
ShrinkStream Shrink(const std::string& text, int clearEvery = 0) {
  ShrinkStream s;
  constexpr int Free = -1;
  std::vector<int> prefix(8193, Free);
  std::vector<unsigned char> suffix(8193);
  std::map<std::pair<int, unsigned char>, int> codeOf;  // (prefix code, byte) to code
  int width = 9;
  auto send = [&](int code) {
    for (; code >= (1 << width); ++width) s.Widen();
    s.Code(static_cast<std::uint32_t>(code));
  };
  int top = 256;  // the highest code given out so far; those above it are all free
  auto clear = [&] {
    s.Clear();
    std::vector<char> isPrefix(8193);
    for (int c = 257; c <= top; ++c) {
      if (prefix[c] > 256) isPrefix[prefix[c]] = true;
    }
    for (int c = 257; c <= top; ++c) {
      if (prefix[c] == Free || isPrefix[c]) continue;
      codeOf.erase({prefix[c], suffix[c]});
      prefix[c] = Free;
    }
  };
  int w = -1;
  int sent = 0;
  for (unsigned char b : text) {
    if (w < 0) {
      w = b;
      continue;
    }
    if (const auto known = codeOf.find({w, b}); known != codeOf.end()) {
      w = known->second;
      continue;
    }
    send(w);
    if (clearEvery > 0 && ++sent % clearEvery == 0) clear();
    int added = 257;
    while (added <= 8192 && prefix[added] != Free) ++added;
    if (added <= 8192) {
      prefix[added] = w;
      suffix[added] = b;
      if (added > top) top = added;
      if (added < 8192) codeOf[{w, b}] = added;
    }
    w = b;
  }
  if (w >= 0) send(w);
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
      // A clear with no string code in use frees nothing and keeps every free code: 257 = ab. The next clear
      // frees 257 to 259, all leaves; 'd' adds 257 with the freed 257 as prefix (a number no code can reach),
      // 'e' adds 258 = de.
      {"a clear that frees nothing keeps the free list",
       ShrinkStream().Code('a').Clear().Text("bc").Code(257).Clear().Text("de").Code(258), "abcabdede"},
      // 257 ab, 258 bc, 259 cb, 260 bcd, 261 db, 262 bcdx. The first clear keeps 258 and 260 (prefixes) and
      // frees the rest: the free list starts at 257 with 258 and 260 in use above it. The second clear frees 260,
      // now a leaf, although it lies above the head; the codes added after it take 257, 259, 260 in turn.
      {"a clear frees leaves above the head of the free list",
       ShrinkStream().Text("abc").Code(258).Code('d').Code(260).Code('x').Clear().Clear().Text("yz").Code(257).Code(
           258).Code(259).Code(260),
       "abcbcdbcdxyzxybcyzzx"},
      // 258 = bc is sent, then the clear frees 257 to 259 and 'd' adds 257 = 258 + d, with the freed 258 as its
      // prefix. 257 sent at once meets 258 free: it is the code added next, 'd' plus its own first byte.
      {"a code whose prefix is the code added next",
       ShrinkStream().Text("abc").Code(258).Clear().Code('d').Code(257), "abcbcdddd"},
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

TEST(Unshrink, RestoresTextsShrunkWithFrequentPartialClears) {
  // Runs of one byte value between pieces of text: long strings of one byte, codes sent right after a clear,
  // clears that free the code just sent, whose number the next code added then takes as its prefix.
  std::mt19937 random(12);
  const std::string sentence = "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < 6000) {
    text.append(1 + random() % 60, "ab\0"[random() % 3]);
    text.append(sentence, 0, 3 + random() % 43);
  }
  testutil::TempDir dir;
  for (int clearEvery : {1, 2, 3, 5, 17, 100}) {
    const ShrinkStream stream = Shrink(text, clearEvery);
    const DecodeRun run = Unshrunk(stream.Data());
    EXPECT_EQ(run.result, UzOk) << clearEvery;
    EXPECT_EQ(run.output, Bytes(text)) << clearEvery;
    // An independent decoder must accept the same stream, so that the encoder's idea of a partial clear is the
    // format's and not only this decoder's.
    if (!testutil::HaveTool("7zz")) continue;
    ziptest::ZipItem item;
    item.name = "text.txt";
    item.data = Bytes(text);
    item.packed = stream.Data();
    item.method = 1;
    const std::filesystem::path archive = dir.Path() / ("clear" + std::to_string(clearEvery) + ".zip");
    testutil::WriteBytes(archive, ziptest::BuildZip({item}));
    EXPECT_EQ(testutil::RunCommand("7zz t -bso0 -bsp0 '" + archive.string() + "'"), 0) << clearEvery;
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
