#include "GX_Launcher.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "GX_Error.h"
#include "GX_FullBuild.h"
#include "GX_Staging.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace {

constexpr const char* kUnit = "GX_Launcher";

// The process-wide handle of the single-instance lock; 0 while none is held.
TGXMutexHandle gLauncherInstanceHandle;

bool IsLoopbackOrigin(const std::string& aOrigin) {
  static const std::regex loopback(R"(^https?://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]{1,5})?$)");
  return std::regex_match(aOrigin, loopback);
}

}  // namespace

std::string VersionCheckOutcomeText(const TGXPatchChain& aPatchChain) {
  switch (aPatchChain.ChainType()) {
    case TGXPatchChainType::pcNoUpdateNeeded:
      return "You have the latest game version";
    case TGXPatchChainType::pcCanPatch:
      return "There is a newer version out! Patch available:\r\n" + aPatchChain.GetChainAsString();
    case TGXPatchChainType::pcNeedFullVersion:
      return Format("There is a newer version out (%s)! You need a full version download",
                    aPatchChain.GetItem(aPatchChain.Count() - 1).Name.c_str());
    case TGXPatchChainType::pcUnknownVersion:
      return "There is no information on the server about your game version.\r\n"
             "You may need to download full game version from the website or Discord";
    case TGXPatchChainType::pcServerError:
      return "You may need to retry or check and download full game version from the website or Discord";
    case TGXPatchChainType::pcUnknown:
      break;
  }
  return {};
}

TGXUpdatePlan PlanUpdate(const TGXPatchChain& aPatchChain, const TGXBundles* aFileList,
                         bool aNothingInstalled) {
  TGXUpdatePlan plan;
  if (aNothingInstalled) {
    if (aFileList == nullptr) return plan;
    // The newest stable build of which the list holds a full build.
    std::int32_t newest = 0;
    for (int i = 0; i < aFileList->Count(); ++i) {
      const TGXBundle& bundle = aFileList->GetItem(i);
      if (IsFullBuild(bundle) && bundle.Version.Branch == TGXGameBranch::gbStable)
        newest = std::max(newest, bundle.Version.VersionTo);
    }
    if (newest > 0) plan.FullBuild = aFileList->FindFullBuild(TGXGameBranch::gbStable, newest);
    if (plan.FullBuild != nullptr) plan.Way = TGXUpdateWay::uwFullBuild, plan.Install = true;
    return plan;
  }
  const TGXBundle* fullBuild = aPatchChain.FullBuild();
  switch (aPatchChain.ChainType()) {
    case TGXPatchChainType::pcCanPatch:
      plan.Way = TGXUpdateWay::uwPatches;
      if (fullBuild != nullptr && aPatchChain.TotalSize() > fullBuild->Size) {
        plan.Way = TGXUpdateWay::uwFullBuild;
        plan.FullBuild = fullBuild;
      }
      break;
    case TGXPatchChainType::pcNeedFullVersion:
      if (fullBuild != nullptr) {
        plan.Way = TGXUpdateWay::uwFullBuild;
        plan.FullBuild = fullBuild;
      }
      break;
    default:
      break;
  }
  return plan;
}

std::string UpdateOutcomeText(const TGXPatchChain& aPatchChain, const TGXUpdatePlan& aPlan) {
  if (aPlan.Install) {
    return Format("No game is installed in this folder yet. Install brings build %s: \"%s\" (%s)",
                  aPlan.FullBuild->Version.GetVersionString().c_str(), aPlan.FullBuild->Name.c_str(),
                  BytesToText(aPlan.FullBuild->Size).c_str());
  }
  std::string text = VersionCheckOutcomeText(aPatchChain);
  if (aPlan.Way != TGXUpdateWay::uwFullBuild) return text;
  const std::string build =
      Format("\"%s\" (%s)", aPlan.FullBuild->Name.c_str(), BytesToText(aPlan.FullBuild->Size).c_str());
  if (aPatchChain.ChainType() == TGXPatchChainType::pcCanPatch) {
    return text + Format("\r\nThe patches add up to %s, more than the full build: Update installs %s instead",
                         BytesToText(aPatchChain.TotalSize()).c_str(), build.c_str());
  }
  return text + "\r\nUpdate installs the full build " + build;
}

std::string ReleaseKeysNotice(const TGXPublicKeys& aReleaseKeys) {
  if (!aReleaseKeys.empty()) return {};
  return "This launcher was built without release keys: updates are applied without checking signatures";
}

TGXLauncher::TGXLauncher(std::shared_ptr<TGXMainQueue> aMainQueue, std::string aServerAddress,
                         TGXPublicKeys aReleaseKeys)
    : fMainQueue(std::move(aMainQueue)),
      fServerAPI(std::make_shared<TGXServerAPI>(*fMainQueue, std::move(aServerAddress))),
      fPatchChain(std::make_unique<TGXPatchChain>()),
      fBundles(std::make_unique<TGXBundles>()),
      fRootPath(std::filesystem::current_path() / ""),
      fReleaseKeys(std::move(aReleaseKeys)) {}

TGXLauncher::~TGXLauncher() {
  // The patcher first: it stops a download, finishes a bundle being applied and joins. Its reports still
  // queued are bound to fLifetime and die with it.
  fPatcher.reset();
  fRepairer.reset();
  fPatchChain.reset();
  fBundles.reset();
  // The client cancels its request; the patcher that shared it is gone, so this is the last owner.
  fServerAPI.reset();
}

std::string TGXLauncher::ServerAddressFromEnvironment() {
  const char* origin = std::getenv("VELDMARK_RELEASE_ORIGIN");
  if (origin == nullptr || origin[0] == 0) return TGXServerAPI::DefaultServerAddress();
  if (!IsLoopbackOrigin(origin)) {
    RaiseError(
        Format("VELDMARK_RELEASE_ORIGIN may only name a server on this machine "
               "(http://127.0.0.1:port); \"%s\" is refused",
               origin));
  }
  return std::string(origin) + kServerApiPath;
}

bool TGXLauncher::IsGameExists() const {
  std::error_code error;
  return std::filesystem::is_regular_file(fRootPath / platform::kGameExe, error);
}

void TGXLauncher::GameRun() const {
  platform::StartDetached(fRootPath / platform::kGameExe, fRootPath);
}

TGXGameVersion TGXLauncher::GameVersionGet() const {
  return TGXGameVersion::NewFromPath(fRootPath);
}

bool TGXLauncher::TryLauncherInstanceLock() {
  return TryLauncherInstanceLock(platform::ProgramFile());
}

bool TGXLauncher::TryLauncherInstanceLock(const std::filesystem::path& aExecutable) {
  return TryMutexLock(platform::PathText(aExecutable), gLauncherInstanceHandle);
}

void TGXLauncher::LauncherInstanceUnlock() noexcept {
  MutexUnlock(gLauncherInstanceHandle);
}

bool TGXLauncher::NothingInstalled() const {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(fRootPath / "version", error);
  return status.type() == std::filesystem::file_type::not_found;
}

void TGXLauncher::AssembleAfterReply(const TGXBundles* aFileList) {
  // The version file may have changed while the server was asked.
  const TGXGameVersion installed = GameVersionGet();
  fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, aFileList);
  fUpdatePlan = PlanUpdate(*fPatchChain, aFileList, NothingInstalled());
}

void TGXLauncher::VersionCheck(TGXProcString aOnProgress, TGXProc aOnDone) {
  // An update whose commit was cut short is finished before the version is read: until then the version
  // file still names the build the update started from.
  try {
    FinishPendingCommit(fRootPath, aOnProgress);
  } catch (const std::exception& error) {
    // The update that follows tries again and reports why it cannot go on.
    aOnProgress(error.what());
  }
  const TGXGameVersion installed = GameVersionGet();
  fUpdatePlan = {};
  fHaveFileList = false;
  // A version file that names no version is a game of unknown build; with none at all there is no game
  // yet, and the server is asked for a build to install.
  if (installed.Branch == TGXGameBranch::gbUnknown && !NothingInstalled()) {
    fPatchChain->TryToAssemble(TGXGameBranch::gbUnknown, installed.VersionTo, nullptr);
    aOnDone();
    return;
  }
  aOnProgress("Checking for available versions ..");
  // One record for both outcomes; the server client holds it until its request ends.
  struct TCheck {
    TGXProcString fOnProgress;
    TGXProc fOnDone;
  };
  auto check = std::make_shared<TCheck>(TCheck{std::move(aOnProgress), std::move(aOnDone)});
  fServerAPI->FileListGet(fLifetime.Bind(TGXProcString([this, check](const std::string& aJson) {
    std::vector<std::string> leftOut;
    try {
      leftOut = fBundles->LoadFromJsonString(aJson);
    } catch (...) {
      // The chain pointed into the list that was just replaced.
      AssembleAfterReply(nullptr);
      throw;
    }
    fBundles->AppendFromLocal(fRootPath);
    fHaveFileList = true;
    check->fOnProgress("Successfully acquired list of versions from the server");
    for (const std::string& line : leftOut) check->fOnProgress(line);
    AssembleAfterReply(fBundles.get());
    // An update killed after its last change left its download behind; a current game needs none.
    if (fPatchChain->ChainType() == TGXPatchChainType::pcNoUpdateNeeded) {
      try {
        PruneDownloadCache(fRootPath, {});
      } catch (const std::exception& error) {
        // A cache that is a link is left alone; the game is current all the same.
        check->fOnProgress(error.what());
      }
    }
    check->fOnDone();
  })),
                          fLifetime.Bind(TGXProcString([this, check](const std::string& aError) {
                            check->fOnProgress("Update server error: " + aError);
                            AssembleAfterReply(nullptr);
                            check->fOnDone();
                          })));
}

void TGXLauncher::UpdateGame(TGXProcStringFloat aOnProgress, TGXProc aOnDone, TGXProcString aOnFail) {
  GX_ASSERT(fUpdatePlan.Way != TGXUpdateWay::uwNone, kUnit, 137);
  // The last update has ended (the window allows no overlap); freeing it joins its finished thread.
  fPatcher.reset();
  const TGXWorkerCallbacks callbacks =
      TGXWorkerCallbacks{std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail)}.BoundTo(fLifetime);
  std::vector<TGXBundle> bundles;
  if (fUpdatePlan.Way == TGXUpdateWay::uwFullBuild) {
    bundles.push_back(*fUpdatePlan.FullBuild);
  } else {
    for (int i = 0; i < fPatchChain->Count(); ++i) bundles.push_back(fPatchChain->GetItem(i));
  }
  fPatcher = std::make_unique<TGXPatcher>(fRootPath, fServerAPI, std::move(bundles), fMainQueue,
                                          callbacks.OnProgress, callbacks.OnDone, callbacks.OnFail,
                                          std::nullopt, fReleaseKeys);
}

void TGXLauncher::VerifyGame(bool aRepair, TGXProcStringFloat aOnProgress, TGXProc aOnDone,
                             TGXProcString aOnFail) {
  if (NothingInstalled()) RaiseError("No game is installed in this folder: there is nothing to check");
  const TGXGameVersion installed = GameVersionGet();
  if (installed.Branch == TGXGameBranch::gbUnknown || installed.VersionFrom != 0) {
    RaiseError(Format("The installed version \"%s\" names no build: the game cannot be checked",
                      installed.GetVersionString().c_str()));
  }
  // The last jobs have ended (the window allows no overlap); freeing them joins their finished threads,
  // and an update's damaged files no longer speak for what this run finds.
  fPatcher.reset();
  fRepairer.reset();
  TGXRepairer::TOptions options;
  options.RootPath = fRootPath;
  options.Build = installed;
  options.Source = RepairSourceOf(fHaveFileList ? fBundles.get() : nullptr, installed);
  options.ReleaseKeys = fReleaseKeys;
  options.Repair = aRepair;
  fRepairer = std::make_unique<TGXRepairer>(
      std::move(options), fServerAPI, fMainQueue,
      TGXWorkerCallbacks{std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail)}.BoundTo(fLifetime));
}

const std::vector<TGXDamagedFile>& TGXLauncher::LastDamaged() const {
  static const std::vector<TGXDamagedFile> kNone;
  return fRepairer ? fRepairer->Damaged() : kNone;
}

bool TGXLauncher::RepairOffered() const {
  return fPatcher != nullptr && fPatcher->InstalledFilesDamaged();
}

}  // namespace gx
