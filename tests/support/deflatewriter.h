// Test helper that writes DEFLATE streams block by block, keeping the bytes a correct decoder must produce.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bitwriter.h"

namespace deflatetest {

// Canonical prefix codes (RFC 1951 3.2.2) for a list of code lengths.
struct PrefixCode {
  std::vector<int> lengths;
  std::vector<std::uint32_t> codes;
  explicit PrefixCode(std::vector<int> l = {}) : lengths(std::move(l)), codes(lengths.size()) {
    int count[17] = {};
    for (int x : lengths) ++count[x];
    count[0] = 0;
    std::uint32_t next[17] = {};
    std::uint32_t code = 0;
    for (int bits = 1; bits <= 16; ++bits) {
      code = (code + count[bits - 1]) << 1;
      next[bits] = code;
    }
    for (std::size_t i = 0; i < lengths.size(); ++i)
      if (lengths[i]) codes[i] = next[lengths[i]]++;
  }
  void Emit(BitWriter& w, int symbol) const { w.Code(codes[symbol], lengths[symbol]); }
};

inline const int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline const int kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline const int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

inline std::vector<int> FixedLitLenLengths() {
  std::vector<int> l(288);
  for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return l;
}

class DeflateWriter {
 public:
  BitWriter bits;
  std::vector<std::uint8_t> expected;  // what the stream decodes to

  // A stored block of the given bytes (LEN = data size; nlen overrides NLEN when >= 0).
  void Stored(bool last, const std::vector<std::uint8_t>& data, int nlen = -1) {
    bits.Bits(last, 1);
    bits.Bits(0, 2);
    bits.Align();
    const auto len = static_cast<std::uint32_t>(data.size());
    bits.Bits(len, 16);
    bits.Bits(nlen >= 0 ? static_cast<std::uint32_t>(nlen) : (~len & 0xFFFF), 16);
    bits.Bytes(data);
    expected.insert(expected.end(), data.begin(), data.end());
  }
  // Starts a block with the fixed codes.
  void BeginFixed(bool last) {
    bits.Bits(last, 1);
    bits.Bits(1, 2);
    lit_ = PrefixCode(FixedLitLenLengths());
    dist_ = PrefixCode(std::vector<int>(30, 5));
  }
  // Starts a dynamic block whose codes have the given lengths. The code lengths are sent one symbol each
  // (0..15) with a code-length code of 13 four-bit and 6 five-bit codes, unless clSymbols gives the sequence of
  // code-length symbols (pairs of symbol and extra-bit value) to send instead.
  void BeginDynamic(bool last, const std::vector<int>& litLen, const std::vector<int>& dist,
                    const std::vector<std::pair<int, int>>* clSymbols = nullptr, int nlOverride = -1,
                    int ndOverride = -1) {
    bits.Bits(last, 1);
    bits.Bits(2, 2);
    const int nl = nlOverride >= 0 ? nlOverride : static_cast<int>(litLen.size());
    const int nd = ndOverride >= 0 ? ndOverride : static_cast<int>(dist.size());
    bits.Bits(static_cast<std::uint32_t>(nl - 257), 5);
    bits.Bits(static_cast<std::uint32_t>(nd - 1), 5);
    bits.Bits(19 - 4, 4);
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<int> clLengths(19);
    for (int s = 0; s < 19; ++s) clLengths[s] = s < 13 ? 4 : 5;
    for (int j = 0; j < 19; ++j) bits.Bits(static_cast<std::uint32_t>(clLengths[order[j]]), 3);
    const PrefixCode cl(clLengths);
    if (clSymbols) {
      for (auto [symbol, extra] : *clSymbols) {
        cl.Emit(bits, symbol);
        if (symbol == 16) bits.Bits(static_cast<std::uint32_t>(extra), 2);
        if (symbol == 17) bits.Bits(static_cast<std::uint32_t>(extra), 3);
        if (symbol == 18) bits.Bits(static_cast<std::uint32_t>(extra), 7);
      }
    } else {
      for (int l : litLen) cl.Emit(bits, l);
      for (int l : dist) cl.Emit(bits, l);
    }
    lit_ = PrefixCode(litLen);
    dist_ = PrefixCode(dist);
  }
  void Literal(std::uint8_t b) {
    lit_.Emit(bits, b);
    expected.push_back(b);
  }
  void EndOfBlock() { lit_.Emit(bits, 256); }
  // A raw literal/length symbol (for codes outside the valid range).
  void Symbol(int s) { lit_.Emit(bits, s); }
  void DistanceSymbol(int s) { dist_.Emit(bits, s); }
  // A match of length 3..258 at distance 1..32768.
  void Match(int length, int distance) {
    int lc = 28;
    while (kLengthBase[lc] > length) --lc;
    lit_.Emit(bits, 257 + lc);
    bits.Bits(static_cast<std::uint32_t>(length - kLengthBase[lc]), kLengthExtra[lc]);
    int dc = 29;
    while (kDistBase[dc] > distance) --dc;
    dist_.Emit(bits, dc);
    bits.Bits(static_cast<std::uint32_t>(distance - kDistBase[dc]), kDistExtra[dc]);
    for (int i = 0; i < length; ++i) {
      const auto from = static_cast<std::int64_t>(expected.size()) - distance;
      expected.push_back(from >= 0 ? expected[static_cast<std::size_t>(from)] : 0);
    }
  }

 private:
  PrefixCode lit_;
  PrefixCode dist_;
};

}  // namespace deflatetest
