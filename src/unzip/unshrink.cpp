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
constexpr std::int32_t MaxCode = (1 << 13) - 1;  // the largest code the stream can hold

// The working set shares Slide: write buffer (FlushSlide writes from the window's start), PrefixCodes (16-bit
// elements), SuffixBytes, StringStack.
constexpr std::uint32_t PrefixCodesOffset = WriteBufferSize;
constexpr std::uint32_t SuffixBytesOffset = PrefixCodesOffset + 2 * StringCodeCount;
constexpr std::uint32_t StringStackOffset = SuffixBytesOffset + StringCodeCount;
static_assert(StringStackOffset + StackTop + 1 == SlideSize, "the four areas fill the window exactly");

// PrefixCodes starts at an odd offset, so its elements are read and written bytewise (one unaligned move).
// An element is the prefix code of a code in use (0 to 8191) or, for a free code, the negated next free code.
inline std::int32_t Prefix(const std::uint8_t* prefixCodes, std::int32_t code) {
  std::int16_t value;
  std::memcpy(&value, prefixCodes + 2 * (code - FirstStringCode), sizeof value);
  return value;
}
inline void SetPrefix(std::uint8_t* prefixCodes, std::int32_t code, std::int32_t value) {
  const std::int16_t stored = static_cast<std::int16_t>(value);
  std::memcpy(prefixCodes + 2 * (code - FirstStringCode), &stored, sizeof stored);
}

// Appends one byte to the write buffer and writes the buffer out when it is full; false when that write failed.
inline bool UnshrinkPutByte(std::uint8_t byte, std::int32_t& writePos) {
  Slide[writePos++] = byte;
  if (writePos < WriteBufferSize) return true;
  writePos = 0;
  return FlushSlide(WriteBufferSize);
}

// Appends count bytes (an unwound string) the same way, in pieces up to each buffer boundary.
bool UnshrinkPutBytes(const std::uint8_t* bytes, std::int32_t count, std::int32_t& writePos) {
  while (count > 0) {
    std::int32_t piece = WriteBufferSize - writePos;
    if (piece > count) piece = count;
    std::memcpy(Slide + writePos, bytes, static_cast<std::size_t>(piece));
    bytes += piece;
    count -= piece;
    writePos += piece;
    if (writePos == WriteBufferSize) {
      writePos = 0;
      if (!FlushSlide(WriteBufferSize)) return false;
    }
  }
  return true;
}

bool UnshrinkFlush(std::int32_t writePos) { return FlushSlide(static_cast<std::uint16_t>(writePos)); }

// Frees every string code in use that is no other code's prefix, and links all free codes again in increasing
// order. Every code given out so far is scanned, not just those below the free list's head: after an earlier
// clear the list has holes, and codes in use above its head are leaves as much as those below it (a compressor
// that clears every few codes relies on that). Codes above topCode, the highest given out, have never been
// touched: they are free and still linked each to the next, so the scan stops there (real archives clear at
// 4,096 codes, where scanning the whole table took 15 % more instructions). The marks "is some code's prefix"
// are kept one byte per code in StringStack, which is empty between codes.
// Both passes are written without data-dependent branches: about half of the codes are leaves, in no order a
// branch predictor could follow, and with branches real shrunk data took a quarter longer to decode.
void UnshrinkPartialClear(std::uint8_t* prefixCodes, std::uint8_t* stringStack, std::int32_t topCode,
                          std::int32_t& freeCodeHead) {
  // Elements in use are codes read from the stream, at most 13 bits; negative ones (free links) mark entry 0.
  static_assert(MaxCode <= StackTop, "every prefix code has a mark inside the stack");
  std::uint8_t* const isPrefix = stringStack;
  std::memset(isPrefix, 0, StackTop + 1);
  for (std::int32_t c = FirstStringCode; c <= topCode; ++c) {
    const std::int32_t element = Prefix(prefixCodes, c);
    isPrefix[element < 0 ? 0 : element] = 1;
  }
  // From the top down, so that each free code links to the next higher one. freed is all ones for a code that
  // ends up free (a leaf, or free already: a negative 16-bit element); such a code takes the link, the others
  // keep their element.
  std::int32_t next = topCode + 1;  // LastStringCode + 1 once every code has been given out
  for (std::int32_t c = topCode; c >= FirstStringCode; --c) {
    const std::int32_t element = Prefix(prefixCodes, c);
    const std::int32_t freed = (static_cast<std::int32_t>(isPrefix[c]) - 1) | (element >> 15);
    SetPrefix(prefixCodes, c, element ^ ((element ^ -next) & freed));
    next ^= (next ^ c) & freed;
  }
  // No free code at all: the table stays full until a later clear frees some.
  freeCodeHead = next;
}

// Unwinds the string of code (not 256) onto StringStack from its end: firstByte becomes its first byte, the
// rest lies at stackPos + 1 to StackTop. A free code met on the way is the code that is added next, after this
// one: the previous string followed by its own first byte. The compressor may send it at once, or (once a clear
// has freed the previous code and the new code has taken a lower number) as the prefix of a code that names the
// freed number. False when the chain is longer than the stack holds: it loops, the data are damaged.
inline bool UnshrinkUnwind(std::int32_t code, std::int32_t previousCode, std::uint8_t& firstByte,
                           std::int32_t& stackPos) {
  const std::uint8_t* const prefixCodes = Slide + PrefixCodesOffset;
  const std::uint8_t* const suffixBytes = Slide + SuffixBytesOffset;
  std::uint8_t* const stringStack = Slide + StringStackOffset;
  std::int32_t pos = StackTop;  // the next free position
  std::int32_t c = code;
  while (c > 256) {
    if (pos < 0) return false;
    const std::int32_t element = Prefix(prefixCodes, c);
    if (element < 0) {
      stringStack[pos--] = firstByte;
      c = previousCode;
    } else {
      stringStack[pos--] = suffixBytes[c - FirstStringCode];
      c = element;
    }
  }
  firstByte = static_cast<std::uint8_t>(c);
  stackPos = pos;
  return true;
}

// Puts an unwound string out through the write buffer, flushing at each buffer boundary; false when a write
// failed.
bool UnshrinkPutString(std::uint8_t firstByte, std::int32_t stackPos, std::int32_t& writePos) {
  return UnshrinkPutByte(firstByte, writePos) &&
         UnshrinkPutBytes(Slide + StringStackOffset + stackPos + 1, StackTop - stackPos, writePos);
}

// Adds a code, if one is free: the previous code followed by the first byte of the string just put out.
// topCode follows the highest code given out.
inline void UnshrinkAddCode(std::int32_t& freeCodeHead, std::int32_t& topCode, std::int32_t previousCode,
                            std::uint8_t firstByte) {
  if (freeCodeHead > LastStringCode) return;
  std::uint8_t* const prefixCodes = Slide + PrefixCodesOffset;
  const std::int32_t added = freeCodeHead;
  if (added > topCode) topCode = added;
  freeCodeHead = -Prefix(prefixCodes, added);
  SetPrefix(prefixCodes, added, previousCode);
  Slide[SuffixBytesOffset + (added - FirstStringCode)] = firstByte;
}

// What Unshrink carries from code to code.
struct UnshrinkState {
  std::uint64_t bitBuffer;
  std::uint32_t bitCount;
  std::int32_t inPos;        // InPos, while the state is out here
  std::uint32_t codeSize;
  std::int64_t bitsLeft;     // 64-bit, so that entries of 2^28 bytes and more keep their whole budget
  std::int32_t freeCodeHead;
  std::int32_t topCode;      // the highest code given out so far, 256 before the first
  std::int32_t writePos;
  std::int32_t previousCode;
  std::uint8_t firstByte;
  std::int32_t stackPos;     // where the string the fast loop could not put out waits on StringStack
};

enum class FastStop { Slow, BufferFull, PendingString, Damaged };

// Decodes codes while no call can fall due: no refill (a word of InBuffer is unread whenever the bit buffer is
// topped up), no flush (it stops once the write buffer is full, or with a string that does not fit, unwound
// and its code added, for the caller to put out), no command (code 256 is left unread). Nothing here can set
// UserAborted, so the caller's check before the first code holds for all of them. Out of line and free of
// calls, so that the state it carries stays in registers: a call per code cost a fifth of the time.
[[gnu::noinline]] FastStop UnshrinkFast(UnshrinkState& state) {
  std::uint64_t bitBuffer = state.bitBuffer;
  std::uint32_t bitCount = state.bitCount;
  std::int32_t inPos = state.inPos;
  const std::int32_t wordLast = InLast - 7;  // the last position a whole word can be taken from
  const std::uint32_t codeSize = state.codeSize;
  const std::uint32_t codeMask = MaskBits[codeSize];
  std::int64_t bitsLeft = state.bitsLeft;
  std::int32_t freeCodeHead = state.freeCodeHead;
  std::int32_t topCode = state.topCode;
  std::int32_t writePos = state.writePos;
  std::int32_t previousCode = state.previousCode;
  std::uint8_t firstByte = state.firstByte;
  std::uint8_t* const writeBuffer = Slide;
  const std::uint8_t* const stringStack = Slide + StringStackOffset;
  FastStop stop = FastStop::Slow;

  while (codeSize <= bitsLeft) {
    if (bitCount < codeSize) {
      if (inPos > wordLast) break;
      TopUpBits(bitBuffer, bitCount, inPos);
    }
    const std::int32_t code = static_cast<std::int32_t>(static_cast<std::uint32_t>(bitBuffer) & codeMask);
    if (code == 256) break;
    bitBuffer >>= codeSize;
    bitCount -= codeSize;
    bitsLeft -= codeSize;
    std::int32_t stackPos;
    if (!UnshrinkUnwind(code, previousCode, firstByte, stackPos)) {
      stop = FastStop::Damaged;
      break;
    }
    UnshrinkAddCode(freeCodeHead, topCode, previousCode, firstByte);
    previousCode = code;
    const std::int32_t stacked = StackTop - stackPos;
    if (writePos + 1 + stacked > WriteBufferSize) {
      state.stackPos = stackPos;
      stop = FastStop::PendingString;
      break;
    }
    writeBuffer[writePos] = firstByte;
    for (std::int32_t i = 0; i < stacked; ++i) writeBuffer[writePos + 1 + i] = stringStack[stackPos + 1 + i];
    writePos += 1 + stacked;
    if (writePos == WriteBufferSize) {
      stop = FastStop::BufferFull;
      break;
    }
  }

  state.bitBuffer = bitBuffer;
  state.bitCount = bitCount;
  state.inPos = inPos;
  state.bitsLeft = bitsLeft;
  state.freeCodeHead = freeCodeHead;
  state.topCode = topCode;
  state.writePos = writePos;
  state.previousCode = previousCode;
  state.firstByte = firstByte;
  return stop;
}

}  // namespace

std::int32_t Unshrink() {
  // Without the compressed size the end of the code stream cannot be told from the bits that follow it.
  if (CompSize == NoSizeMarker) return UzMethodUnsupported;
  ResetInput();

  // The driver has zero-filled Slide; only the free list needs setting up.
  std::uint8_t* const prefixCodes = Slide + PrefixCodesOffset;
  for (std::int32_t c = FirstStringCode; c <= LastStringCode; ++c) SetPrefix(prefixCodes, c, -(c + 1));

  LocalBitReader in;
  UnshrinkState st{};
  st.bitBuffer = in.buffer;
  st.bitCount = in.count;
  st.inPos = InPos;
  st.codeSize = 9;
  st.bitsLeft = static_cast<std::int64_t>(CompSize) * 8;
  st.freeCodeHead = FirstStringCode;
  st.topCode = FirstStringCode - 1;
  st.writePos = 0;

  // One code the careful way: bytes taken one by one near the end of InBuffer, as NeedBits takes them, so that
  // a refill, with its message pump and abort poll, falls due at the very code it always did.
  auto readCode = [&st]() -> std::int32_t {
    if (st.bitCount < st.codeSize) {
      if (st.inPos <= InLast - 7) {
        TopUpBits(st.bitBuffer, st.bitCount, st.inPos);
      } else {
        st.bitBuffer &= (std::uint64_t{1} << st.bitCount) - 1;  // the bits above are those of bytes taken below
        InPos = static_cast<std::int16_t>(st.inPos);
        while (st.bitCount < st.codeSize) {
          st.bitBuffer |= std::uint64_t{ReadByte()} << st.bitCount;
          st.bitCount += 8;
        }
        st.inPos = InPos;
      }
    }
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.bitBuffer) & MaskBits[st.codeSize]);
    st.bitBuffer >>= st.codeSize;
    st.bitCount -= st.codeSize;
    st.bitsLeft -= st.codeSize;
    return value;
  };

  std::int32_t result = UzOk;
  // An entry too short for one code holds no data at all (rather than one byte made up from what follows it).
  if (st.bitsLeft >= st.codeSize) {
    st.previousCode = readCode();
    st.firstByte = static_cast<std::uint8_t>(st.previousCode);
    if (!UnshrinkPutByte(st.firstByte, st.writePos)) result = UzWriteError;

    while (result == UzOk && !UserAborted && st.codeSize <= st.bitsLeft) {
      switch (UnshrinkFast(st)) {
        case FastStop::BufferFull:
          st.writePos = 0;
          if (!FlushSlide(WriteBufferSize)) result = UzWriteError;
          continue;
        case FastStop::PendingString:
          if (!UnshrinkPutString(st.firstByte, st.stackPos, st.writePos)) result = UzWriteError;
          continue;
        case FastStop::Damaged:
          result = UzStructError;
          continue;
        case FastStop::Slow:
          break;
      }
      if (st.codeSize > st.bitsLeft) break;

      const std::int32_t code = readCode();
      if (code == 256) {
        const std::int32_t command = readCode();
        if (command == 1) {
          if (++st.codeSize > 13) result = UzStructError;
        } else if (command == 2) {
          UnshrinkPartialClear(prefixCodes, Slide + StringStackOffset, st.topCode, st.freeCodeHead);
        } else {
          result = UzStructError;
        }
        continue;
      }
      std::int32_t stackPos;
      if (!UnshrinkUnwind(code, st.previousCode, st.firstByte, stackPos)) {
        result = UzStructError;
      } else if (!UnshrinkPutString(st.firstByte, stackPos, st.writePos)) {
        result = UzWriteError;
      } else {
        UnshrinkAddCode(st.freeCodeHead, st.topCode, st.previousCode, st.firstByte);
        st.previousCode = code;
      }
    }
  }

  in.buffer = st.bitBuffer & ((std::uint64_t{1} << st.bitCount) - 1);
  in.count = st.bitCount;
  InPos = static_cast<std::int16_t>(st.inPos);
  in.Store();
  if (result != UzOk) return result;
  if (UserAborted) return UzAborted;
  return UnshrinkFlush(st.writePos) ? UzOk : UzWriteError;
}
