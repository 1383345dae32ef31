#include "GX_Patcher.h"

#include <algorithm>
#include <climits>
#include <set>

#include "GX_Error.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace {

constexpr const char* kUnit = "GX_Patcher";
// A version record is one short line; a script has a line per changed file. Both are read whole, so both
// are held to sizes that no real patch comes near.
constexpr std::size_t kMaxVersionRecord = 4096;
constexpr std::size_t kMaxPatchScript = 8 << 20;
constexpr std::size_t kCopyBlock = 1048576;
// Added files take the permission bits their archive entry stores, without set-id bits and without
// write access for others; archives without them give plain data files.
constexpr std::uint32_t kAddedModeMask = 0755;
constexpr std::uint32_t kDefaultMode = 0644;
// Free space kept beside what an update needs.
constexpr std::int64_t kDiskSpaceMargin = 1 << 20;

bool IsFolderPath(std::string_view aScriptPath) {
  return !aScriptPath.empty() && aScriptPath.back() == '\\';
}

bool IsWithin(const std::filesystem::path& aRoot, const std::filesystem::path& aPath) {
  auto root = aRoot.begin();
  auto path = aPath.begin();
  for (; root != aRoot.end(); ++root, ++path) {
    if (root->empty()) continue;  // the empty element of a trailing separator
    if (path == aPath.end() || *root != *path) return false;
  }
  // The root itself is no target: deleting or replacing it is never a game file's business.
  for (; path != aPath.end(); ++path) {
    if (!path->empty()) return true;
  }
  return false;
}

}  // namespace

float PatchProgress(std::int32_t aPatchNum, std::int32_t aPatchCount, TGXPatchStage aStage,
                    double aProgressSub) {
  const auto stage = static_cast<std::size_t>(aStage);
  const double start = PatchStageStart[stage];
  const double next = PatchStageStart[std::min(stage + 1, PatchStageStart.size() - 1)];
  return static_cast<float>((aPatchNum + start + (next - start) * aProgressSub) / std::max(aPatchCount, 1));
}

bool IsIgnoredFile(std::string_view aPath) {
  return EndsWithIgnoringAsciiCase(aPath, ".mi") || EndsWithIgnoringAsciiCase(aPath, ".log.txt");
}

std::filesystem::path ResolvePatchPath(const std::filesystem::path& aRootPath, std::string_view aScriptPath) {
  auto unsafe = [&] { RaiseError("Unsafe path in patch (" + std::string(aScriptPath) + ")"); };
  if (aScriptPath.empty() || aScriptPath.front() == '\\' || aScriptPath.front() == '/') unsafe();
  if (aScriptPath.size() >= 2 && aScriptPath[1] == ':' &&
      ((aScriptPath[0] >= 'A' && aScriptPath[0] <= 'Z') ||
       (aScriptPath[0] >= 'a' && aScriptPath[0] <= 'z'))) {
    unsafe();
  }
  std::size_t segmentStart = 0;
  for (std::size_t i = 0; i <= aScriptPath.size(); ++i) {
    if (i < aScriptPath.size()) {
      const auto c = static_cast<unsigned char>(aScriptPath[i]);
      if (c < 32 || c == 127) unsafe();
      if (c != '\\' && c != '/') continue;
    }
    if (aScriptPath.substr(segmentStart, i - segmentStart) == "..") unsafe();
    segmentStart = i + 1;
  }
  const std::filesystem::path installed = aRootPath / ToForwardSlashes(aScriptPath);
  // Resolving the symbolic links of what already exists shows where a write would really land.
  std::error_code error;
  const std::filesystem::path root = std::filesystem::weakly_canonical(aRootPath, error);
  if (error) unsafe();
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(installed, error);
  if (error || !IsWithin(root, resolved)) unsafe();
  return installed;
}

TGXPatcher::TGXPatcher(std::filesystem::path aRootPath, std::shared_ptr<TGXServerAPI> aServerAPI,
                       std::vector<TGXBundle> aBundles, std::shared_ptr<TGXMainQueue> aQueue,
                       TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail,
                       std::optional<std::filesystem::path> aDiffLibraryFolder, TGXPublicKeys aReleaseKeys)
    : fRootPath(std::move(aRootPath)),
      fServerAPI(std::move(aServerAPI)),
      fPatchChain(std::move(aBundles)),
      fQueue(std::move(aQueue)),
      fDiffLibraryFolder(std::move(aDiffLibraryFolder)),
      fReleaseKeys(std::move(aReleaseKeys)),
      fReports(*fQueue,
               TGXWorkerCallbacks{std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail)}.BoundTo(
                   fLifetime)) {
  fThread = std::jthread([this](std::stop_token aStop) { Execute(aStop); });
}

namespace {

// The bundles are copied on the calling thread, so a new version check may rebuild the list at once.
std::vector<TGXBundle> BundlesOf(const TGXPatchChain& aPatchChain) {
  std::vector<TGXBundle> bundles;
  for (int i = 0; i < aPatchChain.Count(); ++i) bundles.push_back(aPatchChain.GetItem(i));
  return bundles;
}

}  // namespace

TGXPatcher::TGXPatcher(std::filesystem::path aRootPath, std::shared_ptr<TGXServerAPI> aServerAPI,
                       const TGXPatchChain& aPatchChain, std::shared_ptr<TGXMainQueue> aQueue,
                       TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail,
                       std::optional<std::filesystem::path> aDiffLibraryFolder, TGXPublicKeys aReleaseKeys)
    : TGXPatcher(std::move(aRootPath), std::move(aServerAPI), BundlesOf(aPatchChain), std::move(aQueue),
                 std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail),
                 std::move(aDiffLibraryFolder), std::move(aReleaseKeys)) {}

TGXPatcher::~TGXPatcher() = default;

std::filesystem::path TGXPatcher::Installed(std::string_view aScriptPath) const {
  return fRootPath / ToForwardSlashes(aScriptPath);
}

void TGXPatcher::SyncProgress(const std::string& aText, double aProgressSub) {
  const float fraction = PatchProgress(fPatchNum, fPatchCount, fPatchStage, aProgressSub);
  fReports.Progress(aText, fraction);
}

void TGXPatcher::SyncDone() {
  fReports.Done();
}

void TGXPatcher::SyncFail(const std::string& aError) {
  fReports.Fail(aError);
}

void TGXPatcher::Execute(std::stop_token aStop) {
  platform::SetCurrentThreadName("Patcher");
  try {
    auto log = [this](const std::string& aLine) { SyncProgress(aLine, 0); };
    fHDiffPatch = fDiffLibraryFolder ? std::make_unique<TGXHDiffPatch>(log, *fDiffLibraryFolder)
                                     : std::make_unique<TGXHDiffPatch>(log);
    fPatchCount = CheckedCast<std::int32_t>(fPatchChain.size());
    // Temporary files of a run that was killed while writing are of no use to anyone.
    platform::RemovePartialFiles(fRootPath);
    PruneDownloadCache();
    for (std::size_t i = 0; i < fPatchChain.size(); ++i) {
      const TGXBundle& bundle = fPatchChain[i];
      fPatchNum = static_cast<std::int32_t>(i);
      if (aStop.stop_requested()) RaiseError("The update was cancelled");
      GX_ASSERT(bundle.Size > 0, kUnit, 487);
      RequireSecureDownload(bundle);
      // The signature first: a bundle without one is refused before its archive is downloaded at all.
      const std::optional<TGXBytes> signature =
          fReleaseKeys.empty() ? std::nullopt : std::optional<TGXBytes>(FetchSignature(bundle, aStop));
      const std::filesystem::path archiveFile = DownloadPatch(bundle, aStop);
      const bool cached = bundle.Location == TGXBundleLocation::blServer;
      try {
        // The archive is outside input to the zip reader too: it is opened only once its signature holds.
        if (signature) {
          const TGXPublicKey signer =
              CheckArchiveSignature(fReleaseKeys, bundle.Name, *signature, DigestOfFile(archiveFile));
          SyncProgress(
              Format("Signature of \"%s\" is valid (%s)", bundle.Name.c_str(), signer.ToText().c_str()), 1);
        }
        const TGXPatchArchive archive(archiveFile);
        ApplyBundle(bundle, archive);
      } catch (const std::exception&) {
        // Only a download cut short is kept for the next run. A whole archive that failed here is fetched
        // again: the failure may be the archive's, and the server may have replaced it meanwhile.
        if (cached) DiscardDownload(archiveFile);
        throw;
      }
      if (cached) DiscardDownload(archiveFile);
    }
    fPatchStage = TGXPatchStage::psDone;
    SyncProgress("Done", 0);
    fHDiffPatch.reset();
    SyncDone();
  } catch (const std::exception& error) {
    // Any failure, also one from the file system or the allocator, must end the run with a report
    // rather than end the program.
    fHDiffPatch.reset();
    SyncFail(std::string(error.what()) +
             "\r\nPatch could not be applied automatically\r\nPlease download full game version");
  }
  fFinished = true;
}

void TGXPatcher::RequireSecureDownload(const TGXBundle& aBundle) const {
  // TLS to the release server is worth nothing if the archives themselves travel in the clear.
  if (aBundle.Location == TGXBundleLocation::blServer &&
      StartsWithIgnoringAsciiCase(fServerAPI->ServerAddress(), "https://") &&
      !StartsWithIgnoringAsciiCase(aBundle.Url2, "https://")) {
    RaiseError(
        Format("The release server is reached over https, but its list offers \"%s\" from \"%s\", "
               "which is not an https address",
               aBundle.Name.c_str(), aBundle.Url2.c_str()));
  }
}

TGXBytes TGXPatcher::FetchSignature(const TGXBundle& aBundle, std::stop_token aStop) {
  try {
    if (aBundle.Location == TGXBundleLocation::blServer) {
      return fServerAPI->SmallFileGet(aBundle.Url2 + kSignatureSuffix, kMaxSignatureFileSize, aStop);
    }
    TGXFileStream file(SignatureFileOf(aBundle.Url2));
    if (file.Size() > static_cast<std::int64_t>(kMaxSignatureFileSize)) {
      RaiseError(Format("The file is larger than %zu bytes", kMaxSignatureFileSize));
    }
    return file.ReadRemaining();
  } catch (const std::exception& error) {
    RaiseError(Format("The signature of \"%s\" is missing or cannot be read - %s", aBundle.Name.c_str(),
                      error.what()));
  }
}

std::filesystem::path TGXPatcher::DownloadPatch(const TGXBundle& aBundle, std::stop_token aStop) {
  fPatchStage = TGXPatchStage::psDownloading;
  SyncProgress(Format("Downloading \"%s\" ..", aBundle.Name.c_str()), 0);
  const double size = aBundle.Size;
  std::filesystem::path file;
  std::int64_t have = 0;
  try {
    if (aBundle.Location == TGXBundleLocation::blServer) {
      file = DownloadCacheFile(fRootPath, aBundle);
      std::error_code error;
      std::int64_t part = static_cast<std::int64_t>(std::filesystem::file_size(file, error));
      if (error) part = 0;
      if (part > aBundle.Size) {
        SyncProgress(Format("The kept download of \"%s\" has %lld bytes, not %d: it is downloaded again",
                            aBundle.Name.c_str(), static_cast<long long>(part), aBundle.Size),
                     0);
        DiscardDownload(file);
        part = 0;
      }
      std::filesystem::create_directories(file.parent_path());
      CheckDiskSpace(file.parent_path(), aBundle.Size - part);
      fServerAPI->FileGetResumable(
          aBundle.Url2, file, aBundle.Size,
          [&](std::int64_t aHave) {
            have = aHave;
            SyncProgress(Format("Downloading %lld/%d bytes", static_cast<long long>(aHave), aBundle.Size),
                         static_cast<double>(aHave) / size);
          },
          aStop);
    } else {
      file = aBundle.Url2;
      have = TGXFileStream(file).Size();
      SyncProgress(Format("Loaded %lld/%d bytes", static_cast<long long>(have), aBundle.Size),
                   static_cast<double>(have) / size);
    }
  } catch (const std::exception& error) {
    // A part is kept for the next run to continue; a download that got nothing leaves nothing behind.
    std::error_code ignored;
    if (!file.empty() && aBundle.Location == TGXBundleLocation::blServer &&
        !std::filesystem::exists(file, ignored)) {
      DiscardDownload(file);
    }
    RaiseError(Format("Failed to download \"%s\" - %s", aBundle.Name.c_str(), error.what()));
  }
  SyncProgress(Format("Downloaded %lld/%d bytes", static_cast<long long>(have), aBundle.Size), 1);
  return file;
}

void TGXPatcher::DiscardDownload(const std::filesystem::path& aFile) const {
  std::error_code ignored;
  std::filesystem::remove(aFile, ignored);
  std::filesystem::remove(aFile.string() + kDownloadValidatorSuffix, ignored);
  RemoveEmptyLauncherFolders(fRootPath);
}

void TGXPatcher::PruneDownloadCache() const {
  gx::PruneDownloadCache(fRootPath, fPatchChain);
}

void TGXPatcher::ApplyBundle(const TGXBundle& aBundle, const TGXPatchArchive& aArchive) {
  fPatchStage = TGXPatchStage::psLoading;
  SyncProgress(Format("Patch containing %lld entries", static_cast<long long>(aArchive.EntryCount())), 0);
  CheckArchiveVersion(aBundle, aArchive);
  TGXPatchScript script;
  LoadPatchScript(aArchive, script);
  const std::optional<TGXPatchTargets> targets = ReadPatchTargets(aArchive);
  SyncProgress(Format("Patch containing %zu operations", script.Count()), 0);
  const TGXDoneOperations done = VerifyOperations(aArchive, script, targets);
  CheckSpaceForFiles(aArchive, script, targets, done);
  ApplyOperations(aArchive, script, done);
}

void RemoveEmptyLauncherFolders(const std::filesystem::path& aRootPath) {
  // A folder that still holds anything stays: an updated installation holds the game's files and nothing
  // else, but a download cut short waits here for the next run.
  std::error_code ignored;
  std::filesystem::remove(aRootPath / kDownloadCacheFolder, ignored);
  std::filesystem::remove(aRootPath / kLauncherDataFolder, ignored);
}

void PruneDownloadCache(const std::filesystem::path& aRootPath, const std::vector<TGXBundle>& aChain) {
  std::set<std::filesystem::path> keep;
  for (const TGXBundle& bundle : aChain) {
    if (bundle.Location != TGXBundleLocation::blServer) continue;
    const std::filesystem::path file = DownloadCacheFile(aRootPath, bundle);
    keep.insert(file.filename());
    keep.insert(file.filename().string() + kDownloadValidatorSuffix);
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(aRootPath / kDownloadCacheFolder, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!keep.contains(it->path().filename()) && !it->is_directory(ignored))
      std::filesystem::remove(it->path(), ignored);
  }
  RemoveEmptyLauncherFolders(aRootPath);
}

std::filesystem::path DownloadCacheFile(const std::filesystem::path& aRootPath, const TGXBundle& aBundle) {
  // The name comes from the server: only its digest becomes part of a path.
  return aRootPath / kDownloadCacheFolder /
         Format("%s-%d.zip", GetBytesMD5(TGXBytes(aBundle.Name.begin(), aBundle.Name.end())).c_str(),
                aBundle.Size);
}

void CheckDiskSpace(const std::filesystem::path& aPath, std::int64_t aNeeded) {
  // Room for what the file system keeps for itself and for the logs and records written beside.
  const std::int64_t margin = kDiskSpaceMargin + aNeeded / 64;
  const std::optional<std::uint64_t> free = platform::FreeDiskSpace(aPath);
  if (!free || aNeeded <= 0) return;
  const std::uint64_t wanted = static_cast<std::uint64_t>(aNeeded) + static_cast<std::uint64_t>(margin);
  if (*free < wanted) {
    RaiseError(Format(
        "Not enough disk space: %s needed, %s free", BytesToText(static_cast<std::int64_t>(wanted)).c_str(),
        BytesToText(static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX))).c_str()));
  }
}

TGXGameVersion ReadPatchVersion(const TGXPatchArchive& aArchive) {
  return TGXGameVersion::NewFromFileContent(aArchive.ReadRecord("version", kMaxVersionRecord));
}

void ReadPatchScript(const TGXPatchArchive& aArchive, TGXPatchScript& aScript) {
  aScript.LoadFromBytes(aArchive.ReadRecord("script", kMaxPatchScript));
}

void TGXPatcher::CheckArchiveVersion(const TGXBundle& aBundle, const TGXPatchArchive& aArchive) {
  const TGXGameVersion version = ReadPatchVersion(aArchive);
  if (version.VersionTo != aBundle.Version.VersionTo) {
    RaiseError(Format("Version in patch (%d) mismatches version in description (%d)", version.VersionTo,
                      aBundle.Version.VersionTo));
  }
}

void TGXPatcher::LoadPatchScript(const TGXPatchArchive& aArchive, TGXPatchScript& aScript) {
  ReadPatchScript(aArchive, aScript);
}

std::optional<TGXPatchTargets> ReadPatchTargets(const TGXPatchArchive& aArchive) {
  if (!aArchive.HasRecord(kTargetsRecord)) return std::nullopt;
  TGXPatchTargets targets;
  targets.LoadFromBytes(aArchive.ReadRecord(kTargetsRecord, kMaxPatchScript));
  return targets;
}

TGXPatcher::TGXDoneOperations TGXPatcher::VerifyOperations(const TGXPatchArchive& aArchive,
                                                           const TGXPatchScript& aScript,
                                                           const std::optional<TGXPatchTargets>& aTargets) {
  fPatchStage = TGXPatchStage::psVerifying;
  // Every path is outside input: all of them are checked before the first file is looked at.
  for (const TGXPatchOperation& operation : aScript) {
    auto check = [this](const std::string& aPath, bool aRequired) {
      if (aRequired || !aPath.empty()) ResolvePatchPath(fRootPath, aPath);
    };
    check(operation.FilenameFrom, operation.Act != TGXPatchAction::paAdd);
    check(operation.FilenameTo, operation.Act != TGXPatchAction::paDelete);
  }
  TGXDoneOperations done(aScript.Count(), false);
  std::size_t index = 0;
  for (const TGXPatchOperation& operation : aScript) {
    switch (operation.Act) {
      case TGXPatchAction::paAdd:
        done[index] = VerifyAdd(aArchive, operation, aTargets);
        break;
      case TGXPatchAction::paDelete:
        VerifyDelete(aScript, operation);
        break;
      case TGXPatchAction::paPatch:
        done[index] = VerifyPatch(operation, aTargets);
        break;
    }
    ++index;
  }
  return done;
}

bool TGXPatcher::VerifyAdd(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                           const std::optional<TGXPatchTargets>& aTargets) const {
  const auto installed = Installed(aOperation.FilenameTo);
  std::error_code error;
  if (IsFolderPath(aOperation.FilenameTo) || !std::filesystem::is_regular_file(installed, error))
    return false;
  const std::unique_ptr<TGXStream> entry = aArchive.OpenEntry(ToForwardSlashes(aOperation.FilenameTo));
  if (!CompareFileWithStream(installed, *entry)) {
    RaiseError(Format("Different file (%s) already exists", aOperation.FilenameTo.c_str()));
  }
  // An archive that lists its targets is one made for updates run again: the file is already as it will be.
  return aTargets.has_value();
}

void TGXPatcher::VerifyDelete(const TGXPatchScript& aScript, const TGXPatchOperation& aOperation) const {
  const auto installed = Installed(aOperation.FilenameFrom);
  std::error_code error;
  if (!IsFolderPath(aOperation.FilenameFrom)) {
    if (std::filesystem::is_regular_file(installed, error) &&
        GetFileMD5(installed) != aOperation.FilenameFromHash) {
      RaiseError(Format("File that needs to be deleted (%s) is different", aOperation.FilenameFrom.c_str()));
    }
    return;
  }
  if (!std::filesystem::is_directory(installed, error)) return;
  for (const auto& entry : std::filesystem::directory_iterator(installed)) {
    if (entry.is_directory(error)) continue;
    const std::string name = entry.path().filename().string();
    if (!IsIgnoredFile(name) && !aScript.ContainsFileDelete(aOperation.FilenameFrom + name)) {
      RaiseError(Format("Folder that needs to be deleted (%s) is not going to be empty",
                        aOperation.FilenameFrom.c_str()));
    }
  }
}

bool TGXPatcher::VerifyPatch(const TGXPatchOperation& aOperation,
                             const std::optional<TGXPatchTargets>& aTargets) const {
  const auto installed = Installed(aOperation.FilenameFrom);
  // The library this run has loaded is compared as a file, not as a spelling: "./libhdiffz.so" or a
  // path through a link to the root are the same file.
  std::error_code error;
  const std::filesystem::path library =
      (fDiffLibraryFolder ? *fDiffLibraryFolder : platform::ProgramFolder()) / platform::kDiffLibrary;
  if (aOperation.FilenameFrom == platform::kDiffLibrary ||
      std::filesystem::equivalent(installed, library, error)) {
    RaiseError("Launcher DLL needs to be updated");
  }
  const std::string hash = GetFileMD5(installed);
  if (hash == aOperation.FilenameFromHash) return false;
  // Patched already by a run that was interrupted later on.
  const TGXPatchTarget* target = aTargets ? aTargets->Find(aOperation.FilenameFrom) : nullptr;
  if (target != nullptr && EqualsIgnoringAsciiCase(hash, target->Hash) &&
      static_cast<std::int64_t>(std::filesystem::file_size(installed, error)) == target->Size && !error) {
    return true;
  }
  RaiseError(Format("File that needs to be patched (%s) is different", aOperation.FilenameFrom.c_str()));
}

void TGXPatcher::CheckSpaceForFiles(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                                    const std::optional<TGXPatchTargets>& aTargets,
                                    const TGXDoneOperations& aDone) const {
  // Every added or patched file is written whole beside the one it replaces before it takes its name.
  std::int64_t needed = 0;
  std::size_t index = 0;
  for (const TGXPatchOperation& operation : aScript) {
    const bool skip = aDone[index++];
    if (skip || operation.Act == TGXPatchAction::paDelete || IsFolderPath(operation.FilenameTo)) continue;
    const std::string& path =
        operation.Act == TGXPatchAction::paAdd ? operation.FilenameTo : operation.FilenameFrom;
    std::int64_t size = 0;
    if (const TGXPatchTarget* target = aTargets ? aTargets->Find(path) : nullptr) {
      size = target->Size;
    } else if (operation.Act == TGXPatchAction::paAdd) {
      size = aArchive.EntrySize(ToForwardSlashes(operation.FilenameTo));
    } else {
      // Without the archive's targets, the file as it is now stands for what it becomes.
      std::error_code error;
      size = static_cast<std::int64_t>(std::filesystem::file_size(Installed(path), error));
      if (error) size = 0;
    }
    needed = CheckedAdd(needed, size);
  }
  CheckDiskSpace(fRootPath, needed);
}

void TGXPatcher::ApplyOperations(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                                 const TGXDoneOperations& aDone) {
  fPatchStage = TGXPatchStage::psPatching;
  // The installed "version" changes last: an update killed half-way must not claim the new version, or
  // the next check would find nothing to do and the game would stay mixed.
  std::vector<const TGXPatchOperation*> order;
  for (std::size_t i = 0; i < aScript.Count(); ++i) {
    if (!aDone[i]) order.push_back(&aScript[i]);
  }
  std::stable_partition(order.begin(), order.end(), [this](const TGXPatchOperation* aOperation) {
    return !TouchesVersionFile(*aOperation);
  });
  const double count = static_cast<double>(order.size());
  std::size_t index = 0;
  for (const TGXPatchOperation* operation : order) {
    ApplyOperation(aArchive, *operation, static_cast<double>(index++) / count);
  }
}

bool TGXPatcher::TouchesVersionFile(const TGXPatchOperation& aOperation) const {
  const std::string& path =
      aOperation.Act == TGXPatchAction::paAdd ? aOperation.FilenameTo : aOperation.FilenameFrom;
  std::error_code error;
  const auto installed = Installed(path);
  return EqualsIgnoringAsciiCase(path, "version") ||
         std::filesystem::equivalent(installed, fRootPath / "version", error);
}

void TGXPatcher::ApplyOperation(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                                double aSub) {
  std::filesystem::create_directories(
      aOperation.FilenameTo.empty() ? fRootPath : Installed(aOperation.FilenameTo).parent_path());
  switch (aOperation.Act) {
    case TGXPatchAction::paAdd:
      SyncProgress(Format("Adding \"%s\"", aOperation.FilenameTo.c_str()), aSub);
      if (!IsFolderPath(aOperation.FilenameTo)) AddFile(aArchive, aOperation);
      break;
    case TGXPatchAction::paDelete: {
      // Removals that fail (a folder that still holds ignored files) are no reason to stop.
      std::error_code ignored;
      const auto installed = Installed(aOperation.FilenameFrom);
      const auto status = std::filesystem::symlink_status(installed, ignored);
      if (IsFolderPath(aOperation.FilenameFrom)) {
        if (std::filesystem::is_directory(installed, ignored)) std::filesystem::remove(installed, ignored);
      } else if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        // The file form deletes a file (or a link) only, never a folder that happens to bear its name.
        std::filesystem::remove(installed, ignored);
      }
      break;
    }
    case TGXPatchAction::paPatch:
      SyncProgress(Format("Patching \"%s\"", aOperation.FilenameFrom.c_str()), aSub);
      PatchFile(aArchive, aOperation);
      break;
  }
}

void TGXPatcher::AddFile(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation) {
  const std::string entryName = ToForwardSlashes(aOperation.FilenameTo);
  const std::unique_ptr<TGXStream> entry = aArchive.OpenEntry(entryName);
  const std::uint32_t mode = aArchive.EntryUnixMode(entryName).value_or(kDefaultMode) & kAddedModeMask;
  platform::TGXFileWriter writer(Installed(aOperation.FilenameTo));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBlock);
  for (;;) {
    const std::size_t got = entry->Read(buffer.get(), kCopyBlock);
    if (got == 0) break;
    writer.Write(buffer.get(), got);
  }
  writer.Commit(mode);
}

void TGXPatcher::PatchFile(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation) {
  const auto installed = Installed(aOperation.FilenameFrom);
  std::error_code error;
  if (!std::filesystem::is_regular_file(installed, error)) RaiseError("File does not exist");
  // Neither the diff nor the old or the new file is held in memory: the diff waits in an unnamed scratch
  // file, the old file is read where it lies and the new one goes straight into its temporary file, which
  // takes the file's name only after the library has checked the whole result.
  const std::unique_ptr<TGXStream> entry = aArchive.OpenEntry(ToForwardSlashes(aOperation.FilenameTo));
  const TGXScratchCopy diff(*entry, installed.parent_path());
  const TGXFileSource old(installed);
  const std::uint32_t mode = platform::FileMode(installed).value_or(kDefaultMode);
  platform::TGXFileWriter writer(installed);
  fHDiffPatch->ApplyPatch(
      old, diff, [&writer](const std::uint8_t* aData, std::size_t aCount) { writer.Write(aData, aCount); });
  if (aOperation.FilenameFrom != platform::kLauncherExe) {
    writer.Commit(mode);
    return;
  }
  // The running launcher is replaced by a rename over it, which this platform allows, so a launcher is in
  // place at every moment; the old one stays reachable as Launcher_old until the next start removes it.
  writer.Commit(mode, [this] {
    const std::filesystem::path current = fRootPath / platform::kLauncherExe;
    const std::filesystem::path previous = fRootPath / platform::kLauncherOldExe;
    std::error_code failed;
    std::filesystem::remove(previous, failed);
    std::filesystem::create_hard_link(current, previous, failed);
    if (failed) {
      std::filesystem::copy_file(current, previous, std::filesystem::copy_options::overwrite_existing,
                                 failed);
    }
  });
}

}  // namespace gx
