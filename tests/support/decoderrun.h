// Runs one decompressor of the engine on a hand-built stream, with the engine state set up as the entry driver
// leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct DecodeRun {
  std::int32_t result = -1000;
  std::vector<std::uint8_t> output;  // what reached the output file
  std::uint32_t crc = 0;             // CRC-32 of every byte handed to FlushSlide
  bool inputExhausted = false;
};

// The start of a central directory record, which is what follows an entry's data in a real archive.
std::vector<std::uint8_t> CentralRecordStart();

struct DecodeSetup {
  std::int64_t compSize = -1;  // -1: the stream's length
  std::int64_t uncompSize = 0;
  std::uint16_t flags = 0;
  // Bytes that follow the entry's data in the "archive": by default as in a real archive, so that decoders may
  // look a few bytes ahead without meeting the end of the file.
  std::vector<std::uint8_t> trailer = CentralRecordStart();
  bool readOnlyOutput = false;        // the output file refuses writes (a full disk)
  bool abortAtStart = false;          // the abort key was seen before the decoder began
};

// Output of an LZ77 decoder, built byte by byte: each match copies from distance back, zeros before the start.
struct ReferenceOutput {
  std::vector<std::uint8_t> bytes;
  void Literal(std::uint8_t b) { bytes.push_back(b); }
  void Match(std::size_t length, std::size_t distance) {
    for (std::size_t i = 0; i < length; ++i) {
      bytes.push_back(bytes.size() >= distance ? bytes[bytes.size() - distance] : 0);
    }
  }
};

// Writes stream (+ trailer) to a temporary archive file, runs decoder with the output into a temporary file, and
// releases everything again (Slide, both files, the temporary folder).
// A case at the edges of an LZ77 decoder's window: literalsBefore literals, then a match of length at distance.
struct WindowEdge {
  const char* what;
  std::size_t literalsBefore;
  std::size_t length;
  std::size_t distance;
};

DecodeRun RunDecoder(const std::function<std::int32_t()>& decoder, const std::vector<std::uint8_t>& stream,
                     const DecodeSetup& setup);
