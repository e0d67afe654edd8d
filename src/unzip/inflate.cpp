// Inflate: decoder for deflated entries (RFC 1951 blocks: stored, fixed and dynamic Huffman codes).
#include "inflate.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "engine.h"
#include "huft.h"
#include "unzip.h"

// The order in which a dynamic block lists the code lengths of its code-length code.
const std::uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Literal/length codes 257..285, then two that only a damaged stream uses (their 99 makes them invalid codes).
const std::uint16_t LengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                      35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const std::uint16_t LengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                       3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
// Distance codes 0..29, then 30 and 31 as invalid codes.
const std::uint16_t DistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,  33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
const std::uint16_t DistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 99, 99};
const std::int32_t LitLenLookupBits = 9;
const std::int32_t DistLookupBits = 6;

namespace {

constexpr std::uint8_t InvalidCode = ExtraInvalid;
constexpr std::uint8_t EndOfBlock = ExtraEndOfBlock;
constexpr std::uint8_t Literal = ExtraValue;  // a literal byte, in the literal/length table
constexpr std::uint32_t MaxMatch = 258;
// The longest literal/length code with its extra bits, the longest distance code with its extra bits, and the
// longest code a root table of the literal/length code resolves alone (its root has at most 9 bits: a complete
// code whose shortest code is 10 bits or more needs 1024 codes).
constexpr std::uint32_t MaxLengthBits = 15 + 5;
constexpr std::uint32_t MaxDistanceBits = 15 + 13;
constexpr std::uint32_t MaxRootLiteralBits = 9;
// What one top-up holds decides where the fast loop tops up: a 64-bit word holds a whole length and distance, a
// 32-bit word a length, or a distance code, or the distance's extra bits.
static_assert(TopUpMinBits >= MaxLengthBits && TopUpMinBits >= 15 && TopUpMinBits >= 13);
constexpr bool TopUpBeforeDistance = TopUpMinBits < MaxLengthBits + MaxDistanceBits;
constexpr bool TopUpBeforeDistanceExtra = TopUpMinBits < MaxDistanceBits;
// Literals found in the root that the round's first top-up holds (then one more top-up for a length).
constexpr std::uint32_t RootLiteralsPerTopUp = TopUpMinBits >= 3 * MaxRootLiteralBits ? 3 : 2;
static_assert(TopUpMinBits >= RootLiteralsPerTopUp * MaxRootLiteralBits);
// The fast loop runs while at least this many bytes of InBuffer are unread at the start of a round. A top-up
// reads its word at most (BitWordBits - 1 + c) / 8 bytes past that start, c being the bits the round consumed
// before the previous top-up: none on a 64-bit machine, at most a root literal and a length on a 32-bit one.
constexpr std::int32_t FastInputBytes = 16;
constexpr std::uint32_t ConsumedBeforePreviousTopUp = TopUpBeforeDistanceExtra ? MaxRootLiteralBits + MaxLengthBits : 0;
static_assert((BitWordBits - 1 + ConsumedBeforePreviousTopUp) / 8 + sizeof(BitWord) <= FastInputBytes);

// Walks a chain from its root exactly as NeedBits/DumpBits would; nullptr for an invalid code.
const HuftEntry* DecodeEntry(LocalBitReader& bits, const HuftEntry* table, std::int32_t rootBits) {
  bits.Need(static_cast<std::uint32_t>(rootBits));
  const HuftEntry* e = table + bits.Peek(static_cast<std::uint32_t>(rootBits));
  while (e->Extra > Literal) {
    if (e->Extra == InvalidCode) return nullptr;
    bits.Dump(e->Bits);
    const std::uint32_t n = e->Extra - ExtraValue;
    bits.Need(n);
    e = e->Link + bits.Peek(n);
  }
  bits.Dump(e->Bits);
  return e;
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Copy8(std::uint8_t* to, const std::uint8_t* from) {
  const std::uint64_t v = Load64(from);
  std::memcpy(to, &v, sizeof v);
}

// The match copy in chunks, wrapping the source at the window's end and flushing when the destination reaches
// it; false when a flush failed.
bool CopyMatch(std::uint32_t& sp, std::uint32_t distance, std::uint32_t length) {
  std::uint32_t d = (sp - distance) & (SlideSize - 1);  // a distance of 32768 is the oldest byte, at sp itself
  do {
    d &= SlideSize - 1;
    std::uint32_t chunk = SlideSize - (d > sp ? d : sp);
    if (chunk > length) chunk = length;
    length -= chunk;
    CopyInSlide(sp, d, chunk);
    sp += chunk;
    d += chunk;
    if (sp == SlideSize) {
      sp = 0;
      if (!FlushSlide(static_cast<std::uint16_t>(SlideSize))) return false;
    }
  } while (length);
  return true;
}

enum class FastStop { NoRoom, EndOfBlock, Damaged };

// Room the fast loop keeps before the window's end: up to three literals and the longest match per round, and
// the 16 bytes a short match may touch beyond its end.
constexpr std::uint32_t FastWindowRoom = MaxMatch + 3 + 16;

// Decodes codes while neither a refill nor a flush can happen within one: at least FastInputBytes unread bytes
// in InBuffer and FastWindowRoom bytes before the window's end. Only a refill sets UserAborted or InputExhausted,
// so the caller's check before the first code holds for every code decoded here. The bit buffer is topped up a
// word at a time from InBuffer; bytes taken this way are ones NeedBits would take later anyway.
FastStop InflateFast(LocalBitReader& bits, std::uint32_t& slidePos, const HuftEntry* litLenTable,
                     const HuftEntry* distTable, std::uint32_t litLenMask, std::uint32_t distMask) {
  // The reader holds what Need left (at most 23 bits) or what this loop left (less than a BitWord).
  BitWord bb = static_cast<BitWord>(bits.buffer);
  std::uint32_t bk = bits.count;
  std::int32_t ip = InPos;
  const std::int32_t ipLast = InLast - (FastInputBytes - 1);
  std::uint32_t sp = slidePos;
  std::uint8_t* const slide = Slide;
  FastStop stop = FastStop::NoRoom;

  auto topUp = [&] { TopUpBits(bb, bk, ip); };  // at least TopUpMinBits
  auto consume = [&](std::uint32_t n) {
    bb >>= n;
    bk -= n;
  };
  // From a root entry down the links into its sub-tables, to the entry of the code; nullptr for an invalid code.
  // The bits are all there: a top-up holds a whole code (15 bits at most).
  auto walk = [&](const HuftEntry* e) -> const HuftEntry* {
    while (e->Extra > Literal) {
      if (e->Extra == InvalidCode) return nullptr;
      consume(e->Bits);
      e = e->Link + (bb & MaskBits[e->Extra - ExtraValue]);
    }
    return e;
  };

  while (ip <= ipLast && sp < SlideSize - FastWindowRoom) {
    topUp();
    const HuftEntry* e = litLenTable + (bb & litLenMask);
    if (e->Extra == Literal) {
      // A literal found in the root takes at most 9 bits, so the next root look-ups still find their bits in what
      // one top-up gives (RootLiteralsPerTopUp in all).
      consume(e->Bits);
      slide[sp++] = static_cast<std::uint8_t>(e->Value);
      e = litLenTable + (bb & litLenMask);
      if (e->Extra == Literal) {
        consume(e->Bits);
        slide[sp++] = static_cast<std::uint8_t>(e->Value);
        if constexpr (RootLiteralsPerTopUp == 2) continue;
        e = litLenTable + (bb & litLenMask);
        if (e->Extra == Literal) {
          consume(e->Bits);
          slide[sp++] = static_cast<std::uint8_t>(e->Value);
          continue;
        }
      }
      topUp();  // the bits e was found with lie below the old count: it stays valid
    }
    e = walk(e);
    if (!e) {
      stop = FastStop::Damaged;
      break;
    }
    std::uint32_t extra = e->Extra;
    if (extra == Literal) {
      consume(e->Bits);
      slide[sp++] = static_cast<std::uint8_t>(e->Value);
      continue;
    }
    if (extra == EndOfBlock) {
      consume(e->Bits);
      stop = FastStop::EndOfBlock;
      break;
    }
    // The code and its extra bits go in one shift; the extra bits are taken from the value before it.
    BitWord before = bb;
    consume(e->Bits + extra);
    const std::uint32_t length = e->Value + (static_cast<std::uint32_t>(before >> e->Bits) & MaskBits[extra]);

    if (!distTable) {
      stop = FastStop::Damaged;
      break;
    }
    if constexpr (TopUpBeforeDistance) topUp();
    e = walk(distTable + (bb & distMask));
    if (!e) {
      stop = FastStop::Damaged;
      break;
    }
    extra = e->Extra;
    if constexpr (TopUpBeforeDistanceExtra) {
      consume(e->Bits);
      topUp();
      before = bb;
      consume(extra);
    } else {
      before = bb >> e->Bits;
      consume(e->Bits + extra);
    }
    const std::uint32_t distance = e->Value + (static_cast<std::uint32_t>(before) & MaskBits[extra]);

    if (distance <= sp && distance >= 8 && length <= 16) {
      // The common short match, without a branch on its length: two words are copied whatever the length, and
      // the bytes past the match's end, the window's oldest, are put back as they were.
      std::uint8_t* const to = slide + sp;
      std::uint8_t kept[16];
      std::memcpy(kept, to + length, sizeof kept);
      Copy8(to, to - distance);
      Copy8(to + 8, to + 8 - distance);
      std::memcpy(to + length, kept, sizeof kept);
      sp += length;
    } else if (distance <= sp) {
      CopyInSlide(sp, sp - distance, length);
      sp += length;
    } else if (const std::uint32_t d = sp + SlideSize - distance; d + length <= SlideSize && d - sp >= 8) {
      CopyWords(slide + sp, slide + d, length);  // from the older end of the window, in one piece
      sp += length;
    } else {
      CopyMatch(sp, distance, length);  // the source wraps; the window's end is not reached
    }
  }
  bits.buffer = bb & ((BitWord{1} << bk) - 1);
  bits.count = bk;
  InPos = static_cast<std::int16_t>(ip);
  slidePos = sp;
  return stop;
}

// The end of a fixed or dynamic block: builds the distance table (an incomplete distance code is accepted) and
// decodes the block. Takes over the literal/length chain.
std::int32_t DecodeWithDistances(HuftChain litLen, std::int32_t litLenBits, const std::uint16_t* distLengths,
                                 std::uint16_t nd, std::int32_t distWish) {
  HuftChain dist;
  std::int32_t distBits = distWish;
  const std::int32_t d = HuftBuild(distLengths, nd, 0, DistBase, DistExtra, dist, &distBits);
  if (d != HuftOk && d != HuftIncomplete) return UzStructError;
  return InflateCodes(litLen.get(), dist.get(), litLenBits, distBits);
}

}  // namespace

std::int32_t Inflate() {
  ResetInput();
  SlidePos = 0;
  bool isLast = false;
  do {
    const std::int32_t r = InflateBlock(isLast);
    if (r != UzOk) return r;
  } while (!isLast);
  return FlushSlide(SlidePos) ? UzOk : UzWriteError;
}

std::int32_t InflateBlock(bool& isLast) {
  NeedBits(1);
  isLast = (BitBuffer & 1u) != 0;
  DumpBits(1);
  NeedBits(2);
  const std::uint32_t type = BitBuffer & MaskBits[2];
  DumpBits(2);
  switch (type) {
    case 0:
      return InflateStored();
    case 1:
      return InflateFixed();
    case 2:
      return InflateDynamic();
    default:
      return UzStructError;
  }
}

std::int32_t InflateStored() {
  DumpBits(BitCount % 8);
  NeedBits(16);
  std::uint32_t len = BitBuffer & MaskBits[16];
  DumpBits(16);
  NeedBits(16);
  if (len != (~BitBuffer & MaskBits[16])) return UzStructError;
  DumpBits(16);

  // Byte by byte as the bit reader delivers them: first what the bit buffer still holds (whole bytes, since the
  // block started at a byte boundary), then straight from the input buffer in runs. Each refill delivers one
  // byte before the flags are looked at again, exactly as a byte-wise NeedBits(8) loop would.
  while (len > 0 && !UserAborted && !InputExhausted) {
    if (BitCount >= 8) {
      Slide[SlidePos++] = static_cast<std::uint8_t>(BitBuffer);
      DumpBits(8);
      --len;
    } else if (InPos > InLast) {
      Slide[SlidePos++] = ReadByte();
      --len;
    } else {
      std::uint32_t run = static_cast<std::uint32_t>(InLast - InPos + 1);
      if (run > len) run = len;
      if (run > SlideSize - SlidePos) run = SlideSize - SlidePos;
      std::memcpy(Slide + SlidePos, InBuffer + InPos, run);
      InPos = static_cast<std::int16_t>(InPos + run);
      SlidePos = static_cast<std::uint16_t>(SlidePos + run);
      len -= run;
    }
    if (SlidePos == SlideSize) {
      if (!FlushSlide(static_cast<std::uint16_t>(SlideSize))) return UzWriteError;
      SlidePos = 0;
    }
  }
  if (UserAborted) return UzAborted;
  if (InputExhausted) return UzReadError;
  return UzOk;
}

std::int32_t InflateFixed() {
  std::uint16_t lengths[288];
  for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  HuftChain litLen;
  std::int32_t litLenBits = 7;
  if (HuftBuild(lengths, 288, 257, LengthBase, LengthExtra, litLen, &litLenBits) != HuftOk) {
    return UzStructError;  // cannot happen for these lengths
  }
  for (int i = 0; i < 30; ++i) lengths[i] = 5;
  return DecodeWithDistances(std::move(litLen), litLenBits, lengths, 30, 5);
}

std::int32_t InflateDynamic() {
  NeedBits(5);
  const std::uint32_t nl = 257 + (BitBuffer & MaskBits[5]);
  DumpBits(5);
  NeedBits(5);
  const std::uint32_t nd = 1 + (BitBuffer & MaskBits[5]);
  DumpBits(5);
  NeedBits(4);
  const std::uint32_t nb = 4 + (BitBuffer & MaskBits[4]);
  DumpBits(4);

  std::uint16_t lengths[288 + 32] = {};
  for (std::uint32_t j = 0; j < nb; ++j) {
    NeedBits(3);
    lengths[CodeLengthOrder[j]] = static_cast<std::uint16_t>(BitBuffer & MaskBits[3]);
    DumpBits(3);
  }

  HuftChain codeLenChain;
  std::int32_t codeLenBits = 7;
  if (HuftBuild(lengths, 19, 19, nullptr, nullptr, codeLenChain, &codeLenBits) != HuftOk) return UzStructError;
  // An empty code-length code has no table to decode with.
  if (!codeLenChain) return UzStructError;
  const HuftEntry* const codeLen = codeLenChain.get();

  const std::uint32_t total = nl + nd;
  std::uint32_t pos = 0;
  std::uint16_t previous = 0;
  while (pos < total) {
    NeedBits(static_cast<std::uint8_t>(codeLenBits));
    const HuftEntry& e = codeLen[BitBuffer & MaskBits[codeLenBits]];
    // The unused half of a code-length code of one 1-bit code: a damaged block.
    if (e.Extra == InvalidCode) return UzStructError;
    DumpBits(e.Bits);
    const std::uint16_t symbol = e.Value;
    if (symbol < 16) {
      lengths[pos++] = symbol;
      previous = symbol;
      continue;
    }
    std::uint32_t repeat;
    std::uint16_t value;
    if (symbol == 16) {
      NeedBits(2);
      repeat = 3 + (BitBuffer & MaskBits[2]);
      DumpBits(2);
      value = previous;
    } else if (symbol == 17) {
      NeedBits(3);
      repeat = 3 + (BitBuffer & MaskBits[3]);
      DumpBits(3);
      value = 0;
    } else {
      NeedBits(7);
      repeat = 11 + (BitBuffer & MaskBits[7]);
      DumpBits(7);
      value = 0;
    }
    if (pos + repeat > total) return UzStructError;
    while (repeat--) lengths[pos++] = value;
    previous = value;
  }
  codeLenChain.reset();

  HuftChain litLen;
  std::int32_t litLenBits = LitLenLookupBits;
  if (HuftBuild(lengths, static_cast<std::uint16_t>(nl), 257, LengthBase, LengthExtra, litLen, &litLenBits) !=
      HuftOk) {
    return UzStructError;
  }
  return DecodeWithDistances(std::move(litLen), litLenBits, lengths + nl, static_cast<std::uint16_t>(nd), DistLookupBits);
}

std::int32_t InflateCodes(const HuftEntry* litLenTable, const HuftEntry* distTable, std::int32_t litLenBits,
                          std::int32_t distBits) {
  LocalBitReader bits;
  std::uint32_t sp = SlidePos;
  std::uint8_t* const slide = Slide;
  const std::uint32_t litLenMask = MaskBits[litLenBits];
  const std::uint32_t distMask = MaskBits[distBits];
  std::int32_t result = UzOk;

  for (;;) {
    if (UserAborted) {
      result = UzAborted;
      break;
    }
    if (InputExhausted) {
      result = UzReadError;
      break;
    }
    if (!litLenTable) {  // a block whose literal/length lengths were all zero
      result = UzStructError;
      break;
    }
    if (InLast - InPos >= FastInputBytes && sp < SlideSize - FastWindowRoom) {
      const FastStop stop = InflateFast(bits, sp, litLenTable, distTable, litLenMask, distMask);
      if (stop == FastStop::EndOfBlock) break;
      if (stop == FastStop::Damaged) {
        result = UzStructError;
        break;
      }
      continue;  // near the end of InBuffer or of the window: the next code goes the careful way
    }

    // One code with NeedBits' own refills and the window's flushes.
    const HuftEntry* e = DecodeEntry(bits, litLenTable, litLenBits);
    if (!e) {
      result = UzStructError;
      break;
    }
    if (e->Extra == Literal) {
      slide[sp++] = static_cast<std::uint8_t>(e->Value);
      if (sp == SlideSize) {
        sp = 0;
        if (!FlushSlide(static_cast<std::uint16_t>(SlideSize))) {
          result = UzWriteError;
          break;
        }
      }
      continue;
    }
    if (e->Extra == EndOfBlock) break;

    bits.Need(e->Extra);
    const std::uint32_t length = e->Value + bits.Peek(e->Extra);
    bits.Dump(e->Extra);

    if (!distTable) {  // a length in a block without distance codes
      result = UzStructError;
      break;
    }
    e = DecodeEntry(bits, distTable, distBits);
    if (!e) {
      result = UzStructError;
      break;
    }
    bits.Need(e->Extra);
    const std::uint32_t distance = e->Value + bits.Peek(e->Extra);
    bits.Dump(e->Extra);
    if (!CopyMatch(sp, distance, length)) {
      result = UzWriteError;
      break;
    }
  }

  bits.Store();
  SlidePos = static_cast<std::uint16_t>(sp);
  return result;
}
