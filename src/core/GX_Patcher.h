// Updates the installed game in place: a worker thread that downloads each patch archive of a chain,
// checks its version record, verifies its operations against the installed files and applies them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "GX_Bundles.h"
#include "GX_Error.h"
#include "GX_HDiffPatch.h"
#include "GX_InstallPlan.h"
#include "GX_MainQueue.h"
#include "GX_PatchArchive.h"
#include "GX_PatchScript.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"
#include "GX_Staging.h"
#include "platform/GX_Platform.h"

namespace gx {

enum class TGXPatchStage : std::uint8_t {
  psDownloading,
  psLoading,
  psVerifying,
  psPatching,
  psDone,
  psDone1
};

// Where each stage starts within one bundle's share of the progress; a stage ends where the next starts.
inline constexpr std::array<float, 6> PatchStageStart = {0.0f, 0.5f, 0.5f, 0.6f, 1.0f, 1.0f};

// The overall fraction done for a report made in aStage of bundle aPatchNum of aPatchCount.
float PatchProgress(std::int32_t aPatchNum, std::int32_t aPatchCount, TGXPatchStage aStage,
                    double aProgressSub);

// Log files and installer metadata that never keep a folder from being deleted.
bool IsIgnoredFile(std::string_view aPath);

// The installed path of a script path, or "Unsafe path in patch (<path>)" when the path could reach
// outside aRootPath: absolute, with a drive, with a ".." segment or a control character, or through a
// symbolic link of an existing folder that leads elsewhere.
std::filesystem::path ResolvePatchPath(const std::filesystem::path& aRootPath, std::string_view aScriptPath);

// The same for many paths of one installation in a row: the root's canonical form, its file system's name
// limits and every folder resolved so far are kept, so that a path costs a look at its own last part. For
// one task at a time (a script's verification, a commit): a folder made a link later is seen by the next.
class TGXPatchPaths {
 public:
  explicit TGXPatchPaths(std::filesystem::path aRootPath);
  std::filesystem::path Resolve(std::string_view aScriptPath);

 private:
  std::filesystem::path fRootPath;
  platform::TGXNameLimits fLimits;
  std::optional<std::filesystem::path> fCanonicalRoot;  // none: the root itself cannot be resolved
  std::map<std::filesystem::path, std::filesystem::path> fFolders;
};

// The patch's own records, read as the patcher reads them: "version" and "script" by their exact names,
// each held to a size limit.
TGXGameVersion ReadPatchVersion(const TGXPatchArchive& aArchive);
void ReadPatchScript(const TGXPatchArchive& aArchive, TGXPatchScript& aScript);
// The "targets" record, when the archive has one (archives made before it existed have none).
std::optional<TGXPatchTargets> ReadPatchTargets(const TGXPatchArchive& aArchive);

// The launcher's own folder in an installation's root: never a game file, never part of a patch.
inline constexpr const char* kLauncherDataFolder = ".veldmark";
// Where downloads wait, below the installation's root, until their bundle is applied.
inline constexpr const char* kDownloadCacheFolder = ".veldmark/downloads";
inline constexpr const char* kDownloadCacheName = "downloads";
// The cache file of a server bundle: named after its name and size in the file list, so that a later run
// continues the same archive only.
std::filesystem::path DownloadCacheFile(const std::filesystem::path& aRootPath, const TGXBundle& aBundle);

// Removes every file of the download cache that belongs to none of aChain's server bundles, so that the
// cache never grows past the archives of the chain being applied (an empty chain: the whole cache), and
// the launcher's folders once they are empty.
void PruneDownloadCache(const std::filesystem::path& aRootPath, const std::vector<TGXBundle>& aChain);
void RemoveEmptyLauncherFolders(const std::filesystem::path& aRootPath);
// The download cache, opened (made with aCreate) through folder handles that never follow a link; nullopt
// when it is missing. Raises when the launcher's folder or the cache is a symbolic link.
std::optional<platform::TGXFolder> DownloadCacheFolder(const std::filesystem::path& aRootPath, bool aCreate);

// Raises "Not enough disk space: <needed> needed, <free> free" (BytesToText) unless the file system of
// aPath has aNeeded bytes free and a margin beside them.
void CheckDiskSpace(const std::filesystem::path& aPath, std::int64_t aNeeded);

// Raises when the release server is reached over https but its list offers aBundle from an address that
// is not.
void RequireSecureDownload(const TGXServerAPI* aServerAPI, const TGXBundle& aBundle);
// The detached signature of a bundle's archive: its URL followed by ".sig", or the file beside a local one.
// Raises "The signature of \"<name>\" is missing or cannot be read - <why>".
TGXBytes FetchArchiveSignature(TGXServerAPI* aServerAPI, const TGXBundle& aBundle, std::stop_token aStop);
// Brings a bundle's archive to a file and returns its path: for a server bundle the download cache,
// continuing what a broken download left there, for a local one the file itself. aOnProgress gets the bytes
// in the file; aLog a line when a kept part is of no use. Raises "Failed to download \"<name>\" - <why>",
// setting aPartKept when a part waits in the cache for the next run.
std::filesystem::path DownloadBundle(const std::filesystem::path& aRootPath, TGXServerAPI* aServerAPI,
                                     const TGXBundle& aBundle, const TGXProcString& aLog,
                                     const TGXProcInt64& aOnProgress, std::stop_token aStop, bool& aPartKept);
// Removes a downloaded archive and its validator from the download cache.
void DiscardDownload(const std::filesystem::path& aRootPath, const std::filesystem::path& aFile);

// Verification found an installed file that is not what the build it should belong to has: damaged or
// changed since. Repairing the installation is the way forward, not a full download.
class TGXDamagedFileError : public TGXError {
 public:
  using TGXError::TGXError;
};

class TGXPatcher {
 public:
  // Starts the update at once. The chain's bundles are copied; the server client and the queue are kept
  // alive by the worker. Exactly one of aOnDone and aOnFail follows, queued to the main thread after
  // every progress report. aDiffLibraryFolder overrides the program's folder as the diff library's home.
  // With aReleaseKeys, every archive must carry a signature by one of them (its URL or file name followed
  // by ".sig"), checked over the archive's bytes before the archive is opened; without, none is asked for.
  TGXPatcher(std::filesystem::path aRootPath, std::shared_ptr<TGXServerAPI> aServerAPI,
             const TGXPatchChain& aPatchChain, std::shared_ptr<TGXMainQueue> aQueue,
             TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail,
             std::optional<std::filesystem::path> aDiffLibraryFolder = std::nullopt,
             TGXPublicKeys aReleaseKeys = {});
  // The same over bundles given directly.
  TGXPatcher(std::filesystem::path aRootPath, std::shared_ptr<TGXServerAPI> aServerAPI,
             std::vector<TGXBundle> aBundles, std::shared_ptr<TGXMainQueue> aQueue,
             TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail,
             std::optional<std::filesystem::path> aDiffLibraryFolder = std::nullopt,
             TGXPublicKeys aReleaseKeys = {});
  // Stops a download in progress and waits for the worker to end. A bundle whose operations are being
  // applied is finished first, so the installation is never left between two operations. Must run on the
  // main thread: reports still queued then are dropped, so none reaches an owner that has let go.
  ~TGXPatcher();
  TGXPatcher(const TGXPatcher&) = delete;
  TGXPatcher& operator=(const TGXPatcher&) = delete;

  bool Finished() const { return fFinished.load(); }
  // The run failed because installed files differ from the build they should be; set before the failure
  // is reported.
  bool InstalledFilesDamaged() const { return fInstalledFilesDamaged.load(); }

 private:
  // The patches of a chain in a row are staged into one staging folder and committed once: a file that
  // several of them patch is read once from the game folder, carried through their diffs in staging and
  // checked once against the last one's targets.
  struct TGXStagedFile {
    std::string Path;
    // What the bundle that staged it lists for it; checked once no later bundle of the run changes it.
    std::optional<TGXPatchTarget> Target;
    bool Checked = false;
    const char* What = "";  // how a mismatch names what made the file
  };
  struct TGXChainRun {
    explicit TGXChainRun(const std::filesystem::path& aRootPath) : Staging(aRootPath), Plan(aRootPath) {}
    TGXStaging Staging;
    TGXInstallPlan Plan;
    std::map<std::string, TGXStagedFile> Files;  // by staged name
    // The cached archives of the run's bundles: kept until the commit, so that a run killed before it
    // downloads nothing again.
    std::vector<std::filesystem::path> Downloads;
  };
  // An archive brought to a file, its signature checked.
  struct TGXFetchedArchive {
    std::filesystem::path File;
    std::string Signer;            // empty when no signature is asked for
    std::vector<std::string> Log;  // lines of a fetch made in the background, reported when it is taken
  };

  void Execute(std::stop_token aStop);
  void SyncProgress(const std::string& aText, double aProgressSub);
  void SyncDone();
  void SyncFail(const std::string& aError);
  // Fetches the signature (when keys are set), brings the archive to a file (the download cache for a
  // server bundle, the file itself for a local one) and checks the signature over it. Reports nothing
  // itself, so that it can run beside the bundle being applied.
  TGXFetchedArchive FetchArchive(const TGXBundle& aBundle, const TGXProcString& aLog,
                                 const TGXProcInt64& aOnBytes, std::stop_token aStop, bool& aPartKept) const;
  // The same in the foreground, with progress.
  TGXFetchedArchive DownloadPatch(const TGXBundle& aBundle, std::stop_token aStop);
  void PruneDownloadCache() const;
  void ApplyBundle(const TGXBundle& aBundle, const TGXPatchArchive& aArchive, TGXChainRun& aRun, bool aLast);
  // Checks what is still unchecked, then commits the run.
  void CommitRun(TGXChainRun& aRun);
  void CheckArchiveVersion(const TGXBundle& aBundle, const TGXPatchArchive& aArchive);
  void LoadPatchScript(const TGXPatchArchive& aArchive, TGXPatchScript& aScript);
  // The operations whose files are already in their target state (an update run again after it was
  // interrupted), which application then skips.
  using TGXDoneOperations = std::vector<bool>;
  TGXDoneOperations VerifyOperations(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                                     const std::optional<TGXPatchTargets>& aTargets, const TGXChainRun& aRun);
  bool VerifyAdd(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                 const std::optional<TGXPatchTargets>& aTargets, const TGXChainRun& aRun) const;
  void VerifyDelete(const TGXPatchScript& aScript, const TGXPatchOperation& aOperation,
                    const TGXChainRun& aRun) const;
  void VerifyPatch(const TGXPatchOperation& aOperation, const TGXChainRun& aRun) const;
  void CheckSpaceForFiles(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                          const std::optional<TGXPatchTargets>& aTargets,
                          const TGXDoneOperations& aDone) const;
  // Writes every new file of the bundle into the run's staging folder and checks it there (in the run's
  // last bundle at once, otherwise when the run commits): the game folder changes only once the whole
  // run is staged, in one short step that a journal lets the next start finish.
  void ApplyOperations(const TGXPatchArchive& aArchive, const TGXPatchScript& aScript,
                       const std::optional<TGXPatchTargets>& aTargets, const TGXDoneOperations& aDone,
                       TGXChainRun& aRun, bool aLast);
  bool TouchesVersionFile(const std::string& aPath) const;
  std::string StageAdd(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                       const std::optional<TGXPatchTargets>& aTargets, TGXStaging& aStaging, bool aCheck);
  // The staged result, or nullopt when the installed file is already what the patch makes (an update run
  // again after its commit).
  std::optional<std::string> StagePatch(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                                        const std::optional<TGXPatchTargets>& aTargets, TGXStaging& aStaging,
                                        const std::filesystem::path& aSource, bool aInstalled, bool aCheck);
  bool StagePatchInto(const TGXPatchArchive& aArchive, const TGXPatchOperation& aOperation,
                      const std::optional<TGXPatchTargets>& aTargets, TGXStaging& aStaging,
                      const std::filesystem::path& aSource, bool aInstalled, bool aCheck,
                      const std::string& aName);
  std::filesystem::path Installed(std::string_view aScriptPath) const;

  std::filesystem::path fRootPath;
  std::shared_ptr<TGXServerAPI> fServerAPI;
  std::vector<TGXBundle> fPatchChain;
  std::shared_ptr<TGXMainQueue> fQueue;
  std::optional<std::filesystem::path> fDiffLibraryFolder;
  TGXPublicKeys fReleaseKeys;
  std::unique_ptr<TGXHDiffPatch> fHDiffPatch;
  // The diff and the old file being patched, when they are small; kept from file to file.
  TGXBytes fDiffData;
  TGXBytes fOldData;
  std::int32_t fPatchCount = 0;
  std::int32_t fPatchNum = 0;
  TGXPatchStage fPatchStage = TGXPatchStage::psDownloading;
  // Reports are bound to the patcher's own lifetime: once its owner frees it, nothing it sent is run.
  TGXLifetime fLifetime;
  TGXWorkerReports fReports;
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fInstalledFilesDamaged{false};
  // A download broke off and its part waits in the cache for the next run.
  bool fDownloadKept = false;
  std::jthread fThread;  // last: starts after every field above is ready, joins before they go
};

}  // namespace gx
