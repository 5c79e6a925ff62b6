// TNmbBaseTable: table locks, edit locks, other sessions' changes and the
// recovery of a dead session's transaction.
//
// Invariants (all under `LockMu`):
//  1. ReadCount, UpgradeCount, WriteCount, ExclusiveCount and EditCount are
//     what this session holds logically; Physical is what it holds in the
//     lock file (tracked the same way without a lock file).
//  2. Physical >= Required(): 3 with write locks, 2 with upgrade locks, 1
//     with read locks, else 0. Only a Begin operation raises Physical; only
//     LowerPhysical (the deferred unlock, the rare early release, exclusive
//     use and close) lowers it.
//  3. Leaving a physical write lock flushes the table first, so that the
//     session that takes the lock next reads what this one wrote. Outside a
//     transaction the end of the last lock after a write lock flushes it
//     already (SettleWrites): a change that returned is in the files.
//  4. Taking a physical lock from none checks the lock file's change count;
//     when another session changed the table, the cached state is refreshed
//     (UpdateTable) before the lock is used.
//  5. Recovery of a dead session's redo log runs after the mutex is left,
//     under a write lock of its own.
//
// Allowed transitions of Physical: none -> read, upgrade or write; read ->
// upgrade or write (in place, else released and taken anew); upgrade ->
// write; any -> lower through LowerPhysical.
#include <algorithm>
#include <chrono>
#include <thread>

#include "NmbBaseTableImpl.h"
#include "NmbClock.h"
#include "NmbCommitRecord.h"
#include "NmbOwnedFile.h"
#include "NmbText.h"
#include "kxCompoundFile.h"

namespace nmb {

namespace {

uint64_t NowMs() { return NmbCoarseMs(); }

}  // namespace

TNmbTableLockType TNmbBaseTable::TImpl::Required() const {
  if (WriteCount > 0) return tltWrite;
  if (UpgradeCount > 0) return tltUpgrade;
  if (ReadCount > 0) return tltRead;
  return tltNone;
}

void TNmbBaseTable::TImpl::LowerPhysical() {
  TNmbTableLockType want = Required();
  if (Physical <= want) return;
  // A write lock whose changes could not be written is kept: another
  // session must not read a table that misses them. The stored write error
  // fails this session's next write lock, Flush and Close.
  if (Physical == tltWrite && !ReadOnly() && T.Flush() < 0) return;
  if (Lock && Lock->LoggedIn()) Lock->UnlockTable(Physical, want);
  Physical = want;
}

// Now and then a lock's end lowers the physical lock to what the counts need
// and pauses, so that sessions waiting for the table get in. The pause is
// made only when the lock file counts a waiter: alone, it would only slow
// the work down.
void TNmbBaseTable::TImpl::GiveWaitersATurn() {
  LowerPhysical();
  bool waiters = true;
  try {
    waiters = Lock && Lock->LoggedIn() && Lock->ReadLockWaiters() > 0;
  } catch (const ENmbEngine&) {
    // Unknown: pause as if someone waited.
  }
  if (waiters) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TNmbBaseTable::TImpl::LogInLockFile() {
  auto& sv = T.services_;
  if (!sv.LockFileSystem) return;
  if (sv.StationNo == 0) throw ENmbEngine::Fmt(kErrInvalidConnection, {});
  std::string base;
  auto* tableCf = dynamic_cast<TkxCompoundFileIntf*>(T.FileSystem());
  if (tableCf || Dir().empty()) {
    // A table inside a single-file database ("/T.nmbt" in the compound
    // file): beside the compound file, under its name without extension,
    // "!" and the table's name, so that two single-file databases never
    // share a lock file and nothing is written at the host's root.
    std::string host = "db";
    if (tableCf)
      host = tableCf->FileName();
    else if (auto* cf = dynamic_cast<TkxCompoundFileIntf*>(sv.DataFileSystem.get()))
      host = cf->FileName();
    std::string hostDir = kxExtractFileDir(host);
    std::string hostName = kxExtractFileName(host);
    std::string ext = kxExtractFileExt(hostName);
    base = hostName.substr(0, hostName.size() - ext.size()) + "!" + BaseName();
    // An absolute compound path names the directory itself; a relative one
    // is taken from the lock file system, which sits in that directory.
    if (!hostDir.empty() && hostDir[0] == '/') base = (hostDir == "/" ? "/" : hostDir + "/") + base;
  } else {
    base = BasePath();
  }
  Lock = std::make_unique<TNmbLockFile>(sv.LockFileSystem.get());
  Lock->SetSessionId(sv.StationNo);
  std::string name = sv.IdName.empty() ? "Conn" + std::to_string(1 + Rng() % 999) : sv.IdName;
  Lock->SetSessionName(name);
  Lock->SetOnHijack([this](TNmbLockFile&) { RecoveryCheck = true; });
  std::string tableExt = kxExtractFileExt(T.file_name_);
  int lockLevel = NmbSameText(tableExt, ".nmbt") ? 6 : T.Level() >= 6 ? 6 : 5;
  Lock->LogIn(base, lockLevel, NmbSameText(tableExt, ".rel"));
  Lock->SetSessionChangeCount(Lock->TableChangeCount());
}

// ---------------------------------------------------------------------------
// Begin and end.

// A lock taken or given back while this session holds a write lock changes
// nothing the lock file or the deferred unlock sees: the physical write
// lock stays, and so does the count that requires it. Such locks (every
// lock inside a transaction after its first change, and the write lock
// nested in an append's upgrade lock) only count, without the mutex; the
// rare flush or pause at a lock's end still takes it (TurnAtLockEnd).

int16_t TNmbBaseTable::BeginRead(bool wait) {
  auto& I = *impl_;
  if (I.NestedInWrite()) {
    ++I.ReadCount;
    I.MaybeRecover();
    return 0;
  }
  bool changed = false;
  for (int attempt = 1;; ++attempt) {
    bool fresh = false;
    int32_t rc;
    {
      std::lock_guard g(I.LockMu);
      rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
        if (I.ReadCount == 0 && I.UpgradeCount == 0 && I.WriteCount == 0 && I.Physical == tltNone) {
          if (I.Lock && I.Lock->LoggedIn()) {
            if (!I.Lock->LockTable(tltNone, tltRead, !wait)) throw ENmbEngine::Fmt(kErrTableLocked, {});
            changed = I.Lock->CheckUpdate() || changed;
            fresh = true;
          }
          I.Physical = tltRead;
        }
        ++I.ReadCount;
        return 0;
      });
    }
    if (rc < 0) return static_cast<int16_t>(rc);
    int16_t r = I.AfterFreshLock(fresh, I.ReadCount, attempt);
    if (r < 0) return r;
    if (r == 0) break;
    changed = true;
  }
  if (changed) CheckUpdate();
  I.MaybeRecover();
  return 0;
}

// Inside a single-file database the log's owner lock would be the host
// file's write lock, so the mark of changes in flight is kept to directory
// tables.
bool TNmbBaseTable::TImpl::Compound() const { return dynamic_cast<TkxCompoundFileIntf*>(T.FileSystem()) != nullptr; }

bool TNmbBaseTable::TImpl::ChangeLogReady() const {
  if (T.temporary_ || T.redo_ || RollingBack || Recovering) return true;
  if (RefuseChanges) return false;  // OpenChangeLog refuses the change
  if (T.services_.IsolationLevel != tilNone) return false;
  return InFlight || Compound();
}

// The log of the changes to come, made under the write lock before any of
// them: the transaction's redo log and journal, or outside a transaction the
// empty log that marks changes in flight (a transaction takes that one
// over). A log or journal left by a dead session is recovered first, outside
// the table's mutex.
int32_t TNmbBaseTable::TImpl::OpenChangeLog() {
  for (int attempt = 0;; ++attempt) {
    int32_t rc;
    {
      std::lock_guard g(LockMu);
      rc = NmbGuarded(Err(), [&]() -> int32_t {
        if (ChangeLogReady()) return 0;
        if (RefuseChanges) throw ENmbEngine::Fmt(nmbErrWriteFile, {T.file_name_});
        bool transaction = T.services_.IsolationLevel != tilNone;
        if (!InFlight && (transaction || !Compound())) {
          if (attempt == 0 && T.FileSystem()->FileExists(JournalPath())) return 1;
          auto log =
              std::make_unique<TNmbRedoLog>(T.FileSystem(), BasePath(), T.Level(), T.IsRelTable(), Stored.RecordSize);
          int lrc = log->NewFile();
          if (lrc == -nmbErrAlreadyExists && attempt == 0) return 1;
          if (lrc < 0) throw ENmbEngine::Fmt(-lrc, {log->FileName()});
          InFlight = std::move(log);
        }
        if (transaction) {
          StartJournal();
          T.redo_ = std::move(InFlight);
          T.redo_->SetBuffered(true);
        }
        return 0;
      });
    }
    if (rc != 1) return rc;
    RecoveryCheck = true;
    MaybeRecover();
  }
}

int16_t TNmbBaseTable::BeginUpgrade(bool wait) {
  auto& I = *impl_;
  if (I.NestedInWrite()) {
    ++I.UpgradeCount;
    I.MaybeRecover();
    return 0;
  }
  bool changed = false;
  for (int attempt = 1;; ++attempt) {
    bool fresh = false;
    int32_t rc;
    {
      std::lock_guard g(I.LockMu);
      rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
        if (I.ReadCount > 0 && I.UpgradeCount == 0 && I.WriteCount == 0) throw ENmbEngine::Fmt(kErrTableLocked, {});
        if (I.UpgradeCount == 0 && I.WriteCount == 0 && I.Physical <= tltRead) {
          if (I.Lock && I.Lock->LoggedIn()) {
            TNmbTableLockType from = I.Physical;
            if (!I.Lock->LockTable(from, tltUpgrade, from != tltNone || !wait)) {
              if (from == tltNone) throw ENmbEngine::Fmt(kErrTableLocked, {});
              I.Lock->UnlockTable(from, tltNone);
              I.Physical = tltNone;
              if (!I.Lock->LockTable(tltNone, tltUpgrade, !wait)) throw ENmbEngine::Fmt(kErrTableLocked, {});
              from = tltNone;
            }
            if (from == tltNone) {
              changed = I.Lock->CheckUpdate() || changed;
              fresh = true;
            }
          }
          I.Physical = tltUpgrade;
        }
        ++I.UpgradeCount;
        return 0;
      });
    }
    if (rc < 0) return static_cast<int16_t>(rc);
    int16_t r = I.AfterFreshLock(fresh, I.UpgradeCount, attempt);
    if (r < 0) return r;
    if (r == 0) break;
    changed = true;
  }
  if (changed) CheckUpdate();
  I.MaybeRecover();
  return 0;
}

int16_t TNmbBaseTable::BeginWrite(bool wait) {
  auto& I = *impl_;
  if (I.NestedInWrite() && I.WriteError == 0 && I.ChangeLogReady()) {
    ++I.WriteCount;
    I.Unsettled.store(true, std::memory_order_relaxed);
    I.MaybeRecover();
    return 0;
  }
  bool changed = false, logReady = false;
  int32_t rc;
  {
    std::lock_guard g(I.LockMu);
    rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
      if (I.WriteError) {
        int code = I.WriteError;
        I.WriteError = 0;
        throw ENmbEngine::Fmt(code, {file_name_});
      }
      if (I.ReadCount > 0 && I.UpgradeCount == 0 && I.WriteCount == 0) throw ENmbEngine::Fmt(kErrTableLocked, {});
      if (I.WriteCount == 0 && I.Physical <= tltUpgrade) {
        if (I.Lock && I.Lock->LoggedIn()) {
          TNmbTableLockType from = I.Physical;
          bool immediate = from == tltRead || !wait;
          if (!I.Lock->LockTable(from, tltWrite, immediate)) {
            if (from != tltRead) throw ENmbEngine::Fmt(kErrTableLocked, {});
            I.Lock->UnlockTable(from, tltNone);
            I.Physical = tltNone;
            if (!I.Lock->LockTable(tltNone, tltWrite, !wait)) throw ENmbEngine::Fmt(kErrTableLocked, {});
            from = tltNone;
          }
          if (from == tltNone) changed = I.Lock->CheckUpdate();
        }
        I.Physical = tltWrite;
      }
      ++I.WriteCount;
      I.Unsettled.store(true, std::memory_order_relaxed);
      logReady = I.ChangeLogReady();
      return 0;
    });
  }
  if (rc < 0) return static_cast<int16_t>(rc);
  if (changed) CheckUpdate();
  I.MaybeRecover();
  if (logReady) return 0;
  rc = I.OpenChangeLog();
  if (rc < 0) {
    EndWrite();
    return static_cast<int16_t>(rc);
  }
  return 0;
}

// One lock end in 3000 (with a lock file) lowers the physical lock to what
// the counts require and gives waiting sessions a turn when no lock of its
// kind remains, and otherwise only flushes the table. It takes the table's
// mutex, which the ends that changed their count under it still hold.
void TNmbBaseTable::TImpl::TakeTurn(bool kindLeft) {
  std::lock_guard g(LockMu);
  if (kindLeft)
    T.Flush();
  else
    GiveWaitersATurn();
}

// A change outside a transaction is reported done when the session's last
// lock on the table ends (a Post, a record change, a statement's end): its
// pages go to the files then, through the operating system, so that a
// process killed right after loses nothing. Only the pages the change
// dirtied are written (FlushLocked), without a sync unless the table flushes
// deeply. The physical write lock stays for the deferred unlock, and so does
// the mark of changes in flight, which still covers a kill in the middle of
// a flush; the next change takes neither anew. A transaction's changes go
// out at its commit instead.
int16_t TNmbBaseTable::TImpl::SettleWrites() {
  if (!Unsettled.load(std::memory_order_relaxed) || ReadCount != 0 || UpgradeCount != 0 || WriteCount != 0) return 0;
  if (T.services_.IsolationLevel != tilNone || T.temporary_ || ReadOnly() || Compound()) return 0;
  int16_t rc = FlushFiles((T.rights_ & kNmbRightDeepFlush) != 0);
  if (rc < 0) return rc;
  Unsettled.store(false, std::memory_order_relaxed);
  WriteError = 0;
  return 0;
}

int16_t TNmbBaseTable::EndRead() {
  auto& I = *impl_;
  if (I.NestedInWrite() && I.ReadCount > 0) {
    --I.ReadCount;
    I.TurnAtLockEnd(false);
    return 0;
  }
  std::lock_guard g(I.LockMu);
  if (I.ReadCount <= 0) return 0;
  bool keep = I.ReadCount == 1 && I.WriteCount == 0 && I.Lock && services_.IsolationLevel == tilRepeatableRead;
  if (!keep) --I.ReadCount;
  // The idle time before a deferred unlock counts from the end of the last
  // lock; a nested read's end changes nothing the unlock thread looks at.
  if (I.ReadCount == 0 && I.UpgradeCount == 0 && I.WriteCount == 0) I.UnlockTime = NowMs();
  I.TurnAtLockEnd(false);
  return I.SettleWrites();
}

int16_t TNmbBaseTable::EndUpgrade() {
  auto& I = *impl_;
  if (I.NestedInWrite() && I.UpgradeCount > 0) {
    --I.UpgradeCount;
    I.UnlockTime = NowMs();
    I.TurnAtLockEnd(I.UpgradeCount > 0);
    return 0;
  }
  std::lock_guard g(I.LockMu);
  if (I.UpgradeCount <= 0) return 0;
  if (I.UpgradeCount == 1 && I.WriteCount == 0 && I.Lock && services_.IsolationLevel == tilRepeatableRead)
    ++I.ReadCount;
  --I.UpgradeCount;
  I.UnlockTime = NowMs();
  I.TurnAtLockEnd(I.UpgradeCount > 0);
  return I.SettleWrites();
}

int16_t TNmbBaseTable::EndWrite() {
  auto& I = *impl_;
  // Read committed and repeatable read keep a transaction's last write lock
  // until the transaction ends: the count stays.
  const bool kept = I.WriteCount == 1 && I.Lock &&
                    (services_.IsolationLevel == tilReadCommited || services_.IsolationLevel == tilRepeatableRead);
  if (I.WriteCount > 1 || kept) {
    if (!kept) --I.WriteCount;
    I.UnlockTime = NowMs();
    I.TurnAtLockEnd(true);
    return 0;
  }
  std::lock_guard g(I.LockMu);
  if (I.WriteCount <= 0) return 0;
  // Here the count is 1 without a kept lock: under dirty read the write
  // lock turns into a kept read lock.
  if (I.WriteCount == 1 && I.Lock && services_.IsolationLevel == tilDirtyRead) ++I.ReadCount;
  --I.WriteCount;
  I.UnlockTime = NowMs();
  I.TurnAtLockEnd(I.WriteCount > 0);
  return I.SettleWrites();
}

int16_t TNmbBaseTable::BeginExclusive() {
  auto& I = *impl_;
  std::lock_guard g(I.LockMu);
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (I.Lock && I.Lock->LoggedIn() && I.ExclusiveCount == 0) {
      if (!I.Lock->LockExclusive()) throw ENmbEngine::Fmt(kErrTableInUse, {Name()});
    }
    I.DeferredOff = true;
    I.LowerPhysical();
    ++I.ExclusiveCount;
    return 0;
  }));
}

int16_t TNmbBaseTable::EndExclusive() {
  auto& I = *impl_;
  std::lock_guard g(I.LockMu);
  if (I.ExclusiveCount <= 0) return 0;
  if (--I.ExclusiveCount == 0) {
    if (I.Lock && I.Lock->HoldsExclusive()) I.Lock->UnlockExclusive();
    I.DeferredOff = false;
  }
  return 0;
}

int32_t TNmbBaseTable::CountReadLocks() const { return impl_->ReadCount; }
int32_t TNmbBaseTable::CountUpgradeLocks() const { return impl_->UpgradeCount; }
int32_t TNmbBaseTable::CountWriteLocks() const { return impl_->WriteCount; }
int32_t TNmbBaseTable::CountExclusiveLocks() const { return impl_->ExclusiveCount; }
int32_t TNmbBaseTable::CountEditLocks() const { return impl_->EditCount; }
TNmbTableLockType TNmbBaseTable::PhysicalLock() const {
  std::lock_guard g(impl_->LockMu);
  return impl_->Physical;
}

void TNmbBaseTable::CheckDeferredUnlock(uint64_t tickMs) {
  auto& I = *impl_;
  if (I.DeferredOff || I.Physical == tltNone) return;
  if (tickMs < I.UnlockTime.load() + 10) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_lock g(I.LockMu, std::try_to_lock);
    if (g.owns_lock()) {
      if (!I.DeferredOff && GetActive()) {
        try {
          I.LowerPhysical();
        } catch (const ENmbEngine& e) {
          services_.LastError.SetLastError(e);
        }
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int16_t TNmbBaseTable::GetUsage(TNmbTableUsage& usage) {
  auto& I = *impl_;
  std::lock_guard g(I.LockMu);
  usage = TNmbTableUsage();
  if (!I.Lock || !I.Lock->LoggedIn()) return 0;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    I.Lock->GetLockInfo(usage);
    return 0;
  }));
}

// ---------------------------------------------------------------------------
// Edit locks.

int16_t TNmbBaseTable::CheckEdit(int32_t recNo, const TNmbTableListener* excluded) {
  auto& I = *impl_;
  // The table lock first: it replays other sessions' record moves, so that
  // the number is checked against the table as it is now.
  int16_t lrc = BeginRead(true);
  if (lrc < 0) return lrc;
  struct TEnd {
    TNmbBaseTable& T;
    ~TEnd() { T.EndRead(); }
  } end{*this};
  std::lock_guard g(I.LockMu);
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    I.CheckRecNo(recNo);
    if (use_edit_locks_) {
      for (auto* l : I.Listeners)
        if (l != excluded && l->IsEditing(recNo)) throw ENmbEngine::Fmt(kErrRecordEdited, {});
      if (I.EditCount > 0) {
        if (I.Lock && I.Lock->LoggedIn() && I.Lock->GetLockedRecord() != recNo)
          throw ENmbEngine::Fmt(kErrRecordEdited, {});
      } else if (I.Lock && I.Lock->LoggedIn()) {
        if (!I.Lock->LockRecord(recNo)) throw ENmbEngine::Fmt(kErrRecordEdited, {});
      }
    }
    ++I.EditCount;
    return 0;
  }));
}

int16_t TNmbBaseTable::EndEdit(int32_t recNo) {
  auto& I = *impl_;
  std::lock_guard g(I.LockMu);
  if (I.EditCount <= 0) return 0;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (I.EditCount == 1 && use_edit_locks_ && I.Lock && I.Lock->LoggedIn()) I.Lock->UnlockRecord(recNo);
    --I.EditCount;
    return 0;
  }));
}

int16_t TNmbBaseTable::SwitchEdit(int32_t recNoFrom, int32_t recNoTo) {
  auto& I = *impl_;
  std::lock_guard g(I.LockMu);
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (I.Lock && I.Lock->LoggedIn()) I.Lock->SwitchRecordLock(recNoFrom, recNoTo);
    return 0;
  }));
}

int16_t TNmbBaseTable::ActivateEditLocks(bool value) {
  use_edit_locks_ = value;
  return 0;
}

// ---------------------------------------------------------------------------
// Other sessions' changes.

int16_t TNmbBaseTable::CheckUpdate() {
  auto& I = *impl_;
  int64_t changes = 0;
  int16_t indexCount = 0;
  {
    std::lock_guard g(I.LockMu);
    if (!I.Lock || !I.Lock->LoggedIn() || I.Updating) return 0;
    int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t { return I.Lock->CheckUpdate() ? 1 : 0; });
    if (rc <= 0) return static_cast<int16_t>(rc);
    changes = I.Lock->TableChangeCount();
    indexCount = I.Lock->TableIndexCount();
  }
  int16_t rc = UpdateTable(changes, 0, indexCount);
  return rc < 0 ? rc : 1;
}

void TNmbBaseTable::TImpl::Invalidate() {
  if (Data) Data->Invalidate();
  for (auto& ix : Indexes)
    if (ix.IsOpen()) {
      ix.Storage->Invalidate();  // pages another session wrote
      ix.File->Update();
    }
  if (Memo && Memo->IsOpen()) Memo->Update();
  if (Blob && Blob->IsOpen()) Blob->Update();
}

int16_t TNmbBaseTable::UpdateTable(int64_t tableChangeCount, int32_t recordCount, int16_t indexCount) {
  auto& I = *impl_;
  (void)recordCount;
  if (I.Updating || !GetActive()) return 0;
  I.Updating = true;
  std::vector<std::pair<int32_t, int32_t>> moves;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard r(*this, TNmbTableLockGuard::lkRead);
    std::lock_guard g(I.LockMu);
    I.Data->Invalidate();
    // Other sessions compare index names on every change: an index made or
    // deleted elsewhere is taken over here.
    NmbMust(I.Data->ReadIndexNames());
    const auto& names = I.Data->IndexNames();
    bool same = names.size() == I.Indexes.size();
    for (size_t i = 0; same && i < names.size(); ++i) same = NmbSameText(names[i], I.Indexes[i].Name);
    if (!same) {
      std::vector<TNmbTableIndex> old = std::move(I.Indexes);
      I.Indexes.clear();
      for (auto& n : names) {
        auto it = std::find_if(old.begin(), old.end(), [&](auto& o) { return NmbSameText(o.Name, n); });
        if (it != old.end())
          I.Indexes.push_back(std::move(*it));
        else
          I.AddIndexEntry(n, NmbStartsWithText(n, "sys_") ? tikAdl : tikUser);
      }
      for (auto& o : old)
        if (o.File) o.File->Close();
      I.EstablishSystemIndexes();
    }
    for (auto& ix : I.Indexes)
      if (ix.IsOpen()) {
        ix.Storage->Invalidate();  // pages another session wrote
        ix.File->Update();
      }
    if (I.Memo && I.Memo->IsOpen()) I.Memo->Update();
    if (I.Blob && I.Blob->IsOpen()) I.Blob->Update();
    if (I.Lock) {
      I.Lock->SetSessionChangeCount(tableChangeCount);
      int32_t from = 0, to = 0;
      while (I.Lock->ReadRecordMove(from, to)) {
        if (from <= 0 || to <= 0) throw ENmbEngine::Fmt(kErrMoveInvalid, {"record move"});
        moves.emplace_back(from, to);
      }
    }
    (void)indexCount;
    return 0;
  });
  I.Updating = false;
  if (rc < 0) return static_cast<int16_t>(rc);
  for (auto& m : moves) I.Notify([&](TNmbTableListener& l) { l.RecordMoved(m.first, m.second); });
  I.Notify([](TNmbTableListener& l) { l.TableChanged(); });
  return 0;
}

// ---------------------------------------------------------------------------
// Recovery of a dead session's transaction.

bool TNmbBaseTable::TImpl::DeadWriterFilesPresent() const {
  if (!Lock || T.temporary_ || Compound()) return false;
  // A file of a living writer (or of this session) cannot be taken over.
  TkxFileSystem& fs = *T.FileSystem();
  if (!Journal && NmbOwnedFileOrphaned(fs, JournalPath())) return true;
  return !T.redo_ && !InFlight && NmbOwnedFileOrphaned(fs, RedoLogPath());
}

int16_t TNmbBaseTable::TImpl::AfterFreshLock(bool fresh, TNmbOwnedCount& count, int attempt) {
  if (!fresh || !DeadWriterFilesPresent()) return 0;
  // A writer died with changes on disk that nobody has undone yet: they go
  // before anything of the table is read.
  {
    std::lock_guard g(LockMu);
    --count;
    LowerPhysical();
  }
  int16_t r = RecoverDeadWriter(attempt);
  return r < 0 ? r : 1;
}

int16_t TNmbBaseTable::TImpl::RecoverDeadWriter(int attempt) {
  if (!ReadOnly()) {
    RecoveryCheck = true;
    MaybeRecover();
  } else {
    // This session only reads: a session of its own with write rights on
    // the same files puts the dead writer's journal back (its setup runs
    // the recovery) and goes again.
    TNmbBaseTable writer(T.services_, 0);
    writer.SetFileName(T.file_name_);
    writer.SetKey(T.key_);
    writer.SetRights(kNmbRightsWrite);
    if (writer.Open(true) == 0) {
      writer.Setup(true);
      writer.Close();
    }
  }
  if (!DeadWriterFilesPresent()) return 0;
  // Reading now would show changes that were never committed.
  if (attempt >= 3) {
    T.damaged_ = true;
    return static_cast<int16_t>(Err().SetLastError(kErrTableLocked, {}));
  }
  return 0;
}

void TNmbBaseTable::TImpl::MaybeRecover() {
  // A plain load first: the flag is seldom set, and an exchange on every
  // lock would be a locked instruction each time.
  if (!RecoveryCheck.load(std::memory_order_relaxed)) return;
  if (!RecoveryCheck.exchange(false) || Recovering || RollingBack || ReadOnly() || !Data) return;
  // Our own transaction, or one whose end failed: its files undo it at the
  // next open.
  if ((T.redo_ && T.redo_->IsOpen()) || Journal || RefuseChanges) return;
  // A writer killed while it made its journal or log leaves a file shorter
  // than its header: nothing was kept or logged in it, and nothing changed
  // under it yet (both come before any change), so it only goes.
  NmbDropHeadlessOwnedFile(*T.FileSystem(), JournalPath());
  if (!InFlight) NmbDropHeadlessOwnedFile(*T.FileSystem(), RedoLogPath());
  // Each fails to open while its writer lives.
  std::unique_ptr<TNmbJournal> journal = NewJournal();
  bool haveJournal = journal->Open() == 0;
  TNmbRedoLog log(T.FileSystem(), BasePath(), T.Level(), T.IsRelTable(), Stored.RecordSize);
  bool haveLog = !InFlight && log.Open() == 0;  // the mark of changes in flight is ours
  if (haveJournal || haveLog) RecoverDeadLog(haveLog ? &log : nullptr, haveJournal ? journal.get() : nullptr);
}

bool TNmbBaseTable::TImpl::JournalCommitted(TNmbJournal& journal, std::string& record) const {
  int64_t id = 0;
  if (!journal.ReadTransaction(id, record) || record.empty()) return false;
  return NmbCommitRecordCommits(*T.FileSystem(), record, id, journal.FileName());
}

void TNmbBaseTable::TImpl::RestoreFromJournal(TNmbJournal& journal) {
  // The pages on disk are the truth; nothing cached here is current, the
  // transaction's own changes least of all.
  for (int role : {0, 1, 2})
    if (TNmbClientStorage* s = JournalFile(role)) s->Undo();
  for (auto& ix : Indexes)
    if (ix.IsOpen()) ix.Storage->Undo();
  Invalidate();
  // The record files as they were before the transaction, whatever part of
  // it was written.
  journal.Restore([this](int role) { return JournalFile(role); });
  Invalidate();
  // An index file may hold pages of any flush of the transaction.
  RebuildOpenIndexes();
}

void TNmbBaseTable::TImpl::RebuildOpenIndexes() {
  for (size_t no = 0; no < Indexes.size(); ++no) {
    if (!Indexes[no].IsOpen()) continue;
    Indexes[no].Def = Indexes[no].File->Definition();
    Indexes[no].DefKnown = true;
    // Emptied and filled again in place: other sessions of this process may
    // have the file open, which keeps it from being made anew. Only a file
    // whose tree cannot even be emptied is made anew.
    try {
      BuildIndex(static_cast<int>(no), {});
    } catch (const std::exception&) {
      CreateIndexFile(static_cast<int>(no), Stored.Capacity);
      BuildIndex(static_cast<int>(no), {});
    }
  }
  NmbMust(T.Flush());
}

void TNmbBaseTable::TImpl::RecoverDeadLog(TNmbRedoLog* log, TNmbJournal* journal) {
  // A journal whose transaction reached its commit record is committed:
  // every file was flushed before the record appeared, so only the files
  // of the transaction go.
  if (std::string record; journal && JournalCommitted(*journal, record)) {
    if (log) log->Erase();
    journal->Erase();
    NmbDropSpentCommitRecord(*T.FileSystem(), record);
    return;
  }
  Recovering = true;
  int32_t rc = NmbGuarded(Err(), [&]() -> int32_t {
    TNmbTableLockGuard w(T, TNmbTableLockGuard::lkWrite);
    if (journal) {
      // Its log has nothing left to undo.
      RestoreFromJournal(*journal);
      return 0;
    }
    // The dead session's pages are on disk; nothing cached here is current.
    Invalidate();
    TNmbIsolationLevel saved = T.services_.IsolationLevel;
    T.services_.IsolationLevel = tilNone;
    RollingBack = true;
    try {
      UndoFromLog(*log);
    } catch (...) {
      RollingBack = false;
      T.services_.IsolationLevel = saved;
      throw;
    }
    RollingBack = false;
    T.services_.IsolationLevel = saved;
    // The indexes may hold keys of a change that was cut off by the crash.
    RebuildOpenIndexes();
    return 0;
  });
  Recovering = false;
  if (rc < 0) {
    if (log) log->Close();
    if (journal) journal->Close();
    T.damaged_ = true;
    return;
  }
  // The journal last: while it is there, the recovery can be made again.
  if (log) log->Erase();
  if (journal) journal->Erase();
  // Other sessions see the change count rise once the write lock is given up.
  std::lock_guard g(LockMu);
  LowerPhysical();
}

}  // namespace nmb
