/*
 * Manages database components: each one owns an engine session, opens the database at its
 * location, applies session and table settings, and closes its data sets before releasing the
 * session. Every component sits in a process-wide locked list; the list is used to refuse
 * duplicate aliases, to number automatic names, to map a session handle back to its component, and
 * to resolve a data set's database by name. A data set whose name matches no component gets an
 * automatic, ownerless component from `FindDatabaseFor`. A separate owning list holds those
 * components. An automatic component frees itself once its last data set unregisters, or after a
 * running disconnect returns. Connect and disconnect always release the session on failure before
 * the error reaches the caller.
 */
#include "NmbDatabase.h"

#include <algorithm>
#include <mutex>

#include "DbDataSet.h"
#include "DbError.h"
#include "NmbDataSet.h"
#include "NmbFormat.h"
#include "NmbRelationApi.h"
#include "NmbSessionApi.h"
#include "NmbSqlCondition.h"
#include "NmbText.h"

namespace nmb::components {

namespace {

// The process-wide list of database components, with its own lock.
struct TkxSynchronizedObjectList {
  std::mutex Mu;
  std::vector<TNmbDatabase*> Items;  // guarded by Mu
};

TkxSynchronizedObjectList& DatabaseList() {
  // Never deleted, so components destroyed during static teardown can still remove themselves.
  static auto* list = new TkxSynchronizedObjectList();  // lives until the process ends
  return *list;
}

// Automatic components have no owner: this list owns them until they free themselves.
std::mutex& AutomaticMu() {
  static std::mutex mu;
  return mu;
}
// Holds the only owning pointer to each automatic component; `FreeAutomatic` takes it out.
std::vector<std::unique_ptr<TNmbDatabase>>& AutomaticList() {
  static auto* list = new std::vector<std::unique_ptr<TNmbDatabase>>();
  return *list;
}

// Keeps at most `n` bytes; the session's text fields take at most 255 (names) or 80 (keys).
std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Splits comma text: items separated by ",", an item in double quotes may
// hold commas and doubled quotes.
std::vector<std::string> SplitCommaText(const std::string& text) {
  // Example: `a,"b,""c""",d` gives `a`, `b,"c"` and `d`, and `a,,b` gives `a`, an empty item and
  // `b`. A trailing comma adds no empty item, because the loop ends once `i` reaches the end.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    std::string item;
    // Anything after the closing quote, up to the next comma, is skipped: `"x"y,z` gives `x` and
    // `z`.
    if (text[i] == '"') {
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      while (i < text.size() && text[i] != ',') item += text[i++];
    }
    out.push_back(item);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

}  // namespace

// If the table is not open, `PassUseEditLocks` returns quietly. If it throws, the assignment below
// is skipped.
void TNmbBaseTableDef::SetUseEditLocks(bool v) {
  // An open table takes the setting at once; when it cannot, the item keeps
  // its value. Disconnected, the value waits for the next connect.
  if (owner_ && owner_->Connected()) owner_->PassUseEditLocks(name_, v);
  use_edit_locks_ = v;
}

// The definition shares the database as its owner, so its setter can reach the open table.
TNmbBaseTableDef& TNmbBaseTableDefs::AddTableDef(const std::string& name) {
  items_.push_back(std::make_unique<TNmbBaseTableDef>(owner_, name));
  return *items_.back();
}

// Names are compared with `NmbSameText`; the first match wins, and -1 means not found.
int TNmbBaseTableDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (NmbSameText(items_[i]->Name(), name)) return static_cast<int>(i);
  return -1;
}

TNmbBaseTableDef* TNmbBaseTableDefs::Find(const std::string& name) {
  int i = IndexOf(name);
  return i < 0 ? nullptr : items_[static_cast<size_t>(i)].get();
}

// The owner check runs before registration, so a refused object never enters the global list.
TNmbDatabase::TNmbDatabase(TComponent* owner) : TCustomConnection(owner) {
  if (owner) {
    // A second database on an owner whose database numbers its alias is refused.
    for (TComponent* c : owner->Components()) {
      auto* other = dynamic_cast<TNmbDatabase*>(c);
      if (other && other != this && other->auto_database_name_) {
        std::string name = other->Name();
        // Leave the owner's list again before refusing.
        throw EDatabaseError(NmbFormat(
            "Cannot add a session to the form or data-module while session '%s' has AutoSessionName enabled", {name}));
      }
    }
  }
  // Every component is listed from construction on, whether or not it is connected.
  auto& list = DatabaseList();
  std::lock_guard lock(list.Mu);
  list.Items.push_back(this);
}

// `DoDisconnect` is called qualified because virtual dispatch no longer reaches derived overrides
// inside a destructor.
TNmbDatabase::~TNmbDatabase() {
  try {
    if (Connected()) TNmbDatabase::DoDisconnect();  // this class's own: the object is being destroyed
  } catch (...) {
    // Destruction goes on: the session is released below in any case.
  }
  // `DoDisconnect` normally clears `handle_` already. This catches the case where it threw before
  // releasing the session.
  if (handle_ > 0) {
    NmbSessDelete(handle_);  // noexcept: the session boundary lets nothing out
    handle_ = 0;
  }
  auto& list = DatabaseList();
  std::lock_guard lock(list.Mu);
  list.Items.erase(std::remove(list.Items.begin(), list.Items.end(), this), list.Items.end());
}

// Every session operation below calls this first, so it fails with a plain message instead of
// passing a zero handle to the engine.
void TNmbDatabase::CheckConnected(const char* action) {
  if (!Connected()) throw EDatabaseError("Cannot perform this action on a disconnected database");
}

void TNmbDatabase::CheckInactive(const char* message) {
  if (Connected()) throw EDatabaseError(message);
}

// The engine takes the four session settings in one call, so each of their setters stores its own
// field and comes through here.
void TNmbDatabase::SetAutoCreateIndexes(bool v) {
  auto_create_indexes_ = v;
  if (Connected())
    NmbCheck(NmbSessSetSettings(handle_, case_sensitive_, caret_switch_, auto_create_indexes_, LockingTimeout), handle_,
             "Setting session properties");
}

// Routed through `SetAutoCreateIndexes` so the other three settings are resent with the new value.
void TNmbDatabase::SetCaseSensitive(bool v) {
  case_sensitive_ = v;
  SetAutoCreateIndexes(auto_create_indexes_);
}

void TNmbDatabase::SetCaretSwitch(bool v) {
  caret_switch_ = v;
  SetAutoCreateIndexes(auto_create_indexes_);
}

void TNmbDatabase::SetLogLevel(int32_t v) {
  log_level_ = v;
  if (Connected()) NmbCheck(NmbSessSetLogLevel(handle_, v), handle_, "Setting log level");
}

// The index page size and blob block size travel together; `SetBlobBlockSize` reuses this call.
void TNmbDatabase::SetIndexPageSize(int32_t v) {
  index_page_size_ = v;
  if (Connected())
    NmbCheck(NmbSessSetSystemSettings(handle_, index_page_size_, blob_block_size_), handle_, "Setting system settings");
}

void TNmbDatabase::SetBlobBlockSize(int32_t v) {
  blob_block_size_ = v;
  SetIndexPageSize(index_page_size_);
}

// The location and private directory are read only while connecting, so they may change only while
// disconnected.
void TNmbDatabase::SetLocation(const std::string& v) {
  CheckInactive("Cannot change location while database is open");
  location_ = v;
}

void TNmbDatabase::SetPrivateDir(const std::string& v) {
  CheckInactive("Cannot change private directory while database is open");
  private_dir_ = v;
}

// A real change closes the connection, with all its data sets; the caller reconnects to apply it.
void TNmbDatabase::SetExclusive(bool v) {
  if (v != exclusive_ && Connected()) SetConnected(false);
  exclusive_ = v;
}

void TNmbDatabase::SetReadOnly(bool v) {
  if (Connected()) SetConnected(false);
  read_only_ = v;
}

void TNmbDatabase::SetDatabaseType(TNmbDatabaseType v) {
  if (v != database_type_ && Connected()) SetConnected(false);
  database_type_ = v;
}

void TNmbDatabase::SetSharedReadOnly(bool v) {
  if (v != shared_read_only_ && Connected()) SetConnected(false);
  shared_read_only_ = v;
}

// A session isolation level above 0 counts as an open transaction.
bool TNmbDatabase::InTransaction() {
  if (!Connected()) return false;
  return NmbSessGetIsolationLevel(handle_) > 0;
}

// The alias defaults to the component name, but only while it is still empty.
void TNmbDatabase::SetName(const std::string& name) {
  TComponent::SetName(name);
  if (database_name_.empty()) database_name_ = name;
}

void TNmbDatabase::SetDatabaseName(const std::string& v) {
  CheckInactive("Cannot change the database name when connected");
  database_name_ = v;
  if (auto_database_name_) ApplyAutoName();
}

// Enabling requires being disconnected and the only database on the owner; disabling keeps the
// numbered name as it is.
void TNmbDatabase::SetAutoDatabaseName(bool v) {
  if (v == auto_database_name_) return;
  if (v) {
    CheckInactive("Cannot change the database name when connected");
    if (Owner()) {
      for (TComponent* c : Owner()->Components()) {
        if (c != this && dynamic_cast<TNmbDatabase*>(c))
          throw EDatabaseError(
              "Cannot enable AutoSessionName property with more than one session on a form or data-module");
      }
    }
    auto_database_name_ = true;
    ApplyAutoName();
  } else {
    auto_database_name_ = false;
  }
}

// Example: if other components hold numbers 1 and 3, this one takes 4, and the alias `Data`
// becomes `Data_4`. The suffix is appended to the current alias.
void TNmbDatabase::ApplyAutoName() {
  int largest = 0;
  {
    auto& list = DatabaseList();
    std::lock_guard lock(list.Mu);
    for (TNmbDatabase* d : list.Items)
      if (d != this) largest = std::max(largest, d->session_number_);
  }
  session_number_ = largest + 1;
  database_name_ = NmbFormat("%s_%d", {database_name_, session_number_});
  // Only inactive data sets of the same owner are repointed to the new alias.
  if (Owner()) {
    for (TComponent* c : Owner()->Components()) {
      auto* ds = dynamic_cast<TDataSet*>(c);
      if (ds && !NmbSameText(ds->DatabaseName(), database_name_) && !ds->Active()) ds->SetDatabaseName(database_name_);
    }
  }
}

// After loading, the owner's inactive data sets take this component's alias when automatic naming
// is on.
void TNmbDatabase::Loaded() {
  if (auto_database_name_ && Owner()) {
    for (TComponent* c : Owner()->Components()) {
      auto* ds = dynamic_cast<TDataSet*>(c);
      if (ds && !ds->Active()) ds->SetDatabaseName(database_name_);
    }
  }
}

void TNmbDatabase::ComponentAdded(TComponent*) {}

// Bit 0 is append, bits 1 to 3 edit, delete and index, bit 8 exclusive and bit 9 secure flush.
// Example: edit and delete rights, not exclusive, default non-secure flush give 0xF8F0 | 0x2 | 0x4
// = 0xF8F6.
uint16_t TNmbDatabase::AccessWord(bool exclusive, TNmbAccessRights rights, TNmbFlushMode flushMode) const {
  uint16_t w = (rights & NmbRight(tarAppend)) ? 0xF8F1 : 0xF8F0;
  if (rights & NmbRight(tarEdit)) w |= 1u << 1;
  if (rights & NmbRight(tarDelete)) w |= 1u << 2;
  if (rights & NmbRight(tarIndex)) w |= 1u << 3;
  if (exclusive || exclusive_) w |= 1u << 8;
  // An explicit secure mode wins; `tfmDefault` falls back to the component's flush mode.
  if (flushMode == tfmSecure || (flushMode == tfmDefault && flush_mode_ == tfmSecure)) w |= 1u << 9;
  return w;
}

// Returns the relation handle, or the engine's negative code for the caller to check.
int32_t TNmbDatabase::OpenTableWithKey(const std::string& tableName, std::string key, uint16_t access) {
  // A table already open in this session is reused, so the key and access are ignored then.
  int32_t existing = NmbSessFindRltnHdl(handle_, tableName);
  if (existing > 0) return existing;
  for (;;) {
    int32_t rc = NmbSessOpenTable(handle_, tableName, key, access, true, false);
    // Memory shortage gets a single retry after cached tables are closed.
    if (rc == nmbApiOutOfMemory) {
      NmbSessCloseUnneededTables(handle_);
      rc = NmbSessOpenTable(handle_, tableName, key, access, true, false);
    }
    // The key is emptied before `OnPassword` is asked. The handler can loop back here as often as
    // it sets `retry`; otherwise the wrong-password code is returned.
    if (rc == nmbApiWrongPassword) {
      key.clear();
      bool retry = false;
      if (OnPassword) OnPassword(this, tableName, key, retry);
      if (retry) continue;
    }
    return rc;
  }
}

// The framework's connect path; the flag passed to `Connect` is not used by it.
void TNmbDatabase::DoConnect() { Connect(true); }

void TNmbDatabase::Connect(bool) {
  // 1. No other connected component may use the same alias.
  {
    auto& list = DatabaseList();
    std::lock_guard lock(list.Mu);
    for (TNmbDatabase* d : list.Items) {
      // Only connected components (positive handle) conflict; names are compared case-sensitively
      // here, unlike `FindDatabaseFor`.
      if (d != this && d->database_name_ == database_name_ && d->handle_ > 0)
        throw EDatabaseError(NmbFormat("Duplicate database name: \"%s\"", {Name()}));
    }
  }
  // 2. A session for the location. Its tables enforce their checks and
  // compute their columns through the SQL expression layer.
  NmbInstallSqlExpressions();
  // A zero or negative result is an error code, and it is also passed as the session for the
  // message. `handle_` stays 0 then.
  int16_t hdl = NmbSessCreate(location_);
  if (hdl <= 0) NmbRaiseError(NmbFormat("Connecting to database \"%s\"", {location_}), hdl, hdl);
  handle_ = hdl;
  // From here on, any failure deletes the session and zeroes `handle_` in the catch below.
  try {
    // 3. Network parameters.
    TNmbNetParams np;
    NmbCheck(NmbSessGetDefaultNetParams(hdl, np), hdl, "Connecting to database");
    np.NetDirs.clear();
    np.PrivateDir = Cut(private_dir_, 255);
    np.StationName = Cut(ConnectionName, 255);
    // The station number comes from the session's default parameters.
    connection_id_ = static_cast<int32_t>(np.StationNo);
    // 0 means "use the session default", which is then stored back into `ServerTimeout`.
    if (ServerTimeout != 0)
      np.ServerTimeout = ServerTimeout;
    else
      ServerTimeout = np.ServerTimeout;
    NmbCheck(NmbSessSetNetParams(hdl, np), hdl, "Connecting to database");
    // 4. Password callback and system settings.
    NmbSessSetPasswordCallback(hdl, [](int16_t sessHdl, const std::string& table, std::string& key) {
      TNmbDatabase* db = FindByHandle(sessHdl);
      if (!db || !db->OnPassword) return false;
      std::string k;
      bool retry = false;
      db->OnPassword(nullptr, table, k, retry);
      key = Cut(k, 80);
      return retry;
    });
    NmbSessSetSystemSettings(hdl, index_page_size_, blob_block_size_);
    // 5. Open the database.
    int32_t flags = (exclusive_ ? nmbOpenExclusive : 0) | (read_only_ ? nmbOpenReadOnly : 0) |
                    (flush_mode_ == tfmSecure ? nmbOpenDeepFlush : 0) | (shared_read_only_ ? nmbOpenSharedReadOnly : 0);
    int16_t rc = NmbSessOpenDb(hdl, location_, UserName, Password, flags, CacheSizeKB);
    // 6. A database not found for shared use is tried once more read-only and exclusive.
    if (rc == nmbApiDatabaseNotFound && !read_only_ && !exclusive_) {
      int16_t rc2 =
          NmbSessOpenDb(hdl, location_, UserName, Password, flags | nmbOpenReadOnly | nmbOpenExclusive, CacheSizeKB);
      if (rc2 == 0) {
        // Direct assignment: the setters would disconnect.
        read_only_ = true;
        exclusive_ = true;
        rc = 0;
      }
    }
    // 7. Any other failure releases the session.
    if (rc != 0) NmbRaiseError(NmbFormat("Opening database \"%s\"", {location_}), hdl, rc);
    // 8. to 10. Database information and session settings.
    TNmbDatabaseInfo info;
    NmbSessGetDbInfo(hdl, info);
    ManagementLevel = static_cast<TNmbManagementLevel>(info.ManagementLevel);
    EncryptionMethod = static_cast<TNmbEncryptionMethod>(info.EncryptionMethod);
    NmbSessSetSettings(hdl, case_sensitive_, caret_switch_, auto_create_indexes_, LockingTimeout);
    NmbSessSetLogLevel(hdl, log_level_);
    // The storage type is read back from the session, whatever `database_type_` held before.
    database_type_ = NmbSessIsSingleFile(hdl) == 1 ? dbtSingleFile : dbtDirectory;
    // 11. The tables to open at every connect.
    for (int i = 0; i < table_defs_.Count(); ++i) {
      const std::string& name = table_defs_[i].Name();
      int32_t r = OpenTableWithKey(name, Password, AccessWord(false, kNmbAllRights, flush_mode_));
      NmbCheck(r, hdl, NmbFormat("Opening table \"%s\"", {name}));
      PassUseEditLocks(name, table_defs_[i].UseEditLocks());
    }
  } catch (...) {
    // The session was released before the error reaches the caller; the
    // message was assembled from it already.
    NmbSessDelete(hdl);
    handle_ = 0;
    throw;
  }
}

void TNmbDatabase::DoDisconnect() {
  // While set, `UnRegisterClient` only marks an automatic component for freeing, so the object
  // outlives this call.
  disconnecting_ = true;
  try {
    CloseDataSets();
  } catch (...) {
    disconnecting_ = false;
    throw;
  }
  // The session is released even when closing fails, so the component is
  // disconnected afterwards in every case; the first failure is reported
  // then. Its message is built while the session can still be asked.
  std::exception_ptr error;
  // The close-database result is kept, but the session is still deleted. If both fail, the first
  // error is the one raised.
  if (handle_ > 0) {
    int16_t hdl = handle_;
    int16_t rc = NmbSessCloseDb(hdl);
    if (rc < 0) error = NmbMakeError("Closing database", hdl, rc);
    rc = NmbSessDelete(hdl);
    if (rc < 0 && !error) error = NmbMakeError("Releasing session", hdl, rc);
    handle_ = 0;
  }
  disconnecting_ = false;
  if (error) std::rethrow_exception(error);
}

// Completes a free deferred during `DoDisconnect`; after `FreeAutomatic` this object no longer
// exists.
void TNmbDatabase::AfterSetConnected() {
  if (free_pending_) FreeAutomatic();
}

// An automatic component lives only while data sets use it.
void TNmbDatabase::UnRegisterClient(TDataSet* ds) {
  TCustomConnection::UnRegisterClient(ds);
  if (automatic_ && DataSetCount() == 0) {
    // Freed only once a running disconnect has returned.
    if (disconnecting_)
      free_pending_ = true;
    else
      FreeAutomatic();
  }
}

// Ownership is moved out under the lock, so the destructor runs after `AutomaticMu` is released. A
// component not in the list is left alone.
void TNmbDatabase::FreeAutomatic() {
  std::unique_ptr<TNmbDatabase> self;
  {
    std::lock_guard lock(AutomaticMu());
    auto& list = AutomaticList();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == this) {
        self = std::move(*it);
        list.erase(it);
        break;
      }
    }
  }
  // `self` destroys this object here; nothing may touch it afterwards.
}

void TNmbDatabase::CloseDataSets() {
  // From the last to the first; a closing data set leaves the list.
  while (DataSetCount() > 0) {
    size_t before = DataSets().size();
    TDataSet* ds = DataSets().back();
    ds->Close();
    // A data set that did not leave the list on close is removed here, so the loop always shrinks
    // the list.
    if (DataSets().size() == before) TCustomConnection::UnRegisterClient(ds);
  }
}

// The session first registers other sessions' changes; only browsing engine data sets then
// refresh.
void TNmbDatabase::RefreshDataSets() {
  CheckConnected();
  NmbCheck(NmbSessRegisterModifications(handle_), handle_, "Refreshing data sets");
  // A copy: a refresh may close a data set that then leaves the list.
  std::vector<TDataSet*> sets = DataSets();
  for (TDataSet* ds : sets) {
    auto* nds = dynamic_cast<TNmbDataSet*>(ds);
    if (nds && nds->State() == dsBrowse) nds->RefreshFromCursor();
  }
}

void TNmbDatabase::Check(const std::string& checkTable, TNmbQuery& result,
                         const std::function<void(int percent, bool& stop)>& progress) {
  result.Close();
  CheckConnected();
  TNmbCheckProgress report;
  if (progress) {
    // Maps engine steps to percent: step 3 of 12 gives 25, and a total of 0 gives 100. A set
    // `stop` returns 1 to the engine.
    report = [&](int step, int total) {
      bool stop = false;
      progress(total == 0 ? 100 : step * 100 / total, stop);
      return stop ? 1 : 0;
    };
  }
  std::string resultTable;
  const int16_t rc = NmbSessCheckTable(handle_, checkTable, report, resultTable);
  // A zero result is also a failure, reported as the engine error code. The result table is then
  // opened read-only in `result`.
  if (rc <= 0) NmbRaiseError("Checking database", handle_, rc < 0 ? rc : int16_t{nmbApiEngineError});
  result.SetDatabaseName(DataSetAlias());
  result.SetText("select * from " + resultTable);
  result.RequestLive = false;
  result.Open();
}

// Runs through a throwaway query on this component's alias and returns its rows affected. Without
// `params`, the query's parameters are cleared.
int TNmbDatabase::Execute(const std::string& sql, const TParams* params) {
  TNmbQuery q;
  q.SetDatabaseName(DataSetAlias());
  q.SetText(sql);
  if (params)
    q.Params().Assign(*params);
  else
    q.Params().Clear();
  return q.ExecSQL();
}

// The `hdl > 0` test keeps handle 0 from matching disconnected components.
TNmbDatabase* TNmbDatabase::FindByHandle(int16_t hdl) {
  auto& list = DatabaseList();
  std::lock_guard lock(list.Mu);
  for (TNmbDatabase* d : list.Items)
    if (d->handle_ == hdl && hdl > 0) return d;
  return nullptr;
}

// Uses the data set's own database, else the one whose alias matches case-insensitively. When none
// matches, the alias is taken as a path and an automatic component is created.
TNmbDatabase* TNmbDatabase::FindDatabaseFor(TDataSet& ds) {
  TNmbDatabase* db = ds.Database();
  if (!db) {
    int matches = 0;
    {
      auto& list = DatabaseList();
      std::lock_guard lock(list.Mu);
      for (TNmbDatabase* d : list.Items) {
        if (NmbSameText(d->database_name_, ds.DatabaseName())) {
          ++matches;
          db = d;
        }
      }
    }
    if (matches > 1) throw EDatabaseError(NmbFormat("Database name \"%s\" is not unique", {ds.DatabaseName()}));
    if (matches == 0) {
      // The alias names a database path directly.
      auto created = std::make_unique<TNmbDatabase>(nullptr);
      created->database_name_ = ds.DatabaseName();
      created->location_ = ds.DatabaseName();
      created->automatic_ = true;
      db = created.get();
      std::lock_guard lock(AutomaticMu());
      AutomaticList().push_back(std::move(created));
    }
  }
  // Connects every resolved component, not only new ones.
  try {
    db->SetConnected(true);
  } catch (...) {
    // An automatic component that cannot connect is not kept.
    if (db->automatic_ && db->DataSetCount() == 0) db->FreeAutomatic();
    throw;
  }
  return db;
}

// Falls back to the data set's alias when there is no component or alias. A single-file database
// answers "/"; otherwise its location.
std::string TNmbDatabase::DataSetDirectory(const TDataSet& ds) {
  TNmbDatabase* db = ds.Database();
  if (!db || db->database_name_.empty()) return ds.DatabaseName();
  if (db->database_type_ == dbtSingleFile) return "/";
  return db->location_;
}

// The temporary session is always deleted, and an error from `op` is rethrown only afterwards.
void TNmbDatabase::WithTemporarySession(const std::function<void(int16_t)>& op) {
  NmbInstallSqlExpressions();
  int16_t hdl = NmbSessCreate(location_);
  if (hdl <= 0) NmbRaiseError(NmbFormat("Establishing session \"%s\"", {location_}), hdl, hdl);
  std::exception_ptr error;
  try {
    op(hdl);
  } catch (...) {
    error = std::current_exception();
  }
  NmbSessDelete(hdl);
  if (error) std::rethrow_exception(error);
}

// Creation and deletion need the component disconnected and work through a temporary session on
// `location_`.
void TNmbDatabase::CreateDatabase() {
  CheckInactive("Cannot change the database name when connected");
  WithTemporarySession([&](int16_t hdl) {
    int16_t rc = NmbSessCreateDatabase(hdl, database_type_, location_, ManagementLevel, EncryptionMethod, Password);
    NmbCheck(rc, hdl, NmbFormat("Creating database \"%s\"", {location_}));
  });
}

void TNmbDatabase::DeleteDatabase() {
  CheckInactive("Cannot change the database name when connected");
  WithTemporarySession([&](int16_t hdl) {
    int16_t rc = NmbSessDeleteDatabase(hdl, location_, Password);
    NmbCheck(rc, hdl, NmbFormat("Deleting database \"%s\"", {location_}));
  });
}

void TNmbDatabase::AddTable(const std::string& tableName) {
  CheckConnected();
  NmbCheck(NmbSessAddTable(handle_, tableName), handle_, "Adding table");
}

void TNmbDatabase::RemoveTable(const std::string& tableName) {
  CheckConnected();
  NmbCheck(NmbSessRemoveTable(handle_, tableName), handle_, "Removing table");
}

void TNmbDatabase::PassUseEditLocks(const std::string& tableName, bool value) {
  CheckConnected("Setting table properties");
  const int32_t rltn = NmbSessFindRltnHdl(handle_, tableName);
  NmbCheck(rltn, handle_, "Setting table properties");
  // A handle of 0 means the table is not open in this session; this is not an error.
  if (rltn == 0) return;  // not open: the value is passed when it opens
  NmbCheck(NmbRltnActivateEditLocks(rltn, value), handle_, "Setting table properties");
}

// Access rights and flush mode are folded into one word by `AccessWord`. An already open table is
// reused unchanged.
void TNmbDatabase::OpenTable(const std::string& tableName, const std::string& key, bool exclusive,
                             TNmbAccessRights rights, TNmbFlushMode flushMode) {
  CheckConnected();
  int32_t rc = OpenTableWithKey(tableName, key, AccessWord(exclusive, rights, flushMode));
  NmbCheck(rc, handle_, NmbFormat("Opening table \"%s\"", {tableName}));
}

void TNmbDatabase::CloseCachedTables() {
  CheckConnected();
  NmbCheck(NmbSessCloseUnneededTables(handle_), handle_, "Closing tables");
}

// Asking for system tables yields an empty list.
void TNmbDatabase::GetTableNames(std::vector<std::string>& list, bool systemTables) {
  list.clear();
  if (systemTables) return;
  bool connectedHere = false;
  // A disconnected component connects just for the listing, then disconnects before any error is
  // rethrown.
  if (!Connected()) {
    Connect(false);  // without the connect events
    connectedHere = true;
  }
  std::string names;
  // The names arrive separated by semicolons, within 40959 bytes. Example: `A;B` becomes `A,B` and
  // then the items `A` and `B`.
  int32_t rc = NmbSessGetTableNames(handle_, names, 40959);
  std::exception_ptr error;
  if (rc < 0) error = NmbMakeError("Getting table names", handle_, static_cast<int16_t>(rc));
  if (connectedHere) DoDisconnect();
  if (error) std::rethrow_exception(error);
  std::replace(names.begin(), names.end(), ';', ',');
  if (!names.empty()) list = SplitCommaText(names);
}

std::vector<std::string> TNmbDatabase::CreateTableNameList() {
  std::vector<std::string> list;
  GetTableNames(list, false);
  return list;
}

// Compress, backup and the transaction calls need a connection and raise the session's error on a
// failing result.
void TNmbDatabase::Compress() {
  CheckConnected();
  NmbCheck(NmbSessCompressDatabase(handle_), handle_, "Compressing database");
}

void TNmbDatabase::Backup(const std::string& targetLocation, TNmbDatabaseType type) {
  CheckConnected();
  NmbCheck(NmbSessBackupDatabase(handle_, type, targetLocation), handle_,
           NmbFormat("Backing up database %s", {targetLocation}));
}

void TNmbDatabase::StartTransaction() {
  CheckConnected();
  NmbCheck(NmbSessBeginTransaction(handle_), handle_, "Starting transaction");
}

void TNmbDatabase::Commit() {
  CheckConnected();
  NmbCheck(NmbSessEndTransaction(handle_), handle_, "Committing transaction");
}

void TNmbDatabase::Rollback() {
  CheckConnected();
  NmbCheck(NmbSessCancelTransaction(handle_), handle_, "Rolling-back transaction");
}

// The procedure language is not built, so both calls always throw with the name in the message.
void TNmbDatabase::LoadProgram(const std::string& programName) {
  throw EDatabaseError(
      NmbFormat("Loading program \"%s\": This feature is not supported: procedure language", {programName}));
}

void TNmbDatabase::ExecuteProcedure(const std::string& procedureName) {
  throw EDatabaseError(
      NmbFormat("Executing procedure \"%s\": This feature is not supported: procedure language", {procedureName}));
}

}  // namespace nmb::components
