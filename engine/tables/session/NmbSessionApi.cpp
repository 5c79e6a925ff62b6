/*
 * Every session operation goes through one path: the handle is looked up in the process-wide
 * session list, the session is narrowed to a local session, and the operation runs on it. Guard
 * applies that path and the boundary rule to most functions. NmbSessGetTableNames,
 * NmbSessGetLastError and NmbSessGetLastErrorPos repeat the lookup by hand. Table operations reach
 * the session's catalog, and settings reach its services. The session hooks installed by the SQL
 * layer are called before a database closes or a session goes. Engine results are mapped onto the
 * interface's own negative codes.
 */
#include "NmbSessionApi.h"

#include <optional>
#include <random>

#include "NmbLocSess.h"
#include "NmbSession.h"

namespace nmb {

namespace {

// Keeps the first n characters; a string already within n comes back unchanged, and n = 0 gives an
// empty string.
std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// Runs `op` on a local session under the boundary rule.
template <class F>
auto Guard(int16_t sessHdl, int16_t failCode, F&& op) -> decltype(op(std::declval<TNmbLocalSession&>())) {
  // Holding the shared pointer keeps the session alive while op runs, even if another thread
  // deletes its slot meanwhile.
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(sessHdl);
  // A handle whose session is not a local session is treated like an unknown handle.
  auto* ls = dynamic_cast<TNmbLocalSession*>(s.get());
  if (!ls) return nmbApiInvalidSession;
  try {
    // The result type follows op, so the same guard serves int16_t and int32_t operations.
    return op(*ls);
  } catch (const ENmbEngine& e) {
    // Only the session's last error records the failure; the caller gets the operation's own
    // failCode, which differs from function to function.
    ls->Services().LastError.SetLastError(e);
    return failCode;
  } catch (const std::exception& e) {
    ls->Services().LastError.SetLastError(nmbErrException, {e.what()});
    return nmbApiException;
  } catch (...) {
    ls->Services().LastError.SetLastError(nmbErrException, {"unknown exception"});
    return nmbApiException;
  }
}

}  // namespace

int16_t NmbSessCreate(const std::string& location) {
  // Every location gets a local session; one naming a remote server ("@")
  // is refused when it is opened, with a recorded error to report.
  auto session = std::make_shared<TNmbLocalSession>();
  // The slot is taken before Initialize, because Initialize needs the handle the session will
  // have.
  int16_t hdl = TSessionList::Instance().AddSession(session);
  if (hdl < 0) return nmbApiCouldNotCreateSession;
  int16_t rc;
  try {
    rc = session->Initialize(hdl);
  } catch (...) {
    // An exception from Initialize counts as a failed creation, not as a generic exception.
    rc = nmbApiCouldNotCreateSession;
  }
  if (rc < 0) {
    // A failed initialisation frees the slot at once, so a broken session never stays reachable by
    // handle; the code from Initialize is returned.
    TSessionList::Instance().DeleteSession(hdl);
    return rc;
  }
  return hdl;
}

int16_t NmbSessDelete(int16_t sessHdl) noexcept {
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(sessHdl);
  if (!s) return nmbApiInvalidSession;
  // The statements and cursors go first; when that fails the session is released all the
  // same, so that a broken layer above cannot keep its slot (and its open
  // database) forever. The failure is recorded, which writes it to the
  // session's log before the session goes.
  int16_t rc = 0;
  try {
    // Statements go before cursors, the same order NmbSessCloseDb uses.
    if (NmbSessionHooks().DisposeStatements) NmbSessionHooks().DisposeStatements(sessHdl);
    if (NmbSessionHooks().DisposeCursors) NmbSessionHooks().DisposeCursors(sessHdl);
  } catch (const std::exception& e) {
    s->Services().LastError.SetLastError(nmbErrException, {e.what()});
    rc = nmbApiException;
  } catch (...) {
    s->Services().LastError.SetLastError(nmbErrException, {"unknown exception"});
    rc = nmbApiException;
  }
  // Drops this function's reference, so the session does not outlive DeleteSession just because
  // this call still holds it.
  s.reset();
  // A failed Uninitialize turns even a clean disposal into -102; the slot is free either way.
  if (!TSessionList::Instance().DeleteSession(sessHdl)) rc = nmbApiException;
  return rc;
}

int16_t NmbSessGetDefaultNetParams(int16_t sessHdl, TNmbNetParams& params) {
  // The session is only checked for validity; nothing in it changes, and every call returns a
  // freshly drawn set of defaults.
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession&) -> int16_t {
    // One generator serves all sessions and threads, so its use is serialised by this mutex.
    static std::mutex mu;
    static std::mt19937 gen(std::random_device{}());
    std::lock_guard lock(mu);
    params = TNmbNetParams{};
    params.NetDirs = "AUTO";
    params.StationName = "Undefined";
    // Draws uniformly from 0 to 2147483646 inclusive, which keeps the station number within the
    // positive int32 range.
    params.StationNo = std::uniform_int_distribution<uint32_t>(0, 2147483646u)(gen);
    params.ServerTimeout = 20000;
    return 0;
  });
}

int16_t NmbSessSetNetParams(int16_t sessHdl, const TNmbNetParams& params) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    TNmbServices& sv = s.Services();
    sv.StationNo = params.StationNo;
    // Each length matches the limit documented on TNmbNetParams, for example a 50-character
    // station name keeps its first 40.
    sv.IdName = Cut(params.StationName, 40);
    sv.ReadOnlyDirs = Cut(params.ReadOnlyDirs, 256);
    sv.NetDirs = Cut(params.NetDirs, 255);
    sv.SetPrivateDir(Cut(params.PrivateDir, 255));
    return 0;
  });
}

int16_t NmbSessSetPasswordCallback(int16_t sessHdl, TNmbPasswordCallback callback) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    s.Services().PasswordCallback = std::move(callback);
    return 0;
  });
}

int16_t NmbSessSetSystemSettings(int16_t sessHdl, int32_t indPageSize, int32_t blobBlockSize) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    s.Services().DefaultIndexPageSize = indPageSize;
    s.Services().DefaultBlobBlockSize = blobBlockSize;
    return 0;
  });
}

int16_t NmbSessSetSettings(int16_t sessHdl, bool caseSensitive, bool caretSwitch, bool autoCreateIndexes,
                           int32_t lockingTimeout) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    s.Services().CaseSensitive = caseSensitive;
    s.Services().AutoCreateIndexes = autoCreateIndexes;
    s.Services().LockingTimeout = lockingTimeout;
    return 0;
  });
}

int16_t NmbSessSetLogLevel(int16_t sessHdl, int32_t level) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    s.Services().SetLogLevel(level);
    return 0;
  });
}

int16_t NmbSessOpenDb(int16_t sessHdl, const std::string& location, const std::string& userName,
                      const std::string& password, int32_t attributes, int32_t cacheSizeKB) {
  return Guard(sessHdl, nmbApiCouldNotCreateSession, [&](TNmbLocalSession& s) -> int16_t {
    // Opening again closes what the session had open first.
    if (s.GetIsOpen()) NmbSessCloseDb(sessHdl);
    TNmbCatalog& c = s.Catalog();
    c.SetLocation(location);
    c.Key = password;
    c.CacheSizeKB = cacheSizeKB;
    // Each flag is tested as its own bit: attributes 5 sets ReadOnly and DeepFlush and leaves
    // Exclusive and SharedReadOnly false.
    c.ReadOnly = attributes & nmbOpenReadOnly;
    c.Exclusive = attributes & nmbOpenExclusive;
    c.DeepFlush = attributes & nmbOpenDeepFlush;
    c.SharedReadOnly = attributes & nmbOpenSharedReadOnly;
    int16_t rc = s.OpenDb();
    // A missing file and wrong credentials both read as "database not found"; every other failure
    // becomes "could not create session".
    if (rc == -nmbErrFileNotFound || rc == -nmbErrInvalidCredentials) return nmbApiDatabaseNotFound;
    return rc < 0 ? int16_t(nmbApiCouldNotCreateSession) : int16_t(0);
  });
}

int16_t NmbSessCloseDb(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    // What the layers above hold on this session's database is disposed of before the catalog
    // closes it.
    if (NmbSessionHooks().DisposeStatements) NmbSessionHooks().DisposeStatements(sessHdl);
    if (NmbSessionHooks().DisposeCursors) NmbSessionHooks().DisposeCursors(sessHdl);
    return s.CloseDb();
  });
}

int16_t NmbSessGetDbInfo(int16_t sessHdl, TNmbDatabaseInfo& info) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    info.ManagementLevel = s.Catalog().ManagementLevel;
    info.EncryptionMethod = s.Catalog().EncryptionMethod;
    return 0;
  });
}

int16_t NmbSessIsSingleFile(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiEngineError,
               [&](TNmbLocalSession& s) -> int16_t { return s.Catalog().IsSingleFile() ? 1 : 0; });
}

int16_t NmbSessGetIsolationLevel(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiEngineError,
               [&](TNmbLocalSession& s) -> int16_t { return static_cast<int16_t>(s.Services().IsolationLevel); });
}

int16_t NmbSessCreateDatabase(int16_t sessHdl, TNmbDatabaseType dbType, const std::string& dbName,
                              TNmbManagementLevel level, TNmbEncryptionMethod securityLevel, const std::string& key) {
  return Guard(sessHdl, nmbApiFileExists, [&](TNmbLocalSession& s) -> int16_t {
    return s.CreateDatabase(dbType, dbName, level, securityLevel, key);
  });
}

int16_t NmbSessDeleteDatabase(int16_t sessHdl, const std::string& dbName, const std::string& key) {
  return Guard(sessHdl, nmbApiCouldNotDeleteTable, [&](TNmbLocalSession& s) -> int16_t {
    return s.DeleteDatabase(dbName, key) < 0 ? int16_t(nmbApiCouldNotDeleteTable) : int16_t(0);
  });
}

// Handles its own exceptions instead of going through Guard.
int32_t NmbSessGetTableNames(int16_t sessHdl, std::string& names, int32_t maxLen) {
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(sessHdl);
  auto* ls = dynamic_cast<TNmbLocalSession*>(s.get());
  if (!ls) return nmbApiInvalidSession;
  try {
    std::string text;
    for (const std::string& n : ls->Catalog().GetTableNames()) {
      // Names are joined with ";" and quoted when they hold ",", ";", a space or a double quote.
      if (!text.empty()) text += ';';
      // A name holding a separator would split in two: quote it as comma text does.
      if (n.find_first_of(",; \"") != std::string::npos)
        text += "\"" + n + "\"";
      else
        text += n;
    }
    // The whole length is returned even when `names` is cut, so a caller can tell truncation:
    // names a and "b c" give a;"b c", length 7, and maxLen 4 yields a;"b with result 7. A maxLen
    // of 0 or less gives empty text but still the length.
    names = maxLen > 0 ? Cut(text, static_cast<size_t>(maxLen)) : std::string();
    return static_cast<int32_t>(text.size());
  } catch (const ENmbEngine& e) {
    ls->Services().LastError.SetLastError(e);
    return nmbApiEngineError;
  } catch (const std::exception& e) {
    ls->Services().LastError.SetLastError(nmbErrException, {e.what()});
    return nmbApiException;
  }
}

namespace {

// The relation handle of an opened table, or the session interface's code
// for the engine code of a failed open.
int16_t OpenResult(TNmbLocalSession& s, int16_t idx) {
  // A positive catalog index becomes the relation handle; an index of 0 falls through to "cannot
  // open table".
  if (idx > 0) return static_cast<int16_t>(s.Catalog().CalcRltnHdl(idx));
  if (idx == -nmbErrTooManyTables) return nmbApiOutOfMemory;
  if (idx == -nmbErrInvalidCredentials) return nmbApiWrongPassword;
  return nmbApiCannotOpenTable;
}

}  // namespace

int16_t NmbSessAddTable(int16_t sessHdl, const std::string& tablePath) {
  return Guard(sessHdl, nmbApiCannotOpenTable, [&](TNmbLocalSession& s) -> int16_t {
    // A path is added without a key, with write rights and without force.
    return OpenResult(s, s.Catalog().AddTable(tablePath, "", kNmbRightsWrite, false));
  });
}

int16_t NmbSessOpenTable(int16_t sessHdl, const std::string& tableName, const std::string& key, int32_t rights,
                         bool withRelTables, bool force) {
  (void)withRelTables;  // a table always comes with the tables it links to
  return Guard(sessHdl, nmbApiCannotOpenTable, [&](TNmbLocalSession& s) -> int16_t {
    TNmbCatalog& c = s.Catalog();
    // Exclusive rights are refused up front only when the database itself is not open exclusively
    // and its data file system says it cannot hold exclusive files; without a data file system the
    // check is skipped.
    if ((rights & kNmbRightExclusive) && !c.Exclusive && s.Services().DataFileSystem &&
        !s.Services().DataFileSystem->SupportsExclusiveFiles()) {
      s.Services().LastError.SetLastError(nmbErrNotSupportedAtLevel, {tableName, std::string("Exlusive")});
      return nmbApiEngineError;
    }
    return OpenResult(s, c.AddTable(tableName, key, static_cast<uint16_t>(rights), force));
  });
}

int32_t NmbSessFindRltnHdl(int16_t sessHdl, const std::string& name) {
  // With failCode 0, a name that is not open and an engine failure both give 0; an unknown session
  // still gives -105.
  return Guard(sessHdl, 0, [&](TNmbLocalSession& s) -> int32_t {
    int16_t idx = s.Catalog().FindRltnIdx(name);
    return idx > 0 ? s.Catalog().CalcRltnHdl(idx) : 0;
  });
}

int16_t NmbSessRemoveTable(int16_t sessHdl, const std::string& tableName) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    return s.Catalog().RemoveTable(tableName) < 0 ? int16_t(nmbApiEngineError) : int16_t(0);
  });
}

int16_t NmbSessCloseUnneededTables(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    s.Catalog().CloseUnneededTables(false, false);
    return 0;
  });
}

int16_t NmbSessRegisterModifications(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    TNmbCatalog& c = s.Catalog();
    TNmbLastError& err = s.Services().LastError;
    int16_t changed = 0;
    std::optional<TNmbLastErrorInfo> failure;
    // Every active relation is checked even after a failure, so the others still read their file
    // state.
    for (int16_t idx : c.ActiveRelations()) {
      TNmbBaseTable* t = c.GetBaseTable(idx);
      if (!t) continue;
      int16_t r = t->CheckUpdate();
      if (r > 0) ++changed;
      // Only the first failure's error is kept, since later tables may record errors of their own;
      // for results 1, -x, 1 the count is 2, but the call returns -100 with the second table's
      // error.
      if (r < 0 && !failure) failure = err.Get();
    }
    if (!failure) return changed;
    err.Restore(*failure);
    return nmbApiEngineError;
  });
}

int16_t NmbSessCheckTable(int16_t sessHdl, const std::string& tableName, const TNmbCheckProgress& progress,
                          std::string& resultTable) {
  // Cleared before the handle is checked, so an unknown session also leaves resultTable empty.
  resultTable.clear();
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    TNmbCatalog& c = s.Catalog();
    int16_t idx = 0;
    bool opened = false;
    if (!tableName.empty()) {
      // With an empty name idx stays 0, which CheckTable takes as every open table.
      idx = c.FindRltnIdx(tableName);
      if (idx == 0) {
        // Reading is all a check does.
        idx = c.TryOpenTable(tableName, "", 0, false, false);
        // A failed open is reported with the same codes as NmbSessOpenTable: -1, or -12 for a
        // wrong password.
        if (idx < 0) return OpenResult(s, idx);
        opened = true;
      }
    }
    int16_t report = c.CheckTable(idx, progress);
    if (opened) {
      // Closing the table could record an error of its own, so the check's error is saved first
      // and put back after.
      TNmbLastErrorInfo kept = s.Services().LastError.Get();
      // A table opened only for the check is closed again unless something now uses it.
      if (!c.RelationInUse(idx)) c.CloseRelation(idx, true, true);
      s.Services().LastError.Restore(kept);
    }
    if (report < 0) return nmbApiEngineError;
    // The check returns the catalog index of the result table, whose name and handle go to the
    // caller.
    resultTable = c.GetRelation(report)->Name();
    return static_cast<int16_t>(c.CalcRltnHdl(report));
  });
}

int16_t NmbSessCreateTable(int16_t sessHdl, const TNmbTableInfo& info, const std::string& key,
                           const std::vector<TNmbFieldSpec>& fieldSpecs, const std::vector<TNmbKeySpec>& keySpecs) {
  return Guard(sessHdl, nmbApiCouldNotCreateTable, [&](TNmbLocalSession& s) -> int16_t {
    TNmbCatalog& c = s.Catalog();
    TNmbLastError& err = s.Services().LastError;
    auto schema = std::make_unique<TNmbTableSchema>(info.Level, info.Language);
    for (const TNmbFieldSpec& f : fieldSpecs)
      if (schema->AddFieldSpec(err, f) < 0) return nmbApiCouldNotCreateTable;
    for (const TNmbKeySpec& k : keySpecs)
      if (schema->AddKey(err, k.Name, k.IsPrimaryKey, k.Fields) < 0) return nmbApiCouldNotCreateTable;
    if (c.CreateTable(info.FileName, std::move(schema), info.EncryptionMethod, key, info.Capacity, {}, rfmList) < 0)
      return nmbApiCouldNotCreateTable;
    // Without encryption the new table is opened with the database's key, otherwise with the
    // caller's key.
    int16_t idx = c.AddTable(info.FileName, info.EncryptionMethod == temNone ? c.Key : key, kNmbRightsWrite, false);
    if (idx < 0) return nmbApiCouldNotCreateTable;
    // Opening once and closing again leaves no relation of the new table open in the catalog.
    c.CloseRelation(idx, true, true);
    return 0;
  });
}

int16_t NmbSessDeleteTable(int16_t sessHdl, const std::string& pathName, const std::string& key) {
  return Guard(sessHdl, nmbApiCouldNotDeleteTable, [&](TNmbLocalSession& s) -> int16_t {
    // rfmAll is passed where NmbSessCreateTable passes rfmList.
    int16_t r = s.Catalog().DeleteTable(pathName, key, rfmAll);
    // A wrong password is the only failure with a code of its own.
    if (r == -nmbErrInvalidCredentials) return nmbApiWrongPassword;
    return r < 0 ? int16_t(nmbApiCouldNotDeleteTable) : int16_t(0);
  });
}

int16_t NmbSessRenameTable(int16_t sessHdl, const std::string& oldName, const std::string& newName,
                           const std::string& key) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    return s.Catalog().RenameTable(oldName, newName, key) < 0 ? int16_t(nmbApiEngineError) : int16_t(0);
  });
}

int16_t NmbSessExistsTable(int16_t sessHdl, const std::string& tableName) {
  return Guard(sessHdl, 0, [&](TNmbLocalSession& s) -> int16_t { return s.Catalog().ExistsTable(tableName) ? 1 : 0; });
}

int16_t NmbSessBeginTransaction(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiTransaction, [&](TNmbLocalSession& s) -> int16_t {
    return s.Catalog().BeginTransaction() < 0 ? int16_t(nmbApiTransaction) : int16_t(0);
  });
}

int16_t NmbSessEndTransaction(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiTransaction, [&](TNmbLocalSession& s) -> int16_t {
    // true commits the transaction; NmbSessCancelTransaction passes false to take it back.
    return s.Catalog().EndTransaction(true) < 0 ? int16_t(nmbApiTransaction) : int16_t(0);
  });
}

int16_t NmbSessCancelTransaction(int16_t sessHdl) {
  return Guard(sessHdl, nmbApiTransaction, [&](TNmbLocalSession& s) -> int16_t {
    return s.Catalog().EndTransaction(false) < 0 ? int16_t(nmbApiTransaction) : int16_t(0);
  });
}

int16_t NmbSessBackupDatabase(int16_t sessHdl, TNmbDatabaseType dbType, const std::string& backupPath) {
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t {
    return s.BackupDatabase(dbType, backupPath) < 0 ? int16_t(nmbApiEngineError) : int16_t(0);
  });
}

int16_t NmbSessCompressDatabase(int16_t sessHdl) {
  // Only a single-file database is compressed; a directory has nothing to do.
  return Guard(sessHdl, nmbApiEngineError, [&](TNmbLocalSession& s) -> int16_t { return s.CompressDatabase(); });
}

int16_t NmbSessGetLastError(int16_t sessHdl, int16_t& errCode, std::string& errMsg, int32_t maxLen) {
  // Works on any session in the list, local or not, and reads the error without clearing it.
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(sessHdl);
  if (!s) return nmbApiInvalidSession;
  TNmbLastErrorInfo info = s->Services().LastError.Get();
  // Engine codes are stored positive, so code 123 is reported as -123.
  errCode = static_cast<int16_t>(-info.Code);
  errMsg = maxLen > 0 ? Cut(info.Msg, static_cast<size_t>(maxLen)) : std::string();
  return 0;
}

int16_t NmbSessGetLastErrorPos(int16_t sessHdl, std::string& errLine, int32_t maxLen) {
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(sessHdl);
  if (!s) return nmbApiInvalidSession;
  TNmbLastErrorInfo info = s->Services().LastError.Get();
  errLine = maxLen > 0 ? Cut(info.Line, static_cast<size_t>(maxLen)) : std::string();
  // The position is narrowed to 16 bits and returned as the result, while the error line goes to
  // errLine.
  return static_cast<int16_t>(info.Pos);
}

}  // namespace nmb
