// The program's entry on Windows: the standard streams, the arguments, the single-instance lock and the one
// window (or, headless, none).
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Form_Main.h"
#include "Form_Main_win32.h"
#include "GX_Launcher.h"
#include "GX_Signature.h"

// The publishers' public keys this program trusts, from the build setting VELDMARK_RELEASE_KEYS. They are
// fixed at build time on purpose: nothing at run time (no file, no environment variable) can add a key, so
// whoever can change a player's environment still cannot make the launcher accept their archives.
#ifndef VELDMARK_RELEASE_KEYS
#error "VELDMARK_RELEASE_KEYS must be defined by the build (empty for a build without keys)"
#endif

namespace {

bool IsUsableHandle(HANDLE aHandle) {
  if (aHandle == nullptr || aHandle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(aHandle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// The console's output code page before this program set UTF-8, given back at the end: the console is the
// caller's, and goes on after this program.
UINT gCallersCodePage = 0;

void RestoreCodePage() {
  SetConsoleOutputCP(gCallersCodePage);
}

// A program of the window subsystem starts without a console. Started from one, it writes its tool modes'
// and headless runs' lines there; output that already goes somewhere (a file, a pipe, or under wine the
// Unix shell's terminal) stays where it goes.
void ConnectStandardStreams() {
  struct TStream {
    DWORD Id;
    std::FILE* Stream;
  };
  const TStream streams[] = {{STD_OUTPUT_HANDLE, stdout}, {STD_ERROR_HANDLE, stderr}};
  bool missing = false;
  for (const TStream& stream : streams) missing = missing || !IsUsableHandle(GetStdHandle(stream.Id));
  if (!missing || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  for (const TStream& stream : streams) {
    if (IsUsableHandle(GetStdHandle(stream.Id))) continue;
    if (std::freopen("CONOUT$", "w", stream.Stream) == nullptr) continue;
    // Unbuffered as a console stream is, so that lines appear as they are written.
    std::setvbuf(stream.Stream, nullptr, _IONBF, 0);
  }
  // The texts are UTF-8.
  gCallersCodePage = GetConsoleOutputCP();
  if (gCallersCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreCodePage);
}

// Every argument after the program's own path, in UTF-8: the ANSI arguments the C runtime makes would
// lose every character outside the system's code page (a player's folder in Cyrillic, say).
std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(gx::platform::Utf8Text(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace

int main() {
  ConnectStandardStreams();
  const bool headless = gx::IsHeadless();

  try {
    if (!gx::TGXLauncher::TryLauncherInstanceLock()) {
      gx::ShowErrorBox("Launcher is already running");
      return 0;
    }
  } catch (const std::exception& error) {
    gx::ShowErrorBox(error.what());
    return 1;
  }

  int exitCode = 0;
  {
    gx::TFormOptions options;
    options.Arguments = CommandLineArguments();
    std::unique_ptr<gx::TGXWin32FormView> view;
    try {
      options.ServerAddress = gx::TGXLauncher::ServerAddressFromEnvironment();
      options.ReleaseKeys = gx::PublicKeysFromText(VELDMARK_RELEASE_KEYS);
      options.SigningKey = gx::SigningKeyFileFromEnvironment();
      view = std::make_unique<gx::TGXWin32FormView>(headless);
    } catch (const std::exception& error) {
      gx::ShowErrorBox(error.what());
      gx::TGXLauncher::LauncherInstanceUnlock();
      return 1;
    }
    // The view outlives the form's logic, which talks to it until its last worker has stopped.
    gx::TForm1 form(*view, std::move(options));
    view->Show();
    const int loopCode = view->Run();
    exitCode = loopCode != 0 ? loopCode : form.ExitCode();
  }
  gx::TGXLauncher::LauncherInstanceUnlock();
  return exitCode;
}
