/*
 * Serves a directory tree kept entirely in memory: full paths map to shared file records, a set
 * holds the directory paths, and each open handle points at its file's record along with its
 * access rights. Every public member takes mu_, expands its path against the base through
 * Normalize, and reports failure through Fail, which only sets the last error. Sharing and
 * byte-range locks live in one list of half-open ranges keyed by file id and owning handle.
 * FileWrite is where armed faults and the disk limit act, and FileSync copies a file's bytes into
 * the durable copy that SimulatePowerLoss restores.
 */
#include "kxMemFileSystem.h"

#include <algorithm>
#include <cstring>

namespace nmb {

namespace {

// Removes "." and ".." components and duplicate delimiters of an absolute path.
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Runs up to and including path.size() so the last component is taken too. For example,
  // "/a//b/./../c" yields the parts a and c and returns "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." at the top is dropped, so "/.." normalizes to "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

// For example, "data/db" becomes "/data/db", and the loop below registers "/data/db", "/data" and
// "/".
TkxMemFileSystem::TkxMemFileSystem(std::string baseDirectory) : base_(Normalize("/" + baseDirectory)) {
  // The base directory and its parents exist from the start.
  std::string d = base_;
  while (d != "/") {
    dirs_.insert(d);
    d = kxExtractFileDir(d);
  }
  dirs_.insert("/");
}

std::string TkxMemFileSystem::ExpandFileName(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return Normalize(path);
  // A relative path is resolved against the base before normalizing, so "../x" against "/data/db"
  // gives "/data/x".
  return Normalize(base_ + "/" + path);
}

TkxMemFileSystem::TMemHandle* TkxMemFileSystem::Handle(TkxHandle h) {
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : &it->second;
}

bool TkxMemFileSystem::ParentExists(const std::string& full) const { return dirs_.count(kxExtractFileDir(full)) > 0; }

int64_t TkxMemFileSystem::TotalSize() const {
  int64_t total = 0;
  for (const auto& [name, f] : files_) total += static_cast<int64_t>(f->Data.size());
  return total;
}

// Ranges are half-open [Start, End). Locks of other files and the owner's own locks never
// conflict. Passing kxInvalidHandle as owner makes every handle's lock count. Two overlapping
// locks conflict when either of them is a write lock.
bool TkxMemFileSystem::LockConflicts(uint64_t fileId, TkxHandle owner, bool write, int64_t start, int64_t end) const {
  for (const TMemLock& l : locks_) {
    if (l.FileId != fileId || l.Owner == owner) continue;
    if (l.End <= start || end <= l.Start) continue;
    if (write || l.Write) return true;
  }
  return false;
}

// Works across all files: the owner handle alone identifies the locks. For example, clearing [40,
// 60) from a lock on [0, 100) keeps [0, 40) and [60, 100).
void TkxMemFileSystem::ClearLocks(TkxHandle owner, int64_t start, int64_t end) {
  std::vector<TMemLock> kept;
  for (const TMemLock& l : locks_) {
    if (l.Owner != owner || l.End <= start || end <= l.Start) {
      kept.push_back(l);
      continue;
    }
    // Keep the parts outside [start, end), as fcntl splits a range.
    if (l.Start < start) kept.push_back(TMemLock{l.FileId, l.Owner, l.Write, l.Start, start});
    if (end < l.End) kept.push_back(TMemLock{l.FileId, l.Owner, l.Write, end, l.End});
  }
  locks_ = std::move(kept);
}

void TkxMemFileSystem::SetLock(uint64_t fileId, TkxHandle owner, bool write, int64_t start, int64_t end) {
  // The owner's overlapping locks go first, so locking again replaces the mode of that range, as a
  // read-to-write upgrade does.
  ClearLocks(owner, start, end);
  locks_.push_back(TMemLock{fileId, owner, write, start, end});
}

TkxHandle TkxMemFileSystem::CreateFile(const std::string& path) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(kxErrIo), kxInvalidHandle;
  std::string full = ExpandFileName(path);
  if (dirs_.count(full)) return Fail(kxErrAccessDenied), kxInvalidHandle;
  if (!ParentExists(full)) return Fail(kxErrPathNotFound), kxInvalidHandle;
  // The map entry is made before the sharing test. A refused create of a new name therefore leaves
  // an empty file behind, while an existing file keeps its bytes.
  auto& f = files_[full];
  if (!f) {
    f = std::make_shared<TMemFile>();
    f->Id = next_id_++;
  }
  TkxHandle h = next_handle_++;
  // The fresh handle owns no lock, so every other open of the file is tested. Any open, exclusive
  // or not, holds a read lock here, and this write test refuses the create while any handle is
  // open.
  if (LockConflicts(f->Id, h, true, kxShareLockByte, kxShareLockByte + 1))
    return Fail(kxErrSharingViolation), kxInvalidHandle;
  f->Data.clear();
  handles_[h] = TMemHandle{f, true, true};
  // The creator gets read and write access, but only a shared lock on the sharing byte.
  SetLock(f->Id, h, false, kxShareLockByte, kxShareLockByte + 1);
  return h;
}

TkxHandle TkxMemFileSystem::OpenFile(const std::string& path, int mode) {
  std::lock_guard lock(mu_);
  std::string full = ExpandFileName(path);
  auto it = files_.find(full);
  if (it == files_.end()) {
    // A directory gives AccessDenied. A missing file in an existing directory gives FileNotFound.
    // A missing parent gives PathNotFound.
    Fail(dirs_.count(full) ? kxErrAccessDenied : (ParentExists(full) ? kxErrFileNotFound : kxErrPathNotFound));
    return kxInvalidHandle;
  }
  int access = mode & 3;
  // Only the exclusive sharing mode (or physically_exclusive_) takes the write lock.
  // kxShareDenyWrite and kxShareDenyNone both take the shared lock.
  bool exclusive = (mode & 0x70) == kxShareExclusive || physically_exclusive_;
  TkxHandle h = next_handle_++;
  if (LockConflicts(it->second->Id, h, exclusive, kxShareLockByte, kxShareLockByte + 1)) {
    Fail(kxErrSharingViolation);
    return kxInvalidHandle;
  }
  // Write-only denies reads and read-only denies writes. kxOpenReadWrite allows both.
  handles_[h] = TMemHandle{it->second, access != kxOpenWrite, access != kxOpenRead};
  SetLock(it->second->Id, h, exclusive, kxShareLockByte, kxShareLockByte + 1);
  return h;
}

int64_t TkxMemFileSystem::FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) {
  std::lock_guard lock(mu_);
  TMemHandle* mh = Handle(h);
  // A bad handle, a handle without read access and negative arguments all report
  // kxErrInvalidHandle.
  if (!mh || !mh->CanRead || count < 0 || position < 0) return Fail(kxErrInvalidHandle), -1;
  if (read_fault_) return Fail(kxErrIo), -1;
  const std::vector<uint8_t>& d = mh->File->Data;
  // Reading at or past the end returns 0 without an error. For a 10-byte file, reading 5 bytes at
  // position 8 returns 2.
  if (position >= static_cast<int64_t>(d.size())) return 0;
  int64_t n = std::min<int64_t>(count, static_cast<int64_t>(d.size()) - position);
  std::memcpy(buffer, d.data() + position, static_cast<size_t>(n));
  return n;
}

int64_t TkxMemFileSystem::FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) {
  std::lock_guard lock(mu_);
  TMemHandle* mh = Handle(h);
  if (!mh || !mh->CanWrite || count < 0 || position < 0) return Fail(kxErrInvalidHandle), -1;
  if (stopped_) return Fail(kxErrIo), -1;
  std::vector<uint8_t>& d = mh->File->Data;
  int64_t fire = count;  // bytes that land
  int err = 0;
  if (fault_ != mfNone) {
    // afterWrites counts the writes that reach this point. InjectWriteFault(mfShortWrite, 2) lets
    // two writes pass; a third write of 100 bytes then lands 50 bytes and fails with
    // kxErrDiskFull.
    if (fault_after_ > 0) {
      --fault_after_;
    } else {
      fire = fault_ == mfShortWrite ? count / 2 : 0;
      err = fault_ == mfShortWrite ? kxErrDiskFull : kxErrIo;
      // mfStop stays armed and sets stopped_, which refuses later changes. The other faults disarm
      // after firing once.
      if (fault_ == mfStop)
        stopped_ = true;
      else
        fault_ = mfNone;
    }
  }
  // When nothing lands, the size stays as it is, so a failed write never grows the file.
  int64_t newSize = std::max<int64_t>(static_cast<int64_t>(d.size()), position + fire);
  // The limit compares the sum of every file with this file at its new size. Hitting it writes
  // nothing.
  if (disk_limit_ >= 0 && TotalSize() - static_cast<int64_t>(d.size()) + newSize > disk_limit_)
    return Fail(kxErrDiskFull), -1;
  if (fire > 0) {
    // Growing by resize zero-fills any gap: 4 bytes written at position 20 of a 10-byte file leave
    // bytes 10 to 19 zero.
    if (newSize > static_cast<int64_t>(d.size())) d.resize(static_cast<size_t>(newSize));
    std::memcpy(d.data() + position, buffer, static_cast<size_t>(fire));
  }
  // The bytes of a short write stay in place even though the call reports failure.
  if (err) return Fail(err), -1;
  // Only successful writes are counted.
  ++write_count_;
  return count;
}

int64_t TkxMemFileSystem::GetFileSize(TkxHandle h) {
  std::lock_guard lock(mu_);
  TMemHandle* mh = Handle(h);
  if (!mh) return Fail(kxErrInvalidHandle), -1;
  return static_cast<int64_t>(mh->File->Data.size());
}

bool TkxMemFileSystem::SetFileSize(TkxHandle h, int64_t size) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(kxErrIo);
  TMemHandle* mh = Handle(h);
  if (!mh || !mh->CanWrite) return Fail(kxErrInvalidHandle);
  // Like the OS file system: the size only shrinks here.
  if (size < 0 || size > static_cast<int64_t>(mh->File->Data.size())) return Fail(kxErrIo);
  mh->File->Data.resize(static_cast<size_t>(size));
  return true;
}

bool TkxMemFileSystem::CloseFile(TkxHandle h) {
  std::lock_guard lock(mu_);
  if (!handles_.erase(h)) return Fail(kxErrInvalidHandle);
  // The range up to INT64_MAX includes kxShareLockByte, so closing also releases the sharing lock.
  ClearLocks(h, 0, INT64_MAX);
  return true;
}

bool TkxMemFileSystem::LockFile(TkxHandle h, bool write, int64_t end, int64_t start) {
  std::lock_guard lock(mu_);
  TMemHandle* mh = Handle(h);
  // Note the argument order: end comes before start. An empty or inverted range is refused.
  if (!mh || end <= start) return Fail(kxErrInvalidHandle);
  // As with fcntl, a write lock needs write access and a read lock needs read access.
  if ((write && !mh->CanWrite) || (!write && !mh->CanRead)) return Fail(kxErrInvalidHandle);
  // A conflicting lock fails at once; there is no waiting.
  if (LockConflicts(mh->File->Id, h, write, start, end)) return Fail(kxErrLockViolation);
  SetLock(mh->File->Id, h, write, start, end);
  return true;
}

// The mode flag is ignored: the handle's locks overlapping the range are cleared whatever their
// mode.
bool TkxMemFileSystem::UnlockFile(TkxHandle h, bool, int64_t end, int64_t start) {
  std::lock_guard lock(mu_);
  if (!Handle(h) || end <= start) return Fail(kxErrInvalidHandle);
  ClearLocks(h, start, end);
  return true;
}

bool TkxMemFileSystem::CreateDir(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string full = ExpandFileName(path);
  if (dirs_.count(full) || files_.count(full)) return Fail(kxErrAlreadyExists);
  if (!ParentExists(full)) return Fail(kxErrPathNotFound);
  dirs_.insert(full);
  return true;
}

bool TkxMemFileSystem::RemoveDir(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string full = ExpandFileName(path);
  // The root can never be removed.
  if (!dirs_.count(full) || full == "/") return Fail(kxErrFileNotFound);
  // The trailing "/" keeps "/ab" from counting as a child of "/a".
  std::string prefix = full + "/";
  for (const auto& [name, f] : files_)
    if (name.rfind(prefix, 0) == 0) return Fail(kxErrAlreadyExists);
  for (const std::string& d : dirs_)
    if (d.rfind(prefix, 0) == 0) return Fail(kxErrAlreadyExists);
  dirs_.erase(full);
  return true;
}

bool TkxMemFileSystem::FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) {
  std::lock_guard lock(mu_);
  std::string full = ExpandFileName(path);
  std::string dir = kxExtractFileDir(full);
  std::string mask = kxExtractFileName(full);
  // Resetting rec discards any earlier search. Directory is set even when the search then fails.
  rec = TkxFindFileRec{};
  rec.Directory = dir;
  if (!dirs_.count(dir)) return Fail(kxErrPathNotFound);
  std::string prefix = dir == "/" ? "/" : dir + "/";
  // Accepts only entries directly in dir; the length test excludes dir itself.
  auto direct = [&](const std::string& name) {
    return name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
           name.find('/', prefix.size()) == std::string::npos;
  };
  // Directories come first, then files, each sorted by full path. Pending is a snapshot, so later
  // changes to the tree do not show up. Time is left at 0.
  std::vector<TkxFindFileRec> found;
  if (attributes & kxAttrDirectory) {
    for (const std::string& d : dirs_) {
      if (!direct(d) || !kxMatchesMask(d.substr(prefix.size()), mask)) continue;
      TkxFindFileRec r;
      r.Name = d.substr(prefix.size());
      r.Attributes = kxAttrDirectory;
      found.push_back(r);
    }
  }
  for (const auto& [name, f] : files_) {
    if (!direct(name) || !kxMatchesMask(name.substr(prefix.size()), mask)) continue;
    TkxFindFileRec r;
    r.Name = name.substr(prefix.size());
    r.Size = static_cast<int64_t>(f->Data.size());
    found.push_back(r);
  }
  if (found.empty()) return Fail(kxErrFileNotFound);
  rec.Pending = std::move(found);
  rec.Name = rec.Pending[0].Name;
  rec.Attributes = rec.Pending[0].Attributes;
  rec.Size = rec.Pending[0].Size;
  return true;
}

bool TkxMemFileSystem::FindNextFile(TkxFindFileRec& rec) {
  std::lock_guard lock(mu_);
  // Once Pending is used up, the search fails with kxErrFileNotFound and rec keeps its last entry.
  if (rec.Index + 1 >= static_cast<int>(rec.Pending.size())) return Fail(kxErrFileNotFound);
  const TkxFindFileRec& r = rec.Pending[static_cast<size_t>(++rec.Index)];
  rec.Name = r.Name;
  rec.Attributes = r.Attributes;
  rec.Size = r.Size;
  return true;
}

void TkxMemFileSystem::FindFileClose(TkxFindFileRec& rec) {
  rec.Pending.clear();
  rec.Index = 0;
}

bool TkxMemFileSystem::DeleteFile(const std::string& path) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(kxErrIo);
  std::string full = ExpandFileName(path);
  auto it = files_.find(full);
  if (it == files_.end()) return Fail(kxErrFileNotFound);
  // Every open handle holds a read lock on the sharing byte, so any open handle of the file blocks
  // the delete.
  if (LockConflicts(it->second->Id, kxInvalidHandle, true, kxShareLockByte, kxShareLockByte + 1))
    return Fail(kxErrSharingViolation);
  files_.erase(it);
  return true;
}

// Keeps the directories, the counters and any armed faults. Handles that were open stop being
// valid.
void TkxMemFileSystem::Clear() {
  std::lock_guard lock(mu_);
  files_.clear();
  handles_.clear();
  locks_.clear();
}

bool TkxMemFileSystem::RenameFile(const std::string& oldPath, const std::string& newPath) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(kxErrIo);
  std::string from = ExpandFileName(oldPath);
  std::string to = ExpandFileName(newPath);
  auto it = files_.find(from);
  if (it == files_.end()) return Fail(kxErrFileNotFound);
  // An existing target is never replaced.
  if (files_.count(to) || dirs_.count(to)) return Fail(kxErrAlreadyExists);
  if (!ParentExists(to)) return Fail(kxErrPathNotFound);
  if (LockConflicts(it->second->Id, kxInvalidHandle, true, kxShareLockByte, kxShareLockByte + 1))
    return Fail(kxErrSharingViolation);
  // The record moves as a whole, so its Id, its durable copy and the handles already open on it
  // follow the new name.
  files_[to] = it->second;
  files_.erase(from);
  return true;
}

bool TkxMemFileSystem::ForcePath(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string full = ExpandFileName(path);
  if (files_.count(full)) return Fail(kxErrAlreadyExists);
  // Adds each missing ancestor up to the first one that exists. A path that already exists still
  // returns true.
  while (full != "/" && !dirs_.count(full)) {
    dirs_.insert(full);
    full = kxExtractFileDir(full);
  }
  return true;
}

bool TkxMemFileSystem::DirectoryExists(const std::string& path) {
  std::lock_guard lock(mu_);
  return dirs_.count(ExpandFileName(path)) > 0;
}

bool TkxMemFileSystem::FileExists(const std::string& path) {
  std::lock_guard lock(mu_);
  return files_.count(ExpandFileName(path)) > 0;
}

void TkxMemFileSystem::InjectWriteFault(TkxMemFault fault, int afterWrites) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  // Arming again, even with mfNone, lifts a stop left by an earlier mfStop.
  stopped_ = false;
  fault_after_ = afterWrites;
}

void TkxMemFileSystem::SetDiskLimit(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Checked only in FileWrite. Files already above the limit are not trimmed.
  disk_limit_ = bytes;
}

void TkxMemFileSystem::SetReadFault(bool on) {
  std::lock_guard lock(mu_);
  read_fault_ = on;
}

int TkxMemFileSystem::WriteCount() const {
  std::lock_guard lock(mu_);
  return write_count_;
}

std::vector<uint8_t> TkxMemFileSystem::Contents(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(ExpandFileName(path));
  // A missing file and an empty file give the same result. The bytes returned are the current
  // ones, not the durable ones.
  return it == files_.end() ? std::vector<uint8_t>{} : it->second->Data;
}

// Creates or replaces the file and marks the bytes durable. It does not check the parent
// directory, locks, stopped_ or the disk limit.
void TkxMemFileSystem::SetContents(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  std::string full = ExpandFileName(path);
  auto& f = files_[full];
  if (!f) {
    f = std::make_shared<TMemFile>();
    f->Id = next_id_++;
  }
  f->Data = std::move(bytes);
  f->Durable = f->Data;
}

bool TkxMemFileSystem::FileSync(TkxHandle h) {
  std::lock_guard lock(mu_);
  TMemHandle* hd = Handle(h);
  if (!hd) return Fail(kxErrInvalidHandle);
  // Works for any open handle, whatever its access mode, and also after mfStop has fired.
  hd->File->Durable = hd->File->Data;
  ++sync_count_;
  return true;
}

int TkxMemFileSystem::SyncCount() const {
  std::lock_guard lock(mu_);
  return sync_count_;
}

void TkxMemFileSystem::SimulatePowerLoss() {
  std::lock_guard lock(mu_);
  // Only the bytes roll back: handles, names and directories stay as they are.
  for (auto& [name, f] : files_) f->Data = f->Durable;
}

std::string TkxMemFileSystem::FileIdentity(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(ExpandFileName(path));
  if (it == files_.end()) return "";
  // The instance's address combined with the file Id stays the same across renames. Ids only grow,
  // so a file deleted and created again gets a new identity.
  return "mem:" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ":" + std::to_string(it->second->Id);
}

}  // namespace nmb
