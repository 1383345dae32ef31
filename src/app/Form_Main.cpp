#include "Form_Main.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <cmath>
#include <cstdio>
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
const QColor kBarGreen(0, 128, 0);
const QColor kBarRed(255, 0, 0);

QString ToQt(const std::string& aText) {
  return QString::fromStdString(aText);
}

// "Segoe UI" where it is installed, else the system's sans font, at the same pixel height.
QFont WindowFont(int aPixelHeight, bool aBold) {
  const QString family = QFontDatabase::families().contains("Segoe UI")
                             ? QString("Segoe UI")
                             : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  QFont font(family);
  font.setPixelSize(aPixelHeight);
  font.setBold(aBold);
  return font;
}

// The lines a logged text makes, as a text with CR LF after each line would be split: a text that ends
// with a line break adds an empty line, and an empty text is one empty line.
std::vector<std::string> LinesOf(const std::string& aText) {
  return SplitLines(aText + "\r\n");
}

// A text on a console stream as it goes to the log file: line by line, each ended by the stream's own line
// break, so a CR LF inside a text never reaches a terminal or a reader of the stream as a stray CR.
void PrintLines(std::FILE* aStream, const std::string& aText) {
  for (const std::string& line : LinesOf(aText)) std::fprintf(aStream, "%s\n", line.c_str());
  std::fflush(aStream);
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
    TGXMemoryStream oldStream(ReadFileBytes(aFrom));
    TGXMemoryStream newStream;
    TGXMemoryStream diffStream;
    std::filesystem::path output;
    platform::TGXFilePermissions permissions = platform::TGXFilePermissions::Data();
    if (aOperation == "diff") {
      newStream = TGXMemoryStream(ReadFileBytes(aTo));
      {
        TGXHDiffPatch engine(log);
        engine.CreateDiffStream(oldStream, newStream, diffStream);
        diffStream.Seek(0);
        oldStream.Seek(0);
        newStream.Seek(0);
        engine.TestPatch(oldStream, diffStream, newStream);
      }
      output = aPatch;
    } else {
      diffStream = TGXMemoryStream(ReadFileBytes(aPatch));
      {
        TGXHDiffPatch engine(log);
        engine.ApplyPatch(oldStream, diffStream, newStream);
      }
      output = aTo;
      // A patched executable stays executable.
      permissions = platform::FilePermissions(aFrom).value_or(permissions);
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

namespace {

void RunGuarded(const TGXProc& aProc, const TGXProcString& aOnError) {
  try {
    aProc();
  } catch (const std::exception& error) {
    if (aOnError) aOnError(error.what());
  }
}

}  // namespace

void TGXQtQueue::Queue(TGXProc aProc) {
  // The call carries its own copy of the error handler: it may run after this queue has gone.
  QMetaObject::invokeMethod(
      qApp, [onError = fOnError, proc = std::move(aProc)] { RunGuarded(proc, onError); },
      Qt::QueuedConnection);
}

void TGXQtQueue::Synchronize(TGXProc aProc) {
  if (QThread::currentThread() == qApp->thread()) {
    Guarded(aProc);
    return;
  }
  QMetaObject::invokeMethod(
      qApp, [onError = fOnError, &aProc] { RunGuarded(aProc, onError); }, Qt::BlockingQueuedConnection);
}

void TGXQtQueue::Guarded(const TGXProc& aProc) const {
  RunGuarded(aProc, fOnError);
}

bool IsHeadless() {
  return QGuiApplication::platformName() == "offscreen";
}

void ShowErrorBox(QWidget* aOwner, const std::string& aText) {
  if (IsHeadless()) {
    PrintLines(stderr, aText);
    return;
  }
  QMessageBox::critical(aOwner, "Error", ToQt(aText), QMessageBox::Ok);
}

TForm1::TForm1(TFormOptions aOptions) : fOptions(std::move(aOptions)), fHeadless(IsHeadless()) {
  // Workers outlive nothing of the window: their calls are bound to fLifetime, and so is the handler of
  // errors that queued calls raise.
  fQueue = std::make_shared<TGXQtQueue>(
      fLifetime.Bind(TGXProcString([this](const std::string& aText) { ReportError(aText); })));
  CreateControls();

  fLogName =
      platform::ProgramFolder() / "logs" /
      ("Launcher_" + QDateTime::currentDateTime().toString("yyyy-MM-dd_HH-mm-ss").toStdString() + ".log");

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
  // The controller waits for its workers, so nothing they report can reach a window that is gone.
  auto launcher = std::move(fLauncher);
  launcher.reset();
  auto patchmaker = std::move(fPatchmaker);
  patchmaker.reset();
  if (fDirectJob.joinable()) fDirectJob.join();
}

void TForm1::CreateControls() {
  setWindowTitle("Launcher");
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(625, 442);
  setFont(WindowFont(12, false));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  Image1 = std::make_unique<QLabel>(this);
  Image1->setGeometry(16, 16, 593, 233);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setFocusPolicy(Qt::NoFocus);
  const QPixmap banner(":/banner.png");
  if (!banner.isNull()) {
    // Scaled once to the control's device pixels, so high-DPI screens get a sharp picture.
    const qreal ratio = devicePixelRatioF();
    QPixmap scaled = banner.scaled(Image1->size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    Image1->setPixmap(scaled);
  }

  lbVersion = std::make_unique<QLabel>("Current game version: -", this);
  lbVersion->setGeometry(16, 232, 593, 25);
  lbVersion->setAlignment(Qt::AlignCenter);
  lbVersion->setFocusPolicy(Qt::NoFocus);

  btnLaunch = std::make_unique<QPushButton>("Play!", this);
  btnLaunch->setGeometry(496, 384, 113, 41);
  btnLaunch->setFont(WindowFont(16, true));

  btnVersionCheck = std::make_unique<QPushButton>("Version check", this);
  btnVersionCheck->setGeometry(16, 384, 91, 41);

  // A button of the same look whose only content is the arrow of its menu.
  btnGameFiles = std::make_unique<QPushButton>(this);
  btnGameFiles->setGeometry(107, 384, 22, 41);
  btnGameFiles->setToolTip("Verify or repair the game files");
  // Owned by the button, which deletes it with itself.
  auto* menu = new QMenu(btnGameFiles.get());  // NOLINT(cppcoreguidelines-owning-memory)
  btnGameFiles->setMenu(menu);

  meLog = std::make_unique<QPlainTextEdit>(this);
  meLog->setGeometry(16, 264, 593, 105);
  meLog->setReadOnly(true);
  meLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  btnUpdate = std::make_unique<QPushButton>("Update", this);
  btnUpdate->setGeometry(136, 384, 113, 41);

  pbProgress = std::make_unique<QProgressBar>(this);
  pbProgress->setGeometry(256, 384, 233, 25);
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);

  setTabOrder(btnLaunch.get(), btnVersionCheck.get());
  setTabOrder(btnVersionCheck.get(), btnGameFiles.get());
  setTabOrder(btnGameFiles.get(), meLog.get());
  setTabOrder(meLog.get(), btnUpdate.get());
  setTabOrder(btnUpdate.get(), pbProgress.get());

  auto guard = [this](void (TForm1::*aHandler)()) {
    return [this, aHandler] { fQueue->Guarded([this, aHandler] { (this->*aHandler)(); }); };
  };
  connect(btnLaunch.get(), &QPushButton::clicked, this, guard(&TForm1::btnLaunchClick));
  connect(btnVersionCheck.get(), &QPushButton::clicked, this, guard(&TForm1::btnVersionCheckClick));
  connect(btnUpdate.get(), &QPushButton::clicked, this, guard(&TForm1::btnUpdateClick));
  connect(menu->addAction("Verify game files"), &QAction::triggered, this,
          [this] { fQueue->Guarded([this] { btnVerifyClick(false); }); });
  connect(menu->addAction("Repair game files"), &QAction::triggered, this,
          [this] { fQueue->Guarded([this] { btnVerifyClick(true); }); });

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void TForm1::Finish(int aExitCode) {
  if (!fOptions.Unattended) return;
  fExitCode = aExitCode;
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void TForm1::ReportError(const std::string& aText) {
  // Logged before the box waits, so the log behind it already says the same. The error may be that the
  // log cannot be written; then the box alone tells of it.
  try {
    Log(aText);
  } catch (const std::exception&) {
    // The box below still shows the error; the log's own failure is not worth a second box.
  }
  ShowErrorBox(this, aText);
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
  const std::vector<std::string> lines = LinesOf(aText);
  QStringList shown;
  for (const std::string& line : lines) shown << ToQt(line);
  if (fHeadless) PrintLines(stdout, aText);
  meLog->appendPlainText(shown.join('\n'));
  LogToFile(aText);
}

void TForm1::LogToFile(const std::string& aText) {
  // Appending gives the bytes that rereading and rewriting the whole file would, without the cost.
  std::filesystem::create_directories(fLogName.parent_path());
  const std::string bytes = EncodeTextLines(LinesOf(aText));
  platform::AppendToFile(fLogName, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void TForm1::SetBarColour(const QColor& aColour) {
  QPalette palette = pbProgress->palette();
  palette.setColor(QPalette::Highlight, aColour);
  pbProgress->setPalette(palette);
}

// ---- launcher mode

void TForm1::InitLauncher(TStartAction aStartAction) {
  setWindowTitle("Veldmark Alpha launcher");
  fStartAction = aStartAction;
  std::error_code ignored;
  std::filesystem::remove(platform::kLauncherOldExe, ignored);
  fLauncher = std::make_unique<TGXLauncher>(fQueue, fOptions.ServerAddress, fOptions.ReleaseKeys);
  if (const std::string notice = ReleaseKeysNotice(fOptions.ReleaseKeys); !notice.empty()) Log(notice);
  VersionCheck();
}

void TForm1::btnLaunchClick() {
  if (!fLauncher) return;
  if (fLauncher->IsGameExists()) {
    fLauncher->GameRun();
    close();
    return;
  }
  ShowErrorBox(this, "Game exe not found");
}

void TForm1::btnVersionCheckClick() {
  if (fLauncher) VersionCheck();
}

void TForm1::ShowInstalledVersion() {
  lbVersion->setText(
      ToQt(Format("Current game version: \"%s\"", fLauncher->GameVersionGet().GetVersionString().c_str())));
}

void TForm1::VersionCheck() {
  ShowInstalledVersion();
  meLog->clear();
  SetJobButtonsEnabled(false);
  btnLaunch->setEnabled(true);
  pbProgress->setValue(0);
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
  if (!fOptions.Unattended) return;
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
  btnUpdate->setText(plan.Install ? "Install" : "Update");
  btnUpdate->setEnabled(plan.Way != TGXUpdateWay::uwNone);
}

void TForm1::SetJobButtonsEnabled(bool aEnabled) {
  btnVersionCheck->setEnabled(aEnabled);
  btnGameFiles->setEnabled(aEnabled);
  btnUpdate->setEnabled(aEnabled);
  btnLaunch->setEnabled(aEnabled);
}

void TForm1::btnVerifyClick(bool aRepair) {
  if (!fLauncher) return;
  SetJobButtonsEnabled(false);
  SetBarColour(kBarGreen);
  pbProgress->setValue(0);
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
    btnUpdate->setText("Repair");
    btnUpdate->setEnabled(true);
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
  SetBarColour(kBarGreen);
  pbProgress->setValue(0);
  fLauncher->UpdateGame(
      [this](const std::string& aText, float aFraction) { UpdateProgress(aText, aFraction); },
      [this] { UpdateDone(); }, [this](const std::string& aError) { UpdateFail(aError); });
}

void TForm1::UpdateProgress(const std::string& aText, float aFraction) {
  Log(aText);
  // Halves go to the even neighbour (the default rounding mode), and nothing outside the bar's integer
  // range passes silently.
  const double position = std::nearbyint(static_cast<double>(pbProgress->maximum()) * aFraction);
  if (!(position >= std::numeric_limits<std::int32_t>::min() &&
        position <= std::numeric_limits<std::int32_t>::max())) {
    RaiseError(kRangeCheckError);
  }
  pbProgress->setValue(static_cast<int>(position));
}

void TForm1::UpdateDone() {
  SetJobButtonsEnabled(true);
  VersionCheck();
}

void TForm1::UpdateFail(const std::string& aError) {
  LogFailure(aError);
  SetBarColour(kBarRed);
  SetJobButtonsEnabled(true);
  // An update that stopped on damaged installed files offers the repair in its place.
  fRepairOffered = fLauncher && fLauncher->RepairOffered();
  if (fRepairOffered) btnUpdate->setText("Repair");
  Finish(1);
}

// ---- tool modes

void TForm1::ReshapeForTool() {
  Image1.reset();
  lbVersion.reset();
  btnLaunch.reset();
  btnVersionCheck.reset();
  btnGameFiles.reset();
  btnUpdate.reset();
  pbProgress.reset();
  meLog->setGeometry(meLog->x(), 16, meLog->width(), height() - 32);
  meLog->clear();
}

void TForm1::InitPatchmaker(const std::string& aLatestBuild) {
  setWindowTitle("Veldmark Alpha patchmaker");
  ReshapeForTool();
  TGXWorkerCallbacks callbacks{[this](const std::string& aText, float) { Log(aText); },
                               [this] {
                                 fExitCode = 0;
                                 close();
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
  setWindowTitle("Veldmark Alpha direct");
  ReshapeForTool();
  Log(aOperation + ":\r\n" + aFrom + "\r\n" + aTo + "\r\n" + aPatch);
  TGXWorkerCallbacks callbacks{[this](const std::string& aText, float) { Log(aText); },
                               [this] {
                                 fExitCode = 0;
                                 close();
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
