// The extraction driver: one entry into one file (UnzipEntry), a whole archive with its messages (UnzipArchive).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine.h"
#include "extract.h"
#include "pathutil.h"
#include "strutil.h"
#include "pathutil.h"
#include "platform.h"
#include "unzip.h"
#include "zipdir.h"

const char* const MethodNames[9] = {"stored",    "shrunk",    "reduced 1", "reduced 2", "reduced 3",
                                    "reduced 4", "imploded",  "tokenized", "deflated"};

namespace {

constexpr std::size_t MaxPath = 259;
constexpr std::uint32_t StaleBusyMs = 30000;
constexpr std::int32_t LocalHeaderSize = 30;
constexpr std::uint16_t FolderAttr = 16;
constexpr std::uint16_t FlagEncrypted = 1;
constexpr std::uint16_t FlagDescriptor = 8;

char* tokenPlace = nullptr;  // NextToken's saved place

// Four bytes from the bit reader, least significant first.
std::uint32_t ReadDescriptorWord() {
  NeedBits(16);
  std::uint32_t low = BitBuffer & MaskBits[16];
  DumpBits(16);
  NeedBits(16);
  std::uint32_t high = BitBuffer & MaskBits[16];
  DumpBits(16);
  return low | (high << 16);
}

// A name for the new version of an existing file, in the same folder so that the final rename stays on one
// volume; nothing that exists is chosen. Empty when no such name fits the path limit.
std::string TemporaryName(const std::string& target) {
  static std::uint32_t counter = 0;
  const std::size_t slash = target.rfind('\\');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    char part[16];
    std::snprintf(part, sizeof part, "~nz%04X.tmp", (plat::TickCount() + counter++) & 0xFFFF);
    std::string name = folder + part;
    if (name.size() > MaxPath) return std::string();
    if (!plat::FileExists(name) && !plat::FolderExists(name)) return name;
  }
  return std::string();
}

std::int32_t Decompress(std::uint16_t method) {
  switch (method) {
    case 0:
      return CopyStored();
    case 1:
      return Unshrink();
    case 2:
    case 3:
    case 4:
    case 5:
      return Unreduce(method);
    case 6:
      return Explode();
    case 8:
      return Inflate();
    default:
      return UzMethodUnsupported;
  }
}

// Everything UnzipEntry holds for one entry, released on every path by Finish.
struct EntryState {
  std::string target;     // the final name
  std::string written;    // the file being written (the target, or a temporary beside an existing target)
  bool outputMade = false;
  bool runningProgram = false;  // the target is the file of the program that runs this extraction
};

std::string RunningProgram;  // see SetRunningProgram

bool IsRunningProgram(const std::string& target) {
  return !RunningProgram.empty() && LowerStr(target) == LowerStr(RunningProgram);
}

// The complete new file takes the target's name in one step. A running program's file can't be replaced while it
// runs (Windows refuses, and a program that runs on must keep its file), but it can be renamed: it moves aside in
// its folder, and comes back should the new file not take its name.
bool ReplaceTarget(const EntryState& s) {
  if (!s.runningProgram) return plat::RenameReplace(s.written, s.target);
  const std::string aside = MovedAsideName(s.target);
  plat::CopyAccessMode(s.target, s.written);
  if (!plat::RenameReplace(s.target, aside)) return false;
  if (plat::RenameNoReplace(s.written, s.target)) return true;
  plat::RenameNoReplace(aside, s.target);
  return false;
}

std::int32_t Finish(EntryState& s, std::int32_t result) {
  plat::CloseFile(ArchiveFile);
  ArchiveFile = plat::NoFile;
  plat::CloseFile(OutFile);
  OutFile = plat::NoFile;
  if (s.outputMade && result != UzOk) plat::RemoveFile(s.written);
  std::free(Slide);
  Slide = nullptr;
  EngineBusy = false;
  return result;
}

// Shows a message of the archive loop and notes it in the report.
void ShowArchiveMessage(ArchiveReport* report, const std::string& text) {
  if (report) report->messages.push_back(text);
  plat::ShowMessageBox(text);
}

// The archive loop shared by extraction and testing (destFolder nullptr: nothing is written).
bool RunArchive(const std::string& archiveName, const std::string* destFolder, EntryObserver observer,
                ArchiveReport* report) {
  bool result = true;
  if (!IsZipFile(archiveName.c_str())) return true;
  ZipEntryInfo info;
  std::int32_t r = ZipFindFirst(archiveName.c_str(), info);
  while (r == 0) {
    if (LeavesFolder(info.Name)) {
      r = UzStructError;
    } else {
      const ZipDirSizes sizes{info.PackedSize, info.UnpackedSize};
      const std::string outName = destFolder ? *destFolder + info.Name : std::string();
      r = UnzipEntry(archiveName.c_str(), destFolder ? outName.c_str() : nullptr, info.Attr, info.LocalHeaderOffset,
                     EscapeKey, &sizes);
    }
    if (observer) observer(info, r);
    if (report) ++(r == UzOk ? report->extracted : report->failed);
    if (r != UzOk) {
      result = false;
      const std::string message = EntryMessage(r, info.Method);
      if (!message.empty()) ShowArchiveMessage(report, message);
    }
    if (r == UzReadError || r == UzStructError || r == UzAborted || r == UzBusy) {
      r = -100;
      break;
    }
    r = ZipFindNext(info);
  }
  ZipFindClose(info);
  if (r == -100) ShowArchiveMessage(report, "Unzipping aborted!");
  if (r == -2) ShowArchiveMessage(report, "Error in Zip file structure!");
  if (r == -1) ShowArchiveMessage(report, "Error reading Zipfile!");
  return result;
}

}  // namespace

std::string EntryMessage(std::int32_t result, std::uint16_t method) {
  switch (result) {
    case UzOk:
      return std::string();
    case UzBusy:
      return "DLL already in use, try later or use pkunzip!";
    case UzCrcError:
      return "CRC-Error!";
    case UzWriteError:
      return "Write error!";
    case UzReadError:
      return "Read error!";
    case UzStructError:
      return "Error in Zip file structure!";
    case UzAborted:
      return "Aborted by user!";
    case UzMethodUnsupported:
      if (method <= 8) return std::string("Format ") + MethodNames[method] + " not supported!";
      return "Unknown pack method " + std::to_string(method) + "!";
    case UzEncrypted:
      return "File encrypted, skipped!";
    default:
      return std::string();
  }
}

void SetRunningProgram(const std::string& fileName) { RunningProgram = fileName; }

bool IsZipArchive(const std::string& fileName) { return IsZipFile(fileName.c_str()); }

bool UnzipArchive(const std::string& archiveName, const std::string& destFolder, ArchiveReport* report) {
  return RunArchive(archiveName, &destFolder, nullptr, report);
}

bool TestArchive(const std::string& archiveName, EntryObserver observer) {
  return RunArchive(archiveName, nullptr, observer, nullptr);
}

namespace {

// The shared engine state that one running extraction holds between two pumps.
struct EngineSnapshot {
  std::uint8_t* slide;
  std::uint16_t slidePos;
  std::uint8_t inBuffer[InBufferSize];
  std::int16_t inPos;
  std::int32_t inLast;
  std::uint32_t bitBuffer;
  std::uint8_t bitCount;
  std::int32_t compSize, compRead, uncompSize;
  std::uint16_t entryFlags;
  std::uint32_t crcValue;
  bool inputExhausted, userAborted;
  std::uint16_t abortKey, lastPercent;
  plat::File archiveFile, outFile;
};

void SaveEngineState(EngineSnapshot& s) {
  s.slide = Slide;
  s.slidePos = SlidePos;
  std::memcpy(s.inBuffer, InBuffer, sizeof s.inBuffer);
  s.inPos = InPos;
  s.inLast = InLast;
  s.bitBuffer = BitBuffer;
  s.bitCount = BitCount;
  s.compSize = CompSize;
  s.compRead = CompRead;
  s.uncompSize = UncompSize;
  s.entryFlags = EntryFlags;
  s.crcValue = CrcValue;
  s.inputExhausted = InputExhausted;
  s.userAborted = UserAborted;
  s.abortKey = AbortKey;
  s.lastPercent = LastPercent;
  s.archiveFile = ArchiveFile;
  s.outFile = OutFile;
}

void RestoreEngineState(const EngineSnapshot& s) {
  Slide = s.slide;
  SlidePos = s.slidePos;
  std::memcpy(InBuffer, s.inBuffer, sizeof s.inBuffer);
  InPos = s.inPos;
  InLast = s.inLast;
  BitBuffer = s.bitBuffer;
  BitCount = s.bitCount;
  CompSize = s.compSize;
  CompRead = s.compRead;
  UncompSize = s.uncompSize;
  EntryFlags = s.entryFlags;
  CrcValue = s.crcValue;
  InputExhausted = s.inputExhausted;
  UserAborted = s.userAborted;
  AbortKey = s.abortKey;
  LastPercent = s.lastPercent;
  ArchiveFile = s.archiveFile;
  OutFile = s.outFile;
  EngineBusy = true;
}

std::int32_t ExtractEntry(const char* archiveName, const char* outName, std::uint16_t attr,
                          std::int32_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes);

}  // namespace

std::int32_t UnzipEntry(const char* archiveName, const char* outName, std::uint16_t attr,
                        std::int32_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes) {
  // 1, 2. The busy guard; a mark older than 30 s of silence from the pump is taken as left over.
  const bool abortedBefore = UserAborted;
  UserAborted = false;
  bool outerRunning = false;
  if (EngineBusy) {
    const std::uint32_t now = plat::TickCount();
    const std::uint32_t ahead = now - LastPumpTick;
    const std::uint32_t behind = LastPumpTick - now;
    if (LastPumpTick != 0 && ahead > StaleBusyMs && behind > StaleBusyMs) {
      EngineBusy = false;
      outerRunning = Slide != nullptr;
    } else {
      return UzBusy;
    }
  }
  if (!outerRunning) return ExtractEntry(archiveName, outName, attr, localHeaderOffset, abortKey, dirSizes);

  // The mark belongs to an extraction still running further up the stack, whose handler kept the pump silent
  // for 30 s. This extraction goes ahead; the other one must then find the shared state as it left it, or it
  // would go on with this one's released window and closed files.
  EngineSnapshot saved;
  SaveEngineState(saved);
  saved.userAborted = abortedBefore;
  const std::int32_t result = ExtractEntry(archiveName, outName, attr, localHeaderOffset, abortKey, dirSizes);
  RestoreEngineState(saved);
  return result;
}

namespace {

std::int32_t ExtractEntry(const char* archiveName, const char* outName, std::uint16_t attr,
                          std::int32_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes) {
  // 3.
  EngineBusy = true;
  EntryState s;
  // The window is zero-filled before a decompressor runs (damaged data may copy from bytes never written, and
  // must find zeros there). The stored copy writes every byte before it hands the window on, so it goes without.
  Slide = static_cast<std::uint8_t*>(std::malloc(SlideSize));
  if (!Slide) return Finish(s, UzWriteError);

  // 4 - 8. The local header.
  ArchiveFile = plat::OpenRead(archiveName);
  if (ArchiveFile == plat::NoFile) return Finish(s, UzReadError);
  if (!plat::Seek(ArchiveFile, localHeaderOffset)) return Finish(s, UzStructError);
  if (plat::Read(ArchiveFile, InBuffer, LocalHeaderSize) != LocalHeaderSize) return Finish(s, UzStructError);
  if (!(InBuffer[0] == 'P' && InBuffer[1] == 'K' && InBuffer[2] == 3 && InBuffer[3] == 4)) {
    return Finish(s, UzStructError);
  }
  EntryFlags = ZipGet16(InBuffer + 6);
  const std::uint16_t method = ZipGet16(InBuffer + 8);
  const std::uint32_t dateTime = ZipGet32(InBuffer + 10);
  std::uint32_t expectedCrc = ZipGet32(InBuffer + 14);
  CompSize = static_cast<std::int32_t>(ZipGet32(InBuffer + 18));
  UncompSize = static_cast<std::int32_t>(ZipGet32(InBuffer + 22));
  const std::int64_t dataStart = static_cast<std::int64_t>(localHeaderOffset) + LocalHeaderSize +
                                 ZipGet16(InBuffer + 26) + ZipGet16(InBuffer + 28);

  // 9. Sizes that follow the data. A stored entry can't be copied without its size: streaming writers leave it
  // open in the local header, and the central directory has it.
  const bool hasDescriptor = (EntryFlags & FlagDescriptor) != 0;
  if (hasDescriptor && CompSize == 0) {
    if (method != 0) {
      CompSize = UncompSize = NoSizeMarker;
      expectedCrc = 0;
    } else if (dirSizes) {
      CompSize = dirSizes->packedSize;
      UncompSize = dirSizes->unpackedSize;
    }
  }

  // 10, 11. The method is judged before encryption.
  if (method >= 32 || !((SupportedMethods >> method) & 1u)) return Finish(s, UzMethodUnsupported);
  if (EntryFlags & FlagEncrypted) return Finish(s, UzEncrypted);

  // 12.
  CompRead = 0;
  if (!plat::Seek(ArchiveFile, dataStart)) return Finish(s, UzStructError);

  // 13. The output file.
  if (outName) {
    if (std::strlen(outName) > MaxPath) return Finish(s, UzWriteError);
    s.target = outName;
    if ((attr & FolderAttr) && !s.target.empty() && s.target.back() != '\\') s.target += '\\';
    const bool folderEntry = !s.target.empty() && s.target.back() == '\\';
    s.written = s.target;
    int error = 0;
    // A new name is made in one step, which also tells whether the name exists.
    if (!folderEntry) OutFile = plat::CreateNew(s.written, &error);
    if (OutFile == plat::NoFile && !folderEntry && error != plat::ErrorPathNotFound && plat::FileExists(s.target)) {
      // An existing file is only replaced once the new one is complete. One that can't be written to now
      // (read-only, locked) couldn't be replaced later either; the running program's own file can't be written
      // but can be moved aside (see ReplaceTarget).
      s.runningProgram = IsRunningProgram(s.target);
      if (!s.runningProgram) {
        const plat::File probe = plat::OpenReadWrite(s.target);
        if (probe == plat::NoFile) return Finish(s, UzWriteError);
        plat::CloseFile(probe);
      }
      s.written = TemporaryName(s.target);
      if (s.written.empty()) return Finish(s, UzWriteError);
      OutFile = plat::CreateTruncate(s.written, &error);
    }
    if ((OutFile == plat::NoFile && error == plat::ErrorPathNotFound) || folderEntry) {
      CreateFolderPath(s.target);
      if (folderEntry) return Finish(s, UzOk);
      OutFile = plat::CreateTruncate(s.written);
    }
    if (OutFile == plat::NoFile) return Finish(s, UzWriteError);
    s.outputMade = true;
  }

  // 14, 15.
  InputExhausted = false;
  AbortKey = abortKey;
  PumpMessages();
  LastPercent = 0;
  CrcValue = 0xFFFFFFFF;
  if (method != 0) std::memset(Slide, 0, SlideSize);
  std::int32_t result = Decompress(method);

  // 16. The data descriptor: its signature may be left out, so the first word is the CRC unless it is the
  // signature. The descriptor may lie just past the point where the input counts as exhausted; its bytes are
  // read regardless, as they belong to the entry.
  if (result == UzOk && hasDescriptor) {
    if (method != 0) {
      DumpBits(BitCount & 7);
    } else {
      ResetInput();
    }
    CompSize = NoSizeMarker;
    const std::uint32_t first = ReadDescriptorWord();
    expectedCrc = first == 0x08074B50u ? ReadDescriptorWord() : first;
  }

  // 17 - 19.
  CrcValue = ~CrcValue;
  plat::CloseFile(ArchiveFile);
  ArchiveFile = plat::NoFile;
  if (OutFile != plat::NoFile) {
    SetFileDosTime(OutFile, dateTime);
    plat::CloseFile(OutFile);
    OutFile = plat::NoFile;
  }
  if (result == UzOk && CrcValue != expectedCrc) result = UzCrcError;
  if (result == UzOk && s.outputMade) {
    if (s.written != s.target && !ReplaceTarget(s)) result = UzWriteError;
    if (result == UzOk) SetEntryAttributes(s.target, attr);
  }
  return Finish(s, result);
}

}  // namespace

std::int32_t CopyStored() {
  // A size of 2^31 or more reads as negative: those bytes can't be copied, and an empty file is not the entry.
  if (CompSize < 0) return UzReadError;
  while (CompRead < CompSize && !UserAborted) {
    std::int32_t n = CompSize - CompRead;
    if (n > static_cast<std::int32_t>(SlideSize)) n = SlideSize;
    if (plat::Read(ArchiveFile, Slide, n) != n) return UzReadError;
    if (!FlushSlide(static_cast<std::uint16_t>(n))) return UzWriteError;
    CompRead += n;
    PumpMessages();
    ReportProgress();
  }
  return UserAborted ? UzAborted : UzOk;
}

char* NextToken(char* text, char delimiter) {
  if (text) tokenPlace = text;
  if (!tokenPlace) return nullptr;
  char* piece = tokenPlace;
  char* found = std::strchr(tokenPlace, delimiter);
  if (found) {
    *found = '\0';
    tokenPlace = found + 1;
  } else {
    tokenPlace = nullptr;
  }
  return piece;
}

int EnterFolder(const std::string& path) { return plat::EnterFolder(path); }

int MakeFolder(const std::string& path) { return plat::CreateFolder(path); }

void CreateFolderPath(const std::string& outName) {
  // Only the part before the last backslash holds folders.
  const std::size_t last = outName.rfind('\\');
  if (last == std::string::npos) return;
  std::string copy = outName.substr(0, last + 1);
  char* piece = NextToken(copy.data(), '\\');
  if (piece && piece[0] != '\0' && piece[1] == ':') {
    EnterFolder(std::string(piece) + "\\");
    piece = NextToken(nullptr, '\\');
  }
  // The piece after the last backslash of the copy is empty: the file-name part, not created.
  for (; piece && tokenPlace; piece = NextToken(nullptr, '\\')) {
    // A drive inside the path ("Z:" is that drive's current folder, wherever it is) would carry the walk out
    // of the destination; no folder name can hold a colon, so the walk ends there like at any folder that can
    // be neither entered nor made.
    if (std::strchr(piece, ':')) break;
    if (EnterFolder(piece) == 0) continue;
    if (MakeFolder(piece) != 0 || EnterFolder(piece) != 0) break;
  }
}

plat::LocalTime UnpackDosDateTime(std::uint32_t dateTime) {
  const std::uint32_t date = dateTime >> 16;
  const std::uint32_t time = dateTime & 0xFFFF;
  plat::LocalTime t{};
  t.year = static_cast<std::uint16_t>((date >> 9) + 1980);
  t.month = static_cast<std::uint16_t>((date >> 5) & 15);
  t.day = static_cast<std::uint16_t>(date & 31);
  t.hour = static_cast<std::uint16_t>(time >> 11);
  t.minute = static_cast<std::uint16_t>((time >> 5) & 63);
  t.second = static_cast<std::uint16_t>((time & 31) * 2);
  return t;
}

void SetFileDosTime(plat::File file, std::uint32_t dateTime) {
  plat::SetLastWriteTime(file, UnpackDosDateTime(dateTime));
}

void SetEntryAttributes(const std::string& name, std::uint16_t attr) { plat::SetDosAttributes(name, attr); }
