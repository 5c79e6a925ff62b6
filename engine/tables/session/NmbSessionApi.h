// The flat session interface: every operation the components may call on a
// session, by handle.
//
// Boundary rule: no C++ exception leaves these functions. Each resolves its
// session handle (-105 when unknown), runs the operation, and turns an
// engine exception into the session's last error and the operation's failure
// code, and any other exception into engine code 123 and -102.
#pragma once

#include <cstdint>
#include <string>

#include "NmbCatalog.h"
#include "NmbDefinitions.h"
#include "NmbNamedDefs.h"
#include "NmbServices.h"

namespace nmb {

struct TNmbNetParams {
  std::string NetDirs;     // at most 255 characters
  std::string PrivateDir;  // at most 255 characters
  uint32_t StationNo = 0;
  std::string StationName;    // at most 40 characters
  std::string ReadOnlyDirs;   // at most 256 characters
  int32_t ServerTimeout = 0;  // milliseconds
};

// A table's file name, level, collation, encryption and capacity.
struct TNmbTableInfo {
  std::string FileName;  // at most 255 characters
  int16_t Level = 6;
  std::string Language;  // the collation name, at most 40 characters
  TNmbEncryptionMethod EncryptionMethod = temNone;
  int32_t Capacity = 1000000;
};

struct TNmbDatabaseInfo {
  int16_t ManagementLevel = 0;
  int16_t EncryptionMethod = 0;
};

// Open flags of NmbSessOpenDb.
enum : int32_t {
  nmbOpenReadOnly = 1,
  nmbOpenExclusive = 2,
  nmbOpenDeepFlush = 4,
  nmbOpenSharedReadOnly = 8,
};

int16_t NmbSessCreate(const std::string& location);
// Disposes of the session's statements and cursors, then frees its slot, also when the
// disposal fails (result -102, code 123 recorded and logged).
int16_t NmbSessDelete(int16_t sessHdl) noexcept;
int16_t NmbSessGetDefaultNetParams(int16_t sessHdl, TNmbNetParams& params);
int16_t NmbSessSetNetParams(int16_t sessHdl, const TNmbNetParams& params);
int16_t NmbSessSetPasswordCallback(int16_t sessHdl, TNmbPasswordCallback callback);
int16_t NmbSessSetSystemSettings(int16_t sessHdl, int32_t indPageSize, int32_t blobBlockSize);
int16_t NmbSessSetSettings(int16_t sessHdl, bool caseSensitive, bool caretSwitch, bool autoCreateIndexes,
                           int32_t lockingTimeout);
int16_t NmbSessSetLogLevel(int16_t sessHdl, int32_t level);
int16_t NmbSessOpenDb(int16_t sessHdl, const std::string& location, const std::string& userName,
                      const std::string& password, int32_t attributes, int32_t cacheSizeKB = 40960);
int16_t NmbSessCloseDb(int16_t sessHdl);
int16_t NmbSessGetDbInfo(int16_t sessHdl, TNmbDatabaseInfo& info);
int16_t NmbSessIsSingleFile(int16_t sessHdl);
int16_t NmbSessGetIsolationLevel(int16_t sessHdl);
int16_t NmbSessCreateDatabase(int16_t sessHdl, TNmbDatabaseType dbType, const std::string& dbName,
                              TNmbManagementLevel level, TNmbEncryptionMethod securityLevel, const std::string& key);
int16_t NmbSessDeleteDatabase(int16_t sessHdl, const std::string& dbName, const std::string& key);
// Table names separated by ";", copied into `names` up to maxLen characters;
// returns the length of the whole text.
int32_t NmbSessGetTableNames(int16_t sessHdl, std::string& names, int32_t maxLen);
int16_t NmbSessAddTable(int16_t sessHdl, const std::string& tablePath);
int16_t NmbSessOpenTable(int16_t sessHdl, const std::string& tableName, const std::string& key, int32_t rights,
                         bool withRelTables, bool force);
int32_t NmbSessFindRltnHdl(int16_t sessHdl, const std::string& name);
// Closes a table opened without a data set; 0, or -100 with the engine error recorded.
int16_t NmbSessRemoveTable(int16_t sessHdl, const std::string& tableName);
int16_t NmbSessCloseUnneededTables(int16_t sessHdl);
// Every open table of the session reads its file state again: the number of
// tables another session changed since (their cursors are told, and see the
// change at their next refresh), or -100 with the engine error of the first
// table that failed recorded (the others are read all the same).
int16_t NmbSessRegisterModifications(int16_t sessHdl);
// Checks the table `tableName` (opened for the check when it is not open,
// and closed again after it), or every open table when the name is empty,
// into a temporary table of the session whose name goes to `resultTable`
// (columns TableName, ObjectType, ObjectName, Severity, Description; no row
// for a sound table). That table is open in the session's catalog, to be
// reached by name (NmbSessFindRltnHdl, a query FROM it) until a cursor on it
// closes or the database closes. Its relation handle, or -1 when the table
// cannot be opened (-12 for a wrong password), -100 when the check fails;
// the reason is recorded.
int16_t NmbSessCheckTable(int16_t sessHdl, const std::string& tableName, const TNmbCheckProgress& progress,
                          std::string& resultTable);
// The table component's table operations. CreateTable opens the new table
// once and closes it again; results 0 or the negative codes of the session
// interface (-14, -51, -12, -100).
int16_t NmbSessCreateTable(int16_t sessHdl, const TNmbTableInfo& info, const std::string& key,
                           const std::vector<TNmbFieldSpec>& fieldSpecs, const std::vector<TNmbKeySpec>& keySpecs);
int16_t NmbSessDeleteTable(int16_t sessHdl, const std::string& pathName, const std::string& key);
int16_t NmbSessRenameTable(int16_t sessHdl, const std::string& oldName, const std::string& newName,
                           const std::string& key);
// 1 when the table exists, else 0.
int16_t NmbSessExistsTable(int16_t sessHdl, const std::string& tableName);
int16_t NmbSessBeginTransaction(int16_t sessHdl);
int16_t NmbSessEndTransaction(int16_t sessHdl);
int16_t NmbSessCancelTransaction(int16_t sessHdl);
int16_t NmbSessBackupDatabase(int16_t sessHdl, TNmbDatabaseType dbType, const std::string& backupPath);
int16_t NmbSessCompressDatabase(int16_t sessHdl);
// errCode := the negated recorded engine code; errMsg := the message.
int16_t NmbSessGetLastError(int16_t sessHdl, int16_t& errCode, std::string& errMsg, int32_t maxLen = 1024);
// The recorded error line; returns the recorded position.
int16_t NmbSessGetLastErrorPos(int16_t sessHdl, std::string& errLine, int32_t maxLen = 1024);

}  // namespace nmb
