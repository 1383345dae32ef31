// Writes real zip archives with libzip for the tests of the archive reader and the patcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "GX_Stream.h"

namespace gx::test {

struct TZipEntry {
  std::string fName;
  std::string fContent;
  bool fDeflate = true;
  std::optional<std::uint32_t> fUnixMode;  // stored as Unix external attributes when given
};

TGXBytes MakeZip(const std::vector<TZipEntry>& aEntries);

struct TArchiveEntry {
  std::string Name;
  std::optional<std::uint32_t> Mode;  // the Unix permission bits, when the archive stores them
  TGXBytes Data;
};

// Every entry of a zip archive file, in the archive's order.
std::vector<TArchiveEntry> ReadArchive(const std::filesystem::path& aArchive);

// Rewrites the uncompressed size recorded for aName in both the local and the central header, as a
// forged archive would; the stored data and checksum stay as they are.
void ForgeDeclaredSize(TGXBytes& aZip, const std::string& aName, std::uint32_t aSize);

}  // namespace gx::test
