// Path and file routines of the update run: folder part, folder chains, delete, rename, starting a program.
#include "pathutil.h"

#include "platform.h"

namespace {

bool SameNameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// One component: its part before the first full stop (or a colon, which starts a stream name), without the
// blanks that end it, against the reserved names. Windows counts the superscript digits 1, 2 and 3 (bytes B9, B2,
// B3 of the code page) as digits of COM and LPT too.
bool IsDeviceComponent(const std::string& component) {
  std::string base = component.substr(0, component.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* const fixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* name : fixed) {
    if (SameNameIgnoringAsciiCase(base, name)) return true;
  }
  if (base.size() != 4) return false;
  const std::string stem = base.substr(0, 3);
  if (!SameNameIgnoringAsciiCase(stem, "com") && !SameNameIgnoringAsciiCase(stem, "lpt")) return false;
  const auto digit = static_cast<unsigned char>(base[3]);
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

}  // namespace

bool NamesDevice(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('\\', start);
    if (IsDeviceComponent(name.substr(start, end == std::string::npos ? std::string::npos : end - start))) {
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

std::string FilePathPart(const std::string& path) {
  if (path.size() < 2) return std::string();
  // An address is passed through whole.
  if (path.find("http") != std::string::npos) return path;
  bool unc = path[0] == '\\' && path[1] == '\\';
  if (!unc && path[1] != ':') return std::string();
  if (path.find('\\') == std::string::npos) {
    char drive = path[0];
    if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 32);
    return std::string(1, drive) + ":";
  }
  std::size_t dot = path.find('.');
  if (dot == std::string::npos) return path;
  // Back from the character in front of the first dot to the nearest separator; reaching the first
  // character means there is none. (0-based: the scan stops at index 0.)
  if (dot == 0) return std::string();
  std::size_t i = dot - 1;
  while (i > 0 && path[i] != ':' && path[i] != '\\') --i;
  if (i == 0) return std::string();
  return path.substr(0, i + 1);
}

void NormaliseDir(std::string& dir) {
  if (dir.size() < 2 || (dir[1] != ':' && dir[1] != '\\')) dir = plat::CurrentFolder();
  if (dir.empty() || dir.back() != '\\') dir += '\\';
}

void CreateDirChain(const std::string& path) {
  // A placeholder for a dated folder that the list never means literally.
  if (path.find("yyyymmddhh") != std::string::npos) return;
  std::string folder;
  if (path.find('.') != std::string::npos) {
    // A name with a dot is a file name: its folder ends at the last backslash (a trailing one does not count).
    std::size_t slash = path.size() >= 2 ? path.rfind('\\', path.size() - 2) : std::string::npos;
    if (slash == std::string::npos || slash == 0) return;
    folder = path.substr(0, slash);
  } else {
    folder = path + "\\";
  }
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (folder[i] == '\\') plat::CreateFolder(folder.substr(0, i));
  }
  plat::CreateFolder(folder);
}

bool IsEmptyFile(const std::string& name) {
  plat::File f = plat::OpenReadWrite(name);
  if (f == plat::NoFile) return false;
  std::int64_t length = plat::Length(f);
  plat::CloseFile(f);
  return length == 0;
}

bool EraseFile(const std::string& name) {
  plat::File f = plat::OpenRead(name);
  if (f == plat::NoFile) return false;
  plat::CloseFile(f);
  if (name.empty()) return false;
  return plat::RemoveFile(name);
}

bool RenameFileReplacing(const std::string& source, const std::string& target) {
  if (IsEmptyFile(source)) return false;
  if (SameNameIgnoringAsciiCase(source, target)) return false;
  // The old target goes only together with the rename, in one step: deleting it first would lose it whenever the
  // rename then fails (a missing or locked source). A target that cannot be opened for reading stays, as it would
  // if it were deleted on its own.
  if (plat::FileExists(target)) {
    plat::File f = plat::OpenRead(target);
    if (f == plat::NoFile) return false;
    plat::CloseFile(f);
  }
  return plat::RenameReplace(source, target);
}

bool RenameIfExists(const std::string& source, const std::string& target) {
  if (!plat::FileExists(source)) return false;
  return RenameFileReplacing(source, target);
}

bool LeavesFolder(const std::string& name) {
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    int dots = 0;
    bool onlyDotsAndBlanks = true;
    for (std::size_t i = start; i < end && onlyDotsAndBlanks; ++i) {
      if (name[i] == '.') {
        ++dots;
      } else if (name[i] != ' ') {
        onlyDotsAndBlanks = false;
      }
    }
    if (onlyDotsAndBlanks && dots >= 2) return true;
    start = end + 1;
  }
  return false;
}

std::string MovedAsideName(const std::string& program) { return program + ".old"; }

void StartProgram(const std::string& file, const std::string& parameters, const std::string& folder, int show) {
  // The texts go to the shell whole, whatever their length.
  plat::StartThroughShell(file, parameters, folder, show);
}
