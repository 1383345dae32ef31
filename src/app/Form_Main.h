// The main window: the player's launcher (Play, Version check, Update) or, started with arguments, the
// game makers' tools (patch maker, direct diff and patch). A thin shell over the core's controller and
// workers; with Qt's offscreen platform it runs unattended (see Headless in the README).
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GX_Launcher.h"
#include "GX_MainQueue.h"
#include "GX_Patchmaker.h"

namespace gx {

// The main queue on Qt's event loop. A call that raises does not reach Qt (which cannot carry an
// exception); its text goes to aOnError instead, as the platform's error box would show it.
class TGXQtQueue final : public TGXMainQueue {
 public:
  explicit TGXQtQueue(TGXProcString aOnError) : fOnError(std::move(aOnError)) {}
  void Queue(TGXProc aProc) override;
  void Synchronize(TGXProc aProc) override;
  // Runs aProc, handing an error it raises to the error handler.
  void Guarded(const TGXProc& aProc) const;

 private:
  TGXProcString fOnError;
};

// True under Qt's offscreen platform: nobody can press a button or dismiss a box.
bool IsHeadless();
// An error box with the caption "Error" (headless: the text on standard error, line by line, without
// waiting).
void ShowErrorBox(QWidget* aOwner, const std::string& aText);

struct TFormOptions {
  // Every argument after the program's own path.
  std::vector<std::string> Arguments;
  // The release server's API address for launcher mode.
  std::string ServerAddress = TGXServerAPI::DefaultServerAddress();
  // Nobody is there to press a button: launcher mode checks, updates and checks again by itself, and every
  // mode closes the window when its work has ended, with ExitCode telling how it went. On by default under
  // the offscreen platform.
  bool Unattended = IsHeadless();
  // The publishers' keys that updates must be signed with; the program takes them from its build only.
  TGXPublicKeys ReleaseKeys;
  // The private key file the patch maker signs its archives with.
  std::optional<std::filesystem::path> SigningKey;
};

class TForm1 final : public QWidget {
 public:
  // FormCreate: names the run's log file and chooses the mode from the first argument.
  explicit TForm1(TFormOptions aOptions);
  // FormDestroy: frees the controller, then the patch maker, then waits for a direct job.
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Appends the text to the on-screen log and the log file (headless: also to standard output). Main
  // thread only.
  void Log(const std::string& aText);
  // Unattended runs end with this code: 0 after success, 1 after a failure.
  int ExitCode() const { return fExitCode; }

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

  // The controls; tool modes free those they do not show.
  std::unique_ptr<QPushButton> btnLaunch;
  std::unique_ptr<QPushButton> btnVersionCheck;
  // Beside Version check: the menu of what else can be checked (verify and repair the game files).
  std::unique_ptr<QPushButton> btnGameFiles;
  std::unique_ptr<QPlainTextEdit> meLog;
  std::unique_ptr<QLabel> Image1;
  std::unique_ptr<QPushButton> btnUpdate;
  std::unique_ptr<QProgressBar> pbProgress;
  std::unique_ptr<QLabel> lbVersion;

  std::filesystem::path fLogName;
  std::unique_ptr<TGXPatchmaker> fPatchmaker;
  std::unique_ptr<TGXLauncher> fLauncher;

 private:
  void CreateControls();
  // What launcher mode does after its first version check: nothing more, or a verification or a repair
  // of the game files ("Launcher verify", "Launcher repair").
  enum class TStartAction : std::uint8_t { saNone, saVerify, saRepair };
  void InitLauncher(TStartAction aStartAction = TStartAction::saNone);
  void InitPatchmaker(const std::string& aLatestBuild);
  void InitPatchmakerDirect(std::string aOperation, std::string aFrom, std::string aTo, std::string aPatch);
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
  // Unattended: ends the run with aExitCode once control is back in the event loop.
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
  void SetBarColour(const QColor& aColour);

  TFormOptions fOptions;
  // Log lines also go to standard output.
  bool fHeadless;
  int fExitCode = 0;
  // Unattended launcher mode updates once; the check after it decides the exit code.
  bool fUnattendedUpdateStarted = false;
  TStartAction fStartAction = TStartAction::saNone;
  // The last update stopped on damaged files: Update offers the repair instead.
  bool fRepairOffered = false;
  std::shared_ptr<TGXQtQueue> fQueue;
  std::jthread fDirectJob;
  // Last: queued calls for this window are dropped once it is being destroyed.
  TGXLifetime fLifetime;
};

}  // namespace gx
