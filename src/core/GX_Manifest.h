// Build manifests: every file of a full build with its size and SHA-256, so that an installation can be
// checked against what the game maker shipped and only what is wrong fetched again. The patch maker writes
// the new build's manifest beside its patch, the release tool one for any build archive; both are signed
// and published like archives, and the installed build's manifest is kept in the launcher's own folder.
//
// The text (the project's text-file rules: CR LF after every line, no byte-order mark; readers take LF,
// CR LF or CR and honour a byte-order mark):
//   veldmark-manifest 1
//   build r102                 (the build's version text: "r102" or "wip r102")
//   <sha-256> <size> <path>    (one line per file, sorted by path in byte order)
// where <sha-256> is 64 lowercase hexadecimal digits, <size> the file's size in bytes in decimal, and
// <path> the file's path in the game folder as a patch script writes it ("\" between folders), the rest of
// the line. Folders have no line of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "GX_GameVersion.h"
#include "GX_Md5.h"

namespace gx {

// A build's manifest is its archive's name without the extension, followed by this.
inline constexpr const char* kManifestSuffix = ".manifest";
// The installed build's manifest and its signature, kept in the launcher's own folder.
inline constexpr const char* kKeptManifestName = "manifest";
// A manifest is read whole: one of a million files of long names stays well below this.
inline constexpr std::size_t kMaxManifestFile = 192 << 20;
inline constexpr std::size_t kMaxManifestFiles = 1000000;

using TGXSha256 = std::array<std::uint8_t, 32>;
// 64 lowercase hexadecimal digits.
std::string Sha256ToText(const TGXSha256& aHash);

// One SHA-256 digest fed in pieces, for files hashed while they are read or written.
class TGXSha256Digest {
 public:
  void Update(const void* aData, std::size_t aSize) { fDigest.Update(aData, aSize); }
  // The digest of everything fed since the last Final; the digest then starts over, so that one object
  // hashes file after file.
  TGXSha256 Final() {
    TGXSha256 hash{};
    fDigest.Final(hash);
    return hash;
  }

 private:
  TGXDigest fDigest{TGXDigestKind::dkSha256};
};

struct TGXManifestFile {
  std::string Path;  // script path: "\" between folders, relative to the game folder
  std::int64_t Size = 0;
  TGXSha256 Hash{};

  friend bool operator==(const TGXManifestFile&, const TGXManifestFile&) = default;
};

struct TGXManifest {
  // The build the manifest describes (VersionFrom 0).
  TGXGameVersion Version;
  // Sorted by path in byte order; no two paths equal ignoring ASCII case.
  std::vector<TGXManifestFile> Files;

  // Raises "The manifest is damaged: <why>" (with the line number where one is at fault) for anything
  // this program would not write: another header, a build that is not a full build's version, a line of
  // another form, a hash that is not 64 lowercase hexadecimal digits, a size with a sign or leading zeros or
  // beyond 2^63-1, an unsafe path (empty, absolute, with a drive, a "." or ".." part, an empty part, "/",
  // a control character, not UTF-8, or under the launcher's own folder), paths out of order or equal
  // ignoring case, more than kMaxManifestFiles files.
  static TGXManifest Parse(std::span<const std::uint8_t> aBytes);
  // The text above; Files must be sorted (Parse(ToText()) gives the same manifest).
  std::string ToText() const;
  // The file of a path, compared ignoring ASCII case and "/" taken as "\"; nullptr when none. The path as
  // the manifest spells it is found by binary search, another spelling by a walk through all files.
  const TGXManifestFile* Find(std::string_view aPath) const;
  std::int64_t TotalSize() const;
};

// "Veldmark Alpha r102.manifest" for build r102, "Veldmark Alpha wip r102.manifest" for wip r102: the name
// of the build's archive ("Veldmark Alpha r102.7z") with the manifest's suffix for its extension. Raises
// "A manifest describes a full build, not \"<version>\"" for any other version (as do the two below).
std::string ManifestNameOf(const TGXGameVersion& aBuild);

// The manifest of a build unpacked into aFolder (the patch maker's new tree): every regular file below it,
// hashed once. The launcher's own folder at the top (an installation used as a build) is left out, as the
// patch maker leaves it out. Raises for a link or a special file in the tree, and for names a manifest
// cannot hold (a backslash, not UTF-8, two that differ only in case).
TGXManifest ManifestOfFolder(const std::filesystem::path& aFolder, const TGXGameVersion& aBuild);
// The manifest of a build archive (.7z, .zip), read in one pass in-process (TGXBuildArchive), the build's
// top folder stripped as an install strips it.
TGXManifest ManifestOfBuildArchive(const std::filesystem::path& aArchive, const TGXGameVersion& aBuild);

// What is wrong with one file of an installation.
enum class TGXFileDamage : std::uint8_t {
  fdMissing,    // no regular file at its path (nothing, a folder, a link)
  fdWrongSize,  // a file of another size
  fdDamaged     // the right size, another SHA-256
};

struct TGXDamagedFile {
  TGXManifestFile File;  // as the manifest has it
  TGXFileDamage Damage = TGXFileDamage::fdMissing;
  std::int64_t InstalledSize = 0;  // for fdWrongSize
};

struct TGXVerifyReport {
  // The manifest's files looked at, and the bytes read and hashed (only files of the right size are read).
  std::int64_t FilesChecked = 0;
  std::int64_t BytesChecked = 0;
  // In the manifest's order.
  std::vector<TGXDamagedFile> Damaged;
};

// Checks every file of aManifest in the installation aRootPath: each file is read once, never through a
// symbolic link, and hashed on up to aThreads threads at once (large files are what takes the time, so
// several are read side by side; 0 means one per processor, and never more than 4 are used). aProgress runs
// on the calling thread, now and then, with the bytes hashed so far and the total of the manifest. A stop
// through aStop raises "The check was cancelled". Files outside the manifest are never looked at.
using TGXVerifyProgress = std::function<void(std::int64_t aDone, std::int64_t aTotal)>;
TGXVerifyReport VerifyInstallation(const std::filesystem::path& aRootPath, const TGXManifest& aManifest,
                                   const TGXVerifyProgress& aProgress, std::stop_token aStop = {},
                                   unsigned aThreads = 0);

// The line that names one damaged file for the player: "Missing: <path>", "Damaged: <path>" or "Wrong size:
// <path> (<installed> bytes, not <size>)".
std::string DamageText(const TGXDamagedFile& aFile);

}  // namespace gx
