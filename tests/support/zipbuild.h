// Test helper that encodes small entries in every method (the plainest form of each format) and puts them into
// an archive through the archive writer of zipwriter.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bitwriter.h"
#include "deflatewriter.h"
#include "zipwrite.h"
#include "zipwriter.h"

namespace zipbuild {

using Bytes = zipwrite::Bytes;

struct Item {
  std::string name;          // with '/' as the ZIP format writes it
  std::uint16_t method = 0;
  std::uint16_t flags = 0;   // bit 3 set: sizes 0 in the local header, a descriptor after the data
  Bytes stream;              // the compressed data
  Bytes plain;               // what they decode to
  std::uint8_t attr = 0x20;  // DOS attributes (made on MS-DOS)
};

// The archive of the items, in order, without descriptors unless an item's flags ask for one.
inline Bytes Build(const std::vector<Item>& items) {
  std::vector<ziptest::ZipItem> entries;
  for (const Item& it : items) {
    ziptest::ZipItem e;
    e.name = it.name;
    e.method = it.method;
    e.flags = it.flags;
    e.descriptor = it.flags & 8;
    e.data = it.plain;
    e.packed = it.stream;
    e.attr = it.attr;
    e.dosDateTime = 0x58216000u;  // 2024-01-01 12:00:00
    entries.push_back(std::move(e));
  }
  return ziptest::BuildZip(entries);
}

inline Item Stored(const std::string& name, const Bytes& data, std::uint16_t flags = 0) {
  return Item{name, 0, flags, data, data};
}

// Deflate: one fixed-code block of literals and matches, or one dynamic block with flat code lengths.
inline Item DeflatedFixed(const std::string& name, const std::string& text) {
  deflatetest::DeflateWriter w;
  w.BeginFixed(true);
  for (std::size_t i = 0; i < text.size(); ++i) w.Literal(static_cast<std::uint8_t>(text[i]));
  w.Match(40, static_cast<int>(text.size()));
  w.Match(258, 13);
  w.EndOfBlock();
  return Item{name, 8, 0, w.bits.Data(), w.expected};
}
inline Item DeflatedDynamic(const std::string& name, const std::string& text, std::uint16_t flags = 0) {
  deflatetest::DeflateWriter w;
  // 226 codes of 8 bits and 60 of 9 fill the literal/length code space exactly; 30 distance codes of 5 bits.
  std::vector<int> litLen(286), dist(30, 5);
  for (int i = 0; i < 286; ++i) litLen[i] = i < 226 ? 8 : 9;
  w.BeginDynamic(true, litLen, dist);
  for (char c : text) w.Literal(static_cast<std::uint8_t>(c));
  w.Match(100, 7);
  w.EndOfBlock();
  return Item{name, 8, flags, w.bits.Data(), w.expected};
}

// Shrink: LZW with 9-bit codes only (inputs short enough that the table never needs a wider code).
inline Item Shrunk(const std::string& name, const std::string& text) {
  std::map<std::string, int> table;
  for (int i = 0; i < 256; ++i) table[std::string(1, static_cast<char>(i))] = i;
  int next = 257;
  BitWriter bits;
  std::string w;
  for (char c : text) {
    if (table.count(w + c)) {
      w += c;
      continue;
    }
    bits.Bits(static_cast<std::uint32_t>(table[w]), 9);
    table[w + c] = next++;
    w = std::string(1, c);
  }
  if (!w.empty()) bits.Bits(static_cast<std::uint32_t>(table[w]), 9);
  return Item{name, 1, 0, bits.Data(), Bytes(text.begin(), text.end())};
}

// A token of the legacy LZ77 methods: a literal (length 0) or a match.
struct Token {
  int literal = 0, length = 0, distance = 0;
};
inline Bytes Expand(const std::vector<Token>& tokens) {
  Bytes out;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      out.push_back(static_cast<std::uint8_t>(t.literal));
    } else {
      for (int i = 0; i < t.length; ++i) out.push_back(out[out.size() - static_cast<std::size_t>(t.distance)]);
    }
  }
  return out;
}

// Reduce with factor 1..4: empty follower sets (every byte 8 plain bits), matches coded after the DLE byte 0x90.
inline Item Reduced(const std::string& name, int factor, const std::vector<Token>& tokens) {
  BitWriter bits;
  for (int i = 0; i < 256; ++i) bits.Bits(0, 6);
  const int mask = (1 << (8 - factor)) - 1;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      bits.Bits(static_cast<std::uint32_t>(t.literal), 8);
      if (t.literal == 0x90) bits.Bits(0, 8);
      continue;
    }
    const int l = t.length - 3, d = t.distance - 1;
    bits.Bits(0x90, 8);
    bits.Bits(static_cast<std::uint32_t>(((d >> 8) << (8 - factor)) | (l < mask ? l : mask)), 8);
    if (l >= mask) bits.Bits(static_cast<std::uint32_t>(l - mask), 8);
    bits.Bits(static_cast<std::uint32_t>(d & 0xFF), 8);
  }
  return Item{name, static_cast<std::uint16_t>(1 + factor), 0, bits.Data(), Expand(tokens)};
}

// Implode: length and distance trees of 64 codes of 6 bits each; literals as 8 plain bits, or with literalTree
// through a third tree of 256 codes of 8 bits. Codes go into the stream complemented. bigWindow selects the 8K
// dictionary (flags bit 1), literalTree the three trees (bit 2).
inline Item Imploded(const std::string& name, const std::vector<Token>& tokens, bool bigWindow, bool literalTree) {
  // The literal tree: 16 pairs of (16 x length 8), after the count of pairs minus one.
  Bytes stream = literalTree ? Bytes(17, 0xF7) : Bytes();
  if (literalTree) stream[0] = 15;
  for (int tree = 0; tree < 2; ++tree) stream.insert(stream.end(), {3, 0xF5, 0xF5, 0xF5, 0xF5});  // 4 x (16 x 6)
  BitWriter bits;
  const int low = bigWindow ? 7 : 6;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      bits.Bits(1, 1);
      if (literalTree) bits.Code(static_cast<std::uint32_t>(~t.literal & 255), 8);
      else bits.Bits(static_cast<std::uint32_t>(t.literal), 8);
      continue;
    }
    const int d = t.distance - 1, v = t.length - (literalTree ? 3 : 2);
    bits.Bits(0, 1);
    bits.Bits(static_cast<std::uint32_t>(d & ((1 << low) - 1)), low);
    bits.Code(static_cast<std::uint32_t>(~(d >> low) & 63), 6);
    bits.Code(static_cast<std::uint32_t>(~(v < 63 ? v : 63) & 63), 6);
    if (v >= 63) bits.Bits(static_cast<std::uint32_t>(v - 63), 8);
  }
  stream.insert(stream.end(), bits.Data().begin(), bits.Data().end());
  const std::uint16_t flags = static_cast<std::uint16_t>((bigWindow ? 2 : 0) | (literalTree ? 4 : 0));
  return Item{name, 6, flags, stream, Expand(tokens)};
}

}  // namespace zipbuild
