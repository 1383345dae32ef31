// The main window's logic: the player's launcher (Play, Version check, Update) or, started with arguments,
// the game makers' tools (patch maker, direct diff and patch). A thin shell over the core's controller and
// workers that reaches the screen only through a TGXFormView, so every toolkit's window behaves the same;
// where the view is headless it runs unattended (see Headless in the README).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Form_View.h"
#include "GX_Launcher.h"
#include "GX_MainQueue.h"
#include "GX_Patchmaker.h"

namespace gx {

struct TFormOptions {
  // Every argument after the program's own path.
  std::vector<std::string> Arguments;
  // The release server's API address for launcher mode.
  std::string ServerAddress = TGXServerAPI::DefaultServerAddress();
  // Nobody is there to press a button: launcher mode checks, updates and checks again by itself, and every
  // mode closes the window when its work has ended, with ExitCode telling how it went. Unset: whenever the
  // view is headless.
  std::optional<bool> Unattended;
  // The publishers' keys that updates must be signed with; the program takes them from its build only.
  TGXPublicKeys ReleaseKeys;
  // The private key file the patch maker signs its archives with.
  std::optional<std::filesystem::path> SigningKey;
};

class TForm1 final {
 public:
  // FormCreate: names the run's log file and chooses the mode from the first argument. The view must
  // outlive the form; the player's commands reach the form from the moment it is made.
  TForm1(TGXFormView& aView, TFormOptions aOptions);
  // FormDestroy: frees the controller, then the patch maker, then waits for a direct job.
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Appends the text to the on-screen log and the log file (headless: also to standard output). Main
  // thread only.
  void Log(const std::string& aText);
  // Unattended runs end with this code: 0 after success, 1 after a failure.
  int ExitCode() const { return fExitCode; }

  // A command of the player's: an error that reaches its top is reported as every such error is.
  void Command(TGXFormCommand aCommand);

  void btnLaunchClick();
  void btnVersionCheckClick();
  void btnUpdateClick();
  // The game files menu: checks the installed files against the build's manifest, or restores the damaged
  // and missing ones.
  void btnVerifyClick(bool aRepair);
  // The update's three callbacks.
  void UpdateProgress(const std::string& aText, float aFraction);
  void UpdateDone();
  void UpdateFail(const std::string& aError);

  std::filesystem::path fLogName;
  std::unique_ptr<TGXPatchmaker> fPatchmaker;
  std::unique_ptr<TGXLauncher> fLauncher;

 private:
  // What launcher mode does after its first version check: nothing more, or a verification or a repair
  // of the game files ("Launcher verify", "Launcher repair").
  enum class TStartAction : std::uint8_t { saNone, saVerify, saRepair };
  void InitLauncher(TStartAction aStartAction = TStartAction::saNone);
  void InitPatchmaker(const std::string& aLatestBuild);
  void InitPatchmakerDirect(std::string aOperation, std::string aFrom, std::string aTo, std::string aPatch);
  // The log fills the window, emptied.
  void ReshapeForTool();
  void ShowInstalledVersion();
  void VersionCheck();
  void VersionCheckDone();
  void VerifyDone(bool aRepair);
  // Update as the last version check's plan has it: Install, Update, or nothing to do.
  void ShowUpdatePlan();
  // Buttons whose work must not overlap a running job: all off while one runs, and back on after.
  void SetJobButtonsEnabled(bool aEnabled);
  void LogToFile(const std::string& aText);
  // Unattended: ends the run with aExitCode once control is back in the event loop (the constructor may
  // get here before the window is even shown).
  void Finish(int aExitCode);
  // Every failure text goes through the three below, so that it reaches the log (screen, file and, headless,
  // standard output) and, headless, standard error too, where whoever runs the program unattended looks.
  // A failure the window reports in its log, as a failed update does.
  void LogFailure(const std::string& aText);
  // An error that reached the top of an event: the log, the error box (headless: standard error), and in an
  // unattended run the end with code 1.
  void ReportError(const std::string& aText);
  // Headless: a failure on standard error, for one that a worker has logged itself.
  void FailureToStandardError(const std::string& aText) const;
  // A line of the version check: its failure goes the way of every failure, the rest is status.
  void VersionCheckProgress(const std::string& aText);

  TGXFormView& fView;
  TFormOptions fOptions;
  // Log lines also go to standard output.
  bool fHeadless;
  bool fUnattended;
  int fExitCode = 0;
  // Unattended launcher mode updates once; the check after it decides the exit code.
  bool fUnattendedUpdateStarted = false;
  TStartAction fStartAction = TStartAction::saNone;
  // The last update stopped on damaged files: Update offers the repair instead.
  bool fRepairOffered = false;
  std::shared_ptr<TGXMainQueue> fQueue;
  std::jthread fDirectJob;
  // Last: queued calls for this window are dropped once it is being destroyed.
  TGXLifetime fLifetime;
};

}  // namespace gx
