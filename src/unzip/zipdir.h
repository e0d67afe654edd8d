// Archive directory reader: is a file a ZIP archive, and the entries of its central directory one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine.h"
#include "platform.h"

// One archive entry as the directory reader delivers it, together with the reader's buffer state.
// The record owns the directory buffer and, in paging mode, the open archive behind it: both are released at the
// end of the walk (or by ZipFindClose), and at the latest with the record.
struct ZipEntryInfo {
  OwnedBuffer Buf;                  // the directory buffer; empty once the reader has released itself
  std::uint16_t BufSize = 0;        // directory bytes held; exactly 64000 in paging mode
  std::uint16_t BufPos = 0;         // position in Buf of the next entry to parse
  std::uint16_t BufEnd = 0;         // bytes of Buf that hold data read from the archive (<= BufSize)
  plat::OwnedFile PageFile;         // paging mode: the archive, kept open behind the bytes read
  std::uint32_t DateTime = 0;       // DOS time in the low 16 bits, DOS date in the high 16 bits
  std::int64_t UnpackedSize = 0;      // sizes and offset as 64-bit values: from the ZIP64 extra field where the
  std::int64_t PackedSize = 0;        // 32-bit field holds 0xFFFFFFFF
  std::int64_t LocalHeaderOffset = 0;
  std::int64_t DirOffset = 0;         // where the central directory starts: every entry's data end before it
  std::uint32_t Crc = 0;
  char Name[260] = {};              // at most 259 characters and a NUL; every '/' replaced by '\'
  std::uint16_t Method = 0;
  std::uint16_t Attr = 0;           // DOS attribute byte when made on MS-DOS (host byte 0), otherwise 0
  std::uint16_t Flags = 0;
  bool NameUnusable = false;        // the entry gives its name in UTF-8 and this system cannot write it
};

// Size of the directory buffer in paging mode.
constexpr std::uint16_t ZipPageSize = 64000;

// True for a ZIP archive (local header signature at offset 0) or a DOS self-extracting ZIP.
// name: NUL-terminated path of at most 259 characters.
bool IsZipFile(const char* name);

// True when the data behind the DOS image of an MZ executable start with a local header signature.
// header holds the first 10 bytes of the open file; it is reused as the read buffer.
bool IsZipAfterExe(std::uint8_t* header, plat::File file);

// What ZipFindFirst and ZipFindNext report. On any result but ZipFound the reader has released itself.
enum ZipFindResult : std::int32_t {
  ZipFound = 0,  // an entry was delivered
  ZipNoMore = 1,  // no further entry
  // The archive can't be opened or read, is empty or has no end record.
  ZipUnreadable = -1,
  // The end record lies within the first 46 bytes; the directory is not where the end record, or its ZIP64 end
  // record, says; or ZipFindNext was called after the release.
  ZipBadStructure = -2,
};
ZipFindResult ZipFindFirst(const char* archiveName, ZipEntryInfo& info);
ZipFindResult ZipFindNext(ZipEntryInfo& info);
// Releases the buffer and, in paging mode, closes the archive. Harmless when already released.
void ZipFindClose(ZipEntryInfo& info);

// The ZIP64 extra field (header 0x0001) in an extra field of size bytes: each 64-bit value stands there for a
// field whose 32-bit form holds 0xFFFFFFFF, in the order uncompressed size, compressed size, local header offset.
// Takes those present into the given values (null: a field the record lacks); a value beyond MaxZipSize is cut
// to it. fixedSizes: a local header, whose field holds both sizes whenever it holds either.
void ZipReadZip64Extra(const std::uint8_t* extra, std::size_t size, std::int64_t* unpacked, std::int64_t* packed,
                       std::int64_t* offset, bool fixedSizes);
