#include "GX_Staging.h"

#include <algorithm>
#include <set>

#include "GX_Error.h"
#include "GX_Patcher.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

std::optional<platform::TGXFolder> LauncherFolder(const std::filesystem::path& aRootPath, bool aCreate) {
  const platform::TGXFolder root(aRootPath);
  return root.Child(kLauncherDataFolder, aCreate);
}

namespace {

constexpr const char* kJournalHeader = "veldmark commit journal 1";
constexpr const char* kJournalEnd = "end";
// While it is written the journal bears a temporary name, which the start-up cleanup removes.
constexpr const char* kJournalPartial = ".journal.vmpartial";
// A journal lists one step per operation of a patch script, and a script is held to 8 MiB.
constexpr std::size_t kMaxJournal = 16 << 20;
constexpr const char* kDamagedJournal = "The update journal is damaged";

constexpr std::array<const char*, 5> kActionNames = {"move", "program", "folder", "delete", "rmdir"};

// The key under which two spellings of one installed path meet.
std::string PathKey(const std::string& aScriptPath) {
  return platform::GenericPathText(ScriptPathToNative(aScriptPath).lexically_normal());
}

// Carries out the steps; a step already done by a run that was killed is found done and skipped, so the
// same journal may be carried out any number of times.
void CarryOut(const std::filesystem::path& aRootPath, const platform::TGXFolder& aStaging,
              const std::vector<TGXCommitStep>& aSteps) {
  std::set<std::filesystem::path> changedFolders;
  TGXPatchPaths paths(aRootPath);
  for (const TGXCommitStep& step : aSteps) {
    // The journal is a file on disk: its paths are held to the same rules as a script's.
    const std::filesystem::path target = paths.Resolve(step.Path);
    std::error_code error;
    switch (step.Action) {
      case TGXCommitAction::caMove:
      case TGXCommitAction::caReplaceProgram:
        if (aStaging.Kind(step.Staged) != platform::TGXEntryKind::ekFile) break;
        std::filesystem::create_directories(target.parent_path());
        if (step.Action == TGXCommitAction::caReplaceProgram) {
          platform::ReplaceRunningProgram(aStaging, step.Staged, target,
                                          aRootPath / platform::kLauncherOldExe);
        } else {
          aStaging.MoveTo(step.Staged, target);
        }
        changedFolders.insert(target.parent_path());
        break;
      case TGXCommitAction::caMakeFolder:
        std::filesystem::create_directories(target);
        break;
      case TGXCommitAction::caDeleteFile: {
        const auto status = std::filesystem::symlink_status(target, error);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
          std::filesystem::remove(target, error);
          changedFolders.insert(target.parent_path());
        }
        break;
      }
      case TGXCommitAction::caDeleteFolder:
        // A folder that still holds files the script leaves (logs, installer records) stays.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(target, error)))
          std::filesystem::remove(target, error);
        break;
    }
  }
  for (const std::filesystem::path& folder : changedFolders) {
    try {
      platform::TGXFolder(folder).Sync();
    } catch (const std::exception&) {
      // Only durability against a power cut is lost; the files are in place.
    }
  }
}

// Removes the staging folder and, when nothing else is left in it, the launcher's folder. The callers close
// their handles of both first: Windows removes no folder that is still held open.
void RemoveStagingFolder(const std::filesystem::path& aRootPath) noexcept {
  try {
    if (const std::optional<platform::TGXFolder> launcherFolder = LauncherFolder(aRootPath, false)) {
      launcherFolder->RemoveTree(kStagingFolderName);
      launcherFolder->Sync();
    }
  } catch (const std::exception&) {
    // The launcher's folder became a link meanwhile: what is behind it is not ours to remove.
  }
  RemoveEmptyLauncherFolders(aRootPath);
}

}  // namespace

std::string CommitJournalText(const std::vector<TGXCommitStep>& aSteps) {
  std::vector<std::string> lines = {kJournalHeader};
  for (const TGXCommitStep& step : aSteps) {
    lines.push_back(std::string(kActionNames[static_cast<std::size_t>(step.Action)]) + " " +
                    (step.Staged.empty() ? "-" : step.Staged) + " " + step.Path);
  }
  lines.push_back(kJournalEnd);
  return EncodeTextLines(lines);
}

std::vector<TGXCommitStep> ParseCommitJournal(std::span<const std::uint8_t> aBytes) {
  const std::string_view text(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
  // Written whole with CR LF after every line: anything else is not ours, or was cut short.
  if (!text.ends_with("\r\n")) RaiseError(kDamagedJournal);
  std::vector<TGXCommitStep> steps;
  bool header = false;
  bool ended = false;
  ForEachLine(text, [&](std::string_view aLine) {
    if (ended) RaiseError(kDamagedJournal);
    if (!header) {
      if (aLine != kJournalHeader) RaiseError(kDamagedJournal);
      header = true;
      return;
    }
    if (aLine == kJournalEnd) {
      ended = true;
      return;
    }
    const std::size_t first = aLine.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : aLine.find(' ', first + 1);
    if (second == std::string_view::npos || second + 1 >= aLine.size()) RaiseError(kDamagedJournal);
    TGXCommitStep step;
    const std::string_view action = aLine.substr(0, first);
    const auto found = std::find(kActionNames.begin(), kActionNames.end(), action);
    if (found == kActionNames.end()) RaiseError(kDamagedJournal);
    step.Action = static_cast<TGXCommitAction>(found - kActionNames.begin());
    const std::string_view staged = aLine.substr(first + 1, second - first - 1);
    const bool moves =
        step.Action == TGXCommitAction::caMove || step.Action == TGXCommitAction::caReplaceProgram;
    // A staged name is one of NextName's: digits only, so it never leaves the staging folder.
    if (moves != (staged != "-") ||
        (moves && (staged.empty() || staged.find_first_not_of("0123456789") != std::string_view::npos))) {
      RaiseError(kDamagedJournal);
    }
    if (moves) step.Staged = staged;
    step.Path = aLine.substr(second + 1);
    steps.push_back(std::move(step));
  });
  if (!ended) RaiseError(kDamagedJournal);
  return steps;
}

TGXStaging::TGXStaging(std::filesystem::path aRootPath) : fRootPath(std::move(aRootPath)) {
  fLauncherFolder = LauncherFolder(fRootPath, true);
  // Opened first only to refuse a link planted there, which the removal below would quietly take away.
  fLauncherFolder->Child(kStagingFolderName, false);
  fLauncherFolder->RemoveTree(kStagingFolderName);
  fFolder = fLauncherFolder->Child(kStagingFolderName, true);
}

TGXStaging::~TGXStaging() {
  if (fCommitted) return;
  fFolder.reset();
  fLauncherFolder.reset();
  RemoveStagingFolder(fRootPath);
}

std::string TGXStaging::NextName() {
  return Format("%06u", ++fNextName);
}

void TGXStaging::Add(TGXCommitStep aStep) {
  if (aStep.Action == TGXCommitAction::caMove || aStep.Action == TGXCommitAction::caReplaceProgram) {
    const std::string key = PathKey(aStep.Path);
    std::erase_if(fSteps, [&key](const TGXCommitStep& aEarlier) {
      return aEarlier.Action == TGXCommitAction::caDeleteFile && PathKey(aEarlier.Path) == key;
    });
  }
  fSteps.push_back(std::move(aStep));
}

void TGXStaging::Replace(const std::string& aOldStaged, const std::string& aNewStaged) {
  const auto step = std::find_if(fSteps.begin(), fSteps.end(), [&aOldStaged](const TGXCommitStep& aStep) {
    return aStep.Staged == aOldStaged;
  });
  GX_ASSERT(step != fSteps.end(), "GX_Staging", __LINE__);
  step->Staged = aNewStaged;
  fFolder->Remove(aOldStaged);
}

void TGXStaging::MoveLast(const std::function<bool(const TGXCommitStep&)>& aLast) {
  std::stable_partition(fSteps.begin(), fSteps.end(),
                        [&aLast](const TGXCommitStep& aStep) { return !aLast(aStep); });
}

void TGXStaging::Commit() {
  // The staged files were written without a flush each: they reach the disk together, before the journal
  // that makes the commit happen.
  fFolder->SyncFileSystem();
  const std::string journal = CommitJournalText(fSteps);
  {
    platform::TGXNewFile file(*fFolder, kJournalPartial);
    file.Write(journal.data(), journal.size());
    file.Commit(platform::TGXFilePermissions::OwnerOnly());
  }
  fFolder->Rename(kJournalPartial, kCommitJournal);
  fFolder->Sync();
  // From here on the update is as good as done: whatever stops it, the next start finishes it.
  fCommitted = true;
  CarryOut(fRootPath, *fFolder, fSteps);
  fFolder->Remove(kCommitJournal);
  fFolder->Sync();
  fFolder.reset();
  fLauncherFolder.reset();
  RemoveStagingFolder(fRootPath);
}

bool FinishPendingCommit(const std::filesystem::path& aRootPath, const TGXProcString& aLog) {
  std::optional<platform::TGXFolder> launcherFolder = LauncherFolder(aRootPath, false);
  if (!launcherFolder || launcherFolder->Kind(kStagingFolderName) == platform::TGXEntryKind::ekMissing)
    return false;
  std::optional<platform::TGXFolder> staging = launcherFolder->Child(kStagingFolderName, false);
  auto removeStaging = [&] {
    staging.reset();
    launcherFolder.reset();
    RemoveStagingFolder(aRootPath);
  };
  if (staging->Kind(kCommitJournal) == platform::TGXEntryKind::ekMissing) {
    // Stopped before its commit: the installation was never touched, and the staged files are of no use.
    removeStaging();
    return false;
  }
  std::vector<TGXCommitStep> steps;
  try {
    steps = ParseCommitJournal(staging->ReadFile(kCommitJournal, kMaxJournal));
    TGXPatchPaths paths(aRootPath);
    for (const TGXCommitStep& step : steps) paths.Resolve(step.Path);
  } catch (const std::exception& error) {
    // Nothing this program wrote (it checked every path before it staged a file): carrying it out could
    // only do harm, and refusing it at every start would leave the game stuck.
    if (aLog) aLog(Format("%s (%s); it is removed", kDamagedJournal, error.what()));
    removeStaging();
    return false;
  }
  if (aLog) aLog("Finishing the update that was interrupted ..");
  try {
    CarryOut(aRootPath, *staging, steps);
  } catch (const std::exception& error) {
    RaiseError(Format("The interrupted update could not be finished - %s", error.what()));
  }
  staging->Remove(kCommitJournal);
  staging->Sync();
  removeStaging();
  if (aLog) aLog("The interrupted update is finished");
  return true;
}

}  // namespace gx
