// Reading a patch archive: a ZIP archive held in memory, entries found by name ignoring ASCII case.
// Entries are outside input: each is read against the size its header declares, never past it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "GX_Stream.h"

struct zip;

namespace gx {

class TGXPatchArchive {
 public:
  // Opens the archive over aBytes, which the caller keeps alive and unchanged while the archive is open.
  explicit TGXPatchArchive(std::span<const std::uint8_t> aBytes);
  ~TGXPatchArchive();
  TGXPatchArchive(const TGXPatchArchive&) = delete;
  TGXPatchArchive& operator=(const TGXPatchArchive&) = delete;

  // Entries in the archive's directory, folder entries included.
  std::int64_t EntryCount() const;
  bool Contains(std::string_view aName) const;
  // A stream over an entry's content; raises "The specified file was not found" for a missing entry.
  // Reading raises when the content runs longer or shorter than the entry declares.
  std::unique_ptr<TGXStream> OpenEntry(std::string_view aName) const;
  // The whole content of an entry that is read into memory (script, version record, diffs); such an
  // entry must declare less than 2 GiB.
  TGXBytes ReadEntry(std::string_view aName) const;
  // The Unix permission bits stored with an entry, when the archive was made on a system that has them.
  std::optional<std::uint32_t> EntryUnixMode(std::string_view aName) const;

 private:
  std::uint64_t Locate(std::string_view aName) const;

  zip* fArchive = nullptr;
};

}  // namespace gx
