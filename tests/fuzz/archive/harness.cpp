// Fuzz harness of UnzipArchive: an arbitrary archive extracted into a fresh folder. Nothing may appear outside
// that folder, and every file left in it must be what one entry of the archive gives when extracted on its own
// with UzOk; every folder left must lie on the path of some entry; the messages must be the engine's own.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "harness.h"
#include "messagelog.h"
#include "platform.h"
#include "scratch.h"
#include "treelist.h"
#include "unzip.h"
#include "zipdir.h"

namespace fuzz {

namespace {

namespace fs = std::filesystem;

// Case folding of the name lookup (Windows-1252 letters).
char Fold(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char>(c + 32);
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<char>(c + 16);
  if (c == 0x9F) return static_cast<char>(0xFF);
  return ch;
}

// The components a name ends up as on disk: empty and "." components vanish, case does not count (and on
// Windows trailing dots and blanks are trimmed from each component).
std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> out;
  std::string comp;
  auto flush = [&] {
#ifdef _WIN32
    while (!comp.empty() && (comp.back() == '.' || comp.back() == ' ')) comp.pop_back();
#endif
    if (!comp.empty() && comp != ".") out.push_back(comp);
    comp.clear();
  };
  for (char ch : name) {
    if (ch == '\\' || ch == '/') flush();
    else comp += Fold(ch);
  }
  flush();
  return out;
}

std::string Join(const std::vector<std::string>& comps, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n && i < comps.size(); ++i) s += (i ? "\\" : "") + comps[i];
  return s;
}

struct Entry {
  std::string name;
  std::uint16_t attr, method;
  std::int64_t offset, packed, unpacked;
};

bool KnownMessage(const std::string& text) {
  static const std::set<std::string> fixed = {
      "DLL already in use, try later or use pkunzip!", "CRC-Error!", "Write error!", "Read error!",
      "Error in Zip file structure!", "Aborted by user!", "File encrypted, skipped!", "Unzipping aborted!",
      "Error reading Zipfile!"};
  if (fixed.count(text)) return true;
  for (std::uint16_t m = 0; m <= 8; ++m) {
    if (text == std::string("Format ") + MethodNames[m] + " not supported!") return true;
  }
  return text.rfind("Unknown pack method ", 0) == 0 && text.back() == '!';
}

// The program-form name of a file below folder, relative to it.
std::string Relative(const fs::path& folder, const fs::path& rel) {
#ifndef _WIN32
  // Names on disk are UTF-8. Taken back as a name meant in UTF-8, a character Windows-1252 lacks comes back in
  // the carried form in which the directory reader gives such names, and every other name as it was written.
  std::string name;
  if (plat::NameFromUtf8(rel.generic_string(), name)) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
  }
#endif
  const std::string base = ProgramName(folder, true);
  const std::string full = ProgramName(folder / rel);
  return full.substr(std::min(base.size(), full.size()));
}

}  // namespace

std::string ArchiveHarness(const std::uint8_t* data, std::size_t size) {
  const KeepCurrentFolder keep;
  const fs::path root = HarnessFolder("archive");
  const fs::path dest = root / "dest", check = root / "check";
  fs::create_directories(dest);
  fs::create_directories(check);
  EmptyFolder(dest);
  WriteFile(root / "archive.zip", data, size);
  const std::string archiveName = ProgramName(root / "archive.zip");
  const std::string rootName = ProgramName(root, true);
  const testutil::MessageLog log;
  const int filesBefore = OpenFileCount();

  const bool ok = UnzipArchive(archiveName, ProgramName(dest, true));
  plat::EnterFolder(rootName);
  const std::vector<std::string> messages = log.Messages();

  if (EngineBusy || Slide != nullptr) return "the engine still holds its busy mark or window";
  if (filesBefore >= 0 && OpenFileCount() != filesBefore) return "a file was left open";
  for (const auto& e : fs::directory_iterator(ScratchParent())) {
    if (e.path().filename() != "scratch") return "something was made beside the destination: " + e.path().string();
  }
  for (const auto& e : fs::directory_iterator(ScratchRoot())) {
    const std::string n = e.path().filename().string();
    if (n != "archive" && n != "entry" && n != "zipdir") {
      return "something was made beside the destination: " + e.path().string();
    }
  }
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string n = e.path().filename().string();
    if (n != "archive.zip" && n != "dest" && n != "check") {
      return "something was made beside the destination: " + e.path().string();
    }
  }
  for (const std::string& m : messages) {
    if (!KnownMessage(m)) return "unknown message \"" + m + "\"";
  }
  if (!ok && messages.empty()) return "UnzipArchive failed without a message";
  if (ok && messages.size() > 1) return "UnzipArchive succeeded but showed " + std::to_string(messages.size()) + " messages";

  // The entries as the directory reader lists them.
  std::vector<Entry> entries;
  if (IsZipFile(archiveName.c_str())) {
    ZipEntryInfo info;
    for (ZipFindResult r = ZipFindFirst(archiveName.c_str(), info); r == ZipFound; r = ZipFindNext(info)) {
      entries.push_back({info.Name, info.Attr, info.Method, info.LocalHeaderOffset, info.PackedSize,
                         info.UnpackedSize});
    }
    ZipFindClose(info);
  } else if (!messages.empty()) {
    return "a file that is no archive gave a message";
  }

  const testutil::TreeListing listing = testutil::ListFilesAndFolders(dest);
  const std::vector<fs::path>& files = listing.files;
  const std::vector<fs::path>& folders = listing.folders;
  std::set<std::string> onPaths;
  for (const Entry& e : entries) {
    // The folders before the name's last backslash are made before the file is created, whatever becomes of
    // the file; a folder entry makes all of its components.
    const bool folderEntry = e.attr & 16;
    const std::size_t last = e.name.rfind('\\');
    const std::string folderPart = folderEntry ? e.name : last == std::string::npos ? "" : e.name.substr(0, last);
    const std::vector<std::string> comps = Components(folderPart);
    for (std::size_t n = 1; n <= comps.size(); ++n) onPaths.insert(Join(comps, n));
  }
  for (const fs::path& folder : folders) {
    if (!onPaths.count(Join(Components(Relative(dest, folder)), SIZE_MAX))) {
      return "folder " + Relative(dest, folder) + " lies on the path of no entry";
    }
  }

  for (const fs::path& file : files) {
    const std::string key = Join(Components(Relative(dest, file)), SIZE_MAX);
    const std::vector<std::uint8_t> content = ReadFile(dest / file);
    bool accounted = false;
    for (const Entry& e : entries) {
      if (accounted || Join(Components(e.name), SIZE_MAX) != key) continue;
      // The same folders as the destination has now: whether an entry's folders can be made may depend on
      // what entries before it made (a name with an empty component only enters an existing folder).
      EmptyFolder(check);
      for (const fs::path& folder : folders) fs::create_directories(check / folder);
      const ZipDirSizes sizes{e.packed, e.unpacked};
      const std::string outName = ProgramName(check, true) + e.name;
      const std::int32_t r = UnzipEntry(archiveName.c_str(), outName.c_str(), e.attr, e.offset, 0, &sizes);
      plat::EnterFolder(rootName);
      if (r != UzOk) continue;
      const std::vector<fs::path> checkFiles = testutil::ListFilesAndFolders(check).files;
      accounted = checkFiles.size() == 1 && ReadFile(check / checkFiles[0]) == content;
    }
    if (!accounted) return "file " + Relative(dest, file) + " was left by no entry that extracts to it with UzOk";
  }
  return "";
}

}  // namespace fuzz
