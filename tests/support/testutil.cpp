// Test helpers shared by the test programs: temporary folders, whole-file I/O, fixtures, external commands.
#include "testutil.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform.h"
#include "treelist.h"

namespace testutil {

namespace fs = std::filesystem;

// Draws a new name for each of up to 100 attempts and keeps the first folder it manages to create.
// The static counter differs between all objects of the process, so names stay distinct even if
// the random part repeats.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() /
                     ("nubilon-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // False also when the folder already exists, so path_ is only set to a folder made here and
    // the destructor cannot delete someone else's.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files (attribute tests) must become writable again before they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Runs before the increment descends, so a folder without owner rights is opened up in time to
    // be walked.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Name() const {
  std::string name = plat::FromNativePath(path_.string());
  if (name.empty() || name.back() != '\\') name += '\\';
  return name;
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& file, const std::vector<std::uint8_t>& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// The walk order is unspecified, hence the sort. A folder a holding b.txt gives "a/", "a/b.txt".
std::vector<std::string> ListTree(const fs::path& root) {
  const TreeListing listing = ListFilesAndFolders(root);
  std::vector<std::string> out;
  for (const fs::path& file : listing.files) out.push_back(file.generic_string());
  for (const fs::path& folder : listing.folders) out.push_back(folder.generic_string() + '/');
  std::sort(out.begin(), out.end());
  return out;
}

fs::path FixturesDir() {
  const char* env = std::getenv("NUBILON_FIXTURES_DIR");
  // A variable that is set but empty counts as unset, and the compiled-in folder is used.
  fs::path dir = env && *env ? fs::path(env) : fs::path(NUBILON_FIXTURES_DIR);
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

int RunCommand(const std::string& command, std::string* output) {
#ifdef _WIN32
  (void)command;
  (void)output;
  return -1;
#else
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  std::size_t n;
  // The pipe is drained even without output, so the command can finish writing before pclose waits
  // for it.
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    if (output) output->append(buf, n);
  }
  int status = pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, which no real status (0 to 255)
  // can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool HaveTool(const std::string& tool) {
#ifdef _WIN32
  (void)tool;
  return false;
#else
  return RunCommand("command -v " + tool + " >/dev/null 2>&1") == 0;
#endif
}

}  // namespace testutil
