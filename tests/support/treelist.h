// Test helper that lists a folder tree: every file and every folder below a root, as paths relative to it.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace testutil {

struct TreeListing {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};

// In the order of the walk; an unreadable folder ends the walk with what was listed so far.
inline TreeListing ListFilesAndFolders(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreeListing listing;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(root);
    if (it->is_directory(ec)) listing.folders.push_back(std::move(rel));
    else listing.files.push_back(std::move(rel));
  }
  return listing;
}

}  // namespace testutil
