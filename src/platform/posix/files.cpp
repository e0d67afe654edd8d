// Files on the POSIX back end: opening, reading and writing, renaming, removing, attributes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "backend.h"

namespace plat {

using namespace posix;

namespace {

void SetError(int* error, int value) {
  if (error) *error = value;
}

// An open file. A regular file's position is kept here rather than in the kernel's file: a seek is then no
// system call, and reads and writes go to their place with pread and pwrite (every archive entry costs two seeks,
// to its local header and to its data). Other files (pipes, devices) use the kernel's position.
struct OpenFile {
  int fd;
  bool positioned;  // a regular file: position is where the next read or write goes
  std::int64_t position;
};

// open(), tried again when a signal interrupts it; never inherited by a started program.
int OpenRetrying(const std::string& native, int flags) {
  int fd;
  do {
    fd = open(native.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

OpenFile* Record(File f) { return reinterpret_cast<OpenFile*>(f); }

// The File of an open descriptor; NoFile (and the descriptor closed) when no record can be had.
File Adopt(int fd, bool regular, int* error) {
  auto* record = new (std::nothrow) OpenFile{fd, regular, 0};
  if (!record) {
    close(fd);
    SetError(error, ErrorOther);
    return NoFile;
  }
  SetError(error, ErrorNone);
  return reinterpret_cast<File>(record);
}

// The read-only attribute is the absence of every write permission bit; Windows refuses to open such a file for
// writing or to delete it, whoever asks (root included).
bool ReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

// Gives native the permissions of model, so that a program stays executable. Only the permission bits: a
// set-user-ID or set-group-ID bit is not passed on to new content.
bool GiveModeOf(const struct stat& model, const std::string& native) {
  return chmod(native.c_str(), model.st_mode & 0777) == 0;
}

// Opens an existing file for reading under its name as written, when that is what the name resolves to, and
// checks it afterwards on the open file: one look-up of the path instead of two. NoFile when the full look-up
// must decide. Only for reading: an open for writing is seen by others (a closed-after-writing event) even
// when it is then refused.
File OpenReadAsWritten(const std::string& name, int* error) {
  std::string base, written;
  std::vector<std::string> comps;
  if (SplitName(name, base, comps, written) != ErrorNone) return NoFile;
  const int fd = OpenRetrying(written, O_RDONLY);
  if (fd < 0) return NoFile;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return NoFile;  // the full look-up gives the error
  }
  return Adopt(fd, S_ISREG(st.st_mode), error);
}

File Open(const std::string& name, int flags, bool create, int* error) {
  if (flags == O_RDONLY) {
    const File f = OpenReadAsWritten(name, error);
    if (f != NoFile) return f;
  }
  std::string native;
  Found found;
  struct stat known;
  int rc = Resolve(name, native, &found, &known, create);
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
  const int fd = OpenRetrying(native, flags);
  if (fd < 0) {
    SetError(error, MapErrno(errno, native));
    return NoFile;
  }
  return Adopt(fd, !exists || S_ISREG(st.st_mode), error);
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------------------------

File OpenRead(const std::string& name, int* error) { return Open(name, O_RDONLY, false, error); }

File OpenReadWrite(const std::string& name, int* error) { return Open(name, O_RDWR, false, error); }

File CreateTruncate(const std::string& name, int* error) {
  return Open(name, O_RDWR | O_CREAT | O_TRUNC, true, error);
}

File CreateNew(const std::string& name, int* error) { return Open(name, O_RDWR | O_CREAT | O_EXCL, true, error); }

std::int32_t Read(File f, void* buffer, std::int32_t count) {
  if (f == NoFile || count < 0 || (count > 0 && !buffer)) return -1;
  OpenFile& file = *Record(f);
  auto* p = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(count - done);
    const ssize_t n = file.positioned ? pread(file.fd, p + done, want, static_cast<off_t>(file.position))
                                      : read(file.fd, p + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) return -1;
    if (n <= 0) break;
    done += static_cast<std::int32_t>(n);
    file.position += n;
  }
  return done;
}

std::int32_t Write(File f, const void* buffer, std::int32_t count) {
  if (f == NoFile || count < 0 || (count > 0 && !buffer)) return -1;
  OpenFile& file = *Record(f);
  const auto* p = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(count - done);
    const ssize_t n = file.positioned ? pwrite(file.fd, p + done, want, static_cast<off_t>(file.position))
                                      : write(file.fd, p + done, want);
    if (n < 0 && errno == EINTR) continue;
    // No room is a short write; anything else an error.
    if (n <= 0) return done > 0 ? done : (n < 0 && !NoRoom(errno) ? -1 : 0);
    done += static_cast<std::int32_t>(n);
    file.position += n;
  }
  return done;
}

bool Seek(File f, std::int64_t offset) {
  if (f == NoFile || offset < 0) return false;
  OpenFile& file = *Record(f);
  if (!file.positioned) return lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  file.position = offset;
  return true;
}

std::int64_t Length(File f) {
  struct stat st;
  if (f == NoFile || fstat(Record(f)->fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

void CloseFile(File f) {
  if (f == NoFile) return;
  close(Record(f)->fd);
  delete Record(f);
}

int posix::Descriptor(File f) { return f == NoFile ? -1 : Record(f)->fd; }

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
  struct stat old;
  if (lstat(dst.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode) || ReadOnlyFile(old)) return false;
    // The new file takes the permissions of the one it replaces.
    if (S_ISREG(old.st_mode) && S_ISREG(st.st_mode) && (st.st_mode & 0777) != (old.st_mode & 0777)) {
      if (!GiveModeOf(old, src)) return false;
    }
  }
  return rename(src.c_str(), dst.c_str()) == 0;
}

bool CopyAccessMode(const std::string& from, const std::string& to) {
  std::string src, dst;
  if (Resolve(from, src) != ErrorNone || Resolve(to, dst) != ErrorNone) return false;
  struct stat st;
  if (stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return GiveModeOf(st, dst);
}

File TakeLock(const std::string& name, int* error) {
  std::string native;
  const int rc = Resolve(name, native);
  if (rc != ErrorNone) {
    SetError(error, rc);
    return NoFile;
  }
  // An advisory lock on the open file: the kernel drops it with the last descriptor, so a killed holder leaves
  // none behind. The file itself stays (removing it would let a third process lock a name no longer there).
  const int fd = OpenRetrying(native, O_RDWR | O_CREAT);
  if (fd < 0) {
    SetError(error, MapErrno(errno, native));
    return NoFile;
  }
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    close(fd);
    SetError(error, err == EWOULDBLOCK ? ErrorSharingViolation : MapErrno(err, native));
    return NoFile;
  }
  return Adopt(fd, true, error);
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

}  // namespace plat
