/*
 * Applies a patch archive to a game folder on disk. The whole zip is read into memory first and
 * indexed by entry name; its script then drives the work, one operation after another in script
 * order, with the other entries supplying file contents, diffs and modes. A file must match its
 * recorded hash before it is deleted or patched. An error stops the run where it is, and the
 * operations already done stay done.
 */
#include "PatchApplier.h"

#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>

#include "GX_Error.h"
#include "GX_PatchScript.h"
#include "GX_Utils.h"

namespace gx::test {

namespace fs = std::filesystem;

std::vector<TArchiveEntry> ReadArchive(const fs::path& aArchive) {
  const TGXBytes bytes = ReadFileBytes(aArchive);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes owned by this function and libzip reads them in place, so they must
  // outlive the archive; declared first, they are destroyed last.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) RaiseError("zip source: " + std::string(zip_error_strerror(&error)));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; a successful one hands it to the archive,
    // so it is freed only here.
    zip_source_free(source);
    RaiseError("zip open: " + std::string(zip_error_strerror(&error)));
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(archive, &zip_discard);
  std::vector<TArchiveEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0) RaiseError("zip stat failed");
    TArchiveEntry entry;
    entry.Name = stat.name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      // Unix modes sit in the upper 16 bits; the mask drops the file type, so 0100755 becomes
      // 0755. Entries from other systems keep Mode unset.
      entry.Mode = (attributes >> 16) & 07777;
    }
    entry.Data.resize(stat.size);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, index, 0), &zip_fclose);
    if (!file) RaiseError("zip fopen failed for " + entry.Name);
    if (stat.size > 0 &&
        zip_fread(file.get(), entry.Data.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      RaiseError("zip read failed for " + entry.Name);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Script paths use backslashes: "data\a.bin" becomes aRoot/data/a.bin.
fs::path Native(const fs::path& aRoot, std::string aScriptPath) {
  std::replace(aScriptPath.begin(), aScriptPath.end(), '\\', '/');
  return aRoot / aScriptPath;
}

void SetMode(const fs::path& aPath, const TArchiveEntry* aEntry) {
  if (aEntry != nullptr && aEntry->Mode) fs::permissions(aPath, fs::perms(*aEntry->Mode));
}

void ExpectHash(const fs::path& aPath, const std::string& aHash) {
  if (GetFileMD5(aPath) != aHash) RaiseError("hash mismatch for " + aPath.string());
}

}  // namespace

TGXGameVersion ApplyPatchArchive(const fs::path& aArchive, const fs::path& aRoot, TGXHDiffPatch& aDiffPatch) {
  std::map<std::string, TArchiveEntry> entries;
  // The key is copied before the entry is moved from, as a pair builds its first member first. Of
  // entries with the same name, the first one stays.
  for (TArchiveEntry& entry : ReadArchive(aArchive)) entries.emplace(entry.Name, std::move(entry));
  auto find = [&entries](const std::string& aScriptPath) -> const TArchiveEntry* {
    const auto it = entries.find(ToForwardSlashes(aScriptPath));
    return it == entries.end() ? nullptr : &it->second;
  };
  auto need = [&find](const std::string& aScriptPath) -> const TArchiveEntry& {
    const TArchiveEntry* entry = find(aScriptPath);
    if (entry == nullptr) RaiseError("The specified file was not found: " + aScriptPath);
    return *entry;
  };

  TGXPatchScript script;
  script.LoadFromBytes(need("script").Data);
  const TGXBytes& versionBytes = need("version").Data;
  // Script and version are both read before the first operation, so an archive lacking either
  // leaves the folder untouched.
  const TGXGameVersion version =
      TGXGameVersion::NewFromString(std::string(versionBytes.begin(), versionBytes.end()));

  for (const TGXPatchOperation& operation : script) {
    switch (operation.Act) {
      case TGXPatchAction::paDelete: {
        const fs::path target = Native(aRoot, operation.FilenameFrom);
        // A trailing backslash marks a folder, here and in paAdd.
        if (operation.FilenameFrom.ends_with('\\')) {
          // A folder's own line comes after everything inside it, so it must be empty by now.
          if (!fs::is_empty(target)) RaiseError("folder not empty: " + target.string());
          fs::remove(target);
        } else {
          ExpectHash(target, operation.FilenameFromHash);
          fs::remove(target);
        }
        break;
      }
      case TGXPatchAction::paAdd: {
        const fs::path target = Native(aRoot, operation.FilenameTo);
        if (operation.FilenameTo.ends_with('\\')) {
          fs::create_directories(target);
          // A folder may have no entry of its own, hence find and not need; its mode is then left
          // as created.
          SetMode(target, find(operation.FilenameTo));
        } else {
          if (fs::exists(target)) RaiseError("added file exists already: " + target.string());
          const TArchiveEntry& entry = need(operation.FilenameTo);
          fs::create_directories(target.parent_path());
          WriteFileBytes(target, entry.Data);
          SetMode(target, &entry);
        }
        break;
      }
      case TGXPatchAction::paPatch: {
        const fs::path target = Native(aRoot, operation.FilenameFrom);
        ExpectHash(target, operation.FilenameFromHash);
        // The file is named by FilenameFrom, its diff by FilenameTo. The result replaces the old
        // file in place, which works because the old data is in memory before the write.
        const TArchiveEntry& entry = need(operation.FilenameTo);
        TGXMemoryStream oldData(ReadFileBytes(target));
        TGXMemoryStream diff(entry.Data);
        TGXMemoryStream newData;
        aDiffPatch.ApplyPatch(oldData, diff, newData);
        WriteFileBytes(target, newData.Bytes());
        SetMode(target, &entry);
        break;
      }
    }
  }
  return version;
}

}  // namespace gx::test
