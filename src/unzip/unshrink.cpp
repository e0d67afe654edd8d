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

// The working set shares Slide: write buffer (FlushSlide writes from the window's start), StringStack, PrefixCodes
// (16-bit elements), SuffixBytes. The stack lies below the tables, so a string can be read from it in whole
// words, running on into the tables, without leaving the window.
constexpr std::uint32_t StringStackOffset = WriteBufferSize;
constexpr std::uint32_t PrefixCodesOffset = StringStackOffset + StackTop + 1;
constexpr std::uint32_t SuffixBytesOffset = PrefixCodesOffset + 2 * StringCodeCount;
static_assert(SuffixBytesOffset + StringCodeCount == SlideSize, "the four areas fill the window exactly");

// Elements are read and written as bytes (one move each), whatever the alignment of PrefixCodes.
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

// Appends count bytes the same way, in pieces up to each buffer boundary.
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
// increasing order, in front of the rest of the free list. The marks "is some code's prefix" are kept one byte per
// code in StringStack, which is empty between codes. Both passes are written without data-dependent branches:
// about half of the codes are leaves, in no order a branch predictor could follow.
void UnshrinkPartialClear(std::uint8_t* prefixCodes, std::uint8_t* stringStack, std::int32_t* freeCodeHead) {
  const std::int32_t oldHead = *freeCodeHead;
  std::uint8_t* const isPrefix = stringStack;  // indexed by code 0..8192; marks on byte codes are never read
  std::memset(isPrefix, 0, static_cast<std::size_t>(oldHead));  // marks at or above oldHead are never read
  for (std::int32_t c = FirstStringCode; c < oldHead; ++c) {
    // Elements are prefix codes below 8192 or negative links of free codes, which name nothing.
    const std::int32_t prefix = Prefix(prefixCodes, c);
    isPrefix[prefix < 0 ? 0 : prefix] = 1;
  }
  // The list is linked from the top down, so each freed code points at the next higher freed one and the highest
  // at the old head: codes between it and the old head may still be in use. A free code inside the range (after
  // a clear that freed nothing) goes back on the list, whatever names it.
  // The choice is made with masks (all ones for a freed code): written as conditions, the compiler branches.
  std::int32_t next = oldHead;
  for (std::int32_t c = oldHead - 1; c >= FirstStringCode; --c) {
    const std::int32_t element = Prefix(prefixCodes, c);
    const std::int32_t freed =
        -static_cast<std::int32_t>((isPrefix[c] ^ 1u) | (static_cast<std::uint32_t>(element) >> 31));
    SetPrefix(prefixCodes, c, (-next & freed) | (element & ~freed));
    next = (c & freed) | (next & ~freed);
  }
  // Nothing freed: the table counts as full until a later clear frees some.
  *freeCodeHead = next == oldHead ? NoFreeCode : next;
}

}  // namespace

[[gnu::noinline]] std::int32_t Unshrink() {
  // Without the compressed size the end of the code stream cannot be told from the bits that follow it.
  if (CompSize == NoSizeMarker) return UzMethodUnsupported;
  ResetInput();

  std::uint8_t* const slide = Slide;  // a local: the byte stores below could otherwise alias the pointer itself
  std::memset(slide, 0, SlideSize);
  std::uint8_t* const prefixCodes = slide + PrefixCodesOffset;
  std::uint8_t* const suffixBytes = slide + SuffixBytesOffset - FirstStringCode;  // indexed by code
  std::uint8_t* const stringStack = slide + StringStackOffset;
  for (std::int32_t c = FirstStringCode; c <= LastStringCode; ++c) SetPrefix(prefixCodes, c, -(c + 1));
  std::int32_t freeCodeHead = FirstStringCode;
  std::int32_t writePos = 0;
  std::int32_t codeSize = 9;
  std::uint32_t codeMask = MaskBits[codeSize];

  // 64-bit, so that entries of 2^28 bytes and more keep their whole budget.
  std::int64_t bitsLeft = static_cast<std::int64_t>(CompSize) * 8;

  // The bit reader in locals. While at least a word of InBuffer is unread it is topped up a word at a time
  // (bytes NeedBits would take later anyway); nearer the block's end it takes bytes one by one as NeedBits does,
  // so a refill, with its message pump and abort poll, falls due at the very code it always did.
  LocalBitReader in;
  std::uint64_t bitBuffer = in.buffer;
  std::uint32_t bitCount = in.count;
  std::int32_t inPos = InPos;
  std::int32_t wordLast = InLast - 7;  // the last position a whole word can be taken from
  auto readCode = [&]() -> std::int32_t {
    if (bitCount < static_cast<std::uint32_t>(codeSize)) {
      if (inPos <= wordLast) {
        TopUpBits(bitBuffer, bitCount, inPos);
      } else {
        bitBuffer &= (std::uint64_t{1} << bitCount) - 1;  // the bits above are those of bytes taken below
        InPos = static_cast<std::int16_t>(inPos);
        while (bitCount < static_cast<std::uint32_t>(codeSize)) {
          bitBuffer |= std::uint64_t{ReadByte()} << bitCount;
          bitCount += 8;
        }
        inPos = InPos;
        wordLast = InLast - 7;
      }
    }
    const std::int32_t value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bitBuffer) & codeMask);
    bitBuffer >>= codeSize;
    bitCount -= static_cast<std::uint32_t>(codeSize);
    bitsLeft -= codeSize;
    return value;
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
          if (++codeSize > 13) result = UzStructError;
          else codeMask = MaskBits[codeSize];
        } else if (command == 2) {
          UnshrinkPartialClear(prefixCodes, stringStack, &freeCodeHead);
        } else {
          result = UzStructError;
        }
        continue;
      }

      if (code < 256) {
        firstByte = static_cast<std::uint8_t>(code);
        slide[writePos++] = firstByte;
        if (writePos == WriteBufferSize) {
          writePos = 0;
          if (!FlushSlide(WriteBufferSize)) result = UzWriteError;
        }
      } else {
        // The string is unwound from its end into a register: each byte goes in at the bottom, so the register,
        // stored, holds the string's start in order. Every eight bytes the register goes onto StringStack as
        // one word, from the top down; at the end the register holds the string's first 1 to 8 bytes and the
        // stack the rest, in words that leave it by loads of the very words stored (no byte-wise store is read
        // back by a wider load).
        std::uint64_t head = 0;
        std::uint32_t inHead = 0;
        std::int32_t stackPos = StackTop + 1;  // the string's later bytes lie at stackPos..StackTop
        std::int32_t c = code;
        if (Prefix(prefixCodes, c) < 0) {
          // Not yet defined: the string the compressor has only just made, the previous one plus its first byte.
          head = firstByte;
          inHead = 1;
          c = previousCode;
        }
        // Elements are prefix codes below 8192 or negative links, so c always indexes the tables.
        while (c > 256) {
          head = head << 8 | suffixBytes[c];
          c = Prefix(prefixCodes, c);
          if (++inHead == 8) {
            stackPos -= 8;
            std::memcpy(stringStack + stackPos, &head, sizeof head);
            inHead = 0;
            // 8192 bytes unwound and still no end (a longer string cannot fit the stack): the chain loops, the
            // data are damaged.
            if (stackPos == 1 && c > 256) {
              result = UzStructError;
              break;
            }
          }
        }
        if (result != UzOk) break;
        firstByte = static_cast<std::uint8_t>(c);
        head = head << 8 | firstByte;
        ++inHead;
        const std::int32_t stacked = StackTop + 1 - stackPos;
        if (writePos + static_cast<std::int32_t>(sizeof head) + stacked <= WriteBufferSize) {
          // Room for whole words: they may write past the string into the buffer's unused rest.
          std::uint8_t* const to = slide + writePos;
          std::memcpy(to, &head, sizeof head);
          for (std::int32_t i = 0; i < stacked; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, stringStack + stackPos + i, sizeof word);
            std::memcpy(to + inHead + i, &word, sizeof word);
          }
          writePos += static_cast<std::int32_t>(inHead) + stacked;
          if (writePos == WriteBufferSize) {
            writePos = 0;
            if (!FlushSlide(WriteBufferSize)) result = UzWriteError;
          }
        } else {
          std::uint8_t start[sizeof head];
          std::memcpy(start, &head, sizeof head);
          if (!UnshrinkPutBytes(start, static_cast<std::int32_t>(inHead), &writePos) ||
              !UnshrinkPutBytes(stringStack + stackPos, stacked, &writePos)) {
            result = UzWriteError;
          }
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

  in.buffer = bitBuffer & ((std::uint64_t{1} << bitCount) - 1);
  in.count = bitCount;
  InPos = static_cast<std::int16_t>(inPos);
  in.Store();
  if (result != UzOk) return result;
  if (UserAborted) return UzAborted;
  return UnshrinkFlush(writePos) ? UzOk : UzWriteError;
}
