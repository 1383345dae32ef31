/*
 * Unpacks a whole build into the staging folder, checks it there and moves it into the game with
 * one commit. The order is fixed: unpack, find the content folder, compare the version file, queue
 * the steps, commit, write the record; every refusal comes before the commit. The record links one
 * install to the next: a full build reads it to find files it no longer ships and rewrites it at
 * the end, while committed updates in between adjust it.
 */
#include "GX_FullBuild.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "GX_BuildArchive.h"
#include "GX_Error.h"
#include "GX_InstallPlan.h"
#include "GX_Patcher.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace {

constexpr const char* kRecordHeader = "veldmark installed files 1";
constexpr const char* kRecordPartial = "files.vmpartial";
// A build of a million files has a record of some tens of megabytes.
constexpr std::size_t kMaxRecord = 256 << 20;
constexpr std::size_t kCopyBlock = 1 << 20;
// A version file is one short line.
constexpr std::size_t kMaxVersionFile = 4096;

// Game paths are compared as the game's own file system compares them: without regard to ASCII case.
std::string CaseKey(const std::string& aScriptPath) {
  std::string key = ToForwardSlashes(aScriptPath);
  // Only A to Z are folded, so other bytes keep their value and the key does not depend on the
  // locale.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return key;
}

std::string ToScriptPath(std::string aPath) {
  std::replace(aPath.begin(), aPath.end(), '/', '\\');
  return aPath;
}

// A file of the build, written into the staging folder.
struct TStagedFile {
  // The path as the archive names it, with the top folder if there is one; gamePath cuts that off
  // later.
  std::string ArchivePath;
  std::string Staged;
};

}  // namespace

std::optional<std::vector<std::string>> ReadInstalledFiles(const std::filesystem::path& aRootPath) {
  try {
    const std::optional<platform::TGXFolder> folder = LauncherFolder(aRootPath, false);
    if (!folder || folder->Kind(kInstalledFilesName) != platform::TGXEntryKind::ekFile) return std::nullopt;
    std::vector<std::string> lines = ReadTextLines(folder->ReadFile(kInstalledFilesName, kMaxRecord));
    // The first line must match exactly. A record with any other header counts as none, so no file
    // is deleted on its word.
    if (lines.empty() || lines.front() != kRecordHeader) return std::nullopt;
    lines.erase(lines.begin());
    std::erase_if(lines, [](const std::string& aLine) { return aLine.empty(); });
    return lines;
  } catch (const std::exception&) {
    // Without a record nothing is removed that the new build lacks: the safe side.
    return std::nullopt;
  }
}

void WriteInstalledFiles(const std::filesystem::path& aRootPath, const std::vector<std::string>& aFiles) {
  const std::optional<platform::TGXFolder> folder = LauncherFolder(aRootPath, true);
  std::string text = std::string(kRecordHeader) + "\n";
  for (const std::string& path : aFiles) text.append(path).append("\n");
  folder->Remove(kRecordPartial);
  {
    platform::TGXNewFile file(*folder, kRecordPartial);
    file.Write(text.data(), text.size());
    file.Commit(platform::TGXFilePermissions::Data());
  }
  // Renaming comes only after the partial file is committed, so a write that throws earlier leaves
  // the old record in place.
  folder->Rename(kRecordPartial, kInstalledFilesName);
  folder->Sync();
}

void RecordCommittedFiles(const std::filesystem::path& aRootPath, const std::vector<TGXCommitStep>& aSteps) {
  std::optional<std::vector<std::string>> files = ReadInstalledFiles(aRootPath);
  // An update touches only some of the game's files. A list started from its steps would be
  // incomplete, so none is made here.
  if (!files) return;
  std::map<std::string, std::string> byKey;
  // std::move is only a cast; the string is moved inside emplace, after CaseKey has read it. Of
  // two paths that differ only in case, the first stays.
  for (std::string& path : *files) byKey.emplace(CaseKey(path), std::move(path));
  for (const TGXCommitStep& step : aSteps) {
    if (step.Action == TGXCommitAction::caMove || step.Action == TGXCommitAction::caReplaceProgram) {
      // The step's spelling wins: with "Data\A.pak" recorded and "data\a.pak" moved in, the key
      // stays the same and the path becomes "data\a.pak".
      byKey.insert_or_assign(CaseKey(step.Path), step.Path);
    } else if (step.Action == TGXCommitAction::caDeleteFile) {
      byKey.erase(CaseKey(step.Path));
    }
  }
  std::vector<std::string> updated;
  updated.reserve(byKey.size());
  for (auto& [key, path] : byKey) updated.push_back(std::move(path));
  WriteInstalledFiles(aRootPath, updated);
}

bool IsFullBuild(const TGXBundle& aBundle) {
  // A name with one number, such as "r200", gives 0 and 200 and is a full build; "r100-r200" is a
  // patch. A name without numbers gives 0 and 0 and is neither.
  return aBundle.Version.VersionFrom == 0 && aBundle.Version.VersionTo > 0;
}

void InstallFullBuild(const std::filesystem::path& aRootPath, const TGXBundle& aBundle,
                      const std::filesystem::path& aArchiveFile,
                      const std::function<void(const std::string&, double)>& aProgress) {
  TGXBuildArchive archive(aArchiveFile, aBundle.Name);
  TGXStaging staging(aRootPath);
  std::vector<TStagedFile> files;
  std::vector<std::string> folders;
  std::vector<std::string> paths;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBlock);
  // At least 1, so the progress division below stays defined when the bundle's size is zero.
  const auto archiveSize = static_cast<double>(std::max<std::int64_t>(aBundle.Size, 1));
  TGXBuildEntry entry;
  while (archive.Next(entry)) {
    paths.push_back(entry.Path);
    if (entry.Folder) {
      folders.push_back(entry.Path);
      continue;
    }
    aProgress(Format("Unpacking \"%s\"", entry.Path.c_str()),
              std::min(1.0, static_cast<double>(archive.ArchiveBytesRead()) / archiveSize));
    // Checked file by file against what is left: the build's whole size is known only at its end.
    CheckDiskSpace(aRootPath, entry.Size);
    const std::string name = staging.NextName();
    try {
      platform::TGXNewFile file(staging.Folder(), name);
      for (;;) {
        const std::size_t got = archive.Read(buffer.get(), kCopyBlock);
        if (got == 0) break;
        file.Write(buffer.get(), got);
      }
      // Flushed with the other staged files when the staging commits.
      file.Commit(
          entry.Executable ? platform::TGXFilePermissions::Program() : platform::TGXFilePermissions::Data(),
          false);
    } catch (const TGXError&) {
      throw;
    } catch (const std::exception& error) {
      RaiseError(Format("\"%s\" could not be written to the staging folder\r\n%s", entry.Path.c_str(),
                        error.what()));
    }
    files.push_back({entry.Path, name});
  }

  // Where the game's own top is: a build may hold its files in one top folder.
  const std::string content = BuildContentFolder(paths);
  // Cuts the content folder off an archive path: with "Game/" as content, "Game/data/a.pak"
  // becomes "data\a.pak". The minimum keeps substr from throwing on a path shorter than the
  // content folder, which gives an empty string instead.
  auto gamePath = [&content](const std::string& aArchivePath) {
    return ToScriptPath(aArchivePath.substr(std::min(content.size(), aArchivePath.size())));
  };
  auto refuse = [&aBundle](const std::exception& aError) {
    RaiseError(Format("The build \"%s\" cannot be installed\r\n%s", aBundle.Name.c_str(), aError.what()));
  };
  // Points into files, which must therefore not grow or be reordered from here on.
  const TStagedFile* version = nullptr;
  for (const TStagedFile& file : files) {
    if (EqualsIgnoringAsciiCase(gamePath(file.ArchivePath), "version")) version = &file;
  }
  if (version == nullptr) RaiseError(Format("The build \"%s\" has no version file", aBundle.Name.c_str()));
  const TGXGameVersion shipped =
      TGXGameVersion::NewFromFileContent(staging.Folder().ReadFile(version->Staged, kMaxVersionFile));
  // The version file must name a single build, so a range such as "r100-r200" is refused even when
  // its second number matches.
  if (shipped.VersionTo != aBundle.Version.VersionTo || shipped.Branch != aBundle.Version.Branch ||
      shipped.VersionFrom != 0) {
    RaiseError(Format("The build \"%s\" holds the version file of %s, but its name says %s",
                      aBundle.Name.c_str(), shipped.GetVersionString().c_str(),
                      aBundle.Version.GetVersionString().c_str()));
  }

  TGXInstallPlan plan(aRootPath);
  TGXPatchPaths resolver(aRootPath);
  std::set<std::string> shippedKeys;
  std::vector<std::string> shippedPaths;
  try {
    // A pass of its own, because the deletions below need the complete set of shipped keys.
    // Resolve is called here only for its checks; its result is dropped.
    for (const TStagedFile& file : files) {
      const std::string path = gamePath(file.ArchivePath);
      resolver.Resolve(path);
      shippedKeys.insert(CaseKey(path));
      shippedPaths.push_back(path);
    }
    // What the installed build had and this one lacks goes first; the new files follow, "version" last.
    if (const std::optional<std::vector<std::string>> installed = ReadInstalledFiles(aRootPath)) {
      for (const std::string& path : *installed) {
        // Compared by key, so a file whose name changed only in case counts as shipped and is not
        // queued for deletion.
        if (shippedKeys.contains(CaseKey(path))) continue;
        std::filesystem::path target;
        try {
          target = resolver.Resolve(path);
        } catch (const std::exception&) {
          continue;  // a damaged record never reaches outside the game
        }
        std::error_code error;
        // symlink_status does not follow links, so a link now standing at a recorded path is left
        // alone, as are folders and files that are already gone.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(target, error))) continue;
        // The deletions enter the plan before the first CheckTarget call, so the new files are
        // checked with them already known.
        plan.SetDeleted(path);
        staging.Add({TGXCommitAction::caDeleteFile, {}, path});
      }
    }
    for (const std::string& folder : folders) {
      if (folder.size() + 1 <= content.size()) continue;  // the top folder itself, or one above it
      const std::string path = gamePath(folder) + "\\";
      resolver.Resolve(path);
      plan.CheckTarget(path, true);
      plan.SetFolder(path);
      staging.Add({TGXCommitAction::caMakeFolder, {}, path});
    }
    for (const TStagedFile& file : files) {
      // Skipped by identity rather than by name; it is queued after this loop.
      if (&file == version) continue;
      const std::string path = gamePath(file.ArchivePath);
      plan.CheckTarget(path, false);
      plan.SetFile(path, file.Staged);
      staging.Add(
          {path == platform::kLauncherExe ? TGXCommitAction::caReplaceProgram : TGXCommitAction::caMove,
           file.Staged, path});
    }
    const std::string versionPath = gamePath(version->ArchivePath);
    plan.CheckTarget(versionPath, false);
    staging.Add({TGXCommitAction::caMove, version->Staged, versionPath});
  } catch (const std::exception& error) {
    refuse(error);
  }
  aProgress(Format("Installing %zu files of \"%s\"", files.size(), aBundle.Name.c_str()), 1);
  staging.Commit();
  try {
    // The list holds files only, "version" among them. Folders are not recorded, so a later build
    // does not remove the ones it lacks.
    WriteInstalledFiles(aRootPath, shippedPaths);
  } catch (const std::exception& error) {
    // The game is installed; only the next full build's clean-up is left without its list.
    aProgress(error.what(), 1);
  }
}

}  // namespace gx
