// The patch maker: turns the newest build archive and the previous build of its branch, found beside it,
// into one patch archive that the patcher applies. The whole job runs on one worker thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "GX_GameVersion.h"
#include "GX_HDiffPatch.h"
#include "GX_MainQueue.h"
#include "GX_Manifest.h"
#include "GX_PatchScript.h"
#include "GX_Signature.h"

namespace gx {

class TGXPatchmaker {
 public:
  // Starts the run at once on its own thread. aLatestBuild is the new build's archive path as the user gave
  // it; older builds are sought in its folder, and every work folder and the patch archive are made there.
  // Log lines and the success call reach aOnLog and aOnSuccess through aMainQueue, in the order they were
  // made. Nothing on disk is touched before the thread runs.
  TGXPatchmaker(std::string aLatestBuild, TGXProcString aOnLog, TGXProc aOnSuccess, TGXMainQueue& aMainQueue);
  // The same with the workers' common report shape: every log line is a progress report (fraction 0),
  // success is done, and a run that fails reports its reason once more as the failure, after logging it.
  // A run that is stopped reports neither. With aSigningKey (a private key file) the run signs the patch
  // archive and the new build's manifest, writing "<archive>.sig" and "<manifest>.sig" beside them; the key
  // is read before any other work, so a bad key ends the run at once.
  TGXPatchmaker(std::string aLatestBuild, TGXWorkerCallbacks aCallbacks, TGXMainQueue& aMainQueue,
                std::optional<std::filesystem::path> aSigningKey = std::nullopt);
  // Requests a stop and waits for the run to end. The run looks at the request only between its steps,
  // so an unpacking or a comparison in progress is finished first.
  ~TGXPatchmaker();
  TGXPatchmaker(const TGXPatchmaker&) = delete;
  TGXPatchmaker& operator=(const TGXPatchmaker&) = delete;

  // Asks the run to stop at its next stop point and returns at once, from any thread, so that an owner can
  // end a run without blocking; the destructor still waits for it. A stopped run removes its work folders;
  // a patch archive that was already packed stays, since it is complete.
  void RequestStop() { fThread.request_stop(); }

  // True once the run has ended, however it ended.
  bool Finished() const { return fFinished.load(); }

 private:
  // Only the name and the version of a build archive matter here.
  struct TBuild {
    std::string Name;
    TGXGameVersion Version;
  };

  // One folder as a walk sees it: its path in the walked tree, its counterpart in the other tree when that
  // tree has one (names matched ignoring case), and the path the script and the patch tree give it.
  struct TWalkFolder {
    std::string Own;
    std::optional<std::string> Other;
    std::string Script;
  };

  void Execute(std::stop_token aStop);
  // The run's steps in order; false when the run was stopped.
  bool RunSteps(std::stop_token aStop);
  void DoLog(const std::string& aText);

  void StartRun();
  void ChooseOldBuild();
  void FindOlderBuild();
  void PrepareWorkNames();
  void UnpackBuilds();
  void UnpackBuild(const std::string& aArchive, const std::string& aFolder);
  std::string FixBuildPath(const std::string& aUnpackFolder);
  void CreatePatchFolder();

  void CompareBuilds(const std::string& aOldFolder, const std::string& aNewFolder);
  void CollectAddDelete(TGXPatchAction aAction, const std::string& aTreeA, const std::string& aTreeB,
                        const TWalkFolder& aFolder);
  void AddFolder(const std::string& aSource, const std::string& aScriptRelative);
  void AddFile(const std::string& aSource, const std::string& aScriptRelative);
  void CollectPatches(const std::string& aTreeOld, const std::string& aTreeNew,
                      const std::string& aRelativeOld, const std::string& aRelativeNew);
  void MakeDiff(const std::string& aOldFile, const std::string& aNewFile, const std::string& aRelative);
  void StampPatchTree(const std::string& aNewTree, const std::string& aPatchRelative,
                      const std::string& aNewRelative);
  // The new build's manifest, taken from its unpacked tree while that is still there.
  void MakeManifest();
  void DeleteUnpackFolders();
  void WriteRecords();
  void PackPatch();
  void SignPatch();
  // Writes the manifest beside the patch archive (ManifestNameOf the new build), signed when the run signs.
  void WriteManifest();
  void ArchivePatch(const std::string& aPatchFolder, const std::string& aArchive);
  // Removes the patch folder and reports success after the closing pause; false when stopped during it.
  bool Finish(std::stop_token aStop);
  void RemoveWorkFolders();

  std::string fRootPath;
  TGXWorkerReports fReports;
  std::unique_ptr<TGXHDiffPatch> fHDiffPatch;
  TBuild fNewBuild;
  std::string fNewFolder;
  TBuild fOldBuild;
  std::string fOldFolder;
  TGXGameVersion fPatchVersion;
  std::string fPatchFolder;
  std::string fArchiveName;
  std::string fOldUnpackFolder;
  std::string fNewUnpackFolder;
  std::unique_ptr<TGXPatchScript> fScript;
  // What every added or patched file is after the update, so that an interrupted update can be run again.
  std::unique_ptr<TGXPatchTargets> fTargets;
  std::optional<TGXManifest> fManifest;

  std::optional<std::filesystem::path> fSigningKeyFile;
  std::optional<TGXSigningKey> fSigningKey;
  std::atomic<bool> fFinished{false};
  // Last, so that it is stopped and joined before any field the run uses goes away.
  std::jthread fThread;
};

}  // namespace gx
