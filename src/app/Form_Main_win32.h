// The main window as a native Win32 window: the controls of the Qt window in the same places and sizes
// (scaled for the monitor's DPI), shown and relabelled as the form's logic (TForm1) says, and the player's
// clicks handed to it. Nothing here decides anything.
//
// Headless, no window is made at all: log lines reach standard output through the form, errors go to
// standard error, and the main queue is a plain queue that Run drains until the form closes the view.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Form_View.h"
#include "GX_MainQueue.h"

namespace gx {

// True when this run must not make a window: the environment variable VELDMARK_HEADLESS is set to
// anything but "" or "0", or the process runs on a window station nobody sees (a service), where a window
// would wait for a click that can never come.
bool IsHeadless();

// An error box with the caption "Error" and the error icon, owned by no window (headless, or where no box
// can be shown: the text on standard error, line by line, without waiting).
void ShowErrorBox(const std::string& aText);

class TGXWin32FormView final : public TGXFormView {
 public:
  // The window as designed, captioned "Launcher", centred on the primary monitor and not yet shown; with
  // aHeadless no window at all. Raises when the window cannot be made.
  explicit TGXWin32FormView(bool aHeadless);
  ~TGXWin32FormView() override;
  TGXWin32FormView(const TGXWin32FormView&) = delete;
  TGXWin32FormView& operator=(const TGXWin32FormView&) = delete;

  std::shared_ptr<TGXMainQueue> NewMainQueue(TGXProcString aOnError) override;
  bool IsHeadless() const override { return fHeadless; }
  void SetCommandHandler(TCommandHandler aHandler) override;
  void SetCaption(const std::string& aText) override;
  void SetVersionText(const std::string& aText) override;
  void AppendLog(const std::vector<std::string>& aLines) override;
  void ClearLog() override;
  void SetEnabled(TGXFormControl aControl, bool aEnabled) override;
  void SetText(TGXFormControl aControl, const std::string& aText) override;
  void SetProgress(int aPosition) override;
  void SetBarColour(TGXBarColour aColour) override;
  void ShowToolLayout() override;
  void ShowError(const std::string& aText) override;
  void Close() override;

  // Shows the window and gives the keyboard to its first control; headless, nothing.
  void Show();
  // The event loop on the calling thread (the one that made the view): the window's messages until the
  // window is closed, or headless the queued calls until Close. Returns the loop's own exit code, 0 unless
  // the loop itself failed.
  int Run();

 private:
  class TWindow;

  bool fHeadless;
  // Headless: every main queue of the view posts here, and Run drains it.
  std::shared_ptr<TGXPlainQueue> fCalls;
  bool fClosed = false;
  // With a window: the window and its controls (which it forgets once the window is closed). Null headless.
  std::unique_ptr<TWindow> fWindow;
};

}  // namespace gx
