// The catalog of one session: its database's location and open flags, and
// the relation slots 1 to 254 through which the engine reaches a table.
//
// Life: closed until Open creates the relation-slot lock and joins the
// catalog to the passes of the process's unlock thread; Close leaves them,
// closes every relation and frees the lock again.
//
// Locking: `slots_mu_` guards the relation slots; it is held by slot
// allocation and release and by every pass of the unlock thread.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NmbBaseTable.h"
#include "NmbRelation.h"
#include "NmbTransferVector.h"

namespace nmb {

class TNmbServices;
class TNmbTableSchema;
class TNmbAccessor;
class TNmbAccessorSet;

enum TNmbManagementLevel : int16_t { tmlUnmanaged, tmlManaged };
enum TNmbEncryptionMethod : int16_t {
  temDefault,
  temNone,
  temProtection,
  temClassic,
  temFastEncrypt,
  temBlowfish,
  temRijndael
};
enum TNmbDatabaseType : int16_t { dbtDirectory, dbtSingleFile };

// Which relation tables a creation or deletion takes along.
enum TNmbRelFieldsMode : int16_t { rfmNone, rfmAll, rfmList };

// A set of relation indexes, and an ordered list of them.
using TNmbRelationSet = std::bitset<256>;
using TNmbRelationVector = std::vector<int16_t>;

// Progress of a long operation: done of total; a result of 1 stops it.
using TNmbProgress = std::function<int(int64_t done, int64_t total)>;
// Decides whether a record being copied is kept.
using TNmbRecordFilter = std::function<bool(const TNmbBaseTable& target, const uint8_t* record)>;

class TNmbCatalog : public TNmbRelationResolver {
 public:
  TNmbCatalog(int16_t sessionHdl, TNmbServices& services);
  ~TNmbCatalog();
  TNmbCatalog(const TNmbCatalog&) = delete;
  TNmbCatalog& operator=(const TNmbCatalog&) = delete;

  // Trims `location`; a non-empty location that is not an absolute path
  // raises code 191.
  void SetLocation(const std::string& location);
  const std::string& Location() const { return location_; }
  void ReplaceLocation(const std::string& location) { location_ = location; }

  std::string Key;
  int32_t CacheSizeKB = 40960;
  TNmbManagementLevel ManagementLevel = tmlUnmanaged;
  TNmbEncryptionMethod EncryptionMethod = temNone;
  TNmbDatabaseType DatabaseType = dbtDirectory;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool DeepFlush = false;
  bool SharedReadOnly = false;

  void Open();
  void Close();
  bool IsOpen() const { return open_.load(); }
  bool IsSingleFile() const { return DatabaseType == dbtSingleFile; }
  const std::string& GetKey() const { return Key; }
  void SetDecimalChar(char c);
  char GetDecimalChar() const;

  // The names of the database's tables (unmanaged database: every file of
  // the data file system with extension .dat, .nmbt or .rel whose name does
  // not begin with "sys_", as its standard name), in listing order.
  std::vector<std::string> GetTableNames();
  // Number of relations open in slots 1 to 254.
  int RelationCount() const;

  // Passes made by the unlock thread so far (for tests and diagnostics).
  uint64_t UnlockPasses() const { return unlock_passes_.load(); }
  // One pass of the unlock thread: the deferred unlocks that are due.
  void UnlockPass();

  // ---- Table paths (NmbCatalogTables.cpp). ----
  // The path of table `name` at `level`: "/" + name in a single-file
  // database, the name in the database directory otherwise; ".nmbt" (level
  // 6) or ".dat" is added when the name has no extension. An existing file
  // whose name differs only in case is preferred when no exact match exists.
  std::string TablePath(const std::string& name, int level = 6) const;
  // The file system that serves `path`: the OS file system when its
  // directory part is not empty, else the data file system.
  TkxFileSystem* FileSystemFor(const std::string& path) const;
  // Whether the table file exists (without extension: .nmbt, then .dat).
  bool ExistsTable(const std::string& path);

  // ---- Lookups. ----
  // The first relation whose standard name equals `name` ignoring case, or 0.
  int16_t FindRltnIdx(const std::string& name) const;
  TNmbRelation* GetRelation(int16_t idx) const;
  TNmbBaseTable* GetBaseTable(int16_t idx) override;
  bool IsValidRltnIdx(int16_t idx) const;
  bool IsActiveRltnIdx(int16_t idx) const;
  int32_t CalcRltnHdl(int16_t idx) const { return NmbRelationHandle(session_hdl_, idx); }
  int16_t GetRltnIdx(int32_t hdl) const { return NmbRelationIndex(hdl); }
  // A relation is in use while an accessor, cursor or view beyond its own
  // holds it; the layers above retain and release it.
  void RetainRelation(int16_t idx) override;
  void ReleaseRelation(int16_t idx) override;
  bool RelationInUse(int16_t idx) const;
  // The default accessor ("Session_Default") of the open relation in slot
  // `idx`, made on first use and moved to the first record; null for an
  // empty slot or a relation that is not an open base table. It lives until
  // the relation is closed and does not count as a use of the relation.
  TNmbAccessor* GetAccessor(int16_t idx);
  TNmbAccessorSet& Accessors() { return *accessors_; }

  // ---- Opening and closing. ----
  // Results: a relation index (> 0) or a negated engine code (recorded).
  // `temporary`: a temporary table of the session, known as one from the
  // start of its open (its files go with it).
  int16_t OpenTable(const std::string& storagePath, const std::string& key, uint16_t rights, bool withRelTables,
                    bool force, bool internal = false, bool temporary = false);
  int16_t TryOpenTable(const std::string& tableName, const std::string& key, uint16_t rights, bool withRelTables,
                       bool mustBeWritable);
  int16_t AddTable(const std::string& tableFileName, const std::string& key, uint16_t rights, bool force);
  int16_t OpenRelTables(int16_t idx);
  // Binds the link and relation columns of relations `from` to 254.
  void CheckFiles(int16_t from = 1);
  int16_t TryCloseRelation(int16_t idx, bool withRelFields, bool remove);
  int16_t CloseRelation(int16_t idx, bool withRelFields, bool remove);
  void CloseRelations(TNmbRelationSet relations);
  void CloseUnneededTables(bool temporaryOnly, bool includeSystem);
  // Closes the open table `tableName` (0 when it is not open); a table in
  // use stays open and gives 175.
  int16_t RemoveTable(const std::string& tableName);

  // ---- Creating, deleting, renaming. ----
  // Creates a table from a finished schema (its level and collation inside);
  // the table is left closed. 0 or a negated engine code.
  int16_t CreateTable(const std::string& storagePath, std::unique_ptr<TNmbTableSchema> schema,
                      TNmbEncryptionMethod encryption, const std::string& key, int32_t capacity,
                      const std::vector<TNmbNewIndexDef>& indexDefs, TNmbRelFieldsMode relFieldsMode,
                      TNmbBaseTable* baseRelation = nullptr);
  int16_t DeleteTable(const std::string& tableName, const std::string& key, TNmbRelFieldsMode relFieldsMode,
                      const std::vector<int>& relFieldsToSave = {});
  int16_t DeleteTable(int16_t idx, TNmbRelFieldsMode relFieldsMode, const std::vector<int>& relFieldsToSave,
                      bool remove);
  int16_t RenameTable(const std::string& oldName, const std::string& newName, const std::string& key);

  // ---- Temporary tables (NmbCatalogCopy.cpp). ----
  std::string CalcTemporaryTableName(const std::string& baseName) const;
  // Creates and opens a table in the private directory, deleted when closed.
  int16_t CreateAndOpenTempTable(const std::string& tableName, std::unique_ptr<TNmbTableSchema> schema);
  // Spare result tables: a query's temporary result table that no cursor
  // holds any more is kept, emptied, for the next query whose result has
  // the same columns, since making and deleting a table's files costs a
  // small query much of its time. ParkResultTable takes the table in slot
  // `idx` (held by no one) into the spares, false when it cannot (the
  // caller closes it then); TakeResultTable gives back a spare with exactly
  // `schema`'s columns, no longer kept, or 0.
  bool ParkResultTable(int16_t idx);
  // The name queries give their result tables (a suffix follows).
  static constexpr const char* kResultTableName = "SimpleResultSet";
  int16_t TakeResultTable(const TNmbTableSchema& schema);
  // Closes (and so deletes) every spare result table.
  void DropSpareResults();

  // ---- Restructuring and copying. ----
  // Gives the table in slot `idx` a new schema, its records carried over by
  // `transfer`; a table in use gives 175.
  int16_t AlterTable(int16_t idx, const std::string& language, TNmbEncryptionMethod newEncryption,
                     const std::string& newKey, int newLevel, int32_t capacity,
                     std::unique_ptr<TNmbTableSchema> newSchema, const TNmbTransferVector& transfer,
                     const TNmbProgress& progress = {});
  // The number of records appended, 0 when stopped, or a negated code.
  int32_t TransferRelation(int16_t von, int16_t nach, const TNmbTransferVector& vector, const TNmbRecordFilter& filter,
                           bool ignoreDuplicates, const TNmbProgress& progress = {});
  TNmbTransferVector GetTakeOver(int16_t von, int16_t nach, bool transferRecordId);
  bool CanTransferField(int16_t srcIdx, int srcFieldNo, int16_t tgtIdx, int tgtFieldNo);

  // ---- Transactions and lock groups. ----
  int16_t BeginTransaction();
  int16_t EndTransaction(bool commit);
  // Commits the running transaction's tables all or nothing (a failure
  // rolls every one back). The first failure is the result.
  int16_t CommitTables(const std::vector<TNmbBaseTable*>& tables);
  // Whether no open table holds a lock that would keep a transaction from
  // ending now (read locks, or more than one write lock).
  bool CanEndTransaction();
  TNmbBaseTable* TableLockedForTransactionEnd();
  int16_t AcquireReadLocks(const TNmbRelationVector& relations);
  int16_t AcquireWriteLocks(const TNmbRelationVector& relations);
  int16_t ReleaseReadLocks(const TNmbRelationVector& relations);
  int16_t ReleaseWriteLocks(const TNmbRelationVector& relations);
  int16_t WaitReadFiles(const TNmbRelationSet& relations);
  int16_t WaitWriteFiles(const TNmbRelationSet& relations);
  int16_t EndReadFiles(const TNmbRelationSet& relations);
  int16_t EndWriteFiles(const TNmbRelationSet& relations);

  // ---- Checking. ----
  // Checks relation `idx` (0: every open relation) into a temporary table
  // "CheckResults"; its relation index or a negated code.
  int16_t CheckTable(int16_t idx, const TNmbCheckProgress& progress = {});

  // TNmbRelationResolver.
  int16_t FindOrOpenRelation(const std::string& name, uint16_t rights) override;
  std::vector<int16_t> ActiveRelations() override;

 private:
  // Removes or finishes what a restructuring that died left behind ("~T"
  // and "~~T" beside T), for every family no session holds (NmbCatalog.cpp).
  void SettleRestructuringLeftovers(TkxFileSystem& fs, const std::vector<std::string>& files);
  int16_t Fail(int code, std::initializer_list<TNmbArg> args);
  int16_t Fail(const ENmbEngine& e);
  // Puts `rel` into the first free slot; 0 when there is none.
  int16_t PutIntoFreeSlot(std::unique_ptr<TNmbRelation> rel);
  std::unique_ptr<TNmbRelation> TakeSlot(int16_t idx);
  // Destroys the default accessor of slot `idx` (before its table closes).
  void DropAccessor(int16_t idx);
  std::string FindFileIgnoringCase(const std::string& path) const;
  void CheckNameInsideDatabase(const std::string& path) const;
  std::string RelTableName(const TNmbBaseTable& owner, const TNmbColumnDef& column) const;
  int16_t OpenSystemTable(const std::string& name);
  // Deletes the index files of `t` that no registered index names (left by
  // a drop while another session held the file) and that no one holds open.
  void RemoveStrayIndexFiles(TNmbBaseTable& t);
  int16_t CreateTempWithPath(const std::string& name, std::unique_ptr<TNmbTableSchema> schema, std::string& pathOut);

  // A spare result table: its slot and the table (to notice a slot used
  // anew).
  struct TSpareResult {
    int16_t Idx;
    TNmbBaseTable* Table;
  };
  static constexpr size_t kMaxSpareResults = 4;
  std::vector<TSpareResult> spare_results_;  // oldest first; each retained once

  int16_t session_hdl_;
  TNmbServices& services_;
  std::string location_;
  std::atomic<bool> open_{false};
  // The numbers of the slots that hold a relation now.
  std::vector<int16_t> OccupiedSlots() const;
  mutable std::mutex slots_mu_;
  std::array<std::unique_ptr<TNmbRelation>, 256> slots_;  // guarded by slots_mu_; 1..254 used
  std::array<int, 256> users_{};                          // retains per slot beyond the relation's own
  std::atomic<uint64_t> unlock_passes_{0};
  int32_t registered_kb_ = 0;                   // the cache share registered at Open
  std::unique_ptr<TNmbAccessorSet> accessors_;  // the default accessors
};

}  // namespace nmb
