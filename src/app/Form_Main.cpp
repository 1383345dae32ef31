#include "Form_Main.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>

#include "GX_Error.h"
#include "GX_HDiffPatch.h"
#include "GX_TextFile.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace {

constexpr const char* kUnit = "Form_Main";

// The lines a logged text makes, as a text with CR LF after each line would be split: a text that ends
// with a line break adds an empty line, and an empty text is one empty line.
std::vector<std::string> LinesOf(const std::string& aText) {
  return SplitLines(aText + "\r\n");
}

// The run's start in local time, "yyyy-mm-dd_hh-nn-ss", as the log file's name has it.
std::string LocalTimeStamp() {
  const std::tm local = platform::LocalTime(std::time(nullptr));
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return {text, length};
}

// The line the controller sends when the server's list could not be fetched. It is a failure, though it
// comes with the check's status lines.
constexpr std::string_view kServerErrorPrefix = "Update server error: ";

// The direct job: one diff or one patch between files named on the command line. The output is written
// only after every step succeeded, and atomically, so a failed job leaves no output file behind.
void RunDirectJob(const std::string& aOperation, const std::string& aFrom, const std::string& aTo,
                  const std::string& aPatch, const TGXWorkerReports& aReports) {
  platform::SetCurrentThreadName("Direct job");
  try {
    auto log = [&aReports](const std::string& aText) { aReports.Progress(aText, 0); };
    // The names come as UTF-8 text, which only the platform turns into its paths.
    const std::filesystem::path from = platform::PathFromText(aFrom);
    const std::filesystem::path to = platform::PathFromText(aTo);
    const std::filesystem::path patch = platform::PathFromText(aPatch);
    TGXMemoryStream oldStream(ReadFileBytes(from));
    TGXMemoryStream newStream;
    TGXMemoryStream diffStream;
    std::filesystem::path output;
    platform::TGXFilePermissions permissions = platform::TGXFilePermissions::Data();
    if (aOperation == "diff") {
      newStream = TGXMemoryStream(ReadFileBytes(to));
      {
        TGXHDiffPatch engine(log);
        engine.CreateDiffStream(oldStream, newStream, diffStream);
        diffStream.Seek(0);
        oldStream.Seek(0);
        newStream.Seek(0);
        engine.TestPatch(oldStream, diffStream, newStream);
      }
      output = patch;
    } else {
      diffStream = TGXMemoryStream(ReadFileBytes(patch));
      {
        TGXHDiffPatch engine(log);
        engine.ApplyPatch(oldStream, diffStream, newStream);
      }
      output = to;
      // A patched executable stays executable.
      permissions = platform::FilePermissions(from).value_or(permissions);
    }
    const TGXBytes& bytes = aOperation == "diff" ? diffStream.Bytes() : newStream.Bytes();
    platform::TGXFileWriter writer(output);
    writer.Write(bytes.data(), bytes.size());
    writer.Commit(platform::FilePermissions(output).value_or(permissions));
    aReports.Progress("Done", 1);
    aReports.Done();
  } catch (const std::exception& error) {
    aReports.Fail(error.what());
  }
}

}  // namespace

void PrintLines(std::FILE* aStream, const std::string& aText) {
  for (const std::string& line : LinesOf(aText)) std::fprintf(aStream, "%s\n", line.c_str());
  std::fflush(aStream);
}

TForm1::TForm1(TGXFormView& aView, TFormOptions aOptions)
    : fView(aView),
      fOptions(std::move(aOptions)),
      fHeadless(aView.IsHeadless()),
      fUnattended(fOptions.Unattended.value_or(fHeadless)) {
  // Workers outlive nothing of the window: their calls are bound to fLifetime, and so is the handler of
  // errors that queued calls raise.
  fQueue = fView.NewMainQueue(
      fLifetime.Bind(TGXProcString([this](const std::string& aText) { ReportError(aText); })));
  fView.SetCommandHandler([this](TGXFormCommand aCommand) { Command(aCommand); });

  fLogName = platform::ProgramFolder() / "logs" / ("Launcher_" + LocalTimeStamp() + ".log");

  const std::vector<std::string>& arguments = fOptions.Arguments;
  try {
    if (arguments.empty() || arguments.front().empty()) {
      InitLauncher();
    } else if (arguments.front() == "verify" || arguments.front() == "repair") {
      if (arguments.size() != 1)
        RaiseError(Format("\"%s\" takes no further arguments", arguments.front().c_str()));
      InitLauncher(arguments.front() == "verify" ? TStartAction::saVerify : TStartAction::saRepair);
    } else if (arguments.front() == "diff" || arguments.front() == "patch") {
      GX_ASSERT(arguments.size() == 4, kUnit, 61);
      InitPatchmakerDirect(arguments[0], arguments[1], arguments[2], arguments[3]);
    } else {
      InitPatchmaker(arguments.front());
    }
  } catch (const std::exception& error) {
    // The window stays as designed, captioned "Launcher", with no mode behind its buttons.
    ReportError(error.what());
  }
}

TForm1::~TForm1() {
  fView.SetCommandHandler({});
  // The controller waits for its workers, so nothing they report can reach a window that is gone.
  auto launcher = std::move(fLauncher);
  launcher.reset();
  auto patchmaker = std::move(fPatchmaker);
  patchmaker.reset();
  if (fDirectJob.joinable()) fDirectJob.join();
}

void TForm1::Command(TGXFormCommand aCommand) {
  try {
    switch (aCommand) {
      case TGXFormCommand::fcPlay:
        btnLaunchClick();
        break;
      case TGXFormCommand::fcVersionCheck:
        btnVersionCheckClick();
        break;
      case TGXFormCommand::fcUpdate:
        btnUpdateClick();
        break;
      case TGXFormCommand::fcVerify:
        btnVerifyClick(false);
        break;
      case TGXFormCommand::fcRepair:
        btnVerifyClick(true);
        break;
    }
  } catch (const std::exception& error) {
    ReportError(error.what());
  }
}

void TForm1::Finish(int aExitCode) {
  if (!fUnattended) return;
  fExitCode = aExitCode;
  fQueue->Queue(fLifetime.Bind(TGXProc([this] { fView.Close(); })));
}

void TForm1::ReportError(const std::string& aText) {
  // Logged before the box waits, so the log behind it already says the same. The error may be that the
  // log cannot be written; then the box alone tells of it.
  try {
    Log(aText);
  } catch (const std::exception&) {
    // The box below still shows the error; the log's own failure is not worth a second box.
  }
  fView.ShowError(aText);
  Finish(1);
}

void TForm1::FailureToStandardError(const std::string& aText) const {
  if (fHeadless) PrintLines(stderr, aText);
}

void TForm1::LogFailure(const std::string& aText) {
  // Standard error first, so the failure is told even when the log file cannot be written.
  FailureToStandardError(aText);
  Log(aText);
}

void TForm1::Log(const std::string& aText) {
  if (fHeadless) PrintLines(stdout, aText);
  fView.AppendLog(LinesOf(aText));
  LogToFile(aText);
}

void TForm1::LogToFile(const std::string& aText) {
  // Appending gives the bytes that rereading and rewriting the whole file would, without the cost.
  std::filesystem::create_directories(fLogName.parent_path());
  const std::string bytes = EncodeTextLines(LinesOf(aText));
  platform::AppendToFile(fLogName, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// ---- launcher mode

void TForm1::InitLauncher(TStartAction aStartAction) {
  fView.SetCaption("Veldmark Alpha launcher");
  fStartAction = aStartAction;
  platform::RemoveOldProgram(".");
  fLauncher = std::make_unique<TGXLauncher>(fQueue, fOptions.ServerAddress, fOptions.ReleaseKeys);
  if (const std::string notice = ReleaseKeysNotice(fOptions.ReleaseKeys); !notice.empty()) Log(notice);
  VersionCheck();
}

void TForm1::btnLaunchClick() {
  if (!fLauncher) return;
  if (fLauncher->IsGameExists()) {
    fLauncher->GameRun();
    fView.Close();
    return;
  }
  fView.ShowError("Game exe not found");
}

void TForm1::btnVersionCheckClick() {
  if (fLauncher) VersionCheck();
}

void TForm1::ShowInstalledVersion() {
  fView.SetVersionText(
      Format("Current game version: \"%s\"", fLauncher->GameVersionGet().GetVersionString().c_str()));
}

void TForm1::VersionCheck() {
  ShowInstalledVersion();
  fView.ClearLog();
  SetJobButtonsEnabled(false);
  fView.SetEnabled(TGXFormControl::fcPlay, true);
  fView.SetProgress(0);
  fLauncher->VersionCheck([this](const std::string& aText) { VersionCheckProgress(aText); },
                          [this] { VersionCheckDone(); });
}

void TForm1::VersionCheckProgress(const std::string& aText) {
  if (aText.starts_with(kServerErrorPrefix)) {
    LogFailure(aText);
  } else {
    Log(aText);
  }
}

void TForm1::VersionCheckDone() {
  // The check may have finished an update that a kill cut short, which changed the installed version.
  ShowInstalledVersion();
  const TGXPatchChain& chain = fLauncher->PatchChain();
  const TGXUpdatePlan& plan = fLauncher->UpdatePlan();
  // The advice after a failed check belongs with the failure; every other outcome is the answer the check
  // was asked for. pcUnknown ends no check; its empty text is not logged.
  const std::string outcome = UpdateOutcomeText(chain, plan);
  if (chain.ChainType() == TGXPatchChainType::pcServerError) {
    LogFailure(outcome);
  } else if (!outcome.empty()) {
    Log(outcome);
  }
  SetJobButtonsEnabled(true);
  ShowUpdatePlan();

  // "Launcher verify" and "Launcher repair" do that after the check, once, with or without a window.
  if (fStartAction != TStartAction::saNone) {
    const bool repair = fStartAction == TStartAction::saRepair;
    fStartAction = TStartAction::saNone;
    btnVerifyClick(repair);
    return;
  }
  if (!fUnattended) return;
  // Unattended: one update (or install) when there is a way; the check that follows it decides the outcome.
  if (plan.Way != TGXUpdateWay::uwNone && !fUnattendedUpdateStarted) {
    fUnattendedUpdateStarted = true;
    btnUpdateClick();
    return;
  }
  Finish(chain.ChainType() == TGXPatchChainType::pcNoUpdateNeeded ? 0 : 1);
}

void TForm1::ShowUpdatePlan() {
  const TGXUpdatePlan& plan = fLauncher->UpdatePlan();
  fRepairOffered = false;
  fView.SetText(TGXFormControl::fcUpdate, plan.Install ? "Install" : "Update");
  fView.SetEnabled(TGXFormControl::fcUpdate, plan.Way != TGXUpdateWay::uwNone);
}

void TForm1::SetJobButtonsEnabled(bool aEnabled) {
  for (const TGXFormControl control : {TGXFormControl::fcVersionCheck, TGXFormControl::fcGameFiles,
                                       TGXFormControl::fcUpdate, TGXFormControl::fcPlay}) {
    fView.SetEnabled(control, aEnabled);
  }
}

void TForm1::btnVerifyClick(bool aRepair) {
  if (!fLauncher) return;
  SetJobButtonsEnabled(false);
  fView.SetBarColour(TGXBarColour::bcGreen);
  fView.SetProgress(0);
  try {
    fLauncher->VerifyGame(
        aRepair, [this](const std::string& aText, float aFraction) { UpdateProgress(aText, aFraction); },
        [this, aRepair] { VerifyDone(aRepair); }, [this](const std::string& aError) { UpdateFail(aError); });
  } catch (const std::exception& error) {
    UpdateFail(error.what());
  }
}

void TForm1::VerifyDone(bool aRepair) {
  const bool intact = fLauncher->LastDamaged().empty();
  SetJobButtonsEnabled(true);
  // What the last check offered still holds: a repair brought back the files the update starts from.
  ShowUpdatePlan();
  if (!aRepair && !intact) {
    // Damaged files found: Update offers to restore them.
    fRepairOffered = true;
    fView.SetText(TGXFormControl::fcUpdate, "Repair");
    fView.SetEnabled(TGXFormControl::fcUpdate, true);
  }
  Finish(aRepair || intact ? 0 : 1);
}

void TForm1::btnUpdateClick() {
  if (!fLauncher) return;
  if (fRepairOffered) {
    btnVerifyClick(true);
    return;
  }
  SetJobButtonsEnabled(false);
  fView.SetBarColour(TGXBarColour::bcGreen);
  fView.SetProgress(0);
  fLauncher->UpdateGame(
      [this](const std::string& aText, float aFraction) { UpdateProgress(aText, aFraction); },
      [this] { UpdateDone(); }, [this](const std::string& aError) { UpdateFail(aError); });
}

void TForm1::UpdateProgress(const std::string& aText, float aFraction) {
  Log(aText);
  // Halves go to the even neighbour (the default rounding mode), and nothing outside the bar's integer
  // range passes silently.
  const double position = std::nearbyint(static_cast<double>(TGXFormView::kProgressMax) * aFraction);
  if (!(position >= std::numeric_limits<std::int32_t>::min() &&
        position <= std::numeric_limits<std::int32_t>::max())) {
    RaiseError(kRangeCheckError);
  }
  fView.SetProgress(static_cast<int>(position));
}

void TForm1::UpdateDone() {
  SetJobButtonsEnabled(true);
  VersionCheck();
}

void TForm1::UpdateFail(const std::string& aError) {
  LogFailure(aError);
  fView.SetBarColour(TGXBarColour::bcRed);
  SetJobButtonsEnabled(true);
  // An update that stopped on damaged installed files offers the repair in its place.
  fRepairOffered = fLauncher && fLauncher->RepairOffered();
  if (fRepairOffered) fView.SetText(TGXFormControl::fcUpdate, "Repair");
  Finish(1);
}

// ---- tool modes

void TForm1::ReshapeForTool() {
  fView.ShowToolLayout();
  fView.ClearLog();
}

void TForm1::InitPatchmaker(const std::string& aLatestBuild) {
  fView.SetCaption("Veldmark Alpha patchmaker");
  ReshapeForTool();
  TGXWorkerCallbacks callbacks{[this](const std::string& aText, float) { Log(aText); },
                               [this] {
                                 fExitCode = 0;
                                 fView.Close();
                               },
                               [this](const std::string& aError) {
                                 // The patch maker has logged it as its last line.
                                 FailureToStandardError(aError);
                                 Finish(1);
                               }};
  try {
    fPatchmaker = std::make_unique<TGXPatchmaker>(aLatestBuild, callbacks.BoundTo(fLifetime), *fQueue,
                                                  fOptions.SigningKey);
  } catch (const std::exception& error) {
    LogFailure(error.what());
    Finish(1);
  }
}

void TForm1::InitPatchmakerDirect(std::string aOperation, std::string aFrom, std::string aTo,
                                  std::string aPatch) {
  fView.SetCaption("Veldmark Alpha direct");
  ReshapeForTool();
  Log(aOperation + ":\r\n" + aFrom + "\r\n" + aTo + "\r\n" + aPatch);
  TGXWorkerCallbacks callbacks{[this](const std::string& aText, float) { Log(aText); },
                               [this] {
                                 fExitCode = 0;
                                 fView.Close();
                               },
                               [this](const std::string& aError) {
                                 // The reason is worth more than silence: a missing file or a diff
                                 // that does not fit says so.
                                 LogFailure(aError);
                                 Finish(1);
                               }};
  try {
    // The job holds a share of the queue its reports point into, so they stay valid whoever goes first.
    fDirectJob = std::jthread([operation = std::move(aOperation), from = std::move(aFrom),
                               to = std::move(aTo), patch = std::move(aPatch),
                               reports = TGXWorkerReports(*fQueue, callbacks.BoundTo(fLifetime)),
                               queue = fQueue] { RunDirectJob(operation, from, to, patch, reports); });
  } catch (const std::exception& error) {
    LogFailure(error.what());
    Finish(1);
  }
}

}  // namespace gx
