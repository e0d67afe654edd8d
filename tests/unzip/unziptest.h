// Test helpers for the extraction tests: engine names of host paths, folder trees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "messagelog.h"
#include "platform.h"
#include "testutil.h"
#include "treelist.h"
#include "unzip.h"

namespace unziptest {

namespace fs = std::filesystem;

using testutil::MessageLog;

// The engine's name for a host path. Under Wine the host's POSIX paths (given at build time) lie on drive Z:.
inline std::string EngineName(const fs::path& path) {
#ifdef _WIN32
  std::string s = path.string();
  if (!s.empty() && s[0] == '/') s.insert(0, "Z:");
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
#else
  return plat::FromNativePath(path.string());
#endif
}

inline fs::path HostPath(const char* buildTimePath) {
#ifdef _WIN32
  return fs::path(EngineName(buildTimePath));
#else
  return fs::path(buildTimePath);
#endif
}

// The archives made by make-archives.sh for this build, or an empty path when they are missing.
inline fs::path ArchivesDir() {
  const fs::path dir = HostPath(NUBILON_TEST_ARCHIVES);
  std::error_code ec;
  return fs::exists(dir / ".complete", ec) ? dir : fs::path();
}

// A folder tree: relative path (with '/') -> content; folders map to "<dir>".
using Tree = std::map<std::string, std::string>;

inline Tree ReadTree(const fs::path& root) {
  const testutil::TreeListing listing = testutil::ListFilesAndFolders(root);
  Tree tree;
  for (const fs::path& folder : listing.folders) tree[folder.generic_string()] = "<dir>";
  for (const fs::path& file : listing.files) tree[file.generic_string()] = testutil::ReadText(root / file);
  return tree;
}

// Names with bytes above 127 are spelt differently by different tools (code pages); such entries are compared
// by content only.
inline bool AsciiName(const std::string& s) {
  for (unsigned char c : s)
    if (c > 127) return false;
  return true;
}

inline void ExpectSameTree(const Tree& ours, const Tree& oracle, const std::string& what) {
  std::multiset<std::string> oursOther, oracleOther;
  for (const auto& [name, content] : ours) {
    if (!AsciiName(name)) {
      oursOther.insert(content);
      continue;
    }
    const auto it = oracle.find(name);
    if (it == oracle.end()) {
      ADD_FAILURE() << what << ": " << name << " is not in the oracle's output";
    } else {
      EXPECT_TRUE(content == it->second) << what << ": " << name << " differs";
    }
  }
  for (const auto& [name, content] : oracle) {
    if (!AsciiName(name)) {
      oracleOther.insert(content);
    } else if (!ours.count(name)) {
      ADD_FAILURE() << what << ": " << name << " is missing";
    }
  }
  auto sizes = [](const std::multiset<std::string>& contents) {
    std::string list;
    for (const auto& c : contents) {
      list += ' ';
      list += std::to_string(c.size());
    }
    return list;
  };
#ifdef _WIN32
  // The oracle's own files of such names are spelt on the host in a way Wine does not map back (one tool kept
  // the archive's backslashes inside the names): only their number is compared here.
  EXPECT_EQ(oursOther.size(), oracleOther.size()) << what << ": entries with non-ASCII names";
  (void)sizes;
#else
  EXPECT_TRUE(oursOther == oracleOther) << what << ": entries with non-ASCII names differ; sizes" << sizes(oursOther)
                                        << " against" << sizes(oracleOther);
#endif
}

}  // namespace unziptest
