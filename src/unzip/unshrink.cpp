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
// (16-bit elements), SuffixBytes. The stack lies below the tables, which keeps PrefixCodes at an even offset.
constexpr std::uint32_t StringStackOffset = WriteBufferSize;
constexpr std::uint32_t PrefixCodesOffset = StringStackOffset + StackTop + 1;
constexpr std::uint32_t SuffixBytesOffset = PrefixCodesOffset + 2 * StringCodeCount;
static_assert(SuffixBytesOffset + StringCodeCount == SlideSize, "the four areas fill the window exactly");

// Elements are read and written as bytes (one move each), whatever the alignment of PrefixCodes. The code is
// pointer-wide, so that an element's address takes no widening step.
inline std::int16_t Prefix(const std::uint8_t* prefixCodes, std::intptr_t code) {
  std::int16_t value;
  std::memcpy(&value, prefixCodes + 2 * (code - FirstStringCode), sizeof value);
  return value;
}
inline void SetPrefix(std::uint8_t* prefixCodes, std::intptr_t code, std::int32_t value) {
  const std::int16_t stored = static_cast<std::int16_t>(value);
  std::memcpy(prefixCodes + 2 * (code - FirstStringCode), &stored, sizeof stored);
}

// Appends one byte to the write buffer (the start of the window) and writes the buffer out when it is full;
// false when that write failed.
inline bool UnshrinkPutByte(std::uint8_t* window, std::uint8_t byte, std::int32_t& writePos) {
  window[writePos++] = byte;
  if (writePos < WriteBufferSize) return true;
  writePos = 0;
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
  // The choice is made with a mask, all ones for a freed code: written as conditions, the compiler branches.
  std::int32_t next = oldHead;
  for (std::int32_t c = oldHead - 1; c >= FirstStringCode; --c) {
    const std::int32_t element = Prefix(prefixCodes, c);
    const std::int32_t freed = (static_cast<std::int32_t>(isPrefix[c]) - 1) | (element >> 15);  // element: 16 bits
    SetPrefix(prefixCodes, c, element ^ ((element ^ -next) & freed));
    next ^= (next ^ c) & freed;
  }
  // Nothing freed: the table counts as full until a later clear frees some.
  *freeCodeHead = next == oldHead ? NoFreeCode : next;
}

// Unwinds the string of a code other than 256 (a byte code is a string of one byte): from its end into a
// register, each byte going in at the bottom, so that the register, stored, holds the string's start in order.
// Every eight bytes the register goes onto StringStack as one word, from the top down; at the end the register
// holds the string's first 1 to 8 bytes and the stack the rest, in words that leave it by loads of the very
// words stored (no byte-wise store is read back by a wider load). False when the chain is longer than the stack
// holds: it loops, the data are damaged.
struct UnwoundString {
  std::uint64_t head = 0;                // the string's first bytes, the first in the lowest byte
  std::uint32_t inHead = 0;              // how many, 1 to 8
  std::intptr_t stackPos = StackTop + 1; // the string's later bytes lie at stackPos..StackTop
  std::int32_t Stacked() const { return static_cast<std::int32_t>(StackTop + 1 - stackPos); }
};
inline bool UnshrinkUnwind(std::uint8_t* slide, std::intptr_t code, std::int32_t previousCode, std::uint8_t& firstByte,
                           UnwoundString& s) {
  const std::uint8_t* const prefixCodes = slide + PrefixCodesOffset;
  auto prefixOf = [prefixCodes](std::intptr_t c) -> std::intptr_t { return Prefix(prefixCodes, c); };
  std::uint8_t* const stringStack = slide + StringStackOffset;
  std::uint64_t head = 0;
  std::uint32_t inHead = 0;
  std::intptr_t stackPos = StackTop + 1;
  std::intptr_t c = code;
  // For a byte code the element looked at lies in the stack: inside the window, and not used.
  // Both conditions in one sign bit (code above 256, element negative), so that there is one branch, nearly
  // always the same way.
  if (((256 - code) & prefixOf(code)) < 0) {
    // Not yet defined: the string the compressor has only just made, the previous one plus its first byte.
    head = firstByte;
    inHead = 1;
    c = previousCode;
  }
  // Most strings are short, of lengths in no order a predictor could follow: their first steps are taken
  // without a branch, each step chosen or not by the code it starts from. The loads stay inside the window
  // whatever that code is (a byte, or the negative link of a free code, where the walk has ended).
  // The choices are made under a mask: written as conditions, the compiler branches.
  auto step = [&] {
    const std::intptr_t more = (256 - c) >> (8 * sizeof c - 1);  // all ones while the walk goes on
    const std::intptr_t at = c & 0x1FFF;
    const std::uint64_t longer = head << 8 | slide[SuffixBytesOffset + (at - FirstStringCode)];
    head ^= (head ^ longer) & static_cast<std::uint64_t>(more);
    inHead -= static_cast<std::uint32_t>(more);
    c ^= (c ^ prefixOf(at)) & more;
  };
  step();
  step();
  step();
  // Elements are prefix codes below 8192 or negative links, so c always indexes the tables.
  while (c > 256) {
    head = head << 8 | slide[SuffixBytesOffset + (c - FirstStringCode)];
    c = prefixOf(c);
    if (++inHead == 8) {
      stackPos -= 8;
      std::memcpy(stringStack + stackPos, &head, sizeof head);
      inHead = 0;
      // 8192 bytes unwound and still no end: a longer string cannot fit the stack.
      if (stackPos == 1 && c > 256) return false;
    }
  }
  firstByte = static_cast<std::uint8_t>(c);
  s.head = head << 8 | firstByte;
  s.inHead = inHead + 1;
  s.stackPos = stackPos;
  return true;
}

// Puts an unwound string into the write buffer, in whole words, when it fits there; false (nothing written) when
// it does not. The first word may write up to 7 bytes past the string: into the buffer's unused rest, or on
// into the stack's first 7 bytes, which then hold none of the string's own words (so long a string is turned
// away here; a real one never is: a chain that does not loop visits each string code once).
inline bool UnshrinkPutWords(std::uint8_t* slide, const UnwoundString& s, std::int32_t& writePos) {
  static_assert(StringStackOffset == WriteBufferSize, "the stack follows the write buffer");
  const std::int32_t stacked = s.Stacked();
  if (writePos + static_cast<std::int32_t>(s.inHead) + stacked > WriteBufferSize || s.stackPos < 8) return false;
  std::uint8_t* const to = slide + writePos;
  const std::uint8_t* const from = slide + StringStackOffset + s.stackPos;
  std::memcpy(to, &s.head, sizeof s.head);
  for (std::int32_t i = 0; i < stacked; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, sizeof word);
    std::memcpy(to + s.inHead + i, &word, sizeof word);
  }
  writePos += static_cast<std::int32_t>(s.inHead) + stacked;
  return true;
}

// Puts an unwound string out in pieces, flushing at each buffer boundary; false when a write failed.
bool UnshrinkPutString(const UnwoundString& s, std::int32_t& writePos) {
  std::uint8_t start[sizeof s.head];
  std::memcpy(start, &s.head, sizeof s.head);
  std::int32_t pos = writePos;
  const bool ok = UnshrinkPutBytes(start, static_cast<std::int32_t>(s.inHead), &pos) &&
                  UnshrinkPutBytes(Slide + StringStackOffset + s.stackPos, s.Stacked(), &pos);
  writePos = pos;
  return ok;
}

// Adds a code, if one is free: the previous code followed by the first byte of the string just put out.
inline void UnshrinkAddCode(std::uint8_t* slide, std::int32_t& freeCodeHead, std::int32_t previousCode,
                            std::uint8_t firstByte) {
  if (freeCodeHead > LastStringCode) return;
  const std::int32_t added = freeCodeHead;
  freeCodeHead = -Prefix(slide + PrefixCodesOffset, added);
  SetPrefix(slide + PrefixCodesOffset, added, previousCode);
  slide[SuffixBytesOffset + (added - FirstStringCode)] = firstByte;
}

// What Unshrink carries from code to code.
struct UnshrinkState {
  std::uint64_t bitBuffer;
  std::uint32_t bitCount;
  std::int32_t inPos;        // InPos, while the state is out here
  std::int32_t codeSize;
  std::int64_t bitsLeft;     // 64-bit, so that entries of 2^28 bytes and more keep their whole budget
  std::int32_t freeCodeHead;
  std::int32_t writePos;
  std::int32_t previousCode;
  std::uint8_t firstByte;
  UnwoundString pending;     // a string unwound by the fast loop that waits to be put out
};

enum class FastStop { Slow, BufferFull, PendingString, Damaged };

// Decodes codes while no call can fall due: no refill (a word of InBuffer is unread whenever the bit buffer is
// topped up), no flush (it stops once the write buffer is full, or with a string that does not fit, unwound
// and its code added, for the caller to put out), no command (code 256 is left unread). Nothing here can set
// UserAborted, so the caller's check before the first code holds for all of them. Out of line and free of
// calls, so that the state it carries stays in registers.
[[gnu::noinline]] FastStop UnshrinkFast(UnshrinkState& state) {
  std::uint8_t* const slide = Slide;
  std::uint64_t bitBuffer = state.bitBuffer;
  std::uint32_t bitCount = state.bitCount;
  std::int32_t inPos = state.inPos;
  const std::int32_t wordLast = InLast - 7;  // the last position a whole word can be taken from
  const std::uint32_t codeSize = static_cast<std::uint32_t>(state.codeSize);
  const std::uint32_t codeMask = MaskBits[codeSize];
  std::int64_t bitsLeft = state.bitsLeft;
  std::int32_t freeCodeHead = state.freeCodeHead;
  std::int32_t writePos = state.writePos;
  std::int32_t previousCode = state.previousCode;
  std::uint8_t firstByte = state.firstByte;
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
    // A byte code takes the same way, as a string of one byte: no branch tells the two apart.
    UnwoundString s;
    if (!UnshrinkUnwind(slide, code, previousCode, firstByte, s)) {
      stop = FastStop::Damaged;
      break;
    }
    if (!UnshrinkPutWords(slide, s, writePos)) {
      UnshrinkAddCode(slide, freeCodeHead, previousCode, firstByte);
      previousCode = code;
      state.pending = s;
      stop = FastStop::PendingString;
      break;
    }
    UnshrinkAddCode(slide, freeCodeHead, previousCode, firstByte);
    previousCode = code;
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

  std::uint8_t* const slide = Slide;
  std::memset(slide, 0, SlideSize);
  std::uint8_t* const prefixCodes = slide + PrefixCodesOffset;
  for (std::int32_t c = FirstStringCode; c <= LastStringCode; ++c) SetPrefix(prefixCodes, c, -(c + 1));

  LocalBitReader in;
  UnshrinkState st{};
  st.bitBuffer = in.buffer;
  st.bitCount = in.count;
  st.inPos = InPos;
  st.codeSize = 9;
  st.bitsLeft = static_cast<std::int64_t>(CompSize) * 8;
  st.freeCodeHead = FirstStringCode;
  st.writePos = 0;

  // One code the careful way: bytes taken one by one near the end of InBuffer, as NeedBits takes them, so that
  // a refill, with its message pump and abort poll, falls due at the very code it always did.
  auto readCode = [&st]() -> std::int32_t {
    if (st.bitCount < static_cast<std::uint32_t>(st.codeSize)) {
      if (st.inPos <= InLast - 7) {
        TopUpBits(st.bitBuffer, st.bitCount, st.inPos);
      } else {
        st.bitBuffer &= (std::uint64_t{1} << st.bitCount) - 1;  // the bits above are those of bytes taken below
        InPos = static_cast<std::int16_t>(st.inPos);
        while (st.bitCount < static_cast<std::uint32_t>(st.codeSize)) {
          st.bitBuffer |= std::uint64_t{ReadByte()} << st.bitCount;
          st.bitCount += 8;
        }
        st.inPos = InPos;
      }
    }
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(st.bitBuffer) & MaskBits[st.codeSize]);
    st.bitBuffer >>= st.codeSize;
    st.bitCount -= static_cast<std::uint32_t>(st.codeSize);
    st.bitsLeft -= st.codeSize;
    return value;
  };

  std::int32_t result = UzOk;
  // An entry too short for one code holds no data at all (rather than one byte made up from what follows it).
  if (st.bitsLeft >= st.codeSize) {
    st.previousCode = readCode();
    st.firstByte = static_cast<std::uint8_t>(st.previousCode);
    if (!UnshrinkPutByte(slide, st.firstByte, st.writePos)) result = UzWriteError;

    while (result == UzOk && !UserAborted && st.codeSize <= st.bitsLeft) {
      switch (UnshrinkFast(st)) {
        case FastStop::BufferFull:
          st.writePos = 0;
          if (!FlushSlide(WriteBufferSize)) result = UzWriteError;
          continue;
        case FastStop::PendingString:
          if (!UnshrinkPutString(st.pending, st.writePos)) result = UzWriteError;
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
          UnshrinkPartialClear(prefixCodes, slide + StringStackOffset, &st.freeCodeHead);
        } else {
          result = UzStructError;
        }
        continue;
      }
      UnwoundString s;
      if (!UnshrinkUnwind(slide, code, st.previousCode, st.firstByte, s)) {
        result = UzStructError;
      } else if (!UnshrinkPutWords(slide, s, st.writePos)) {
        if (!UnshrinkPutString(s, st.writePos)) result = UzWriteError;
      } else if (st.writePos == WriteBufferSize) {
        st.writePos = 0;
        if (!FlushSlide(WriteBufferSize)) result = UzWriteError;
      }
      if (result != UzOk) break;
      UnshrinkAddCode(slide, st.freeCodeHead, st.previousCode, st.firstByte);
      st.previousCode = code;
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
