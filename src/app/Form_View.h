// What the main window's logic (TForm1) needs of a screen: a handful of calls in words of the window, no
// toolkit type among them. The Qt window implements it on Linux; a native Windows window implements the
// same calls, so both run the one logic and behave alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GX_MainQueue.h"

namespace gx {

// The controls the logic enables, disables and relabels. The log and the version line have calls of their
// own; tool modes show the log alone, and a view ignores calls for the controls it no longer shows.
enum class TGXFormControl : std::uint8_t { fcPlay, fcVersionCheck, fcGameFiles, fcUpdate };

// What the player asks for: the buttons, and the two entries of the game files menu.
enum class TGXFormCommand : std::uint8_t { fcPlay, fcVersionCheck, fcUpdate, fcVerify, fcRepair };

// The progress bar's colour: green while a job runs or has succeeded, red after it failed.
enum class TGXBarColour : std::uint8_t { bcGreen, bcRed };

class TGXFormView {
 public:
  // The bar's positions run from 0 to this; a position outside that range leaves the bar as it is.
  static constexpr int kProgressMax = 100;

  using TCommandHandler = std::function<void(TGXFormCommand)>;

  virtual ~TGXFormView() = default;

  // The main queue on the view's event loop. A queued call that raises hands its text to aOnError, since no
  // event loop can carry an exception.
  virtual std::shared_ptr<TGXMainQueue> NewMainQueue(TGXProcString aOnError) = 0;
  // True where nobody can press a button or dismiss a box (each toolkit has its own rule).
  virtual bool IsHeadless() const = 0;
  // Where the player's commands go, on the main thread; empty: nowhere.
  virtual void SetCommandHandler(TCommandHandler aHandler) = 0;

  virtual void SetCaption(const std::string& aText) = 0;
  // The line under the banner that names the installed version.
  virtual void SetVersionText(const std::string& aText) = 0;
  // One logged text, as the lines it makes, below what the log shows.
  virtual void AppendLog(const std::vector<std::string>& aLines) = 0;
  virtual void ClearLog() = 0;
  virtual void SetEnabled(TGXFormControl aControl, bool aEnabled) = 0;
  virtual void SetText(TGXFormControl aControl, const std::string& aText) = 0;
  virtual void SetProgress(int aPosition) = 0;
  virtual void SetBarColour(TGXBarColour aColour) = 0;
  // Tool modes: the log fills the window and every other control is gone.
  virtual void ShowToolLayout() = 0;
  // An error box captioned "Error" that waits for the player; headless, the text goes to standard error
  // line by line (PrintLines) and nothing waits.
  virtual void ShowError(const std::string& aText) = 0;
  // Closes the window now; the event loop ends once it is closed.
  virtual void Close() = 0;
};

// A text on a console stream as the log file has it: line by line, each ended by the stream's own line
// break, so a CR LF inside a text never reaches a terminal or a reader of the stream as a stray CR.
void PrintLines(std::FILE* aStream, const std::string& aText);

}  // namespace gx
