// The fuzz harnesses: one plain function per target, shared by the libFuzzer entry points and the replay test.
//
// Each harness runs one input through a part of the engine and checks the properties that must hold for any
// input. It returns an empty string when they all hold, otherwise a description of the first that broke.
// Memory errors and undefined behaviour are left to the sanitizers of the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// HuftBuild/HuftFree on arbitrary code lengths and parameters, decoding through every table built.
std::string HuftHarness(const std::uint8_t* data, std::size_t size);
// IsZipFile and ZipFindFirst/Next/Close on an arbitrary file (a repeated middle part reaches paging mode).
std::string ZipDirHarness(const std::uint8_t* data, std::size_t size);
// UnzipEntry on a one-entry archive: any method, flags and sizes, arbitrary compressed bytes.
std::string EntryHarness(const std::uint8_t* data, std::size_t size);
// UnzipArchive on an arbitrary archive into a fresh folder.
std::string ArchiveHarness(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
