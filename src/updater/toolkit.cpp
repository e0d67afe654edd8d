// The toolkit stand-ins' own behaviour: progress bar clamping and its test log, and loading a string list.
#include "toolkit.h"

#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace {

// The test hook's file, opened on first use and kept for the rest of the process: a large download changes the
// bars thousands of times, and reopening the file for each line would dominate the run.
std::FILE* ProgressLog() {
  static std::FILE* log = [] () -> std::FILE* {
    const char* name = std::getenv("NUBILON_PROGRESS_LOG");
    if (name == nullptr || *name == '\0') return nullptr;
    return std::fopen(name, "ab");
  }();
  return log;
}

}  // namespace

void TProgressBar::SetMin(std::int32_t value) {
  min_ = value;
  Clamp();
  Changed();
}

void TProgressBar::SetMax(std::int32_t value) {
  max_ = value;
  Clamp();
  Changed();
}

void TProgressBar::SetPosition(std::int32_t value) {
  position_ = value;
  Clamp();
  Changed();
}

void TProgressBar::SetVisible(bool value) {
  visible_ = value;
  Changed();
}

// The control keeps its position inside the range; a range given upside down is taken as the empty range at Min.
void TProgressBar::Clamp() {
  if (position_ > max_) position_ = max_;
  if (position_ < min_) position_ = min_;
}

void TProgressBar::Changed() {
  if (!name_.empty() && (max_ != loggedMax_ || position_ != loggedPosition_)) {
    loggedMax_ = max_;
    loggedPosition_ = position_;
    if (std::FILE* log = ProgressLog()) {
      std::fprintf(log, "%s %ld %ld\n", name_.c_str(), static_cast<long>(max_), static_cast<long>(position_));
      std::fflush(log);
    }
  }
  if (view_ != nullptr) view_->ProgressChanged(*this);
}

bool ReadTextFile(const std::string& fileName, std::string& text) {
  text.clear();
  plat::File f = plat::OpenRead(fileName);
  if (f == plat::NoFile) return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    std::int32_t n = plat::Read(f, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  plat::CloseFile(f);
  if (!ok) text.clear();
  return ok;
}

void SplitLines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  // A UTF-8 byte-order mark (Notepad writes one) marks the encoding; it is no text of the first line.
  std::size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // CR LF, a lone CR and a lone LF each end a line; text after the last line end is a line of its own.
  std::string line;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
}

bool LoadStringList(const std::string& fileName, std::vector<std::string>& lines) {
  lines.clear();
  std::string text;
  if (!ReadTextFile(fileName, text)) return false;
  SplitLines(text, lines);
  return true;
}
