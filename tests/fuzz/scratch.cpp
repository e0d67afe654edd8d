// Per-process scratch space of the fuzz harnesses: one temporary folder and file helpers.
#include "scratch.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform.h"
#include "zipwrite.h"

namespace fuzz {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path parent;
  fs::path root;
  Scratch() {
    std::random_device rd;
    // create_directory returns false without an error when the folder already exists, so parent is
    // only ever a folder this process made itself. A name that is taken leads to another attempt
    // with a fresh random number.
    for (int attempt = 0; attempt < 100 && parent.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("nubilon-fuzz-" + std::to_string(rd()) + "-" +
                                                        std::to_string(attempt));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) parent = candidate;
    }
    if (parent.empty()) std::abort();
    root = parent / "scratch";
    fs::create_directory(root);
  }
  ~Scratch() {
    // The current folder may lie inside (folder creation enters the folders it makes); leave it first.
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    // Each entry is made accessible before the iterator steps into it, so a folder without read
    // permission can still be walked. A failed permissions call does not end the loop, because
    // increment resets ec.
    for (auto it = fs::recursive_directory_iterator(parent, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(parent, ec);
  }
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

}  // namespace

const fs::path& ScratchRoot() { return TheScratch().root; }
const fs::path& ScratchParent() { return TheScratch().parent; }

fs::path HarnessFolder(const char* harness) {
  fs::path folder = ScratchRoot() / harness;
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

std::string ProgramName(const fs::path& path, bool folder) {
#ifdef _WIN32
  // The program's names are in the ANSI code page; the library's narrow paths are not.
  const std::wstring wide = path.wstring();
  // The length is passed explicitly, so n counts no terminator and is the exact size of name. An
  // empty path or a failed conversion gives 0 and leaves name empty.
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), name.data(), n, nullptr, nullptr);
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
#else
  std::string name = plat::FromNativePath(path.string());
#endif
  if (folder && (name.empty() || name.back() != '\\')) name += '\\';
  return name;
}

void WriteFile(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  // Harnesses write the same file name for every input; truncating keeps the tail of a longer
  // earlier input out of a shorter one.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::vector<std::uint8_t> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void EmptyFolder(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

int OpenFileCount() {
#ifdef __linux__
  // Links under /proc/self/fd show resolved paths, so the prefix must be canonical too. The final
  // slash keeps a sibling such as /tmp/a-10 from matching /tmp/a-1.
  static const std::string inside = fs::weakly_canonical(ScratchParent()).string() + "/";
  int count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A separate error code, since a descriptor whose link cannot be read is skipped and must not
    // end the loop that ec controls.
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.compare(0, inside.size(), inside) == 0) ++count;
  }
  // A walk that broke off reports -1 rather than a partial count.
  return ec ? -1 : count;
#else
  return -1;
#endif
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) { return zipwrite::Crc32(data, size); }

KeepCurrentFolder::KeepCurrentFolder() : saved_(plat::CurrentFolder()) {}
// Runs on every return path of a harness that holds the object, early failure reports included.
KeepCurrentFolder::~KeepCurrentFolder() { plat::EnterFolder(saved_); }

}  // namespace fuzz
