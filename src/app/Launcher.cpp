// The program's entry: the single-instance lock, the application and its one window.
#include <QApplication>
#include <QStyleFactory>
#include <QtGlobal>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Form_Main.h"
#include "Form_Main_qt.h"
#include "GX_Launcher.h"
#include "GX_Signature.h"

// The publishers' public keys this program trusts, from the build setting VELDMARK_RELEASE_KEYS. They are
// fixed at build time on purpose: nothing at run time (no file, no environment variable) can add a key, so
// whoever can change a player's environment still cannot make the launcher accept their archives.
#ifndef VELDMARK_RELEASE_KEYS
#error "VELDMARK_RELEASE_KEYS must be defined by the build (empty for a build without keys)"
#endif

namespace {

// Qt's start-up looks for a Flatpak sandbox marker in the session's runtime folder. Where XDG_RUNTIME_DIR is
// not set (build servers, services, containers: where headless runs happen) it warns on every start and
// falls back to a folder of its own under /tmp. The program keeps nothing in Qt's runtime folder (its
// single-instance lock has its own fallback) and runs in no sandbox, so the warning would tell whoever
// reads standard error nothing about this run. Every other message goes on to Qt's own handler.
constexpr std::string_view kNoRuntimeFolderWarning = "QStandardPaths: XDG_RUNTIME_DIR not set";

// Qt's handler, replaced once at the start of main before anything else runs and read-only afterwards: Qt
// takes a plain function, which can hold no state of its own.
QtMessageHandler gQtMessageHandler = nullptr;

void FilterQtMessage(QtMsgType aType, const QMessageLogContext& aContext, const QString& aMessage) {
  if (aType == QtWarningMsg && aMessage.startsWith(QLatin1StringView(kNoRuntimeFolderWarning))) return;
  gQtMessageHandler(aType, aContext, aMessage);
}

}  // namespace

int main(int argc, char* argv[]) {
  gQtMessageHandler = qInstallMessageHandler(FilterQtMessage);
  QApplication application(argc, argv);
  // One look on every platform: the bar's green and red come from the palette, which native styles ignore.
  QApplication::setStyle(QStyleFactory::create("Fusion"));

  try {
    if (!gx::TGXLauncher::TryLauncherInstanceLock()) {
      gx::ShowErrorBox(nullptr, "Launcher is already running");
      return 0;
    }
  } catch (const std::exception& error) {
    gx::ShowErrorBox(nullptr, error.what());
    return 1;
  }

  int exitCode = 0;
  {
    gx::TFormOptions options;
    for (int i = 1; i < argc; ++i) options.Arguments.emplace_back(argv[i]);
    try {
      options.ServerAddress = gx::TGXLauncher::ServerAddressFromEnvironment();
      options.ReleaseKeys = gx::PublicKeysFromText(VELDMARK_RELEASE_KEYS);
      options.SigningKey = gx::SigningKeyFileFromEnvironment();
    } catch (const std::exception& error) {
      gx::ShowErrorBox(nullptr, error.what());
      gx::TGXLauncher::LauncherInstanceUnlock();
      return 1;
    }
    // The view outlives the form's logic, which talks to it until its last worker has stopped.
    gx::TGXQtFormView view;
    gx::TForm1 form(view, std::move(options));
    // Headless, nobody sees the window: drawing it for every line of a long update cost a core's time.
    if (!gx::IsHeadless()) view.show();
    const int loopCode = QApplication::exec();
    exitCode = loopCode != 0 ? loopCode : form.ExitCode();
  }
  gx::TGXLauncher::LauncherInstanceUnlock();
  return exitCode;
}
