// Tests of the shared engine state: refills and exhaustion, the bit reader, the window flush, CRC-32, progress.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "testutil.h"
#include "unzip.h"

namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return v;
}

// An archive stand-in: a file of known bytes opened as ArchiveFile, with the per-entry state as UnzipEntry
// leaves it before a decompressor runs.
class EngineInput : public ::testing::Test {
 protected:
  void Open(const std::vector<std::uint8_t>& bytes, std::int64_t compSize) {
    bytes_ = bytes;
    testutil::WriteBytes(dir_.Path() / "input.bin", bytes);
    ArchiveFile = plat::OpenRead(dir_.Name() + "input.bin");
    ASSERT_NE(ArchiveFile, plat::NoFile);
    CompSize = compSize;
    CompRead = 0;
    InputExhausted = false;
    UserAborted = false;
    AbortKey = 0;
    LastPercent = 0;
    ResetInput();
  }
  void TearDown() override {
    plat::CloseFile(ArchiveFile);
    ArchiveFile = plat::NoFile;
  }
  testutil::TempDir dir_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(EngineInput, RefillsGoOnWhileCompReadIsAtMostCompSizePlusTwo) {
  struct Case {
    std::int64_t compSize;
    bool secondBlockRead;
  };
  for (const Case c : {Case{100, false}, Case{2045, false}, Case{2046, true}}) {
    Open(Pattern(6000, 1), c.compSize);
    FillInBuffer();
    EXPECT_EQ(CompRead, 2048);
    EXPECT_EQ(InLast, 2047);
    EXPECT_FALSE(InputExhausted);
    EXPECT_EQ(std::memcmp(InBuffer, bytes_.data(), 2048), 0);
    InPos = 2048;
    FillInBuffer();
    EXPECT_EQ(InPos, 0);
    EXPECT_EQ(InLast, 2047);
    if (c.secondBlockRead) {
      EXPECT_EQ(CompRead, 4096) << c.compSize;
      EXPECT_FALSE(InputExhausted) << c.compSize;
      EXPECT_EQ(std::memcmp(InBuffer, bytes_.data() + 2048, 2048), 0) << c.compSize;
    } else {
      // Nothing read: the old block is served again from position 0.
      EXPECT_EQ(CompRead, 2048) << c.compSize;
      EXPECT_TRUE(InputExhausted) << c.compSize;
      EXPECT_EQ(std::memcmp(InBuffer, bytes_.data(), 2048), 0) << c.compSize;
    }
    TearDown();
  }
}

TEST_F(EngineInput, EmptyReadAtEndOfFileCountsAsAFullBlock) {
  Open(Pattern(10, 2), NoSizeMarker);
  EXPECT_EQ(ReadByte(), bytes_[0]);
  EXPECT_EQ(CompRead, 10);
  EXPECT_EQ(InLast, 9);
  InPos = 10;
  EXPECT_EQ(ReadByte(), bytes_[0]);  // stale bytes are served again
  EXPECT_TRUE(InputExhausted);
  EXPECT_EQ(CompRead, 10 + 2048);
  EXPECT_EQ(InLast, 2047);
}

TEST_F(EngineInput, NeedBitsTakesWholeBytesLeastSignificantFirst) {
  Open({0xA5, 0x3C, 0x0F, 0xFF}, 4);
  NeedBits(3);
  EXPECT_EQ(BitCount, 8);
  EXPECT_EQ(BitBuffer, 0xA5u);
  DumpBits(3);
  EXPECT_EQ(BitBuffer, 0xA5u >> 3);
  NeedBits(16);  // 5 bits held: two more bytes
  EXPECT_EQ(BitCount, 21);
  EXPECT_EQ(BitBuffer, (0xA5u >> 3) | (0x3Cu << 5) | (0x0Fu << 13));
  DumpBits(5);
  NeedBits(16);  // 16 bits held: nothing taken
  EXPECT_EQ(BitCount, 16);
  EXPECT_EQ(InPos, 3);
  // Dropping BitCount & 7 bits aligns to the next input byte.
  DumpBits(3);
  DumpBits(BitCount & 7);
  EXPECT_EQ(BitCount, 8);
  EXPECT_EQ(BitBuffer & MaskBits[8], 0x0Fu);
}

TEST(EngineCrc, TableAndCheckValue) {
  EXPECT_EQ(CrcTable[0], 0u);
  EXPECT_EQ(CrcTable[1], 0x77073096u);
  EXPECT_EQ(CrcTable[255], 0x2D02EF8Du);
  const char* check = "123456789";
  CrcValue = 0xFFFFFFFF;
  UpdateCrc32(reinterpret_cast<const std::uint8_t*>(check), 9);
  EXPECT_EQ(~CrcValue, 0xCBF43926u);
  const std::uint32_t before = CrcValue;
  UpdateCrc32(reinterpret_cast<const std::uint8_t*>(check), 0);
  UpdateCrc32(reinterpret_cast<const std::uint8_t*>(check), -5);
  EXPECT_EQ(CrcValue, before);
}

// Long runs are folded in several bytes at a time; every length, start alignment and split must give what one
// lookup per byte, in order, gives.
TEST(EngineCrc, EveryLengthAlignmentAndSplitGivesTheBytewiseResult) {
  const std::vector<std::uint8_t> data = Pattern(100000 + 16, 11);
  auto bytewise = [&data](std::size_t start, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = start; i < start + n; ++i) crc = CrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
  };
  auto engine = [&data](std::size_t start, std::size_t n) {
    CrcValue = 0xFFFFFFFF;
    UpdateCrc32(data.data() + start, static_cast<std::int32_t>(n));
    return CrcValue;
  };
  for (std::size_t n = 0; n <= 700; ++n) ASSERT_EQ(engine(0, n), bytewise(0, n)) << n;
  for (std::size_t start = 1; start < 16; ++start) {
    for (std::size_t n = 0; n <= 300; ++n) ASSERT_EQ(engine(start, n), bytewise(start, n)) << start << " " << n;
  }
  // Whole windows, a window and a bit, the pieces of the legacy methods and a run far longer than any piece.
  for (const std::size_t n : {767u, 2048u, 4095u, 32768u, 32768u + 45u, 100000u}) {
    for (const std::size_t start : {0u, 3u, 8u, 13u}) {
      ASSERT_EQ(engine(start, n), bytewise(start, n)) << start << " " << n;
    }
  }
  for (std::size_t cut = 0; cut <= 300; ++cut) {
    CrcValue = 0xFFFFFFFF;
    UpdateCrc32(data.data(), static_cast<std::int32_t>(cut));
    UpdateCrc32(data.data() + cut, static_cast<std::int32_t>(300 - cut));
    ASSERT_EQ(CrcValue, bytewise(0, 300)) << cut;
  }
}

TEST(EngineFlush, WritesTheWindowAndFoldsItIntoTheCrc) {
  testutil::TempDir dir;
  std::vector<std::uint8_t> window(SlideSize);
  const auto data = Pattern(SlideSize, 3);
  std::memcpy(window.data(), data.data(), SlideSize);
  Slide = window.data();
  OutFile = plat::CreateTruncate(dir.Name() + "out.bin");
  ASSERT_NE(OutFile, plat::NoFile);
  CrcValue = 0xFFFFFFFF;
  EXPECT_TRUE(FlushSlide(0));
  EXPECT_EQ(CrcValue, 0xFFFFFFFFu);
  EXPECT_TRUE(FlushSlide(32768));
  EXPECT_TRUE(FlushSlide(100));
  plat::CloseFile(OutFile);
  const std::uint32_t withFile = CrcValue;

  // Without an output file only the CRC is kept: the same bytes give the same register.
  OutFile = plat::NoFile;
  CrcValue = 0xFFFFFFFF;
  EXPECT_TRUE(FlushSlide(32768));
  EXPECT_TRUE(FlushSlide(100));
  EXPECT_EQ(CrcValue, withFile);
  Slide = nullptr;

  auto written = testutil::ReadBytes(dir.Path() / "out.bin");
  ASSERT_EQ(written.size(), 32768u + 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), written.begin()));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, written.begin() + 32768));
}

TEST(EngineProgress, PercentageOfInputFetched) {
  struct Case {
    std::int64_t read, size;
    std::uint16_t percent;
  };
  const Case cases[] = {{3000000, 4000000, 75}, {50, 200, 25}, {5000, 4000, 100}, {999999, 1000000, 99},
                        {10, NoSizeMarker, 0}};
  for (const auto& c : cases) {
    CompRead = c.read;
    CompSize = c.size;
    LastPercent = 0xFFFF;
    AbortKey = 0;
    UserAborted = false;
    ReportProgress();
    EXPECT_EQ(LastPercent, c.percent) << c.read << "/" << c.size;
    EXPECT_FALSE(UserAborted);
  }
  CompSize = 0;  // nothing to measure: untouched
  LastPercent = 7;
  ReportProgress();
  EXPECT_EQ(LastPercent, 7);
}

#ifndef _WIN32
// The key source and message pump hooks only exist on the POSIX back end.
int keyPolls = 0;
bool keyDown = false;
bool CountingKeySource(std::uint16_t key) {
  ++keyPolls;
  return key == EscapeKey && keyDown;
}
int pumps = 0;
void CountingPump() { ++pumps; }

TEST(EngineProgress, KeyIsPolledOnlyWhenThePercentageChanges) {
  plat::SetKeySource(CountingKeySource);
  keyPolls = 0;
  keyDown = true;
  CompSize = 1000;
  CompRead = 500;
  LastPercent = 0;
  UserAborted = false;
  AbortKey = EscapeKey;
  ReportProgress();
  EXPECT_EQ(keyPolls, 1);
  EXPECT_TRUE(UserAborted);
  keyDown = false;
  ReportProgress();  // still 50 %
  EXPECT_EQ(keyPolls, 1);
  EXPECT_TRUE(UserAborted);
  CompRead = 600;
  ReportProgress();  // each poll stores the key's current state
  EXPECT_EQ(keyPolls, 2);
  EXPECT_FALSE(UserAborted);
  AbortKey = 0;
  keyDown = true;
  CompRead = 700;
  ReportProgress();
  EXPECT_EQ(keyPolls, 2);
  EXPECT_FALSE(UserAborted);
  plat::SetKeySource(nullptr);
}

TEST(EnginePump, RecordsTheTickAndDispatches) {
  plat::SetMessagePump(CountingPump);
  pumps = 0;
  LastPumpTick = 0;  // no pump yet
  const std::uint32_t before = plat::TickCount();
  PumpMessages();
  const std::uint32_t after = plat::TickCount();
  EXPECT_EQ(pumps, 1);
  EXPECT_LE(LastPumpTick - before, after - before);
  plat::SetMessagePump(nullptr);
}

// Within the tick of the latest pump a pump has nothing to do; only a tick that did not move during the call
// shows it, so the check is repeated until one such call was seen.
TEST(EnginePump, DispatchesAtMostOncePerTick) {
  plat::SetMessagePump(CountingPump);
  bool seen = false;
  for (int attempt = 0; attempt < 1000 && !seen; ++attempt) {
    const std::uint32_t tick = plat::TickCount();
    LastPumpTick = tick;
    pumps = 0;
    PumpMessages();
    if (plat::TickCount() != tick) continue;
    seen = true;
    EXPECT_EQ(pumps, 0);
    EXPECT_EQ(LastPumpTick, tick);
  }
  EXPECT_TRUE(seen);
  LastPumpTick = plat::TickCount() - 1;
  PumpMessages();
  EXPECT_EQ(pumps, 1);  // a tick later it dispatches again
  plat::SetMessagePump(nullptr);
}
#endif

}  // namespace
