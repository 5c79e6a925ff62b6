// Lock protocol of a table's lock file.
//
// Invariants (H = the header, S = the slots whose session id is not 0):
//  1. Every read or write of the lock file happens while this handle holds
//     the header lock (bytes 0-3, write-locked). The wait for it is bounded;
//     running out raises code 104.
//  2. A slot is alive exactly while some handle holds its vital-sign byte
//     locked; the owner locks it at login and unlocks it at logout, and a
//     process that ends loses it. A probe of another slot's byte is unlocked
//     at once.
//  3. The slots are the truth, the header's six counters (read, upgrade and
//     write locks, lock and write waiters, sessions) a cache of them: a
//     session check recounts them from the living slots and removes dead
//     slots. A slot is written before the header, so a crash between the two
//     leaves counters that the next check corrects.
//  4. Over living slots: at most one write lock; a write lock excludes every
//     read and upgrade lock; at most one upgrade lock. A recount that finds
//     otherwise raises code 109.
//  5. The change count only grows: +1 for each release of an upgrade or write
//     lock. A session's own count is set to the new value when it releases,
//     so it never sees its own change as foreign.
//  6. An edit record is held by at most one slot; only a session holding the
//     write lock, or any session while nobody holds it, may take one. So
//     while a session holds the write lock, the other slots' edit records
//     can only be given up, and nobody needs to see its own: an edit lock it
//     takes or gives up then stays in its copy of the slot and reaches the
//     file at its next entry, at the latest when the write lock goes. It
//     also remembers the other slots' edit records as last read, and reads
//     them again only for a record among them.
//  7. The lock file and the move file are created, and deleted, only under
//     the header lock of the file at the path (the lock file itself appears
//     complete under its name: written under a private name, then renamed
//     where no file is). A handle whose path now names another file, or none,
//     is detected at Enter and reopened before login; after login it is an
//     error (code 109), since the slot it held is gone.
//  8. The item count stays within 0 to 32767 and within the file; every value
//     read is checked and a bad one raises code 185.
//
// Allowed transitions of a session's table lock (checked against H):
//
//   none    -> read     when no write lock and no write waiter
//   none    -> upgrade  when no upgrade and no write lock
//   read    -> upgrade  same; the own read lock goes first
//   none    -> write    when no read, upgrade or write lock
//   read    -> write    when the locks held total at most 1 (the own one)
//   upgrade -> write    same; giving up the upgrade counts as a release
//   any     -> any lower, through UnlockTable, always
//
// A refused request with waiting registers the session as a lock waiter (and
// write waiter for write), so that new readers stay out while it waits.
//
// Sync contract: slot and header writes reach the operating system (pwrite)
// before the header lock is left; nothing is fdatasync'ed, because the lock
// file describes living processes only: after a power loss every slot is
// dead and the next check clears it. A kill -9 at any point leaves a slot
// without a vital-sign lock, which the next session check removes.
#include "NmbLockFile.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "NmbEndian.h"
#include "NmbError.h"

namespace nmb {

namespace {

template <typename T>
T Get(const uint8_t* p) {
  return LoadLE<T>(std::span<const uint8_t>(p, sizeof(T)));
}
template <typename T>
void Put(uint8_t* p, T v) {
  StoreLE<T>(std::span<uint8_t>(p, sizeof(T)), v);
}

constexpr int kMaxOpenAttempts = 200;

}  // namespace

void NmbEncodeLockHeader(const TNmbLockHeader& h, uint8_t* out) {
  Put<uint32_t>(out + kNmbLockOffTag, h.Tag);
  Put<uint16_t>(out + kNmbLockOffVersion, h.Version);
  Put<int64_t>(out + kNmbLockOffChangeCount, h.ChangeCount);
  Put<int16_t>(out + kNmbLockOffIndexCount, h.IndexCount);
  Put<int16_t>(out + kNmbLockOffReadLocks, h.ReadLocks);
  Put<int16_t>(out + kNmbLockOffUpgradeLocks, h.UpgradeLocks);
  Put<int16_t>(out + kNmbLockOffWriteLocks, h.WriteLocks);
  Put<int16_t>(out + kNmbLockOffLockWaiters, h.LockWaiters);
  Put<int16_t>(out + kNmbLockOffWriteWaiters, h.WriteWaiters);
  Put<int16_t>(out + kNmbLockOffItemCount, h.ItemCount);
  Put<int16_t>(out + kNmbLockOffSessionCount, h.SessionCount);
}

TNmbLockHeader NmbDecodeLockHeader(const uint8_t* in) {
  TNmbLockHeader h;
  h.Tag = Get<uint32_t>(in + kNmbLockOffTag);
  h.Version = Get<uint16_t>(in + kNmbLockOffVersion);
  h.ChangeCount = Get<int64_t>(in + kNmbLockOffChangeCount);
  h.IndexCount = Get<int16_t>(in + kNmbLockOffIndexCount);
  h.ReadLocks = Get<int16_t>(in + kNmbLockOffReadLocks);
  h.UpgradeLocks = Get<int16_t>(in + kNmbLockOffUpgradeLocks);
  h.WriteLocks = Get<int16_t>(in + kNmbLockOffWriteLocks);
  h.LockWaiters = Get<int16_t>(in + kNmbLockOffLockWaiters);
  h.WriteWaiters = Get<int16_t>(in + kNmbLockOffWriteWaiters);
  h.ItemCount = Get<int16_t>(in + kNmbLockOffItemCount);
  h.SessionCount = Get<int16_t>(in + kNmbLockOffSessionCount);
  return h;
}

std::string NmbCheckLockHeader(const TNmbLockHeader& h) {
  if (h.Tag != kNmbLockTag) return "wrong tag";
  if (h.Version != kNmbLockVersion) return "wrong version";
  if (h.ChangeCount < 0) return "negative change count";
  if (h.IndexCount < 0) return "negative index count";
  if (h.ItemCount < 0) return "negative item count";
  if (h.ReadLocks < 0 || h.LockWaiters < 0 || h.WriteWaiters < 0 || h.SessionCount < 0) return "negative counter";
  if (h.UpgradeLocks < 0 || h.UpgradeLocks > 1 || h.WriteLocks < 0 || h.WriteLocks > 1)
    return "upgrade or write lock count other than 0 or 1";
  return "";
}

void NmbEncodeLockSlot(const TNmbLockSlot& s, uint8_t* out) {
  std::fill(out, out + kNmbLockSlotDataSize, uint8_t(0));
  Put<int64_t>(out + kNmbSlotOffSessionId, s.SessionId);
  size_t n = std::min<size_t>(s.SessionName.size(), kNmbSlotNameMax);
  out[kNmbSlotOffName] = static_cast<uint8_t>(n);
  std::copy_n(s.SessionName.data(), n, out + kNmbSlotOffName + 1);
  out[kNmbSlotOffTableLock] = s.TableLock;
  out[kNmbSlotOffDesiredLock] = s.DesiredLock;
  Put<int32_t>(out + kNmbSlotOffEditRecord, s.EditRecord);
}

TNmbLockSlot NmbDecodeLockSlot(const uint8_t* in) {
  TNmbLockSlot s;
  s.SessionId = Get<int64_t>(in + kNmbSlotOffSessionId);
  size_t n = std::min<size_t>(in[kNmbSlotOffName], kNmbSlotNameMax);
  s.SessionName.assign(reinterpret_cast<const char*>(in + kNmbSlotOffName + 1), n);
  s.TableLock = in[kNmbSlotOffTableLock];
  s.DesiredLock = in[kNmbSlotOffDesiredLock];
  s.EditRecord = Get<int32_t>(in + kNmbSlotOffEditRecord);
  if (in[kNmbSlotOffName] > kNmbSlotNameMax) s.SessionName.push_back('\x01');  // marks the bad length
  return s;
}

std::string NmbCheckLockSlot(const TNmbLockSlot& s) {
  if (s.SessionName.size() > static_cast<size_t>(kNmbSlotNameMax)) return "session name longer than 40";
  if (s.TableLock > tltWrite) return "unknown table lock";
  if (s.DesiredLock > tltWrite) return "unknown desired lock";
  if (s.EditRecord < 0) return "negative edit record";
  return "";
}

std::string NmbLockFileExt(int tableLevel, bool isRelTable) {
  if (tableLevel >= 6) return ".nmbl";
  return isRelTable ? ".rnt" : ".net";
}

std::string NmbMoveFileExt(int tableLevel, bool isRelTable) {
  if (tableLevel >= 6) return ".nmbv";
  return isRelTable ? ".rmv" : ".mov";
}

// Holds the header lock of a lock file for a scope.
class TNmbLockFile::THeaderLock {
 public:
  explicit THeaderLock(TNmbLockFile& f) : f_(f) { f_.Enter(); }
  ~THeaderLock() { f_.Leave(); }
  THeaderLock(const THeaderLock&) = delete;
  THeaderLock& operator=(const THeaderLock&) = delete;

 private:
  TNmbLockFile& f_;
};

TNmbLockFile::TNmbLockFile(TkxFileSystem* fs) : fs_(fs), rng_(std::random_device{}()) {}

TNmbLockFile::~TNmbLockFile() {
  try {
    LogOut();
  } catch (...) {
    // The handles are closed below anyway; their locks go with them.
  }
  move_.reset();
  lock_.reset();
}

void TNmbLockFile::Sleep() {
  std::uniform_int_distribution<int> d(0, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 + d(rng_)));
}

void TNmbLockFile::Damaged(const std::string& why) {
  (void)why;
  throw ENmbEngine::Fmt(nmbErrLockFileInvalid, {fs_->ExpandFileName(lock_name_)});
}

void TNmbLockFile::WriteFailed(const std::string& name) {
  throw ENmbEngine::Fmt(nmbErrWriteFile, {fs_->ExpandFileName(name)});
}

bool TNmbLockFile::PathStillOurs() {
  // A file system that knows its files' identities answers at once (a stat
  // against the handle's own, where the probe below costs an open, two lock
  // calls and a close at every entry).
  int same = fs_->PathNamesHandle(lock_->Handle(), lock_name_);
  if (same >= 0) return same == 1;
  // Else: a second handle on the path cannot take the header lock this
  // handle holds when both name the same file; when it can, the path names a
  // file that somebody created after ours was deleted.
  TkxHandle h = fs_->OpenFile(lock_name_, kxOpenReadWrite | kxShareDenyNone);
  if (h < 0) {
    fs_->GetLastError();
    return false;
  }
  bool ours = !fs_->LockFile(h, true, kNmbHeaderLockStart + kNmbHeaderLockLength, kNmbHeaderLockStart);
  fs_->GetLastError();
  fs_->CloseFile(h);  // drops the probe's lock, if it took one
  return ours;
}

int TNmbLockFile::EnterOnce() {
  for (int round = 0;; ++round) {
    int r = lock_->LockRange(kNmbHeaderLockStart, kNmbHeaderLockLength);
    if (r == 0) break;
    if (r != -nmbStreamRegionLocked)
      throw EkxFLockError("Cannot lock storage \"" + fs_->ExpandFileName(lock_name_) +
                          "\"; error code = " + std::to_string(lock_->LastSystemError()));
    if (round >= header_wait_rounds_) throw ENmbEngine::Fmt(104, {});
    Sleep();
  }
  if (!PathStillOurs()) {
    lock_->UnlockRange(kNmbHeaderLockStart, kNmbHeaderLockLength);
    return 0;
  }
  return 1;
}

void TNmbLockFile::Enter() {
  if (nest_ > 0) {
    ++nest_;
    return;
  }
  if (!lock_) throw ENmbEngine::Fmt(106, {});
  if (EnterOnce() == 0) {
    // Only reached after login: the slot this session held is gone.
    throw ENmbEngine::Fmt(109, {});
  }
  nest_ = 1;
  try {
    ReadHeaderAndSlot();
  } catch (...) {
    nest_ = 0;
    lock_->UnlockRange(kNmbHeaderLockStart, kNmbHeaderLockLength);
    throw;
  }
}

void TNmbLockFile::Leave() {
  if (nest_ <= 0) return;
  if (--nest_ == 0 && lock_) lock_->UnlockRange(kNmbHeaderLockStart, kNmbHeaderLockLength);
}

void TNmbLockFile::ReadHeaderAndSlot() {
  uint8_t buf[kNmbLockHeaderSize];
  if (lock_->ReadNBytes(kNmbLockHeaderSize, buf, false, 0) != 0) Damaged("header cut short");
  header_ = NmbDecodeLockHeader(buf);
  std::string why = NmbCheckLockHeader(header_);
  if (!why.empty()) Damaged(why);
  if (slot_ >= 0) {
    if (slot_ >= header_.ItemCount) throw ENmbEngine::Fmt(109, {});
    if (slot_dirty_)
      WriteSlot();  // an edit lock changed under the write lock; nobody else wrote the slot meanwhile
    else
      slot_copy_ = ReadSlotAt(slot_);
    if (stale_wait_) {
      // A wait that ended in an error left its mark: take it back.
      stale_wait_ = false;
      slot_copy_.DesiredLock = tltNone;
      WriteSlot();
      CheckSessions();  // recounts the waiters without this session
    }
  }
}

void TNmbLockFile::WriteHeader() {
  uint8_t buf[kNmbLockHeaderSize];
  NmbEncodeLockHeader(header_, buf);
  if (lock_->WriteNBytes(kNmbLockHeaderSize, buf, false, 0) != 0) WriteFailed(lock_name_);
}

TNmbLockSlot TNmbLockFile::ReadSlotAt(int slot) {
  uint8_t buf[kNmbLockSlotDataSize];
  if (lock_->ReadNBytes(kNmbLockSlotDataSize, buf, false, NmbLockSlotOffset(slot)) != 0) Damaged("slot cut short");
  TNmbLockSlot s = NmbDecodeLockSlot(buf);
  std::string why = NmbCheckLockSlot(s);
  if (!why.empty()) Damaged(why);
  return s;
}

void TNmbLockFile::WriteSlotAt(int slot, const TNmbLockSlot& s) {
  uint8_t buf[kNmbLockSlotDataSize];
  NmbEncodeLockSlot(s, buf);
  if (lock_->WriteNBytes(kNmbLockSlotDataSize, buf, false, NmbLockSlotOffset(slot)) != 0) WriteFailed(lock_name_);
}

void TNmbLockFile::WriteSlot() {
  WriteSlotAt(slot_, slot_copy_);
  slot_dirty_ = false;
}

bool TNmbLockFile::CheckSessions() {
  THeaderLock guard(*this);
  int64_t size = lock_->Size();
  if (size < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {fs_->ExpandFileName(lock_name_)});
  TNmbLockHeader count = header_;
  count.ReadLocks = count.UpgradeLocks = count.WriteLocks = 0;
  count.LockWaiters = count.WriteWaiters = count.SessionCount = 0;
  bool removed = false;
  bool cut = false;
  for (int i = 0; i < header_.ItemCount; ++i) {
    if (NmbLockSlotOffset(i) + kNmbLockSlotSize > size) {
      // The file ends inside the slots: keep the whole ones.
      int whole = static_cast<int>((size - kNmbLockHeaderSize) / kNmbLockSlotSize);
      if (slot_ >= whole) throw ENmbEngine::Fmt(109, {});
      count.ItemCount = static_cast<int16_t>(std::max(0, whole));
      if (lock_->Cut(NmbLockSlotOffset(count.ItemCount)) != 0) WriteFailed(lock_name_);
      cut = true;
      break;
    }
    TNmbLockSlot s = i == slot_ ? slot_copy_ : ReadSlotAt(i);
    if (s.SessionId == 0) continue;
    bool alive = i == slot_;
    if (!alive) {
      // IsRangeLocked probes with a lock of its own and drops it at once.
      int r = lock_->IsRangeLocked(NmbVitalSignOffset(i), 1);
      if (r < 0)
        throw EkxFLockError("Cannot lock storage \"" + fs_->ExpandFileName(lock_name_) +
                            "\"; error code = " + std::to_string(lock_->LastSystemError()));
      alive = r == 1;
    }
    if (!alive) {
      WriteSlotAt(i, TNmbLockSlot{});
      removed = true;
      continue;
    }
    ++count.SessionCount;
    if (s.DesiredLock != tltNone) {
      ++count.LockWaiters;
      if (s.DesiredLock == tltWrite) ++count.WriteWaiters;
    }
    if (s.TableLock == tltRead) ++count.ReadLocks;
    if (s.TableLock == tltUpgrade) ++count.UpgradeLocks;
    if (s.TableLock == tltWrite) ++count.WriteLocks;
    if (count.WriteLocks > 1 || (count.WriteLocks == 1 && (count.ReadLocks > 0 || count.UpgradeLocks > 0)) ||
        count.UpgradeLocks > 1)
      throw ENmbEngine::Fmt(109, {});
  }
  if (cut || count.ReadLocks != header_.ReadLocks || count.UpgradeLocks != header_.UpgradeLocks ||
      count.WriteLocks != header_.WriteLocks || count.LockWaiters != header_.LockWaiters ||
      count.WriteWaiters != header_.WriteWaiters || count.SessionCount != header_.SessionCount) {
    header_ = count;
    WriteHeader();
  }
  if (removed && on_hijack_) on_hijack_(*this);
  return removed;
}

void TNmbLockFile::CreateLockFile() {
  // The file appears under its name complete or not at all: the header is
  // written under a private name, which is then renamed where no file is.
  std::string dir = kxExtractFileDir(lock_name_);
  if (!dir.empty() && !fs_->DirectoryExists(dir) && !fs_->ForcePath(dir)) {
    fs_->GetLastError();
    throw ENmbEngine::Fmt(115, {fs_->ExpandFileName(lock_name_)});
  }
  std::uniform_int_distribution<uint32_t> d;
  std::string tmp = lock_name_ + "." + std::to_string(d(rng_)) + ".tmp";
  TkxHandle h = fs_->CreateFile(tmp);
  if (h < 0) {
    fs_->GetLastError();
    throw ENmbEngine::Fmt(115, {fs_->ExpandFileName(lock_name_)});
  }
  uint8_t buf[kNmbLockHeaderSize];
  NmbEncodeLockHeader(TNmbLockHeader{}, buf);
  bool ok = fs_->FileWrite(h, buf, kNmbLockHeaderSize, 0) == kNmbLockHeaderSize;
  ok = fs_->CloseFile(h) && ok;
  if (!ok) {
    fs_->GetLastError();
    fs_->DeleteFile(tmp);
    throw ENmbEngine::Fmt(115, {fs_->ExpandFileName(lock_name_)});
  }
  if (!fs_->RenameFile(tmp, lock_name_)) {
    // Somebody else created it first: use theirs.
    fs_->GetLastError();
    fs_->DeleteFile(tmp);
    fs_->GetLastError();
  }
}

void TNmbLockFile::OpenMoveFile() {
  // Under the header lock. A session that logs out as the last one deletes
  // the file under the header lock of a lock file that may already be gone
  // from its path, so a session logging in to a new lock file can meet the
  // deletion, or another session's creation, in progress: each is retried.
  move_ = std::make_unique<TkxFileSystemNmbStream>(fs_);
  for (int attempt = 0;; ++attempt) {
    if (move_->Reset(move_name_, kxOpenReadWrite | kxShareDenyNone) == 0) break;
    int err = move_->LastSystemError();
    if (attempt >= kMaxOpenAttempts || (err != kxErrFileNotFound && err != kxErrSharingViolation))
      throw ENmbEngine::Fmt(106, {});
    if (err == kxErrFileNotFound) {
      // Creating refuses while anybody holds the file: then it is there.
      TkxHandle h = fs_->CreateFile(move_name_);
      if (h >= 0) {
        fs_->CloseFile(h);
        continue;
      }
      if (fs_->GetLastError() != kxErrSharingViolation) throw ENmbEngine::Fmt(115, {fs_->ExpandFileName(move_name_)});
    }
    Sleep();
  }
  int64_t size = move_->Size();
  if (size < 0) throw ENmbEngine::Fmt(106, {});
  move_position_ = size - size % kNmbMoveEntrySize;
}

void TNmbLockFile::LogIn(const std::string& baseFileName, int tableLevel, bool isRelTable) {
  if (slot_ >= 0) throw ENmbEngine::Fmt(106, {});
  if (session_id_ == 0) throw ENmbEngine::Fmt(107, {});
  lock_name_ = baseFileName + NmbLockFileExt(tableLevel, isRelTable);
  move_name_ = baseFileName + NmbMoveFileExt(tableLevel, isRelTable);
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxOpenAttempts) throw ENmbEngine::Fmt(106, {});
    lock_ = std::make_unique<TkxFileSystemNmbStream>(fs_);
    if (lock_->Reset(lock_name_, kxOpenReadWrite | kxShareDenyNone) != 0) {
      int err = lock_->LastSystemError();
      lock_.reset();
      if (err == kxErrFileNotFound) {
        CreateLockFile();
        continue;
      }
      if (err == kxErrSharingViolation) {  // being deleted just now
        Sleep();
        continue;
      }
      throw ENmbEngine::Fmt(106, {});
    }
    if (EnterOnce() == 1) break;
    lock_.reset();  // the path was replaced: open what is there now
  }
  nest_ = 1;
  try {
    ReadHeaderAndSlot();
    CheckSessions();
    int slot = -1;
    for (int i = 0; i < header_.ItemCount && slot < 0; ++i) {
      if (ReadSlotAt(i).SessionId != 0) continue;
      // A free slot whose byte somebody still holds is left alone.
      if (lock_->IsRangeLocked(NmbVitalSignOffset(i), 1) == 0) slot = i;
    }
    if (slot < 0) {
      if (header_.ItemCount >= kNmbMaxLockSlots) throw ENmbEngine::Fmt(106, {});
      slot = header_.ItemCount++;
    }
    TNmbLockSlot s;
    s.SessionId = session_id_;
    s.SessionName = session_name_.substr(0, kNmbSlotNameMax);
    uint8_t buf[kNmbLockSlotSize];
    NmbEncodeLockSlot(s, buf);
    buf[kNmbSlotOffVitalSign] = kNmbVitalSign;
    if (lock_->WriteNBytes(kNmbLockSlotSize, buf, false, NmbLockSlotOffset(slot)) != 0) WriteFailed(lock_name_);
    ++header_.SessionCount;
    WriteHeader();
    int r = lock_->LockRange(NmbVitalSignOffset(slot), 1);
    if (r != 0) {
      WriteSlotAt(slot, TNmbLockSlot{});
      throw EkxFLockError("Cannot lock storage \"" + fs_->ExpandFileName(lock_name_) +
                          "\"; error code = " + std::to_string(lock_->LastSystemError()));
    }
    slot_ = slot;
    slot_copy_ = s;
    table_lock_ = tltNone;
    session_change_count_ = 0;
    OpenMoveFile();
  } catch (...) {
    if (slot_ >= 0) {
      // Undo the login; the slot is freed again.
      lock_->UnlockRange(NmbVitalSignOffset(slot_), 1);
      try {
        WriteSlotAt(slot_, TNmbLockSlot{});
      } catch (...) {
      }
      slot_ = -1;
    }
    move_.reset();
    nest_ = 0;
    lock_.reset();
    throw;
  }
  Leave();
}

void TNmbLockFile::LogOut() {
  if (!lock_) return;
  if (slot_ < 0) {
    lock_.reset();
    return;
  }
  bool last = false;
  {
    THeaderLock guard(*this);
    lock_->UnlockRange(NmbVitalSignOffset(slot_), 1);
    int slot = slot_;
    slot_ = -1;
    WriteSlotAt(slot, TNmbLockSlot{});
    header_.SessionCount = static_cast<int16_t>(std::max(0, header_.SessionCount - 1));
    WriteHeader();
    CheckSessions();  // recounts whatever this session still held
    last = header_.SessionCount <= 0;
    move_.reset();
    if (last) {
      fs_->DeleteFile(move_name_);
      fs_->GetLastError();
      // Deleting needs this handle's own sharing hold gone; the header lock
      // stays held until the handle closes below.
      fs_->UnlockFile(lock_->Handle(), false, kxShareLockByte + 1, kxShareLockByte);
      fs_->DeleteFile(lock_name_);  // refused while a session opens it: then it stays
      fs_->GetLastError();
    }
    nest_ = 1;  // whatever the nesting, the guard drops the header lock
    exclusive_ = false;
  }
  table_lock_ = tltNone;
  slot_copy_ = TNmbLockSlot{};
  slot_dirty_ = false;
  others_edits_known_ = false;
  lock_.reset();
}

void TNmbLockFile::ReleaseInHeader(TNmbTableLockType lock) {
  switch (lock) {
    case tltRead:
      header_.ReadLocks = static_cast<int16_t>(std::max(0, header_.ReadLocks - 1));
      break;
    case tltUpgrade:
    case tltWrite:
      if (lock == tltUpgrade)
        header_.UpgradeLocks = 0;
      else
        header_.WriteLocks = 0;
      ++header_.ChangeCount;
      session_change_count_ = header_.ChangeCount;
      break;
    case tltNone:
      break;
  }
}

bool TNmbLockFile::ApplyRule(TNmbTableLockType from, TNmbTableLockType to) {
  const TNmbLockHeader& h = header_;
  bool ok = false;
  switch (to) {
    case tltRead:
      ok = from == tltNone && h.WriteLocks == 0 && h.WriteWaiters == 0;
      if (from == tltRead) return true;
      break;
    case tltUpgrade:
      ok = (from == tltNone || from == tltRead) && h.UpgradeLocks == 0 && h.WriteLocks == 0;
      break;
    case tltWrite:
      if (from == tltNone)
        ok = h.ReadLocks + h.UpgradeLocks + h.WriteLocks == 0;
      else if (from == tltRead || from == tltUpgrade)
        ok = h.ReadLocks + h.UpgradeLocks + h.WriteLocks <= 1;
      break;
    case tltNone:
      break;
  }
  if (!ok) return false;
  ReleaseInHeader(from);
  if (to == tltRead) ++header_.ReadLocks;
  if (to == tltUpgrade) header_.UpgradeLocks = 1;
  if (to == tltWrite) header_.WriteLocks = 1;
  slot_copy_.TableLock = to;
  slot_copy_.DesiredLock = tltNone;
  WriteSlot();
  WriteHeader();
  table_lock_ = to;
  others_edits_known_ = false;  // read anew under this lock
  return true;
}

bool TNmbLockFile::LockTable(TNmbTableLockType from, TNmbTableLockType to, bool immediate) {
  if (slot_ < 0 || from != table_lock_) throw ENmbEngine::Fmt(110, {});
  if (from == to) return true;
  // Lowering a lock is UnlockTable's; no wait can make it allowed here.
  if (to == tltNone || to < from) return false;
  THeaderLock guard(*this);
  if (ApplyRule(from, to)) return true;
  if (immediate) return false;
  slot_copy_.DesiredLock = to;
  WriteSlot();
  ++header_.LockWaiters;
  if (to == tltWrite) ++header_.WriteWaiters;
  WriteHeader();
  bool ok = false;
  try {
    // While this object holds the header lock exclusively, nobody else can
    // change anything: waiting would only burn time.
    int rounds = exclusive_ ? 0 : table_wait_rounds_;
    for (int i = 0; i < rounds && !ok; ++i) {
      Leave();
      Sleep();
      Enter();
      ok = ApplyRule(from, to);
      // A holder that died is found early (at the first round, then about
      // once a second), not only when the wait runs out: the sessions
      // waiting behind it would otherwise stand still for the whole wait.
      if (!ok && i % 250 == 0 && CheckSessions()) ok = ApplyRule(from, to);
    }
    // A dead holder or counters left by a crash may be what refuses us.
    if (!ok) {
      TNmbLockHeader before = header_;
      bool removed = CheckSessions();
      bool recounted = before.ReadLocks != header_.ReadLocks || before.UpgradeLocks != header_.UpgradeLocks ||
                       before.WriteLocks != header_.WriteLocks || before.WriteWaiters != header_.WriteWaiters;
      if (removed || recounted) ok = ApplyRule(from, to);
    }
    if (!ok) {
      slot_copy_.DesiredLock = tltNone;
      WriteSlot();
    }
    // The desired lock is cleared in the slot (ApplyRule does it on
    // success); lower the waiter counts again.
    header_.LockWaiters = static_cast<int16_t>(std::max(0, header_.LockWaiters - 1));
    if (to == tltWrite) header_.WriteWaiters = static_cast<int16_t>(std::max(0, header_.WriteWaiters - 1));
    WriteHeader();
  } catch (...) {
    // The header lock may be lost (a wait for it ran out): a waiting mark left
    // in the slot would keep readers out for as long as this session lives.
    if (!ok) {
      stale_wait_ = true;  // cleared at this object's next Enter otherwise
      try {
        if (nest_ == 0) Enter();  // clears it
      } catch (...) {
      }
    }
    throw;
  }
  return ok;
}

void TNmbLockFile::UnlockTable(TNmbTableLockType from, TNmbTableLockType to) {
  if (slot_ < 0 || from != table_lock_ || to == tltWrite) throw ENmbEngine::Fmt(110, {});
  THeaderLock guard(*this);
  ReleaseInHeader(from);
  if (to == tltRead) ++header_.ReadLocks;
  if (to == tltUpgrade) header_.UpgradeLocks = 1;
  slot_copy_.TableLock = to;
  WriteSlot();
  WriteHeader();
  table_lock_ = to;
  others_edits_known_ = false;
}

bool TNmbLockFile::UnlockTableIfRequired(TNmbTableLockType from, TNmbTableLockType to) {
  THeaderLock guard(*this);
  if (header_.LockWaiters <= 0) return false;
  UnlockTable(from, to);
  return true;
}

bool TNmbLockFile::LockExclusive() {
  if (slot_ < 0) throw ENmbEngine::Fmt(110, {});
  if (exclusive_) return true;
  Enter();
  try {
    CheckSessions();
  } catch (...) {
    Leave();
    throw;
  }
  if (header_.SessionCount == 1) {
    exclusive_ = true;  // the header lock stays held
    return true;
  }
  Leave();
  return false;
}

void TNmbLockFile::UnlockExclusive() {
  if (!exclusive_) return;
  exclusive_ = false;
  Leave();
}

bool TNmbLockFile::EditLockFree(int32_t recordNo) {
  if (header_.WriteLocks != 0 && slot_copy_.TableLock != tltWrite) return false;
  const bool remember = table_lock_ == tltWrite;
  if (remember) others_edits_.clear();
  bool free = true;
  for (int i = 0; i < header_.ItemCount; ++i) {
    if (i == slot_) continue;
    TNmbLockSlot s = ReadSlotAt(i);
    if (s.SessionId == 0 || s.EditRecord == 0) continue;
    if (s.EditRecord == recordNo) free = false;
    if (remember) others_edits_.push_back(s.EditRecord);
  }
  others_edits_known_ = remember;
  return free;
}

bool TNmbLockFile::LockRecord(int32_t recordNo) {
  if (slot_ < 0 || recordNo <= 0) throw ENmbEngine::Fmt(110, {});
  if (table_lock_ == tltWrite && others_edits_known_ && !exclusive_ &&
      std::find(others_edits_.begin(), others_edits_.end(), recordNo) == others_edits_.end()) {
    // Free, as no other slot can have taken it since it was read (6).
    slot_copy_.EditRecord = recordNo;
    slot_dirty_ = true;
    return true;
  }
  THeaderLock guard(*this);
  bool ok = EditLockFree(recordNo);
  if (!ok) {
    Leave();
    Sleep();
    Enter();
    ok = EditLockFree(recordNo);
  }
  if (!ok && CheckSessions()) ok = EditLockFree(recordNo);
  if (ok) {
    slot_copy_.EditRecord = recordNo;
    WriteSlot();
  }
  return ok;
}

void TNmbLockFile::UnlockRecord(int32_t) {
  if (slot_ < 0) return;
  if (table_lock_ == tltWrite && !exclusive_) {
    slot_copy_.EditRecord = 0;
    slot_dirty_ = true;
    return;
  }
  THeaderLock guard(*this);
  slot_copy_.EditRecord = 0;
  WriteSlot();
}

void TNmbLockFile::SwitchRecordLock(int32_t fromRecNo, int32_t toRecNo) {
  if (slot_ < 0 || toRecNo < 0) throw ENmbEngine::Fmt(110, {});
  THeaderLock guard(*this);
  others_edits_known_ = false;
  for (int i = 0; i < header_.ItemCount; ++i) {
    TNmbLockSlot s = i == slot_ ? slot_copy_ : ReadSlotAt(i);
    if (s.SessionId == 0 || s.EditRecord != fromRecNo) continue;
    s.EditRecord = toRecNo;
    WriteSlotAt(i, s);
    if (i == slot_) slot_copy_ = s;
  }
}

bool TNmbLockFile::CheckUpdate() {
  if (slot_ < 0) return false;
  // While this session holds the write lock no other session holds an
  // upgrade or write lock or can take one, so the change count is what the
  // last entry read (invariant 5): the file need not be read again.
  if (table_lock_ == tltWrite) return session_change_count_ < header_.ChangeCount;
  THeaderLock guard(*this);
  return session_change_count_ < header_.ChangeCount;
}

void TNmbLockFile::AddRecordMove(int32_t fromRecNo, int32_t toRecNo) {
  if (!move_ || fromRecNo <= 0 || toRecNo <= 0) throw ENmbEngine::Fmt(110, {});
  int64_t size = move_->Size();
  if (size < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {fs_->ExpandFileName(move_name_)});
  // A torn entry left by a crash is overwritten, keeping entries aligned.
  size -= size % kNmbMoveEntrySize;
  uint8_t buf[kNmbMoveEntrySize];
  Put<int32_t>(buf, toRecNo);
  Put<int32_t>(buf + 4, fromRecNo);
  if (move_->WriteNBytes(kNmbMoveEntrySize, buf, false, size) != 0) WriteFailed(move_name_);
  move_position_ = size + kNmbMoveEntrySize;
}

bool TNmbLockFile::ReadRecordMove(int32_t& fromRecNo, int32_t& toRecNo) {
  if (!move_) return false;
  int64_t size = move_->Size();
  if (size < 0) throw ENmbEngine::Fmt(nmbErrReadFile, {fs_->ExpandFileName(move_name_)});
  if (move_position_ + kNmbMoveEntrySize > size) return false;
  uint8_t buf[kNmbMoveEntrySize];
  if (move_->ReadNBytes(kNmbMoveEntrySize, buf, false, move_position_) != 0)
    throw ENmbEngine::Fmt(nmbErrReadFile, {fs_->ExpandFileName(move_name_)});
  int32_t to = Get<int32_t>(buf);
  int32_t from = Get<int32_t>(buf + 4);
  if (to <= 0 || from <= 0)
    throw ENmbEngine::Fmt(52, {"record move " + std::to_string(from) + " to " + std::to_string(to) + " in \"" +
                               fs_->ExpandFileName(move_name_) + "\""});
  move_position_ += kNmbMoveEntrySize;
  fromRecNo = from;
  toRecNo = to;
  return true;
}

int16_t TNmbLockFile::ReadLockWaiters() {
  THeaderLock guard(*this);
  return header_.LockWaiters;
}

void TNmbLockFile::WriteIndexCount(int16_t indexCount) {
  if (indexCount < 0) throw ENmbEngine::Fmt(110, {});
  THeaderLock guard(*this);
  header_.IndexCount = indexCount;
  WriteHeader();
}

void TNmbLockFile::GetLockInfo(TNmbTableUsage& usage) {
  THeaderLock guard(*this);
  usage = TNmbTableUsage{};
  usage.ItemCount = header_.ItemCount;
  usage.UserCount = header_.SessionCount;
  usage.ReadLocks = header_.ReadLocks;
  usage.UpgradeLocks = header_.UpgradeLocks;
  usage.WriteLocks = header_.WriteLocks;
  usage.WaitCount = header_.LockWaiters;
  usage.WriteWaitCount = header_.WriteWaiters;
  usage.UpdateCount = header_.ChangeCount;
  int64_t size = lock_->Size();
  int n = std::min<int>(header_.ItemCount, TNmbTableUsage::kMaxEntries);
  for (int i = 0; i < n && NmbLockSlotOffset(i) + kNmbLockSlotSize <= size; ++i) {
    TNmbLockSlot s = i == slot_ ? slot_copy_ : ReadSlotAt(i);
    TNmbTableUsageEntry e;
    e.SessionName = s.SessionName;
    e.SessionId = static_cast<int32_t>(static_cast<uint64_t>(s.SessionId) & 0xFFFFFFFFu);
    e.InUse = s.SessionId != 0;
    e.Lock = s.TableLock == tltWrite ? -1 : s.TableLock;
    e.EditRecord = s.EditRecord;
    usage.Entries.push_back(std::move(e));
  }
}

}  // namespace nmb
