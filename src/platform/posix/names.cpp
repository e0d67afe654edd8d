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

bool Exists(const std::string& native) {
  struct stat st;
  return lstat(native.c_str(), &st) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& native) {
  std::size_t slash = native.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : native.substr(0, slash);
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

namespace {

// Characters Windows refuses in a name component.
constexpr std::array<bool, 256> kRefusedInName = [] {
  std::array<bool, 256> refused{};
  for (int b = 0; b < 32; ++b) refused[b] = true;
  for (unsigned char ch : std::string_view("<>:\"|?*")) refused[ch] = true;
  return refused;
}();

// The key a program name is found by: its case folded.
std::string FoldedKey(std::string_view name) { return FoldedName(name); }

// The key of an on-disk name (UTF-8), or false for a name no program name can spell (not valid UTF-8, or "." and
// ".."): such a name is never matched.
bool DiskKey(const char* name, std::string& key) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  bool exact = false;
  key = FoldedKey(Utf8ToProgram(name, &exact, true));
  return exact;
}

// Finds the entry of folder whose name equals want without regard to case, by reading the whole folder. Of
// several, the smallest on-disk name wins, so the choice does not depend on the order of the listing.
// 1: found, 0: no such entry, -1: the folder cannot be read.
int ScanNoCase(const std::string& folder, const std::string& want, std::string& found) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  const std::string wantKey = FoldedKey(want);
  bool have = false;
  std::string key;
  while (dirent* e = readdir(dir)) {
    if (!DiskKey(e->d_name, key) || key != wantKey) continue;
    if (!have || found.compare(e->d_name) > 0) found = e->d_name;
    have = true;
  }
  closedir(dir);
  return have ? 1 : 0;
}

// ---- Folder listings kept for the case-blind look-up ---------------------------------------------------------

// A name that does not exist as written needs the case-blind look-up of its folder, and every new file is such
// a name: reading the folder each time makes an archive of n files in one folder cost n * n. So the folded names
// of the folders looked up last are kept, each with an inotify watch. Before a kept listing is used, the events
// queued since are applied to it (a name made adds one to its key, a name gone takes one away), and anything it
// cannot follow (the folder moved or gone, lost events) drops it. The kernel queues an event before the call
// that changed the folder returns, so a kept listing is never behind a change that has finished, whoever made
// it. A listing only says whether some entry has the key; which one is read from the folder itself, which is
// rare (another case of a name that exists). Without inotify the folder is read at every look-up.
constexpr std::size_t KeptListings = 2;
// Bounds the memory of a listing (a name costs about 100 bytes); a larger folder is read at every look-up.
constexpr std::size_t MaxKeptNames = std::size_t{1} << 20;
constexpr std::uint32_t WatchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct FolderListing {
  std::string folder;  // native path; empty: slot unused
  dev_t device = 0;
  ino_t inode = 0;
  int watch = -1;
  std::uint64_t lastUse = 0;
  std::unordered_map<std::string, std::uint32_t> keys;  // folded name -> number of entries with that key
};

std::mutex gListingsLock;
int gWatchFd = -2;  // -2: not tried yet, -1: inotify not available
FolderListing gListings[KeptListings];
std::uint64_t gListingUses = 0;

void ForgetListing(FolderListing& l) {
  if (l.watch >= 0) {
    bool shared = false;  // the same folder kept under another path has the same watch
    for (const FolderListing& other : gListings) shared = shared || (&other != &l && other.watch == l.watch);
    if (!shared) inotify_rm_watch(gWatchFd, l.watch);
  }
  l = FolderListing{};
}

// Applies one event to l. While l is being read (building), removals are left out (see KeepListing).
void ApplyEvent(FolderListing& l, const inotify_event& ev, bool building) {
  std::string key;
  if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && ev.len > 0) {
    if (DiskKey(ev.name, key) && ++l.keys[key] == 1 && l.keys.size() > MaxKeptNames) ForgetListing(l);
  } else if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) && ev.len > 0) {
    if (building || !DiskKey(ev.name, key)) return;
    const auto it = l.keys.find(key);
    if (it == l.keys.end()) {
      ForgetListing(l);  // a name it never had: it no longer knows the folder
    } else if (--it->second == 0) {
      l.keys.erase(it);
    }
  } else {
    if (ev.mask & IN_IGNORED) l.watch = -1;  // the kernel has removed the watch already
    ForgetListing(l);
  }
}

// Applies the events queued since the last call to the kept listings; building: the listing just read.
void ApplyEvents(const FolderListing* building = nullptr) {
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
        if (!l.folder.empty() && (l.watch == ev->wd || (ev->mask & IN_Q_OVERFLOW))) ApplyEvent(l, *ev, &l == building);
      }
    }
    if (drained) return;
  }
}

// Reads folder into a free (or the least recently used) slot. Null when it cannot be kept.
FolderListing* KeepListing(const std::string& folder, const struct stat& st) {
  FolderListing* l = &gListings[0];
  for (FolderListing& slot : gListings) {
    if (slot.folder.empty() || slot.lastUse < l->lastUse) l = &slot;
    if (slot.folder.empty()) break;
  }
  ForgetListing(*l);
  // Watched before it is read, so that no change between the two is missed.
  const int watch = inotify_add_watch(gWatchFd, folder.c_str(), WatchedChanges);
  if (watch < 0) return nullptr;
  l->watch = watch;
  l->folder = folder;
  DIR* dir = opendir(folder.c_str());
  struct stat read;
  if (!dir || fstat(dirfd(dir), &read) != 0 || read.st_dev != st.st_dev || read.st_ino != st.st_ino) {
    if (dir) closedir(dir);
    ForgetListing(*l);
    return nullptr;
  }
  l->device = st.st_dev;
  l->inode = st.st_ino;
  std::string key;
  while (dirent* e = readdir(dir)) {
    if (DiskKey(e->d_name, key)) ++l->keys[key];
    if (l->keys.size() > MaxKeptNames) break;
  }
  closedir(dir);
  if (l->keys.size() > MaxKeptNames) {
    ForgetListing(*l);
    return nullptr;
  }
  // Changes made while it was read are queued and may or may not be in it. A name made then counts once more,
  // which is safe: a key found is checked against the folder itself. A name gone then may never have been
  // counted, so taking it away could hide another entry of the same key: those removals are left out.
  ApplyEvents(l);
  return l;
}

// Looks want up in a kept listing of folder, reading the folder first when none is kept. False when no listing
// can be kept; otherwise have tells whether some entry has want's key.
bool FindKept(const std::string& folder, const std::string& want, bool& have) {
  std::lock_guard<std::mutex> lock(gListingsLock);
  if (gWatchFd == -2) gWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (gWatchFd < 0) return false;
  ApplyEvents();
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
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
  if (!l && !(l = KeepListing(folder, st))) return false;
  l->lastUse = ++gListingUses;
  have = l->keys.count(FoldedKey(want)) > 0;
  return true;
}

// Finds the entry of folder whose name equals want without regard to case; of several, the smallest.
// 1: found, 0: no such entry, -1: the folder cannot be read.
int FindNoCase(const std::string& folder, const std::string& want, std::string& found) {
  bool have = false;
  if (FindKept(folder, want, have) && !have) return 0;
  return ScanNoCase(folder, want, found);
}

}  // namespace

int SplitName(const std::string& name, std::string& base, std::vector<std::string>& comps, std::string& written) {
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
      if (const std::size_t carried = CarriedLength(rest, end)) {
        end += carried - 1;  // a character the code page lacks, not a control
        continue;
      }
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
    AppendProgramAsUtf8(written, comp);
  }
  return ErrorNone;
}

int Resolve(const std::string& name, std::string& native, Found* found, struct stat* st, bool making) {
  if (found) *found = Found::Unknown;
  std::string base, written;
  std::vector<std::string> comps;
  if (const int rc = SplitName(name, base, comps, written); rc != ErrorNone) return rc;
  // Most names exist as written, or all but their last component do (a file about to be made): a look-up or two
  // instead of one per component.
  native = written;
  if (comps.empty()) return ErrorNone;
  // A name about to be made is mostly a new one: when no entry of its folder has its key, it is missing, and its
  // own look-up is spared.
  bool have = false;
  if (making && FindKept(ParentOf(written), comps.back(), have) && !have) {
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
    std::string candidate = Join(path, ProgramToUtf8(comp));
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
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ErrorDiskFull;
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

bool SameFile(const std::string& a, const std::string& b) {
  std::string nativeA, nativeB;
  struct stat stA, stB;
  return Resolve(a, nativeA) == ErrorNone && Resolve(b, nativeB) == ErrorNone && stat(nativeA.c_str(), &stA) == 0 &&
         stat(nativeB.c_str(), &stB) == 0 && stA.st_dev == stB.st_dev && stA.st_ino == stB.st_ino;
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& pattern) {
  auto sameNoCase = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (FoldCp1252(static_cast<unsigned char>(a[i])) != FoldCp1252(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  std::vector<std::string> names;
  const std::size_t star = pattern.find('*');
  std::string native;
  if (star == std::string::npos || Resolve(folder, native) != ErrorNone) return names;
  const std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  DIR* dir = opendir(native.c_str());
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    bool exact = true;
    const std::string name = Utf8ToProgram(e->d_name, &exact);
    if (!exact || name.size() < prefix.size() + suffix.size() ||
        !sameNoCase(name.substr(0, prefix.size()), prefix) ||
        !sameNoCase(name.substr(name.size() - suffix.size()), suffix)) {
      continue;
    }
    struct stat st;
    if (e->d_type == DT_REG || (e->d_type == DT_UNKNOWN && stat(Join(native, e->d_name).c_str(), &st) == 0 &&
                                S_ISREG(st.st_mode))) {
      names.push_back(name);
    }
  }
  closedir(dir);
  return names;
}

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
    comps.push_back(Utf8ToProgram(comp));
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

std::string ToConsoleText(const std::string& text) { return ProgramToUtf8(text); }

std::string ToNativePath(const std::string& name) {
  std::string native;
  return Resolve(name, native) == ErrorNone ? native : std::string();
}
}  // namespace plat
