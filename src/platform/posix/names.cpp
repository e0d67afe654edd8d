// Names on the POSIX back end: the Windows-style namespace over the file system (drive Z: is "/"), the
// case-blind look-up of names not found as written, and the folder and name functions of platform.h.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The smallest on-disk name in dir whose key is want's key, so that the choice does not depend on the order of
// the listing. False when there is none.
bool SmallestMatch(DIR* dir, const std::string& want, std::string& found) {
  const std::string wantKey = FoldedKey(want);
  bool have = false;
  std::string key;
  while (dirent* e = readdir(dir)) {
    if (!DiskKey(e->d_name, key) || key != wantKey) continue;
    if (!have || found.compare(e->d_name) > 0) found = e->d_name;
    have = true;
  }
  return have;
}

// Finds the entry of folder whose name equals want without regard to case, by reading the whole folder; of
// several, the smallest. 1: found, 0: no such entry, -1: the folder cannot be read.
int ScanNoCase(const std::string& folder, const std::string& want, std::string& found) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  const bool have = SmallestMatch(dir, want, found);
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

// ---- Folder paths resolved case-blindly, kept -----------------------------------------------------------------

// A folder whose name differs in case from the name the program uses (the usual installation: the program forms
// its folder's name in lower case) sends every name below it through the component walk, with a read of the
// folder that holds the mis-cased name: about thirty calls per file instead of three. So the resolution of a path
// up to a folder matched case-blindly is kept, as written -> native. A fresh walk gives the same native path as
// long as, in each folder where a component was matched case-blindly (a guard), the names of that component's
// key are the same (the name as written still absent, the same smallest match), and the path up to that folder
// still leads to the same folder. The first is watched with inotify on the guard's folder: any event on a name of
// the key, or on the folder itself, drops the resolution (the kernel queues it before the call that made the
// change returns, as for the listings above). The second is a stat of each guard's folder at every use: it sees
// the folder, or one above it, moved or replaced, and a file system mounted over it, which inotify does not
// report. Components taken as written need nothing more: they exist, as the guards' folders below them were
// just found.
constexpr std::size_t KeptPrefixes = 4;

struct Guard {
  std::string folder;  // native path of the folder the component was matched in
  dev_t device = 0;
  ino_t inode = 0;
  int watch = -1;
  std::string key;  // the component's key
};

struct KeptPrefix {
  std::string written, native;  // written empty: slot unused
  std::vector<Guard> guards;    // one per component matched case-blindly, outermost first
  std::uint64_t id = 0, lastUse = 0;
};

KeptPrefix gPrefixes[KeptPrefixes];
std::uint64_t gPrefixIds = 0;

// Removes a watch that neither a listing nor a kept resolution uses any longer (a folder watched twice has one
// watch).
void ReleaseWatch(int watch) {
  if (watch < 0) return;
  for (const FolderListing& l : gListings) {
    if (l.watch == watch) return;
  }
  for (const KeptPrefix& p : gPrefixes) {
    for (const Guard& g : p.guards) {
      if (g.watch == watch) return;
    }
  }
  inotify_rm_watch(gWatchFd, watch);
}

void ForgetListing(FolderListing& l) {
  const int watch = l.watch;
  l = FolderListing{};
  ReleaseWatch(watch);
}

void ForgetPrefix(KeptPrefix& p) {
  const std::vector<Guard> guards = std::move(p.guards);
  p = KeptPrefix{};
  for (const Guard& g : guards) ReleaseWatch(g.watch);
}

// Whether the folder of each guard is still the one watched.
bool GuardsHold(const std::vector<Guard>& guards) {
  for (const Guard& g : guards) {
    struct stat st;
    if (stat(g.folder.c_str(), &st) != 0 || st.st_dev != g.device || st.st_ino != g.inode) return false;
  }
  return true;
}

// Drops every kept resolution that ev may change.
void ApplyPrefixEvent(const inotify_event& ev) {
  std::string key;
  bool keyed = false, known = false;  // known: key (and keyed, whether the name has one) worked out
  for (KeptPrefix& p : gPrefixes) {
    if (p.written.empty()) continue;
    bool drop = (ev.mask & IN_Q_OVERFLOW) != 0;
    for (Guard& g : p.guards) {
      if (g.watch != ev.wd) continue;
      if (ev.mask & IN_IGNORED) g.watch = -1;  // the kernel has removed the watch already
      if (ev.len == 0) {
        drop = true;  // the folder itself moved, removed or unmounted
        continue;
      }
      if (!known) keyed = DiskKey(ev.name, key);
      known = true;
      drop = drop || (keyed && key == g.key);
    }
    if (drop) ForgetPrefix(p);
  }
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
      ApplyPrefixEvent(*ev);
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

// The kept resolution of the longest folder path that written begins with, checked: its written and native
// paths and its id. False when none holds.
bool FindPrefix(const std::string& written, std::string& wprefix, std::string& nprefix, std::uint64_t& id) {
  std::lock_guard<std::mutex> lock(gListingsLock);
  bool any = false;
  for (const KeptPrefix& p : gPrefixes) any = any || !p.written.empty();
  if (!any) return false;  // nothing kept, nothing to bring up to date: a well-cased name pays no call here
  ApplyEvents();
  KeptPrefix* best = nullptr;
  for (KeptPrefix& p : gPrefixes) {
    const std::size_t n = p.written.size();
    if (n == 0 || written.compare(0, n, p.written) != 0 || (written.size() > n && written[n] != '/')) continue;
    if (!best || n > best->written.size()) best = &p;
  }
  if (!best) return false;
  if (!GuardsHold(best->guards)) {
    ForgetPrefix(*best);
    return false;
  }
  best->lastUse = ++gListingUses;
  wprefix = best->written;
  nprefix = best->native;
  id = best->id;
  return true;
}

// Matches comp in folder case-blindly once more, under a watch of folder, and keeps the resolution of written
// (the path as written up to and including comp) to folder's entry, extending the kept resolution parent (0: the
// walk started from its base). Returns the entry and sets id, or returns empty when nothing could be kept (the
// caller keeps what its own look-up found).
std::string KeepPrefix(std::uint64_t parent, const std::string& folder, const std::string& comp,
                       const std::string& written, std::uint64_t& id) {
  std::lock_guard<std::mutex> lock(gListingsLock);
  if (gWatchFd < 0) return {};
  ApplyEvents();
  std::vector<Guard> guards;
  if (parent != 0) {
    const KeptPrefix* above = nullptr;
    for (const KeptPrefix& p : gPrefixes) above = p.id == parent && !p.written.empty() ? &p : above;
    if (!above || !GuardsHold(above->guards)) return {};
    guards = above->guards;
  }
  // Watched before the folder is read, and the folder read the one watched, as for a listing.
  struct stat before, read;
  if (stat(folder.c_str(), &before) != 0) return {};
  const int watch = inotify_add_watch(gWatchFd, folder.c_str(), WatchedChanges);
  if (watch < 0) return {};
  std::string entry;
  DIR* dir = opendir(folder.c_str());
  const bool matched = dir && fstat(dirfd(dir), &read) == 0 && read.st_dev == before.st_dev &&
                       read.st_ino == before.st_ino && !Exists(Join(folder, ProgramToUtf8(comp))) &&
                       SmallestMatch(dir, comp, entry);
  if (dir) closedir(dir);
  if (!matched) {
    ReleaseWatch(watch);
    return {};
  }
  guards.push_back(Guard{folder, before.st_dev, before.st_ino, watch, FoldedKey(comp)});
  KeptPrefix* slot = &gPrefixes[0];
  for (KeptPrefix& p : gPrefixes) {
    if (p.written == written) {
      slot = &p;
      break;
    }
    if (p.written.empty() || (!slot->written.empty() && p.lastUse < slot->lastUse)) slot = &p;
  }
  // The slot's old guards are let go only once the new ones are in place: they may share watches.
  KeptPrefix old = std::move(*slot);
  *slot = KeptPrefix{written, Join(folder, entry), std::move(guards), ++gPrefixIds, ++gListingUses};
  for (const Guard& g : old.guards) ReleaseWatch(g.watch);
  id = slot->id;
  return entry;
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
  native = written;
  if (comps.empty()) return ErrorNone;
  // A folder above the name that was matched case-blindly before: its kept resolution stands for the path up to
  // it, and the rest is taken from there as if the name had been written so.
  std::string path = written;       // the name as written below that folder
  std::string start = base;         // where the component walk starts, at comps[from]
  std::string startWritten = base;  // the same place as written
  std::size_t from = 0;
  std::uint64_t prefix = 0;
  std::string wprefix, nprefix;
  if (FindPrefix(written, wprefix, nprefix, prefix)) {
    const auto below = static_cast<std::size_t>(std::count(written.begin() + wprefix.size(), written.end(), '/'));
    if (below <= comps.size()) {
      path = nprefix + written.substr(wprefix.size());
      start = nprefix;
      startWritten = wprefix;
      from = comps.size() - below;
    } else {
      prefix = 0;
    }
  }
  // Most names exist as written, or all but their last component do (a file about to be made): a look-up or two
  // instead of one per component.
  native = path;
  // A name about to be made is mostly a new one: when no entry of its folder has its key, it is missing, and its
  // own look-up is spared.
  bool have = false;
  if (making && FindKept(ParentOf(path), comps.back(), have) && !have) {
    if (found) *found = Found::Missing;
    return ErrorNone;
  }
  struct stat own;
  if (stat(path.c_str(), st ? st : &own) == 0) {
    if (found) *found = Found::Exists;
    return ErrorNone;
  }
  if (errno == ENOENT) {
    const std::string folder = ParentOf(path);
    std::string entry;
    const int r = FindNoCase(folder, comps.back(), entry);
    if (r == 0 && found) *found = Found::Missing;  // a dangling link would have been listed
    if (r == 1) native = Join(folder, entry);
    if (r >= 0) return ErrorNone;
  }

  std::string at = start, atWritten = startWritten;
  bool lookup = true;  // false once a component does not exist at all: nothing below it can
  bool keeping = true;
  for (std::size_t i = from; i < comps.size(); ++i) {
    const std::string utf8 = ProgramToUtf8(comps[i]);
    std::string candidate = Join(at, utf8);
    atWritten = Join(atWritten, utf8);
    if (lookup && !Exists(candidate)) {
      std::string entry;
      if (FindNoCase(at, comps[i], entry) == 1) {
        // A folder on the way: kept, so that the names below it skip this walk (a file's own name is not).
        // Once one cannot be kept, none below it is: it would lack that folder's guard.
        if (keeping && i + 1 < comps.size()) {
          std::string kept = KeepPrefix(prefix, at, comps[i], atWritten, prefix);
          keeping = !kept.empty();
          if (keeping) entry = std::move(kept);
        }
        candidate = Join(at, entry);
      } else {
        lookup = false;
      }
    }
    at = std::move(candidate);
  }
  native = at;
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
    default: return NoRoom(err) ? ErrorDiskFull : ErrorOther;
  }
}

bool NoRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }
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
