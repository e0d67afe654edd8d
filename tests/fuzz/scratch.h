// Per-process scratch space of the fuzz harnesses: one temporary folder, reused by every input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

// The process's scratch folder (created on first use, removed at exit). It lies inside a private parent folder
// that holds nothing else, so that anything written beside the scratch folder can be seen. Each harness works
// in its own sub-folder of it (HarnessFolder), created on demand.
const std::filesystem::path& ScratchRoot();
const std::filesystem::path& ScratchParent();
std::filesystem::path HarnessFolder(const char* harness);

// The program's name form (platform.h) of a native path; a folder keeps a trailing backslash when asked.
std::string ProgramName(const std::filesystem::path& path, bool folder = false);

void WriteFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& file);
// Removes everything inside folder (made writable first), leaving the folder itself.
void EmptyFolder(const std::filesystem::path& folder);

// Number of files below the scratch folder that the process holds open, or -1 where that cannot be counted.
// (Descriptors the back end keeps for itself, such as a folder watch, do not count.)
int OpenFileCount();

// Standard CRC-32 of a byte range, computed independently of the engine.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

// Folder creation during extraction enters the folders it makes; this puts the process's current folder back
// where it was (the fuzzer reads its inputs by relative names).
class KeepCurrentFolder {
 public:
  KeepCurrentFolder();
  ~KeepCurrentFolder();
  KeepCurrentFolder(const KeepCurrentFolder&) = delete;
  KeepCurrentFolder& operator=(const KeepCurrentFolder&) = delete;

 private:
  std::string saved_;
};

// Little-endian readers over the input that yield 0 past its end.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t U8() { return pos < size ? data[pos++] : 0; }
  // Low part first. Each read is its own statement: the operands of | (and a call's arguments) may be evaluated
  // in either order, and GCC and clang differ there, so one input would mean two things.
  std::uint16_t U16() {
    const std::uint8_t low = U8();
    return static_cast<std::uint16_t>(low | (U8() << 8));
  }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | (static_cast<std::uint32_t>(U16()) << 16);
  }
  std::size_t Left() const { return pos < size ? size - pos : 0; }
  const std::uint8_t* Here() const { return data + (pos < size ? pos : size); }
};

}  // namespace fuzz
