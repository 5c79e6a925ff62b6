/*
 * Provides the engine's file-system layer: generic TkxFileSystem helpers built only on its virtual
 * primitives, and TkxOSFileSystem, which maps each primitive onto POSIX calls with relative paths
 * resolved against a base directory. Failures are recorded through SetError or SetErrno, which
 * return false, and read and write calls return -1 instead. Sharing between handles is enforced
 * with open-file-description locks on the single byte kxShareLockByte: ordinary opens take it
 * shared, while creating, deleting, renaming and exclusive opens need it exclusive. Directory
 * search reads all matches in FindFirstFile, and FindNextFile then steps through that list.
 */
#include "kxFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "NmbText.h"

namespace nmb {

namespace {

// Days between 1899-12-30 and 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Adds the Unix time, converted to days, to the epoch offset; for example tv_sec 86400 with
// tv_nsec 0 gives 25569 + 1 = 25570.0.
double ToDateTime(const struct timespec& ts) {
  return kUnixEpochDays + (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / 86400.0;
}

// Matches case-insensitively for ASCII, where '*' matches any run including an empty one and '?'
// matches one character. Example: name "ab.txt" with mask "*.TXT" fails at 'a' and at 'b', each
// time retrying the star with one more name character consumed, then matches ".txt" and reaches
// the end of both strings.
bool MatchFrom(const char* n, const char* m) {
  // Iterative wildcard match with back-tracking to the last "*".
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*m == '*') {
      star = m++;
      resume = n;
    } else if (*m == '?' || (*m && NmbLowerAscii(*m) == NmbLowerAscii(*n))) {
      ++m;
      ++n;
    } else if (star) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  // Stars left in the mask after the name is used up match nothing and may remain; any other
  // leftover mask character fails the match.
  return *m == 0;
}

// Any errno not listed becomes kxErrIo, so callers only ever see codes from the kx set.
int MapErrno(int e) {
  switch (e) {
    case ENOENT:
      return kxErrFileNotFound;
    case ENOTDIR:
      return kxErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kxErrAccessDenied;
    case EBADF:
      return kxErrInvalidHandle;
    case EEXIST:
    case ENOTEMPTY:
      return kxErrAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return kxErrDiskFull;
    case EAGAIN:
      return kxErrLockViolation;
    case EXDEV:
      return kxErrNotSameDevice;
    default:
      return kxErrIo;
  }
}

// Takes a non-blocking lock owned by the open file description rather than the process, so two
// descriptors in one process conflict with each other. Asking again on the same description
// replaces the lock type, and closing the description releases the lock. Returns false with errno
// set on a conflict.
bool OfdLock(int fd, short type, int64_t start, int64_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(len);
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

// Takes a shortcut for these two masks so that "*.*" also accepts names with no dot, such as
// "README", which MatchFrom would reject.
bool kxMatchesMask(const std::string& name, const std::string& mask) {
  if (mask == "*.*" || mask == "*") return true;
  return MatchFrom(name.c_str(), mask.c_str());
}

// Gives "" for "x", "/" for "/x" and "a" for "a/b" or "a/".
std::string kxExtractFileDir(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) return "";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string kxExtractFileName(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Looks for the dot only in the name part and keeps it, so "d.v/f.tar.gz" gives ".gz" and "d.v/f"
// gives "".
std::string kxExtractFileExt(const std::string& path) {
  std::string name = kxExtractFileName(path);
  size_t p = name.find_last_of('.');
  return p == std::string::npos ? "" : name.substr(p);
}

// Writes each piece with FileWrite at consecutive positions. A short piece stops the loop with -1,
// and the pieces written before it stay written.
int64_t TkxFileSystem::FileWriteGather(TkxHandle h, const std::vector<TkxPiece>& pieces, int64_t position) {
  int64_t done = 0;
  for (const TkxPiece& p : pieces) {
    if (FileWrite(h, p.Data, p.Count, position + done) != p.Count) return -1;
    done += p.Count;
  }
  return done;
}

// When the target is a directory, the copy keeps the source's name inside it. Copies in 4096-byte
// blocks up to the size read at the start; a size of 10000 gives blocks of 4096, 4096 and 1808
// bytes. The output is closed even after a failed block, and a failed close also makes the result
// false.
bool TkxFileSystem::CopyFile(const std::string& source, const std::string& target) {
  std::string dest = target;
  if (DirectoryExists(target)) dest = target + "/" + kxExtractFileName(source);
  TkxHandle in = OpenFile(source, kxOpenRead | kxShareDenyNone);
  if (!IsValidHandle(in)) return false;
  TkxHandle out = CreateFile(dest);
  if (!IsValidHandle(out)) {
    CloseFile(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(4096);
  int64_t size = GetFileSize(in);
  for (int64_t pos = 0; ok && pos < size; pos += 4096) {
    int64_t n = std::min<int64_t>(4096, size - pos);
    ok = FileRead(in, buf.data(), n, pos) == n && FileWrite(out, buf.data(), n, pos) == n;
  }
  CloseFile(in);
  ok = CloseFile(out) && ok;
  return ok;
}

// Trailing slashes are stripped so that the last component is the name listed in the parent
// directory. The root and an empty path count as existing without a lookup. The attribute is still
// checked because the listing may also return files.
bool TkxFileSystem::DirectoryExists(const std::string& path) {
  TkxFindFileRec rec;
  // Directories are looked up through the listing of their parent.
  std::string full = ExpandFileName(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full == "/" || full.empty()) return true;
  bool found = FindFirstFile(full, kxAttrDirectory, rec);
  bool isDir = found && (rec.Attributes & kxAttrDirectory);
  if (found) FindFileClose(rec);
  GetLastError();
  return isDir;
}

// Asks for attribute 0 so that directories are left out of the listing, and checks the attribute
// again on the match.
bool TkxFileSystem::FileExists(const std::string& path) {
  TkxFindFileRec rec;
  bool found = FindFirstFile(ExpandFileName(path), 0, rec);
  bool isFile = found && !(rec.Attributes & kxAttrDirectory);
  if (found) FindFileClose(rec);
  GetLastError();
  return isFile;
}

// Any code above kxErrNoLockingSupport gets the generic unknown text before the switch is reached.
std::string TkxFileSystem::GetErrorMessage(int code) {
  if (code == kxErrNoLockingSupport) return "No locking support";
  if (code > kxErrNoLockingSupport) return "Unknown reason";
  switch (code) {
    case kxErrNone:
      return "The operation completed successfully.";
    case kxErrFileNotFound:
      return "The system cannot find the file specified.";
    case kxErrPathNotFound:
      return "The system cannot find the path specified.";
    case kxErrAccessDenied:
      return "Access is denied.";
    case kxErrInvalidHandle:
      return "The handle is invalid.";
    case kxErrSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kxErrLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case kxErrDiskFull:
      return "There is not enough space on the disk.";
    case kxErrAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kxErrNotSameDevice:
      return "The file cannot be moved to a different directory.";
    default:
      return "Input/output error.";
  }
}

// Strips trailing slashes but keeps a lone "/", so ExpandFileName can join names with a single
// separator.
TkxOSFileSystem::TkxOSFileSystem(std::string baseDirectory) : base_(std::move(baseDirectory)) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
}

TkxOSFileSystem::~TkxOSFileSystem() = default;

// Always returns false so that callers can return it directly.
bool TkxOSFileSystem::SetError(int err) {
  last_error_ = err;
  return false;
}

bool TkxOSFileSystem::SetErrno(int errnum) { return SetError(MapErrno(errnum)); }

// Absolute paths are returned unchanged. Leading "./" and "../" segments are consumed, and each
// "../" drops one component of the base; segments inside the path are left as they are. Example:
// base "/data/db" with "../x/y" gives "/data/x/y".
std::string TkxOSFileSystem::ExpandFileName(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  std::string rest = path;
  std::string base = base_;
  for (;;) {
    if (rest.rfind("./", 0) == 0) {
      rest.erase(0, 2);
    } else if (rest.rfind("../", 0) == 0) {
      rest.erase(0, 3);
      base = kxExtractFileDir(base);
    } else {
      break;
    }
  }
  if (base.empty()) return rest;
  if (rest.empty()) return base;
  return base == "/" ? "/" + rest : base + "/" + rest;
}

// Because locks on one description replace each other, calling this with false after true
// downgrades the lock instead of adding a second one.
bool TkxOSFileSystem::TakeShareLock(int fd, bool exclusive) {
  return OfdLock(fd, exclusive ? F_WRLCK : F_RDLCK, kxShareLockByte, 1);
}

// Opens without O_TRUNC and truncates only after the exclusive lock is held, so a file still open
// through another handle keeps its content when creation is refused.
TkxHandle TkxOSFileSystem::CreateFile(const std::string& path) {
  std::string full = ExpandFileName(path);
  // Creating replaces the content, so it needs the file to itself.
  int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetErrno(errno);
    return kxInvalidHandle;
  }
  // Fails if any other description holds the share byte, whether shared or exclusive.
  if (!TakeShareLock(fd, true)) {
    ::close(fd);
    SetError(kxErrSharingViolation);
    return kxInvalidHandle;
  }
  // A file that is empty already (a new one) is not truncated: on some file
  // systems a truncation to zero makes the close flush the file's later
  // content at once, which costs a temporary file its whole life on disk.
  struct stat st;
  bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
  if (!empty && ::ftruncate(fd, 0) != 0) {
    SetErrno(errno);
    ::close(fd);
    return kxInvalidHandle;
  }
  // Keep only the shared hold so that other opens of the new file may follow.
  TakeShareLock(fd, false);
  return fd;
}

// The low two bits of the mode pick the access, and bits 0x70 pick the sharing.
// physically_exclusive_ forces every open to be exclusive.
TkxHandle TkxOSFileSystem::OpenFile(const std::string& path, int mode) {
  std::string full = ExpandFileName(path);
  int access = mode & 3;
  int flags = (access == kxOpenRead) ? O_RDONLY : (access == kxOpenWrite ? O_WRONLY : O_RDWR);
  int fd = ::open(full.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    SetErrno(errno);
    return kxInvalidHandle;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetError(kxErrAccessDenied);
    return kxInvalidHandle;
  }
  bool exclusive = (mode & 0x70) == kxShareExclusive || physically_exclusive_;
  // A read lock needs a readable descriptor and a write lock a writable one;
  // a write-only open cannot hold a read lock, so it takes the sharing lock
  // through a second descriptor only when exclusive.
  bool locked = true;
  // A write-only shared open takes no lock at all, so it neither waits for nor blocks any other
  // handle.
  if (flags == O_WRONLY && !exclusive) {
    locked = true;
  } else if (flags == O_RDONLY && exclusive) {
    // An exclusive read-only open still refuses writers: test with a write
    // lock through a read-write descriptor when the file allows it.
    int probe = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
    // If the file cannot be opened read-write, the probe is skipped and only the shared lock is
    // taken. The probe's write lock goes away with its descriptor, so it only tests that no other
    // handle holds the byte.
    if (probe >= 0) {
      locked = TakeShareLock(probe, true);
      ::close(probe);
    }
    if (locked) locked = TakeShareLock(fd, false);
  } else {
    // Covers read-write opens, read-only shared opens and write-only exclusive opens, where the
    // descriptor can hold the lock type asked for.
    locked = TakeShareLock(fd, exclusive);
  }
  if (!locked) {
    ::close(fd);
    SetError(kxErrSharingViolation);
    return kxInvalidHandle;
  }
  return fd;
}

// Repeats pread until count bytes arrive, retrying after EINTR. At end of file it returns fewer
// than count, so callers must compare the result with what they asked for.
int64_t TkxOSFileSystem::FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) {
  if (h < 0 || count < 0 || position < 0) {
    SetError(kxErrInvalidHandle);
    return -1;
  }
  char* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(h, p + done, static_cast<size_t>(count - done), static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrno(errno);
      return -1;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  return done;
}

namespace {

// Writes the pieces from `position` on, going on where a short write stopped
// (pwritev may write less than asked; at most IOV_MAX pieces a call). The
// bytes written, or -1 with `err` the errno (0: the disk took nothing).
int64_t WriteAll(int fd, iovec* iov, size_t count, int64_t position, int& err) {
  // After a partial write, skips the fully written entries and trims the partly written one, so it
  // changes the caller's array. Example: pieces of 100 and 50 bytes with w = 120 leave first = 1
  // and iov[1] advanced by 20 with 30 bytes left, and the next call writes at position + 120.
  size_t first = 0;
  int64_t done = 0;
  while (first < count) {
    const int n = static_cast<int>(std::min<size_t>(count - first, IOV_MAX));
    ssize_t w = ::pwritev(fd, iov + first, n, static_cast<off_t>(position + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : 0;
      return -1;
    }
    done += w;
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return done;
}

}  // namespace

// A count of 0 passes no entries, so WriteAll skips its loop and the result is 0. On success the
// full count is returned, never a partial one.
int64_t TkxOSFileSystem::FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) {
  if (h < 0 || count < 0 || position < 0) {
    SetError(kxErrInvalidHandle);
    return -1;
  }
  iovec one{const_cast<void*>(buffer), static_cast<size_t>(count)};
  int err = 0;
  return Written(WriteAll(h, &one, count > 0 ? 1 : 0, position, err), count, err);
}

// Checks every count before anything is written, and leaves zero-length pieces out of the vector.
int64_t TkxOSFileSystem::FileWriteGather(TkxHandle h, const std::vector<TkxPiece>& pieces, int64_t position) {
  if (h < 0 || position < 0) {
    SetError(kxErrInvalidHandle);
    return -1;
  }
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  int64_t total = 0;
  for (const TkxPiece& p : pieces) {
    if (p.Count < 0) {
      SetError(kxErrInvalidHandle);
      return -1;
    }
    if (p.Count > 0) iov.push_back({const_cast<void*>(p.Data), static_cast<size_t>(p.Count)});
    total += p.Count;
  }
  int err = 0;
  return Written(WriteAll(h, iov.data(), iov.size(), position, err), total, err);
}

// WriteAll returns only after writing everything, so success reports the requested total. A write
// that took nothing is reported as kxErrDiskFull.
int64_t TkxOSFileSystem::Written(int64_t result, int64_t total, int err) {
  if (result >= 0) return total;
  if (err != 0)
    SetErrno(err);
  else
    SetError(kxErrDiskFull);
  return -1;
}

int64_t TkxOSFileSystem::GetFileSize(TkxHandle h) {
  struct stat st;
  if (h < 0 || ::fstat(h, &st) != 0) {
    SetError(kxErrInvalidHandle);
    return -1;
  }
  return st.st_size;
}

// Only shrinks the file or keeps its size: a larger or negative size is refused with kxErrIo, and
// an equal size truncates to the same length.
bool TkxOSFileSystem::SetFileSize(TkxHandle h, int64_t size) {
  int64_t cur = GetFileSize(h);
  if (cur < 0) return false;
  // The size only ever shrinks here; growing happens by writing.
  if (size > cur || size < 0) return SetError(kxErrIo);
  if (::ftruncate(h, static_cast<off_t>(size)) != 0) return SetErrno(errno);
  return true;
}

bool TkxOSFileSystem::CloseFile(TkxHandle h) {
  if (h < 0) return SetError(kxErrInvalidHandle);
  // EINTR from close is not reported as a failure.
  if (::close(h) != 0 && errno != EINTR) return SetErrno(errno);
  return true;
}

// Retries fdatasync after EINTR; this flushes the file's data and the metadata needed to read it
// back, not every timestamp.
bool TkxOSFileSystem::FileSync(TkxHandle h) {
  if (h < 0) return SetError(kxErrInvalidHandle);
  int rc;
  do rc = ::fdatasync(h);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? true : SetErrno(errno);
}

// Takes the end before the start and locks the range [start, end) without waiting. For example,
// start 768 and end 778 cover the ten lock bytes of a compound file. A conflict is reported as
// kxErrLockViolation.
bool TkxOSFileSystem::LockFile(TkxHandle h, bool write, int64_t end, int64_t start) {
  if (h < 0 || end <= start) return SetError(kxErrInvalidHandle);
  if (!OfdLock(h, write ? F_WRLCK : F_RDLCK, start, end - start)) {
    int e = errno;
    return SetError((e == EAGAIN || e == EACCES) ? kxErrLockViolation : MapErrno(e));
  }
  return true;
}

// Releases [start, end) whatever lock type was held there.
bool TkxOSFileSystem::UnlockFile(TkxHandle h, bool write, int64_t end, int64_t start) {
  if (h < 0 || end <= start) return SetError(kxErrInvalidHandle);
  if (!OfdLock(h, F_UNLCK, start, end - start)) return SetErrno(errno);
  return true;
}

bool TkxOSFileSystem::CreateDir(const std::string& path) {
  if (::mkdir(ExpandFileName(path).c_str(), 0755) != 0) return SetErrno(errno);
  return true;
}

bool TkxOSFileSystem::RemoveDir(const std::string& path) {
  if (::rmdir(ExpandFileName(path).c_str()) != 0) return SetErrno(errno);
  return true;
}

// Splits the path into a directory and a name mask, reads the whole directory at once into Pending
// in readdir order, and copies the first match into rec. stat follows links. Entries it cannot
// stat, and anything that is neither a regular file nor a requested directory, are skipped.
bool TkxOSFileSystem::FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) {
  std::string full = ExpandFileName(path);
  std::string dir = kxExtractFileDir(full);
  std::string mask = kxExtractFileName(full);
  if (dir.empty()) dir = ".";
  rec = TkxFindFileRec{};
  rec.Directory = dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SetErrno(errno);
  std::vector<TkxFindFileRec> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!kxMatchesMask(name, mask)) continue;
    struct stat st;
    std::string entry = dir == "/" ? "/" + name : dir + "/" + name;
    if (::stat(entry.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir && !(attributes & kxAttrDirectory)) continue;
    if (!isDir && !S_ISREG(st.st_mode)) continue;
    TkxFindFileRec r;
    r.Name = name;
    r.Attributes = isDir ? kxAttrDirectory : 0;
    r.Size = isDir ? 0 : st.st_size;
    r.Time = ToDateTime(st.st_mtim);
    found.push_back(std::move(r));
  }
  ::closedir(d);
  if (found.empty()) return SetError(kxErrFileNotFound);
  rec.Pending = std::move(found);
  rec.Index = 0;
  const TkxFindFileRec& first = rec.Pending[0];
  rec.Name = first.Name;
  rec.Attributes = first.Attributes;
  rec.Size = first.Size;
  rec.Time = first.Time;
  return true;
}

bool TkxOSFileSystem::FindNextFile(TkxFindFileRec& rec) {
  // Stepping past the last collected entry reports kxErrFileNotFound and leaves rec unchanged.
  if (rec.Index + 1 >= static_cast<int>(rec.Pending.size())) return SetError(kxErrFileNotFound);
  ++rec.Index;
  const TkxFindFileRec& r = rec.Pending[static_cast<size_t>(rec.Index)];
  rec.Name = r.Name;
  rec.Attributes = r.Attributes;
  rec.Size = r.Size;
  rec.Time = r.Time;
  return true;
}

void TkxOSFileSystem::FindFileClose(TkxFindFileRec& rec) {
  rec.Pending.clear();
  rec.Index = 0;
}

// Holds an exclusive share lock during unlink, so an open engine handle refuses the delete. If the
// file cannot be opened read-write, it is unlinked without that check.
bool TkxOSFileSystem::DeleteFile(const std::string& path) {
  std::string full = ExpandFileName(path);
  // Deleting needs exclusive use: refuse while any engine handle has it open.
  int fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    bool free = TakeShareLock(fd, true);
    if (!free) {
      ::close(fd);
      return SetError(kxErrSharingViolation);
    }
    int rc = ::unlink(full.c_str());
    int e = errno;
    ::close(fd);
    if (rc != 0) return SetErrno(e);
    return true;
  }
  if (::unlink(full.c_str()) != 0) return SetErrno(errno);
  return true;
}

// Refuses early if the target exists, and locks the source exclusively when it can be opened
// read-write. Falls back to a plain rename when RENAME_NOREPLACE is unsupported, leaving only the
// earlier stat check against an existing target.
bool TkxOSFileSystem::RenameFile(const std::string& oldPath, const std::string& newPath) {
  std::string from = ExpandFileName(oldPath);
  std::string to = ExpandFileName(newPath);
  struct stat st;
  if (::stat(to.c_str(), &st) == 0) return SetError(kxErrAlreadyExists);
  int fd = ::open(from.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 && !TakeShareLock(fd, true)) {
    ::close(fd);
    return SetError(kxErrSharingViolation);
  }
  // The check above and the rename are one step where the file system can
  // do it: two processes renaming onto one free name must not both succeed
  // (lock files are made that way, and a second one would split the
  // sessions between two files).
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(from.c_str(), to.c_str());
  // errno is saved here because the following close may overwrite it.
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (rc != 0) return e == EEXIST ? SetError(kxErrAlreadyExists) : SetErrno(e);
  return true;
}

// Uses stat directly instead of a directory listing, following links.
bool TkxOSFileSystem::DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(ExpandFileName(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool TkxOSFileSystem::FileExists(const std::string& path) {
  struct stat st;
  return ::stat(ExpandFileName(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns -1 for a bad handle, 0 when the path is missing or now names another file (for example,
// one renamed over it), and 1 when both name the same file.
int TkxOSFileSystem::PathNamesHandle(TkxHandle h, const std::string& path) {
  // Device and inode name a file for as long as it is open.
  struct stat own, named;
  if (h < 0 || ::fstat(h, &own) != 0) return -1;
  if (::stat(ExpandFileName(path).c_str(), &named) != 0) return 0;
  return own.st_dev == named.st_dev && own.st_ino == named.st_ino ? 1 : 0;
}

// Creates missing ancestors first by recursion. Example: with only "/a" present, "/a/b/c" recurses
// to "/a/b", creates it, then creates "/a/b/c". An existing non-directory fails with
// kxErrAlreadyExists.
bool TkxOSFileSystem::ForcePath(const std::string& path) {
  std::string full = ExpandFileName(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full.empty()) return true;
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? true : SetError(kxErrAlreadyExists);
  std::string parent = kxExtractFileDir(full);
  if (!parent.empty() && parent != full && !ForcePath(parent)) return false;
  if (::mkdir(full.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return SetErrno(errno);
  // Something took the name: a folder made meanwhile is fine, anything else
  // (a file, a dangling link) is not a directory.
  if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return SetError(kxErrAlreadyExists);
}

// Syncs the directory that holds path, not path itself, so that a creation, rename or unlink in it
// persists.
bool TkxOSFileSystem::SyncDirectory(const std::string& path) {
  std::string dir = kxExtractFileDir(ExpandFileName(path));
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SetErrno(errno);
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? true : SetErrno(errno);
}

}  // namespace nmb
