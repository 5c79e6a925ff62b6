// The private state of TNmbBaseTable, shared by its source files, and the
// small helpers they use to turn failures into recorded engine codes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "NmbBaseTable.h"
#include "NmbBlobFile.h"
#include "NmbDataFile.h"
#include "NmbError.h"
#include "NmbIndexFile.h"
#include "NmbJournal.h"
#include "NmbLockFile.h"
#include "NmbMemoFile.h"
#include "NmbPageMan.h"
#include "NmbRecursiveLock.h"
#include "NmbRedoLog.h"
#include "NmbSchemaBlock.h"
#include "NmbServices.h"

namespace nmb {

// Engine codes the table raises by number.
enum : int {
  kErrCannotInsertIndex = 4,
  kErrNoSuitableIndex = 6,
  kErrIndexNotUnique = 30,
  kErrInconsistentIndex = 28,
  kErrMoveInvalid = 52,
  kErrNoRecordId = 64,
  kErrTooManyIndexes = 67,
  kErrIndexCorrupt = 95,
  kErrDuplicateIdentifier = 71,
  kErrInvalidIndexDef = 98,
  kErrTableInUse = 103,
  kErrTableLocked = 104,
  kErrRecordEdited = 105,
  kErrInvalidConnection = 107,
  kErrNoWriteAccess = 115,
  kErrNoWriteRight = 160,
  kErrConstraint = 167,
  kErrParentRowMissing = 179,
  kErrRuleViolated = 180,
  kErrParentNotFound = 184,
};

// One registered index of the table.
struct TNmbTableIndex {
  std::string Name;  // as registered, without table prefix and extension
  std::string FileName;
  TNmbIndexKind Kind = tikUser;
  bool Primary = false;
  bool DefKnown = false;  // Def computed from the table (system indexes, new indexes)
  TNmbSortDef Def;
  std::unique_ptr<TNmbClientStorage> Storage;
  std::unique_ptr<TNmbIndexFile> File;
  bool Lost = false;
  bool IsOpen() const { return File && File->IsOpen(); }
};

// A foreign key while the table is open.
struct TNmbForeignKeyState {
  int16_t ParentRelIdx = 0;  // or the negated code of the failed open
  int ParentIndexNo = -1;
  int ChildIndexNo = -1;
};

// A change made to an index by a record operation, kept so that a failure
// later in the same operation can take it back. The item's bytes lie in
// TImpl::ChangeBytes at [At, At + Size).
struct TNmbIndexChange {
  int IndexNo;
  size_t At, Size;
  bool Added;
};

// A count one thread changes and others may read: relaxed loads and stores
// (plain moves) keep the readers' view whole without a locked instruction.
class TNmbOwnedCount {
 public:
  operator int32_t() const { return v_.load(std::memory_order_relaxed); }
  TNmbOwnedCount& operator=(int32_t x) {
    v_.store(x, std::memory_order_relaxed);
    return *this;
  }
  TNmbOwnedCount& operator++() { return *this = *this + 1; }
  TNmbOwnedCount& operator--() { return *this = *this - 1; }

 private:
  std::atomic<int32_t> v_{0};
};

struct TNmbBaseTable::TImpl {
  explicit TImpl(TNmbBaseTable& t) : T(t), Rng(Seed()) {}
  // Differs per table object and per process; a random device costs a
  // small query's time when every result table draws from one.
  static uint32_t Seed() {
    static std::atomic<uint32_t> next{static_cast<uint32_t>(std::random_device{}())};
    return next.fetch_add(0x9E3779B9u) ^
           static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  TNmbBaseTable& T;
  TNmbStoredSchema Stored;
  // The columns a new record starts with a date in (NOT NULL dates and
  // timestamps), found whenever Stored is set.
  std::vector<size_t> DateDefaults;
  void NoteDateDefaults() {
    DateDefaults.clear();
    for (size_t c = 0; c < Stored.Columns.size(); ++c) {
      const auto& col = Stored.Columns[c];
      if ((col.Options & kNmbColNullable) == 0 && (col.Type == nmbDate || col.Type == nmbDateTime))
        DateDefaults.push_back(c);
    }
  }
  std::unique_ptr<TNmbDataFile> Data;
  std::unique_ptr<TNmbMemoFile> Memo;
  std::unique_ptr<TNmbBlobFile> Blob;
  std::vector<TNmbTableIndex> Indexes;
  std::vector<TNmbForeignKeyState> Fks;
  int RecIdIndexNo = -1;
  int IdIndexNo = -1;
  int RecIdColumn = -1;  // 0-based
  bool SetupDone = false;
  bool Bplus = false;

  // Lock state, guarded by LockMu. The read, upgrade and write counts are
  // changed by the table's own thread alone; a lock nested in a write lock
  // changes them without the mutex (see BeginRead), which the deferred
  // unlock, reading them under the mutex, cannot tell from the counts
  // before: it lowers nothing while a write lock is held.
  mutable TNmbRecursiveLock LockMu;
  std::unique_ptr<TNmbLockFile> Lock;
  TNmbOwnedCount ReadCount;
  TNmbOwnedCount UpgradeCount;
  TNmbOwnedCount WriteCount;
  int32_t ExclusiveCount = 0;
  int32_t EditCount = 0;
  TNmbTableLockType Physical = tltNone;
  std::atomic<uint64_t> UnlockTime{0};
  // A write lock was taken since the last flush: the cache may hold changes
  // the files do not. Set by the table's own thread at every write lock,
  // cleared by a flush that wrote everything.
  std::atomic<bool> Unsettled{false};
  bool DeferredOff = false;
  int16_t WriteError = 0;  // a failed flush, reported at the next write lock
  int FlushCounter = 0;
  bool RollingBack = false;
  bool Updating = false;
  std::atomic<bool> RecoveryCheck{false};  // a dead session was removed from the lock file
  // Undoing a dead session's log: the changes leave the indexes alone, which
  // are rebuilt from the records afterwards (their files may hold any mix of
  // written pages).
  bool Recovering = false;
  // Outside a transaction: a redo log without entries that exists from the
  // first write lock after a flush until the next flush has written every
  // file. Left behind by a killed process, it tells the next writer that
  // the files may disagree (a kill between or during their writes), and
  // recovery rebuilds the indexes from the records.
  std::unique_ptr<TNmbRedoLog> InFlight;
  // Inside a transaction, from its first write lock on the table to its
  // end: the old bytes of the data, memo and blob files (NmbJournal.h).
  // Changes are written out only by full flushes; a dead writer's
  // transaction is undone by putting the journal back.
  std::unique_ptr<TNmbJournal> Journal;
  // A transaction whose undo, or whose end on disk, failed: its log or
  // journal undoes it at the next open, so the table takes no more changes
  // until it is closed.
  bool RefuseChanges = false;
  // Changes inside a transaction since the last look at the cache.
  int ChangesSinceSpillCheck = 0;
  bool KeepOldBlobs = false;  // undo: the replaced record's values belong to another record now
  std::minstd_rand Rng;
  uint32_t Coin = static_cast<uint32_t>(Rng()) | 1;  // never 0, which xorshift keeps

  std::vector<TNmbTableListener*> Listeners;

  // Work buffers, reused to avoid allocations per record.
  std::vector<uint8_t> Rec1, Rec2, Item1, Item2, Found;
  // The index changes of the running record operation; both keep their
  // capacity, so that a change allocates nothing.
  std::vector<TNmbIndexChange> Changes;
  std::vector<uint8_t> ChangeBytes;
  void ForgetIndexChanges() {
    Changes.clear();
    ChangeBytes.clear();
  }
  void NoteIndexChange(int no, std::span<const uint8_t> item, bool added) {
    Changes.push_back({no, ChangeBytes.size(), item.size(), added});
    ChangeBytes.insert(ChangeBytes.end(), item.begin(), item.end());
  }

  // ---- Helpers (NmbBaseTable.cpp). ----
  TNmbLastError& Err() { return T.services_.LastError; }
  std::string Dir() const;       // the table path's directory, with a trailing "/" or empty
  std::string BaseName() const;  // the table name without extension
  std::string BasePath() const;  // directory + base name
  std::string IndexPath(const std::string& name) const;
  std::string MemoPath() const;
  std::string BlobPath() const;
  std::string JournalPath() const;
  std::string RedoLogPath() const;
  bool HasMemo() const;
  bool HasBlob() const;
  bool ReadOnly() const { return (T.rights_ & kNmbRightsWrite) == 0; }
  bool Exclusive() const { return (T.rights_ & kNmbRightExclusive) != 0; }
  std::unique_ptr<TNmbClientStorage> NewStorage(const std::string& name) const;
  void OpenBlockFiles();
  void CloseFiles();
  int16_t FlushFiles(bool deep, bool indexes = true);
  void GiveWaitersATurn();
  int32_t OpenChangeLog();
  // After a change inside a transaction: now and then, when the table's
  // files hold more modified bytes than the whole cache may, they are
  // flushed (the journal keeps what that overwrites), so that a long
  // transaction does not hold all its pages in memory.
  void SpillIfLarge();
  // Whether OpenChangeLog has nothing to do. REQUIRES LockMu.
  bool ChangeLogReady() const;
  bool Compound() const;
  // The journal of a transaction starting on the table. REQUIRES LockMu.
  // Raises (72 when a journal is there already).
  void StartJournal();
  std::unique_ptr<TNmbJournal> NewJournal() const;
  // The transaction's end on disk, once every file has been flushed: the
  // redo log goes, then the journal (a journal alone still undoes it all).
  int16_t EndTransactionFiles(std::unique_ptr<TNmbRedoLog> log);
  // The storage a journal keeps under a role, or null.
  TNmbClientStorage* JournalFile(int role) const;
  void Invalidate();

  // ---- Indexes (NmbBaseTableIndexes.cpp). ----
  int AddIndexEntry(const std::string& name, TNmbIndexKind kind);
  int FindIndexByDef(const TNmbSortDef& def) const;
  // Opens the index (the index opening rule); raises on failure.
  void OpenIndex(int no);
  void CreateIndexFile(int no, int32_t capacity);
  void BuildIndex(int no, const TNmbIndexProgress& progress);
  void EstablishSystemIndexes();
  void WriteIndexNames();
  TNmbSortDef ParseDef(const std::string& spec, bool unique) const;
  void EstablishForeignKeys();

  // ---- Locks (NmbBaseTableLocks.cpp). ----
  void LowerPhysical();  // REQUIRES: LockMu held
  // Whether a lock taken or given back now is nested in a write lock.
  bool NestedInWrite() const { return WriteCount > 0; }
  // Inline: every lock's end asks, one in 3000 takes the turn.
  void TurnAtLockEnd(bool kindLeft) {
    if (Lock && OneIn3000()) TakeTurn(kindLeft);
  }
  void TakeTurn(bool kindLeft);
  // Outside a transaction, at the end of the session's last lock on the
  // table: when a write lock was taken since the last flush, flushes the
  // table's files (synced only with deep flush), keeping the physical lock
  // and the mark of changes in flight. 0, or the flush's negated code (also
  // kept as the write error). REQUIRES: LockMu held.
  int16_t SettleWrites();
  TNmbTableLockType Required() const;
  void LogInLockFile();
  void MaybeRecover();
  // Whether a dead writer left a journal or redo log behind (one that no
  // living session owns). Only asked right after a first physical lock.
  bool DeadWriterFilesPresent() const;
  // Undoes a dead writer's changes before this session reads: itself when
  // it may write, else through a session of its own with write rights. 0,
  // or a negated code when the files stay after the last attempt.
  // REQUIRES: no physical lock held.
  int16_t RecoverDeadWriter(int attempt);
  // After a Begin operation counted its lock in `count`: when the lock was
  // a first physical one and a dead writer's files are there, gives the
  // lock back and undoes them. 1: take the lock again; 0: go on; negated:
  // the recovery failed (the lock is given back).
  int16_t AfterFreshLock(bool fresh, TNmbOwnedCount& count, int attempt);
  // Undoes a dead writer's transaction: from its journal when there is one
  // (the log is then only erased), else from its log. Either may be null.
  void RecoverDeadLog(TNmbRedoLog* log, TNmbJournal* journal);
  // Puts the journal back over the record files (dropping what the cache
  // holds) and rebuilds the open indexes from the records. REQUIRES a write
  // lock. Raises on failure.
  void RestoreFromJournal(TNmbJournal& journal);
  // Whether the journal (of a dead writer) belongs to a transaction whose
  // commit record commits it; such a journal is erased, not put back. The
  // record's name goes to `record`.
  bool JournalCommitted(TNmbJournal& journal, std::string& record) const;
  // Rebuilds every open index from the records, then flushes. REQUIRES a
  // write lock.
  void RebuildOpenIndexes();

  // ---- Records (NmbBaseTableRecords.cpp). ----
  int32_t Count() const { return Data ? static_cast<int32_t>(Data->RecordCount()) : 0; }
  void CheckRecNo(int32_t recNo);
  void ReadRec(int32_t recNo, uint8_t* buf);
  size_t BuildItem(int no, const uint8_t* rec, int32_t ref, std::vector<uint8_t>& out);
  void CheckUnique(const uint8_t* rec, int32_t recNo);
  void CheckConstraints(const uint8_t* rec);
  void CheckForeignKeysChild(const uint8_t* rec);
  bool ChildRowExists(TNmbBaseTable& child, const TNmbForeignKeyDef& fk, const TNmbForeignKeyState& st,
                      const uint8_t* parentRec, int32_t* childRecNo);
  bool KeyChanged(const TNmbForeignKeyDef& fk, const TNmbForeignKeyState& st, const uint8_t* oldRec,
                  const uint8_t* newRec);
  // The search key of the child's foreign-key index for the parent record's
  // key (into `key`), and that index, opened.
  TNmbIndexFile& ChildKey(TNmbBaseTable& child, const TNmbForeignKeyDef& fk, const TNmbForeignKeyState& st,
                          const uint8_t* parentRec, std::vector<uint8_t>& key);
  // The record numbers of every child row whose foreign key equals the
  // parent record's key, in index order.
  std::vector<int32_t> ChildRows(TNmbBaseTable& child, const TNmbForeignKeyDef& fk, const TNmbForeignKeyState& st,
                                 const uint8_t* parentRec);
  // The foreign keys of active relations that name this table as parent
  // (child table, key number), found once per change for both passes.
  using TChildKeys = std::vector<std::pair<TNmbBaseTable*, int>>;
  TChildKeys ChildKeys();
  void ParentRulesCheck(const TChildKeys& kids, const uint8_t* oldRec, const uint8_t* newRec, bool isDelete);
  void ParentRulesExecute(const TChildKeys& kids, const uint8_t* oldRec, const uint8_t* newRec, bool isDelete);
  // With `keysChecked`, CheckUnique has passed the record under the upgrade
  // or write lock still held, so a unique index need not search again.
  void IndexAdd(int no, const uint8_t* rec, int32_t ref, bool keysChecked = false);
  void IndexRemove(int no, const uint8_t* rec, int32_t ref);
  void UndoIndexChanges();
  std::vector<int32_t> BlobRefs(const uint8_t* rec) const;
  TNmbBlockedBinaryFile* BlobFileOf(int col) const;
  void CollectBlobs(const uint8_t* rec, TNmbBlobDataList& out);
  // Calls `f` for each listener (a copy of the list: a listener may leave).
  template <class F>
  void Notify(F&& f) {
    if (!T.notify_ || RollingBack || Listeners.empty()) return;
    std::vector<TNmbTableListener*> copy = Listeners;
    for (auto* l : copy) f(*l);
  }
  // Whether a lock's end is the one in 3000 that gives waiters a turn or
  // flushes (TNmbBaseTable::EndRead). A xorshift step: it runs at every
  // lock's end.
  bool OneIn3000() {
    Coin ^= Coin << 13;
    Coin ^= Coin >> 17;
    Coin ^= Coin << 5;
    return Coin % 3000 == 0;
  }
  void UndoFromLog(TNmbRedoLog& log);
  int32_t DoAppend(uint8_t* rec, const TNmbPendingBlobs& blobs);
  void DoReplace(uint8_t* rec, const uint8_t* orig, const TNmbPendingBlobs& blobs, int32_t recNo);
  void DoDelete(int32_t recNo);
};

// Throws "already recorded" for a negated code, else returns it.
inline int64_t NmbMust(int64_t rc) {
  if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  return rc;
}

// Runs `f`, turning engine exceptions into the recorded, negated code.
template <typename F>
int32_t NmbGuarded(TNmbLastError& err, F&& f) {
  try {
    return static_cast<int32_t>(f());
  } catch (const ENmbEngine& e) {
    if (e.Code() == kNmbErrAlreadyRecorded) {
      int c = err.Get().Code;
      return -(c > 0 ? c : static_cast<int>(nmbErrException));
    }
    return err.SetLastError(e);
  } catch (const ENmbPageManager& e) {
    return err.SetLastError(nmbErrWriteFile, {std::string(e.what())});
  } catch (const std::bad_alloc&) {
    return err.SetLastError(nmbErrException, {std::string("out of memory")});
  }
}

// Table lock guards: take the lock (raising the recorded failure) and end it
// on every path.
class TNmbTableLockGuard {
 public:
  enum TKind { lkRead, lkUpgrade, lkWrite };
  TNmbTableLockGuard(TNmbBaseTable& t, TKind kind, bool wait = true) : t_(t), kind_(kind) {
    int16_t rc = kind == lkRead ? t.BeginRead(wait) : kind == lkUpgrade ? t.BeginUpgrade(wait) : t.BeginWrite(wait);
    if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  }
  ~TNmbTableLockGuard() {
    if (!released_) End();
  }
  // Ends the lock before the guard goes, with the end's result: a negated
  // code when the end was the session's last lock and its changes could not
  // be written to the files.
  int16_t Release() {
    released_ = true;
    return End();
  }
  TNmbTableLockGuard(const TNmbTableLockGuard&) = delete;
  TNmbTableLockGuard& operator=(const TNmbTableLockGuard&) = delete;

 private:
  int16_t End() { return kind_ == lkRead ? t_.EndRead() : kind_ == lkUpgrade ? t_.EndUpgrade() : t_.EndWrite(); }
  TNmbBaseTable& t_;
  TKind kind_;
  bool released_ = false;
};

}  // namespace nmb
