#include "GX_Patchmaker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "GX_Error.h"
#include "GX_Stream.h"
#include "GX_Utils.h"

namespace gx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnit = "GX_Patchmaker";
constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);
constexpr auto kSuccessPause = std::chrono::milliseconds(3000);

enum class TEntryKind { ekFile, ekFolder };

// The files or the folders directly in aFolder, sorted by name (byte order), so that the script and the
// archive come out the same whatever order the file system lists them in. Inside a build a symbolic link
// ends the run: a patch cannot carry one, and a link to a folder could lead the walk in circles.
std::vector<std::string> ListFolder(const std::string& aFolder, TEntryKind aKind, bool aInsideBuild = true) {
  std::error_code error;
  fs::directory_iterator it(fs::path(aFolder), error);
  std::vector<std::string> names;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    if (aInsideBuild && it->is_symlink(ignored)) {
      RaiseError(
          Format("\"%s\" is a symbolic link, which a patch cannot carry", it->path().string().c_str()));
    }
    const bool wanted =
        aKind == TEntryKind::ekFile ? it->is_regular_file(ignored) : it->is_directory(ignored);
    if (wanted) names.push_back(it->path().filename().string());
  }
  if (error) RaiseError(Format("Cannot list folder \"%s\". %s", aFolder.c_str(), error.message().c_str()));
  std::sort(names.begin(), names.end());
  return names;
}

bool IsFile(const std::string& aPath) {
  std::error_code ignored;
  return fs::is_regular_file(fs::path(aPath), ignored);
}

bool IsFolder(const std::string& aPath) {
  std::error_code ignored;
  return fs::is_directory(fs::path(aPath), ignored);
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
  return absolute.string();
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
                             TGXMainQueue& aMainQueue)
    : fReports(aMainQueue, std::move(aCallbacks)) {
#ifdef _WIN32
  const std::size_t folderEnd = aLatestBuild.find_last_of("\\/:");
#else
  const std::size_t folderEnd = aLatestBuild.find_last_of('/');
#endif
  if (folderEnd != std::string::npos) fRootPath = aLatestBuild.substr(0, folderEnd + 1);
  // The whole text is read, folders and extension included; the run decides what the version is worth.
  fNewBuild.Version = TGXGameVersion::NewFromString(aLatestBuild);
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
    fHDiffPatch = std::make_unique<TGXHDiffPatch>([this](const std::string& aText) { DoLog(aText); });
    fScript = std::make_unique<TGXPatchScript>();

    DoLog(std::string(40, '-'));
    DoLog(Format("Source argument - \"%s\"", fNewBuild.Name.c_str()));
    DoLog(Format("New version - \"%s\"", fNewBuild.Version.GetVersionString().c_str()));

    FindOlderBuild();
    if (fOldBuild.Version.VersionTo == 0) RaiseError("Could not find old version to make a diff from");
    if (fOldBuild.Version.Branch != fNewBuild.Version.Branch) RaiseError("Wrong branch");

    fPatchVersion.Branch = fNewBuild.Version.Branch;
    fPatchVersion.VersionFrom = fOldBuild.Version.VersionTo;
    fPatchVersion.VersionTo = fNewBuild.Version.VersionTo;
    const std::string versionText = fPatchVersion.GetVersionString();

    fPatchFolder = "Veldmark Alpha " + versionText + kSeparator;
    DeleteFolder(fRootPath + fPatchFolder);
    const std::string archiveName = "Veldmark Alpha " + versionText + ".zip";
    if (!IsFolder(fRootPath + archiveName)) {
      std::error_code ignored;
      fs::remove(fs::path(fRootPath + archiveName), ignored);
    }

    const std::string newUnpackFolder = "_tmp" + std::to_string(fNewBuild.Version.VersionTo) + kSeparator;
    DoLog(Format("Unpacking new build to \"%s\"", newUnpackFolder.c_str()));
    UnpackBuild(fNewBuild.Name, fRootPath + newUnpackFolder);

    const std::string oldUnpackFolder = "_tmp" + std::to_string(fOldBuild.Version.VersionTo) + kSeparator;
    DoLog(Format("Unpacking old build to \"%s\"", oldUnpackFolder.c_str()));
    UnpackBuild(fOldBuild.Name, fRootPath + oldUnpackFolder);

    fNewFolder = FixBuildPath(newUnpackFolder);
    fOldFolder = FixBuildPath(oldUnpackFolder);
    DoLog(Format("Fixed new path to \"%s\"", fNewFolder.c_str()));
    DoLog(Format("Fixed old path to \"%s\"", fOldFolder.c_str()));

    DoLog(Format("Creating patch folder - \"%s\"", fPatchFolder.c_str()));
    CreateFolders(fRootPath + fPatchFolder);

    if (!aStop.stop_requested()) MakePatch(aStop, oldUnpackFolder, newUnpackFolder, archiveName);
  } catch (const std::exception& error) {
    DoLog(error.what());
    fReports.Fail(error.what());
  }
  fScript.reset();
  fHDiffPatch.reset();
  fFinished = true;
}

void TGXPatchmaker::FindOlderBuild() {
  fOldBuild = TBuild{};
  std::vector<std::string> archives;
  for (const std::string& name : ListFolder(fRootPath, TEntryKind::ekFile, false)) {
    if (name.size() < 3) continue;
    std::string extension = name.substr(name.size() - 3);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c == 'Z' ? 'z' : c; });
    if (extension == ".7z") archives.push_back(name);
  }
  DoLog("Searching for older builds:");
  for (const std::string& name : archives) {
    const std::string path = fRootPath + name;
    const TGXGameVersion version = TGXGameVersion::NewFromString(path.substr(0, path.size() - 3));
    const bool candidate = version.Branch != TGXGameBranch::gbUnknown && version.VersionFrom == 0 &&
                           version.VersionTo < fNewBuild.Version.VersionTo;
    if (!candidate) continue;
    DoLog(Format("Build \"%s\" - version \"%s\"", name.c_str(), version.GetVersionString().c_str()));
    if (version.VersionTo > fOldBuild.Version.VersionTo) fOldBuild = TBuild{path, version};
  }
  DoLog(Format("Older build found - \"%s\"", fOldBuild.Version.GetVersionString().c_str()));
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
  const std::string folder = fRootPath + aUnpackFolder;
  if (!ListFolder(folder, TEntryKind::ekFile).empty()) return aUnpackFolder;
  const std::vector<std::string> folders = ListFolder(folder, TEntryKind::ekFolder);
  if (folders.size() == 1) return aUnpackFolder + folders.front() + kSeparator;
  return aUnpackFolder;
}

bool TGXPatchmaker::MakePatch(std::stop_token aStop, const std::string& aOldUnpackFolder,
                              const std::string& aNewUnpackFolder, const std::string& aArchiveName) {
  CompareBuilds(fOldFolder, fNewFolder);
  if (aStop.stop_requested()) return false;

  DoLog("Deleting version folders ... please wait ...");
  DeleteFolder(fRootPath + aOldUnpackFolder);
  DeleteFolder(fRootPath + aNewUnpackFolder);
  if (aStop.stop_requested()) return false;

  const std::string scriptFile = fRootPath + fPatchFolder + "script";
  fScript->SaveToFile(scriptFile);
  fPatchVersion.SaveToFile(fRootPath + fPatchFolder);
  // The two records take the new build archive's time, so that a second run packs the same bytes.
  for (const std::string& record : {scriptFile, fRootPath + fPatchFolder + "version"}) {
    std::error_code error;
    fs::permissions(fs::path(record), fs::perms(0644), error);
    if (!error) fs::last_write_time(fs::path(record), fs::last_write_time(fs::path(fNewBuild.Name)), error);
    if (error) {
      RaiseError(
          Format("Cannot set the mode and time of \"%s\". %s", record.c_str(), error.message().c_str()));
    }
  }

  const std::string archive = fRootPath + aArchiveName;
  DoLog(Format("Packaging \"%s\"", archive.c_str()));
  ArchivePatch(fRootPath + fPatchFolder, archive);
  if (aStop.stop_requested()) return false;

  DoLog(Format("Deleting patch folder - \"%s\"", (fRootPath + fPatchFolder).c_str()));
  DeleteFolder(fRootPath + fPatchFolder);
  DoLog(Format("Created patch archive - \"%s\"", aArchiveName.c_str()));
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

void TGXPatchmaker::CompareBuilds(const std::string& aOldFolder, const std::string& aNewFolder) {
  const std::string oldTree = fRootPath + aOldFolder;
  const std::string newTree = fRootPath + aNewFolder;
  CollectAddDelete(TGXPatchAction::paDelete, oldTree, newTree, {});
  CollectAddDelete(TGXPatchAction::paAdd, newTree, oldTree, {});
  CollectPatches(oldTree, newTree, {});
  StampPatchTree(newTree);
  for (const TGXPatchOperation& operation : *fScript) DoLog(operation.ToLine());
}

void TGXPatchmaker::CollectAddDelete(TGXPatchAction aAction, const std::string& aTreeA,
                                     const std::string& aTreeB, const std::string& aRelative) {
  for (const std::string& folder : ListFolder(aTreeA + aRelative, TEntryKind::ekFolder)) {
    CollectAddDelete(aAction, aTreeA, aTreeB, aRelative + folder + kSeparator);
  }
  const bool folderIsNew = !aRelative.empty() && !IsFolder(aTreeB + aRelative);

  if (aAction == TGXPatchAction::paAdd && folderIsNew) {
    // Only the source is tested: the place in the patch tree may already exist, made for a new subfolder.
    const std::string source = aTreeA + aRelative;
    GX_ASSERT_MSG(IsFolder(source), Format("\"%s\" does not exist", source.c_str()), kUnit, __LINE__);
    CreateFolders(fRootPath + fPatchFolder + aRelative);
    fScript->Add(TGXPatchOperation::NewAdd(ScriptPath(aRelative)));
  }

  for (const std::string& file : ListFolder(aTreeA + aRelative, TEntryKind::ekFile)) {
    const std::string relative = aRelative + file;
    if (IsFile(aTreeB + relative)) continue;
    if (aAction == TGXPatchAction::paAdd) {
      const std::string source = aTreeA + relative;
      const std::string destination = fRootPath + fPatchFolder + relative;
      const std::string scriptPath = ScriptPath(relative);
      GX_ASSERT_MSG(IsFile(source), Format("\"%s\" does not exist", source.c_str()), kUnit, __LINE__);
      GX_ASSERT_MSG(!Exists(destination), Format("\"%s\" should not exist", destination.c_str()), kUnit,
                    __LINE__);
      CreateFolders(fs::path(destination).parent_path().string());
      std::error_code error;
      if (!fs::copy_file(fs::path(source), fs::path(destination), error) || error) {
        RaiseError(Format("Failed to copy \"%s\" to \"%s\"", source.c_str(), destination.c_str()));
      }
      CopyStamp(source, destination);
      fScript->Add(TGXPatchOperation::NewAdd(scriptPath));
    } else {
      fScript->Add(TGXPatchOperation::NewDelete(ScriptPath(relative), GetFileMD5(aTreeA + relative)));
    }
  }

  if (aAction == TGXPatchAction::paDelete && folderIsNew) {
    fScript->Add(TGXPatchOperation::NewDelete(ScriptPath(aRelative), {}));
  }
}

void TGXPatchmaker::CollectPatches(const std::string& aTreeOld, const std::string& aTreeNew,
                                   const std::string& aRelative) {
  for (const std::string& folder : ListFolder(aTreeOld + aRelative, TEntryKind::ekFolder)) {
    CollectPatches(aTreeOld, aTreeNew, aRelative + folder + kSeparator);
  }
  for (const std::string& file : ListFolder(aTreeOld + aRelative, TEntryKind::ekFile)) {
    const std::string relative = aRelative + file;
    const std::string oldFile = aTreeOld + relative;
    const std::string newFile = aTreeNew + relative;
    if (IsFile(newFile) && !CompareFiles(oldFile, newFile)) MakeDiff(oldFile, newFile, relative);
  }
}

void TGXPatchmaker::MakeDiff(const std::string& aOldFile, const std::string& aNewFile,
                             const std::string& aRelative) {
  const std::string scriptPath = ScriptPath(aRelative);
  TGXMemoryStream oldData(ReadFileBytes(aOldFile));
  TGXMemoryStream newData(ReadFileBytes(aNewFile));
  TGXMemoryStream diff;
  fHDiffPatch->CreateDiffStream(oldData, newData, diff);
  diff.Seek(0);
  oldData.Seek(0);
  newData.Seek(0);
  // Every diff is proven before it is stored: a diff that does not rebuild the new file ends the run.
  fHDiffPatch->TestPatch(oldData, diff, newData);

  const std::string diffName = aRelative + ".patch";
  const std::string diffFile = fRootPath + fPatchFolder + diffName;
  GX_ASSERT(!Exists(diffFile), kUnit, __LINE__);
  CreateFolders(fs::path(diffFile).parent_path().string());
  WriteFileBytes(diffFile, diff.Bytes());
  // The diff carries the new file's mode, which the patcher gives the patched file.
  CopyStamp(aNewFile, diffFile);
  fScript->Add(TGXPatchOperation::NewPatch(scriptPath, GetFileMD5(aOldFile), scriptPath + ".patch"));
}

void TGXPatchmaker::StampPatchTree(const std::string& aNewTree) {
  // Every folder of the patch tree exists in the new build: an added folder, or the folder of an added
  // file or of a patched one. Files are stamped as they are made; folders only now, since adding entries
  // to a folder changes its time.
  const fs::path patchTree(fRootPath + fPatchFolder);
  std::error_code error;
  std::vector<fs::path> folders;
  for (fs::recursive_directory_iterator it(patchTree, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_directory(ignored)) folders.push_back(it->path());
  }
  if (error) {
    RaiseError(Format("Cannot list folder \"%s\". %s", patchTree.string().c_str(), error.message().c_str()));
  }
  for (const fs::path& folder : folders) {
    const std::string counterpart = aNewTree + fs::relative(folder, patchTree).string();
    if (IsFolder(counterpart)) CopyStamp(counterpart, folder.string());
  }
}

void TGXPatchmaker::ArchivePatch(const std::string& aPatchFolder, const std::string& aArchive) {
  RejectWildcards(aPatchFolder);
  // "folder/*" stores entries relative to the patch folder. Only modification times are stored (no access
  // or creation times), and 7-Zip orders the entries by name, so equal inputs give equal archives.
  RunSevenZip({"a", "-tzip", "-mtc=off", "-mta=off", "-bso0", "-bsp0", AbsolutePath(aArchive),
               AbsolutePath(aPatchFolder) + "*"},
              "pack", aArchive);
}

}  // namespace gx
