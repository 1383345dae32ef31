#include "GX_Launcher.h"

#include <cstdlib>
#include <regex>

#include "GX_Error.h"
#include "GX_Staging.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace {

constexpr const char* kUnit = "GX_Launcher";

// The process-wide handle of the single-instance lock; 0 while none is held.
TGXMutexHandle gLauncherInstanceHandle = 0;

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
  return TryMutexLock(aExecutable.string(), gLauncherInstanceHandle);
}

void TGXLauncher::LauncherInstanceUnlock() noexcept {
  MutexUnlock(gLauncherInstanceHandle);
}

void TGXLauncher::AssembleAfterReply(const TGXBundles* aFileList) {
  // The version file may have changed while the server was asked.
  const TGXGameVersion installed = GameVersionGet();
  fPatchChain->TryToAssemble(installed.Branch, installed.VersionTo, aFileList);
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
  if (installed.Branch == TGXGameBranch::gbUnknown) {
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
  GX_ASSERT(fPatchChain->ChainType() == TGXPatchChainType::pcCanPatch, kUnit, 137);
  // The last update has ended (the window allows no overlap); freeing it joins its finished thread.
  fPatcher.reset();
  const TGXWorkerCallbacks callbacks =
      TGXWorkerCallbacks{std::move(aOnProgress), std::move(aOnDone), std::move(aOnFail)}.BoundTo(fLifetime);
  fPatcher =
      std::make_unique<TGXPatcher>(fRootPath, fServerAPI, *fPatchChain, fMainQueue, callbacks.OnProgress,
                                   callbacks.OnDone, callbacks.OnFail, std::nullopt, fReleaseKeys);
}

}  // namespace gx
