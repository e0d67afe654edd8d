// Tests of the Huffman table builder: results, root sizes, and that every code decodes to its value.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "deflatewriter.h"
#include "huft.h"
#include "inflate.h"

namespace {

struct Built {
  std::int32_t result = -1;
  HuftEntry* table = nullptr;
  std::int32_t bits = 0;
  ~Built() {
    if (result == HuftOk || result == HuftIncomplete) HuftFree(table);
  }
};

void Build(Built& b, const std::vector<std::uint16_t>& lengths, std::uint16_t simple, const std::uint16_t* bases,
           const std::uint16_t* extra, std::int32_t wish) {
  b.bits = wish;
  b.result = HuftBuild(lengths.data(), static_cast<std::uint16_t>(lengths.size()), simple, bases, extra, &b.table,
                       &b.bits);
}

// Canonical codes of RFC 1951 (3.2.2), most significant bit first.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<std::uint16_t>& lengths) {
  return deflatetest::PrefixCode(std::vector<int>(lengths.begin(), lengths.end())).codes;
}

std::uint32_t Reverse(std::uint32_t code, int n) {
  std::uint32_t r = 0;
  for (int i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
  return r;
}

// Decodes the bit string (first bit in bit 0) the way the decoders walk a chain. Returns the final entry and the
// number of bits consumed, or an entry with Extra 99.
HuftEntry Walk(const HuftEntry* root, int rootBits, std::uint32_t bits, int* used) {
  *used = 0;
  HuftEntry e = root[bits & ((1u << rootBits) - 1)];
  while (e.Extra > 16 && e.Extra != 99) {
    *used += e.Bits;
    bits >>= e.Bits;
    const int n = e.Extra - 16;
    e = e.Link[bits & ((1u << n) - 1)];
  }
  *used += e.Bits;
  return e;
}

// Every value with a code must decode from its code, whatever bits follow it.
void ExpectDecodesAll(const Built& b, const std::vector<std::uint16_t>& lengths, std::uint16_t simple,
                      const std::uint16_t* bases, const std::uint16_t* extra) {
  const auto codes = CanonicalCodes(lengths);
  std::mt19937 rng(7);
  for (std::size_t v = 0; v < lengths.size(); ++v) {
    if (!lengths[v]) continue;
    const int n = lengths[v];
    const std::uint32_t tail = n < 32 ? (rng() << n) : 0;
    int used = 0;
    const HuftEntry e = Walk(b.table, b.bits, Reverse(codes[v], n) | tail, &used);
    ASSERT_EQ(used, n) << "value " << v;
    if (v < simple) {  // decodes as itself
      EXPECT_EQ(e.Value, v);
      EXPECT_EQ(e.Extra, v < 256 ? 16 : 15) << "value " << v;
    } else {
      EXPECT_EQ(e.Value, bases[v - simple]) << "value " << v;
      EXPECT_EQ(e.Extra, extra[v - simple] & 0xFF) << "value " << v;
    }
  }
}

std::vector<std::uint16_t> FixedLitLen() {
  std::vector<std::uint16_t> l(288);
  for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return l;
}

TEST(HuftBuild, AllLengthsZeroGiveNoTable) {
  Built b;
  Build(b, std::vector<std::uint16_t>(19, 0), 19, nullptr, nullptr, 7);
  EXPECT_EQ(b.result, HuftOk);
  EXPECT_EQ(b.table, nullptr);
  EXPECT_EQ(b.bits, 0);
}

TEST(HuftBuild, SingleOneBitCodeIsOkWithInvalidSibling) {
  std::vector<std::uint16_t> l(30, 0);
  l[4] = 1;
  Built b;
  Build(b, l, 0, LengthBase, LengthExtra, 6);
  ASSERT_EQ(b.result, HuftOk);
  ASSERT_EQ(b.bits, 1);
  EXPECT_EQ(b.table[-1].Value, 2);
  EXPECT_EQ(b.table[0].Value, LengthBase[4]);
  EXPECT_EQ(b.table[0].Bits, 1);
  EXPECT_EQ(b.table[1].Extra, 99);
}

TEST(HuftBuild, FixedLiteralLengthCodeDecodesEveryValue) {
  const auto l = FixedLitLen();
  Built b;
  Build(b, l, 257, LengthBase, LengthExtra, 7);
  ASSERT_EQ(b.result, HuftOk);
  ASSERT_EQ(b.bits, 7);
  ExpectDecodesAll(b, l, 257, LengthBase, LengthExtra);
}

TEST(HuftBuild, ThirtyFiveBitCodesAreIncompleteWithTwoInvalidCodes) {
  const std::vector<std::uint16_t> l(30, 5);
  Built b;
  Build(b, l, 0, DistBase, DistExtra, 5);
  ASSERT_EQ(b.result, HuftIncomplete);
  ASSERT_EQ(b.bits, 5);
  EXPECT_EQ(b.table[-1].Value, 32);
  // 11110 and 11111, read first bit first, index the root at 15 and 31.
  EXPECT_EQ(b.table[15].Extra, 99);
  EXPECT_EQ(b.table[31].Extra, 99);
  ExpectDecodesAll(b, l, 0, DistBase, DistExtra);
}

TEST(HuftBuild, BadInputIsRefusedWithNothingAllocated) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> lengths;
    std::uint16_t simple;
    std::int32_t bitsAfter;  // -1: not looked at
  };
  const Case cases[] = {
      {"three 1-bit codes", {1, 1, 1}, 3, -1},
      {"a length of 17", {1, 17, 1}, 3, 0},
      {"over-subscribed at length 3", {2, 2, 2, 3, 3, 3}, 6, -1},
      {"value above the simple count without bases", {1, 1}, 1, -1},
      {"only 16-bit codes", std::vector<std::uint16_t>(2, 16), 2, 0},
  };
  for (const auto& c : cases) {
    HuftEntry* table = reinterpret_cast<HuftEntry*>(&table);  // must be overwritten with nullptr
    std::int32_t bits = 7;
    const auto r = HuftBuild(c.lengths.data(), static_cast<std::uint16_t>(c.lengths.size()), c.simple,
                             nullptr, nullptr, &table, &bits);
    EXPECT_EQ(r, HuftInvalid) << c.what;
    EXPECT_EQ(table, nullptr) << c.what;
    if (c.bitsAfter >= 0) {
      EXPECT_EQ(bits, c.bitsAfter) << c.what;
    }
  }
}

TEST(HuftBuild, RootBitsLieBetweenShortestAndLongestCode) {
  // Lengths 1, 2, ..., 7, 7: complete, longest 7.
  Built shortCodes;
  Build(shortCodes, {1, 2, 3, 4, 5, 6, 7, 7}, 8, nullptr, nullptr, 9);
  EXPECT_EQ(shortCodes.result, HuftOk);
  EXPECT_EQ(shortCodes.bits, 7);
  // 64 codes of 6 bits, wish 5.
  Built longCodes;
  const std::vector<std::uint16_t> six(64, 6);
  Build(longCodes, six, 64, nullptr, nullptr, 5);
  EXPECT_EQ(longCodes.result, HuftOk);
  EXPECT_EQ(longCodes.bits, 6);
  ExpectDecodesAll(longCodes, six, 64, nullptr, nullptr);
}

TEST(HuftBuild, EndOfBlockCodeEndsAtTheLastBitOfItsSubTable) {
  // Codes of 1..9 bits take all space but one 9-bit prefix; below it lie one 11-bit code, the 12-bit
  // end-of-block code and twenty 14-bit codes. Sized by the code counts alone, the sub-table under the
  // prefix would get 5 index bits (reaching bit 14); the end-of-block rule cuts it to 3 (reaching bit 12).
  std::vector<std::uint16_t> l(288, 0);
  for (int len = 1; len <= 9; ++len) l[len - 1] = static_cast<std::uint16_t>(len);
  l[9] = 11;
  l[256] = 12;
  for (int v = 257; v < 277; ++v) l[v] = 14;
  Built b;
  Build(b, l, 257, LengthBase, LengthExtra, 9);
  ASSERT_EQ(b.result, HuftOk);
  ASSERT_EQ(b.bits, 9);
  ExpectDecodesAll(b, l, 257, LengthBase, LengthExtra);
  const auto codes = CanonicalCodes(l);
  std::uint32_t bits = Reverse(codes[256], 12);
  HuftEntry e = b.table[bits & 511];
  int w = 0;
  int tableBits = 9;
  while (e.Extra > 16 && e.Extra != 99) {
    w += e.Bits;
    bits >>= e.Bits;
    tableBits = e.Extra - 16;
    e = e.Link[bits & ((1u << tableBits) - 1)];
  }
  EXPECT_EQ(e.Extra, 15);
  EXPECT_EQ(w, 9);
  EXPECT_EQ(tableBits, 3);
}

TEST(HuftBuild, RandomCompleteAndIncompleteCodesDecode) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // Random lengths from a Kraft-bounded walk: assign lengths until the space (in units of 2^-15) is used up.
    const int count = 2 + static_cast<int>(rng() % 287);
    std::vector<std::uint16_t> l(count, 0);
    std::int64_t space = 1 << 15;
    for (int i = 0; i < count && space > 0; ++i) {
      if (rng() % 4 == 0) continue;
      int len = 1 + static_cast<int>(rng() % 15);
      while (len < 15 && (1 << (15 - len)) > space) ++len;
      if ((1 << (15 - len)) > space) continue;
      l[i] = static_cast<std::uint16_t>(len);
      space -= 1 << (15 - len);
    }
    Built b;
    const std::int32_t wish = 5 + static_cast<int>(rng() % 5);
    Build(b, l, static_cast<std::uint16_t>(count), nullptr, nullptr, wish);
    if (b.table == nullptr && b.result == HuftOk) continue;  // no code at all
    int longest = 0;
    for (auto len : l) longest = len > longest ? len : longest;
    ASSERT_EQ(b.result, (space == 0 || longest == 1) ? HuftOk : HuftIncomplete) << "round " << round;
    ExpectDecodesAll(b, l, static_cast<std::uint16_t>(count), nullptr, nullptr);
  }
}

}  // namespace
