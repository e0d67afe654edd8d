// The process on the POSIX back end: its own file name, keys, the message pump, message boxes and starting another
// program, and the hooks the front ends install for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend.h"
#include "messagebox.h"

namespace plat {

using posix::ProgramToUtf8;
using posix::Resolve;

namespace {

std::atomic<MessagePump> gPump{nullptr};
std::atomic<KeySource> gKeys{nullptr};

}  // namespace

std::string ProgramFileName() {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) return FromNativePath(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

bool KeyHeldDown(std::uint16_t virtualKey) {
  KeySource source = gKeys.load();
  return source ? source(virtualKey) : false;
}

void DispatchPendingMessages() {
  MessagePump pump = gPump.load();
  if (pump) pump();
}

namespace backend {

std::string EnvironmentValue(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string();
}

void AppendInOneWrite(const std::string& nativeName, const std::string& text) {
  int fd = open(nativeName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

// No box exists on this back end without a front end: the text goes to stderr, one line.
void ShowSystemMessageBox(const std::string& text) { std::fprintf(stderr, "%s\n", ProgramToUtf8(text).c_str()); }

}  // namespace backend

namespace {

// Splits a parameter text into arguments the way a Windows program's start-up code does for the common cases:
// blanks and tabs separate, double quotes group, a backslash before a quote escapes it.
std::vector<std::string> SplitParameters(const std::string& text) {
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      cur += '"';
      inArg = true;
      ++i;
    } else if (ch == '"') {
      quoted = !quoted;
      inArg = true;
    } else if ((ch == ' ' || ch == '\t') && !quoted) {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += ch;
      inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  return args;
}

}  // namespace

void StartThroughShell(const std::string& file, const std::string& parameters, const std::string& folder,
                       int showCommand) {
  (void)showCommand;  // there is no window to show here
  // Only an executable file is started, directly (no shell sees the texts), detached from this process so that
  // the updater may end first; its working folder is the given folder.
  std::string program;
  if (Resolve(file, program) != ErrorNone) return;
  struct stat st;
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) return;
  std::string workdir;
  if (!folder.empty()) {
    if (Resolve(folder, workdir) != ErrorNone) return;
    if (stat(workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  }
  std::vector<std::string> args = SplitParameters(parameters);
  for (std::string& a : args) a = ProgramToUtf8(a);
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything the children need is prepared above: between fork and exec only async-signal-safe calls.
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(0);
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- Hooks ---------------------------------------------------------------------------------------------------

void SetMessagePump(MessagePump pump) { gPump.store(pump); }
void SetKeySource(KeySource source) { gKeys.store(source); }
void SetMainWindow(void*) {}

}  // namespace plat
