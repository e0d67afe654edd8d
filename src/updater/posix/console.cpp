// The console window, message boxes, the abort key and the close signals (see console.h).
#include "console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "downloadform.h"
#include "platform.h"

namespace {

constexpr int BarCells = 40;
constexpr char ClearDrawing[] = "\x1b[3A\r\x1b[J";

// Read by the signal handlers, so kept in plain, signal-safe globals.
volatile sig_atomic_t gDrawn = 0;
volatile sig_atomic_t gRaw = 0;
volatile sig_atomic_t gSaved = 0;
termios gSavedMode{};
const TdownloadForm* gForm = nullptr;
ConsoleWindow* gWindow = nullptr;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal may be gone (SIGHUP): nothing to draw on
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

int Percent(const TProgressBar& bar) {
  std::int64_t range = static_cast<std::int64_t>(bar.Max()) - bar.Min();
  if (range <= 0) return 0;
  return static_cast<int>((static_cast<std::int64_t>(bar.Position()) - bar.Min()) * 100 / range);
}

std::string BarLine(const TProgressBar& bar) {
  if (!bar.Visible()) return std::string();
  int percent = Percent(bar);
  int cells = percent * BarCells / 100;
  std::string line = "[" + std::string(static_cast<std::size_t>(cells), '#') +
                     std::string(static_cast<std::size_t>(BarCells - cells), '.') + "] ";
  line += std::to_string(percent) + "%";
  return line;
}

void OnCloseSignal(int) {
  // Ctrl+C or a lost terminal is the window's close command. During the installation the phase goes on and
  // closes the window itself; otherwise the program ends at once, as the closed main window ends it.
  if (gForm != nullptr && gForm->Installing()) return;
  console::RestoreTerminal();
  if (gDrawn) WriteAll(2, ClearDrawing, sizeof ClearDrawing - 1);
  _exit(0);
}

}  // namespace

ConsoleWindow::ConsoleWindow(EventLoop& loop, TProgressBar& bar1, TProgressBar& bar2)
    : loop_(loop), bar1_(bar1), bar2_(bar2) {
  gWindow = this;
  bar1_.SetView(this);
  bar2_.SetView(this);
}

ConsoleWindow::~ConsoleWindow() {
  bar1_.SetView(nullptr);
  bar2_.SetView(nullptr);
  Clear();
  gWindow = nullptr;
}

void ConsoleWindow::Show() {
  visible_ = true;
  Draw();
}

void ConsoleWindow::Hide() {
  visible_ = false;
  Clear();
}

void ConsoleWindow::Close() {
  Hide();
  loop_.Quit();
}

void ConsoleWindow::ProgressChanged(const TProgressBar&) {
  if (!visible_) return;
  int cells1 = bar1_.Visible() ? Percent(bar1_) : -2;
  int cells2 = Percent(bar2_);
  // Only a step the eye can see is worth a redraw; progress events come up to twenty times a second.
  if (cells1 == cells1_ && cells2 == cells2_ && gDrawn) return;
  Draw();
}

void ConsoleWindow::Draw() {
  if (!visible_ || !isatty(2)) return;
  cells1_ = bar1_.Visible() ? Percent(bar1_) : -2;
  cells2_ = Percent(bar2_);
  std::string out = gDrawn ? "\x1b[3A" : "";
  for (const std::string& line : {std::string(FormSettings::Caption), BarLine(bar1_), BarLine(bar2_)}) {
    out += "\r\x1b[2K" + line + "\n";
  }
  WriteAll(2, out.data(), out.size());
  gDrawn = 1;
}

void ConsoleWindow::Clear() {
  if (!gDrawn) return;
  WriteAll(2, ClearDrawing, sizeof ClearDrawing - 1);
  gDrawn = 0;
}

void ConsoleWindow::MessageBox(const std::string& text) {
  console::RestoreTerminal();
  bool redraw = gWindow != nullptr && gDrawn;
  if (redraw) gWindow->Clear();
  std::string line = plat::ToConsoleText(text) + "\n";
  WriteAll(2, line.data(), line.size());
  if (isatty(0)) {
    // Modal: the run waits until the user has answered with Enter.
    char c;
    for (;;) {
      ssize_t n = read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
    }
  }
  if (redraw && gWindow != nullptr) gWindow->Draw();
}

void ConsoleApplication::ProcessMessages() {
  // The form handles pending messages between archives: the engine does not poll the abort key here.
  console::RestoreTerminal();
  loop_.ProcessPending();
}

namespace console {

void InstallCloseSignals(const TdownloadForm* form) {
  gForm = form;
  struct sigaction sa {};
  sa.sa_handler = &OnCloseSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::atexit(&RestoreTerminal);
}

bool KeySource(std::uint16_t virtualKey) {
  // Only the terminal's foreground job gets its keys; a background job that changed the terminal's mode would be
  // stopped by job control in the middle of an extraction.
  if (virtualKey != 27 || !isatty(0) || tcgetpgrp(0) != getpgrp()) return false;
  if (!gRaw) {
    if (!gSaved) {
      if (tcgetattr(0, &gSavedMode) != 0) return false;
      gSaved = 1;
    }
    termios raw = gSavedMode;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl+C still closes
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    // Keys typed before the extraction began are not held down now: drop them, as the key state would.
    if (tcsetattr(0, TCSAFLUSH, &raw) != 0) return false;
    gRaw = 1;
  }
  unsigned char buffer[64];
  bool escape = false;
  ssize_t n;
  while ((n = read(0, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      // A lone Esc; the Esc that starts an arrow or function key's sequence is not the abort key.
      if (buffer[i] == 0x1B && (i + 1 >= n || (buffer[i + 1] != '[' && buffer[i + 1] != 'O'))) escape = true;
    }
  }
  return escape;
}

void RestoreTerminal() {
  if (gRaw && gSaved) {
    tcsetattr(0, TCSANOW, &gSavedMode);
    gRaw = 0;
  }
}

}  // namespace console
