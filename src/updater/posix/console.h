// The console window: caption and two bars drawn in place on stderr, message boxes, the abort key, close signals.
//
// Only a terminal gets the drawing: with stderr redirected the window draws nothing. The terminal's mode is
// changed only while the engine polls the abort key, and restored on every way out of the program.
#pragma once

#include <string>

#include "eventloop.h"
#include "toolkit.h"

class TdownloadForm;

class ConsoleWindow : public TFormWindow, public TProgressBar::View {
 public:
  ConsoleWindow(EventLoop& loop, TProgressBar& bar1, TProgressBar& bar2);
  ~ConsoleWindow() override;

  void Show();
  void Hide() override;
  void Close() override;
  bool Visible() const override { return visible_; }
  void ProgressChanged(const TProgressBar& bar) override;

  // Message box: one line on stderr; modal (waits for Enter) when stdin is a terminal.
  static void MessageBox(const std::string& text);

 private:
  void Draw();
  void Clear();

  EventLoop& loop_;
  TProgressBar& bar1_;
  TProgressBar& bar2_;
  bool visible_ = false;
  int cells1_ = -1, cells2_ = -1;  // filled cells as last drawn; -1: not drawn
};

// The application object: parameter count and "handle pending messages".
class ConsoleApplication : public TApplication {
 public:
  ConsoleApplication(EventLoop& loop, int paramCount) : loop_(loop), params_(paramCount) {}
  int ParamCount() const override { return params_; }
  void ProcessMessages() override;

 private:
  EventLoop& loop_;
  int params_;
};

namespace console {
// Installs the handlers of Ctrl+C and SIGHUP: the window closes and the program ends at once, unless the form
// is installing (then the installation finishes and closes the window itself).
void InstallCloseSignals(const TdownloadForm* form);
// The abort key source for plat::SetKeySource: reads the terminal in raw mode while the engine polls.
bool KeySource(std::uint16_t virtualKey);
// Puts the terminal back as it was (also called from the signal handlers and at exit).
void RestoreTerminal();
}  // namespace console
