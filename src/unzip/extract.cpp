// The extraction driver: one entry into one file (UnzipEntry), a whole archive with its messages (UnzipArchive).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "extract.h"
#include "pathutil.h"
#include "platform.h"
#include "strutil.h"
#include "unzip.h"
#include "zipdir.h"

const char* const MethodNames[9] = {"stored",    "shrunk",    "reduced 1", "reduced 2", "reduced 3",
                                    "reduced 4", "imploded",  "tokenized", "deflated"};

namespace {

constexpr std::size_t MaxPath = 259;
constexpr std::uint32_t StaleBusyMs = 30000;
// Above this many bytes a new file is written under a temporary name (see OpenOutput). The rename and its
// look-ups cost up to a tenth of the extraction of a stored file of this size (measured on tmpfs), nothing
// measurable from 1 MB or for compressed files, nor for an update of a few hundred files of all sizes.
constexpr std::int64_t LargeEntry = 256 * 1024;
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

// A name for an entry's file while it is written: "~nz" and four hex digits, in the entry's own folder so that
// the final rename stays on one volume.
std::string TemporaryName(const std::string& folder) {
  static std::uint32_t counter = 0;
  char part[16];
  std::snprintf(part, sizeof part, "~nz%04X.tmp", (plat::TickCount() + counter++) & 0xFFFF);
  return folder + part;
}

bool IsTemporaryName(const std::string& name) {
  if (name.size() != 11 || name.compare(0, 3, "~nz") != 0 || name.compare(7, 4, ".tmp") != 0) return false;
  for (std::size_t i = 3; i < 7; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The folders whose leftover temporary files the running archive has already removed (null: no archive runs).
std::set<std::string>* sweptFolders = nullptr;

// A run that was killed leaves its temporary file behind. The first entry an archive writes into a folder removes
// those of that folder: files of exactly this program's pattern, nothing else.
void SweepTemporaries(const std::string& folder) {
  if (!sweptFolders || !sweptFolders->insert(folder).second) return;
  for (const std::string& name : plat::FindFiles(folder, "~nz*.tmp")) {
    if (IsTemporaryName(name)) plat::RemoveFile(folder + name);
  }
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
  plat::OwnedFile ownArchive;  // the archive when this entry opened it itself (not when the archive run lent it)
  std::string target;     // the final name
  std::string written;    // the file being written (the target, or a temporary beside an existing target)
  bool outputMade = false;
  bool folderEntry = false;
  bool runningProgram = false;  // the target is the file of the program that runs this extraction
  OwnedBuffer window;           // Slide, while this entry runs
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

// The output-file step, in two halves around the decompressor: OpenOutput makes the file the entry is written
// to, CommitOutput gives it the entry's name. An existing file is written anew under a temporary name beside it
// and replaced only once the new one is complete and checked, in one rename: a failed entry, or a run killed
// meanwhile, leaves it as it was. A large entry (or one of unknown size) goes the same way when its name is new,
// so that a kill in the middle of it leaves no half file under the name (the temporary goes at the next
// extraction into the folder). A small new one is made under its own name in one step, which also tells whether
// the name exists: a rename per file would cost many small files about a third more time, and a small file is
// written in moments.
std::int32_t OpenOutput(EntryState& s, const char* outName, std::uint16_t attr, std::int64_t outLimit) {
  if (std::strlen(outName) > MaxPath) return UzWriteError;
  s.target = outName;
  if ((attr & FolderAttr) && !s.target.empty() && s.target.back() != '\\') s.target += '\\';
  if (!s.target.empty() && s.target.back() == '\\') {
    CreateFolderPath(s.target);
    s.folderEntry = true;
    return UzOk;
  }
  const std::size_t slash = s.target.rfind('\\');
  const std::string folder = slash == std::string::npos ? std::string() : s.target.substr(0, slash + 1);
  SweepTemporaries(folder);
  int error = plat::ErrorNone;
  s.written = s.target;
  if (outLimit < 0 || outLimit > LargeEntry) {
    const std::string temporary = TemporaryName(folder);
    // Where the temporary name would be too long, the file is made under its own name, as it can be at all.
    if (temporary.size() <= MaxPath) s.written = temporary;
  }
  OutFile = plat::CreateNew(s.written, &error);
  if (OutFile == plat::NoFile && error == plat::ErrorPathNotFound) {
    CreateFolderPath(s.target);
    OutFile = plat::CreateNew(s.written, &error);
  }
  for (int attempt = 0; OutFile == plat::NoFile && error == plat::ErrorAlreadyExists && attempt < 64; ++attempt) {
    // The name exists (or a temporary name just tried does): the new version goes beside it.
    s.written = TemporaryName(folder);
    if (s.written.size() > MaxPath) break;
    OutFile = plat::CreateNew(s.written, &error);
  }
  if (OutFile != plat::NoFile) {
    s.outputMade = true;
    return UzOk;
  }
  if (error == plat::ErrorDiskFull) DiskFull = true;
  return UzWriteError;
}

std::int32_t CommitOutput(EntryState& s, const char* archiveName) {
  if (s.written == s.target || plat::RenameNoReplace(s.written, s.target)) return UzOk;
  // The name exists. The archive being extracted is never replaced (an entry named like it, unpacked into its
  // folder, would take the rest of the archive with it), and a file that can't be replaced (read-only, locked)
  // stays as it is.
  if (plat::SameFile(s.target, archiveName)) return UzWriteError;
  s.runningProgram = IsRunningProgram(s.target);
  return ReplaceTarget(s) ? UzOk : UzWriteError;
}

std::int32_t Finish(EntryState& s, std::int32_t result) {
  ArchiveFile = plat::NoFile;
  s.ownArchive.Reset();
  plat::CloseFile(OutFile);
  OutFile = plat::NoFile;
  if (s.outputMade && result != UzOk) plat::RemoveFile(s.written);
  s.window.reset();
  Slide = nullptr;
  EngineBusy = false;
  return result;
}

// Where each entry's data must end, from the local header offsets of the whole directory (read once ahead of
// the loop, 8 bytes per entry): at the next local header above the entry's own, or at the directory. The first
// entry that names a local header claims it; a later entry naming the same header is given a limit at the header
// itself, which any entry reaches past. So no two entries share data, and a few bytes of directory can't make the
// same compressed data extract again and again.
class DataLimits {
 public:
  explicit DataLimits(const std::string& archiveName) {
    ZipEntryInfo info;
    for (std::int32_t r = ZipFindFirst(archiveName.c_str(), info); r == 0; r = ZipFindNext(info)) {
      offsets_.push_back(info.LocalHeaderOffset);
    }
    ZipFindClose(info);
    std::sort(offsets_.begin(), offsets_.end());
    claimed_.assign(offsets_.size(), false);
  }
  // -1 for an offset the first reading did not see (the archive changed meanwhile): not checked.
  std::int64_t For(std::int64_t offset, std::int64_t dirOffset) {
    const auto at = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
    if (at == offsets_.end() || *at != offset) return -1;
    const std::size_t index = static_cast<std::size_t>(at - offsets_.begin());
    if (claimed_[index]) return offset;
    claimed_[index] = true;
    const auto next = std::upper_bound(at, offsets_.end(), offset);
    if (next != offsets_.end()) return *next;
    return dirOffset >= offset ? dirOffset : -1;
  }

 private:
  std::vector<std::int64_t> offsets_;
  std::vector<bool> claimed_;
};

// The message for a directory that could not be read to its end; empty when it was.
std::string DirectoryMessage(ZipFindResult r) {
  if (r == ZipBadStructure) return "Error in Zip file structure!";
  if (r == ZipUnreadable) return "Error reading Zipfile!";
  return std::string();
}

ArchiveEntry EntryOf(const ZipEntryInfo& info) {
  ArchiveEntry e;
  e.name = info.Name;
  e.method = info.Method;
  e.attr = info.Attr;
  e.crc = info.Crc;
  e.dateTime = info.DateTime;
  e.packedSize = info.PackedSize;
  e.unpackedSize = info.UnpackedSize;
  return e;
}

// Shows a message of the archive loop and notes it in the report.
void ShowArchiveMessage(ArchiveReport* report, const std::string& text) {
  if (report) report->messages.push_back(text);
  plat::ShowMessageBox(text);
}

std::int32_t GuardedEntry(plat::File archive, const char* archiveName, const char* outName, std::uint16_t attr,
                          std::int64_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes);

// The archive loop shared by extraction and testing (destFolder nullptr: nothing is written).
bool RunArchive(const std::string& archiveName, const std::string* destFolder, EntryObserver observer,
                ArchiveReport* report) {
  bool result = true;
  if (!IsZipFile(archiveName.c_str())) return true;
  DataLimits limits(archiveName);
  // The archive is opened once for the whole run and lent to every entry: opening a file is a round trip to the
  // system each time (under Wine three of them), which on an archive of small entries cost more than testing
  // them. It is closed when the run returns, on every path. Should it not open, each entry tries by itself and
  // reports what it finds.
  const plat::OwnedFile archive(plat::OpenRead(archiveName));
  std::set<std::string> swept;
  std::set<std::string>* const outerSwept = sweptFolders;
  if (destFolder) sweptFolders = &swept;
  ZipEntryInfo info;
  ZipFindResult found = ZipFindFirst(archiveName.c_str(), info);
  bool stopped = false;
  while (found == ZipFound) {
    std::int32_t r;
    if (LeavesFolder(info.Name)) {
      r = UzStructError;
    } else if (destFolder && info.NameUnusable) {
      r = UzWriteError;  // rather than a file under a garbled name
    } else if (destFolder && NamesDevice(info.Name)) {
      // Under Windows the data would go to the device while the entry counted as extracted.
      r = UzWriteError;
    } else {
      const ZipDirSizes sizes{info.PackedSize, info.UnpackedSize, limits.For(info.LocalHeaderOffset, info.DirOffset)};
      const std::string outName = destFolder ? *destFolder + info.Name : std::string();
      DiskFull = false;
      r = GuardedEntry(archive.Get(), archiveName.c_str(), destFolder ? outName.c_str() : nullptr, info.Attr,
                       info.LocalHeaderOffset, EscapeKey, &sizes);
    }
    if (observer) observer(EntryOf(info), r);
    if (report) ++(r == UzOk ? report->extracted : report->failed);
    if (r != UzOk) {
      result = false;
      const std::string message = EntryMessage(r, info.Method);
      if (!message.empty()) ShowArchiveMessage(report, message);
    }
    // After a full disk every further entry would fail alike, one message each: the archive stops.
    if (r == UzReadError || r == UzStructError || r == UzAborted || r == UzBusy || (r == UzWriteError && DiskFull)) {
      stopped = true;
      break;
    }
    found = ZipFindNext(info);
  }
  ZipFindClose(info);
  sweptFolders = outerSwept;
  const std::string directoryMessage = DirectoryMessage(found);
  if (stopped) ShowArchiveMessage(report, "Unzipping aborted!");
  if (!directoryMessage.empty()) ShowArchiveMessage(report, directoryMessage);
  // A directory that could not be read is a failure, never an archive extracted without a word.
  return result && directoryMessage.empty();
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

std::string ListArchive(const std::string& archiveName, ListObserver observer) {
  ZipEntryInfo info;
  ZipFindResult r = ZipFindFirst(archiveName.c_str(), info);
  for (; r == ZipFound; r = ZipFindNext(info)) observer(EntryOf(info));
  ZipFindClose(info);
  return DirectoryMessage(r);
}

bool TestArchive(const std::string& archiveName, EntryObserver observer) {
  return RunArchive(archiveName, nullptr, observer, nullptr);
}

namespace {

// One engine variable copied into or out of a snapshot; the input buffer is an array.
template <typename T>
void CopyState(T& to, const T& from) {
  to = from;
}
template <typename T, std::size_t N>
void CopyState(T (&to)[N], const T (&from)[N]) {
  std::copy(from, from + N, to);
}

// The entry state of the engine (ENGINE_ENTRY_STATE) that one running extraction holds between two pumps.
struct EngineSnapshot {
#define SNAPSHOT_FIELD(name) decltype(name) name##_;
  ENGINE_ENTRY_STATE(SNAPSHOT_FIELD)
#undef SNAPSHOT_FIELD
};

void SaveEngineState(EngineSnapshot& s) {
#define SAVE_FIELD(name) CopyState(s.name##_, name);
  ENGINE_ENTRY_STATE(SAVE_FIELD)
#undef SAVE_FIELD
}

void RestoreEngineState(const EngineSnapshot& s) {
#define RESTORE_FIELD(name) CopyState(name, s.name##_);
  ENGINE_ENTRY_STATE(RESTORE_FIELD)
#undef RESTORE_FIELD
  EngineBusy = true;
}

std::int32_t ExtractEntry(plat::File archive, const char* archiveName, const char* outName, std::uint16_t attr,
                          std::int64_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes);

// UnzipEntry on the archive lent (still open after it; NoFile: the entry opens the archive by name itself).
std::int32_t GuardedEntry(plat::File archive, const char* archiveName, const char* outName, std::uint16_t attr,
                          std::int64_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes) {
  // The busy guard; a mark older than 30 s of silence from the pump is taken as left over.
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
  if (!outerRunning) return ExtractEntry(archive, archiveName, outName, attr, localHeaderOffset, abortKey, dirSizes);

  // The mark belongs to an extraction still running further up the stack, whose handler kept the pump silent
  // for 30 s. This extraction goes ahead; the other one must then find the shared state as it left it, or it
  // would go on with this one's released window and closed files.
  EngineSnapshot saved;
  SaveEngineState(saved);
  saved.UserAborted_ = abortedBefore;
  const std::int32_t result =
      ExtractEntry(archive, archiveName, outName, attr, localHeaderOffset, abortKey, dirSizes);
  RestoreEngineState(saved);
  return result;
}

}  // namespace

std::int32_t UnzipEntry(const char* archiveName, const char* outName, std::uint16_t attr,
                        std::int64_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes) {
  return GuardedEntry(plat::NoFile, archiveName, outName, attr, localHeaderOffset, abortKey, dirSizes);
}

namespace {

std::int32_t ExtractEntry(plat::File archive, const char* archiveName, const char* outName, std::uint16_t attr,
                          std::int64_t localHeaderOffset, std::uint16_t abortKey, const ZipDirSizes* dirSizes) {
  // The engine is taken and the window allocated.
  EngineBusy = true;
  DiskFull = false;
  EntryState s;
  // The window is zero-filled before a decompressor runs (damaged data may copy from bytes never written, and
  // must find zeros there). The stored copy writes every byte before it hands the window on, so it goes without.
  s.window.reset(static_cast<std::uint8_t*>(std::malloc(SlideSize)));
  Slide = s.window.get();
  if (!Slide) return Finish(s, UzWriteError);

  // The local header: its signature, the method, flags, time, CRC and sizes, and where the data start.
  // A lent archive may stand anywhere: every entry seeks to its own header.
  if (archive == plat::NoFile) {
    s.ownArchive.Reset(plat::OpenRead(archiveName));
    archive = s.ownArchive.Get();
  }
  ArchiveFile = archive;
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
  CompSize = ZipGet32(InBuffer + 18);
  UncompSize = ZipGet32(InBuffer + 22);
  const std::uint16_t nameLength = ZipGet16(InBuffer + 26);
  const std::uint16_t extraLength = ZipGet16(InBuffer + 28);
  const std::int64_t dataStart = localHeaderOffset + LocalHeaderSize + nameLength + extraLength;
  // A refill that finds no data serves the buffer's old bytes again: they must not be what earlier entries left,
  // or the outcome of a damaged entry would depend on them.
  std::memset(InBuffer + LocalHeaderSize, 0, InBufferSize - LocalHeaderSize);
  // Sizes of 4 GB and more stand in the ZIP64 extra field.
  if (CompSize == 0xFFFFFFFF || UncompSize == 0xFFFFFFFF) {
    std::vector<std::uint8_t> extra(extraLength);
    if (!plat::Seek(ArchiveFile, localHeaderOffset + LocalHeaderSize + nameLength) ||
        plat::Read(ArchiveFile, extra.data(), extraLength) != extraLength) {
      return Finish(s, UzStructError);
    }
    ZipReadZip64Extra(extra.data(), extra.size(), UncompSize == 0xFFFFFFFF ? &UncompSize : nullptr,
                      CompSize == 0xFFFFFFFF ? &CompSize : nullptr, nullptr, true);
  }

  // Sizes that follow the data. A stored entry can't be copied without its size: streaming writers leave it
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
  // The entry's output may not exceed the size it declares: in the local header, or for an entry whose sizes
  // follow its data (the local ones may be left open) in the directory.
  OutLimit = UncompSize == NoSizeMarker ? -1 : UncompSize;
  if (hasDescriptor && dirSizes) OutLimit = dirSizes->unpackedSize;
  // Data reaching into another entry's local header or data, or into the directory.
  if (dirSizes && dirSizes->dataLimit >= 0 && dataStart + dirSizes->packedSize > dirSizes->dataLimit) {
    return Finish(s, UzStructError);
  }

  // The method is judged before encryption.
  if (method >= 32 || !((SupportedMethods >> method) & 1u)) return Finish(s, UzMethodUnsupported);
  if (EntryFlags & FlagEncrypted) return Finish(s, UzEncrypted);

  // The input starts at the entry's data.
  CompRead = 0;
  if (!plat::Seek(ArchiveFile, dataStart)) return Finish(s, UzStructError);

  // The output file.
  if (outName) {
    const std::int32_t opened = OpenOutput(s, outName, attr, OutLimit);
    if (opened != UzOk || s.folderEntry) return Finish(s, opened);
  }

  // The decompressor runs on fresh input, CRC and output counts.
  InputExhausted = false;
  AbortKey = abortKey;
  PumpMessages();
  LastPercent = 0;
  CrcValue = 0xFFFFFFFF;
  OutWritten = 0;
  OutputOverrun = false;
  if (method != 0) std::memset(Slide, 0, SlideSize);
  std::int32_t result = Decompress(method);
  if (OutputOverrun) result = UzStructError;

  // The data descriptor: its signature may be left out, so the first word is the CRC unless it is the
  // signature. The descriptor may lie just past the point where the input counts as exhausted; its bytes are
  // read regardless, as they belong to the entry. Where the archive ends before them there is no CRC to trust.
  if (result == UzOk && hasDescriptor) {
    if (method != 0) {
      DumpBits(BitCount & 7);
    } else {
      ResetInput();
    }
    CompSize = NoSizeMarker;
    InputExhausted = false;
    const std::uint32_t first = ReadDescriptorWord();
    expectedCrc = first == 0x08074B50u ? ReadDescriptorWord() : first;
    if (InputExhausted) result = UzReadError;
  }

  // Both files are closed (the output with the entry's time; the archive only when the entry opened it), the CRC
  // is checked and the output takes its name and attributes.
  CrcValue = ~CrcValue;
  ArchiveFile = plat::NoFile;
  s.ownArchive.Reset();
  if (OutFile != plat::NoFile) {
    SetFileDosTime(OutFile, dateTime);
    plat::CloseFile(OutFile);
    OutFile = plat::NoFile;
  }
  if (result == UzOk && CrcValue != expectedCrc) result = UzCrcError;
  if (result == UzOk && s.outputMade) {
    result = CommitOutput(s, archiveName);
    if (result == UzOk) SetEntryAttributes(s.target, attr);
  }
  return Finish(s, result);
}

}  // namespace

std::int32_t CopyStored() {
  while (CompRead < CompSize && !UserAborted) {
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(CompSize - CompRead, SlideSize));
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

