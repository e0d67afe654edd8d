// Test helpers shared by the test programs: temporary folders, whole-file I/O, fixtures, external commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

// A fresh, empty folder below the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // The folder in the program's own name form (platform.h), with a trailing backslash.
  std::string Name() const;

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& data);
std::string ReadText(const std::filesystem::path& file);
void WriteText(const std::filesystem::path& file, const std::string& text);

// Every file and folder below root, as sorted paths relative to root with "/" between names (folders end in "/").
std::vector<std::string> ListTree(const std::filesystem::path& root);

// The folder of the external ZIP fixtures, or an empty path when it is absent (tests then GTEST_SKIP).
std::filesystem::path FixturesDir();

// Runs a shell command line (POSIX sh; under Wine, through the host is not possible: returns -1).
// Returns its exit status; stdout is appended to output when given.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Whether a host tool (zip, 7zz, python3, ...) can be run from the tests of this build.
bool HaveTool(const std::string& tool);

}  // namespace testutil
