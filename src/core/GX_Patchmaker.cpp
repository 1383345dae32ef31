#include "GX_Patchmaker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "GX_Error.h"
#include "GX_Patcher.h"
#include "GX_Stream.h"
#include "GX_Utils.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnit = "GX_Patchmaker";
constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);
constexpr auto kSuccessPause = std::chrono::milliseconds(3000);

// The line numbers that the assertions report. They are part of the texts that users quote and tests
// compare, so they stay fixed whatever is edited around the assertions.
constexpr int kAddedFolderMissingLine = 332;
constexpr int kAddedFileMissingLine = 344;
constexpr int kAddedFileTakenLine = 346;
constexpr int kDiffNameTakenLine = 392;

// The patch's own records at the top of the patch tree and of the archive.
constexpr const char* kScriptRecord = "script";
constexpr const char* kVersionRecord = "version";

// The entries directly in a folder, sorted by name (byte order), so that the script and the archive come
// out the same whatever order the file system lists them in.
struct TListing {
  std::vector<std::string> Files;
  std::vector<std::string> Folders;
};

// Inside a build a symbolic link ends the run: a patch cannot carry one, and a link to a folder could lead
// the walk in circles.
TListing ListFolder(const std::string& aFolder, bool aInsideBuild = true) {
  std::error_code error;
  fs::directory_iterator it(fs::path(aFolder), error);
  TListing listing;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (aInsideBuild && it->is_symlink(ignored)) {
      RaiseError(Format("\"%s\" is a symbolic link, which a patch cannot carry",
                        platform::PathText(it->path()).c_str()));
    }
    if (it->is_regular_file(ignored)) {
      listing.Files.push_back(platform::PathText(it->path().filename()));
    } else if (it->is_directory(ignored)) {
      listing.Folders.push_back(platform::PathText(it->path().filename()));
    }
  }
  if (error) RaiseError(Format("Cannot list folder \"%s\". %s", aFolder.c_str(), error.message().c_str()));
  std::sort(listing.Files.begin(), listing.Files.end());
  std::sort(listing.Folders.begin(), listing.Folders.end());
  return listing;
}

// A folder of a build; at the top, the launcher's own folder (an installation used as a build) is left
// out, since it belongs to no build.
TListing ListBuildFolder(const std::string& aTree, const std::string& aRelative) {
  TListing listing = ListFolder(aTree + aRelative);
  if (aRelative.empty()) {
    std::erase_if(listing.Folders, [](const std::string& aName) {
      return EqualsIgnoringAsciiCase(aName, kLauncherDataFolder);
    });
  }
  return listing;
}

// The game's original platform finds names ignoring case, so two names of one folder that differ only in
// case would be one file there: such a build cannot be installed, and its names could not be matched with
// the other build's.
void RejectCaseCollisions(const std::string& aFolder, const TListing& aListing) {
  std::vector<std::string> names = aListing.Files;
  names.insert(names.end(), aListing.Folders.begin(), aListing.Folders.end());
  // Byte order, so that the pair reported does not depend on how the folder was listed.
  std::sort(names.begin(), names.end());
  std::unordered_map<std::string, const std::string*> seen;
  for (const std::string& name : names) {
    const auto [first, added] = seen.try_emplace(ToLowerAscii(name), &name);
    if (added) continue;
    RaiseError(
        Format("\"%s\" and \"%s\" differ only in letter case: the build cannot be installed on a "
               "file system that ignores case",
               (aFolder + *first->second).c_str(), (aFolder + name).c_str()));
  }
}

void CheckBuildNames(const std::string& aFolder) {
  const TListing listing = ListFolder(aFolder);
  RejectCaseCollisions(aFolder, listing);
  for (const std::string& folder : listing.Folders) CheckBuildNames(aFolder + folder + kSeparator);
}

// The name in aNames that stands for aName in the other tree: the same name, or else the one that equals it
// ignoring case (there is at most one, see RejectCaseCollisions).
std::optional<std::string> Counterpart(const std::vector<std::string>& aNames, const std::string& aName) {
  if (std::binary_search(aNames.begin(), aNames.end(), aName)) return aName;
  const auto match = std::find_if(aNames.begin(), aNames.end(), [&aName](const std::string& aOther) {
    return EqualsIgnoringAsciiCase(aName, aOther);
  });
  if (match == aNames.end()) return std::nullopt;
  return *match;
}

// An entry of the patch tree whose top name is one of the records would be overwritten by the record, or,
// differing in case only, be taken for it where names are found ignoring case. An archive entry's name is
// also the installed path, so the two cannot be kept apart: the run refuses such a build.
void RejectRecordName(const std::string& aPatchRelative, const std::string& aBuildPath) {
  const std::string top = aPatchRelative.substr(0, aPatchRelative.find(kSeparator));
  if (EqualsIgnoringAsciiCase(top, kScriptRecord) || EqualsIgnoringAsciiCase(top, kVersionRecord) ||
      EqualsIgnoringAsciiCase(top, kTargetsRecord)) {
    RaiseError(
        Format("\"%s\" cannot travel in a patch: the top of a patch archive holds the patch's own "
               "\"script\", \"version\" and \"targets\" records",
               aBuildPath.c_str()));
  }
}

bool IsFolder(const std::string& aPath) {
  std::error_code ignored;
  return fs::is_directory(fs::path(aPath), ignored);
}

bool IsFile(const std::string& aPath) {
  std::error_code ignored;
  return fs::is_regular_file(fs::path(aPath), ignored);
}

bool Exists(const std::string& aPath) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(fs::path(aPath), ignored));
}

void CreateFolders(const std::string& aFolder) {
  std::error_code error;
  fs::create_directories(fs::path(aFolder), error);
  if (error) RaiseError(Format("Cannot create folder \"%s\". %s", aFolder.c_str(), error.message().c_str()));
}

// A path relative to a tree as the patch script writes it: backslashes on every platform. A name that the
// script cannot carry back unchanged (a backslash or colon inside a name, a line break, a blank that the
// reader would trim) would make the patcher touch another file, so it stops the run instead.
std::string ScriptPath(const std::string& aRelative) {
  bool bad = aRelative.empty() || static_cast<unsigned char>(aRelative.front()) <= ' ' ||
             static_cast<unsigned char>(aRelative.back()) <= ' ';
  std::string result;
  result.reserve(aRelative.size());
  for (const char c : aRelative) {
    if (c == kSeparator) {
      result.push_back('\\');
      continue;
    }
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < ' ') bad = true;
    result.push_back(c);
  }
  if (bad) {
    RaiseError(
        Format("\"%s\" cannot be written into a patch script: its name holds a backslash, a colon, "
               "a control character or a leading or trailing blank",
               aRelative.c_str()));
  }
  return result;
}

// Gives a file or folder of the patch tree the mode and time of its counterpart in the new build, so that
// the archive stores the new build's permission bits and two runs pack identical bytes.
void CopyStamp(const std::string& aFrom, const std::string& aTo) {
  std::error_code error;
  const fs::file_status status = fs::status(fs::path(aFrom), error);
  if (!error) fs::permissions(fs::path(aTo), status.permissions(), error);
  if (!error) fs::last_write_time(fs::path(aTo), fs::last_write_time(fs::path(aFrom)), error);
  if (error) {
    RaiseError(Format("Cannot set the mode and time of \"%s\". %s", aTo.c_str(), error.message().c_str()));
  }
}

std::string AbsolutePath(const std::string& aPath) {
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(aPath), error);
  if (error) RaiseError(Format("Cannot resolve \"%s\". %s", aPath.c_str(), error.message().c_str()));
  return platform::PathText(absolute);
}

// 7-Zip reads wildcards in the paths it is given; such a path could name other files than the one meant.
void RejectWildcards(const std::string& aPath) {
  if (aPath.find_first_of("*?") != std::string::npos) {
    RaiseError(Format("\"%s\" holds a wildcard character that 7-Zip would expand", aPath.c_str()));
  }
}

// Runs 7-Zip and raises unless it reports success; aPurpose names the job in the message.
void RunSevenZip(std::vector<std::string> aArguments, const char* aPurpose, const std::string& aSubject) {
  const std::string program = FindSevenZip();
  aArguments.insert(aArguments.begin(), program);
  int exitCode = -1;
  RunCommandLine(aArguments, true, true, false, &exitCode);
  if (exitCode == -1) {
    RaiseError(
        Format("Could not start 7-Zip (\"%s\") to %s \"%s\"", program.c_str(), aPurpose, aSubject.c_str()));
  }
  if (exitCode != 0) {
    RaiseError(Format("7-Zip failed to %s \"%s\" (exit code %d)", aPurpose, aSubject.c_str(), exitCode));
  }
}

}  // namespace

TGXPatchmaker::TGXPatchmaker(std::string aLatestBuild, TGXProcString aOnLog, TGXProc aOnSuccess,
                             TGXMainQueue& aMainQueue)
    : TGXPatchmaker(
          std::move(aLatestBuild),
          TGXWorkerCallbacks{aOnLog ? TGXProcStringFloat([onLog = std::move(aOnLog)](const std::string& aText,
                                                                                     float) { onLog(aText); })
                                    : TGXProcStringFloat(),
                             std::move(aOnSuccess),
                             {}},
          aMainQueue) {}

TGXPatchmaker::TGXPatchmaker(std::string aLatestBuild, TGXWorkerCallbacks aCallbacks,
                             TGXMainQueue& aMainQueue, std::optional<std::filesystem::path> aSigningKey)
    : fReports(aMainQueue, std::move(aCallbacks)), fSigningKeyFile(std::move(aSigningKey)) {
  const std::size_t folderEnd = aLatestBuild.find_last_of(platform::kFolderSeparators);
  if (folderEnd != std::string::npos) fRootPath = aLatestBuild.substr(0, folderEnd + 1);
  // The archive's own name, not the folders it lies in: "/builds/r2026/Veldmark Alpha r2.7z" is build 2,
  // not a patch from 2026. The run decides what the version is worth.
  fNewBuild.Version =
      TGXGameVersion::NewFromFileName(std::string_view(aLatestBuild).substr(fRootPath.size()));
  fNewBuild.Name = std::move(aLatestBuild);
  fThread = std::jthread([this](std::stop_token aStop) { Execute(aStop); });
}

TGXPatchmaker::~TGXPatchmaker() {
  fThread.request_stop();
  if (fThread.joinable()) fThread.join();
}

void TGXPatchmaker::DoLog(const std::string& aText) {
  fReports.Progress(aText, 0);
}

void TGXPatchmaker::Execute(std::stop_token aStop) {
  try {
    // Work folders are left as they are after a failure, to show where it happened; after a stop nothing
    // is wrong with them, they are merely of no further use.
    if (!RunSteps(aStop)) RemoveWorkFolders();
  } catch (const std::exception& error) {
    DoLog(error.what());
    fReports.Fail(error.what());
  }
  fScript.reset();
  fTargets.reset();
  fHDiffPatch.reset();
  fSigningKey.reset();
  fFinished = true;
}

bool TGXPatchmaker::RunSteps(std::stop_token aStop) {
  StartRun();
  ChooseOldBuild();
  PrepareWorkNames();
  UnpackBuilds();
  CreatePatchFolder();
  if (aStop.stop_requested()) return false;
  CompareBuilds(fOldFolder, fNewFolder);
  MakeManifest();
  if (aStop.stop_requested()) return false;
  DeleteUnpackFolders();
  if (aStop.stop_requested()) return false;
  WriteRecords();
  PackPatch();
  SignPatch();
  if (aStop.stop_requested()) return false;
  WriteManifest();
  if (aStop.stop_requested()) return false;
  return Finish(aStop);
}

void TGXPatchmaker::StartRun() {
  fHDiffPatch = std::make_unique<TGXHDiffPatch>([this](const std::string& aText) { DoLog(aText); });
  fScript = std::make_unique<TGXPatchScript>();
  fTargets = std::make_unique<TGXPatchTargets>();
  DoLog(std::string(40, '-'));
  DoLog(Format("Source argument - \"%s\"", fNewBuild.Name.c_str()));
  DoLog(Format("New version - \"%s\"", fNewBuild.Version.GetVersionString().c_str()));
  // Only the public half is ever named: the log of a build server is read by many.
  if (fSigningKeyFile) {
    fSigningKey = TGXSigningKey::LoadFromFile(*fSigningKeyFile);
    DoLog(Format("Signing key - \"%s\"", fSigningKey->PublicKey().ToText().c_str()));
  }
}

void TGXPatchmaker::ChooseOldBuild() {
  FindOlderBuild();
  if (fOldBuild.Version.VersionTo == 0) RaiseError("Could not find old version to make a diff from");
  if (fOldBuild.Version.Branch != fNewBuild.Version.Branch) RaiseError("Wrong branch");
  fPatchVersion.Branch = fNewBuild.Version.Branch;
  fPatchVersion.VersionFrom = fOldBuild.Version.VersionTo;
  fPatchVersion.VersionTo = fNewBuild.Version.VersionTo;
}

void TGXPatchmaker::FindOlderBuild() {
  fOldBuild = TBuild{};
  std::vector<std::string> archives;
  for (const std::string& name : ListFolder(fRootPath, false).Files) {
    if (EndsWithIgnoringAsciiCase(name, ".7z")) archives.push_back(name);
  }
  DoLog("Searching for older builds:");
  for (const std::string& name : archives) {
    const std::string path = fRootPath + name;
    const TGXGameVersion version = TGXGameVersion::NewFromFileName(name);
    const bool candidate = version.Branch != TGXGameBranch::gbUnknown && version.VersionFrom == 0 &&
                           version.VersionTo < fNewBuild.Version.VersionTo;
    if (!candidate) continue;
    DoLog(Format("Build \"%s\" - version \"%s\"", name.c_str(), version.GetVersionString().c_str()));
    if (version.VersionTo > fOldBuild.Version.VersionTo) fOldBuild = TBuild{path, version};
  }
  DoLog(Format("Older build found - \"%s\"", fOldBuild.Version.GetVersionString().c_str()));
}

void TGXPatchmaker::PrepareWorkNames() {
  const std::string versionText = fPatchVersion.GetVersionString();
  fPatchFolder = "Veldmark Alpha " + versionText + kSeparator;
  fArchiveName = "Veldmark Alpha " + versionText + ".zip";
  fNewUnpackFolder = "_tmp" + std::to_string(fNewBuild.Version.VersionTo) + kSeparator;
  fOldUnpackFolder = "_tmp" + std::to_string(fOldBuild.Version.VersionTo) + kSeparator;
  // Leftovers of an earlier run of the same patch.
  DeleteFolder(fRootPath + fPatchFolder);
  if (!IsFolder(fRootPath + fArchiveName)) {
    std::error_code ignored;
    fs::remove(fs::path(fRootPath + fArchiveName), ignored);
  }
  // A signature of the archive that an earlier run made must never sit beside the one made now.
  const fs::path signature = SignatureFileOf(fRootPath + fArchiveName);
  if (!IsFolder(platform::PathText(signature))) {
    std::error_code ignored;
    fs::remove(signature, ignored);
  }
}

void TGXPatchmaker::UnpackBuilds() {
  DoLog(Format("Unpacking new build to \"%s\"", fNewUnpackFolder.c_str()));
  UnpackBuild(fNewBuild.Name, fRootPath + fNewUnpackFolder);
  DoLog(Format("Unpacking old build to \"%s\"", fOldUnpackFolder.c_str()));
  UnpackBuild(fOldBuild.Name, fRootPath + fOldUnpackFolder);
  fNewFolder = FixBuildPath(fNewUnpackFolder);
  fOldFolder = FixBuildPath(fOldUnpackFolder);
  DoLog(Format("Fixed new path to \"%s\"", fNewFolder.c_str()));
  DoLog(Format("Fixed old path to \"%s\"", fOldFolder.c_str()));
}

void TGXPatchmaker::UnpackBuild(const std::string& aArchive, const std::string& aFolder) {
  RejectWildcards(aArchive);
  DeleteFolder(aFolder);
  // Made beforehand so that an archive without entries still gives an (empty) tree to compare.
  CreateFolders(aFolder);
  RunSevenZip({"x", AbsolutePath(aArchive), "-o" + AbsolutePath(aFolder), "-y", "-bso0", "-bsp0"}, "unpack",
              aArchive);
}

std::string TGXPatchmaker::FixBuildPath(const std::string& aUnpackFolder) {
  const TListing listing = ListFolder(fRootPath + aUnpackFolder);
  if (listing.Files.empty() && listing.Folders.size() == 1) {
    return aUnpackFolder + listing.Folders.front() + kSeparator;
  }
  return aUnpackFolder;
}

void TGXPatchmaker::CreatePatchFolder() {
  DoLog(Format("Creating patch folder - \"%s\"", fPatchFolder.c_str()));
  CreateFolders(fRootPath + fPatchFolder);
}

void TGXPatchmaker::CompareBuilds(const std::string& aOldFolder, const std::string& aNewFolder) {
  const std::string oldTree = fRootPath + aOldFolder;
  const std::string newTree = fRootPath + aNewFolder;
  CheckBuildNames(newTree);
  CheckBuildNames(oldTree);
  CollectAddDelete(TGXPatchAction::paDelete, oldTree, newTree, TWalkFolder{{}, std::string(), {}});
  CollectAddDelete(TGXPatchAction::paAdd, newTree, oldTree, TWalkFolder{{}, std::string(), {}});
  CollectPatches(oldTree, newTree, {}, {});
  StampPatchTree(newTree, {}, {});
  for (const TGXPatchOperation& operation : *fScript) DoLog(operation.ToLine());
}

// A name whose letter case alone differs between the builds stands for the same file: the installed game
// keeps the old build's names, where the original platform finds the file under either name and a
// case-sensitive system finds it only under the old one. So every script path takes the old build's names
// for what the old build has, and the change of case is not carried over.
void TGXPatchmaker::CollectAddDelete(TGXPatchAction aAction, const std::string& aTreeA,
                                     const std::string& aTreeB, const TWalkFolder& aFolder) {
  const bool adding = aAction == TGXPatchAction::paAdd;
  const TListing own = ListBuildFolder(aTreeA, aFolder.Own);
  const TListing other = aFolder.Other ? ListBuildFolder(aTreeB, *aFolder.Other) : TListing{};

  for (const std::string& name : own.Folders) {
    TWalkFolder sub;
    sub.Own = aFolder.Own + name + kSeparator;
    if (aFolder.Other) {
      if (const auto match = Counterpart(other.Folders, name))
        sub.Other = *aFolder.Other + *match + kSeparator;
    }
    sub.Script = !adding ? sub.Own : sub.Other ? *sub.Other : aFolder.Script + name + kSeparator;
    CollectAddDelete(aAction, aTreeA, aTreeB, sub);
  }
  const bool folderIsNew = !aFolder.Own.empty() && !aFolder.Other;

  if (adding && folderIsNew) AddFolder(aTreeA + aFolder.Own, aFolder.Script);

  for (const std::string& file : own.Files) {
    if (aFolder.Other && Counterpart(other.Files, file)) continue;
    if (adding) {
      AddFile(aTreeA + aFolder.Own + file, aFolder.Script + file);
    } else {
      const std::string relative = aFolder.Own + file;
      fScript->Add(TGXPatchOperation::NewDelete(ScriptPath(relative), GetFileMD5(aTreeA + relative)));
    }
  }

  if (!adding && folderIsNew) fScript->Add(TGXPatchOperation::NewDelete(ScriptPath(aFolder.Own), {}));
}

void TGXPatchmaker::AddFolder(const std::string& aSource, const std::string& aScriptRelative) {
  // Only the source is tested: the place in the patch tree may already exist, made for a new subfolder.
  GX_ASSERT_MSG(IsFolder(aSource), Format("\"%s\" does not exist", aSource.c_str()), kUnit,
                kAddedFolderMissingLine);
  RejectRecordName(aScriptRelative, aSource);
  CreateFolders(fRootPath + fPatchFolder + aScriptRelative);
  fScript->Add(TGXPatchOperation::NewAdd(ScriptPath(aScriptRelative)));
}

void TGXPatchmaker::AddFile(const std::string& aSource, const std::string& aScriptRelative) {
  const std::string destination = fRootPath + fPatchFolder + aScriptRelative;
  const std::string scriptPath = ScriptPath(aScriptRelative);
  GX_ASSERT_MSG(IsFile(aSource), Format("\"%s\" does not exist", aSource.c_str()), kUnit,
                kAddedFileMissingLine);
  GX_ASSERT_MSG(!Exists(destination), Format("\"%s\" should not exist", destination.c_str()), kUnit,
                kAddedFileTakenLine);
  RejectRecordName(aScriptRelative, aSource);
  CreateFolders(platform::PathText(platform::PathFromText(destination).parent_path()));
  std::error_code error;
  if (!fs::copy_file(fs::path(aSource), fs::path(destination), error) || error) {
    RaiseError(Format("Failed to copy \"%s\" to \"%s\"", aSource.c_str(), destination.c_str()));
  }
  CopyStamp(aSource, destination);
  fScript->Add(TGXPatchOperation::NewAdd(scriptPath));
  const std::uintmax_t size = fs::file_size(fs::path(aSource), error);
  if (error)
    RaiseError(Format("Cannot read the size of \"%s\". %s", aSource.c_str(), error.message().c_str()));
  fTargets->Add(scriptPath, {GetFileMD5(aSource), CheckedCast<std::int64_t>(size)});
}

void TGXPatchmaker::CollectPatches(const std::string& aTreeOld, const std::string& aTreeNew,
                                   const std::string& aRelativeOld, const std::string& aRelativeNew) {
  const TListing old = ListBuildFolder(aTreeOld, aRelativeOld);
  const TListing fresh = ListBuildFolder(aTreeNew, aRelativeNew);
  for (const std::string& folder : old.Folders) {
    if (const auto match = Counterpart(fresh.Folders, folder)) {
      CollectPatches(aTreeOld, aTreeNew, aRelativeOld + folder + kSeparator,
                     aRelativeNew + *match + kSeparator);
    }
  }
  for (const std::string& file : old.Files) {
    const auto match = Counterpart(fresh.Files, file);
    if (!match) continue;
    const std::string oldFile = aTreeOld + aRelativeOld + file;
    const std::string newFile = aTreeNew + aRelativeNew + *match;
    if (!CompareFiles(oldFile, newFile)) MakeDiff(oldFile, newFile, aRelativeOld + file);
  }
}

void TGXPatchmaker::MakeDiff(const std::string& aOldFile, const std::string& aNewFile,
                             const std::string& aRelative) {
  const std::string scriptPath = ScriptPath(aRelative);
  const std::string diffName = aRelative + ".patch";
  RejectRecordName(diffName, aNewFile);
  TGXMemoryStream oldData(ReadFileBytes(aOldFile));
  TGXMemoryStream newData(ReadFileBytes(aNewFile));
  TGXMemoryStream diff;
  fHDiffPatch->CreateDiffStream(oldData, newData, diff);
  diff.Seek(0);
  oldData.Seek(0);
  newData.Seek(0);
  // Every diff is proven before it is stored: a diff that does not rebuild the new file ends the run.
  fHDiffPatch->TestPatch(oldData, diff, newData);

  const std::string diffFile = fRootPath + fPatchFolder + diffName;
  GX_ASSERT(!Exists(diffFile), kUnit, kDiffNameTakenLine);
  CreateFolders(platform::PathText(platform::PathFromText(diffFile).parent_path()));
  WriteFileBytes(diffFile, diff.Bytes());
  // The diff carries the new file's mode, which the patcher gives the patched file.
  CopyStamp(aNewFile, diffFile);
  fScript->Add(TGXPatchOperation::NewPatch(scriptPath, GetFileMD5(aOldFile), scriptPath + ".patch"));
  // The new file is in memory already: its target needs no second read.
  fTargets->Add(scriptPath, {GetBytesMD5(newData.Bytes()), newData.Size()});
}

void TGXPatchmaker::StampPatchTree(const std::string& aNewTree, const std::string& aPatchRelative,
                                   const std::string& aNewRelative) {
  // Every folder of the patch tree exists in the new build, though perhaps under the old build's letter
  // case: an added folder, or the folder of an added file or of a patched one. Files are stamped as they
  // are made; folders only now, since adding entries to a folder changes its time.
  const TListing patch = ListFolder(fRootPath + fPatchFolder + aPatchRelative, false);
  const TListing fresh = ListBuildFolder(aNewTree, aNewRelative);
  for (const std::string& folder : patch.Folders) {
    const auto match = Counterpart(fresh.Folders, folder);
    if (!match) continue;
    const std::string patchFolder = aPatchRelative + folder + kSeparator;
    const std::string newFolder = aNewRelative + *match + kSeparator;
    StampPatchTree(aNewTree, patchFolder, newFolder);
    CopyStamp(aNewTree + newFolder, fRootPath + fPatchFolder + patchFolder);
  }
}

void TGXPatchmaker::MakeManifest() {
  fManifest = ManifestOfFolder(fRootPath + fNewFolder, fNewBuild.Version);
}

void TGXPatchmaker::DeleteUnpackFolders() {
  DoLog("Deleting version folders ... please wait ...");
  DeleteFolder(fRootPath + fOldUnpackFolder);
  DeleteFolder(fRootPath + fNewUnpackFolder);
}

void TGXPatchmaker::WriteRecords() {
  const std::string scriptFile = fRootPath + fPatchFolder + kScriptRecord;
  const std::string targetsFile = fRootPath + fPatchFolder + kTargetsRecord;
  fScript->SaveToFile(scriptFile);
  fTargets->SaveToFile(targetsFile);
  fPatchVersion.SaveToFile(fRootPath + fPatchFolder);
  // The records take the new build archive's time, so that a second run packs the same bytes.
  for (const std::string& record : {scriptFile, targetsFile, fRootPath + fPatchFolder + kVersionRecord}) {
    std::error_code error;
    fs::permissions(fs::path(record), fs::perms(0644), error);
    if (!error) fs::last_write_time(fs::path(record), fs::last_write_time(fs::path(fNewBuild.Name)), error);
    if (error) {
      RaiseError(
          Format("Cannot set the mode and time of \"%s\". %s", record.c_str(), error.message().c_str()));
    }
  }
}

void TGXPatchmaker::PackPatch() {
  const std::string archive = fRootPath + fArchiveName;
  DoLog(Format("Packaging \"%s\"", archive.c_str()));
  ArchivePatch(fRootPath + fPatchFolder, archive);
}

void TGXPatchmaker::SignPatch() {
  if (!fSigningKey) return;
  const fs::path signature = SignArchiveFile(*fSigningKey, fRootPath + fArchiveName);
  DoLog(Format("Signed \"%s\" - \"%s\"", fArchiveName.c_str(),
               platform::PathText(signature.filename()).c_str()));
}

void TGXPatchmaker::WriteManifest() {
  const std::string name = ManifestNameOf(fNewBuild.Version);
  const fs::path file = fRootPath + name;
  const std::string text = fManifest->ToText();
  platform::TGXFileWriter writer(file);
  writer.Write(text.data(), text.size());
  // A signature that an earlier run made goes before the new manifest takes the name: the two never sit
  // side by side, not even when this run does not sign.
  writer.Commit(platform::TGXFilePermissions::Data(), [&file] {
    const fs::path stale = SignatureFileOf(file);
    std::error_code ignored;
    if (!IsFolder(platform::PathText(stale))) fs::remove(stale, ignored);
  });
  DoLog(Format("Created manifest - \"%s\"", name.c_str()));
  if (!fSigningKey) return;
  const fs::path signature = SignArchiveFile(*fSigningKey, file);
  DoLog(Format("Signed \"%s\" - \"%s\"", name.c_str(), platform::PathText(signature.filename()).c_str()));
}

void TGXPatchmaker::ArchivePatch(const std::string& aPatchFolder, const std::string& aArchive) {
  RejectWildcards(aPatchFolder);
  // "folder/*" stores entries relative to the patch folder. Only modification times are stored (no access
  // or creation times), and 7-Zip orders the entries by name, so equal inputs give equal archives.
  RunSevenZip({"a", "-tzip", "-mtc=off", "-mta=off", "-bso0", "-bsp0", AbsolutePath(aArchive),
               AbsolutePath(aPatchFolder) + "*"},
              "pack", aArchive);
}

bool TGXPatchmaker::Finish(std::stop_token aStop) {
  DoLog(Format("Deleting patch folder - \"%s\"", (fRootPath + fPatchFolder).c_str()));
  DeleteFolder(fRootPath + fPatchFolder);
  DoLog(Format("Created patch archive - \"%s\"", fArchiveName.c_str()));
  DoLog("\r\nDone!");

  // The window shows the last lines for a moment before the success call closes it; a stop cuts it short.
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  wake.wait_for(guard, aStop, kSuccessPause, [] { return false; });
  if (aStop.stop_requested()) return false;
  fReports.Done();
  return true;
}

void TGXPatchmaker::RemoveWorkFolders() {
  DeleteFolder(fRootPath + fOldUnpackFolder);
  DeleteFolder(fRootPath + fNewUnpackFolder);
  DeleteFolder(fRootPath + fPatchFolder);
}

}  // namespace gx
