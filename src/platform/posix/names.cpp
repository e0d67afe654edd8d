// Names on the POSIX back end: the Windows-style namespace over the file system (drive Z: is "/"), the
// case-blind look-up of names not found as written, and the folder and name functions of platform.h.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend.h"

namespace plat {
namespace posix {

std::string WorkingFolder() {
  std::vector<char> buf(512);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
}


namespace {

// Characters Windows refuses in a name component.
constexpr std::array<bool, 256> kRefusedInName = [] {
  std::array<bool, 256> refused{};
  for (int b = 0; b < 32; ++b) refused[b] = true;
  for (unsigned char ch : std::string_view("<>:\"|?*")) refused[ch] = true;
  return refused;
}();

}  // namespace

bool Exists(const std::string& native) {
  struct stat st;
  return lstat(native.c_str(), &st) == 0;
}

// Finds the entry of folder whose name equals want (Windows-1252) without regard to case, by reading the whole

namespace {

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

}  // namespace

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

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

int Resolve(const std::string& name, std::string& native, Found* found, struct stat* st) {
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
}  // namespace posix

using namespace posix;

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
}  // namespace plat
