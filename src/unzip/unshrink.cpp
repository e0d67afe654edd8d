// Unshrink: decoder for shrunk entries (method 1), LZW with 9- to 13-bit codes and partial clearing, all in Slide.
#include <cstdint>
#include <cstring>

#include "engine.h"
#include "unzip.h"

namespace {

constexpr std::int32_t WriteBufferSize = 767;
constexpr std::int32_t FirstStringCode = 257;
constexpr std::int32_t LastStringCode = 8192;  // can be defined, but a 13-bit code never names it
constexpr std::int32_t StringCodeCount = LastStringCode - FirstStringCode + 1;
constexpr std::int32_t StackTop = 8192;
constexpr std::int32_t NoFreeCode = LastStringCode + 1;

// The working set shares Slide: write buffer, PrefixCodes (16-bit elements), SuffixBytes, StringStack.
constexpr std::uint32_t PrefixCodesOffset = WriteBufferSize;
constexpr std::uint32_t SuffixBytesOffset = PrefixCodesOffset + 2 * StringCodeCount;
constexpr std::uint32_t StringStackOffset = SuffixBytesOffset + StringCodeCount;
static_assert(StringStackOffset + StackTop + 1 == SlideSize, "the four areas fill the window exactly");

// PrefixCodes starts at an odd offset, so its elements are read and written bytewise (one unaligned move).
inline std::int16_t Prefix(const std::uint8_t* prefixCodes, std::int32_t code) {
  std::int16_t value;
  std::memcpy(&value, prefixCodes + 2 * (code - FirstStringCode), sizeof value);
  return value;
}
inline void SetPrefix(std::uint8_t* prefixCodes, std::int32_t code, std::int32_t value) {
  const std::int16_t stored = static_cast<std::int16_t>(value);
  std::memcpy(prefixCodes + 2 * (code - FirstStringCode), &stored, sizeof stored);
}

// Appends one byte to the write buffer and writes the buffer out when it is full; false when that write failed.
inline bool UnshrinkPutByte(std::uint8_t byte, std::int32_t* writePos) {
  Slide[(*writePos)++] = byte;
  if (*writePos < WriteBufferSize) return true;
  *writePos = 0;
  return FlushSlide(WriteBufferSize);
}

// Appends count bytes (the unwound string) the same way, in pieces up to each buffer boundary.
bool UnshrinkPutBytes(const std::uint8_t* bytes, std::int32_t count, std::int32_t* writePos) {
  while (count > 0) {
    std::int32_t piece = WriteBufferSize - *writePos;
    if (piece > count) piece = count;
    std::memcpy(Slide + *writePos, bytes, static_cast<std::size_t>(piece));
    bytes += piece;
    count -= piece;
    *writePos += piece;
    if (*writePos == WriteBufferSize) {
      *writePos = 0;
      if (!FlushSlide(WriteBufferSize)) return false;
    }
  }
  return true;
}

bool UnshrinkFlush(std::int32_t writePos) { return FlushSlide(static_cast<std::uint16_t>(writePos)); }

// Frees every string code below the free-list head that is no other code's prefix, and puts the freed codes, in
// increasing order, in front of the rest of the free list.
void UnshrinkPartialClear(std::uint8_t* prefixCodes, std::int32_t* freeCodeHead) {
  const std::int32_t oldHead = *freeCodeHead;
  const std::int32_t last = oldHead - 1;
  for (std::int32_t c = FirstStringCode; c <= last; ++c) SetPrefix(prefixCodes, c, Prefix(prefixCodes, c) | 0x8000);
  for (std::int32_t c = FirstStringCode; c <= last; ++c) {
    const std::int32_t prefix = Prefix(prefixCodes, c) & 0x7FFF;
    if (prefix < FirstStringCode || prefix > last) continue;
    // Only a code that holds a prefix (not a free-list link, which damaged data can name) is unmarked, so
    // every element stays either a prefix code below 8192 or a negative link.
    const std::int32_t element = Prefix(prefixCodes, prefix) & 0xFFFF;
    if ((element & 0x7FFF) < LastStringCode) SetPrefix(prefixCodes, prefix, element & 0x7FFF);
  }
  std::int32_t head = NoFreeCode;
  std::int32_t previous = 0;
  for (std::int32_t c = FirstStringCode; c <= last; ++c) {
    if ((Prefix(prefixCodes, c) & 0xFFFF) <= 16383) continue;
    if (previous == 0) {
      head = c;
    } else {
      SetPrefix(prefixCodes, previous, -c);
    }
    previous = c;
  }
  // The last freed code leads on to the old head: codes between it and the old head may still be in use.
  if (previous != 0) SetPrefix(prefixCodes, previous, -oldHead);
  // Nothing freed: the table counts as full until a later clear frees some.
  *freeCodeHead = head;
}

}  // namespace

std::int32_t Unshrink() {
  // Without the compressed size the end of the code stream cannot be told from the bits that follow it.
  if (CompSize == NoSizeMarker) return UzMethodUnsupported;
  ResetInput();

  std::memset(Slide, 0, SlideSize);
  std::uint8_t* const prefixCodes = Slide + PrefixCodesOffset;
  std::uint8_t* const suffixBytes = Slide + SuffixBytesOffset - FirstStringCode;  // indexed by code
  std::uint8_t* const stringStack = Slide + StringStackOffset;
  for (std::int32_t c = FirstStringCode; c <= LastStringCode; ++c) SetPrefix(prefixCodes, c, -(c + 1));
  std::int32_t freeCodeHead = FirstStringCode;
  std::int32_t writePos = 0;
  std::int32_t codeSize = 9;
  std::uint32_t mask = MaskBits[9];

  // 64-bit, so that entries of 2^28 bytes and more keep their whole budget.
  std::int64_t bitsLeft = static_cast<std::int64_t>(CompSize) * 8;
  std::uint32_t bb = BitBuffer;
  std::uint32_t bk = BitCount;
  auto readCode = [&]() -> std::int32_t {
    while (bk < static_cast<std::uint32_t>(codeSize)) {
      const std::uint32_t byte = InPos <= InLast ? InBuffer[InPos++] : ReadByte();
      bb |= byte << bk;
      bk += 8;
    }
    const std::int32_t code = static_cast<std::int32_t>(bb & mask);
    bb >>= codeSize;
    bk -= static_cast<std::uint32_t>(codeSize);
    bitsLeft -= codeSize;
    return code;
  };

  std::int32_t result = UzOk;
  // An entry too short for one code holds no data at all (rather than one byte made up from what follows it).
  if (bitsLeft >= codeSize) {
    std::int32_t previousCode = readCode();
    std::uint8_t firstByte = static_cast<std::uint8_t>(previousCode);
    if (!UnshrinkPutByte(firstByte, &writePos)) result = UzWriteError;

    while (result == UzOk && !UserAborted && codeSize <= bitsLeft) {
      const std::int32_t code = readCode();
      if (code == 256) {
        const std::int32_t command = readCode();
        if (command == 1) {
          if (++codeSize > 13) {
            result = UzStructError;
          } else {
            mask = MaskBits[codeSize];
          }
        } else if (command == 2) {
          UnshrinkPartialClear(prefixCodes, &freeCodeHead);
        } else {
          result = UzStructError;
        }
        continue;
      }

      if (code < 256) {
        firstByte = static_cast<std::uint8_t>(code);
        if (!UnshrinkPutByte(firstByte, &writePos)) result = UzWriteError;
      } else {
        std::int32_t stackPos = StackTop;
        std::int32_t c = code;
        if (Prefix(prefixCodes, c) < 0) {
          // Not yet defined: the string the compressor has only just made, the previous one plus its first byte.
          stringStack[stackPos--] = firstByte;
          c = previousCode;
        }
        // Elements are prefix codes below 8192 or negative links, so c always indexes the tables.
        while (c > 256) {
          if (stackPos < 0) break;  // a chain longer than any string: it loops, the data are damaged
          stringStack[stackPos--] = suffixBytes[c];
          c = Prefix(prefixCodes, c);
        }
        if (c > 256) {
          result = UzStructError;
          break;
        }
        firstByte = static_cast<std::uint8_t>(c);
        if (!UnshrinkPutByte(firstByte, &writePos) ||
            !UnshrinkPutBytes(stringStack + stackPos + 1, StackTop - stackPos, &writePos)) {
          result = UzWriteError;
        }
      }
      if (result != UzOk) break;

      if (freeCodeHead <= LastStringCode) {
        const std::int32_t added = freeCodeHead;
        freeCodeHead = -Prefix(prefixCodes, added);
        SetPrefix(prefixCodes, added, previousCode);
        suffixBytes[added] = firstByte;
      }
      previousCode = code;
    }
  }

  BitBuffer = bb;
  BitCount = static_cast<std::uint8_t>(bk);
  if (result != UzOk) return result;
  if (UserAborted) return UzAborted;
  return UnshrinkFlush(writePos) ? UzOk : UzWriteError;
}
