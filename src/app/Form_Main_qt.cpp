/*
 * Puts the launcher's window on screen with Qt widgets and carries work from other threads to the
 * main thread. A click or menu choice goes through Send to the installed command handler; in
 * return the form changes the widgets through the setters. Worker calls enter through TGXQtQueue,
 * which runs them in the application's event loop and turns their exceptions into calls of one
 * error handler. ShowToolLayout deletes every widget but the log, so the setters for the others
 * test for null first. A QApplication must exist before any of this is used.
 */
#include "Form_Main_qt.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QStringList>
#include <QThread>

namespace gx {

namespace {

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

// An exception must not escape into Qt's event loop, so it ends here as a message for the handler.
// With an empty handler the error is dropped.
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

// Returns only after the call has run. An exception in the call goes to the error handler, not
// back to the waiting thread.
void TGXQtQueue::Synchronize(TGXProc aProc) {
  // A blocking queued call from the main thread to itself would deadlock, so there the call runs
  // directly.
  if (QThread::currentThread() == qApp->thread()) {
    Guarded(aProc);
    return;
  }
  // Capturing aProc by reference is enough, because the caller stays blocked until the call has
  // finished.
  QMetaObject::invokeMethod(
      qApp, [onError = fOnError, &aProc] { RunGuarded(aProc, onError); }, Qt::BlockingQueuedConnection);
}

void TGXQtQueue::Guarded(const TGXProc& aProc) const {
  RunGuarded(aProc, fOnError);
}

// Qt reports "offscreen" when started with that platform plugin, for example through
// QT_QPA_PLATFORM=offscreen.
bool IsHeadless() {
  return QGuiApplication::platformName() == "offscreen";
}

// A headless run has nobody to dismiss a modal box and would hang on it, so the text goes to
// standard error. Otherwise this waits for the button while a nested event loop keeps delivering
// queued calls.
void ShowErrorBox(QWidget* aOwner, const std::string& aText) {
  if (IsHeadless()) {
    PrintLines(stderr, aText);
    return;
  }
  QMessageBox::critical(aOwner, "Error", ToQt(aText), QMessageBox::Ok);
}

TGXQtFormView::TGXQtFormView() {
  setWindowTitle("Launcher");
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                 Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(625, 442);
  setFont(WindowFont(12, false));
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);

  // Each widget has two owners, the window as Qt parent and the smart pointer. The pointers go
  // first, before the QWidget base is destroyed, and a deleted child leaves its parent's list, so
  // nothing is deleted twice.
  Image1 = std::make_unique<QLabel>(this);
  Image1->setGeometry(16, 16, 593, 233);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setFocusPolicy(Qt::NoFocus);
  const QPixmap banner(":/banner.png");
  if (!banner.isNull()) {
    // Scaled once to the control's device pixels, so high-DPI screens get a sharp picture.
    const qreal ratio = devicePixelRatioF();
    // At a ratio of 2 the picture is fitted into 1186 by 466 pixels, and the ratio set on it next
    // brings it back to at most 593 by 233 in layout units.
    QPixmap scaled = banner.scaled(Image1->size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    Image1->setPixmap(scaled);
  }

  lbVersion = std::make_unique<QLabel>("Current game version: -", this);
  // Overlaps the banner's area, which reaches down to 249; being created later, the label is drawn
  // on top.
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
  // Starts at 107, where the version check button ends (16 + 91), so the two look like one split
  // button.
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
  pbProgress->setRange(0, kProgressMax);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);

  // Each call places its second widget after its first, so the chain has to be built in this
  // order.
  setTabOrder(btnLaunch.get(), btnVersionCheck.get());
  setTabOrder(btnVersionCheck.get(), btnGameFiles.get());
  setTabOrder(btnGameFiles.get(), meLog.get());
  setTabOrder(meLog.get(), btnUpdate.get());
  setTabOrder(btnUpdate.get(), pbProgress.get());

  connect(btnLaunch.get(), &QPushButton::clicked, this, [this] { Send(TGXFormCommand::fcPlay); });
  connect(btnVersionCheck.get(), &QPushButton::clicked, this,
          [this] { Send(TGXFormCommand::fcVersionCheck); });
  connect(btnUpdate.get(), &QPushButton::clicked, this, [this] { Send(TGXFormCommand::fcUpdate); });
  connect(menu->addAction("Verify game files"), &QAction::triggered, this,
          [this] { Send(TGXFormCommand::fcVerify); });
  connect(menu->addAction("Repair game files"), &QAction::triggered, this,
          [this] { Send(TGXFormCommand::fcRepair); });

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

TGXQtFormView::~TGXQtFormView() = default;

// Does nothing without a handler; the form installs an empty one when it is destroyed.
void TGXQtFormView::Send(TGXFormCommand aCommand) const {
  if (fCommandHandler) fCommandHandler(aCommand);
}

std::shared_ptr<TGXMainQueue> TGXQtFormView::NewMainQueue(TGXProcString aOnError) {
  return std::make_shared<TGXQtQueue>(std::move(aOnError));
}

bool TGXQtFormView::IsHeadless() const {
  // The qualifier picks the free function; without it the method would call itself.
  return gx::IsHeadless();
}

void TGXQtFormView::SetCommandHandler(TCommandHandler aHandler) {
  fCommandHandler = std::move(aHandler);
}

void TGXQtFormView::SetCaption(const std::string& aText) {
  setWindowTitle(ToQt(aText));
}

void TGXQtFormView::SetVersionText(const std::string& aText) {
  if (lbVersion) lbVersion->setText(ToQt(aText));
}

void TGXQtFormView::AppendLog(const std::vector<std::string>& aLines) {
  QStringList shown;
  for (const std::string& line : aLines) shown << ToQt(line);
  // One append for all lines: "a" and "b" become two paragraphs, and a single empty line still
  // adds a blank one.
  meLog->appendPlainText(shown.join('\n'));
}

void TGXQtFormView::ClearLog() {
  meLog->clear();
}

// Gives null for a button that ShowToolLayout has deleted, so callers must test the result.
QPushButton* TGXQtFormView::Button(TGXFormControl aControl) const {
  switch (aControl) {
    case TGXFormControl::fcPlay:
      return btnLaunch.get();
    case TGXFormControl::fcVersionCheck:
      return btnVersionCheck.get();
    case TGXFormControl::fcGameFiles:
      return btnGameFiles.get();
    case TGXFormControl::fcUpdate:
      return btnUpdate.get();
  }
  return nullptr;
}

void TGXQtFormView::SetEnabled(TGXFormControl aControl, bool aEnabled) {
  if (QPushButton* button = Button(aControl)) button->setEnabled(aEnabled);
}

void TGXQtFormView::SetText(TGXFormControl aControl, const std::string& aText) {
  if (QPushButton* button = Button(aControl)) button->setText(ToQt(aText));
}

void TGXQtFormView::SetProgress(int aPosition) {
  // QProgressBar ignores a value outside its range, leaving the bar where it was.
  if (pbProgress) pbProgress->setValue(aPosition);
}

void TGXQtFormView::SetBarColour(TGXBarColour aColour) {
  if (!pbProgress) return;
  QPalette palette = pbProgress->palette();
  palette.setColor(QPalette::Highlight,
                   aColour == TGXBarColour::bcRed ? QColor(255, 0, 0) : QColor(0, 128, 0));
  pbProgress->setPalette(palette);
}

void TGXQtFormView::ShowToolLayout() {
  Image1.reset();
  lbVersion.reset();
  btnLaunch.reset();
  btnVersionCheck.reset();
  btnGameFiles.reset();
  btnUpdate.reset();
  pbProgress.reset();
  // With the window 442 high the log becomes 410 high, keeping a margin of 16 above and below.
  meLog->setGeometry(meLog->x(), 16, meLog->width(), height() - 32);
}

void TGXQtFormView::ShowError(const std::string& aText) {
  ShowErrorBox(this, aText);
}

void TGXQtFormView::Close() {
  close();
  // A headless run never shows its window, so closing it does not end the application by itself.
  if (IsHeadless()) QCoreApplication::quit();
}

}  // namespace gx
