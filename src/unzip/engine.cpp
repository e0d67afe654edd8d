// Shared engine state and its routines: compressed input in 2048-byte refills, the bit reader, the output window
// with its CRC-32, the message pump and the abort-key poll.
#include "engine.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace {

// One entry of the reflected CRC-32 table (polynomial 0xEDB88320): the register after shifting the byte value
// through eight rounds.
constexpr std::uint32_t CrcEntry(std::uint32_t value) {
  for (int round = 0; round < 8; ++round) value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
  return value;
}

// CrcShift(m)[b] is the register a byte b leaves behind after m zero bytes more (from a register of 0); CrcTable
// is CrcShift(0), the first of the slices below. Every way of folding in many bytes below takes one lookup in such
// a table per byte.
constexpr std::array<std::uint32_t, 256> CrcShift(std::size_t m) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t value = CrcEntry(b);
    for (std::size_t k = 0; k < m; ++k) value = (value >> 8) ^ CrcEntry(value & 0xFF);
    table[b] = value;
  }
  return table;
}

// Slicing by sixteen: sixteen bytes fold in with sixteen independent lookups, CrcSlices[k] for the byte k places
// before the end of the group, instead of a chain of sixteen dependent ones.
constexpr std::size_t CrcSliceCount = 16;
constexpr std::array<std::array<std::uint32_t, 256>, CrcSliceCount> CrcSlices = [] {
  std::array<std::array<std::uint32_t, 256>, CrcSliceCount> slices{};
  for (std::size_t k = 0; k < CrcSliceCount; ++k) slices[k] = CrcShift(k);
  return slices;
}();

// Braids: long runs are cut into rounds of CrcBraids words of 8 bytes, word j of each round belonging to braid j.
// Each braid keeps its own register, carried past the other braids' words straight to its next word (CrcBraid[k]
// for the byte at k of a word: 7 - k bytes of its own word and the other braids' words), so the braids' chains of
// lookups run side by side. The registers meet again in the last round, which is folded in word by word.
constexpr std::size_t CrcBraids = 4;
constexpr std::size_t CrcRound = 8 * CrcBraids;
constexpr std::array<std::array<std::uint32_t, 256>, 8> CrcBraid = [] {
  std::array<std::array<std::uint32_t, 256>, 8> braid{};
  for (std::size_t k = 0; k < 8; ++k) braid[k] = CrcShift(7 - k + 8 * (CrcBraids - 1));
  return braid;
}();

}  // namespace

const std::array<std::uint32_t, 256>& CrcTable = CrcSlices[0];

const std::uint16_t MaskBits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
                                    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

std::uint8_t* Slide = nullptr;
std::uint16_t SlidePos = 0;
std::uint8_t InBuffer[InBufferSize] = {};
std::int16_t InPos = 0;
std::int32_t InLast = -1;
std::uint32_t BitBuffer = 0;
std::uint8_t BitCount = 0;
std::int64_t CompSize = 0;
std::int64_t CompRead = 0;
std::int64_t UncompSize = 0;
std::int64_t OutLimit = -1;
std::int64_t OutWritten = 0;
bool OutputOverrun = false;
bool DiskFull = false;
std::uint16_t EntryFlags = 0;
std::uint32_t CrcValue = 0;
bool InputExhausted = false;
bool UserAborted = false;
std::uint16_t AbortKey = 0;
std::uint16_t LastPercent = 0;
std::uint32_t LastPumpTick = 0;
bool EngineBusy = false;
plat::File ArchiveFile = plat::NoFile;
plat::File OutFile = plat::NoFile;

void ResetInput() {
  InPos = 0;
  InLast = -1;
  BitBuffer = 0;
  BitCount = 0;
}

void FillInBuffer() {
  // Reading goes on while CompRead <= CompSize + 2; the first request after that serves the old block again.
  if (CompRead > CompSize + 2) {
    InLast = InBufferSize - 1;
    InputExhausted = true;
    InPos = 0;
    return;
  }
  PumpMessages();
  ReportProgress();
  std::int32_t count = plat::Read(ArchiveFile, InBuffer, InBufferSize);
  if (count <= 0) {
    // An empty or failed read still "delivers" a block: the stale bytes, so the bit reader never stalls.
    count = InBufferSize;
    InputExhausted = true;
  }
  CompRead += count;
  InLast = count - 1;
  InPos = 0;
}

std::uint8_t ReadByte() {
  if (InPos > InLast) FillInBuffer();
  return InBuffer[InPos++];
}

void NeedBits(std::uint8_t n) {
  while (BitCount < n) {
    BitBuffer |= static_cast<std::uint32_t>(ReadByte()) << BitCount;
    BitCount = static_cast<std::uint8_t>(BitCount + 8);
  }
}

void DumpBits(std::uint8_t n) {
  BitBuffer >>= n;
  BitCount = static_cast<std::uint8_t>(BitCount - n);
}

bool FlushSlide(std::uint16_t count) {
  // More output than the entry declares is damage (or a bomb): none of it is written.
  if (OutLimit >= 0 && OutWritten + count > OutLimit) {
    OutputOverrun = true;
    return false;
  }
  OutWritten += count;
  bool ok = true;
  // Without an output file (testing an archive) the bytes only pass through the CRC.
  if (count > 0 && OutFile != plat::NoFile) {
    const std::int32_t written = plat::Write(OutFile, Slide, count);
    ok = written == count;
    if (written >= 0 && written < count) DiskFull = true;
  }
  UpdateCrc32(Slide, count);
  return ok;
}

void UpdateCrc32(const std::uint8_t* data, std::int32_t count) { CrcValue = FoldCrc32(CrcValue, data, count); }

std::uint32_t FoldCrc32(std::uint32_t crc, const std::uint8_t* data, std::int32_t count) {
  const auto& t = CrcSlices;
  // The four bytes of a word, lowest first, through the tables of their distance from the group's end.
  auto fold = [&](std::uint32_t word, std::size_t last) {
    return t[last][word & 0xFF] ^ t[last - 1][(word >> 8) & 0xFF] ^ t[last - 2][(word >> 16) & 0xFF] ^
           t[last - 3][word >> 24];
  };
  if (count >= static_cast<std::int32_t>(2 * CrcRound)) {
    const std::size_t rounds = static_cast<std::size_t>(count) / CrcRound;
    const auto& b = CrcBraid;
    auto step = [&](std::uint32_t braid, const std::uint8_t* word) {
      const std::uint32_t low = braid ^ ZipGet32(word);
      const std::uint32_t high = ZipGet32(word + 4);
      return b[0][low & 0xFF] ^ b[1][(low >> 8) & 0xFF] ^ b[2][(low >> 16) & 0xFF] ^ b[3][low >> 24] ^
             b[4][high & 0xFF] ^ b[5][(high >> 8) & 0xFF] ^ b[6][(high >> 16) & 0xFF] ^ b[7][high >> 24];
    };
    static_assert(CrcBraids == 4, "one register per braid below");
    std::uint32_t braid0 = crc, braid1 = 0, braid2 = 0, braid3 = 0;
    for (std::size_t r = 0; r + 1 < rounds; ++r, data += CrcRound) {
      braid0 = step(braid0, data);
      braid1 = step(braid1, data + 8);
      braid2 = step(braid2, data + 16);
      braid3 = step(braid3, data + 24);
    }
    crc = 0;
    for (const std::uint32_t braid : {braid0, braid1, braid2, braid3}) {
      crc = fold(crc ^ braid ^ ZipGet32(data), 7) ^ fold(ZipGet32(data + 4), 3);
      data += 8;
    }
    count -= static_cast<std::int32_t>(rounds * CrcRound);
  }
  for (; count >= 16; count -= 16, data += 16) {
    crc = fold(crc ^ ZipGet32(data), 15) ^ fold(ZipGet32(data + 4), 11) ^ fold(ZipGet32(data + 8), 7) ^
          fold(ZipGet32(data + 12), 3);
  }
  // Up to 15 bytes are left (a 767-byte piece leaves 15): whole words still fold in with independent lookups, so
  // only the last 0 to 3 bytes go one after the other.
  if (count >= 8) {
    crc = fold(crc ^ ZipGet32(data), 7) ^ fold(ZipGet32(data + 4), 3);
    data += 8;
    count -= 8;
  }
  if (count >= 4) {
    crc = fold(crc ^ ZipGet32(data), 3);
    data += 4;
    count -= 4;
  }
  for (; count > 0; --count) crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return crc;
}

void PumpMessages() {
  // At most one pump per tick of the clock: asking the window system for its queue costs, under Wine, about as
  // much as inflating a 2 KB refill or testing a small entry, and a tick (1 to 16 ms) keeps the window just as
  // responsive. LastPumpTick stays the tick of the latest pump that ran.
  const std::uint32_t now = plat::TickCount();
  if (now == LastPumpTick) return;
  LastPumpTick = now;
  plat::DispatchPendingMessages();
}

void ReportProgress() {
  if (CompSize == 0) return;
  std::int64_t percent;
  if (CompRead > 1000000) {
    percent = static_cast<std::int64_t>(static_cast<double>(CompRead) * 100.0 / static_cast<double>(CompSize));
  } else {
    percent = static_cast<std::int64_t>(CompRead) * 100 / CompSize;
  }
  // Taken as unsigned 16-bit, so a negative value (a size beyond 2^31 read as signed) also lands at 100.
  std::uint16_t shown = static_cast<std::uint16_t>(percent);
  if (shown > 100) shown = 100;
  if (shown == LastPercent) return;
  LastPercent = shown;
  if (AbortKey != 0) UserAborted = plat::KeyHeldDown(AbortKey);
}
