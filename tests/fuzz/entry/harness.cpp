// Fuzz harness of the decompressors through UnzipEntry: a one-entry archive whose method, flags, sizes and CRC
// come from the input, followed by arbitrary compressed bytes.
//
// Input: method selector, flags (2 bytes), size modes, a size delta, compressed size (4), uncompressed size (4),
// CRC (4), then the entry's data. Checked for every input: a defined result, nothing held afterwards (busy mark,
// window, files), no output file unless the result is UzOk; a stored entry that gives UzOk holds exactly its
// bytes; with the zlib oracle (native builds), a deflated stream that zlib decodes gives UzOk with the same bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef NUBILON_ZLIB_ORACLE
#include <zlib.h>
#endif

#include "engine.h"
#include "harness.h"
#include "platform.h"
#include "scratch.h"
#include "treelist.h"
#include "unzip.h"
#include "zipwrite.h"

namespace fuzz {

namespace {

constexpr std::uint16_t kMethods[] = {0, 1, 2, 3, 4, 5, 6, 8, 8, 7, 12};
constexpr std::uint16_t FlagEncrypted = 1, FlagDescriptor = 8;

#ifdef NUBILON_ZLIB_ORACLE
// Raw DEFLATE through zlib, used as a black-box oracle only. True when the stream ends within data.
bool OracleInflate(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<std::uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::uint8_t buf[16384];
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc == Z_OK && out.size() < (64u << 20));
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}
#endif

}  // namespace

std::string EntryHarness(const std::uint8_t* input, std::size_t size) {
  const KeepCurrentFolder keep;
  Input in{input, size};
  const std::uint16_t method = kMethods[in.U8() % (sizeof kMethods / sizeof kMethods[0])];
  std::uint16_t flags = in.U16();
  const std::uint8_t modes = in.U8();
  const auto delta = static_cast<std::int8_t>(in.U8());
  const std::uint32_t rawComp = in.U32(), rawUncomp = in.U32();
  std::uint32_t crc = in.U32();
  const std::uint8_t* data = in.Here();
  const std::size_t dataSize = in.Left();

  std::uint32_t compSize;
  switch (modes & 3) {
    case 0: compSize = static_cast<std::uint32_t>(dataSize); break;
    case 1: compSize = static_cast<std::uint32_t>(static_cast<std::int64_t>(dataSize) + delta); break;
    case 2: compSize = rawComp; break;
    default: compSize = 0; break;
  }
  const std::uint32_t uncompSize = (modes & 4) ? rawUncomp : (rawUncomp & 0xFFFF);
  const bool folderAttr = modes & 8;
  const bool withDirSizes = modes & 16;
  const bool rightCrc = modes & 32;

  // The oracle's view of the data, where there is one.
  bool known = false;
  std::vector<std::uint8_t> expected;
  if (method == 0 && compSize <= dataSize && !(flags & FlagDescriptor)) {
    known = true;
    expected.assign(data, data + compSize);
  }
#ifdef NUBILON_ZLIB_ORACLE
  // Only with the whole stream inside CompSize (as a signed size): a shorter CompSize may rightly cut it.
  if (method == 8 && !(flags & FlagDescriptor) && compSize >= dataSize && compSize <= 0x7FFFFFFFu &&
      OracleInflate(data, dataSize, expected)) {
    known = true;
  }
  else if (method == 8) expected.clear();
#endif
  // More output than the entry declares is a damaged entry, whatever the data.
  if (known && expected.size() > uncompSize) known = false;
  if (known && rightCrc) crc = Crc32(expected.data(), expected.size());

  zipwrite::Record record;
  record.name = "e.bin";
  record.flags = flags;
  record.method = method;
  record.crc = crc;
  record.compSize = compSize;
  record.uncompSize = uncompSize;
  zipwrite::Bytes archive;
  zipwrite::LocalHeader(archive, record);
  const std::size_t dataStart = archive.size();
  archive.insert(archive.end(), data, data + dataSize);
  // The central directory follows, as in any archive: a decoder that looks a few bits ahead at the end of its
  // stream finds bytes there, not the end of the file.
  const std::size_t dirOffset = archive.size();
  zipwrite::CentralEntry(archive, record);
  zipwrite::EndRecord(archive, 1, static_cast<std::uint32_t>(archive.size() - dirOffset),
                      static_cast<std::uint32_t>(dirOffset));

  const std::filesystem::path root = HarnessFolder("entry");
  const std::filesystem::path dest = root / "dest";
  std::filesystem::create_directories(dest);
  EmptyFolder(dest);
  WriteFile(root / "entry.zip", archive.data(), archive.size());
  const std::string archiveName = ProgramName(root / "entry.zip");
  const std::string outName = ProgramName(dest, true) + "out.bin";
  const int filesBefore = OpenFileCount();

  const ZipDirSizes dirSizes{static_cast<std::int32_t>(compSize), static_cast<std::int32_t>(uncompSize)};
  const std::int32_t r = UnzipEntry(archiveName.c_str(), outName.c_str(), folderAttr ? 16 : 0, 0, 0,
                                    withDirSizes ? &dirSizes : nullptr);
  // Folder creation may have entered the destination; leave it so that it can be emptied (under Windows too).
  plat::EnterFolder(ProgramName(root, true));

  const std::string what = "method " + std::to_string(method) + " flags " + std::to_string(flags) + " CompSize " +
                           std::to_string(compSize) + " UncompSize " + std::to_string(uncompSize) + " with " +
                           std::to_string(dataSize) + " data bytes gave " + std::to_string(r);
  if (r < UzOk || r > UzEncrypted) return what + ": not a result code";
  if (EngineBusy || Slide != nullptr) return what + ": the engine still holds its busy mark or window";
  if (filesBefore >= 0 && OpenFileCount() != filesBefore) return what + ": a file was left open";
  const bool outExists = std::filesystem::exists(dest / "out.bin");
  if (r != UzOk) {
    if (outExists) return what + ": an output file was left for a failed entry";
    const std::vector<std::filesystem::path> files = testutil::ListFilesAndFolders(dest).files;
    if (!files.empty()) return what + ": a file (" + ProgramName(files[0]) + ") was left for a failed entry";
  }
  if ((flags & FlagEncrypted) && (SupportedMethods >> method & 1u) && r != UzEncrypted) {
    return what + ": an encrypted entry was not refused";
  }
  if (!(SupportedMethods >> method & 1u) && r != UzMethodUnsupported) return what + ": unknown method accepted";
  if (r == UzOk) {
    if (folderAttr) {
      if (outExists && !std::filesystem::is_directory(dest / "out.bin")) return what + ": a folder entry made a file";
      return "";
    }
    if (!outExists) return what + ": no output file";
    const std::vector<std::uint8_t> got = ReadFile(dest / "out.bin");
    if (!(flags & FlagDescriptor) && Crc32(got.data(), got.size()) != crc) {
      return what + ": the file left does not have the entry's CRC";
    }
    if (method == 0 && !(flags & FlagDescriptor) && compSize > archive.size() - dataStart) {
      return what + ": a stored entry with its data cut short gave UzOk";
    }
    if (known && got != expected) {
      return what + ": " + std::to_string(got.size()) + " bytes written, " + std::to_string(expected.size()) +
             " expected";
    }
  } else if (known && rightCrc && !(flags & FlagEncrypted)) {
    // Sound data with its right CRC: nothing about it may fail.
    return what + ": refused data that the oracle decodes (" + std::to_string(expected.size()) + " bytes)";
  }
  return "";
}

}  // namespace fuzz
