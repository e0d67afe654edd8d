// Replays the committed seed inputs and every regression input of each fuzz target through the same harness
// functions the fuzzers run, so that an old finding stays fixed in the normal test suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  std::string (*harness)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"huft", fuzz::HuftHarness},
    {"zipdir", fuzz::ZipDirHarness},
    {"entry", fuzz::EntryHarness},
    {"archive", fuzz::ArchiveHarness},
};

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryCommittedInputKeepsItsProperties) {
  const fs::path base = fs::path(NUBILON_SOURCE_DIR) / "tests" / "fuzz";
  const fs::path folders[] = {base / GetParam().name / "corpus", base / "regressions" / GetParam().name};
  int inputs = 0;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::vector<std::uint8_t> bytes = fuzz::ReadFile(entry.path());
      EXPECT_EQ(GetParam().harness(bytes.data(), bytes.size()), "") << entry.path().string();
      ++inputs;
    }
  }
  // The seed corpus is committed with the harness; without it this target has not been replayed at all.
  EXPECT_GT(inputs, 0) << "no inputs found for " << GetParam().name << " under " << base.string();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
