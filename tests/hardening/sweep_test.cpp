// Damaged-archive sweep: archives of every method, cut short at many offsets and with bytes flipped at many
// positions. Each damaged archive must end every entry with a defined result, leave no file for a failed entry,
// and never give UzOk for content that no entry of the sound archive has; UnzipArchive on it must keep the
// properties its fuzz harness checks (nothing outside the destination, only files of entries that gave UzOk).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine.h"
#include "harness.h"
#include "scratch.h"
#include "treelist.h"
#include "testutil.h"
#include "unzip.h"
#include "zipbuild.h"
#include "zipdir.h"

namespace {

namespace fs = std::filesystem;
using zipbuild::Bytes;

// What one entry yielded. An entry can give UzOk without a regular file, so isFile is kept apart
// from the result, and content stays empty when it is false.
struct EntryRun {
  std::int32_t result;
  bool isFile;
  Bytes content;
};

// The number after the e is the entry's index in the runs vector; Sweep parses it back out of the
// file name to find the run a file belongs to.
std::string EntryFileName(std::size_t index) {
  char name[24];
  std::snprintf(name, sizeof name, "e%zu", index);
  return name;
}

// Every entry of the archive extracted on its own into dest, as e0, e1, ... (the names in the archive may be
// damaged too; what matters here is what each entry yields).
std::vector<EntryRun> ExtractEach(const fs::path& archive, const fs::path& dest) {
  std::vector<EntryRun> runs;
  const std::string archiveName = fuzz::ProgramName(archive);
  const fuzz::KeepCurrentFolder keep;
  ZipEntryInfo info;
  // The cap of 2000 entries bounds the work when damage makes the directory walk yield far more
  // entries than were stored.
  for (std::int32_t r = ZipFindFirst(archiveName.c_str(), info); r == 0 && runs.size() < 2000;
       r = ZipFindNext(info)) {
    // Taken before the push_back below, so the file e5 belongs to runs[5].
    const std::string leaf = EntryFileName(runs.size());
    const std::string out = fuzz::ProgramName(dest, true) + leaf;
    const ZipDirSizes sizes{info.PackedSize, info.UnpackedSize};
    EntryRun run{UnzipEntry(archiveName.c_str(), out.c_str(), info.Attr, info.LocalHeaderOffset, 0, &sizes), false, {}};
    const fs::path file = dest / leaf;
    run.isFile = fs::is_regular_file(file);
    if (run.isFile) run.content = testutil::ReadBytes(file);
    runs.push_back(run);
  }
  // Reached on each way out of the loop: a failed ZipFindFirst, the end of the directory and the
  // cap.
  ZipFindClose(info);
  return runs;
}

struct Counts {
  int variants = 0, okEntries = 0, failedEntries = 0;
};

// Runs the sound archive once for reference, then each damaged variant, adding to counts across
// calls. A failed ASSERT returns from this function only, so a caller with more work has to look
// at HasFatalFailure itself.
void Sweep(const std::string& label, const Bytes& sound, int truncations, int flips, Counts& counts) {
  const auto started = std::chrono::steady_clock::now();
  testutil::TempDir dir;
  const fs::path archive = dir.Path() / "damaged.zip", dest = dir.Path() / "out";
  fs::create_directories(dest);
  testutil::WriteBytes(archive, sound);
  const std::vector<EntryRun> baseline = ExtractEach(archive, dest);
  std::vector<Bytes> soundContents;
  for (const EntryRun& r : baseline) {
    if (r.result == UzOk && r.isFile) soundContents.push_back(r.content);
  }
  ASSERT_FALSE(soundContents.empty()) << label << ": the sound archive gives no file";

  std::vector<std::pair<std::string, Bytes>> variants;
  const std::size_t size = sound.size();
  for (int k = 0; k < truncations; ++k) {
    // Multiplying before dividing spreads the cuts evenly: with size 1000 and 80 truncations, k =
    // 3 gives 3000 / 80 = 37. k = 0 gives an empty archive, and the full size is never reached.
    const std::size_t cut = size * static_cast<std::size_t>(k) / static_cast<std::size_t>(truncations);
    variants.emplace_back("cut at " + std::to_string(cut), Bytes(sound.begin(), sound.begin() + cut));
  }
  // The end record and the last directory bytes, where a cut changes the most.
  for (std::size_t back = 1; truncations > 0 && back <= 24 && back < size; ++back) {
    variants.emplace_back("cut at " + std::to_string(size - back), Bytes(sound.begin(), sound.end() - back));
  }
  // One mask inverts the whole byte, the others a single bit. None is zero, so each flip really
  // changes the archive.
  static const std::uint8_t masks[] = {0xFF, 0x01, 0x80, 0x20, 0x08};
  for (int k = 0; k < flips; ++k) {
    // The k % 7 shifts the evenly spaced positions, and the outer modulo wraps those that pass the
    // end: with size 1000 and 400 flips, k = 398 gives 995 + 6 = 1001, which becomes 1.
    const std::size_t at = (size * static_cast<std::size_t>(k) / static_cast<std::size_t>(flips) + k % 7) % size;
    Bytes damaged = sound;
    damaged[at] ^= masks[k % 5];
    variants.emplace_back("byte " + std::to_string(at) + " ^ " + std::to_string(masks[k % 5]), damaged);
  }

  for (const auto& [what, bytes] : variants) {
    SCOPED_TRACE(label + ", " + what);
    // The names e0, e1, ... are reused by each variant, so files left from the previous one would
    // be taken for results of this one.
    fuzz::EmptyFolder(dest);
    testutil::WriteBytes(archive, bytes);
    const std::vector<EntryRun> runs = ExtractEach(archive, dest);
    ++counts.variants;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const EntryRun& r = runs[i];
      // Relies on the result codes forming one unbroken range from UzOk to UzEncrypted.
      ASSERT_TRUE(r.result >= UzOk && r.result <= UzEncrypted) << "entry " << i << " gave " << r.result;
      if (r.result != UzOk) {
        ++counts.failedEntries;
        EXPECT_FALSE(r.isFile) << "entry " << i << " failed with " << r.result << " but left its file";
      } else {
        ++counts.okEntries;
        if (r.isFile) {
          // Compared with all sound contents, not with the one at the same index, because a
          // damaged directory can drop entries and shift those that follow.
          EXPECT_NE(std::find(soundContents.begin(), soundContents.end(), r.content), soundContents.end()) << "entry " << i << " gave UzOk with new content";
        }
      }
    }
    for (const fs::path& path : testutil::ListFilesAndFolders(dest).files) {
      const std::string f = path.generic_string();
      // Only an e followed by nothing but digits counts as a name given by ExtractEach. Any other
      // name gets the index runs.size(), which fails the check below, and stoul never sees a
      // non-number.
      const bool ours = f.size() > 1 && f[0] == 'e' && f.find_first_not_of("0123456789", 1) == std::string::npos;
      const std::size_t index = ours ? std::stoul(f.substr(1)) : runs.size();
      EXPECT_TRUE(index < runs.size() && runs[index].result == UzOk) << "stray file " << f;
    }
    EXPECT_FALSE(EngineBusy);
    // The harness reports a broken property as text, so the empty string is the passing result.
    EXPECT_EQ(fuzz::ArchiveHarness(bytes.data(), bytes.size()), "");
    // The ASSERT above returns by itself; this catches fatal failures raised inside the functions
    // called here.
    if (testing::Test::HasFatalFailure()) return;
  }
  std::printf("%s: %zu variants, %lld ms\n", label.c_str(), variants.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started).count()));
}

// Fewer positions under Wine, where every file operation costs more; the sweep stays under a minute there.
#ifdef _WIN32
constexpr int Scale = 4;
#else
// Divides the numbers of cuts and flips: 120 and 400 become 30 and 100 where it is 4.
constexpr int Scale = 1;
#endif

// One token list shared by the imploded and reduced items. The 0x90 is 144, the byte that opens an
// escape in a reduced stream, so it exercises that case too.
std::vector<zipbuild::Token> Tokens(const std::string& text) {
  std::vector<zipbuild::Token> tokens;
  for (char c : text) tokens.push_back({static_cast<unsigned char>(c), 0, 0});
  tokens.push_back({0, 30, static_cast<int>(text.size())});
  tokens.push_back({0x90, 0, 0});
  tokens.push_back({0, 200, 5});
  return tokens;
}

TEST(DamagedArchiveSweep, ArchivesMadeHereOfEveryMethod) {
  const std::string text = "Nubilon forecast components: isobars, fronts and station data.\r\n";
  const zipbuild::Bytes textBytes(text.begin(), text.end());
  const auto tokens = Tokens(text);
  zipbuild::Item folder = zipbuild::Stored("folder/", {});
  // The DOS directory attribute, which makes this a folder entry with no file content to compare.
  folder.attr = 0x10;
  std::vector<zipbuild::Item> items = {
      zipbuild::Stored("readme.txt", textBytes),
      zipbuild::DeflatedFixed("data/fixed.txt", text),
      zipbuild::DeflatedDynamic("data/dynamic.txt", text + text, 8),
      zipbuild::Shrunk("shrunk.txt", text + text),
      zipbuild::Imploded("imploded4k.bin", tokens, false, false),
      zipbuild::Imploded("imploded8k.bin", tokens, true, false),
      zipbuild::Imploded("imploded4k3.bin", tokens, false, true),
      zipbuild::Imploded("imploded8k3.bin", tokens, true, true),
      zipbuild::Stored("streamed.txt", textBytes, 8),
      folder,
      zipbuild::Stored("empty.txt", {}),
  };
  for (int factor = 1; factor <= 4; ++factor) {
    items.push_back(zipbuild::Reduced("reduced" + std::to_string(factor) + ".bin", factor, tokens));
  }
  Counts counts;
  // At Scale 1 this makes 120 even cuts, 24 cuts near the end and 400 flips, 544 variants in all.
  Sweep("made here", zipbuild::Build(items), 120 / Scale, 400 / Scale, counts);
  RecordProperty("variants", counts.variants);
  // Both counts must be positive, or the sweep would have tested only one side of Sweep's result
  // checks.
  EXPECT_GT(counts.okEntries, 0);
  EXPECT_GT(counts.failedEntries, 0);
}

TEST(DamagedArchiveSweep, ExternalArchivesOfEveryMethod) {
  const fs::path fixtures = testutil::FixturesDir();
  if (fixtures.empty()) GTEST_SKIP() << "external fixtures not present";
  struct Fixture {
    const char* name;
    int truncations, flips;
  };
  const Fixture list[] = {
      {"shrink-pkzip110-2entries.zip", 80, 200},
      {"reduce4-2048b-example-r.zip", 80, 200},
      {"reduce1-pkzip10-3entries.zip", 8, 20},
      {"reduce3-pkzip10-3entries.zip", 8, 20},
      {"reduce2-pkzip080-15entries.zip", 2, 3},
      {"implode-4k-2trees-2048b-example-i.zip", 80, 200},
      {"implode-8k-3trees-depth16-pkzip110.zip", 40, 120},
      {"deflate-max-winzip.zip", 60, 160},
      {"dd-deflate-sig-zero-local-go.zip", 60, 154},
      {"dd-stored-nosig-go.zip", 60, 160},
      {"dd-stored-sig-zero-local-sharpcompress.zip", 60, 160},
      {"stored-winxp-compressed-folder.zip", 60, 160},
  };
  Counts counts;
  for (const Fixture& f : list) {
    const Bytes sound = testutil::ReadBytes(fixtures / f.name);
    // Names the unreadable or empty fixture here, before Sweep would stop at its own check for a
    // baseline file.
    ASSERT_FALSE(sound.empty()) << f.name;
    // Rounded up so that small numbers do not drop to zero: 2 cuts at Scale 4 give (2 + 3) / 4 =
    // 1. Zero cuts would also switch off the cuts near the end.
    Sweep(f.name, sound, (f.truncations + Scale - 1) / Scale, (f.flips + Scale - 1) / Scale, counts);
    if (testing::Test::HasFatalFailure()) return;
  }
  RecordProperty("variants", counts.variants);
  EXPECT_GT(counts.okEntries, 0);
  EXPECT_GT(counts.failedEntries, 0);
}

}  // namespace
