// Inflate's block routines and the constant tables of the DEFLATE format (RFC 1951), extended by two invalid
// codes at the end of the length and distance lists.
#pragma once

#include <cstdint>

#include "huft.h"

extern const std::uint8_t CodeLengthOrder[19];
extern const std::uint16_t LengthBase[31];   // codes 257..287; 286 and 287 base 0
extern const std::uint16_t LengthExtra[31];  // 286 and 287: 99, so they build as invalid codes
extern const std::uint16_t DistBase[32];     // codes 0..31; 30 and 31 base 0
extern const std::uint16_t DistExtra[32];    // 30 and 31: 99
extern const std::int32_t LitLenLookupBits;  // root bits wished for a dynamic literal/length table (9)
extern const std::int32_t DistLookupBits;    // root bits wished for a dynamic distance table (6)

// One block: reads its header, sets isLast from the last-block bit, decodes its body. Engine result code.
std::int32_t InflateBlock(bool& isLast);
// Block bodies of type 0, 1 and 2.
std::int32_t InflateStored();
std::int32_t InflateFixed();
std::int32_t InflateDynamic();
// Decodes codes until the end-of-block code with the two root tables and their index-bit counts (either table
// may be null when its code is empty; using it is then a damaged block).
std::int32_t InflateCodes(const HuftEntry* litLenTable, const HuftEntry* distTable, std::int32_t litLenBits,
                          std::int32_t distBits);
