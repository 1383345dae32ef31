// The controller behind the launcher window: the local installation (game, version file, root folder),
// the single-instance lock, the version check and the update. The window and the tools only call it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "GX_Bundles.h"
#include "GX_GameVersion.h"
#include "GX_MainQueue.h"
#include "GX_Mutex.h"
#include "GX_Patcher.h"
#include "GX_Repair.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"

namespace gx {

// What the player is told when a version check has ended, by the chain's class: one or more lines joined
// by CR LF; empty for pcUnknown, which no check ends in.
std::string VersionCheckOutcomeText(const TGXPatchChain& aPatchChain);

// How Update brings the game to the newest build, as the last version check found.
enum class TGXUpdateWay : std::uint8_t { uwNone, uwPatches, uwFullBuild };

struct TGXUpdatePlan {
  TGXUpdateWay Way = TGXUpdateWay::uwNone;
  // No game is installed yet (no "version" file): Update installs the newest full build.
  bool Install = false;
  // The full build that Update installs, for uwFullBuild.
  const TGXBundle* FullBuild = nullptr;
};

// The way for a checked chain: its patches, unless the full build of the same build is smaller than all of
// them together or no chain leads there (then the full build, when the list has one); with nothing installed,
// the newest full build of the stable branch in aFileList.
TGXUpdatePlan PlanUpdate(const TGXPatchChain& aPatchChain, const TGXBundles* aFileList,
                         bool aNothingInstalled);

// What the player is told at the end of a check: VersionCheckOutcomeText, or the offer to install, and when
// Update installs a full build, which one and how many bytes.
std::string UpdateOutcomeText(const TGXPatchChain& aPatchChain, const TGXUpdatePlan& aPlan);

// What a launcher says once per run about the signatures it asks for: a build without release keys
// applies archives unchecked, and says so; a build with keys says nothing here (each archive's check is
// reported as it happens).
std::string ReleaseKeysNotice(const TGXPublicKeys& aReleaseKeys);

class TGXLauncher {
 public:
  // The root is the current folder at this moment. Every outcome of the version check and every report of
  // an update reaches the main thread through aMainQueue. Updates accept only archives signed by one of
  // aReleaseKeys; with none, archives are applied without a signature check.
  explicit TGXLauncher(std::shared_ptr<TGXMainQueue> aMainQueue,
                       std::string aServerAddress = TGXServerAPI::DefaultServerAddress(),
                       TGXPublicKeys aReleaseKeys = {});
  // Waits for a running update to finish the bundle it is applying (a download stops at once) and cancels a
  // pending file-list request; no callback handed to this controller runs afterwards.
  virtual ~TGXLauncher();
  TGXLauncher(const TGXLauncher&) = delete;
  TGXLauncher& operator=(const TGXLauncher&) = delete;

  // The release server address of this run: the build's, or for tests and the demo a loopback origin
  // given in the environment variable VELDMARK_RELEASE_ORIGIN. Raises for any other origin there, so
  // the environment cannot send a player's launcher to a host the build does not name.
  static std::string ServerAddressFromEnvironment();

  bool IsGameExists() const;
  // Starts the game detached with the root as its current folder; does not look at the outcome.
  void GameRun() const;
  // Read afresh from the root's "version" file on every call.
  TGXGameVersion GameVersionGet() const;

  // The single-instance lock of the running executable (or of aExecutable), held until unlocked or until
  // the process ends.
  static bool TryLauncherInstanceLock();
  static bool TryLauncherInstanceLock(const std::filesystem::path& aExecutable);
  static void LauncherInstanceUnlock() noexcept;

  // Fills the bundle list and the chain. aOnDone runs exactly once, on the main thread: before this call
  // returns when the installed version is unknown, else when the server has answered.
  void VersionCheck(TGXProcString aOnProgress, TGXProc aOnDone);
  // Brings the game to the newest build the way the last version check found (UpdatePlan), which must be
  // one: its patch chain, or a full build.
  void UpdateGame(TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail);

  // Checks every file of the installed build against the build's signed manifest (fetched from beside the
  // archives of the last version check's list, else the one kept after the last install or update), and
  // with aRepair restores the damaged and missing ones from the build's full build on the server. Raises
  // at once when no build is installed or its version is unknown.
  void VerifyGame(bool aRepair, TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail);
  // What the last verification found damaged or missing (after a repair: what it restored). Read once its
  // done callback has run.
  const std::vector<TGXDamagedFile>& LastDamaged() const;
  // The last update stopped because installed files differ from their build: Repair is the way on.
  bool RepairOffered() const;

  const TGXServerAPI& ServerAPI() const { return *fServerAPI; }
  const TGXPatchChain& PatchChain() const { return *fPatchChain; }
  const TGXUpdatePlan& UpdatePlan() const { return fUpdatePlan; }
  // True while the root holds no "version" file at all: no game is installed there.
  bool NothingInstalled() const;

 private:
  void AssembleAfterReply(const TGXBundles* aFileList);

  std::shared_ptr<TGXMainQueue> fMainQueue;
  std::shared_ptr<TGXServerAPI> fServerAPI;
  std::unique_ptr<TGXPatchChain> fPatchChain;
  std::unique_ptr<TGXPatcher> fPatcher;
  std::unique_ptr<TGXRepairer> fRepairer;
  // The last version check got the server's list: fBundles is the server's, not an older one.
  bool fHaveFileList = false;
  std::unique_ptr<TGXBundles> fBundles;
  TGXUpdatePlan fUpdatePlan;
  std::filesystem::path fRootPath;
  TGXPublicKeys fReleaseKeys;
  // Last: replies and reports still queued when the controller goes are dropped.
  TGXLifetime fLifetime;
};

}  // namespace gx
