// Verify and repair: the installed build's files checked against its signed manifest, and only the damaged
// or missing ones fetched again - out of the full build on the release server, in HTTP ranges when it is a
// zip - staged, checked and committed as an update is, so that a kill at any moment leaves the game as it
// was or repaired.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "GX_Bundles.h"
#include "GX_Error.h"
#include "GX_MainQueue.h"
#include "GX_Manifest.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"

namespace gx {

// Where a build's manifest and its full build are on the release server.
struct TGXRepairSource {
  // The manifest's address; empty when no server bundle says where the release folder is.
  std::string ManifestUrl;
  // The build's full build, when the list has one.
  std::optional<TGXBundle> FullBuild;
};

// From a version check's list (nullptr: the check got none): the manifest sits beside the archives, by the
// name ManifestNameOf gives.
TGXRepairSource RepairSourceOf(const TGXBundles* aFileList, const TGXGameVersion& aBuild);
// The address of a build's manifest beside an archive of the same release folder.
std::string ManifestUrlBeside(const std::string& aArchiveUrl, const TGXGameVersion& aBuild);

// The server could not be asked for a manifest, or has none: unlike a manifest that fails its checks, this
// lets a verification go on with the kept one.
class TGXManifestUnavailable : public TGXError {
 public:
  using TGXError::TGXError;
};

// Fetches a build's manifest and, with aTrusted keys, its signature, checks both and that the manifest is
// the one of aBuild. Returns the manifest with the bytes fetched (kept as they are). Raises naming the
// manifest: TGXManifestUnavailable when its download failed; else when its signature is missing,
// malformed, by another key or not of these bytes, it is damaged, or it describes another build.
struct TGXFetchedManifest {
  TGXManifest Manifest;
  TGXBytes Bytes;
  std::optional<TGXBytes> Signature;
};
TGXFetchedManifest FetchManifest(TGXServerAPI& aServerAPI, const std::string& aUrl,
                                 const TGXGameVersion& aBuild, const TGXPublicKeys& aTrusted,
                                 std::stop_token aStop = {});
// The manifest kept in the launcher's folder, checked as a fetched one is; nullopt when none is kept.
// Raises when the kept one is damaged, not signed by a trusted key or not the one of aBuild.
std::optional<TGXManifest> ReadKeptManifest(const std::filesystem::path& aRootPath,
                                            const TGXGameVersion& aBuild, const TGXPublicKeys& aTrusted);
// Keeps a checked manifest (and its signature) in the launcher's folder, replacing the kept one in one
// step each; RemoveKeptManifest removes both.
void KeepManifest(const std::filesystem::path& aRootPath, const TGXFetchedManifest& aManifest);
void RemoveKeptManifest(const std::filesystem::path& aRootPath) noexcept;

// After an install or an update to aBuild: fetches the build's manifest from beside aArchiveUrl and keeps
// it, or, when there is none to be had, removes the kept one (it describes the build before). Returns the
// line for the log.
std::string KeepManifestAfterUpdate(const std::filesystem::path& aRootPath, TGXServerAPI& aServerAPI,
                                    const std::string& aArchiveUrl, const TGXGameVersion& aBuild,
                                    const TGXPublicKeys& aTrusted, std::stop_token aStop = {});

// "3 of 590 files of build r102 need repair (4mb)" or "All 590 files of build r102 are intact (1gb)".
std::string VerifySummaryText(const TGXGameVersion& aBuild, const TGXVerifyReport& aReport);

// One verification, and with aRepair the repair that follows it, on a worker thread. Exactly one of aOnDone
// and aOnFail follows, queued to the main thread after every progress report; Damaged() may be read on the
// main thread once aOnDone has run.
class TGXRepairer {
 public:
  struct TOptions {
    std::filesystem::path RootPath;
    TGXGameVersion Build;  // the installed build
    TGXRepairSource Source;
    TGXPublicKeys ReleaseKeys;
    bool Repair = false;
    // Threads that hash side by side; 0: one per processor.
    unsigned Threads = 0;
  };

  TGXRepairer(TOptions aOptions, std::shared_ptr<TGXServerAPI> aServerAPI,
              std::shared_ptr<TGXMainQueue> aQueue, TGXWorkerCallbacks aCallbacks);
  // Stops a download or a check in progress and waits for the worker; a commit in progress is finished.
  ~TGXRepairer();
  TGXRepairer(const TGXRepairer&) = delete;
  TGXRepairer& operator=(const TGXRepairer&) = delete;

  bool Finished() const { return fFinished.load(); }
  // What verification found; after a repair, what it restored.
  const std::vector<TGXDamagedFile>& Damaged() const { return fDamaged; }

 private:
  void Execute(std::stop_token aStop);
  void Progress(const std::string& aText, double aFraction);
  TGXManifest LoadManifest(std::stop_token aStop);
  void RepairFiles(std::stop_token aStop);
  // How much a repair of what verification found would download, for the player.
  std::string RepairCostText(std::stop_token aStop);
  // The full build downloaded whole (continued where a broken download stopped), its signature checked.
  std::filesystem::path FetchFullBuild(const TGXBundle& aBuild, std::stop_token aStop);

  TOptions fOptions;
  std::shared_ptr<TGXServerAPI> fServerAPI;
  std::shared_ptr<TGXMainQueue> fQueue;
  TGXLifetime fLifetime;
  TGXWorkerReports fReports;
  std::vector<TGXDamagedFile> fDamaged;
  std::atomic<bool> fFinished{false};
  std::jthread fThread;  // last: starts after every field above is ready, joins before they go
};

}  // namespace gx
