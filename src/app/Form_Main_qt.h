// The main window on Qt 6 Widgets: the controls as designed, shown and relabelled as the form's logic
// (TForm1) says, and the player's clicks handed to it. Nothing here decides anything.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "Form_View.h"
#include "GX_MainQueue.h"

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

class TGXQtFormView final : public QWidget, public TGXFormView {
 public:
  // The window as designed, captioned "Launcher" and centred on the primary screen.
  TGXQtFormView();
  ~TGXQtFormView() override;
  TGXQtFormView(const TGXQtFormView&) = delete;
  TGXQtFormView& operator=(const TGXQtFormView&) = delete;

  std::shared_ptr<TGXMainQueue> NewMainQueue(TGXProcString aOnError) override;
  bool IsHeadless() const override;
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

  // The controls; the tool layout frees those it does not show.
  std::unique_ptr<QPushButton> btnLaunch;
  std::unique_ptr<QPushButton> btnVersionCheck;
  // Beside Version check: the menu of what else can be checked (verify and repair the game files).
  std::unique_ptr<QPushButton> btnGameFiles;
  std::unique_ptr<QPlainTextEdit> meLog;
  std::unique_ptr<QLabel> Image1;
  std::unique_ptr<QPushButton> btnUpdate;
  std::unique_ptr<QProgressBar> pbProgress;
  std::unique_ptr<QLabel> lbVersion;

 private:
  // The control's button, or null once the tool layout has freed it.
  QPushButton* Button(TGXFormControl aControl) const;
  void Send(TGXFormCommand aCommand) const;

  TCommandHandler fCommandHandler;
};

}  // namespace gx
