// Huffman decoding tables: a chain of multi-level lookup tables built from code lengths (Inflate, Explode).
#pragma once

#include <cstdint>
#include <memory>

// One table entry. Extra: extra-bit count of a base entry, 15 end-of-block, 16 plain value, 16+n a link to a
// sub-table indexed by n further bits, 99 an invalid code (the markers below). Bits: code bits consumed at this level.
// In a table header (the element before index 0), Value is the table's entry count and Link the next table.
struct HuftEntry {
  std::uint8_t Extra;
  std::uint8_t Bits;
  std::uint16_t Value;
  HuftEntry* Link;
};

// The Extra values that are not extra-bit counts.
constexpr std::uint8_t ExtraEndOfBlock = 15;
constexpr std::uint8_t ExtraValue = 16;    // a plain value; above it, a link (16 + index bits of the sub-table)
constexpr std::uint8_t ExtraInvalid = 99;  // a code no value was given (an incomplete set)

enum : std::int32_t {
  HuftOk = 0,          // built and complete (also: all lengths zero, or incomplete with longest code 1 bit)
  HuftIncomplete = 1,  // built, unused codes decode as invalid (99)
  HuftInvalid = 2,     // bad lengths or missing base lists; nothing stays allocated
  HuftNoMemory = 3,    // out of memory; everything built so far released
};

// Builds the tables for count code lengths (1..288, each 0..16). Values below simpleCount decode as themselves;
// the others take bases[v - simpleCount] and extraBits[v - simpleCount] (may be null when no such value has a
// code). On entry lookupBits is the wished root size; on return the size used (0 when no table was built).
std::int32_t HuftBuild(const std::uint16_t* lengths, std::uint16_t count, std::uint16_t simpleCount,
                       const std::uint16_t* bases, const std::uint16_t* extraBits, HuftEntry** table,
                       std::int32_t* lookupBits);

// Releases the table and every table chained after it. nullptr does nothing.
void HuftFree(HuftEntry* table);

// Owns a chain of tables and releases it when it goes.
struct HuftChainFree {
  void operator()(HuftEntry* table) const { HuftFree(table); }
};
using HuftChain = std::unique_ptr<HuftEntry, HuftChainFree>;

// HuftBuild into an owner, which then holds whatever chain was built (an incomplete one too), or nothing.
inline std::int32_t HuftBuild(const std::uint16_t* lengths, std::uint16_t count, std::uint16_t simpleCount,
                              const std::uint16_t* bases, const std::uint16_t* extraBits, HuftChain& table,
                              std::int32_t* lookupBits) {
  HuftEntry* built = nullptr;
  const std::int32_t result = HuftBuild(lengths, count, simpleCount, bases, extraBits, &built, lookupBits);
  table.reset(built);
  return result;
}
