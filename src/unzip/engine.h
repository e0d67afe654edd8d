// Shared engine state: compressed input, bit buffer, output window, CRC-32, message pump and abort key.
//
// All of it is process-wide, one set per process: the engine extracts one entry at a time, and the busy guard
// of UnzipEntry refuses a second extraction while one runs. Every routine here runs on the extracting thread.
// Decompressors follow one pattern: ResetInput; NeedBits(n), take BitBuffer & MaskBits[n], DumpBits(n); write
// into Slide and hand full windows to FlushSlide; look at UserAborted / InputExhausted in their main loops.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform.h"

// Little-endian fields of the ZIP structures (and words of any byte run: a compiler makes one load of them).
inline std::uint16_t ZipGet16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t ZipGet32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t ZipGet64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(ZipGet32(p)) | (static_cast<std::uint64_t>(ZipGet32(p + 4)) << 32);
}

// Releases a buffer of malloc, which the engine takes for its buffers because it reports a lack of memory as
// nullptr, a plain failure of the entry, rather than by an exception.
struct FreeBuffer {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using OwnedBuffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

constexpr std::uint32_t SlideSize = 32768;
constexpr std::int32_t InBufferSize = 2048;

extern std::uint8_t* Slide;              // the 32768-byte output window, allocated per entry by UnzipEntry
extern std::uint16_t SlidePos;           // Inflate's write position in Slide, 0..32768
extern std::uint8_t InBuffer[InBufferSize];  // compressed bytes last fetched (also the 30-byte local header)
extern std::int16_t InPos;               // index of the next byte to take
extern std::int32_t InLast;              // index of the last valid byte; -1: empty
extern std::uint32_t BitBuffer;          // fetched, not yet consumed bits; next bit is bit 0
extern std::uint8_t BitCount;            // valid bits in BitBuffer; all bits above are 0
extern const std::uint16_t MaskBits[17]; // MaskBits[n] = 2^n - 1
extern std::int64_t CompSize;            // compressed size (NoSizeMarker when it follows the data)
extern std::int64_t CompRead;            // compressed bytes fetched so far, in whole refills
extern std::int64_t UncompSize;          // uncompressed size (NoSizeMarker when it follows the data)
extern std::int64_t OutLimit;            // the most output bytes the entry declares; -1: no bound known
extern std::int64_t OutWritten;          // output bytes FlushSlide has taken for this entry
extern bool OutputOverrun;               // the entry produced more than OutLimit bytes: it is damaged
extern bool DiskFull;                    // a write came back short: the output's disk has no room left
extern std::uint16_t EntryFlags;         // general-purpose flags of the local header
extern std::uint32_t CrcValue;           // running CRC-32 register of the output
extern const std::array<std::uint32_t, 256>& CrcTable;  // the reflected CRC-32 table, one byte per lookup
extern bool InputExhausted;              // the entry's input is used up, or reading failed
extern bool UserAborted;                 // the abort key was found held down
extern std::uint16_t AbortKey;           // virtual key ReportProgress polls; 0: none
extern std::uint16_t LastPercent;        // percentage ReportProgress computed last
extern std::uint32_t LastPumpTick;       // tick count at the start of the latest PumpMessages; 0 before the first
extern bool EngineBusy;                  // set while UnzipEntry works
extern plat::File ArchiveFile;           // the archive, positioned at the entry's compressed data
extern plat::File OutFile;               // the output file, written sequentially by FlushSlide

// The variables above that belong to the entry being extracted, which a running extraction holds from one pump to
// the next. An extraction started from inside a pump of another saves them and puts them back as a whole
// (UnzipEntry), so a new variable of that kind goes into this list, and nowhere else.
#define ENGINE_ENTRY_STATE(X)                                                                                    \
  X(Slide) X(SlidePos) X(InBuffer) X(InPos) X(InLast) X(BitBuffer) X(BitCount) X(CompSize) X(CompRead)          \
  X(UncompSize) X(OutLimit) X(OutWritten) X(OutputOverrun) X(DiskFull) X(EntryFlags) X(CrcValue)               \
  X(InputExhausted) X(UserAborted) X(AbortKey) X(LastPercent) X(ArchiveFile) X(OutFile)

// InPos = 0, InLast = -1, BitBuffer = 0, BitCount = 0.
void ResetInput();
// Refills InBuffer with the next 2048 bytes of the archive (not cut at the entry's end). Never fails: past
// CompSize + 2, or on a failed or empty read, sets InputExhausted and serves the stale bytes again.
void FillInBuffer();
// Takes the next input byte (refilling as needed); used only while BitBuffer is empty.
std::uint8_t ReadByte();
// Makes at least n (1..16) bits available in BitBuffer; never fails.
void NeedBits(std::uint8_t n);
// Drops the n lowest bits (n <= BitCount).
void DumpBits(std::uint8_t n);
// Writes Slide[0..count-1] to OutFile and folds the bytes into CrcValue; true when every byte was written. Output
// beyond OutLimit is not written: it sets OutputOverrun and gives false. A short write sets DiskFull.
bool FlushSlide(std::uint16_t count);
// FoldCrc32 on CrcValue.
void UpdateCrc32(const std::uint8_t* data, std::int32_t count);
// The register crc with count bytes folded in, one table lookup per byte; no engine state is touched. Runs of 64
// bytes and more go in four braids of 8-byte words, each with its own register, so that four chains of lookups
// run side by side; what is left goes 16, 8 and 4 bytes at a time by slicing (the lookups of a group independent
// of each other), the last 0 to 3 bytes one after the other through CrcTable. Counts of 0 or less leave crc as it is.
std::uint32_t FoldCrc32(std::uint32_t crc, const std::uint8_t* data, std::int32_t count);
// LastPumpTick = TickCount(); dispatches the pending window messages.
void PumpMessages();
// Computes the percentage of compressed input fetched; when it changed, polls AbortKey into UserAborted.
void ReportProgress();

// The decompressors. Each returns an engine result code (unzip.h).
std::int32_t CopyStored();
std::int32_t Inflate();
std::int32_t Explode();
std::int32_t Unshrink();
std::int32_t Unreduce(std::int32_t method);

// Moves length bytes inside the window in words, with the result of an ascending byte copy. The two runs may
// overlap only when they lie at least 8 bytes apart: then each word is read before any byte of it is
// overwritten, from bytes already final.
inline void CopyWords(std::uint8_t* to, const std::uint8_t* from, std::uint32_t length) {
  auto copy8 = [](std::uint8_t* t, const std::uint8_t* f) {
    std::uint64_t v;
    std::memcpy(&v, f, sizeof v);
    std::memcpy(t, &v, sizeof v);
  };
  if (length >= 8) {
    std::uint8_t* const end = to + length;
    const std::uint8_t* const fromEnd = from + length;
    do {
      copy8(to, from);
      to += 8;
      from += 8;
    } while (end - to >= 8);
    if (to != end) copy8(end - 8, fromEnd - 8);  // the last word again, ending exactly at the end
  } else if (length >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else {
    for (std::uint32_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

// Copies count bytes of a match inside Slide from position from to position to; neither run may cross the end of
// the window. The result is that of a byte-by-byte copy from the lowest address up: where the source lies just
// below the destination, the bytes just written repeat. Only such overlapping copies closer than a word go byte
// by byte (a distance of one as a fill).
inline void CopyInSlide(std::uint32_t to, std::uint32_t from, std::uint32_t count) {
  std::uint8_t* const window = Slide;  // a local copy: byte stores could otherwise alias the pointer itself
  if (to - from >= 8 && from - to >= 8) {  // both as unsigned: the runs lie at least a word apart
    CopyWords(window + to, window + from, count);
  } else if (from > to || to - from >= count) {
    std::memmove(window + to, window + from, count);  // apart, or the source above: nothing is read after its write
  } else if (to - from == 1) {
    std::memset(window + to, window[from], count);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) window[to + i] = window[from + i];
  }
}

// The bit reader held in locals, for the decoders' hot loops. Need and Dump behave exactly as NeedBits and DumpBits
// (bytes are fetched one at a time, as ReadByte fetches them); the state comes from BitBuffer and BitCount when
// the reader is made, and Store puts it back, which the decoder does before it returns. The buffer is 64 bits
// wide so that a fast loop can top it up a word at a time (TopUpBits).
struct LocalBitReader {
  std::uint64_t buffer = BitBuffer;
  std::uint32_t count = BitCount;
  void Need(std::uint32_t n) {
    while (count < n) {
      const std::uint64_t byte = InPos <= InLast ? InBuffer[InPos++] : ReadByte();
      buffer |= byte << count;
      count += 8;
    }
  }
  void Dump(std::uint32_t n) {
    buffer >>= n;
    count -= n;
  }
  std::uint32_t Peek(std::uint32_t n) const { return static_cast<std::uint32_t>(buffer) & MaskBits[n]; }
  // Need, take the low n bits, Dump.
  std::uint32_t Take(std::uint32_t n) {
    Need(n);
    const std::uint32_t value = Peek(n);
    Dump(n);
    return value;
  }
  // Whole bytes held beyond what BitBuffer can carry go back to InBuffer, where they still are: they were taken
  // from the block it holds now. Bits from an earlier block are never more than 15 (a refill happens only when
  // fewer than 16 bits are held), so what stays fits, and the stream goes on at the same bit.
  void Store() {
    std::uint32_t bytes = count >> 3;
    if (bytes > static_cast<std::uint32_t>(InPos)) bytes = static_cast<std::uint32_t>(InPos);
    InPos = static_cast<std::int16_t>(InPos - static_cast<std::int32_t>(bytes));
    count -= 8 * bytes;
    buffer &= (std::uint64_t{1} << count) - 1;
    BitBuffer = static_cast<std::uint32_t>(buffer);
    BitCount = static_cast<std::uint8_t>(count);
  }
};

static_assert(std::endian::native == std::endian::little, "the word top-up assumes a little-endian host");

// The word of the fast bit buffers: the machine's own width, chosen here once. On a 32-bit machine a 64-bit
// buffer takes two registers of the few there are, and every shift by a code's length a pair of instructions and
// a test; a loop on this word tops up more often instead (TopUpMinBits says how much one top-up gives).
using BitWord = std::uintptr_t;
constexpr std::uint32_t BitWordBits = 8 * sizeof(BitWord);
static_assert(BitWordBits == 32 || BitWordBits == 64, "the fast loops are laid out for 32- and 64-bit words");

// For fast loops that run only while at least sizeof(Word) bytes of InBuffer are unread at pos, so that no refill
// can fall due: tops a bit buffer of count bits (fewer than the word's) up to the word's width less 8 to less 1
// with one unaligned word. The bytes taken are those NeedBits would take later; the bits above the new count are
// those of the next unread bytes, which a later top-up or Need ORs in again at the same places (mask them off
// before the buffer is used otherwise).
template <typename Word>
inline void TopUpBits(Word& buffer, std::uint32_t& count, std::int32_t& pos) {
  constexpr std::uint32_t bits = 8 * sizeof(Word);
  Word word;
  std::memcpy(&word, InBuffer + pos, sizeof word);
  buffer |= word << count;
  pos += static_cast<std::int32_t>((bits - 1 - count) >> 3);
  count |= bits - 8;  // count + 8 per byte taken, which lands in bits - 8 .. bits - 1
}
// The bits a top-up of a BitWord leaves at least: 56 on a 64-bit machine, 24 on a 32-bit one.
constexpr std::uint32_t TopUpMinBits = BitWordBits - 8;
