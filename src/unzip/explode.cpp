// Explode: decoder for imploded entries (method 6), a 4K or 8K sliding dictionary coded with two or three trees.
#include <array>
#include <cstdint>
#include <cstring>

#include "engine.h"
#include "huft.h"
#include "unzip.h"

namespace {

// Arithmetic series of 64 values, first, first + step, ...; the length and distance rules written as base lists.
constexpr std::array<std::uint16_t, 64> Series(std::uint16_t first, std::uint16_t step) {
  std::array<std::uint16_t, 64> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(first + step * i);
  return values;
}

constexpr std::array<std::uint16_t, 64> ExplodeLenBase2 = Series(2, 1);
constexpr std::array<std::uint16_t, 64> ExplodeLenBase3 = Series(3, 1);
constexpr std::array<std::uint16_t, 64> ExplodeExtra = [] {
  std::array<std::uint16_t, 64> extra{};
  extra[63] = 8;  // the longest length code carries one more byte; on the distance table it is never read
  return extra;
}();
constexpr std::array<std::uint16_t, 64> ExplodeDistBase4K = Series(1, 64);
constexpr std::array<std::uint16_t, 64> ExplodeDistBase8K = Series(1, 128);

// Reads one tree description (byte-aligned, through ReadByte) into lengths[0..count-1]: a byte giving the number
// of pair bytes minus one, then per pair byte a bit length (low nibble + 1) and a repeat count (high nibble + 1).
std::int32_t ReadTreeLengths(std::uint16_t* lengths, std::uint16_t count) {
  const std::uint32_t pairs = ReadByte() + 1u;
  std::uint32_t k = 0;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint8_t x = ReadByte();
    const std::uint16_t bitLength = static_cast<std::uint16_t>((x & 15) + 1);
    const std::uint32_t repeat = (x >> 4) + 1u;
    if (k + repeat > count) return UzStructError;
    for (std::uint32_t j = 0; j < repeat; ++j) lengths[k++] = bitLength;
  }
  return k == count ? UzOk : UzStructError;
}

// Decodes one value through a table chain. Imploded codes are the complements of the codes the table builder
// assigns, hence the NOT on every index. Null for an invalid code.
[[gnu::always_inline]] inline const HuftEntry* DecodeValue(LocalBitReader& in, const HuftEntry* table,
                                                          std::uint32_t bits) {
  in.Need(bits);
  const HuftEntry* e = table + ((~in.buffer) & MaskBits[bits]);
  while (e->Extra > ExtraValue) {
    if (e->Extra == ExtraInvalid) return nullptr;
    in.Dump(e->Bits);
    const std::uint32_t n = e->Extra - ExtraValue;
    in.Need(n);
    e = e->Link + ((~in.buffer) & MaskBits[n]);
  }
  in.Dump(e->Bits);
  return e;
}

// The longest match: 3 + 63 + 255 bytes.
constexpr std::uint32_t ExplodeMaxMatch = 321;
// The fast loop runs while at least this many bytes of InBuffer are unread: one code takes at most 48 bits
// (1 + 7 + 16 + 16 + 8), and the word that tops up the bit buffer is 8 bytes.
constexpr std::int32_t FastInputBytes = 16;

// The window and the counts the decode loop works on.
struct ExplodeOutput {
  std::uint32_t w = 0;           // write position in Slide
  bool unflushed = true;         // nothing written out yet: before the output's start the window holds zeros
  std::int64_t remaining = UncompSize;
};

bool FlushExplodeWindow(ExplodeOutput& out) {
  out.w = 0;
  out.unflushed = false;
  return FlushSlide(static_cast<std::uint16_t>(SlideSize));
}

// Copies a match of n bytes from position d (taken modulo the window), in pieces at the window's end; false when
// a flush failed.
bool CopyExplodeMatch(ExplodeOutput& out, std::uint32_t d, std::uint32_t n) {
  // The window is 32K whatever the dictionary size, so a match never reaches farther back than one window.
  while (n > 0) {
    d &= SlideSize - 1;
    std::uint32_t chunk = SlideSize - (d > out.w ? d : out.w);
    if (chunk > n) chunk = n;
    n -= chunk;
    if (out.unflushed && out.w <= d) {
      std::memset(Slide + out.w, 0, chunk);  // before the start of the output: zeros, as the window started out
    } else {
      CopyInSlide(out.w, d, chunk);
    }
    out.w += chunk;
    d += chunk;
    if (out.w == SlideSize && !FlushExplodeWindow(out)) return false;
  }
  return true;
}

// Decodes codes while neither a refill nor a flush can happen within one: at least FastInputBytes unread bytes
// in InBuffer and room for the longest match before the window's end. Only a refill sets UserAborted or
// InputExhausted, so the caller's check before the first code holds for every code decoded here. The bit buffer
// is topped up a word at a time. False on an invalid code.
bool ExplodeFast(LocalBitReader& in, ExplodeOutput& out, const HuftEntry* lit, const HuftEntry* len,
                 const HuftEntry* dist, std::uint32_t litBits, std::uint32_t lenBits, std::uint32_t distBits,
                 std::uint32_t lowDistBits) {
  std::uint64_t bb = in.buffer;
  std::uint32_t bk = in.count;
  std::int32_t ip = InPos;
  const std::int32_t ipLast = InLast - (FastInputBytes - 1);
  std::uint32_t w = out.w;
  std::int64_t remaining = out.remaining;
  std::uint8_t* const window = Slide;
  bool ok = true;

  auto consume = [&](std::uint32_t n) {
    bb >>= n;
    bk -= n;
  };
  // As DecodeValue, on the locals.
  auto decode = [&](const HuftEntry* table, std::uint32_t bits) -> const HuftEntry* {
    const HuftEntry* e = table + ((~bb) & MaskBits[bits]);
    while (e->Extra > ExtraValue) {
      if (e->Extra == ExtraInvalid) return nullptr;
      const std::uint32_t n = e->Extra - ExtraValue;
      consume(e->Bits);
      e = e->Link + ((~bb) & MaskBits[n]);
    }
    consume(e->Bits);
    return e;
  };

  while (remaining > 0 && ip <= ipLast && w < SlideSize - ExplodeMaxMatch) {
    TopUpBits(bb, bk, ip);
    const bool literal = (bb & 1) != 0;
    consume(1);
    if (literal) {
      --remaining;
      if (lit != nullptr) {
        const HuftEntry* e = decode(lit, litBits);
        if (e == nullptr) {
          ok = false;
          break;
        }
        window[w++] = static_cast<std::uint8_t>(e->Value);
      } else {
        window[w++] = static_cast<std::uint8_t>(bb);
        consume(8);
      }
      continue;
    }
    const std::uint32_t low = static_cast<std::uint32_t>(bb) & MaskBits[lowDistBits];
    consume(lowDistBits);
    const HuftEntry* e = decode(dist, distBits);
    if (e == nullptr) {
      ok = false;
      break;
    }
    const std::uint32_t d = (w - low - e->Value) & 0xFFFF;
    e = decode(len, lenBits);
    if (e == nullptr) {
      ok = false;
      break;
    }
    std::uint32_t n = e->Value;
    if (e->Extra != 0) {
      n += static_cast<std::uint32_t>(bb) & 0xFF;
      consume(8);
    }
    remaining -= n;
    out.w = w;
    CopyExplodeMatch(out, d, n);  // the window's end is not reached: no flush
    w = out.w;
  }

  in.buffer = bb & ((std::uint64_t{1} << bk) - 1);
  in.count = bk;
  InPos = static_cast<std::int16_t>(ip);
  out.w = w;
  out.remaining = remaining;
  return ok;
}

// The decode loop. lit is null with two trees (literals are then 8 plain bits).
std::int32_t ExplodeCodes(const HuftEntry* lit, const HuftEntry* len, const HuftEntry* dist, std::int32_t litBits,
                          std::int32_t lenBits, std::int32_t distBits, std::uint32_t lowDistBits) {
  // The bit reader and the write position live in locals; the bit reader goes back on the way out.
  LocalBitReader in;
  ExplodeOutput out;

  std::int32_t result = UzOk;
  while (out.remaining > 0 && !UserAborted && !InputExhausted) {
    if (InLast - InPos >= FastInputBytes && out.w < SlideSize - ExplodeMaxMatch) {
      if (!ExplodeFast(in, out, lit, len, dist, static_cast<std::uint32_t>(litBits),
                       static_cast<std::uint32_t>(lenBits), static_cast<std::uint32_t>(distBits), lowDistBits)) {
        result = UzStructError;
        break;
      }
      continue;  // near the end of InBuffer or of the window: the next code goes the careful way
    }

    // One code with NeedBits' own refills and the window's flushes.
    if (in.Take(1)) {
      --out.remaining;
      std::uint8_t byte;
      if (lit != nullptr) {
        const HuftEntry* e = DecodeValue(in, lit, static_cast<std::uint32_t>(litBits));
        if (e == nullptr) {
          result = UzStructError;
          break;
        }
        byte = static_cast<std::uint8_t>(e->Value);
      } else {
        byte = static_cast<std::uint8_t>(in.Take(8));
      }
      Slide[out.w++] = byte;
      if (out.w == SlideSize && !FlushExplodeWindow(out)) {
        result = UzWriteError;
        break;
      }
      continue;
    }

    const std::uint32_t low = in.Take(lowDistBits);
    const HuftEntry* e = DecodeValue(in, dist, static_cast<std::uint32_t>(distBits));
    if (e == nullptr) {
      result = UzStructError;
      break;
    }
    const std::uint32_t d = (out.w - low - e->Value) & 0xFFFF;
    e = DecodeValue(in, len, static_cast<std::uint32_t>(lenBits));
    if (e == nullptr) {
      result = UzStructError;
      break;
    }
    std::uint32_t n = e->Value;
    if (e->Extra != 0) n += in.Take(8);
    out.remaining -= n;
    if (!CopyExplodeMatch(out, d, n)) {
      result = UzWriteError;
      break;
    }
  }

  in.Store();
  if (result != UzOk) return result;
  if (UserAborted) return UzAborted;
  if (!FlushSlide(static_cast<std::uint16_t>(out.w))) return UzWriteError;
  return InputExhausted ? UzReadError : UzOk;
}

// Reads one tree description and builds its table; false (with nothing left allocated) when the description is
// malformed or its code is over-subscribed or incomplete.
bool ReadTree(std::uint16_t* lengths, std::uint16_t count, std::uint16_t simpleCount, const std::uint16_t* bases,
              HuftChain& table, std::int32_t* lookupBits) {
  table.reset();
  if (ReadTreeLengths(lengths, count) != UzOk) return false;
  const std::int32_t built = HuftBuild(lengths, count, simpleCount, bases, bases ? ExplodeExtra.data() : nullptr,
                                       table, lookupBits);
  if (built == HuftOk && table) return true;
  table.reset();
  return false;
}

}  // namespace

std::int32_t Explode() {
  ResetInput();
  const bool threeTrees = (EntryFlags & 4) != 0;
  const bool dict8K = (EntryFlags & 2) != 0;
  std::int32_t litBits = 9;
  std::int32_t lenBits = 7;
  std::int32_t distBits = CompSize > 200000 ? 8 : 7;
  std::uint16_t lengths[256];
  HuftChain lit, len, dist;

  std::int32_t result = UzStructError;
  if ((!threeTrees || ReadTree(lengths, 256, 256, nullptr, lit, &litBits)) &&
      ReadTree(lengths, 64, 0, threeTrees ? ExplodeLenBase3.data() : ExplodeLenBase2.data(), len, &lenBits) &&
      ReadTree(lengths, 64, 0, dict8K ? ExplodeDistBase8K.data() : ExplodeDistBase4K.data(), dist, &distBits)) {
    result = ExplodeCodes(lit.get(), len.get(), dist.get(), litBits, lenBits, distBits, dict8K ? 7 : 6);
  }
  return result;
}
