// Tests of Unreduce on hand-built streams: follower sets, the escape byte, matches of every factor, the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "bitwriter.h"
#include "decoderrun.h"
#include "engine.h"
#include "unzip.h"

// When set, the next non-throwing array allocation of exactly this many bytes fails (the follower sets).
static std::size_t FailArrayOfSize = 0;

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (size != 0 && size == FailArrayOfSize) {
    FailArrayOfSize = 0;
    return nullptr;
  }
  return std::malloc(size ? size : 1);
}
// The other array forms go the same way, so every array allocation is released by its own kind.
void* operator new[](std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Writes a reduced stream: the 256 follower sets, then coded bytes, each with the set of the byte before it.
class ReduceStream {
 public:
  explicit ReduceStream(std::array<std::vector<std::uint8_t>, 256> sets = {}) : sets_(std::move(sets)) {
    for (int x = 255; x >= 0; --x) {
      bits_.Bits(static_cast<std::uint32_t>(sets_[x].size()), 6);
      for (std::uint8_t b : sets_[x]) bits_.Bits(b, 8);
    }
  }
  // One coded byte: from the set when it is in it, else escaped with a 1 bit.
  ReduceStream& Byte(std::uint8_t c) {
    const std::vector<std::uint8_t>& set = sets_[last_];
    const auto it = std::find(set.begin(), set.end(), c);
    if (set.empty()) {
      bits_.Bits(c, 8);
    } else if (it == set.end()) {
      bits_.Bits(1, 1);
      bits_.Bits(c, 8);
    } else {
      bits_.Bits(0, 1);
      bits_.Bits(static_cast<std::uint32_t>(it - set.begin()), IndexBits(set.size()));
    }
    last_ = c;
    return *this;
  }
  // A set index sent as it stands (it may lie beyond the set).
  ReduceStream& Index(std::uint32_t index) {
    bits_.Bits(0, 1);
    bits_.Bits(index, IndexBits(sets_[last_].size()));
    last_ = index < sets_[last_].size() ? sets_[last_][index] : 0;
    return *this;
  }
  // A plain output byte: 144 goes as the escape pair 144, 0.
  ReduceStream& Literal(std::uint8_t b) {
    Byte(b);
    if (b == 144) Byte(0);
    return *this;
  }
  // A match for factor f (1..4): 144, then the length part with the distance's high bits, a length byte when the
  // length part is all ones, and the distance's low byte.
  ReduceStream& Match(int factor, std::uint32_t length, std::uint32_t distance) {
    const std::uint32_t mask = 127u >> (factor - 1);
    const std::uint32_t len = length - 3;
    const std::uint32_t v = ((distance - 1) >> 8) << (8 - factor) | std::min(len, mask);
    Byte(144).Byte(static_cast<std::uint8_t>(v));
    if (len >= mask) Byte(static_cast<std::uint8_t>(len - mask));
    return Byte(static_cast<std::uint8_t>((distance - 1) & 0xFF));
  }
  const std::vector<std::uint8_t>& Data() const { return bits_.Data(); }

 private:
  static int IndexBits(std::size_t n) {
    int bits = 1;
    while ((n - 1) >> bits) ++bits;
    return bits;
  }
  std::array<std::vector<std::uint8_t>, 256> sets_;
  BitWriter bits_;
  std::uint8_t last_ = 0;
};

std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 29 + i / 7) & 0xFF); }

DecodeRun Unreduced(int method, const std::vector<std::uint8_t>& stream, std::int32_t uncompSize,
                    DecodeSetup setup = {}) {
  setup.uncompSize = uncompSize;
  return RunDecoder([method] { return Unreduce(method); }, stream, setup);
}

TEST(Unreduce, EscapePairPutsOut144AndTheNextByteUsesTheSetOfZero) {
  std::array<std::vector<std::uint8_t>, 256> sets;
  sets[0] = {'Z'};
  sets[144] = {'Q'};
  // 144, then 0 (not in the set of 144: escaped), then index 0 of the set of 0, which is Z (Q in the set of 144).
  ReduceStream s(sets);
  s.Byte(144).Byte(0).Index(0);
  const DecodeRun run = Unreduced(2, s.Data(), 2);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, (std::vector<std::uint8_t>{144, 'Z'}));
}

TEST(Unreduce, FollowerIndexWidthsAndIndexesBeyondTheSet) {
  std::array<std::vector<std::uint8_t>, 256> sets;
  sets[0] = {'A'};            // one follower: still one index bit
  sets['A'] = {'B', 'C', 'D'};  // three followers: two bits; index 3 is beyond the set and yields 0
  ReduceStream s(sets);
  s.Index(0).Index(3).Index(0).Index(2);
  const DecodeRun run = Unreduced(5, s.Data(), 4);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, (std::vector<std::uint8_t>{'A', 0, 'A', 'D'}));
}

TEST(Unreduce, MatchesOfEveryFactor) {
  struct Case {
    int method;
    std::vector<std::uint8_t> escape;  // the bytes after 144
    std::size_t length;
    std::size_t distance;
  };
  const Case cases[] = {
      {2, {128, 5}, 3, 262},           // length part 0, distance part 1: 1 * 256 + 5 + 1
      {2, {127, 255, 0}, 385, 1},      // length part all ones plus 255: the longest match of factor 1
      {3, {0xFF, 10, 7}, 76, 776},     // 63 + 10 + 3 from 3 * 256 + 7 + 1
      {4, {0xFF, 200, 0}, 234, 1793},  // 31 + 200 + 3 from 7 * 256 + 0 + 1
      {5, {0xFF, 0, 255}, 18, 4096},   // length part 15 all ones plus 0; the farthest distance of factor 4
      {5, {0x2E, 9}, 17, 2 * 256 + 10},
  };
  for (const Case& c : cases) {
    ReduceStream s;
    ReferenceOutput expected;
    for (std::size_t i = 0; i < 5000; ++i) {
      s.Literal(PatternByte(i));
      expected.Literal(PatternByte(i));
    }
    s.Byte(144);
    for (std::uint8_t b : c.escape) s.Byte(b);
    expected.Match(c.length, c.distance);
    s.Literal('!');
    expected.Literal('!');
    const DecodeRun run = Unreduced(c.method, s.Data(), static_cast<std::int32_t>(expected.bytes.size()));
    EXPECT_EQ(run.result, UzOk) << c.method << " " << c.length;
    EXPECT_EQ(run.output, expected.bytes) << c.method << " " << c.length;
  }
}

TEST(Unreduce, WindowEdges) {
  const WindowEdge cases[] = {
      {"a match reaching before the start of the output gives zeros", 1, 5, 3},
      {"the same far beyond the start, at the farthest distance", 10, 270, 4096},
      {"a match crossing the end of the 16K window", 16380, 20, 100},
      {"an overlapping match crossing the window end", 16383, 40, 2},
      {"a window that ends exactly with a match", 16384 - 100, 100, 1000},
  };
  for (const WindowEdge& c : cases) {
    ReduceStream s;
    ReferenceOutput expected;
    for (std::size_t i = 0; i < c.literalsBefore; ++i) {
      s.Literal(PatternByte(i));
      expected.Literal(PatternByte(i));
    }
    s.Match(4, static_cast<std::uint32_t>(c.length), static_cast<std::uint32_t>(c.distance));
    expected.Match(c.length, c.distance);
    for (std::size_t i = 0; i < 50; ++i) {
      s.Literal(PatternByte(i + 7));
      expected.Literal(PatternByte(i + 7));
    }
    s.Match(4, 30, 64);
    expected.Match(30, 64);
    const DecodeRun run = Unreduced(5, s.Data(), static_cast<std::int32_t>(expected.bytes.size()));
    EXPECT_EQ(run.result, UzOk) << c.what;
    EXPECT_EQ(run.output, expected.bytes) << c.what;
  }
}

TEST(Unreduce, OutputLengthAndEndOfInput) {
  ReduceStream s;
  ReferenceOutput expected;
  for (std::uint8_t b : {'a', 'b', 'c'}) {
    s.Literal(b);
    expected.Literal(b);
  }
  s.Match(1, 10, 3);
  expected.Match(10, 3);

  // A last match that runs past the size is copied whole; the CRC check is left to decide.
  DecodeRun run = Unreduced(2, s.Data(), 5);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, expected.bytes);

  // Size 0: the follower sets are read, nothing is put out.
  run = Unreduced(2, s.Data(), 0);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_TRUE(run.output.empty());

  // Input that runs out ends the entry as it stands, with UzOk: the CRC check finds the damage.
  ReduceStream longer;
  for (std::size_t i = 0; i < 6000; ++i) longer.Literal(PatternByte(i));
  std::vector<std::uint8_t> cut(longer.Data().begin(), longer.Data().begin() + 2500);
  run = Unreduced(2, cut, 6000);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_TRUE(run.inputExhausted);
  ASSERT_GE(run.output.size(), 2000u);
  EXPECT_LT(run.output.size(), 6000u);
  for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(run.output[i], PatternByte(i)) << i;
}

TEST(Unreduce, WriteFailureAndAbort) {
  ReduceStream s;
  for (std::size_t i = 0; i < 20000; ++i) s.Literal(PatternByte(i));
  DecodeSetup full;
  full.readOnlyOutput = true;
  EXPECT_EQ(Unreduced(3, s.Data(), 20000, full).result, UzWriteError);

  DecodeSetup aborted;
  aborted.abortAtStart = true;
  const DecodeRun run = Unreduced(3, s.Data(), 20000, aborted);
  EXPECT_EQ(run.result, UzAborted);
  EXPECT_TRUE(run.output.empty());
}

TEST(Unreduce, NoMemoryForTheFollowerSetsEndsTheEntry) {
  ReduceStream s;
  s.Literal('a');
  FailArrayOfSize = 256 * 64 * sizeof(std::uint16_t);
  const DecodeRun run = Unreduced(4, s.Data(), 1);
  EXPECT_EQ(FailArrayOfSize, 0u) << "the follower sets were not allocated as one array";
  EXPECT_EQ(run.result, UzReadError);
  EXPECT_TRUE(run.output.empty());
}

}  // namespace
