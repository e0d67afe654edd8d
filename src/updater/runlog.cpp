// The run log (see runlog.h): append one line, keep the file to its last few hundred kilobytes.
#include "runlog.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "downloadform.h"
#include "platform.h"

namespace {

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The run is single-threaded where it logs; the shared buffer of localtime is copied out at once.
  if (const std::tm* t = std::localtime(&now)) local = *t;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool WriteAll(plat::File f, const std::string& text) {
  return plat::Write(f, text.data(), static_cast<std::int32_t>(text.size())) ==
         static_cast<std::int32_t>(text.size());
}

// Keeps the whole lines of the last RunLogKeep bytes: written to a file beside the log, which then takes the log's
// name in one step, so a failure on the way leaves the long log rather than a half one.
void CutBack(const std::string& log, std::int64_t length) {
  std::vector<char> tail(static_cast<std::size_t>(RunLogKeep));
  plat::File f = plat::OpenRead(log);
  const bool read = f != plat::NoFile && plat::Seek(f, length - RunLogKeep) &&
                    plat::Read(f, tail.data(), static_cast<std::int32_t>(tail.size())) ==
                        static_cast<std::int32_t>(tail.size());
  plat::CloseFile(f);
  if (!read) return;
  std::size_t start = 0;
  while (start < tail.size() && tail[start] != '\n') ++start;
  if (start < tail.size()) ++start;
  const std::string kept(tail.begin() + static_cast<std::ptrdiff_t>(start), tail.end());
  const std::string cut = log + ".new";
  plat::File out = plat::CreateTruncate(cut);
  if (out == plat::NoFile) return;
  const bool ok = WriteAll(out, kept);
  plat::CloseFile(out);
  if (!ok || !plat::RenameReplace(cut, log)) plat::RemoveFile(cut);
}

}  // namespace

void RunLog(const std::string& event) {
  if (InstallDir.empty()) return;
  std::string line = Timestamp() + " " + event;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  line += "\r\n";
  const std::string log = InstallDir + RunLogName;
  plat::File f = plat::OpenReadWrite(log);
  if (f == plat::NoFile) f = plat::CreateNew(log);
  if (f == plat::NoFile) return;
  const std::int64_t length = plat::Length(f);
  bool ok = length >= 0 && plat::Seek(f, length) && WriteAll(f, line);
  const std::int64_t grown = ok ? length + static_cast<std::int64_t>(line.size()) : -1;
  plat::CloseFile(f);
  if (grown > RunLogLimit) CutBack(log, grown);
}
