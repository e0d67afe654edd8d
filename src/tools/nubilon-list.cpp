// The publisher's tool for update lists: writes a list line with an archive's SHA-256 and size, and checks a list
// (its signature and every archive it names) before it goes to the server.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "downloadform.h"
#include "platform.h"
#include "strutil.h"
#include "toolkit.h"
#include "verify.h"

namespace {

// Prints one update-list line for an archive, or tests an existing list against the archives on
// disk and, given a key, against its signature. The entry point picks the command, has the
// remaining words split into positional ones and options, and passes them to Line or Check, whose
// return value becomes the exit status. Both commands put the archive and folder words through the
// same ListWordsStayInside test, so a line that could not pass the check is not printed. List
// lines and check results go to stdout, usage and error messages to stderr.
int Usage() {
  std::fprintf(stderr,
               "usage: nubilon-list line ARCHIVE [FOLDER] [--date yyyymmdd] [--name COMPONENT]\n"
               "           print the list line for ARCHIVE, unpacked into FOLDER (default: the installation\n"
               "           folder itself, written .\\), with its SHA-256 and size\n"
               "       nubilon-list check LIST [DIR] [--key PUBKEY]\n"
               "           check every archive LIST names against the files in DIR (default: the folder of\n"
               "           LIST) and, with --key (a minisign public key file or its base64 line), the\n"
               "           signature LIST.minisig\n"
               "exit status: 0 when everything holds, 1 when something does not, 2 for a usage error\n");
  return 2;
}

void Fail(const std::string& text) { std::fprintf(stderr, "nubilon-list: %s\n", plat::ToConsoleText(text).c_str()); }

// Windows takes "/" between folders as well, and a publisher may well type it.
std::string FileNamePart(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing separator, so a file name can be appended as it is: "lists/a.txt" gives
// "lists/". A bare name gives an empty string.
std::string FolderPart(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char text[16] = "19700101";
  // When localtime returns null, the initial text stays, so the result always has eight digits for
  // the date test in Line.
  if (const std::tm* t = std::localtime(&now)) std::strftime(text, sizeof text, "%Y%m%d", t);
  return text;
}

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Options "--NAME VALUE" among the arguments from index first on; the rest are positional.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  // Cleared for an unknown option or one without a value after it; main then prints the usage
  // instead of running the command.
  bool ok = true;
};

Arguments ParseArguments(int argc, char** argv, int first, const std::vector<std::string>& known) {
  Arguments a;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      bool isKnown = false;
      for (const std::string& k : known) isKnown = isKnown || k == arg;
      if (!isKnown || i + 1 >= argc) {
        a.ok = false;
        return a;
      }
      // The next word is taken as the value whatever it looks like: "--date --name x" stores
      // "--name" as the date and leaves x positional.
      a.options.emplace_back(arg, argv[++i]);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// The first match wins when an option is given twice; the fallback stands in when it is absent.
std::string Option(const Arguments& a, const std::string& name, const std::string& fallback) {
  for (const auto& [k, v] : a.options)
    if (k == name) return v;
  return fallback;
}

int Line(const Arguments& a) {
  if (a.positional.empty() || a.positional.size() > 2) return Usage();
  const std::string path = plat::FromNativePath(a.positional[0]);
  const std::string archive = FileNamePart(path);
  std::string folder = a.positional.size() > 1 ? a.positional[1] : ".\\";
  for (char& c : folder)
    if (c == '/') c = '\\';
  // "data/maps" has become "data\maps" by now and ends as "data\maps\". An empty folder stays
  // empty and is refused by the word test below.
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  // Only the last extension goes: "pack.tar.gz" gives "pack.tar". Without a dot the whole name
  // remains, and ".zip" leaves nothing, so the component name falls back to the archive name.
  std::string stem = archive.substr(0, archive.rfind('.'));
  const std::string date = Option(a, "--date", Today());
  const std::string name = Option(a, "--name", stem.empty() ? archive : stem);

  // Words are separated by blanks: a blank inside one would shift every word after it.
  for (const std::string& word : {archive, folder, name, date}) {
    if (word.empty() || word.find(' ') != std::string::npos) {
      Fail("'" + word + "' cannot be a word of a list line (empty, or it holds a blank)");
      return 2;
    }
  }
  if (date.size() != 8 || !AllDigits(date)) {
    Fail("the date must be written yyyymmdd: '" + date + "'");
    return 2;
  }
  if (!ListWordsStayInside(archive, folder)) {
    Fail("the updater would skip this line: its names lead outside the installation folder");
    return 2;
  }
  crypto::Sha256Digest digest;
  std::int64_t size = 0;
  // The file is read through the full path, but only its last part enters the line, so the archive
  // may lie in any folder here.
  if (!HashFile(path, digest, size)) {
    Fail(a.positional[0] + " cannot be read");
    return 1;
  }
  // The order is fixed: Check reads the archive back as word 3 and the folder as word 4, and
  // expects the hash as word 5.
  const std::string line = date + " " + name + " " + archive + " " + folder + " " + HexText(digest) + " " +
                           std::to_string(size);
  std::printf("%s\n", plat::ToConsoleText(line).c_str());
  return 0;
}

// --key takes a public key file (its base64 line is the one after the untrusted comment) or the line itself.
bool LoadKey(const std::string& given, MinisignPublicKey& key) {
  // Starts as the argument itself; if a file of that name exists, its content replaces it.
  std::string text = given;
  const std::string file = plat::FromNativePath(given);
  if (plat::FileExists(file) && !ReadTextFile(file, text)) {
    Fail(given + " cannot be read");
    return false;
  }
  std::vector<std::string> lines;
  SplitLines(text, lines);
  std::string keyLine;
  // There is no break, so the last line that is neither empty nor an untrusted comment is used.
  for (const std::string& l : lines)
    if (!l.empty() && l.rfind("untrusted comment:", 0) != 0) keyLine = l;
  std::string why;
  if (!ParseMinisignPublicKey(keyLine, key, &why)) {
    Fail("--key " + given + ": " + why);
    return false;
  }
  return true;
}

int Check(const Arguments& a) {
  if (a.positional.empty() || a.positional.size() > 2) return Usage();
  const std::string list = plat::FromNativePath(a.positional[0]);
  std::string dir = a.positional.size() > 1 ? plat::FromNativePath(a.positional[1]) : FolderPart(list);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  std::string text;
  if (!ReadTextFile(list, text)) {
    Fail(a.positional[0] + " cannot be read");
    return 1;
  }
  // Failures only clear this flag, so one run reports every problem instead of stopping at the
  // first.
  bool allHold = true;
  const std::string keyGiven = Option(a, "--key", "");
  if (!keyGiven.empty()) {
    MinisignPublicKey key;
    // An unusable key ends the run with 2 before any archive is read, whereas a missing or wrong
    // signature counts as a failed check.
    if (!LoadKey(keyGiven, key)) return 2;
    std::string signatureText, why;
    MinisignSignature signature;
    if (!ReadTextFile(list + SignatureSuffix, signatureText)) {
      std::printf("FAILED  signature: %s%s cannot be read\n", a.positional[0].c_str(), SignatureSuffix);
      allHold = false;
    } else if (!ParseMinisignSignature(signatureText, signature, &why) ||
               !MinisignSignatureHolds(key, signature, text, &why)) {
      std::printf("FAILED  signature: %s\n", why.c_str());
      allHold = false;
    } else {
      std::printf("OK      signature (trusted comment: %s)\n", signature.trustedComment.c_str());
    }
  }
  std::vector<std::string> lines;
  SplitLines(text, lines);
  int checked = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string archive = GetWord(lines[i], 3);
    if (archive.empty()) continue;  // a line without an archive asks for nothing
    // Lines skipped above are not counted; a list naming no archive reports 0.
    ++checked;
    const std::string shown = plat::ToConsoleText(archive);
    const ArchiveCheck check = ArchiveCheckOf(lines[i]);
    std::string problem;
    // The first problem found is the one reported. The path test comes first, so a name leading
    // outside is refused before any file is looked up.
    if (!ListWordsStayInside(archive, GetWord(lines[i], 4))) {
      problem = "its names lead outside the installation folder (the updater skips the line)";
    } else if (!check.hasHash) {
      problem = "word 5 is no SHA-256 (a signed updater skips the line, others install it unchecked)";
    } else if (!plat::FileExists(dir + archive)) {
      problem = "not found in " + plat::ToConsoleText(dir);
    } else {
      ArchiveVerdict verdict = CheckArchive(dir + archive, check);
      if (verdict != ArchiveVerdict::Matches) problem = ArchiveVerdictText(verdict);
    }
    if (problem.empty()) {
      // The index also counts skipped lines, so the number shown is the position in the list,
      // starting at 1.
      std::printf("OK      line %d: %s\n", static_cast<int>(i + 1), shown.c_str());
    } else {
      std::printf("FAILED  line %d: %s %s\n", static_cast<int>(i + 1), shown.c_str(), problem.c_str());
      allHold = false;
    }
  }
  std::printf("%d archives checked: %s\n", checked, allHold ? "everything holds" : "NOT everything holds");
  return allHold ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "line") {
    // Parsing starts after the program name and the command. Each command accepts just its own
    // options, so --key with "line" is a usage error.
    Arguments a = ParseArguments(argc, argv, 2, {"--date", "--name"});
    return a.ok ? Line(a) : Usage();
  }
  if (command == "check") {
    Arguments a = ParseArguments(argc, argv, 2, {"--key"});
    return a.ok ? Check(a) : Usage();
  }
  return Usage();
}
