// Public interface of the ZIP extraction engine: result codes, methods, and whole-archive / single-entry extraction.
//
// The engine keeps its working state in process-wide variables (engine.h) and extracts one entry at a time on the
// thread of the program's window. While it works it dispatches pending window messages at every input refill, so
// a handler may try to start a second extraction: the busy guard refuses that with UzBusy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Engine result codes. Every decompressor returns one of them; UnzipArchive maps each to its message.
enum : std::int32_t {
  UzBusy = -1,
  UzOk = 0,
  UzCrcError = 1,
  UzWriteError = 2,
  UzReadError = 3,
  UzStructError = 4,
  UzAborted = 5,
  UzMethodUnsupported = 6,
  UzEncrypted = 7,
};

// Bit n set for each compression method n that the engine handles: 0-6 and 8.
constexpr std::uint32_t SupportedMethods = 0x17F;

// Names of methods 0 to 8, as the messages show them.
extern const char* const MethodNames[9];

// Put into CompSize and UncompSize for an entry whose sizes follow its data. Sizes are 64-bit, so the marker lies
// above every size the directory reader delivers (MaxZipSize), where no real entry can be mistaken for it.
constexpr std::int64_t NoSizeMarker = std::int64_t{1} << 56;
// The largest size or offset the directory reader and the local header deliver; larger values, which no file
// can have, are cut to it (so that no size arithmetic can overflow).
constexpr std::int64_t MaxZipSize = NoSizeMarker - 1;

// Virtual-key code of Esc, the abort key UnzipArchive passes.
constexpr std::uint16_t EscapeKey = 27;

// Whether the file is a ZIP archive as UnzipArchive judges it before it reads anything (a local header at its
// start, or behind a DOS executable's image).
bool IsZipArchive(const std::string& fileName);

// Unpacks every entry of the archive into DestFolder (which ends with a backslash; each entry name is appended
// to it unchanged). Each failed entry is reported in a modal message box, and one more box follows when the loop
// was stopped or the directory could not be read. Returns false if at least one entry failed, otherwise true
// (also when the file is no ZIP archive at all, or the directory reader failed before the first entry).
// report, when given, is told how many entries were extracted and how many failed, and every message shown, in
// order (for the update run's log).
struct ArchiveReport {
  int extracted = 0;
  int failed = 0;
  std::vector<std::string> messages;
};
bool UnzipArchive(const std::string& archiveName, const std::string& destFolder, ArchiveReport* report = nullptr);

// The file of the program that runs the extraction (the updater sets it at start-up; empty, the default: none).
// An entry whose output file is this one replaces it as a running program's file can be replaced: the new file is
// written completely beside it, the running file is moved aside to MovedAsideName of its name (an older file of
// that name is replaced), and the new file takes the name; should that fail, the old file moves back.
void SetRunningProgram(const std::string& fileName);

// Unpacks one entry, whose local header lies at localHeaderOffset, into OutName (absolute). Attr is the
// entry's DOS attribute byte from the directory; abortKey the virtual key polled during extraction (0: none).
// dirSizes, when not null, carries what the central directory says of the entry: its compressed and uncompressed
// sizes (used where the local header leaves them open, as streaming writers do, and as the bound of the output of
// an entry with a data descriptor) and dataLimit, the offset its data must end at or before (the next entry's
// local header or the directory; -1: unchecked). An entry whose data would reach past it overlaps another
// entry's and gives UzStructError. Returns an engine result code.
// A failed entry never leaves a file under OutName and never harms an existing file of that name: an existing
// file is replaced in one step only by a complete entry with a matching CRC.
// outName nullptr tests the entry: it is decompressed and its CRC checked, and nothing is written.
struct ZipDirSizes {
  std::int64_t packedSize;
  std::int64_t unpackedSize;
  std::int64_t dataLimit = -1;
};
std::int32_t UnzipEntry(const char* archiveName, const char* outName, std::uint16_t attr,
                        std::int64_t localHeaderOffset, std::uint16_t abortKey,
                        const ZipDirSizes* dirSizes = nullptr);

// One entry of an archive's central directory, as a listing shows it.
struct ArchiveEntry {
  std::string name;  // as it is extracted: at most 259 characters, every '/' replaced by '\'
  std::uint16_t method = 0;
  std::uint16_t attr = 0;      // DOS attribute byte when made on MS-DOS, otherwise 0
  std::uint32_t crc = 0;
  std::uint32_t dateTime = 0;  // DOS time in the low 16 bits, DOS date in the high 16 bits
  std::int64_t packedSize = 0;
  std::int64_t unpackedSize = 0;
};

// Tells observer of every entry of the archive's central directory, in order, and shows nothing. Returns the
// message UnzipArchive shows for a directory that cannot be read to its end, empty when it was read whole.
using ListObserver = void (*)(const ArchiveEntry& entry);
std::string ListArchive(const std::string& archiveName, ListObserver observer);

// As UnzipArchive, but every entry is only decompressed and checked (see UnzipEntry with no outName); the same
// messages are shown. observer, when given, is told each entry's result.
using EntryObserver = void (*)(const ArchiveEntry& entry, std::int32_t result);
bool TestArchive(const std::string& archiveName, EntryObserver observer = nullptr);

// The message UnzipArchive shows for an entry result (method is the entry's method number, used for
// UzMethodUnsupported); empty for UzOk.
std::string EntryMessage(std::int32_t result, std::uint16_t method);
