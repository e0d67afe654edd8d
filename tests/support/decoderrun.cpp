// Runs one decompressor of the engine on a hand-built stream, with the engine state the entry driver leaves.
#include "decoderrun.h"

#include <gtest/gtest.h>

#include "engine.h"
#include "testutil.h"
#include "unzip.h"
#include "zipwriter.h"

std::vector<std::uint8_t> CentralRecordStart() {
  // Twelve bytes in little-endian order: signature 0x02014B50, version made by 20, version needed
  // 10, then zero flags and method.
  return {0x50, 0x4B, 0x01, 0x02, 0x14, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00};
}

DecodeRun RunDecoder(const std::function<std::int32_t()>& decoder, const std::vector<std::uint8_t>& stream,
                     const DecodeSetup& setup) {
  DecodeRun run;
  testutil::TempDir dir;
  std::vector<std::uint8_t> archive = stream;
  archive.insert(archive.end(), setup.trailer.begin(), setup.trailer.end());
  testutil::WriteBytes(dir.Path() / "archive.bin", archive);
  // Created empty beforehand because the read-only case opens it with OpenRead instead of creating
  // it.
  testutil::WriteBytes(dir.Path() / "out.bin", {});

  ArchiveFile = plat::OpenRead(dir.Name() + "archive.bin");
  const std::string out = dir.Name() + "out.bin";
  OutFile = setup.readOnlyOutput ? plat::OpenRead(out) : plat::CreateTruncate(out);
  EXPECT_NE(ArchiveFile, plat::NoFile);
  EXPECT_NE(OutFile, plat::NoFile);
  Slide = new std::uint8_t[SlideSize]();
  // The default size leaves out the trailer: a 10-byte stream with the 12-byte default trailer
  // gives a 22-byte archive but CompSize 10.
  CompSize = setup.compSize < 0 ? static_cast<std::int64_t>(stream.size()) : setup.compSize;
  UncompSize = setup.uncompSize;
  EntryFlags = setup.flags;
  CompRead = 0;
  InputExhausted = false;
  UserAborted = setup.abortAtStart;
  AbortKey = 0;
  LastPercent = 0;
  CrcValue = 0xFFFFFFFF;

  run.result = decoder();
  // The register starts at all ones and is inverted here, so a decoder that outputs nothing yields
  // CRC 0.
  run.crc = ~CrcValue;
  run.inputExhausted = InputExhausted;

  delete[] Slide;
  Slide = nullptr;
  plat::CloseFile(ArchiveFile);
  plat::CloseFile(OutFile);
  ArchiveFile = plat::NoFile;
  OutFile = plat::NoFile;
  // These globals outlive the call, so an aborted run must not leave its flag set for the next
  // user.
  UserAborted = false;
  run.output = testutil::ReadBytes(dir.Path() / "out.bin");
  // Whatever reached the file must also have gone through the CRC, in the same order.
  if (!setup.readOnlyOutput) {
    // Skipped for read-only output, where bytes can enter the CRC without reaching the file.
    EXPECT_EQ(run.crc, ziptest::Crc32(run.output));
  }
  return run;
}
