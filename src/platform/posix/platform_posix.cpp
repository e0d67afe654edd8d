// The POSIX back end of platform.h: a Windows-style namespace (drive Z: = "/", Windows-1252 names) over Linux calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "validtime.h"

namespace plat {

namespace {

// ---- Windows-1252 <-> UTF-8 -----------------------------------------------------------------------------------

// Code points of 0x80..0x9F in Windows-1252. The five bytes the code page leaves undefined keep their own value,
// as the system's converter does, so every byte has a name on disk and comes back unchanged.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends s (Windows-1252) to out as UTF-8. Runs of ASCII, which most names are, go over in one piece.
void AppendCp1252AsUtf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    const auto b = static_cast<unsigned char>(s[run]);
    AppendUtf8(out, b < 0xA0 ? kHighControls[b - 0x80] : b);
    i = run + 1;
  }
}

std::string Cp1252ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  AppendCp1252AsUtf8(out, s);
  return out;
}

// The Windows-1252 byte of a code point, or -1 when the code page has none.
int Cp1252Byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == cp) return 0x80 + i;
  }
  return -1;
}

// Decodes UTF-8 into Windows-1252. Characters the code page lacks and malformed bytes become '?', as the
// system's converter does; exact is cleared when that happened.
std::string Utf8ToCp1252(const std::string& s, bool* exact = nullptr) {
  std::string out;
  out.reserve(s.size());
  bool ok = true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) { cp = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms do not count as the character they spell.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))) valid = false;
    int byte = valid ? Cp1252Byte(cp) : -1;
    if (byte < 0) {
      out += '?';
      ok = false;
      i += valid ? len : 1;
    } else {
      out += static_cast<char>(byte);
      i += len;
    }
  }
  if (exact) *exact = ok;
  return out;
}

// Case folding of Windows-1252 for name lookup: A-Z, the Latin-1 capitals (not the multiplication sign),
// and the four capitals of 0x80..0x9F.
unsigned char FoldCp1252(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return c;
  }
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCp1252(static_cast<unsigned char>(a[i])) != FoldCp1252(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// ---- The namespace ---------------------------------------------------------------------------------------------

std::string WorkingFolder() {
  std::vector<char> buf(512);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
}

// Characters Windows refuses in a name component.
constexpr std::array<bool, 256> kRefusedInName = [] {
  std::array<bool, 256> refused{};
  for (int b = 0; b < 32; ++b) refused[b] = true;
  for (unsigned char ch : std::string_view("<>:\"|?*")) refused[ch] = true;
  return refused;
}();

bool Exists(const std::string& native) {
  struct stat st;
  return lstat(native.c_str(), &st) == 0;
}

// Finds the entry of folder whose name equals want (Windows-1252) without regard to case, by reading the whole
// folder. Of several, the smallest name wins, so the choice does not depend on the order of the folder's listing.
// Most entries are turned down by their length alone, and ASCII names are compared in place.
bool ScanNoCase(const std::string& folder, const std::string& want, std::string& found) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool wantAscii = true;
  for (char ch : want) wantAscii = wantAscii && static_cast<unsigned char>(ch) < 0x80;
  bool have = false;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    const std::size_t length = std::strlen(name);
    // A Windows-1252 character is one to three bytes of UTF-8, an ASCII one exactly one.
    if (length < want.size() || length > 3 * want.size() || (wantAscii && length != want.size())) continue;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool ascii = true;
    for (std::size_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(name[i]) < 0x80;
    bool match;
    if (ascii) {
      match = length == want.size();
      for (std::size_t i = 0; i < length && match; ++i) {
        match = FoldCp1252(static_cast<unsigned char>(name[i])) == FoldCp1252(static_cast<unsigned char>(want[i]));
      }
    } else {
      bool exact = false;
      std::string cp = Utf8ToCp1252(name, &exact);
      match = exact && EqualNoCase(cp, want);
    }
    if (match && (!have || found.compare(name) > 0)) {
      found = name;
      have = true;
    }
  }
  closedir(dir);
  return have;
}

// ---- Folder listings kept for the case-blind search ---------------------------------------------------------

// Every new file needs the case-blind search of its folder (whether it exists, then where it is made), which
// reads the whole folder: for an archive of many small files that costs more than everything else. So the
// listings of the folders searched last are kept, each with an inotify watch. Before a kept listing is used, the
// events queued since are applied to it: names made are added, names gone are dropped, and anything it cannot
// follow (the folder itself moved or gone, lost events) drops the listing. The kernel queues an event before the
// call that changed the folder returns, so a kept listing is never behind a change that has finished, whoever
// made it. Without inotify, or for very large folders, the folder is read at every search as before.
constexpr std::size_t KeptListings = 2;
constexpr std::size_t MaxKeptNames = 4096;  // bounds the memory a listing takes
constexpr std::uint32_t WatchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct FolderListing {
  std::string folder;  // native path; empty: slot unused
  dev_t device = 0;
  ino_t inode = 0;
  int watch = -1;
  std::uint64_t lastUse = 0;
  bool crowded = false;  // some key has more than one name: a removal cannot be followed
  std::string lastMissing;  // the key last looked up and not found
  std::string lastMade;     // the key last answered missing a second time: the name is being made
  bool expectNew = false;   // the last name looked up for the first time was missing: the next one likely is too
  std::unordered_map<std::string, std::string> names;  // folded Windows-1252 name -> the smallest on-disk name
};

std::mutex gListingsLock;
int gWatchFd = -2;  // -2: not tried yet, -1: inotify not available
FolderListing gListings[KeptListings];
std::uint64_t gListingUses = 0;
// The last folder found too large to keep: it is read at every search, not read twice.
struct {
  std::string folder;
  dev_t device = 0;
  ino_t inode = 0;
} gTooLarge;

// The key a Windows-1252 name is found by.
std::string FoldedKey(const std::string& cp) {
  std::string key = cp;
  for (char& ch : key) ch = static_cast<char>(FoldCp1252(static_cast<unsigned char>(ch)));
  return key;
}

void ForgetListing(FolderListing& l) {
  if (l.watch >= 0) {
    bool shared = false;  // the same folder kept under another path has the same watch
    for (const FolderListing& other : gListings) shared = shared || (&other != &l && other.watch == l.watch);
    if (!shared) inotify_rm_watch(gWatchFd, l.watch);
  }
  l = FolderListing{};
}

// Adds an on-disk name; false when the listing grew too large to keep.
bool AddName(FolderListing& l, const char* name) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  bool exact = false;
  std::string cp = Utf8ToCp1252(name, &exact);
  if (!exact) return true;  // never matched, as in the search
  auto [it, added] = l.names.try_emplace(FoldedKey(cp), name);
  if (!added && it->second != name) {
    l.crowded = true;
    if (it->second.compare(name) > 0) it->second = name;
  }
  return l.names.size() <= MaxKeptNames;
}

void ApplyEvents() {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = read(gWatchFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more queued
    // A read that left room for another event has emptied the queue.
    const bool drained = static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      for (FolderListing& l : gListings) {
        if (l.folder.empty() || (l.watch != ev->wd && !(ev->mask & IN_Q_OVERFLOW))) continue;
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
          if (!AddName(l, ev->name)) ForgetListing(l);
        } else if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) && ev->len > 0) {
          bool exact = false;
          std::string cp = Utf8ToCp1252(ev->name, &exact);
          if (!exact) continue;
          if (l.crowded) {
            ForgetListing(l);
          } else {
            l.names.erase(FoldedKey(cp));
          }
        } else {
          if (ev->mask & IN_IGNORED) l.watch = -1;  // the kernel has removed the watch already
          ForgetListing(l);
        }
      }
    }
    if (drained) return;
  }
}

// Looks want up in a kept listing of folder, reading the folder first when none is kept. False when no listing
// can be kept; otherwise have tells whether a name was found.
bool FindKept(const std::string& folder, const std::string& want, bool& have, std::string& found) {
  std::lock_guard<std::mutex> lock(gListingsLock);
  if (gWatchFd == -2) gWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (gWatchFd < 0) return false;
  ApplyEvents();
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (gTooLarge.folder == folder && gTooLarge.device == st.st_dev && gTooLarge.inode == st.st_ino) return false;

  FolderListing* l = nullptr;
  for (FolderListing& kept : gListings) {
    if (kept.folder != folder) continue;
    // The path may lead to another folder now (a folder above it renamed): the watch does not see that.
    if (kept.device == st.st_dev && kept.inode == st.st_ino) {
      l = &kept;
    } else {
      ForgetListing(kept);
    }
    break;
  }
  if (!l) {
    l = &gListings[0];
    for (FolderListing& slot : gListings) {
      if (slot.folder.empty() || slot.lastUse < l->lastUse) l = &slot;
      if (slot.folder.empty()) break;
    }
    ForgetListing(*l);
    // Watched before it is read, so that no change between the two is missed.
    const int watch = inotify_add_watch(gWatchFd, folder.c_str(), WatchedChanges);
    if (watch < 0) return false;
    l->watch = watch;
    l->folder = folder;
    DIR* dir = opendir(folder.c_str());
    struct stat read;
    if (!dir || fstat(dirfd(dir), &read) != 0 || read.st_dev != st.st_dev || read.st_ino != st.st_ino) {
      if (dir) closedir(dir);
      ForgetListing(*l);
      return false;
    }
    l->device = st.st_dev;
    l->inode = st.st_ino;
    bool fits = true;
    while (dirent* e = readdir(dir)) {
      if (!(fits = AddName(*l, e->d_name))) break;
    }
    closedir(dir);
    if (!fits) {
      ForgetListing(*l);
      gTooLarge.folder = folder;
      gTooLarge.device = st.st_dev;
      gTooLarge.inode = st.st_ino;
      return false;
    }
    ApplyEvents();  // what changed while it was read
    if (l->folder != folder) return false;
  }
  l->lastUse = ++gListingUses;
  std::string key = FoldedKey(want);
  const auto it = l->names.find(key);
  have = it != l->names.end();
  if (have) found = it->second;
  l->lastMissing = have ? std::string() : std::move(key);
  if (!have) l->expectNew = true;
  return true;
}

// True when want is missing from folder, answered from the folder's kept listing where that spares the stat of
// the name's whole path: for the name just found missing (a file is looked up twice before it is made: whether
// it exists, then where it is made), and for a new name while the names looked up there are new ones (an
// archive of new files). The listing is brought up to date and the path checked to lead to the same folder
// first, so this is what a full look-up would answer. False: look the name up in full.
bool KnownMissing(const std::string& folder, const std::string& want) {
  std::lock_guard<std::mutex> lock(gListingsLock);
  if (gWatchFd < 0) return false;
  FolderListing* l = nullptr;
  for (FolderListing& kept : gListings) {
    if (kept.folder == folder) l = &kept;
  }
  if (!l) return false;
  std::string key = FoldedKey(want);
  const bool again = !l->lastMissing.empty() && key == l->lastMissing;
  // The name just made is looked up again (its attributes): it exists, the full look-up is cheaper for it.
  if (!again && !(l->expectNew && key != l->lastMade)) return false;
  ApplyEvents();
  struct stat st;
  if (l->folder != folder || stat(folder.c_str(), &st) != 0 || st.st_dev != l->device || st.st_ino != l->inode) {
    return false;
  }
  l->lastUse = ++gListingUses;
  if (l->names.find(key) != l->names.end()) {
    l->expectNew = false;
    l->lastMissing.clear();
    return false;
  }
  if (again) {
    l->lastMissing.clear();
    l->lastMade = std::move(key);
  } else {
    l->lastMissing = std::move(key);
  }
  return true;
}

// Finds the entry of folder whose name equals want (Windows-1252) without regard to case; of several, the smallest.
// 1: found, 0: no such entry, -1: the folder cannot be read.
int FindNoCase(const std::string& folder, const std::string& want, std::string& found) {
  bool have = false;
  if (FindKept(folder, want, have, found)) return have ? 1 : 0;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  closedir(dir);
  return ScanNoCase(folder, want, found) ? 1 : 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder of an absolute POSIX path ("/" for "/" itself and for names directly below it).
std::string ParentOf(const std::string& native) {
  std::size_t slash = native.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : native.substr(0, slash);
}

// Notes that this process has just made the file native (a name found missing a moment before): a look-up of it
// that follows (its attributes) then goes straight to the name, and the names looked up in its folder still
// count as new ones.
void NoteMade(const std::string& native) {
  std::lock_guard<std::mutex> lock(gListingsLock);
  if (gWatchFd < 0) return;
  const std::string folder = ParentOf(native);
  for (FolderListing& kept : gListings) {
    if (kept.folder != folder) continue;
    const std::size_t slash = native.rfind('/');
    kept.lastMade = FoldedKey(Utf8ToCp1252(native.substr(slash + 1)));
    kept.lastMissing.clear();
  }
}

// The names of a path between separators, without empty ones and ".", in order; ".." is kept for the caller.
std::vector<std::string> Components(const std::string& path, char separator) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(separator, pos);
    if (end == std::string::npos) end = path.size();
    const std::size_t length = end - pos;
    if (length > 0 && !(length == 1 && path[pos] == '.')) out.emplace_back(path, pos, length);
    pos = end + 1;
  }
  return out;
}

// Maps a program name onto an absolute POSIX path. "." and ".." are taken lexically, as Windows does before it
// looks anything up; each other component is converted to UTF-8 and, when it does not exist as written, matched
// case-insensitively against its folder. Returns 0 or the error a Windows call would give for the name.
// What Resolve learnt about the name it resolved, so that its caller need not look again.
enum class Found { Unknown, Exists, Missing };

// The lexical half of Resolve: the starting folder and the components of name, and the path they spell as written.
// One pass over the name: every name the engine opens goes through here several times.
int SplitNameOnce(const std::string& name, std::string& base, std::vector<std::string>& comps,
                  std::string& written);

// The same, from one of the last two names split when it was this one and did not depend on the working
// folder: an extraction splits the archive's name and each output name more than once, by turns.
int SplitName(const std::string& name, std::string& base, std::vector<std::string>& comps, std::string& written) {
  struct Split {
    bool have = false;
    std::string name, written;
    std::vector<std::string> comps;
  };
  thread_local Split last[2];
  thread_local int newer = 0;
  for (int i : {newer, 1 - newer}) {
    if (last[i].have && last[i].name == name) {
      base = "/";
      comps = last[i].comps;
      written = last[i].written;
      newer = i;
      return ErrorNone;
    }
  }
  const int rc = SplitNameOnce(name, base, comps, written);
  if (rc == ErrorNone && base == "/") {  // from the root: the working folder played no part
    newer = 1 - newer;
    last[newer].have = true;
    last[newer].name = name;
    last[newer].comps = comps;
    last[newer].written = written;
  }
  return rc;
}

int SplitNameOnce(const std::string& name, std::string& base, std::vector<std::string>& comps,
                  std::string& written) {
  auto separator = [](char ch) { return ch == '\\' || ch == '/'; };
  std::string_view n(name);
  if (n.empty()) return ErrorPathNotFound;
  if (n.find('\0') != std::string_view::npos) return ErrorInvalidName;
  // The file namespace prefix "\\?\" in front of a drive name.
  if (n.size() >= 6 && separator(n[0]) && separator(n[1]) && n[2] == '?' && separator(n[3]) && n[5] == ':') {
    n.remove_prefix(4);
  }

  std::string_view rest;
  bool fromRoot = false;
  if (n.size() >= 2 && separator(n[0]) && separator(n[1])) {
    return ErrorPathNotFound;  // a UNC name: there is no network namespace here
  } else if (n.size() >= 2 && n[1] == ':') {
    if (n[0] != 'z' && n[0] != 'Z') return ErrorPathNotFound;  // only drive Z: exists
    rest = n.substr(2);
    fromRoot = !rest.empty() && separator(rest[0]);
  } else {
    rest = n;
    fromRoot = separator(n[0]);
  }

  // "." and ".." are taken lexically first; a ".." beyond the given components leaves the starting folder.
  base = fromRoot ? "/" : WorkingFolder();
  comps.clear();
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = pos;
    bool refused = false;
    for (; end < rest.size() && !separator(rest[end]); ++end) {
      refused = refused || kRefusedInName[static_cast<unsigned char>(rest[end])];
    }
    const std::string_view comp = rest.substr(pos, end - pos);
    pos = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (comps.empty()) {
        base = ParentOf(base);
      } else {
        comps.pop_back();
      }
      continue;
    }
    if (refused) return ErrorInvalidName;
    comps.emplace_back(comp);
  }
  written.reserve(base.size() + 3 * rest.size() + 1);
  written = base;
  for (const std::string& comp : comps) {
    if (written != "/") written += '/';
    AppendCp1252AsUtf8(written, comp);
  }
  return ErrorNone;
}

int Resolve(const std::string& name, std::string& native, Found* found = nullptr, struct stat* st = nullptr) {
  if (found) *found = Found::Unknown;
  std::string base, written;
  // Kept from call to call, so that splitting a name allocates nothing once the list has grown.
  thread_local std::vector<std::string> comps;
  if (const int rc = SplitName(name, base, comps, written); rc != ErrorNone) return rc;
  // Most names exist as written, or all but their last component do (a file about to be made): a look-up or two
  // instead of one per component.
  native = written;
  if (comps.empty()) return ErrorNone;
  if (KnownMissing(ParentOf(written), comps.back())) {
    if (found) *found = Found::Missing;
    return ErrorNone;
  }
  struct stat own;
  if (stat(written.c_str(), st ? st : &own) == 0) {
    if (found) *found = Found::Exists;
    return ErrorNone;
  }
  if (errno == ENOENT) {
    const std::string folder = ParentOf(written);
    std::string entry;
    const int r = FindNoCase(folder, comps.back(), entry);
    if (r == 0 && found) *found = Found::Missing;  // a dangling link would have been listed
    if (r == 1) native = Join(folder, entry);
    if (r >= 0) return ErrorNone;
  }

  std::string path = base;
  bool lookup = true;  // false once a component does not exist at all: nothing below it can
  for (const std::string& comp : comps) {
    std::string candidate = Join(path, Cp1252ToUtf8(comp));
    if (lookup && !Exists(candidate)) {
      std::string found;
      if (FindNoCase(path, comp, found) == 1) candidate = Join(path, found);
      else lookup = false;
    }
    path = candidate;
  }
  native = path;
  return ErrorNone;
}

// stat() of a resolved name, from what Resolve learnt where it can.
bool StatResolved(const std::string& native, Found found, const struct stat& known, struct stat& st) {
  if (found == Found::Exists) {
    st = known;
    return true;
  }
  if (found == Found::Missing) {
    errno = ENOENT;
    return false;
  }
  return stat(native.c_str(), &st) == 0;
}

// The Windows error for a failed call on native (a resolved name).
int MapErrno(int err, const std::string& native) {
  switch (err) {
    case 0: return ErrorNone;
    case ENOENT: {
      struct stat st;
      return stat(ParentOf(native).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ErrorFileNotFound : ErrorPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return ErrorAccessDenied;
    case EEXIST: return ErrorAlreadyExists;
    default: return ErrorOther;
  }
}

void SetError(int* error, int value) {
  if (error) *error = value;
}

// The read-only attribute is the absence of every write permission bit; Windows refuses to open such a file for
// writing or to delete it, whoever asks (root included).
bool ReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

// The position of each open regular file is kept here rather than in the kernel: a seek is then no system call,
// and reads and writes go to their place with pread and pwrite. Only files this back end opened are kept (their
// descriptors are small numbers); the value is the position plus one, 0 for a descriptor that is not kept.
constexpr int KeptPositions = 4096;
std::atomic<std::int64_t> gPositions[KeptPositions];

void KeepPosition(int fd) {
  if (fd >= 0 && fd < KeptPositions) gPositions[fd].store(1, std::memory_order_relaxed);
}

void DropKeptPosition(int fd) {
  if (fd >= 0 && fd < KeptPositions) gPositions[fd].store(0, std::memory_order_relaxed);
}

// The kept position of fd, or -1.
std::int64_t KeptPosition(int fd) {
  return fd >= 0 && fd < KeptPositions ? gPositions[fd].load(std::memory_order_relaxed) - 1 : -1;
}

void SetKeptPosition(int fd, std::int64_t position) { gPositions[fd].store(position + 1, std::memory_order_relaxed); }

// Opens an existing file for reading under its name as written, when that is what the name resolves to, and
// checks it afterwards on the open file: one look-up of the path instead of two. NoFile when the full look-up
// must decide. Only for reading: an open for writing is seen by others (a closed-after-writing event) even
// when it is then refused.
File OpenReadAsWritten(const std::string& name, int* error) {
  std::string base, written;
  thread_local std::vector<std::string> comps;  // as in Resolve
  if (SplitName(name, base, comps, written) != ErrorNone) return NoFile;
  int fd;
  do {
    fd = open(written.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NoFile;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return NoFile;  // the full look-up gives the error
  }
  if (S_ISREG(st.st_mode)) KeepPosition(fd);
  SetError(error, ErrorNone);
  return fd;
}

File Open(const std::string& name, int flags, bool create, int* error) {
  if (flags == O_RDONLY) {
    const File f = OpenReadAsWritten(name, error);
    if (f != NoFile) return f;
  }
  std::string native;
  Found found;
  struct stat known;
  int rc = Resolve(name, native, &found, &known);
  if (rc != ErrorNone) {
    SetError(error, rc);
    return NoFile;
  }
  struct stat st;
  bool exists = StatResolved(native, found, known, st);
  if (exists && (flags & O_EXCL)) {
    SetError(error, ErrorAlreadyExists);
    return NoFile;
  }
  if (exists && (S_ISDIR(st.st_mode) || ((flags & O_ACCMODE) != O_RDONLY && ReadOnlyFile(st)))) {
    SetError(error, ErrorAccessDenied);
    return NoFile;
  }
  if (!exists && !create) {
    SetError(error, MapErrno(ENOENT, native));
    return NoFile;
  }
  int fd;
  do {
    fd = open(native.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetError(error, MapErrno(errno, native));
    return NoFile;
  }
  if (!exists || S_ISREG(st.st_mode)) KeepPosition(fd);
  if (!exists) NoteMade(native);
  SetError(error, ErrorNone);
  return fd;
}

std::atomic<MessageSink> gSink{nullptr};
std::atomic<MessagePump> gPump{nullptr};
std::atomic<KeySource> gKeys{nullptr};

}  // namespace

// ---- Files -------------------------------------------------------------------------------------------------

File OpenRead(const std::string& name, int* error) { return Open(name, O_RDONLY, false, error); }

File OpenReadWrite(const std::string& name, int* error) { return Open(name, O_RDWR, false, error); }

File CreateTruncate(const std::string& name, int* error) {
  return Open(name, O_RDWR | O_CREAT | O_TRUNC, true, error);
}

File CreateNew(const std::string& name, int* error) { return Open(name, O_RDWR | O_CREAT | O_EXCL, true, error); }

std::int32_t Read(File f, void* buffer, std::int32_t count) {
  if (f < 0 || count < 0 || (count > 0 && !buffer)) return -1;
  const int fd = static_cast<int>(f);
  auto* p = static_cast<char*>(buffer);
  std::int64_t at = KeptPosition(fd);
  std::int32_t done = 0;
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(count - done);
    const ssize_t n = at >= 0 ? pread(fd, p + done, want, static_cast<off_t>(at)) : read(fd, p + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) return -1;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
    if (at >= 0) SetKeptPosition(fd, at += n);
  }
  return done;
}

std::int32_t Write(File f, const void* buffer, std::int32_t count) {
  if (f < 0 || count < 0 || (count > 0 && !buffer)) return -1;
  const int fd = static_cast<int>(f);
  const auto* p = static_cast<const char*>(buffer);
  std::int64_t at = KeptPosition(fd);
  std::int32_t done = 0;
  while (done < count) {
    const std::size_t want = static_cast<std::size_t>(count - done);
    const ssize_t n = at >= 0 ? pwrite(fd, p + done, want, static_cast<off_t>(at)) : write(fd, p + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : (n < 0 && errno != ENOSPC ? -1 : 0);
    done += static_cast<std::int32_t>(n);
    if (at >= 0) SetKeptPosition(fd, at += n);
  }
  return done;
}

bool Seek(File f, std::int64_t offset) {
  if (f < 0 || offset < 0) return false;
  const int fd = static_cast<int>(f);
  if (KeptPosition(fd) >= 0) {
    SetKeptPosition(fd, offset);
    return true;
  }
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

std::int64_t Length(File f) {
  struct stat st;
  if (f < 0 || fstat(static_cast<int>(f), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

void CloseFile(File f) {
  if (f < 0) return;
  DropKeptPosition(static_cast<int>(f));  // before the number can be given out again
  close(static_cast<int>(f));
}

bool RemoveFile(const std::string& name) {
  std::string native;
  if (Resolve(name, native) != ErrorNone) return false;
  struct stat st;
  if (lstat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ReadOnlyFile(st)) return false;
  return unlink(native.c_str()) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  std::string src, dst;
  if (Resolve(from, src) != ErrorNone || Resolve(to, dst) != ErrorNone) return false;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return false;
  if (syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 1u /* RENAME_NOREPLACE */) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: check, then rename (a race the single GUI thread never runs).
  if (Exists(dst)) return false;
  return rename(src.c_str(), dst.c_str()) == 0;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  std::string src, dst;
  if (Resolve(from, src) != ErrorNone || Resolve(to, dst) != ErrorNone) return false;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return false;
  if (lstat(dst.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || ReadOnlyFile(st))) return false;
  return rename(src.c_str(), dst.c_str()) == 0;
}

namespace {

// The zone rules are read once and again only when TZ changes: mktime reads them anew (a stat of the zone file)
// at every call, which for an archive of many small files costs a system call per file.
std::mutex gZoneLock;
bool gZoneRead = false;
std::string gZoneTz;  // TZ as it was when the rules were read
bool gZoneTzSet = false;

// A stretch of six days, centred on an earlier result, over which the zone's offset is known not to change.
struct SteadyOffset {
  bool known = false;
  long long centre = 0;
  long offset = 0;
} gSteady;

void CurrentZone() {
  const char* tz = std::getenv("TZ");
  if (!gZoneRead || gZoneTzSet != (tz != nullptr) || (tz && gZoneTz != tz)) {
    gSteady.known = false;
    tzset();
    gZoneRead = true;
    gZoneTzSet = tz != nullptr;
    gZoneTz = tz ? tz : "";
  }
}

// Seconds since 1970 of a civil date and time read as UTC (proleptic Gregorian).
long long CivilSeconds(long long y, int m, int d, int hh, int mm, int ss) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}

// The offset from UTC of the local time at when, and that local time.
bool LocalAt(time_t when, long& offset, struct tm& local) {
  if (!localtime_r(&when, &local)) return false;
  offset = local.tm_gmtoff;
  return true;
}

// The UTC time of a local time, the same as mktime with tm_isdst -1 gives. Where the zone's offset is the same
// for three days either side, the local time has exactly one reading (a second one would lie as far off as two
// offsets differ, less than 52 hours; zones change their offset months apart, so samples a day and a half apart
// see every change) and localtime_r finds it. Near a change, where a local time may be skipped or met twice,
// mktime decides.
bool LocalToUtc(const LocalTime& t, time_t& when) {
  std::lock_guard<std::mutex> lock(gZoneLock);
  CurrentZone();
  constexpr long long Reach = 3 * 86400;
  constexpr long MaxOffset = 26 * 3600;
  const long long wall = CivilSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
  // Within 20 hours of a result whose samples found one offset for three days either side, every time 52 hours
  // around has that offset too: the samples below would find the same single reading. Files of one archive are
  // mostly that close in time, so most conversions end here.
  constexpr long long Near = 20 * 3600;
  if (gSteady.known && sizeof(time_t) >= 8) {
    const long long reading = wall - gSteady.offset;
    if (reading >= gSteady.centre - Near && reading <= gSteady.centre + Near) {
      when = static_cast<time_t>(reading);
      return true;
    }
  }
  struct tm local;
  long offset = 0, there = 0;
  bool unique = sizeof(time_t) >= 8 && LocalAt(static_cast<time_t>(wall), offset, local) && offset < MaxOffset &&
                offset > -MaxOffset;
  const time_t guess = static_cast<time_t>(wall - offset);
  unique = unique && LocalAt(guess, there, local) && there == offset && local.tm_year == t.year - 1900 &&
           local.tm_mon == t.month - 1 && local.tm_mday == t.day && local.tm_hour == t.hour &&
           local.tm_min == t.minute && local.tm_sec == t.second;
  for (long long step : {-Reach, -Reach / 2, Reach / 2, Reach}) {
    unique = unique && LocalAt(static_cast<time_t>(guess + step), there, local) && there == offset;
  }
  if (unique) {
    gSteady = SteadyOffset{true, static_cast<long long>(guess), offset};
    when = guess;
    return true;
  }
  struct tm tmv = {};
  tmv.tm_year = t.year - 1900;
  tmv.tm_mon = t.month - 1;
  tmv.tm_mday = t.day;
  tmv.tm_hour = t.hour;
  tmv.tm_min = t.minute;
  tmv.tm_sec = t.second;
  tmv.tm_isdst = -1;
  tmv.tm_wday = -1;  // mktime fills it in on success only (-1 is also a valid time)
  when = mktime(&tmv);
  return tmv.tm_wday != -1;
}

}  // namespace

bool SetLastWriteTime(File f, const LocalTime& t) {
  if (f < 0) return false;
  if (!ValidLocalTime(t)) return false;
  time_t when;
  if (!LocalToUtc(t, when)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  return futimens(static_cast<int>(f), times) == 0;
}

bool SetDosAttributes(const std::string& name, std::uint16_t attr) {
  std::string native;
  Found found;
  struct stat known, st;
  if (Resolve(name, native, &found, &known) != ErrorNone) return false;
  if (!StatResolved(native, found, known, st)) return false;
  // Windows ignores read-only on folders for what matters here (files can still be made in them).
  if (S_ISDIR(st.st_mode)) return true;
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = (attr & 1) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (wanted == mode) return true;
  return chmod(native.c_str(), wanted) == 0;
}

// ---- Folders and names ---------------------------------------------------------------------------------------

int CreateFolder(const std::string& name) {
  std::string native;
  int rc = Resolve(name, native);
  if (rc != ErrorNone) return rc;
  if (mkdir(native.c_str(), 0777) == 0) return ErrorNone;
  return MapErrno(errno, native);
}

int EnterFolder(const std::string& name) {
  std::string native;
  int rc = Resolve(name, native);
  if (rc != ErrorNone) return rc;
  if (chdir(native.c_str()) == 0) return ErrorNone;
  return MapErrno(errno, native);
}

std::string CurrentFolder() { return FromNativePath(WorkingFolder()); }

bool FileExists(const std::string& name) {
  std::string native;
  Found found;
  struct stat known, st;
  return Resolve(name, native, &found, &known) == ErrorNone && StatResolved(native, found, known, st) &&
         !S_ISDIR(st.st_mode);
}

bool FolderExists(const std::string& name) {
  std::string native;
  Found found;
  struct stat known, st;
  return Resolve(name, native, &found, &known) == ErrorNone && StatResolved(native, found, known, st) &&
         S_ISDIR(st.st_mode);
}

std::string ProgramFileName() {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) return FromNativePath(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string FromNativePath(const std::string& nativePath) {
  std::string path = !nativePath.empty() && nativePath[0] == '/' ? nativePath : WorkingFolder() + "/" + nativePath;
  std::vector<std::string> comps;
  for (const std::string& comp : Components(path, '/')) {
    if (comp == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.push_back(Utf8ToCp1252(comp));
  }
  std::string out = "Z:\\";
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i > 0) out += '\\';
    out += comps[i];
  }
  // A folder given with its trailing slash keeps the mark.
  if (!comps.empty() && !nativePath.empty() && nativePath.back() == '/') out += '\\';
  return out;
}

std::string ToConsoleText(const std::string& text) { return Cp1252ToUtf8(text); }

std::string ToNativePath(const std::string& name) {
  std::string native;
  return Resolve(name, native) == ErrorNone ? native : std::string();
}

// ---- Time, keys, messages and the shell -------------------------------------------------------------------------

std::uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

bool KeyHeldDown(std::uint16_t virtualKey) {
  KeySource source = gKeys.load();
  return source ? source(virtualKey) : false;
}

void DispatchPendingMessages() {
  MessagePump pump = gPump.load();
  if (pump) pump();
}

void ShowMessageBox(const std::string& text) {
  if (const char* log = std::getenv("NUBILON_MESSAGE_LOG"); log && *log) {
    std::string line = text;
    for (char& ch : line) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    line += '\n';
    // One write of the whole line with O_APPEND, so that lines of several processes never interleave.
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ssize_t ignored = write(fd, line.data(), line.size());
      (void)ignored;
      close(fd);
    }
    if (MessageSink sink = gSink.load()) sink(text);
    return;
  }
  if (MessageSink sink = gSink.load()) {
    sink(text);
    return;
  }
  // No box exists on this back end without a front end: the text goes to stderr, one line.
  std::fprintf(stderr, "%s\n", Cp1252ToUtf8(text).c_str());
}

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
  for (std::string& a : args) a = Cp1252ToUtf8(a);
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

void SetMessageSink(MessageSink sink) { gSink.store(sink); }
void SetMessagePump(MessagePump pump) { gPump.store(pump); }
void SetKeySource(KeySource source) { gKeys.store(source); }
void SetMainWindow(void*) {}

}  // namespace plat
