// Test helper that writes compressed bit streams field by field, least significant bit first (as ZIP reads them).
#pragma once

#include <cstdint>
#include <vector>

class BitWriter {
 public:
  // Appends the low n bits of value (n 0..32), first bit first.
  void Bits(std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (bitPos_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(1u << bitPos_);
      bitPos_ = (bitPos_ + 1) & 7;
    }
  }
  // Appends a Huffman code of n bits given most significant bit first (as RFC 1951 writes codes).
  void Code(std::uint32_t code, int n) {
    for (int i = n - 1; i >= 0; --i) Bits((code >> i) & 1u, 1);
  }
  // Pads with zero bits to the next byte boundary.
  void Align() { bitPos_ = 0; }
  // Appends whole bytes at the byte boundary.
  void Bytes(const std::vector<std::uint8_t>& data) {
    Align();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  void Byte(std::uint8_t b) { Bytes({b}); }
  const std::vector<std::uint8_t>& Data() const { return bytes_; }
  std::size_t BitLength() const { return bytes_.size() * 8 - (bitPos_ ? 8 - bitPos_ : 0); }

 private:
  std::vector<std::uint8_t> bytes_;
  int bitPos_ = 0;
};
