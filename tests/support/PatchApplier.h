// A small patch applier for the patch maker's tests: reads a patch archive with libzip and applies its
// script to a tree with the diff adapter. It checks hashes but none of the patcher's safety rules; it is
// here to prove what the patch maker writes, not to stand in for the patcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "GX_GameVersion.h"
#include "GX_HDiffPatch.h"
#include "GX_Stream.h"

namespace gx::test {

struct TArchiveEntry {
  std::string Name;
  std::optional<std::uint32_t> Mode;  // the Unix permission bits, when the archive stores them
  TGXBytes Data;
};

// Every entry of a zip archive, in the archive's order.
std::vector<TArchiveEntry> ReadArchive(const std::filesystem::path& aArchive);

// Applies the archive's script to aRoot and returns the archive's version record.
TGXGameVersion ApplyPatchArchive(const std::filesystem::path& aArchive, const std::filesystem::path& aRoot,
                                 TGXHDiffPatch& aDiffPatch);

}  // namespace gx::test
