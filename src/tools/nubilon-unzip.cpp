// Console front end of the ZIP engine: lists, tests or extracts one archive exactly as the updater would.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform.h"
#include "unzip.h"

namespace {

bool messageShown = false;

// printf to stdout through its buffer. The Windows build's printf writes each call straight to the file whatever
// buffer the stream was given (a system call per line, one per entry), while fputs fills the buffer: so the line
// is formatted here and handed on whole.
#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
void PrintLine(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size > 0) {
    std::string line(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    line.pop_back();
    std::fputs(line.c_str(), stdout);
  }
  va_end(again);
}

void PrintMessage(const std::string& text) {
  messageShown = true;
  std::fflush(stdout);  // the lines so far come first, as they would unbuffered
  std::fprintf(stderr, "%s\n", plat::ToConsoleText(text).c_str());
}

int Usage() {
  std::fprintf(stderr,
               "usage: nubilon-unzip l ARCHIVE           list the entries\n"
               "       nubilon-unzip t ARCHIVE           decompress every entry and check its CRC, writing nothing\n"
               "       nubilon-unzip x ARCHIVE [DESTDIR] extract into DESTDIR (default: the current folder)\n");
  return 2;
}

std::string MethodName(std::uint16_t method) {
  if (method < sizeof MethodNames / sizeof MethodNames[0]) return MethodNames[method];
  return "method " + std::to_string(method);
}

std::string AttrText(std::uint16_t attr) {
  std::string s = "-----";
  const char letters[] = "RHSDA";
  const int bits[] = {1, 2, 4, 16, 32};
  for (int i = 0; i < 5; ++i)
    if (attr & bits[i]) s[static_cast<std::size_t>(i)] = letters[i];
  return s;
}

int listed = 0;

void PrintEntry(const ArchiveEntry& entry) {
  const std::uint32_t date = entry.dateTime >> 16;
  const std::uint32_t time = entry.dateTime & 0xFFFF;
  PrintLine("%-10s %12lld %12lld %08X %04u-%02u-%02u %02u:%02u:%02u %-5s %s\n", MethodName(entry.method).c_str(),
            static_cast<long long>(entry.packedSize), static_cast<long long>(entry.unpackedSize),
            static_cast<unsigned>(entry.crc), (date >> 9) + 1980, (date >> 5) & 15, date & 31, time >> 11,
            (time >> 5) & 63, (time & 31) * 2, AttrText(entry.attr).c_str(), plat::ToConsoleText(entry.name).c_str());
  ++listed;
}

int List(const std::string& archive) {
  PrintLine("%-10s %12s %12s %-8s %-19s %-5s %s\n", "method", "packed", "unpacked", "crc-32", "date and time",
            "attr", "name");
  const std::string message = ListArchive(archive, PrintEntry);
  if (!message.empty()) PrintMessage(message);
  PrintLine("%d entries\n", listed);
  return messageShown ? 1 : 0;
}

int tested = 0;
int failed = 0;

void ReportTested(const ArchiveEntry& entry, std::int32_t result) {
  ++tested;
  if (result != UzOk) ++failed;
  PrintLine("%-7s %s\n", result == UzOk ? "OK" : "FAILED", plat::ToConsoleText(entry.name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (!((command == "l" || command == "t") && argc == 3) && !(command == "x" && (argc == 3 || argc == 4))) {
    return Usage();
  }
  // Fully buffered, flushed before every message. The Windows build's C runtime leaves a stream it takes for a
  // console (a terminal, or /dev/null under Wine) unbuffered and writes it a character at a time, each write
  // asking the console for its mode first: on a large archive that cost more than testing its entries.
  static char outBuffer[1 << 16];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  plat::SetMessageSink(PrintMessage);
  const std::string archive = plat::FromNativePath(argv[2]);
  if (archive.size() > 259 || !IsZipArchive(archive)) {
    std::fprintf(stderr, "%s: not a ZIP archive\n", argv[2]);
    return 2;
  }
  if (command == "l") return List(archive);
  if (command == "t") {
    const bool ok = TestArchive(archive, ReportTested);
    PrintLine("%d entries tested, %d failed\n", tested, failed);
    return ok && !messageShown ? 0 : 1;
  }
  std::string dest = argc == 4 ? plat::FromNativePath(argv[3]) : plat::CurrentFolder();
  if (dest.empty() || dest.back() != '\\') dest += '\\';
  const bool ok = UnzipArchive(archive, dest);
  return ok && !messageShown ? 0 : 1;
}
