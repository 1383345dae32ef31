#include "Form_Main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QMenu>

#include <gtest/gtest.h>

#include <atomic>

#include "Form_Main_qt.h"
#include "GX_Manifest.h"
#include "GX_ReleaseServer.h"
#include "GX_TextFile.h"
#include "GX_Utils.h"
#include "TestRelease.h"
#include "TestZip.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the event loop until aDone holds (or a generous time has passed, to fail instead of hang).
bool Pump(const std::function<bool()>& aDone) {
  QElapsedTimer timer;
  timer.start();
  while (!aDone()) {
    if (timer.elapsed() > 30000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The Qt window and the logic behind it, put together as the program does.
struct TWindow {
  explicit TWindow(TFormOptions aOptions) : fForm(fView, std::move(aOptions)) { fView.show(); }

  // First, so that it outlives the logic.
  TGXQtFormView fView;
  TForm1 fForm;
};

std::vector<std::string> LogLines(const TWindow& aWindow) {
  std::vector<std::string> lines;
  const QString text = aWindow.fView.meLog->toPlainText();
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
  return lines;
}

std::string FileText(const fs::path& aFile) {
  return fs::exists(aFile) ? test::ReadFile(aFile) : std::string();
}

// Whether the log file holds these whole lines in this order, each followed by CR LF. Windows made in the
// same second share a file, and test programs run side by side, so other lines may come between.
::testing::AssertionResult FileHoldsInOrder(const fs::path& aFile, const std::vector<std::string>& aLines) {
  const std::string file = "\n" + FileText(aFile);
  std::size_t at = 0;
  for (const std::string& line : aLines) {
    at = file.find("\n" + line + "\r\n", at);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "no line \"" << line << "\" in order";
    at += line.size() + 2;  // at the LF that ends the line, which starts the next
  }
  return ::testing::AssertionSuccess();
}

// The window over a game folder, with the real release server serving the release folder.
class FormTest : public ::testing::Test {
 protected:
  FormTest() {
    fServer = std::make_unique<TGXReleaseServer>(fFolders.Release(), "127.0.0.1", 0);
    fServer->Start();
    fApiUrl = fServer->ApiUrl();
  }

  // A player's window, or with aUnattended one that works alone and closes when done, as a headless run.
  std::unique_ptr<TWindow> NewWindow(std::vector<std::string> aArguments = {}, bool aUnattended = false) {
    return std::make_unique<TWindow>(TFormOptions{std::move(aArguments), fApiUrl, aUnattended});
  }

  // A launcher window whose start-up check has ended.
  std::unique_ptr<TWindow> CheckedWindow() {
    auto window = NewWindow();
    EXPECT_TRUE(Pump([&] { return window->fView.btnVersionCheck->isEnabled(); }));
    return window;
  }

  test::TGameAndRelease fFolders;
  std::unique_ptr<TGXReleaseServer> fServer;
  std::string fApiUrl;
};

struct TControl {
  const char* fName;
  QWidget* fWidget;
  QRect fGeometry;
};

TEST_F(FormTest, DesignLayoutWhenNoModeCouldStart) {
  // "diff" with two paths is refused while the window is made; it stays as designed.
  const std::string refusal = "Assertion failure (Utils_Common\\GameLauncher\\src\\Form_Main, line 61)";
  testing::internal::CaptureStderr();
  const auto window = NewWindow({"diff", "old", "new"}, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal + "\n");
  // The refusal is the one line of the log, on screen and in the file.
  EXPECT_EQ(LogLines(*window), std::vector<std::string>{refusal});
  EXPECT_TRUE(FileHoldsInOrder(window->fForm.fLogName, {refusal}));
  EXPECT_EQ(window->fView.windowTitle(), "Launcher");
  EXPECT_EQ(window->fView.size(), QSize(625, 442));
  EXPECT_EQ(window->fView.minimumSize(), window->fView.maximumSize());
  const Qt::WindowFlags flags = window->fView.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

  const TControl controls[] = {
      {"Image1", window->fView.Image1.get(), {16, 16, 593, 233}},
      {"lbVersion", window->fView.lbVersion.get(), {16, 232, 593, 25}},
      {"btnLaunch", window->fView.btnLaunch.get(), {496, 384, 113, 41}},
      {"btnVersionCheck", window->fView.btnVersionCheck.get(), {16, 384, 91, 41}},
      {"btnGameFiles", window->fView.btnGameFiles.get(), {107, 384, 22, 41}},
      {"meLog", window->fView.meLog.get(), {16, 264, 593, 105}},
      {"btnUpdate", window->fView.btnUpdate.get(), {136, 384, 113, 41}},
      {"pbProgress", window->fView.pbProgress.get(), {256, 384, 233, 25}},
  };
  for (const TControl& control : controls) {
    EXPECT_EQ(control.fWidget->geometry(), control.fGeometry) << control.fName;
    EXPECT_TRUE(control.fWidget->isEnabled()) << control.fName;
  }
  EXPECT_EQ(window->fView.btnLaunch->text(), "Play!");
  EXPECT_EQ(window->fView.btnVersionCheck->text(), "Version check");
  EXPECT_EQ(window->fView.btnUpdate->text(), "Update");
  EXPECT_EQ(window->fView.lbVersion->text(), "Current game version: -");
  EXPECT_EQ(window->fView.lbVersion->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(window->fView.meLog->isReadOnly());
  EXPECT_EQ(window->fView.meLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(window->fView.pbProgress->minimum(), 0);
  EXPECT_EQ(window->fView.pbProgress->maximum(), 100);
  EXPECT_EQ(window->fView.pbProgress->value(), 0);

  // The banner keeps its proportions inside the control.
  ASSERT_FALSE(window->fView.Image1->pixmap().isNull());
  EXPECT_EQ(window->fView.Image1->pixmap().deviceIndependentSize().toSize(), QSize(554, 233));
  EXPECT_EQ(window->fView.Image1->focusPolicy(), Qt::NoFocus);

  const QString family = QFontDatabase::families().contains("Segoe UI")
                             ? QString("Segoe UI")
                             : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  EXPECT_EQ(window->fView.font().family(), family);
  EXPECT_EQ(window->fView.font().pixelSize(), 12);
  EXPECT_FALSE(window->fView.font().bold());
  EXPECT_EQ(window->fView.btnLaunch->font().pixelSize(), 16);
  EXPECT_TRUE(window->fView.btnLaunch->font().bold());
  EXPECT_EQ(window->fView.btnUpdate->font().pixelSize(), 12);

  // Tab order: Play, Version check, the game files menu, the log, Update, the bar (the chain also holds
  // the parts of the log box, which are not controls of their own).
  const std::vector<const QWidget*> controlsInOrder = {
      window->fView.btnLaunch.get(), window->fView.btnVersionCheck.get(), window->fView.btnGameFiles.get(),
      window->fView.meLog.get(),     window->fView.btnUpdate.get(),       window->fView.pbProgress.get()};
  std::vector<const QWidget*> chain;
  const QWidget* at = window->fView.btnLaunch.get();
  do {
    if (std::find(controlsInOrder.begin(), controlsInOrder.end(), at) != controlsInOrder.end())
      chain.push_back(at);
    at = at->nextInFocusChain();
  } while (at != window->fView.btnLaunch.get());
  EXPECT_EQ(chain, controlsInOrder);
  // Headless, the refused start ends the run as a failure.
  EXPECT_TRUE(Pump([&] { return !window->fView.isVisible(); }));
  EXPECT_EQ(window->fForm.ExitCode(), 1);
}

TEST_F(FormTest, ToolModesReshapeTheWindowIntoALogView) {
  struct TCase {
    std::vector<std::string> fArguments;
    const char* fCaption;
  };
  const fs::path missing = fFolders.Scratch() / "missing";
  const TCase cases[] = {
      {{"diff", (missing / "a").string(), (missing / "b").string(), (missing / "c").string()},
       "Veldmark Alpha direct"},
      {{"patch", (missing / "a").string(), (missing / "b").string(), (missing / "c").string()},
       "Veldmark Alpha direct"},
      {{(missing / "Veldmark Alpha r101.7z").string()}, "Veldmark Alpha patchmaker"},
      // Only the exact words choose the direct mode.
      {{"DIFF", "a", "b", "c"}, "Veldmark Alpha patchmaker"},
  };
  for (const TCase& given : cases) {
    const auto window = NewWindow(given.fArguments, true);
    EXPECT_EQ(window->fView.windowTitle(), given.fCaption);
    EXPECT_FALSE(window->fView.Image1 || window->fView.lbVersion || window->fView.btnLaunch ||
                 window->fView.btnVersionCheck || window->fView.btnUpdate || window->fView.pbProgress);
    EXPECT_EQ(window->fView.meLog->geometry(), QRect(16, 16, 593, 442 - 32));
    EXPECT_FALSE(window->fForm.fLauncher);
    // Every job here fails on its missing files, which a headless run ends with 1.
    EXPECT_TRUE(Pump([&] { return !window->fView.isVisible(); })) << given.fArguments.front();
    EXPECT_EQ(window->fForm.ExitCode(), 1) << given.fArguments.front();
    if (given.fArguments.front() == "diff") {
      const std::vector<std::string> lines = LogLines(*window);
      ASSERT_GE(lines.size(), 4u);
      EXPECT_EQ(lines[0], "diff:");
      EXPECT_EQ(lines[3], (missing / "c").string());
    }
  }
}

struct TOutcome {
  const char* fName;
  const char* fVersion;  // nullptr: no "version" file
  bool fPublishPatch;
  bool fStopServer;
  std::vector<std::string> fLines;  // "*" at the end of a line: only its start is given
  bool fUpdateEnabled;
  std::size_t fFailureLines = 0;  // the last lines, which tell of a failure and so go to standard error too
};

class FormOutcomeTest : public FormTest, public ::testing::WithParamInterface<TOutcome> {};

TEST_P(FormOutcomeTest, LogsTheOutcomeAndSetsTheButtons) {
  const TOutcome& given = GetParam();
  if (given.fVersion != nullptr) test::WriteFile(fFolders.Game() / "version", given.fVersion);
  if (given.fPublishPatch) fFolders.PublishPatch();
  if (given.fStopServer) fServer.reset();
  testing::internal::CaptureStderr();
  const auto window = CheckedWindow();
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = LogLines(*window);
  ASSERT_EQ(lines.size(), given.fLines.size()) << window->fView.meLog->toPlainText().toStdString();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& expected = given.fLines[i];
    if (expected.ends_with('*')) {
      EXPECT_TRUE(lines[i].starts_with(expected.substr(0, expected.size() - 1))) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected);
    }
  }
  EXPECT_EQ(window->fView.btnUpdate->isEnabled(), given.fUpdateEnabled);
  EXPECT_TRUE(window->fView.btnVersionCheck->isEnabled());
  EXPECT_TRUE(window->fView.btnLaunch->isEnabled());
  const std::string version = TGXGameVersion::NewFromPath(fFolders.Game() / "").GetVersionString();
  EXPECT_EQ(window->fView.lbVersion->text().toStdString(), "Current game version: \"" + version + "\"");
  EXPECT_TRUE(FileHoldsInOrder(window->fForm.fLogName, lines));
  std::string failures;
  for (std::size_t i = lines.size() - given.fFailureLines; i < lines.size(); ++i) failures += lines[i] + "\n";
  EXPECT_EQ(errors, failures);
}

const char* kChecking = "Checking for available versions ..";
const char* kAcquired = "Successfully acquired list of versions from the server";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FormOutcomeTest,
    ::testing::Values(
        TOutcome{"Current",
                 "r101\r\n",
                 true,
                 false,
                 {kChecking, kAcquired, "You have the latest game version"},
                 false},
        TOutcome{"Patchable",
                 "r100\r\n",
                 true,
                 false,
                 {kChecking, kAcquired, "There is a newer version out! Patch available:", "100 -> 101 (*"},
                 true},
        TOutcome{
            "TooOld",
            "r99\r\n",
            true,
            false,
            {kChecking, kAcquired,
             "There is a newer version out (Veldmark Alpha r100-r101.zip)! You need a full version download"},
            false},
        // No game here, and no full build on the server to install.
        TOutcome{"NoVersionFile",
                 nullptr,
                 true,
                 false,
                 {kChecking, kAcquired, "There is no information on the server about your game version.",
                  "You may need to download full game version from the website or Discord"},
                 false},
        TOutcome{
            "ServerDown",
            "r100\r\n",
            true,
            true,
            {kChecking, "Update server error: *",
             "You may need to retry or check and download full game version from the website or Discord"},
            false,
            2}),
    [](const auto& aInfo) { return std::string(aInfo.param.fName); });

// In a folder without a game, Update becomes Install and the outcome names the build and its size.
TEST_F(FormTest, AFolderWithoutAGameOffersToInstallTheNewestBuild) {
  test::WriteFile(fFolders.Release() / "Veldmark Alpha r101.7z", std::string(3000, 'b'));
  test::WriteFile(fFolders.Release() / "Veldmark Alpha r100.7z", std::string(2000, 'a'));
  const auto window = CheckedWindow();
  EXPECT_EQ(
      LogLines(*window),
      (std::vector<std::string>{
          kChecking, kAcquired,
          "No game is installed in this folder yet. Install brings build r101: \"Veldmark Alpha r101.7z\" (" +
              BytesToText(3000) + ")"}));
  EXPECT_EQ(window->fView.btnUpdate->text().toStdString(), "Install");
  EXPECT_TRUE(window->fView.btnUpdate->isEnabled());
}

TEST_F(FormTest, VersionCheckClearsTheScreenButNotTheFile) {
  test::WriteFile(fFolders.Game() / "version", "r101\r\n");
  fFolders.PublishPatch();
  const auto window = CheckedWindow();
  window->fForm.Log("two\r\nlines");
  EXPECT_EQ(LogLines(*window).size(), 5u);

  window->fForm.btnVersionCheckClick();
  EXPECT_FALSE(window->fView.btnVersionCheck->isEnabled());
  EXPECT_FALSE(window->fView.btnUpdate->isEnabled());
  ASSERT_TRUE(Pump([&] { return window->fView.btnVersionCheck->isEnabled(); }));
  EXPECT_EQ(LogLines(*window),
            (std::vector<std::string>{kChecking, kAcquired, "You have the latest game version"}));
  EXPECT_TRUE(FileHoldsInOrder(window->fForm.fLogName,
                               {kChecking, kAcquired, "You have the latest game version", "two", "lines",
                                kChecking, kAcquired, "You have the latest game version"}));
}

TEST_F(FormTest, UpdateRunsWithLockedButtonsAndChecksAgain) {
  fFolders.InstallOldBuild();
  fFolders.PublishPatch();
  const auto window = CheckedWindow();
  ASSERT_TRUE(window->fView.btnUpdate->isEnabled());

  window->fView.btnUpdate->click();
  EXPECT_FALSE(window->fView.btnUpdate->isEnabled());
  EXPECT_FALSE(window->fView.btnVersionCheck->isEnabled());
  EXPECT_FALSE(window->fView.btnLaunch->isEnabled());
  EXPECT_EQ(window->fView.pbProgress->value(), 0);
  EXPECT_EQ(window->fView.pbProgress->palette().color(QPalette::Highlight), QColor(0, 128, 0));

  // Done runs a new check: the update's lines leave the screen, not the file.
  ASSERT_TRUE(Pump([&] { return window->fView.btnVersionCheck->isEnabled(); }));
  EXPECT_TRUE(fFolders.HasNewBuild());
  EXPECT_EQ(LogLines(*window),
            (std::vector<std::string>{kChecking, kAcquired, "You have the latest game version"}));
  EXPECT_EQ(window->fView.lbVersion->text(), "Current game version: \"r101\"");
  EXPECT_TRUE(window->fView.btnLaunch->isEnabled());
  EXPECT_FALSE(window->fView.btnUpdate->isEnabled());
  EXPECT_EQ(window->fView.pbProgress->value(), 0);
  EXPECT_EQ(window->fView.pbProgress->palette().color(QPalette::Highlight), QColor(0, 128, 0));
  EXPECT_NE(FileText(window->fForm.fLogName).find("\r\nDone\r\n"), std::string::npos);
}

TEST_F(FormTest, ProgressRoundsHalvesToEven) {
  const auto window = CheckedWindow();
  const std::pair<float, int> cases[] = {{0.125f, 12}, {0.375f, 38}, {0.5f, 50}, {1.0f, 100}, {0.0f, 0}};
  for (const auto& [fraction, position] : cases) {
    window->fForm.UpdateProgress("step", fraction);
    EXPECT_EQ(window->fView.pbProgress->value(), position) << fraction;
  }
  EXPECT_EQ(test::ErrorOf([&] { window->fForm.UpdateProgress("step", 3e8f); }), "Range check error");
}

TEST_F(FormTest, FailedUpdateTurnsTheBarRedAndAllowsARetry) {
  fFolders.InstallOldBuild();
  fFolders.PublishPatch();
  const auto window = CheckedWindow();
  // A file changed by hand no longer matches the patch.
  test::WriteFile(fFolders.Game() / "data.txt", "edited by hand");
  testing::internal::CaptureStderr();
  window->fView.btnUpdate->click();
  ASSERT_TRUE(Pump([&] { return window->fView.btnUpdate->isEnabled(); }));
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::vector<std::string> failure = {"File that needs to be patched (data.txt) is different",
                                            "Patch could not be applied automatically",
                                            "Installed files are damaged: Repair restores them from the "
                                            "release server, then update again"};
  const std::string log = window->fView.meLog->toPlainText().toStdString();
  EXPECT_NE(log.find(failure[0] + "\n" + failure[1] + "\n" + failure[2]), std::string::npos) << log;
  // Headless, the failure goes to standard error as well, line by line; the file has it as the screen has.
  EXPECT_EQ(errors, failure[0] + "\n" + failure[1] + "\n" + failure[2] + "\n");
  EXPECT_TRUE(FileHoldsInOrder(window->fForm.fLogName, failure));
  EXPECT_EQ(window->fView.pbProgress->palette().color(QPalette::Highlight), QColor(255, 0, 0));
  EXPECT_TRUE(window->fView.btnVersionCheck->isEnabled());
  EXPECT_TRUE(window->fView.btnLaunch->isEnabled());
  EXPECT_EQ(window->fForm.fLauncher->PatchChain().ChainType(), TGXPatchChainType::pcCanPatch);
  EXPECT_EQ(test::ReadFile(fFolders.Game() / "version"), "r100\r\n");
  // The file differs from its build: the way on is to repair it.
  EXPECT_EQ(window->fView.btnUpdate->text(), "Repair");
  EXPECT_TRUE(window->fView.btnUpdate->isEnabled());
}

TEST_F(FormTest, TheGameFilesMenuFindsADamagedFileAndUpdateThenRepairsIt) {
  fFolders.InstallOldBuild();
  // Build r100 published whole, as a zip, with its manifest beside it.
  std::vector<test::TZipEntry> entries;
  for (const char* name : {"version", "game.bin", "data.txt"}) {
    entries.push_back({name, test::ReadFile(fFolders.Game() / name)});
  }
  WriteFileBytes(fFolders.Release() / "Veldmark Alpha r100.zip", test::MakeZip(entries));
  const TGXGameVersion build{0, 100, TGXGameBranch::gbStable};
  test::WriteFile(fFolders.Release() / ManifestNameOf(build),
                  ManifestOfFolder(fFolders.Game(), build).ToText());
  const std::string data = test::ReadFile(fFolders.Game() / "data.txt");
  test::WriteFile(fFolders.Game() / "data.txt", "edited by hand");

  const auto window = CheckedWindow();
  const QList<QAction*> actions = window->fView.btnGameFiles->menu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Verify game files");
  EXPECT_EQ(actions[1]->text(), "Repair game files");
  actions[0]->trigger();
  EXPECT_FALSE(window->fView.btnVersionCheck->isEnabled());
  EXPECT_FALSE(window->fView.btnGameFiles->isEnabled());
  ASSERT_TRUE(Pump([&] { return window->fView.btnVersionCheck->isEnabled(); }));
  const std::vector<std::string> lines = LogLines(*window);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Wrong size: data.txt (14 bytes, not " + std::to_string(data.size()) + ")"),
            lines.end());
  EXPECT_EQ(window->fView.btnUpdate->text(), "Repair");
  EXPECT_TRUE(window->fView.btnUpdate->isEnabled());

  window->fView.btnUpdate->click();
  ASSERT_TRUE(Pump([&] { return window->fView.btnVersionCheck->isEnabled(); }));
  EXPECT_EQ(test::ReadFile(fFolders.Game() / "data.txt"), data);
  EXPECT_EQ(LogLines(*window).back(), "Done");
  // Nothing newer than r100 is out: there is nothing left to offer.
  EXPECT_EQ(window->fView.btnUpdate->text(), "Update");
  EXPECT_FALSE(window->fView.btnUpdate->isEnabled());
}

TEST_F(FormTest, PlayStartsTheGameAndCloses) {
  const auto window = CheckedWindow();
  testing::internal::CaptureStderr();
  window->fForm.btnLaunchClick();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Game exe not found\n");
  EXPECT_TRUE(window->fView.isVisible());

  const fs::path game = fFolders.Game() / platform::kGameExe;
  test::WriteFile(game, "#!/bin/sh\npwd > started.tmp && mv started.tmp started.txt\n");
  fs::permissions(game, fs::perms(0755));
  window->fForm.btnLaunchClick();
  EXPECT_FALSE(window->fView.isVisible());
  const fs::path report = fFolders.Game() / "started.txt";
  for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::ReadFile(report), fs::canonical(fFolders.Game()).string() + "\n");
}

TEST_F(FormTest, LauncherModeRemovesTheOldLauncherAndLogsBesideTheProgram) {
  test::WriteFile(fFolders.Game() / platform::kLauncherOldExe, "the launcher before an update");
  const auto window = CheckedWindow();
  EXPECT_EQ(window->fView.windowTitle(), "Veldmark Alpha launcher");
  EXPECT_FALSE(fs::exists(fFolders.Game() / platform::kLauncherOldExe));
  // The log belongs to the program's folder, whatever the current folder is.
  EXPECT_EQ(window->fForm.fLogName.parent_path(), platform::ProgramFolder() / "logs");
  const std::string name = window->fForm.fLogName.filename().string();
  EXPECT_TRUE(name.starts_with("Launcher_") && name.ends_with(".log")) << name;
  EXPECT_EQ(name.size(), std::string("Launcher_yyyy-mm-dd_hh-nn-ss.log").size()) << name;
  EXPECT_FALSE(fs::exists(fFolders.Game() / "logs"));
}

TEST_F(FormTest, LoggedTextsBecomeLinesOnScreenAndInTheFile) {
  const auto window = CheckedWindow();
  window->fView.meLog->clear();
  window->fForm.Log("one\r\ntwo");
  window->fForm.Log("lone\nfeed");
  window->fForm.Log("");
  EXPECT_EQ(LogLines(*window), (std::vector<std::string>{"one", "two", "lone", "feed", ""}));
  EXPECT_TRUE(FileHoldsInOrder(window->fForm.fLogName, {"one", "two", "lone", "feed", ""}));
  // One text is one write: its lines stay together.
  EXPECT_NE(FileText(window->fForm.fLogName).find("\r\none\r\ntwo\r\n"), std::string::npos);
}

// Records what the logic tells a view (a log line each), with a queue the test drains itself.
class TRecordingView final : public TGXFormView {
 public:
  explicit TRecordingView(bool aHeadless) : fHeadless(aHeadless) {}

  std::shared_ptr<TGXMainQueue> NewMainQueue(TGXProcString) override { return fQueue; }
  bool IsHeadless() const override { return fHeadless; }
  void SetCommandHandler(TCommandHandler) override {}
  void SetCaption(const std::string& aText) override { fCalls.push_back("caption " + aText); }
  void SetVersionText(const std::string& aText) override { fCalls.push_back("version " + aText); }
  void AppendLog(const std::vector<std::string>& aLines) override {
    for (const std::string& line : aLines) fCalls.push_back("log " + line);
  }
  void ClearLog() override { fCalls.emplace_back("clear log"); }
  void SetEnabled(TGXFormControl, bool) override {}
  void SetText(TGXFormControl, const std::string&) override {}
  void SetProgress(int) override {}
  void SetBarColour(TGXBarColour) override {}
  void ShowToolLayout() override { fCalls.emplace_back("tool layout"); }
  void ShowError(const std::string& aText) override { fCalls.push_back("error " + aText); }
  void Close() override { fCalls.emplace_back("close"); }

  std::shared_ptr<TGXPlainQueue> fQueue = std::make_shared<TGXPlainQueue>();
  std::vector<std::string> fCalls;

 private:
  bool fHeadless;
};

// Whether a run is unattended, and whether the log echoes on standard output, is the view's to say when the
// options leave it open: the offscreen Qt window is always headless, a player's window on a desktop is not.
TEST(FormLogicTest, AViewThatIsNotHeadlessKeepsARefusedStartOpenAndQuiet) {
  const std::string refusal = "Assertion failure (Utils_Common\\GameLauncher\\src\\Form_Main, line 61)";
  struct TCase {
    bool fHeadless;
    std::vector<std::string> fCallsAfterLoop;
    int fExitCode;
    std::string fStandardOutput;
  };
  const TCase cases[] = {
      {false, {}, 0, ""},
      // The close waits for the event loop: the window is not even shown while the form is being made.
      {true, {"close"}, 1, refusal + "\n"},
  };
  for (const TCase& given : cases) {
    TRecordingView view(given.fHeadless);
    testing::internal::CaptureStdout();
    TForm1 form(view, TFormOptions{{"diff", "old", "new"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), given.fStandardOutput) << given.fHeadless;
    EXPECT_EQ(view.fCalls, (std::vector<std::string>{"log " + refusal, "error " + refusal}))
        << given.fHeadless;
    view.fCalls.clear();
    view.fQueue->Drain();
    EXPECT_EQ(view.fCalls, given.fCallsAfterLoop) << given.fHeadless;
    EXPECT_EQ(form.ExitCode(), given.fExitCode) << given.fHeadless;
  }
}

}  // namespace
}  // namespace gx
