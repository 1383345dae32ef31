#include "GX_Patcher.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "GX_Error.h"
#include "GX_FullBuild.h"
#include "GX_InstallPlan.h"
#include "GX_Md5.h"
#include "GX_Repair.h"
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
// Diffs and old files up to these sizes are held in memory while a diff is applied.
constexpr std::int64_t kDiffInMemory = 4 << 20;
constexpr std::int64_t kOldInMemory = 16 << 20;
// Free space kept beside what an update needs.
constexpr std::int64_t kDiskSpaceMargin = 1 << 20;

bool IsFolderPath(std::string_view aScriptPath) {
  return !aScriptPath.empty() && aScriptPath.back() == '\\';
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
  return TGXPatchPaths(aRootPath).Resolve(aScriptPath);
}

TGXPatchPaths::TGXPatchPaths(std::filesystem::path aRootPath)
    : fRootPath(std::move(aRootPath)), fLimits(platform::NameLimits(fRootPath)) {
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(fRootPath, error);
  if (!error) fCanonicalRoot = std::move(root);
}

std::filesystem::path TGXPatchPaths::Resolve(std::string_view aScriptPath) {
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
  // Names the file system cannot hold would only fail once files are being moved into place.
  const std::filesystem::path native = ScriptPathToNative(aScriptPath);
  for (const auto& part : native) {
    // A device or a stream of a file in place of the file the script names.
    if (part != "." && !platform::IsPlainFileName(platform::PathText(part))) unsafe();
    if (part.native().size() > fLimits.Name) {
      RaiseError(
          Format("The name \"%s\" in \"%s\" is longer than the file system of the game folder allows "
                 "(%zu bytes)",
                 platform::PathText(part).c_str(), std::string(aScriptPath).c_str(), fLimits.Name));
    }
  }
  const std::filesystem::path installed = fRootPath / native;
  if (installed.native().size() > fLimits.Path) {
    RaiseError(Format("The path \"%s\" is longer than the file system of the game folder allows (%zu bytes)",
                      std::string(aScriptPath).c_str(), fLimits.Path));
  }
  // The launcher's own folder holds its journal and its downloads: no patch may write there.
  for (const auto& part : native.lexically_normal()) {
    if (part == ".") continue;
    if (EqualsIgnoringAsciiCase(platform::PathText(part), kLauncherDataFolder)) unsafe();
    break;
  }
  // Resolving the symbolic links of what already exists shows where a write would really land: the folder
  // once (kept), the last part itself when it is a link.
  if (!fCanonicalRoot) unsafe();
  std::error_code missing;  // a path that does not exist yet is no error here
  std::error_code error;
  std::filesystem::path resolved;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(installed, missing))) {
    resolved = std::filesystem::weakly_canonical(installed, error);
  } else {
    const std::filesystem::path folder = installed.parent_path();
    auto found = fFolders.find(folder);
    if (found == fFolders.end()) {
      std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, error);
      if (error) unsafe();
      found = fFolders.emplace(folder, std::move(canonical)).first;
    }
    resolved = (found->second / installed.filename()).lexically_normal();
  }
  if (error || !IsWithin(*fCanonicalRoot, resolved)) unsafe();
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
  return fRootPath / ScriptPathToNative(aScriptPath);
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

namespace {

// A job run on a thread of its own while the caller goes on: the next archive of a chain, downloaded
// while the current one is applied. Stopped (with the caller's stop, or when it goes) and joined.
template <class TResult>
class TGXBackgroundJob {
 public:
  using TWork = std::function<TResult(std::stop_token)>;
  TGXBackgroundJob(std::stop_token aOuterStop, TWork aWork)
      : fThread([this, work = std::move(aWork)](std::stop_token aStop) {
          platform::SetCurrentThreadName("Prefetch");
          try {
            fResult.emplace(work(aStop));
          } catch (...) {
            fError = std::current_exception();
          }
          fDone = true;
        }),
        fOuterStop(std::move(aOuterStop), std::function<void()>([this] { fThread.request_stop(); })) {}
  TGXBackgroundJob(const TGXBackgroundJob&) = delete;
  TGXBackgroundJob& operator=(const TGXBackgroundJob&) = delete;

  bool Done() const { return fDone.load(); }
  // Waits for the job; its result, or its failure raised again.
  TResult Take() {
    fThread.join();
    if (fError) std::rethrow_exception(fError);
    return std::move(*fResult);
  }

 private:
  std::optional<TResult> fResult;
  std::exception_ptr fError;
  std::atomic<bool> fDone{false};
  std::jthread fThread;
  std::stop_callback<std::function<void()>> fOuterStop;  // last: deregistered before the thread joins
};

// What a fetch in the background shares with the worker while it runs.
struct TGXFetchState {
  std::atomic<std::int64_t> Bytes{0};
  std::atomic<bool> PartKept{false};
};

}  // namespace

void TGXPatcher::Execute(std::stop_token aStop) {
  platform::SetCurrentThreadName("Patcher");
  try {
    auto log = [this](const std::string& aLine) { SyncProgress(aLine, 0); };
    // The diff library is proved before anything else, unless only full builds are installed: a folder
    // without a game has none until its build brings one.
    if (fPatchChain.empty() || !std::all_of(fPatchChain.begin(), fPatchChain.end(), IsFullBuild)) {
      fHDiffPatch = fDiffLibraryFolder ? std::make_unique<TGXHDiffPatch>(log, *fDiffLibraryFolder)
                                       : std::make_unique<TGXHDiffPatch>(log);
    }
    fPatchCount = CheckedCast<std::int32_t>(fPatchChain.size());
    // Temporary files of a run that was killed while writing are of no use to anyone; a commit that was
    // cut short is finished before anything is looked at.
    platform::RemovePartialFiles(fRootPath);
    FinishPendingCommit(fRootPath, log);
    PruneDownloadCache();
    // Declared before the job that fetches in the background, so that the job stops and joins before the
    // staging it would have fed is removed.
    std::optional<TGXChainRun> run;
    std::shared_ptr<TGXFetchState> nextState;
    std::unique_ptr<TGXBackgroundJob<TGXFetchedArchive>> next;
    for (std::size_t i = 0; i < fPatchChain.size(); ++i) {
      const TGXBundle& bundle = fPatchChain[i];
      fPatchNum = static_cast<std::int32_t>(i);
      if (aStop.stop_requested()) RaiseError("The update was cancelled");
      if (bundle.Size <= 0) {
        try {
          GX_ASSERT(bundle.Size > 0, kUnit, 487);
        } catch (const TGXError& error) {
          RaiseError(Format("The archive \"%s\" is empty\r\n%s", bundle.Name.c_str(), error.what()));
        }
      }
      RequireSecureDownload(fServerAPI.get(), bundle);
      TGXFetchedArchive fetched;
      if (next) {
        fPatchStage = TGXPatchStage::psDownloading;
        SyncProgress(Format("Downloading \"%s\" ..", bundle.Name.c_str()), 0);
        std::int64_t shown = -1;
        while (!next->Done()) {
          if (const std::int64_t have = nextState->Bytes.load(); have != shown) {
            shown = have;
            SyncProgress(Format("Downloading %lld/%lld bytes", static_cast<long long>(have),
                                static_cast<long long>(bundle.Size)),
                         static_cast<double>(have) / static_cast<double>(bundle.Size));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        try {
          fetched = next->Take();
        } catch (const std::exception&) {
          fDownloadKept = nextState->PartKept.load();
          throw;
        }
        for (const std::string& line : fetched.Log) SyncProgress(line, 0);
        SyncProgress(Format("Downloaded %lld/%lld bytes", static_cast<long long>(bundle.Size),
                            static_cast<long long>(bundle.Size)),
                     1);
      } else {
        fetched = DownloadPatch(bundle, aStop);
      }
      next.reset();
      // The next archive downloads while this one is applied (a local one is read where it lies).
      if (i + 1 < fPatchChain.size() && fPatchChain[i + 1].Location == TGXBundleLocation::blServer) {
        nextState = std::make_shared<TGXFetchState>();
        next = std::make_unique<TGXBackgroundJob<TGXFetchedArchive>>(
            aStop, [this, state = nextState, following = fPatchChain[i + 1]](std::stop_token aJobStop) {
              std::vector<std::string> lines;
              bool kept = false;
              try {
                TGXFetchedArchive result = FetchArchive(
                    following, [&lines](const std::string& aLine) { lines.push_back(aLine); },
                    [&state](std::int64_t aHave) { state->Bytes = aHave; }, aJobStop, kept);
                result.Log = std::move(lines);
                return result;
              } catch (const std::exception&) {
                state->PartKept = kept;
                throw;
              }
            });
      }
      const bool cached = bundle.Location == TGXBundleLocation::blServer;
      try {
        if (!fetched.Signer.empty()) {
          SyncProgress(
              Format("Signature of \"%s\" is valid (%s)", bundle.Name.c_str(), fetched.Signer.c_str()), 1);
        }
        if (IsFullBuild(bundle)) {
          if (run) {
            CommitRun(*run);
            run.reset();
          }
          fPatchStage = TGXPatchStage::psPatching;
          InstallFullBuild(fRootPath, bundle, fetched.File,
                           [this](const std::string& aText, double aSub) { SyncProgress(aText, aSub); });
          if (cached) DiscardDownload(fRootPath, fetched.File);
        } else {
          if (!run) run.emplace(fRootPath);
          const bool last = i + 1 == fPatchChain.size() || IsFullBuild(fPatchChain[i + 1]);
          {
            const TGXPatchArchive archive(fetched.File, bundle.Name);
            ApplyBundle(bundle, archive, *run, last);
          }
          if (cached) run->Downloads.push_back(fetched.File);
          if (last) {
            CommitRun(*run);
            run.reset();
          }
        }
      } catch (const std::exception&) {
        // Only a download cut short is kept for the next run. A whole archive that failed here is fetched
        // again: the failure may be the archive's, and the server may have replaced it meanwhile. Those of
        // the run's earlier bundles stay for the next run.
        if (cached) DiscardDownload(fRootPath, fetched.File);
        throw;
      }
    }
    // The manifest of the build now installed is kept for checking the game later, also without a server.
    if (fServerAPI && !fPatchChain.empty() && fPatchChain.back().Location == TGXBundleLocation::blServer) {
      SyncProgress(KeepManifestAfterUpdate(fRootPath, *fServerAPI, fPatchChain.back().Url2,
                                           TGXGameVersion::NewFromPath(fRootPath), fReleaseKeys, aStop),
                   1);
    } else if (!fPatchChain.empty()) {
      RemoveKeptManifest(fRootPath);
    }
    fPatchStage = TGXPatchStage::psDone;
    SyncProgress("Done", 0);
    fHDiffPatch.reset();
    SyncDone();
  } catch (const TGXDamagedFileError& error) {
    fHDiffPatch.reset();
    fInstalledFilesDamaged = true;
    SyncFail(std::string(error.what()) +
             "\r\nPatch could not be applied automatically\r\n"
             "Installed files are damaged: Repair restores them from the release server, then update again");
  } catch (const std::exception& error) {
    // Any failure, also one from the file system or the allocator, must end the run with a report
    // rather than end the program.
    fHDiffPatch.reset();
    // A download that broke off is kept: the player's way forward is to run the update again.
    SyncFail(std::string(error.what()) + "\r\nPatch could not be applied automatically\r\n" +
             (fDownloadKept ? "Run the update again to continue the download"
                            : "Please download full game version"));
  }
  fFinished = true;
}

void RequireSecureDownload(const TGXServerAPI* aServerAPI, const TGXBundle& aBundle) {
  // TLS to the release server is worth nothing if the archives themselves travel in the clear.
  if (aBundle.Location == TGXBundleLocation::blServer && aServerAPI != nullptr &&
      StartsWithIgnoringAsciiCase(aServerAPI->ServerAddress(), "https://") &&
      !StartsWithIgnoringAsciiCase(aBundle.Url2, "https://")) {
    RaiseError(
        Format("The release server is reached over https, but its list offers \"%s\" from \"%s\", "
               "which is not an https address",
               aBundle.Name.c_str(), aBundle.Url2.c_str()));
  }
}

TGXBytes FetchArchiveSignature(TGXServerAPI* aServerAPI, const TGXBundle& aBundle, std::stop_token aStop) {
  try {
    if (aBundle.Location == TGXBundleLocation::blServer) {
      if (aServerAPI == nullptr) RaiseError("No release server is known");
      return aServerAPI->SmallFileGet(aBundle.Url2 + kSignatureSuffix, kMaxSignatureFileSize, aStop);
    }
    TGXFileStream file(SignatureFileOf(platform::PathFromText(aBundle.Url2)));
    if (file.Size() > static_cast<std::int64_t>(kMaxSignatureFileSize)) {
      RaiseError(Format("The file is larger than %zu bytes", kMaxSignatureFileSize));
    }
    return file.ReadRemaining();
  } catch (const std::exception& error) {
    RaiseError(Format("The signature of \"%s\" is missing or cannot be read - %s", aBundle.Name.c_str(),
                      error.what()));
  }
}

std::filesystem::path DownloadBundle(const std::filesystem::path& aRootPath, TGXServerAPI* aServerAPI,
                                     const TGXBundle& aBundle, const TGXProcString& aLog,
                                     const TGXProcInt64& aOnProgress, std::stop_token aStop,
                                     bool& aPartKept) {
  std::filesystem::path file;
  try {
    if (aBundle.Location == TGXBundleLocation::blServer) {
      if (aServerAPI == nullptr) RaiseError("No release server is known");
      file = DownloadCacheFile(aRootPath, aBundle);
      std::error_code error;
      std::int64_t part = static_cast<std::int64_t>(std::filesystem::file_size(file, error));
      if (error) part = 0;
      if (part > aBundle.Size) {
        aLog(Format("The kept download of \"%s\" has %lld bytes, not %lld: it is downloaded again",
                    aBundle.Name.c_str(), static_cast<long long>(part),
                    static_cast<long long>(aBundle.Size)));
        DiscardDownload(aRootPath, file);
        part = 0;
      }
      DownloadCacheFolder(aRootPath, true);
      CheckDiskSpace(file.parent_path(), aBundle.Size - part);
      aServerAPI->FileGetResumable(aBundle.Url2, file, aBundle.Size, aOnProgress, aStop);
    } else {
      file = platform::PathFromText(aBundle.Url2);
      aOnProgress(TGXFileStream(file).Size());
    }
  } catch (const std::exception& error) {
    // A part is kept for the next run to continue; a download that got nothing leaves nothing behind.
    std::error_code ignored;
    if (!file.empty() && aBundle.Location == TGXBundleLocation::blServer) {
      if (!std::filesystem::exists(file, ignored)) {
        DiscardDownload(aRootPath, file);
      } else {
        aPartKept = std::filesystem::file_size(file, ignored) > 0 && !ignored;
      }
    }
    RaiseError(Format("Failed to download \"%s\" - %s", aBundle.Name.c_str(), error.what()));
  }
  return file;
}

void DiscardDownload(const std::filesystem::path& aRootPath, const std::filesystem::path& aFile) {
  try {
    if (const std::optional<platform::TGXFolder> cache = DownloadCacheFolder(aRootPath, false)) {
      const std::string name = platform::PathText(aFile.filename());
      cache->Remove(name);
      cache->Remove(name + kDownloadValidatorSuffix);
    }
  } catch (const std::exception&) {
    // A cache that is a link holds nothing of ours to remove.
  }
  RemoveEmptyLauncherFolders(aRootPath);
}

TGXPatcher::TGXFetchedArchive TGXPatcher::FetchArchive(const TGXBundle& aBundle, const TGXProcString& aLog,
                                                       const TGXProcInt64& aOnBytes, std::stop_token aStop,
                                                       bool& aPartKept) const {
  RequireSecureDownload(fServerAPI.get(), aBundle);
  // The signature first: a bundle without one is refused before its archive is downloaded at all.
  std::optional<TGXBytes> signature;
  if (!fReleaseKeys.empty()) signature.emplace(FetchArchiveSignature(fServerAPI.get(), aBundle, aStop));
  TGXFetchedArchive fetched;
  fetched.File = DownloadBundle(fRootPath, fServerAPI.get(), aBundle, aLog, aOnBytes, aStop, aPartKept);
  // The archive is outside input to the zip reader too: it is opened only once its signature holds.
  if (signature) {
    try {
      fetched.Signer =
          CheckArchiveSignature(fReleaseKeys, aBundle.Name, *signature, DigestOfFile(fetched.File)).ToText();
    } catch (const std::exception&) {
      // The server may have replaced the archive meanwhile: the next run fetches it again.
      if (aBundle.Location == TGXBundleLocation::blServer) DiscardDownload(fRootPath, fetched.File);
      throw;
    }
  }
  return fetched;
}

TGXPatcher::TGXFetchedArchive TGXPatcher::DownloadPatch(const TGXBundle& aBundle, std::stop_token aStop) {
  fPatchStage = TGXPatchStage::psDownloading;
  SyncProgress(Format("Downloading \"%s\" ..", aBundle.Name.c_str()), 0);
  const auto size = static_cast<double>(aBundle.Size);
  const bool local = aBundle.Location == TGXBundleLocation::blLocal;
  std::int64_t have = 0;
  TGXFetchedArchive fetched = FetchArchive(
      aBundle, [this](const std::string& aLine) { SyncProgress(aLine, 0); },
      [&](std::int64_t aHave) {
        have = aHave;
        SyncProgress(Format(local ? "Loaded %lld/%lld bytes" : "Downloading %lld/%lld bytes",
                            static_cast<long long>(aHave), static_cast<long long>(aBundle.Size)),
                     static_cast<double>(aHave) / size);
      },
      aStop, fDownloadKept);
  SyncProgress(Format("Downloaded %lld/%lld bytes", static_cast<long long>(have),
                      static_cast<long long>(aBundle.Size)),
               1);
  return fetched;
}

void TGXPatcher::PruneDownloadCache() const {
  gx::PruneDownloadCache(fRootPath, fPatchChain);
}

void TGXPatcher::ApplyBundle(const TGXBundle& aBundle, const TGXPatchArchive& aArchive, TGXChainRun& aRun,
                             bool aLast) {
  fPatchStage = TGXPatchStage::psLoading;
  SyncProgress(Format("Patch containing %lld entries", static_cast<long long>(aArchive.EntryCount())), 0);
  CheckArchiveVersion(aBundle, aArchive);
  TGXPatchScript script;
  LoadPatchScript(aArchive, script);
  const std::optional<TGXPatchTargets> targets = ReadPatchTargets(aArchive);
  SyncProgress(Format("Patch containing %zu operations", script.Count()), 0);
  const TGXDoneOperations done = VerifyOperations(aArchive, script, targets, aRun);
  CheckSpaceForFiles(aArchive, script, targets, done);
  ApplyOperations(aArchive, script, targets, done, aRun, aLast);
}

void RemoveEmptyLauncherFolders(const std::filesystem::path& aRootPath) {
  // A folder that still holds anything stays: an updated installation holds the game's files and nothing
  // else, but a download cut short waits here for the next run. Nothing is reached through a link.
  try {
    const platform::TGXFolder root(aRootPath);
    if (root.Kind(kLauncherDataFolder) != platform::TGXEntryKind::ekFolder) return;
    if (const std::optional<platform::TGXFolder> data = root.Child(kLauncherDataFolder, false)) {
      if (data->Kind(kDownloadCacheName) == platform::TGXEntryKind::ekFolder)
        data->Remove(kDownloadCacheName);
    }
    root.Remove(kLauncherDataFolder);
  } catch (const std::exception&) {
    // A root that cannot be opened has nothing to tidy.
  }
}

std::optional<platform::TGXFolder> DownloadCacheFolder(const std::filesystem::path& aRootPath, bool aCreate) {
  const platform::TGXFolder root(aRootPath);
  const std::optional<platform::TGXFolder> data = root.Child(kLauncherDataFolder, aCreate);
  return data ? data->Child(kDownloadCacheName, aCreate) : std::nullopt;
}

void PruneDownloadCache(const std::filesystem::path& aRootPath, const std::vector<TGXBundle>& aChain) {
  std::set<std::string> keep;
  for (const TGXBundle& bundle : aChain) {
    if (bundle.Location != TGXBundleLocation::blServer) continue;
    const std::string file = platform::PathText(DownloadCacheFile(aRootPath, bundle).filename());
    keep.insert(file);
    keep.insert(file + kDownloadValidatorSuffix);
  }
  // Through folder handles that never follow a link: a link planted as the launcher's folder or as the
  // cache is refused here, and what is removed is always inside the cache itself.
  if (const std::optional<platform::TGXFolder> cache = DownloadCacheFolder(aRootPath, false)) {
    for (const std::string& name : cache->List()) {
      if (keep.contains(name)) continue;
      if (cache->Kind(name) == platform::TGXEntryKind::ekFolder) {
        cache->RemoveTree(name);
      } else {
        cache->Remove(name);
      }
    }
  }
  RemoveEmptyLauncherFolders(aRootPath);
}

std::filesystem::path DownloadCacheFile(const std::filesystem::path& aRootPath, const TGXBundle& aBundle) {
  // The name comes from the server: only its digest becomes part of a path.
  return aRootPath / kDownloadCacheFolder /
         Format("%s-%lld.zip", GetBytesMD5(TGXBytes(aBundle.Name.begin(), aBundle.Name.end())).c_str(),
                static_cast<long long>(aBundle.Size));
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
                                                           const std::optional<TGXPatchTargets>& aTargets,
                                                           const TGXChainRun& aRun) {
  fPatchStage = TGXPatchStage::psVerifying;
  // Every path is outside input: all of them are checked before the first file is looked at.
  TGXPatchPaths paths(fRootPath);
  for (const TGXPatchOperation& operation : aScript) {
    auto check = [&paths](const std::string& aPath, bool aRequired) {
      if (aRequired || !aPath.empty()) paths.Resolve(aPath);
    };
    check(operation.FilenameFrom, operation.Act != TGXPatchAction::paAdd);
    check(operation.FilenameTo, operation.Act != TGXPatchAction::paDelete);
  }
  TGXDoneOperations done(aScript.Count(), false);
  std::size_t index = 0;
  for (const TGXPatchOperation& operation : aScript) {
    switch (operation.Act) {
      case TGXPatchAction::paAdd:
        done[index] = VerifyAdd(aArchive, operation, aTargets, aRun);
        break;
      case TGXPatchAction::paDelete:
        VerifyDelete(aScript, operation, aRun);
        break;
      case TGXPatchAction::paPatch:
        VerifyPatch(operation, aRun);
        break;
    }
    ++index;
  }
  return done;
}

namespace {

// The patches of a chain disagree on a file that an earlier one of them staged: a release fault, which
// no repair of the installation mends.
[[noreturn]] void RaiseChainMismatch(const std::string& aPath) {
  RaiseError(Format("The patches of the chain do not follow each other at \"%s\"", aPath.c_str()));
}

}  // namespace

bool TGXPatcher::VerifyAdd(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                           const std::optional<TGXPatchTargets>& aTargets, const TGXChainRun& aRun) const {
  if (IsFolderPath(aOperation.FilenameTo)) return false;
  // The file as the run has it so far: staged by an earlier bundle, deleted by one, or as installed.
  std::filesystem::path current = Installed(aOperation.FilenameTo);
  if (const std::optional<std::string> staged = aRun.Plan.StagedFile(aOperation.FilenameTo)) {
    current = aRun.Staging.Folder().Path() / *staged;
  } else if (aRun.Plan.Deleted(aOperation.FilenameTo)) {
    return false;
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(current, error)) return false;
  const std::unique_ptr<TGXStream> entry = aArchive.OpenEntry(ToForwardSlashes(aOperation.FilenameTo));
  if (!CompareFileWithStream(current, *entry)) {
    RaiseError(Format("Different file (%s) already exists", aOperation.FilenameTo.c_str()));
  }
  // An archive that lists its targets is one made for updates run again: the file is already as it will be.
  return aTargets.has_value();
}

void TGXPatcher::VerifyDelete(const TGXPatchScript& aScript, const TGXPatchOperation& aOperation,
                              const TGXChainRun& aRun) const {
  const auto installed = Installed(aOperation.FilenameFrom);
  std::error_code error;
  if (!IsFolderPath(aOperation.FilenameFrom)) {
    if (const std::optional<std::string> staged = aRun.Plan.StagedFile(aOperation.FilenameFrom)) {
      const std::optional<TGXPatchTarget>& target = aRun.Files.at(*staged).Target;
      if (target && !EqualsIgnoringAsciiCase(target->Hash, aOperation.FilenameFromHash))
        RaiseChainMismatch(aOperation.FilenameFrom);
      return;
    }
    if (aRun.Plan.Deleted(aOperation.FilenameFrom)) return;
    if (std::filesystem::is_regular_file(installed, error) &&
        GetFileMD5(installed) != aOperation.FilenameFromHash) {
      throw TGXDamagedFileError(
          Format("File that needs to be deleted (%s) is different", aOperation.FilenameFrom.c_str()));
    }
    return;
  }
  if (!std::filesystem::is_directory(installed, error)) return;
  for (const auto& entry : std::filesystem::directory_iterator(installed)) {
    if (entry.is_directory(error)) continue;
    const std::string name = platform::PathText(entry.path().filename());
    if (!IsIgnoredFile(name) && !aScript.ContainsFileDelete(aOperation.FilenameFrom + name)) {
      RaiseError(Format("Folder that needs to be deleted (%s) is not going to be empty",
                        aOperation.FilenameFrom.c_str()));
    }
  }
}

void TGXPatcher::VerifyPatch(const TGXPatchOperation& aOperation, const TGXChainRun& aRun) const {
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
  if (const std::optional<std::string> staged = aRun.Plan.StagedFile(aOperation.FilenameFrom)) {
    // What the earlier bundle lists for it; the diff checks the data itself as it reads it.
    const std::optional<TGXPatchTarget>& target = aRun.Files.at(*staged).Target;
    if (target && !EqualsIgnoringAsciiCase(target->Hash, aOperation.FilenameFromHash))
      RaiseChainMismatch(aOperation.FilenameFrom);
    return;
  }
  if (aRun.Plan.Deleted(aOperation.FilenameFrom)) RaiseChainMismatch(aOperation.FilenameFrom);
  // The installed file's checksum is taken as the diff reads it (StagePatchInto): read once, not twice.
  if (!std::filesystem::is_regular_file(installed, error)) {
    throw TGXDamagedFileError(
        Format("File that needs to be patched (%s) is missing", aOperation.FilenameFrom.c_str()));
  }
}

void TGXPatcher::CheckSpaceForFiles(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                                    const std::optional<TGXPatchTargets>& aTargets,
                                    const TGXDoneOperations& aDone) const {
  // Every added or patched file is staged whole before the first one takes its name, and the largest diff
  // waits in a scratch file beside them.
  std::int64_t needed = 0;
  std::int64_t largestDiff = 0;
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
      // Without the archive's targets, the file as it is now stands for what it becomes (and the diff's
      // own header holds the patched file to that size plus what the diff can add).
      std::error_code error;
      size = static_cast<std::int64_t>(std::filesystem::file_size(Installed(path), error));
      if (error) size = 0;
    }
    needed = CheckedAdd(needed, size);
    if (operation.Act == TGXPatchAction::paPatch)
      largestDiff = std::max(largestDiff, aArchive.EntrySize(ToForwardSlashes(operation.FilenameTo)));
  }
  CheckDiskSpace(fRootPath, CheckedAdd(needed, largestDiff));
}

namespace {

// A staged file that is not what the archive lists for it; its text names the file already.
class TGXStagedMismatch : public TGXError {
 public:
  using TGXError::TGXError;
};

// Holds a staged file to what its archive's targets record lists for it, when the archive has one.
void CheckStagedTarget(const TGXPatchTarget* aTarget, const std::string& aPath, std::int64_t aSize,
                       TGXMd5& aDigest, const char* aWhat) {
  if (aTarget == nullptr) return;
  const std::string hash = aDigest.Final();
  if (aSize != aTarget->Size || !EqualsIgnoringAsciiCase(hash, aTarget->Hash)) {
    throw TGXStagedMismatch(
        Format("%s \"%s\" does not give the file its archive lists (%lld bytes with MD5 %s, not %lld "
               "bytes with MD5 %s)",
               aWhat, aPath.c_str(), static_cast<long long>(aSize), hash.c_str(),
               static_cast<long long>(aTarget->Size), aTarget->Hash.c_str()));
  }
}

const TGXPatchTarget* TargetOf(const std::optional<TGXPatchTargets>& aTargets, const std::string& aPath) {
  return aTargets ? aTargets->Find(aPath) : nullptr;
}

constexpr const char* kEntryMismatch = "The archive's entry for";
constexpr const char* kPatchMismatch = "The patch for";

// The installed file that a diff patches, hashed (MD5) as the diff library reads it: the library checks
// the whole old data front to back before it patches, and that one read serves the script's check too.
class TGXHashedFileSource final : public TGXRandomSource {
 public:
  explicit TGXHashedFileSource(const std::filesystem::path& aFileName) : fFile(aFileName) {}
  std::uint64_t Size() const override { return fFile.Size(); }
  bool ReadAt(std::uint64_t aPosition, void* aBuffer, std::size_t aCount) const noexcept override {
    if (!fFile.ReadAt(aPosition, aBuffer, aCount)) return false;
    // Reads behind the hashed part (the patch's own, from several threads) pass by the lock.
    if (aPosition > fHashed.load() || aPosition + aCount <= fHashed.load()) return true;
    const std::lock_guard lock(fMutex);
    const std::uint64_t hashed = fHashed.load();
    if (aPosition <= hashed && hashed < aPosition + aCount) {
      try {
        fDigest.Update(static_cast<const std::uint8_t*>(aBuffer) + (hashed - aPosition),
                       static_cast<std::size_t>(aPosition + aCount - hashed));
        fHashed = aPosition + aCount;
      } catch (const std::exception&) {
        return false;
      }
    }
    return true;
  }
  // The file's MD5 once the library has read all of it; nullopt when it stopped before.
  std::optional<std::string> Md5() const {
    const std::lock_guard lock(fMutex);
    if (fHashed.load() != fFile.Size()) return std::nullopt;
    return fDigest.Final();
  }

 private:
  TGXFileSource fFile;
  mutable std::mutex fMutex;
  mutable std::atomic<std::uint64_t> fHashed{0};
  mutable TGXMd5 fDigest;
};

}  // namespace

void TGXPatcher::ApplyOperations(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                                 const std::optional<TGXPatchTargets>& aTargets,
                                 const TGXDoneOperations& aDone, TGXChainRun& aRun, bool aLast) {
  fPatchStage = TGXPatchStage::psPatching;
  std::vector<const TGXPatchOperation*> order;
  for (std::size_t i = 0; i < aScript.Count(); ++i) {
    if (!aDone[i]) order.push_back(&aScript[i]);
  }
  TGXStaging& staging = aRun.Staging;
  TGXInstallPlan& plan = aRun.Plan;
  // A file staged in the run's last bundle is checked at once; one of an earlier bundle only when the
  // run commits, since a later bundle may patch it further and the check would be wasted.
  auto stagedFile = [&](const std::string& aPath, const std::string& aStaged, const char* aWhat) {
    const TGXPatchTarget* target = aTargets ? aTargets->Find(aPath) : nullptr;
    aRun.Files[aStaged] = {aPath, target != nullptr ? std::optional<TGXPatchTarget>(*target) : std::nullopt,
                           aLast, aWhat};
  };
  const double count = static_cast<double>(order.size());
  std::size_t index = 0;
  for (const TGXPatchOperation* operation : order) {
    const double sub = static_cast<double>(index++) / count;
    switch (operation->Act) {
      case TGXPatchAction::paAdd: {
        const std::string& path = operation->FilenameTo;
        SyncProgress(Format("Adding \"%s\"", path.c_str()), sub);
        if (IsFolderPath(path)) {
          plan.CheckTarget(path, true);
          plan.SetFolder(path);
          staging.Add({TGXCommitAction::caMakeFolder, {}, path});
        } else {
          plan.CheckTarget(path, false);
          const std::string staged = StageAdd(aArchive, *operation, aTargets, staging, aLast);
          plan.SetFile(path, staged);
          staging.Add({TGXCommitAction::caMove, staged, path});
          stagedFile(path, staged, kEntryMismatch);
        }
        break;
      }
      case TGXPatchAction::paDelete:
        if (IsFolderPath(operation->FilenameFrom)) {
          staging.Add({TGXCommitAction::caDeleteFolder, {}, operation->FilenameFrom});
        } else {
          // A staged file that goes needs no check.
          if (const std::optional<std::string> staged = plan.StagedFile(operation->FilenameFrom))
            aRun.Files.at(*staged).Checked = true;
          plan.SetDeleted(operation->FilenameFrom);
          staging.Add({TGXCommitAction::caDeleteFile, {}, operation->FilenameFrom});
        }
        break;
      case TGXPatchAction::paPatch: {
        const std::string& path = operation->FilenameFrom;
        SyncProgress(Format("Patching \"%s\"", path.c_str()), sub);
        plan.CheckTarget(path, false);
        // An earlier operation of the run may have staged this file already, or deleted it.
        const std::optional<std::string> staged = plan.StagedFile(path);
        std::filesystem::path source = staged ? staging.Folder().Path() / *staged : Installed(path);
        std::error_code error;
        if (plan.Deleted(path) || (!staged && !std::filesystem::is_regular_file(source, error)))
          RaiseError("File does not exist");
        const std::optional<std::string> result =
            StagePatch(aArchive, *operation, aTargets, staging, source, !staged, aLast);
        if (!result) break;  // already patched by a run that was interrupted after its commit
        plan.SetFile(path, *result);
        if (staged) {
          staging.Replace(*staged, *result);
          aRun.Files.erase(*staged);
        } else {
          staging.Add(
              {path == platform::kLauncherExe ? TGXCommitAction::caReplaceProgram : TGXCommitAction::caMove,
               *result, path});
        }
        stagedFile(path, *result, kPatchMismatch);
        break;
      }
    }
  }
}

void TGXPatcher::CommitRun(TGXChainRun& aRun) {
  for (const auto& [staged, file] : aRun.Files) {
    if (file.Checked || !file.Target) continue;
    const std::filesystem::path path = aRun.Staging.Folder().Path() / staged;
    TGXMd5 digest;
    TGXFileStream stream(path);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBlock);
    while (const std::size_t got = stream.Read(buffer.get(), kCopyBlock)) digest.Update(buffer.get(), got);
    CheckStagedTarget(file.Target ? &*file.Target : nullptr, file.Path, stream.Size(), digest, file.What);
  }
  // The installed "version" changes last: an update whose commit was cut short must not claim the new
  // version before its journal is carried out to the end.
  aRun.Staging.MoveLast([this](const TGXCommitStep& aStep) { return TouchesVersionFile(aStep.Path); });
  aRun.Staging.Commit();
  try {
    RecordCommittedFiles(fRootPath, aRun.Staging.Steps());
  } catch (const std::exception& error) {
    // The update is in place; only a later full build's clean-up misses these files.
    SyncProgress(error.what(), 1);
  }
  for (const std::filesystem::path& file : aRun.Downloads) DiscardDownload(fRootPath, file);
  aRun.Downloads.clear();
}

bool TGXPatcher::TouchesVersionFile(const std::string& aPath) const {
  std::error_code error;
  return EqualsIgnoringAsciiCase(aPath, "version") ||
         std::filesystem::equivalent(Installed(aPath), fRootPath / "version", error);
}

std::string TGXPatcher::StageAdd(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                                 const std::optional<TGXPatchTargets>& aTargets, TGXStaging& aStaging,
                                 bool aCheck) {
  const std::string entryName = ToForwardSlashes(aOperation.FilenameTo);
  const std::string name = aStaging.NextName();
  const std::unique_ptr<TGXStream> entry = aArchive.OpenEntry(entryName);
  // Added files take the permissions their archive entry stores; archives without them give data files.
  const platform::TGXFilePermissions permissions =
      aArchive.EntryPermissions(entryName).value_or(platform::TGXFilePermissions::Data());
  // The archive's own failures name the entry; those of the staged file would name only the staging folder.
  auto staged = [&aOperation](const std::function<void()>& aStep) {
    try {
      aStep();
    } catch (const std::exception& error) {
      RaiseError(Format("\"%s\" could not be written to the staging folder\r\n%s",
                        aOperation.FilenameTo.c_str(), error.what()));
    }
  };
  std::optional<platform::TGXNewFile> file;
  staged([&] { file.emplace(aStaging.Folder(), name); });
  TGXMd5 digest;
  std::int64_t size = 0;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBlock);
  for (;;) {
    const std::size_t got = entry->Read(buffer.get(), kCopyBlock);
    if (got == 0) break;
    staged([&] { file->Write(buffer.get(), got); });
    if (aCheck) digest.Update(buffer.get(), got);
    size += static_cast<std::int64_t>(got);
  }
  if (aCheck)
    CheckStagedTarget(TargetOf(aTargets, aOperation.FilenameTo), aOperation.FilenameTo, size, digest,
                      kEntryMismatch);
  // Flushed with the other staged files when the staging commits.
  staged([&] { file->Commit(permissions, false); });
  return name;
}

std::optional<std::string> TGXPatcher::StagePatch(const TGXPatchArchive& aArchive,
                                                  const TGXPatchOperation& aOperation,
                                                  const std::optional<TGXPatchTargets>& aTargets,
                                                  TGXStaging& aStaging, const std::filesystem::path& aSource,
                                                  bool aInstalled, bool aCheck) {
  const std::string& path = aOperation.FilenameFrom;
  const std::string name = aStaging.NextName();
  try {
    if (!StagePatchInto(aArchive, aOperation, aTargets, aStaging, aSource, aInstalled, aCheck, name))
      return std::nullopt;
  } catch (const TGXDiffError& error) {
    RaiseError(Format("The patch for \"%s\" %s\r\n%s", path.c_str(), DiffFailureCause(error.Code()).c_str(),
                      error.what()));
  } catch (const TGXStagedMismatch&) {
    throw;
  } catch (const TGXDamagedFileError&) {
    throw;
  } catch (const std::exception& error) {
    RaiseError(Format("The patch for \"%s\" could not be applied\r\n%s", path.c_str(), error.what()));
  }
  return name;
}

bool TGXPatcher::StagePatchInto(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                                const std::optional<TGXPatchTargets>& aTargets, TGXStaging& aStaging,
                                const std::filesystem::path& aSource, bool aInstalled, bool aCheck,
                                const std::string& aName) {
  const std::string& path = aOperation.FilenameFrom;
  // Small diffs and old files are read whole into buffers that the next file reuses (no fresh memory to
  // fault in, one read each); a large diff waits in an unnamed scratch file and a large old file is read
  // where it lies, so memory stays bounded whatever the sizes. The new file goes straight into staging.
  const std::unique_ptr<TGXStream> entry = aArchive.OpenEntry(ToForwardSlashes(aOperation.FilenameTo));
  std::optional<TGXBytesSource> diffInMemory;
  std::optional<TGXScratchCopy> diffScratch;
  if (entry->Size() <= kDiffInMemory) {
    fDiffData.resize(static_cast<std::size_t>(entry->Size()));
    entry->ReadExact(fDiffData.data(), fDiffData.size());
    std::uint8_t beyond = 0;
    entry->Read(&beyond, 1);  // the end's own checks: nothing past the declared size, the checksum
    diffInMemory.emplace(fDiffData);
  } else {
    diffScratch.emplace(*entry, aStaging.Folder().Path());
  }
  const TGXRandomSource& diff =
      diffInMemory ? static_cast<const TGXRandomSource&>(*diffInMemory) : *diffScratch;
  const TGXPatchTarget* target = TargetOf(aTargets, path);
  // An installed file is held to the hash the script gives for it; one already in its target state was
  // patched by a run interrupted after its commit (false: nothing to stage). A staged file was made by the
  // run itself, and the diff checks it as it reads it.
  auto alreadyPatched = [&](const std::string& aHash) {
    if (!aInstalled || EqualsIgnoringAsciiCase(aHash, aOperation.FilenameFromHash)) return false;
    std::error_code error;
    if (target != nullptr && EqualsIgnoringAsciiCase(aHash, target->Hash) &&
        static_cast<std::int64_t>(std::filesystem::file_size(aSource, error)) == target->Size && !error) {
      return true;
    }
    throw TGXDamagedFileError(Format("File that needs to be patched (%s) is different", path.c_str()));
  };
  std::optional<TGXBytesSource> oldInMemory;
  std::optional<TGXHashedFileSource> oldOnDisk;
  {
    TGXFileStream stream(aSource);
    if (stream.Size() <= kOldInMemory) {
      fOldData.resize(static_cast<std::size_t>(stream.Size()));
      stream.ReadExact(fOldData.data(), fOldData.size());
      if (aInstalled) {
        TGXMd5 md5;
        md5.Update(fOldData.data(), fOldData.size());
        if (alreadyPatched(md5.Final())) return false;
      }
      oldInMemory.emplace(fOldData);
    } else {
      oldOnDisk.emplace(aSource);
    }
  }
  const TGXRandomSource& old = oldInMemory ? static_cast<const TGXRandomSource&>(*oldInMemory) : *oldOnDisk;
  // A large installed file is hashed as the library reads it for its own check, so it too is read once.
  auto hashedOnDisk = [&] {
    const std::optional<std::string> hash = oldOnDisk->Md5();
    return hash ? *hash : GetFileMD5(aSource);
  };
  const platform::TGXFilePermissions permissions =
      platform::FilePermissions(aSource).value_or(platform::TGXFilePermissions::Data());
  platform::TGXNewFile file(aStaging.Folder(), aName);
  TGXMd5 digest;
  // A diff writes no more than the archive lists for its file, nor than its own header declares: the disk
  // space was checked against those sizes.
  const std::uint64_t limit =
      target != nullptr ? static_cast<std::uint64_t>(target->Size) : fHDiffPatch->NewDataSize(diff);
  std::uint64_t written = 0;
  try {
    fHDiffPatch->ApplyPatch(old, diff, [&](const std::uint8_t* aData, std::size_t aCount) {
      written += aCount;
      if (written > limit) RaiseError("past the limit");
      file.Write(aData, aCount);
      if (aCheck) digest.Update(aData, aCount);
    });
  } catch (const TGXDiffError& error) {
    if (error.Code() == GX_HDIFF_OLD_DATA_MISMATCH && oldOnDisk && alreadyPatched(hashedOnDisk()))
      return false;
    throw;
  } catch (const TGXError&) {
    // The library stops at the first write refused; only the adapter can raise what stopped it.
    if (written <= limit) throw;
    throw TGXStagedMismatch(
        Format("The patch for \"%s\" makes a file larger than the %llu bytes its archive lists", path.c_str(),
               static_cast<unsigned long long>(limit)));
  }
  if (oldOnDisk && alreadyPatched(hashedOnDisk())) {
    // The library took the old data, yet its hash is not the script's: the diff and the script disagree.
    throw TGXDamagedFileError(Format("File that needs to be patched (%s) is different", path.c_str()));
  }
  if (aCheck) CheckStagedTarget(target, path, static_cast<std::int64_t>(written), digest, kPatchMismatch);
  file.Commit(permissions, false);
  return true;
}

}  // namespace gx
