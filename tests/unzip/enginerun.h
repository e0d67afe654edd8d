// Test helper: runs one decompressor of the engine on a byte stream, with the state UnzipEntry would prepare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine.h"
#include "testutil.h"
#include "unzip.h"

namespace enginetest {

struct Run {
  std::int32_t result = -1;
  std::vector<std::uint8_t> output;  // everything the decompressor handed to FlushSlide
  std::uint32_t crc = 0;             // CRC-32 of that output
};

// input is the archive content from the entry's data on (bytes after the stream may follow); compSize is what
// the local header would give (NoSizeMarker for an entry whose sizes follow its data).
template <typename Decoder>
Run RunDecoder(Decoder decode, const std::vector<std::uint8_t>& input, std::int64_t compSize) {
  testutil::TempDir dir;
  testutil::WriteBytes(dir.Path() / "in.bin", input);
  std::vector<std::uint8_t> window(SlideSize, 0);
  Slide = window.data();
  ArchiveFile = plat::OpenRead(dir.Name() + "in.bin");
  OutFile = plat::CreateTruncate(dir.Name() + "out.bin");
  EXPECT_NE(ArchiveFile, plat::NoFile);
  EXPECT_NE(OutFile, plat::NoFile);
  CompSize = compSize;
  UncompSize = compSize;
  CompRead = 0;
  EntryFlags = 0;
  InputExhausted = false;
  UserAborted = false;
  LastPercent = 0;
  CrcValue = 0xFFFFFFFF;
  Run run;
  run.result = decode();
  run.crc = ~CrcValue;
  plat::CloseFile(ArchiveFile);
  plat::CloseFile(OutFile);
  ArchiveFile = OutFile = plat::NoFile;
  Slide = nullptr;
  run.output = testutil::ReadBytes(dir.Path() / "out.bin");
  return run;
}

}  // namespace enginetest
