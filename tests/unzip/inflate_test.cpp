// Tests of Inflate on hand-built DEFLATE streams: block kinds, window copies, damaged headers and codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "decoderrun.h"
#include "deflatewriter.h"
#include "engine.h"
#include "platform.h"
#include "unzip.h"

namespace {

using deflatetest::DeflateWriter;

// A linear congruential generator fills the bytes, so a given seed yields the same data on each
// run. The top byte of x is taken because the low bits of a generator modulo 2^32 repeat after
// short periods.
std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Inflate (or decoder) on bytes, followed by trailing bytes of what comes after an entry's data in an archive.
DecodeRun Inflated(const std::vector<std::uint8_t>& bytes, std::size_t trailing = 0,
                   const std::function<std::int32_t()>& decoder = Inflate) {
  // The 0xEE trailer stands behind the compressed data, so a decoder that reads ahead finds bytes
  // there. With trailing 0 the input ends at the last byte of the stream, which the truncation
  // test depends on.
  DecodeSetup setup;
  setup.uncompSize = static_cast<std::int64_t>(bytes.size());
  setup.trailer.assign(trailing, 0xEE);
  return RunDecoder(decoder, bytes, setup);
}

DecodeRun InflateStream(const DeflateWriter& w, std::size_t trailing = 64) { return Inflated(w.bits.Data(), trailing); }

// A failed ASSERT_EQ leaves only this helper: the output is then not compared, but the calling
// test carries on.
void ExpectInflates(const DeflateWriter& w) {
  const auto run = InflateStream(w);
  ASSERT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, w.expected);
}

TEST(Inflate, FixedBlockWithOnlyEndOfBlockGivesNothing) {
  DeflateWriter w;
  w.BeginFixed(true);
  w.EndOfBlock();
  const auto run = InflateStream(w);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(run.crc, 0u);
}

TEST(Inflate, EmptyStoredBlockIsFollowedAtTheByteBoundary) {
  DeflateWriter w;
  w.BeginFixed(false);
  // 3 header bits, 8 for 'q' and 7 for the end of block make 18. The stored block's 3 header bits
  // bring that to 21, so 3 bits of padding must be skipped before its length field at byte 3.
  w.Literal('q');
  w.EndOfBlock();
  w.Stored(false, {});
  w.BeginFixed(true);
  w.Literal('A');
  w.EndOfBlock();
  ExpectInflates(w);
}

TEST(Inflate, StoredBlockCrossesTheWindowEnd) {
  DeflateWriter w;
  // The second block starts at output position 30000 and has the largest length a 16-bit field can
  // hold. It runs to 95535, passing the multiples of 32768 at 32768 and 65536.
  w.Stored(false, Pattern(30000, 1));
  w.Stored(true, Pattern(65535, 2));
  ExpectInflates(w);
}

TEST(Inflate, WindowCopiesOfEveryKind) {
  DeflateWriter w;
  // The stored bytes and the literal bring the output to 32701, so the first match, 258 long, runs
  // past 32768 after 67 bytes. From then on a distance of 32768 reaches back to a byte that
  // exists.
  w.Stored(false, Pattern(32700, 3));
  w.BeginFixed(true);
  w.Literal('x');
  w.Match(258, 1);      // one byte repeated
  w.Match(258, 32768);  // the oldest byte of the window; crosses the window end
  w.Match(258, 32768);
  w.Match(200, 300);    // source wholly before the destination
  w.Match(30, 32000);   // source near the end of the window, destination near its start
  w.Match(258, 5);      // overlapping
  w.Match(3, 32768);
  // 977 is odd, so the 200 distances all differ, and they stay within 1..32768. The 51600 bytes
  // copied carry the output past 65536 as well.
  for (int i = 0; i < 200; ++i) w.Match(258, 1 + (i * 977) % 32768);
  w.EndOfBlock();
  ExpectInflates(w);
}

TEST(Inflate, DistanceBeforeTheFirstByteCopiesTheZeroFilledWindow) {
  DeflateWriter w;
  w.BeginFixed(true);
  w.Literal('a');
  // With one byte written, distance 100 starts at position -99, so all ten copied bytes lie before
  // the start of the output.
  w.Match(10, 100);
  w.EndOfBlock();
  ExpectInflates(w);
  // Checks the reference itself: ExpectInflates only shows that the writer and Inflate agree.
  EXPECT_EQ(w.expected[1], 0);
}

TEST(Inflate, DamagedBlockHeaders) {
  DeflateWriter type3;
  // A final-block bit followed by block type 3, which DEFLATE reserves.
  type3.bits.Bits(1, 1);
  type3.bits.Bits(3, 2);
  DeflateWriter badNlen;
  // The complement that matches a length of 3 would be 0xFFFC.
  badNlen.Stored(true, {1, 2, 3}, 0x1234);
  for (const auto* w : {&type3, &badNlen}) EXPECT_EQ(InflateStream(*w).result, UzStructError);
}

TEST(Inflate, TruncatedStreamIsAReadError) {
  DeflateWriter w;
  w.BeginFixed(true);
  for (int i = 0; i < 20000; ++i) w.Literal(static_cast<std::uint8_t>(i * 31));
  w.EndOfBlock();
  auto bytes = w.bits.Data();
  bytes.resize(bytes.size() / 2);
  // No trailer here: the bytes up to the cut are still valid codes, so the error must come from
  // running out of input.
  const auto run = Inflated(bytes);
  EXPECT_EQ(run.result, UzReadError);
}

// ---- Dynamic blocks ---------------------------------------------------------------------------------------

// A complete literal/length code: literals a..d, the end-of-block code and lengths 257, 258 and 285, 3 bits each.
std::vector<int> BasicLitLen(int nl = 286) {
  std::vector<int> l(nl, 0);
  // Eight codes of 3 bits fill the code space exactly (8/8); dropping or adding one makes the code
  // incomplete or over-subscribed.
  for (int s : {97, 98, 99, 100, 256, 257, 258, 285}) l[s] = 3;  // a..d
  return l;
}

TEST(InflateDynamic, EndOfBlockAsTheOnlyOneBitCode) {
  std::vector<int> lit(257, 0);
  lit[256] = 1;
  DeflateWriter w;
  w.BeginDynamic(true, lit, {0});
  w.EndOfBlock();
  const auto run = InflateStream(w);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_TRUE(run.output.empty());
}

TEST(InflateDynamic, SingleOneBitDistanceCode) {
  DeflateWriter ok;
  ok.BeginDynamic(true, BasicLitLen(), {1});
  // The one distance code is symbol 0, distance 1, so the matches may use no other distance.
  ok.Literal('a');
  ok.Match(3, 1);
  ok.Match(258, 1);
  ok.EndOfBlock();
  ExpectInflates(ok);

  DeflateWriter unused;
  unused.BeginDynamic(true, BasicLitLen(), {1});
  unused.Literal('a');
  unused.Symbol(257);
  unused.bits.Code(1, 1);  // the distance code that has no value
  unused.EndOfBlock();
  EXPECT_EQ(InflateStream(unused).result, UzStructError);
}

TEST(InflateDynamic, IncompleteDistanceCodeIsAccepted) {
  DeflateWriter w;
  // Three 2-bit codes fill 3/4 of the space. They belong to symbols 0, 1 and 3, that is distances
  // 1, 2 and 4, so the matches below keep to 1 and 4.
  w.BeginDynamic(true, BasicLitLen(), {2, 2, 0, 2});
  w.Literal('b');
  w.Literal('c');
  w.Match(3, 1);
  w.Match(4, 4);
  w.EndOfBlock();
  ExpectInflates(w);
}

TEST(InflateDynamic, IncompleteLiteralLengthCodeIsRefused) {
  auto lit = BasicLitLen();
  // Leaves 7/8 of the space used. The symbols sent below still have codes, so the refusal comes
  // from the code itself and not from an undefined symbol.
  lit['d'] = 0;
  DeflateWriter w;
  w.BeginDynamic(true, lit, {1});
  w.Literal('a');
  w.EndOfBlock();
  EXPECT_EQ(InflateStream(w).result, UzStructError);
}

TEST(InflateDynamic, BlockWithoutDistanceCodes) {
  DeflateWriter literals;
  literals.BeginDynamic(true, BasicLitLen(), {0});
  for (char c : std::string("abcdcba")) literals.Literal(static_cast<std::uint8_t>(c));
  literals.EndOfBlock();
  ExpectInflates(literals);

  DeflateWriter withLength;
  withLength.BeginDynamic(true, BasicLitLen(), {0});
  withLength.Literal('a');
  // Length symbol 257 calls for a distance, but the block defines no distance code, so no bits
  // that follow can supply one.
  withLength.Symbol(257);
  withLength.EndOfBlock();
  EXPECT_EQ(InflateStream(withLength).result, UzStructError);
}

TEST(InflateDynamic, DeclaredCodesBeyondTheStandardOnesFailOnlyWhenUsed) {
  struct Case {
    int nl, nd;
  };
  for (const Case c : {Case{286, 30}, Case{287, 31}, Case{288, 32}}) {
    // Complete literal/length codes that give the extra codes 286 and 287 a length when they are declared.
    std::vector<int> lit(c.nl, 0);
    const std::vector<int> threeBits = c.nl == 286   ? std::vector<int>{'a', 'b', 'c', 'd', 256, 257, 258, 285}
                                       : c.nl == 287 ? std::vector<int>{'a', 'b', 'c', 'd', 256, 257, 258}
                                                     : std::vector<int>{'a', 'b', 'c', 'd', 256, 257};
    for (int sym : threeBits) lit[sym] = 3;
    // Fills up the space left by the 3-bit codes. For 287, seven of them and 4 bits each for 285
    // and 286 give 7/8 + 2/16 = 1; for 288, six and four 4-bit codes (258, 285, 286, 287) give 6/8
    // + 4/16 = 1. For 286 nothing is left to add.
    for (int sym = 258; sym < c.nl; ++sym)
      if (!lit[sym] && (sym == 258 || sym >= 285)) lit[sym] = 4;
    const std::vector<int> dist(c.nd, 5);  // 30 of them leave two codes unused, which is accepted

    DeflateWriter good;
    good.BeginDynamic(true, lit, dist);
    good.Literal('a');
    good.Match(258, 1);
    // Distance 24577 is the base of symbol 29, the last standard one. Only 259 bytes are out by
    // then, so the match copies zeros from before the start.
    good.Match(3, 24577);
    good.EndOfBlock();
    ExpectInflates(good);

    if (c.nl > 286) {
      DeflateWriter badLength;
      badLength.BeginDynamic(true, lit, dist);
      badLength.Literal('a');
      // No end of block follows, as decoding has to stop at this symbol.
      badLength.Symbol(286);
      EXPECT_EQ(InflateStream(badLength).result, UzStructError) << c.nl;
    }
    if (c.nd > 30) {
      DeflateWriter badDistance;
      badDistance.BeginDynamic(true, lit, dist);
      badDistance.Literal('a');
      badDistance.Symbol(257);
      badDistance.DistanceSymbol(30);
      EXPECT_EQ(InflateStream(badDistance).result, UzStructError) << c.nd;
    }
  }
}

TEST(InflateDynamic, RepeatCodesOfTheCodeLengths) {
  // 260 literal/length lengths: a..d, end of block and the lengths 3, 4 and 5, 3 bits each.
  std::vector<int> lit(260, 0);
  for (int s : {97, 98, 99, 100, 256, 257, 258, 259}) lit[s] = 3;
  using Seq = std::vector<std::pair<int, int>>;
  // A 16 before any length repeats the initial 0 (lengths 0..2); the others are sent one by one.
  Seq litSeq = {{16, 0}};
  for (int s = 3; s < 260; ++s) litSeq.push_back({lit[s], 0});
  struct Case {
    const char* what;
    int nd;
    Seq distSeq;
    bool ok;
  };
  const Case cases[] = {
      {"17 ending exactly at nl + nd", 12, {{1, 0}, {1, 0}, {17, 7}}, true},
      {"17 one past nl + nd", 11, {{1, 0}, {1, 0}, {17, 7}}, false},
      {"18 ending exactly at nl + nd", 13, {{1, 0}, {1, 0}, {18, 0}}, true},
      {"18 one past nl + nd", 12, {{1, 0}, {1, 0}, {18, 0}}, false},
      {"16 repeating the previous length", 4, {{2, 0}, {16, 0}}, true},
  };
  for (const auto& c : cases) {
    std::vector<int> dist(c.nd, 0);
    // Expands the sequence into the lengths it stands for: {17, 7} gives 3 + 7 = 10 zeros, which
    // after two 1s makes 12. The bound on p cuts off the run that goes one past the end, so dist
    // keeps the declared size while the sequence sent overshoots it. A 16 reads dist[p - 1], so it
    // must not come first in distSeq.
    for (std::size_t i = 0, p = 0; i < c.distSeq.size(); ++i) {
      const auto [sym, extra] = c.distSeq[i];
      const int n = sym < 16 ? 1 : sym == 16 ? 3 + extra : sym == 17 ? 3 + extra : 11 + extra;
      const int value = sym < 16 ? sym : sym == 16 ? dist[p - 1] : 0;
      for (int k = 0; k < n && p < dist.size(); ++k) dist[p++] = value;
    }
    Seq all = litSeq;
    all.insert(all.end(), c.distSeq.begin(), c.distSeq.end());
    DeflateWriter w;
    w.BeginDynamic(true, lit, dist, &all);
    w.Literal('d');
    w.Match(5, 1);
    w.EndOfBlock();
    const auto run = InflateStream(w);
    if (c.ok) {
      EXPECT_EQ(run.result, UzOk) << c.what;
      EXPECT_EQ(run.output, w.expected) << c.what;
    } else {
      EXPECT_EQ(run.result, UzStructError) << c.what;
    }
  }
}

TEST(InflateDynamic, RepeatRunsOnFromLiteralLengthsIntoDistances) {
  // The last literal/length lengths and the first distance lengths in one 16 repeat.
  std::vector<int> lit(260, 0);
  for (int s : {97, 98, 99, 256, 257, 258}) lit[s] = 3;  // a..c
  // Six 3-bit codes and this 2-bit one fill the space: 6/8 + 1/4 = 1.
  lit[259] = 2;
  std::vector<int> dist = {2, 2, 2, 2};
  std::vector<std::pair<int, int>> seq;
  for (int s = 0; s < 259; ++s) seq.push_back({lit[s], 0});
  seq.push_back({2, 0});
  // The value repeated is the length of symbol 259, so the previous length has to carry over from
  // the literal/length part into the distance part. 3 + 1 copies fill all four distances.
  seq.push_back({16, 1});  // four more 2s: every distance length
  DeflateWriter w;
  w.BeginDynamic(true, lit, dist, &seq);
  w.Literal('c');
  w.Match(4, 1);
  w.Match(3, 3);
  w.EndOfBlock();
  ExpectInflates(w);
}

#ifndef _WIN32
bool EscapeDown(std::uint16_t key) { return key == EscapeKey; }

TEST(Inflate, AbortKeyStopsALongStoredBlock) {
  DeflateWriter w;
  w.Stored(true, Pattern(60000, 4));
  plat::SetKeySource(EscapeDown);
  const auto run = Inflated(w.bits.Data(), 0, [] {
    AbortKey = EscapeKey;
    return Inflate();
  });
  // The key source and AbortKey are global and would otherwise stay set for the tests that run
  // later.
  plat::SetKeySource(nullptr);
  AbortKey = 0;
  EXPECT_EQ(run.result, UzAborted);
  // Fewer than 60000 bytes shows that the key was noticed inside the block, not after it.
  EXPECT_LT(run.output.size(), w.expected.size());
}
#endif

}  // namespace
