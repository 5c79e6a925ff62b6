// TNmbBaseTable: one stored table of a session, with its data file, index
// files, memo and blob files, lock file and redo log, and every record
// operation on it (reading, appending, replacing, deleting, record ids,
// unique keys, constraints, foreign keys, index upkeep, table and edit locks,
// other sessions' changes, transactions, flush, rename and check).
//
// Results: 0 or a positive value (a count, a record number) for success, the
// negated engine code otherwise, after recording the code and its message in
// the session's last error. Locks taken by an operation are released on
// every path.
//
// Lock protocol (per table and session; see NmbBaseTableLocks.cpp):
//  1. The counters (read, upgrade, write, exclusive, edit) say what this
//     session holds logically; the physical level says what it holds in the
//     lock file (none without a lock file).
//  2. The physical level only changes under `lock_mu_`, by a Begin operation
//     or by the deferred unlock (CheckDeferredUnlock from the unlock thread).
//  3. The physical level never falls below what the counters require (3 with
//     write locks, 2 with upgrade locks, 1 with read locks).
//
// Thread-safety: the record operations run on the session's caller thread;
// only CheckDeferredUnlock is called from the session's unlock thread, and
// both sides take `lock_mu_` for the lock state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NmbDefinitions.h"
#include "NmbIndexFile.h"
#include "NmbLockFile.h"
#include "NmbRedoLog.h"
#include "NmbRelation.h"
#include "NmbSortDef.h"

namespace nmb {

class TNmbServices;
class TNmbDataFile;
class TNmbIndexFile;
class TNmbMemoFile;
class TNmbBlobFile;
class TNmbClientStorage;
class TNmbBaseTable;
struct TNmbStoredSchema;

// Bits of the access word a table is opened with.
enum : uint16_t {
  kNmbRightAppend = 0x0001,
  kNmbRightEdit = 0x0002,
  kNmbRightDelete = 0x0004,
  kNmbRightIndex = 0x0008,
  kNmbRightsWrite = 0x000F,
  kNmbRightExclusive = 0x0100,
  kNmbRightDeepFlush = 0x0200,
  kNmbRightSharedReadOnly = 0x0400,
};

// Purposes of a calculation pass (a set).
enum : int {
  kNmbCalcInitialization = 1,
  kNmbCalcAppending = 2,
  kNmbCalcUpdating = 4,
};

// Memo and blob values waiting to be written with a record: column number
// (1-based) and bytes (Memo: text; Blob: bytes; WideMemo: UTF-16LE bytes in
// AnsiData, or WideData with IsWide). A column without an entry keeps its
// stored value; an entry with empty data clears it.
using TNmbPendingBlobs = TNmbBlobDataList;

// The object types of a check report row ("Meta,Table,Index,Blob").
enum TNmbCheckObjectType : int { tcoMeta = 1, tcoTable = 2, tcoIndex = 3, tcoBlob = 4 };

// One finding of Check, as the catalog's report table takes it.
struct TNmbCheckRow {
  std::string TableName;
  int ObjectType = tcoIndex;
  std::string ObjectName;
  int Severity = 0;  // 0 stop row, 1 warning, 2 error
  std::string Description;
};
using TNmbCheckReport = std::function<void(const TNmbCheckRow&)>;
// Progress of a check: step of total; a result of 1 stops the check.
using TNmbCheckProgress = std::function<int(int step, int total)>;

// An index a new table gets, by specification text or by definition.
struct TNmbNewIndexDef {
  std::string Name;
  std::string Spec;                // used when Def is empty
  std::optional<TNmbSortDef> Def;  // takes precedence over Spec
  bool Unique = false;
};

// Told about changes of the table (the accessors over it).
// Called on the thread that made the change, never under `lock_mu_` of
// another table.
class TNmbTableListener {
 public:
  virtual ~TNmbTableListener() = default;
  virtual void RecordAppended(int32_t /*recNo*/) {}
  virtual void RecordReplaced(int32_t /*recNo*/) {}
  // The record at `recNo` is gone.
  virtual void RecordDeleted(int32_t /*recNo*/) {}
  // The record numbered `fromRecNo` is now numbered `toRecNo`.
  virtual void RecordMoved(int32_t /*fromRecNo*/, int32_t /*toRecNo*/) {}
  // The table changed as a whole (emptied, changed by another session).
  virtual void TableChanged() {}
  // Whether this listener is editing record `recNo` (edit locks).
  virtual bool IsEditing(int32_t /*recNo*/) const { return false; }
  // The table object is being destroyed: the listener must not use it again.
  virtual void TableGone() {}
};

// Evaluates check constraints and calculations; installed by the SQL layer.
// While none is installed, checks and computed columns are skipped.
class TNmbTableEvaluator {
 public:
  virtual ~TNmbTableEvaluator() = default;
  // Whether `record` satisfies check `checkNo` (0-based) of `table`. Raises
  // ENmbEngine for an error inside the condition.
  virtual bool EvaluateCheck(TNmbBaseTable& table, int checkNo, const uint8_t* record) = 0;
  // Evaluates the calculations of `table` whose purposes meet `purposes` into
  // `record`; 0 or a negated engine code (recorded).
  virtual int16_t Calculate(TNmbBaseTable& table, uint8_t* record, int purposes) = 0;
};

// The evaluator in use; null until the SQL layer installs one.
TNmbTableEvaluator*& NmbTableEvaluator();

// The standard name of a table path: the file name without a ".dat" or
// ".nmbt" extension (ignoring case); any other extension stays.
std::string NmbStandardTableName(const std::string& path);

// How a table reaches the other relations of its session (foreign keys);
// implemented by the catalog.
class TNmbRelationResolver {
 public:
  virtual ~TNmbRelationResolver() = default;
  // The relation index of the open table named `name` (standard name,
  // ignoring case), opening it with `rights` when it is not open; or a
  // negated engine code (recorded).
  virtual int16_t FindOrOpenRelation(const std::string& name, uint16_t rights) = 0;
  // The base table in slot `relIdx`, or null.
  virtual TNmbBaseTable* GetBaseTable(int16_t relIdx) = 0;
  // The relation indexes of every active relation of the session.
  virtual std::vector<int16_t> ActiveRelations() = 0;
  // A use of slot `relIdx` beyond the relation's own (an accessor, cursor
  // or view holds it) begins / ends.
  virtual void RetainRelation(int16_t relIdx) {}
  virtual void ReleaseRelation(int16_t relIdx) {}
};

// Where a table's changes go first: a live query result passes each change
// of its rows on to the stored table they come from, and keeps a change
// only when it succeeded there. Each method raises ENmbEngine on failure.
class TNmbWriteThrough {
 public:
  virtual ~TNmbWriteThrough() = default;
  // Before this table takes the new record `rec`; the values the stored
  // table gave the record (defaults, automatic ids) come back into `rec`.
  virtual void Append(uint8_t* rec, const TNmbPendingBlobs& blobs) = 0;
  // This table's record `recNo` is about to become `rec`.
  virtual void Replace(int32_t recNo, uint8_t* rec, const TNmbPendingBlobs& blobs) = 0;
  virtual void Delete(int32_t recNo) = 0;
  // This table's own change is done: the appended record got `recNo`; the
  // deleted record's number `recNo` now holds the record that was at
  // `movedFrom` (0 when none moved).
  virtual void Appended(int32_t recNo) = 0;
  virtual void Deleted(int32_t recNo, int32_t movedFrom) = 0;
};

class TNmbBaseTable : public TNmbRelation {
 public:
  TNmbBaseTable(TNmbServices& services, int16_t relIdx);
  ~TNmbBaseTable() override;
  TNmbBaseTable(const TNmbBaseTable&) = delete;
  TNmbBaseTable& operator=(const TNmbBaseTable&) = delete;

  // ---- Identity. ----
  // The standard name: the file name without ".dat"/".nmbt".
  std::string Name() const override;
  bool IsActive() const override { return GetActive(); }
  int16_t RelIdx() const { return rel_idx_; }
  void SetRelIdx(int16_t relIdx) { rel_idx_ = relIdx; }
  // The table path, served by the table's file system: "/" + name in a
  // single-file database, a path in (or below) the database directory else.
  const std::string& FileName() const { return file_name_; }
  void SetFileName(const std::string& fileName);
  // The format level (1 to 6); 6 before the first Open.
  int Level() const;
  // REQUIRES: created or opened.
  TNmbTableSchema& Schema() { return *schema_; }
  const TNmbTableSchema& Schema() const { return *schema_; }
  bool HasSchema() const { return schema_ != nullptr; }
  uint16_t Rights() const { return rights_; }
  void SetRights(uint16_t rights) { rights_ = rights; }
  // Appends, replacements and deletions pass through `w` first (none: null).
  void SetWriteThrough(std::shared_ptr<TNmbWriteThrough> w) { write_through_ = std::move(w); }
  // Whether deleting a record moves the last one into its number.
  bool MovesOnDelete() const;
  const std::string& Key() const { return key_; }
  void SetKey(const std::string& key) { key_ = key; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  // A relation table (".rel" below level 6, "!rel_" in the name at level 6).
  bool IsRelTable() const;
  int32_t Capacity() const;
  TNmbServices& Services() { return services_; }
  // The file system that serves the table path.
  TkxFileSystem* FileSystem() const;
  // Edit locks in use (initially true).
  bool UseEditLocks() const { return use_edit_locks_; }
  void SetResolver(TNmbRelationResolver* resolver) { resolver_ = resolver; }
  TNmbRelationResolver* Resolver() const { return resolver_; }

  // ---- Creating. ----
  // Writes the files of a new table at `fileName` (which must not exist):
  // the data file of the right class holding `schema` (capacity, encryption
  // code), the memo file when the table has Memo columns, the blob file (the
  // session's blob block size) when it has Blob or WideMemo columns, the user
  // indexes, then the system indexes, and the index names into the table.
  // The table is left closed. Levels 1 to 3 are refused with code 117. On
  // failure every file written is removed again. 0 or a negated code.
  int16_t CreateFiles(const std::string& fileName, std::unique_ptr<TNmbTableSchema> schema, int32_t capacity,
                      uint8_t encryption, const std::vector<TNmbNewIndexDef>& userIndexes);

  // ---- Life. ----
  // Opens the files with the rights set; code 37 for a missing file, 115
  // when write access is refused. With a write right, a redo log left by a
  // dead session is rolled back first.
  int16_t Open(bool force);
  // Registers and opens the indexes, establishes the system indexes and the
  // foreign keys. Run once after Open.
  int16_t Setup(bool force);
  // Flushes and closes every file; a temporary table's files are deleted.
  // Returns a stored write error or the flush's failure.
  int16_t Close();
  // Closes the table and deletes its files while its lock file still holds
  // the table; the names of files that could not be deleted are added to
  // `failed`. The result is that of Close.
  int16_t CloseAndDeleteFiles(std::vector<std::string>& failed);
  bool GetActive() const;
  // Data file, index files, memo file, blob file.
  std::vector<std::string> GetFileNames() const;
  int16_t Flush();
  int16_t Rename(const std::string& newName);
  // Checks memo and blob storage and every index into `report`.
  int16_t Check(const TNmbCheckReport& report, const TNmbCheckProgress& progress = {});

  // ---- Records. ----
  int32_t RecordCount();
  int32_t GetRecordSize() const;
  int16_t ReadRecord(int32_t recNo, uint8_t* recBuffer);
  // ReadRecord for a caller that holds a lock on the table already (a
  // statement during its execution): takes no lock of its own. Without a
  // lock held it is ReadRecord.
  int16_t ReadRecordUnderLock(int32_t recNo, uint8_t* recBuffer);
  // ReadRecordUnderLock of at least the record's bytes [0, count) (see
  // TNmbDataFile::ReadRecordPrefix); the rest of `recBuffer` is undefined.
  int16_t ReadRecordPrefixUnderLock(int32_t recNo, uint8_t* recBuffer, int count);
  // Reads records from `first` on in file order, at most `most`, as
  // ReadRecordPrefixUnderLock reads them, into `recBuffers` at steps of the
  // record size and their numbers into `recNos`; the count read (0 when
  // `first` is no record) or a negated engine code. One call costs one check
  // of the table and the file instead of one per record.
  int32_t ReadRecordRunUnderLock(int32_t first, int32_t most, int count, uint8_t* recBuffers, int32_t* recNos);
  // Record numbers in file order; kNmbNoRecord (-19) when there is none.
  int32_t GetFirstRecordNo();
  int32_t GetNextRecordNo(int32_t recNo);
  int32_t GetPrevRecordNo(int32_t recNo);
  int32_t GetLastRecordNo();
  int16_t InitRecord(uint8_t* recBuffer, bool preset);
  // Empties the table; the former record count.
  int32_t ClearDat();
  // The new record number.
  int32_t AppendRecord(uint8_t* recBuffer, const TNmbPendingBlobs& blobs);
  int16_t ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TNmbPendingBlobs& blobs, int32_t recNo);
  int16_t DeleteRecord(const uint8_t* recBuffer, int32_t recNo);
  int16_t BerechneFormeln(uint8_t* record, int purposes);
  // The memo or blob value of column `columnNo` (1-based) of `recBuffer`.
  int16_t ReadBlobValue(const uint8_t* recBuffer, int columnNo, std::string& value);

  // ---- Record ids. ----
  int16_t SetAutoNum(uint8_t* recBuffer);
  int16_t AdjustRecordId(const uint8_t* recBuffer);
  int16_t CancelAutoNum(int32_t recordId);
  int16_t SetNextRecordId(int32_t value);
  int32_t ReadNextRecordId();
  int16_t RecalcAutoInc();

  // ---- Table locks. ----
  int16_t BeginRead(bool wait);
  int16_t EndRead();
  int16_t BeginUpgrade(bool wait);
  int16_t EndUpgrade();
  int16_t BeginWrite(bool wait);
  int16_t EndWrite();
  int16_t BeginExclusive();
  int16_t EndExclusive();
  int16_t WaitRead() { return BeginRead(true); }
  int16_t WaitUpgrade() { return BeginUpgrade(true); }
  int16_t WaitWrite() { return BeginWrite(true); }
  int32_t CountReadLocks() const;
  int32_t CountUpgradeLocks() const;
  int32_t CountWriteLocks() const;
  int32_t CountExclusiveLocks() const;
  int32_t CountEditLocks() const;
  TNmbTableLockType PhysicalLock() const;
  // Called by the unlock thread: lowers an idle physical lock.
  void CheckDeferredUnlock(uint64_t tickMs) override;
  // Lock file usage of the table (empty without a lock file).
  int16_t GetUsage(TNmbTableUsage& usage);

  // ---- Edit locks. ----
  int16_t CheckEdit(int32_t recNo, const TNmbTableListener* excluded);
  int16_t EndEdit(int32_t recNo);
  int16_t SwitchEdit(int32_t recNoFrom, int32_t recNoTo);
  int16_t ActivateEditLocks(bool value);

  // ---- Other sessions. ----
  // 1 when another session changed the table (the state was refreshed), 0
  // when not, or a negated code.
  int16_t CheckUpdate();
  int16_t UpdateTable(int64_t tableChangeCount, int32_t recordCount, int16_t indexCount);

  // ---- Transactions. ----
  int16_t CommitModifications();
  int16_t UndoModifications();
  bool HasRedoLog() const { return redo_ != nullptr; }
  // The name of the running transaction's journal, or "" when it has none.
  std::string JournalFileName() const;
  // Marked after a failed undo.
  bool Damaged() const { return damaged_; }

  // ---- Notifications. ----
  void AddListener(TNmbTableListener* listener);
  void RemoveListener(TNmbTableListener* listener);
  void SetNotifications(bool on) { notify_ = on; }

  // ---- Indexes (numbered 0 to IndexCount() - 1). ----
  int16_t CreateUserIndex(const std::string& indexName, const std::string& indexSpec, bool unique, int32_t capacity = 0,
                          const TNmbIndexProgress& progress = {});
  int16_t CreateUserIndex(const std::string& indexName, const TNmbSortDef& def, int32_t capacity = 0,
                          const TNmbIndexProgress& progress = {});
  int16_t DeleteIndex(const std::string& indexName);
  // Rebuilds every index from the records.
  int16_t RegenIndex(const TNmbIndexProgress& progress = {});
  // Rebuilds the named index.
  int16_t RebuildIndex(const std::string& indexName, const TNmbIndexProgress& progress = {});
  // The number of the index named `indexName` (ignoring case, without
  // extension), or -1.
  int FindIndex(const std::string& indexName) const;
  int IndexCount() const;
  // The index name as registered (without table prefix and extension).
  std::string IndexName(int indexNo) const;
  std::string IndexFileName(int indexNo) const;
  // The specification: readable ("A, -B") or stored ("${A}, -${B}").
  std::string IndexSpec(int indexNo, bool readable) const;
  bool IndexIsPrimary(int indexNo) const;
  bool IndexIsUnique(int indexNo) const;
  bool IndexIsSystem(int indexNo) const;
  // The index, opened on demand; null after recording the error.
  TNmbIndexFile* OpenIndex(int indexNo);
  // The number of the first record whose key in index `indexNo` equals the
  // key of `record`, 0 when there is none, or a negated code.
  int32_t LookupKey(int indexNo, const uint8_t* record);
  // The record-id index number, or -1.
  int RecordIdIndexNo() const;
  int IdIndexNo() const;

  struct TImpl;  // the table's private state (NmbBaseTableImpl.h)

 private:
  int16_t CloseImpl(std::vector<std::string>* deleteFailures);
  // One attempt of Open. REQUIRES: not active.
  int16_t OpenOnce();
  TNmbServices& services_;
  int16_t rel_idx_;
  std::string file_name_;
  uint16_t rights_ = 0;
  std::shared_ptr<TNmbWriteThrough> write_through_;
  std::string key_;
  bool temporary_ = false;
  bool use_edit_locks_ = true;
  bool damaged_ = false;
  bool notify_ = true;
  TNmbRelationResolver* resolver_ = nullptr;
  std::unique_ptr<TNmbTableSchema> schema_;
  std::unique_ptr<TNmbRedoLog> redo_;
  std::unique_ptr<TImpl> impl_;
  friend struct TImpl;
};

}  // namespace nmb
