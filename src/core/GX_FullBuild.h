// Full builds: a whole build installed from its archive into the game folder, into an empty folder as into
// one that holds an older build, staged and committed as a patch is, so that a failure or a kill never
// leaves a half-installed game.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GX_Bundles.h"
#include "GX_Staging.h"

namespace gx {

// The record of the installed build's files (script paths), in the launcher's own folder: a later full
// build removes the files the installed one had and it lacks, and never a file the game did not ship.
inline constexpr const char* kInstalledFilesName = "files";

// The record's paths; nullopt when there is none (an installation made by hand or by an older launcher) or
// it is damaged.
std::optional<std::vector<std::string>> ReadInstalledFiles(const std::filesystem::path& aRootPath);
// Replaces the record in one step.
void WriteInstalledFiles(const std::filesystem::path& aRootPath, const std::vector<std::string>& aFiles);
// Brings an existing record up to date with a committed update: moved files are added, deleted ones go.
void RecordCommittedFiles(const std::filesystem::path& aRootPath, const std::vector<TGXCommitStep>& aSteps);

// True for a bundle that holds a whole build rather than a patch.
bool IsFullBuild(const TGXBundle& aBundle);

// Installs the build in aArchiveFile (downloaded whole, its signature checked) over the game in aRootPath.
// Every file is written into the staging folder first and the build is checked whole: its "version" must
// name the version of aBundle, and nothing in it may reach outside the game folder or clash with what is
// there. Only then does one commit move the files into place, "version" last, and remove the files that
// the installed build had and this one lacks (known from the record; without a record none are removed).
// The player's own files, logs and the launcher's folder are never touched. aProgress gets a line and the
// fraction of the install done.
void InstallFullBuild(const std::filesystem::path& aRootPath, const TGXBundle& aBundle,
                      const std::filesystem::path& aArchiveFile,
                      const std::function<void(const std::string&, double)>& aProgress);

}  // namespace gx
