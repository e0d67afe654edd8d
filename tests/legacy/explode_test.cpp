// Tests of Explode on hand-built streams: tree descriptions, code assignment, all four kinds, the window, limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bitwriter.h"
#include "decoderrun.h"
#include "engine.h"
#include "unzip.h"

namespace {

constexpr std::uint16_t Dict8K = 2;
constexpr std::uint16_t ThreeTrees = 4;

// A tree of an imploded stream: its code lengths, the description that sends them, and the codes, which are the
// complements of the canonical codes (shortest first, equal lengths by increasing value).
struct Tree {
  std::vector<int> lengths;
  std::vector<std::uint32_t> codes;

  explicit Tree(std::vector<int> l) : lengths(std::move(l)), codes(lengths.size()) {
    std::uint32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
      for (std::size_t v = 0; v < lengths.size(); ++v) {
        if (lengths[v] == len) codes[v] = ~code++ & ((1u << len) - 1);
      }
      code <<= 1;
    }
  }
  // Runs of up to 16 equal lengths, one byte each, after a byte giving their number minus one.
  std::vector<std::uint8_t> Description() const {
    std::vector<std::uint8_t> pairs;
    for (std::size_t i = 0; i < lengths.size();) {
      std::size_t run = 1;
      while (run < 16 && i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
      pairs.push_back(static_cast<std::uint8_t>((run - 1) << 4 | (lengths[i] - 1)));
      i += run;
    }
    pairs.insert(pairs.begin(), static_cast<std::uint8_t>(pairs.size() - 1));
    return pairs;
  }
  void Send(BitWriter& w, std::size_t value) const { w.Code(codes[value], lengths[value]); }
};

Tree Uniform(std::size_t count, int length) { return Tree(std::vector<int>(count, length)); }

// 1, 2, 7, 7 and sixty 8s: a complete code with one 1-bit and one 2-bit code, longest 8.
Tree Skewed() {
  std::vector<int> l(64, 8);
  l[0] = 1;
  l[1] = 2;
  l[2] = l[3] = 7;
  return Tree(l);
}

class ImplodeStream {
 public:
  ImplodeStream(std::uint16_t flags, Tree len = Uniform(64, 6), Tree dist = Uniform(64, 6))
      : flags_(flags), lit_(Uniform(256, 8)), len_(std::move(len)), dist_(std::move(dist)) {
    if (flags_ & ThreeTrees) bits_.Bytes(lit_.Description());
    bits_.Bytes(len_.Description());
    bits_.Bytes(dist_.Description());
  }
  ImplodeStream& Literal(std::uint8_t b) {
    bits_.Bits(1, 1);
    if (flags_ & ThreeTrees) {
      lit_.Send(bits_, b);
    } else {
      bits_.Bits(b, 8);
    }
    expected_.Literal(b);
    return *this;
  }
  ImplodeStream& Match(std::uint32_t length, std::uint32_t distance) {
    const int lowBits = (flags_ & Dict8K) ? 7 : 6;
    const std::uint32_t value = length - ((flags_ & ThreeTrees) ? 3 : 2);
    bits_.Bits(0, 1);
    bits_.Bits(distance - 1, lowBits);
    dist_.Send(bits_, (distance - 1) >> lowBits);
    len_.Send(bits_, value < 63 ? value : 63);
    if (value >= 63) bits_.Bits(value - 63, 8);
    expected_.Match(length, distance);
    return *this;
  }
  BitWriter& Bits() { return bits_; }
  const std::vector<std::uint8_t>& Data() const { return bits_.Data(); }
  const std::vector<std::uint8_t>& Expected() const { return expected_.bytes; }
  std::int32_t ExpectedSize() const { return static_cast<std::int32_t>(expected_.bytes.size()); }
  std::uint16_t Flags() const { return flags_; }

 private:
  std::uint16_t flags_;
  Tree lit_, len_, dist_;
  BitWriter bits_;
  ReferenceOutput expected_;
};

DecodeRun Exploded(const std::vector<std::uint8_t>& stream, std::uint16_t flags, std::int64_t uncompSize,
                   DecodeSetup setup = {}) {
  setup.flags = flags;
  setup.uncompSize = uncompSize;
  return RunDecoder(Explode, stream, setup);
}

DecodeRun Exploded(const ImplodeStream& s, DecodeSetup setup = {}) {
  return Exploded(s.Data(), s.Flags(), s.ExpectedSize(), setup);
}

std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 13 + i / 5) & 0xFF); }

TEST(Explode, CodesAreTheComplementsOfTheAssignedOnes) {
  // With lengths 1, 2, ... the table builder assigns 0 to value 0 and 1 then 0 to value 1; the stream sends
  // value 0 as the single bit 1 and value 1 as the bits 0 then 1.
  ImplodeStream s(0, Skewed(), Skewed());
  BitWriter& w = s.Bits();
  for (std::uint8_t b : {'x', 'y'}) {
    w.Bits(1, 1);
    w.Bits(b, 8);
  }
  w.Bits(0, 1);  // match
  w.Bits(1, 6);  // low distance bits 1
  w.Bits(1, 1);  // distance value 0: distance 2
  w.Bits(0, 1);  // length value 1: length 3
  w.Bits(1, 1);
  w.Bits(0, 1);  // match
  w.Bits(0, 6);  // low distance bits 0
  w.Bits(1, 1);  // distance value 0: distance 1
  w.Bits(1, 1);  // length value 0: length 2
  const DecodeRun run = Exploded(s.Data(), 0, 7);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, (std::vector<std::uint8_t>{'x', 'y', 'x', 'y', 'x', 'x', 'x'}));
}

TEST(Explode, DecodesEveryKind) {
  for (int flags : {0, 2, 4, 6}) {  // 4K and 8K dictionary, two and three trees
    const std::uint32_t dictSize = (flags & Dict8K) ? 8192 : 4096;
    ImplodeStream s(static_cast<std::uint16_t>(flags), Skewed(), Skewed());
    s.Literal('b').Match(10, 1);  // overlapping: ten more b
    for (std::size_t i = 0; i < 9000; ++i) s.Literal(PatternByte(i));
    // Length value 63 with the 8 bits 255: 65 + 255 with two trees, 66 + 255 with three.
    s.Match((flags & ThreeTrees) ? 321 : 320, 77);
    s.Match(40, dictSize);  // the farthest distance of the dictionary
    s.Match((flags & ThreeTrees) ? 66 : 65, 1000);  // value 63 with 0 extra
    s.Literal(144).Match((flags & ThreeTrees) ? 3 : 2, 5000 % dictSize);
    const DecodeRun run = Exploded(s);
    EXPECT_EQ(run.result, UzOk) << flags;
    EXPECT_EQ(run.output, s.Expected()) << flags;
  }
}

TEST(Explode, WindowEdges) {
  const WindowEdge cases[] = {
      {"a match reaching before the start of the output gives zeros, then the bytes so far", 3, 8, 5},
      {"a match starting far before the start", 2, 100, 8000},
      {"a match crossing the end of the 32K window", 32760, 20, 1000},
      {"an overlapping match crossing the window end", 32767, 50, 3},
      {"a window that ends exactly with a match", 32768 - 300, 300, 4000},
  };
  for (const WindowEdge& c : cases) {
    ImplodeStream s(Dict8K);
    for (std::size_t i = 0; i < c.literalsBefore; ++i) s.Literal(PatternByte(i));
    s.Match(static_cast<std::uint32_t>(c.length), static_cast<std::uint32_t>(c.distance));
    for (std::size_t i = 0; i < 40; ++i) s.Literal(PatternByte(i + 3));
    s.Match(64, 8192);  // after a flush: reaches back into the previous window
    const DecodeRun run = Exploded(s);
    EXPECT_EQ(run.result, UzOk) << c.what;
    EXPECT_EQ(run.output, s.Expected()) << c.what;
  }
}

TEST(Explode, RefusesBadTrees) {
  const std::vector<std::uint8_t> valid64 = Uniform(64, 6).Description();
  struct Case {
    const char* what;
    std::uint16_t flags;
    std::vector<std::vector<std::uint8_t>> descriptions;
  };
  const Case cases[] = {
      {"16 values of length 16 for a 64-value tree", 0, {{0x00, 0xFF}, valid64}},
      {"more values than the tree has", 0, {{4, 0xF5, 0xF5, 0xF5, 0xF5, 0xF5}, valid64}},
      {"over-subscribed: 64 codes of 1 bit", 0, {valid64, {3, 0xF0, 0xF0, 0xF0, 0xF0}}},
      {"incomplete: 64 codes of 7 bits", 0, {valid64, {3, 0xF6, 0xF6, 0xF6, 0xF6}}},
      // The literal and length tables are built before the distance tree fails; both must be released.
      {"bad third tree after two good ones", ThreeTrees, {Uniform(256, 8).Description(), valid64, {0x00, 0x3F}}},
      {"incomplete literal tree", ThreeTrees, {Uniform(256, 9).Description(), valid64, valid64}},
  };
  for (const Case& c : cases) {
    BitWriter w;
    for (const auto& d : c.descriptions) w.Bytes(d);
    w.Bytes({0xFF, 0xFF, 0xFF, 0xFF});
    // Size 0 too: the trees are read and built before anything else happens.
    for (std::int32_t size : {100, 0}) {
      const DecodeRun run = Exploded(w.Data(), c.flags, size);
      EXPECT_EQ(run.result, UzStructError) << c.what << " " << size;
      EXPECT_TRUE(run.output.empty()) << c.what;
    }
  }
}

TEST(Explode, EmptyEntryReadsItsTrees) {
  ImplodeStream s(ThreeTrees);
  const DecodeRun run = Exploded(s);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_TRUE(run.output.empty());
}

TEST(Explode, DistanceLookupBitsDependOnTheCompressedSize) {
  // The last match's distance code is 1 bit and its length code 6; the stream ends right after them. An 8-bit
  // distance lookup wants one bit more than the stream has, a 7-bit lookup does not: only the larger size runs
  // into the end of the file.
  ImplodeStream s(0, Uniform(64, 6), Skewed());
  s.Literal('a');
  while ((s.Bits().BitLength() + 14) % 8 != 0) s.Literal('a');
  s.Match(5, 1);
  ASSERT_EQ(s.Bits().BitLength() % 8, 0u);
  for (std::int32_t compSize : {200000, 200001}) {
    DecodeSetup setup;
    setup.compSize = compSize;
    setup.trailer = {};
    const DecodeRun run = Exploded(s, setup);
    EXPECT_EQ(run.result, compSize > 200000 ? UzReadError : UzOk) << compSize;
    EXPECT_EQ(run.output, s.Expected()) << compSize;
  }
}

TEST(Explode, EndOfInput) {
  ImplodeStream s(ThreeTrees | Dict8K);
  for (std::size_t i = 0; i < 5000; ++i) s.Literal(PatternByte(i));
  // The data stop short of the size: what was decoded is written, the result is UzReadError.
  DecodeRun run = Exploded(s.Data(), s.Flags(), s.ExpectedSize() + 1000);
  EXPECT_EQ(run.result, UzReadError);
  ASSERT_GE(run.output.size(), 5000u);
  EXPECT_TRUE(std::equal(s.Expected().begin(), s.Expected().end(), run.output.begin()));

  // Sizes left open by the local header: decoded until the input runs out.
  DecodeSetup open;
  open.compSize = NoSizeMarker;
  run = Exploded(s.Data(), s.Flags(), NoSizeMarker, open);
  EXPECT_EQ(run.result, UzReadError);
  ASSERT_GE(run.output.size(), 5000u);
  EXPECT_TRUE(std::equal(s.Expected().begin(), s.Expected().end(), run.output.begin()));

  // A last match that runs past the size is copied whole.
  ImplodeStream over(0);
  over.Literal('z').Match(30, 1);
  run = Exploded(over.Data(), 0, 5);
  EXPECT_EQ(run.result, UzOk);
  EXPECT_EQ(run.output, over.Expected());
}

TEST(Explode, WriteFailureAndAbort) {
  ImplodeStream s(0);
  for (std::size_t i = 0; i < 40000; ++i) s.Literal(PatternByte(i));
  DecodeSetup full;
  full.readOnlyOutput = true;
  EXPECT_EQ(Exploded(s, full).result, UzWriteError);
  DecodeSetup aborted;
  aborted.abortAtStart = true;
  const DecodeRun run = Exploded(s, aborted);
  EXPECT_EQ(run.result, UzAborted);
  EXPECT_TRUE(run.output.empty());
}

}  // namespace
