// Shared engine state: compressed input, bit buffer, output window, CRC-32, message pump and abort key.
//
// All of it is process-wide, one set per process: the engine extracts one entry at a time, and the busy guard
// of UnzipEntry refuses a second extraction while one runs. Every routine here runs on the extracting thread.
// Decompressors follow one pattern: ResetInput; NeedBits(n), take BitBuffer & MaskBits[n], DumpBits(n); write
// into Slide and hand full windows to FlushSlide; look at UserAborted / InputExhausted in their main loops.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform.h"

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
extern std::int32_t CompSize;            // compressed size (NoSizeMarker when it follows the data)
extern std::int32_t CompRead;            // compressed bytes fetched so far, in whole refills
extern std::int32_t UncompSize;          // uncompressed size (NoSizeMarker when it follows the data)
extern std::uint16_t EntryFlags;         // general-purpose flags of the local header
extern std::uint32_t CrcValue;           // running CRC-32 register of the output
extern const std::uint32_t CrcTable[256];
extern bool InputExhausted;              // the entry's input is used up, or reading failed
extern bool UserAborted;                 // the abort key was found held down
extern std::uint16_t AbortKey;           // virtual key ReportProgress polls; 0: none
extern std::uint16_t LastPercent;        // percentage ReportProgress computed last
extern std::uint32_t LastPumpTick;       // tick count at the start of the latest PumpMessages; 0 before the first
extern bool EngineBusy;                  // set while UnzipEntry works
extern plat::File ArchiveFile;           // the archive, positioned at the entry's compressed data
extern plat::File OutFile;               // the output file, written sequentially by FlushSlide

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
// Writes Slide[0..count-1] to OutFile and folds the bytes into CrcValue; true when every byte was written.
bool FlushSlide(std::uint16_t count);
// Folds count bytes into CrcValue (table-driven, one lookup per byte).
void UpdateCrc32(const std::uint8_t* data, std::int32_t count);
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

// Copies count bytes of a match inside Slide from position from to position to; neither run may cross the end of
// the window. The result is that of a byte-by-byte copy from the lowest address up: where the source lies just
// below the destination, the bytes just written repeat. Only such overlapping copies go byte by byte.
inline void CopyInSlide(std::uint32_t to, std::uint32_t from, std::uint32_t count) {
  std::uint8_t* const window = Slide;  // a local copy: byte stores could otherwise alias the pointer itself
  if (from > to || to - from >= count) {
    std::memmove(window + to, window + from, count);  // apart, or the source above: nothing is read after its write
  } else {
    for (std::uint32_t i = 0; i < count; ++i) window[to + i] = window[from + i];
  }
}

// The bit reader held in locals, for the decoders' hot loops. Need and Dump behave exactly as NeedBits and DumpBits
// (bytes are fetched one at a time, as ReadByte fetches them); the state comes from BitBuffer and BitCount when
// the reader is made, and Store puts it back, which the decoder does before it returns.
struct LocalBitReader {
  std::uint32_t buffer = BitBuffer;
  std::uint32_t count = BitCount;
  void Need(std::uint32_t n) {
    while (count < n) {
      const std::uint32_t byte = InPos <= InLast ? InBuffer[InPos++] : ReadByte();
      buffer |= byte << count;
      count += 8;
    }
  }
  void Dump(std::uint32_t n) {
    buffer >>= n;
    count -= n;
  }
  // Need, take the low n bits, Dump.
  std::uint32_t Take(std::uint32_t n) {
    Need(n);
    const std::uint32_t value = buffer & MaskBits[n];
    Dump(n);
    return value;
  }
  void Store() const {
    BitBuffer = buffer;
    BitCount = static_cast<std::uint8_t>(count);
  }
};
