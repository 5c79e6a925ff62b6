// TNmbDatabase: the component through which the application and its data
// sets reach one database.
//
// It keeps the connection settings, registers under an alias
// (DatabaseName) that data sets look up, opens and closes the engine
// session, and offers database-wide operations. Every engine failure
// becomes an ENimbraDBError (see DbError.h).
//
// States: disconnected (Handle 0) and connected (Handle > 0). Location,
// PrivateDir and DatabaseName are fixed while connected; setting Exclusive,
// DatabaseType or SharedReadOnly to another value, or ReadOnly to any value,
// disconnects first.
//
// Every component is in one process-wide list, guarded by its own lock;
// searches hold the lock, callbacks run after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DbConnection.h"
#include "NmbCatalog.h"

namespace nmb::components {

enum TNmbFlushMode { tfmDefault, tfmSecure, tfmFast };
enum TNmbAccessRight { tarAppend, tarEdit, tarDelete, tarIndex };
using TNmbAccessRights = unsigned;  // a set of TNmbAccessRight bits
constexpr TNmbAccessRights NmbRight(TNmbAccessRight r) { return 1u << r; }
constexpr TNmbAccessRights kNmbAllRights = 0xF;

// Asked for the key of a table that cannot be opened with the key given.
using TNmbPasswordEvent =
    std::function<void(TComponent* sender, const std::string& tableName, std::string& key, bool& retry)>;

class TNmbDatabase;

class TNmbBaseTableDef {
 public:
  explicit TNmbBaseTableDef(TNmbDatabase* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  bool UseEditLocks() const { return use_edit_locks_; }
  void SetUseEditLocks(bool v);

 private:
  TNmbDatabase* owner_;
  std::string name_;
  bool use_edit_locks_ = true;
};

class TNmbBaseTableDefs {
 public:
  explicit TNmbBaseTableDefs(TNmbDatabase* owner) : owner_(owner) {}
  TNmbBaseTableDef& AddTableDef(const std::string& name);
  int IndexOf(const std::string& name) const;  // ignoring case; -1 when absent
  TNmbBaseTableDef* Find(const std::string& name);
  int Count() const { return static_cast<int>(items_.size()); }
  TNmbBaseTableDef& operator[](int i) { return *items_[static_cast<size_t>(i)]; }
  void Clear() { items_.clear(); }

 private:
  TNmbDatabase* owner_;
  std::vector<std::unique_ptr<TNmbBaseTableDef>> items_;
};

class TNmbDatabase : public TCustomConnection {
 public:
  explicit TNmbDatabase(TComponent* owner = nullptr);
  ~TNmbDatabase() override;

  // Published properties.
  bool AutoCreateIndexes() const { return auto_create_indexes_; }
  void SetAutoCreateIndexes(bool v);
  bool AutoDatabaseName() const { return auto_database_name_; }
  void SetAutoDatabaseName(bool v);
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& v);
  const std::string& Location() const { return location_; }
  void SetLocation(const std::string& v);
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(const std::string& v);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool v);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v);
  TNmbDatabaseType DatabaseType() const { return database_type_; }
  void SetDatabaseType(TNmbDatabaseType v);
  TNmbFlushMode FlushMode() const { return flush_mode_; }
  void SetFlushMode(TNmbFlushMode v) { flush_mode_ = v; }
  int32_t IndexPageSize() const { return index_page_size_; }
  void SetIndexPageSize(int32_t v);
  int32_t BlobBlockSize() const { return blob_block_size_; }
  void SetBlobBlockSize(int32_t v);
  TNmbPasswordEvent OnPassword;
  TNmbBaseTableDefs& TableDefs() { return table_defs_; }

  // Public properties.
  int16_t Handle() const { return handle_; }
  int32_t ConnectionId() const { return connection_id_; }
  std::string ConnectionName;
  bool CaseSensitive() const { return case_sensitive_; }
  void SetCaseSensitive(bool v);
  bool CaretSwitch() const { return caret_switch_; }
  void SetCaretSwitch(bool v);
  bool InTransaction();
  int32_t LogLevel() const { return log_level_; }
  void SetLogLevel(int32_t v);
  TNmbManagementLevel ManagementLevel = tmlUnmanaged;
  TNmbEncryptionMethod EncryptionMethod = temDefault;
  std::string UserName;
  std::string Password;
  int32_t CacheSizeKB = 40960;
  int32_t LockingTimeout = 20000;
  int32_t ServerTimeout = 0;
  bool SharedReadOnly() const { return shared_read_only_; }
  void SetSharedReadOnly(bool v);
  bool Automatic() const { return automatic_; }
  int SessionNumber() const { return session_number_; }

  void SetName(const std::string& name) override;
  void Loaded() override;

  // Database-wide operations.
  void CreateDatabase();
  void DeleteDatabase();
  void CloseDataSets();
  void RefreshDataSets();
  // Checks table `checkTable` (empty: every open table) and opens `result`
  // on the report (one row per fault found). `progress` gets the percent
  // done and may set its flag to stop.
  void Check(const std::string& checkTable, class TNmbQuery& result,
             const std::function<void(int percent, bool& stop)>& progress = {});
  // Runs one SQL statement through a temporary query; the rows affected.
  int Execute(const std::string& sql, const class TParams* params = nullptr);
  void AddTable(const std::string& tableName);
  void RemoveTable(const std::string& tableName);
  void OpenTable(const std::string& tableName, const std::string& key, bool exclusive, TNmbAccessRights rights,
                 TNmbFlushMode flushMode);
  void CloseCachedTables();
  void GetTableNames(std::vector<std::string>& list, bool systemTables);
  std::vector<std::string> CreateTableNameList();
  void Compress();
  void Backup(const std::string& targetLocation, TNmbDatabaseType type);
  void StartTransaction();
  void Commit();
  void Rollback();
  void LoadProgram(const std::string& programName);
  void ExecuteProcedure(const std::string& procedureName);

  // The 16-bit access word of a table opened with these arguments.
  uint16_t AccessWord(bool exclusive, TNmbAccessRights rights, TNmbFlushMode flushMode) const;

  // The database component of a data set: the one registered under its alias
  // (ignoring case), or a new automatic component on the path the alias
  // names. Connects it. Raises when the alias is not unique.
  static TNmbDatabase* FindDatabaseFor(class TDataSet& ds);
  // The directory in which a data set's table files lie.
  static std::string DataSetDirectory(const TDataSet& ds);
  // The component connected with session handle `hdl`, or null.
  static TNmbDatabase* FindByHandle(int16_t hdl);

  void UnRegisterClient(TDataSet* ds) override;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() override { return handle_ > 0; }
  void AfterSetConnected() override;
  void ComponentAdded(TComponent* c) override;

 private:
  friend class TNmbBaseTableDef;
  void CheckConnected(const char* action = nullptr);
  // The name a data set of this component's own uses: the alias, or the
  // location when there is none.
  const std::string& DataSetAlias() const { return database_name_.empty() ? location_ : database_name_; }
  // Passes a TableDefs item's UseEditLocks to its open table.
  void PassUseEditLocks(const std::string& tableName, bool value);
  void CheckInactive(const char* message);
  void Connect(bool fireEvents);
  int32_t OpenTableWithKey(const std::string& tableName, std::string key, uint16_t access);
  void ApplyAutoName();
  // Runs `op` with a temporary session on Location and releases it again.
  void WithTemporarySession(const std::function<void(int16_t)>& op);
  void FreeAutomatic();

  bool auto_create_indexes_ = true;
  bool auto_database_name_ = false;
  std::string database_name_;
  std::string location_;
  std::string private_dir_;
  bool exclusive_ = false;
  bool read_only_ = false;
  TNmbDatabaseType database_type_ = dbtDirectory;
  TNmbFlushMode flush_mode_ = tfmDefault;
  int32_t index_page_size_ = 4096;
  int32_t blob_block_size_ = 512;
  TNmbBaseTableDefs table_defs_{this};
  int16_t handle_ = 0;
  int32_t connection_id_ = 0;
  bool case_sensitive_ = false;
  bool caret_switch_ = false;
  int32_t log_level_ = 0;
  bool shared_read_only_ = false;
  int session_number_ = 0;
  bool automatic_ = false;
  bool disconnecting_ = false;
  bool free_pending_ = false;
};

}  // namespace nmb::components
