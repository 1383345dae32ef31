// Stage, then commit: an update writes every new file into a staging folder inside the installation and
// checks it there; only then does a short commit move the files into place and delete what goes, driven by
// a journal that the next start carries out to the end when a run was killed half-way through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GX_MainQueue.h"
#include "platform/GX_Platform.h"

namespace gx {

// The staging folder's name in the launcher's own folder, and the journal's in the staging folder.
inline constexpr const char* kStagingFolderName = "staging";
inline constexpr const char* kCommitJournal = "journal";

enum class TGXCommitAction : std::uint8_t {
  caMove,            // a staged file takes its place, replacing what is there
  caReplaceProgram,  // the same for the running launcher, which keeps a second name until the next start
  caMakeFolder,
  caDeleteFile,   // a file or a link, never a folder
  caDeleteFolder  // only when it is empty
};

// One change of a commit. Paths are script paths ("\" between folders), relative to the installation.
struct TGXCommitStep {
  TGXCommitAction Action = TGXCommitAction::caMove;
  std::string Staged;  // the staged file of a move
  std::string Path;

  friend bool operator==(const TGXCommitStep&, const TGXCommitStep&) = default;
};

// The launcher's own folder in the installation (made with aCreate), reached without following a link;
// nullopt when it is missing. Raises when it is a symbolic link or no folder.
std::optional<platform::TGXFolder> LauncherFolder(const std::filesystem::path& aRootPath, bool aCreate);

// The journal's bytes, and the steps read back from them. Reading raises "The update journal is damaged"
// for anything this program did not write, a journal cut short included.
std::string CommitJournalText(const std::vector<TGXCommitStep>& aSteps);
std::vector<TGXCommitStep> ParseCommitJournal(std::span<const std::uint8_t> aBytes);

class TGXStaging {
 public:
  // Makes the staging folder of the installation anew; whatever a run killed before its commit left there
  // goes. Raises when the launcher's folder or the staging folder is a symbolic link.
  explicit TGXStaging(std::filesystem::path aRootPath);
  // Without a commit, removes every staged file: the installation stays exactly as it was.
  ~TGXStaging();
  TGXStaging(const TGXStaging&) = delete;
  TGXStaging& operator=(const TGXStaging&) = delete;

  const platform::TGXFolder& Folder() const { return *fFolder; }
  // A name for the next staged file, never one of a game file.
  std::string NextName();
  // A move replaces any deletion of the same path before it: moved over, the old file goes anyway, and a
  // commit carried out a second time must not delete a file that is already in place.
  void Add(TGXCommitStep aStep);
  // A later patch of a chain made aNewStaged out of aOldStaged: the move of aOldStaged carries aNewStaged
  // instead, where it stands (its path has held that file ever since), and aOldStaged goes.
  void Replace(const std::string& aOldStaged, const std::string& aNewStaged);
  // Moves the steps aLast picks behind all others, in their order: what must change last in the commit.
  void MoveLast(const std::function<bool(const TGXCommitStep&)>& aLast);
  const std::vector<TGXCommitStep>& Steps() const { return fSteps; }

  // Flushes the staged files (written with TGXNewFile::Commit without a flush of their own), writes the
  // journal, carries out every step in order, then removes the journal and the staging folder.
  // A failure leaves the journal for the next start to finish.
  void Commit();

 private:
  std::filesystem::path fRootPath;
  std::optional<platform::TGXFolder> fLauncherFolder;
  std::optional<platform::TGXFolder> fFolder;
  std::vector<TGXCommitStep> fSteps;
  std::uint32_t fNextName = 0;
  bool fCommitted = false;
};

// Finishes the commit of a run that was killed or failed during it; true when there was one. A staging
// folder without a journal (a run that stopped before its commit) is removed. aLog receives a line about
// what was done. Raises, leaving the journal in place, when a step cannot be carried out.
bool FinishPendingCommit(const std::filesystem::path& aRootPath, const TGXProcString& aLog);

}  // namespace gx
