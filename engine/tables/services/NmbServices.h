// The services of one session: its settings, its last error, its log file
// and the file systems of its database.
//
// Thread-safety: the settings are written by the session's caller only; the
// last error and the log lock themselves, since the unlock thread and
// storage code may record errors too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "NmbError.h"
#include "kxFileSystem.h"

namespace nmb {

enum TNmbIsolationLevel : int16_t { tilNone, tilDirtyRead, tilReadCommited, tilRepeatableRead };

// Asked for the key of a table the engine cannot open: returns true with a
// new key to retry, false to give up.
using TNmbPasswordCallback = std::function<bool(int16_t sessHdl, const std::string& tableName, std::string& key)>;

// The default private directory: a per-user folder (mode 0700) below the
// system's temporary directory, ending with "/". Created when missing. When
// that folder exists but is not a real directory of this user with mode
// 0700 (someone may have made it in advance), a fresh folder from mkdtemp
// is used instead; raises code 135 when none can be made.
std::string NmbDefaultPrivateDir();

class TNmbServices {
 public:
  explicit TNmbServices(int16_t sessionHdl);
  ~TNmbServices();
  TNmbServices(const TNmbServices&) = delete;
  TNmbServices& operator=(const TNmbServices&) = delete;

  int16_t SessionHdl() const { return session_hdl_; }

  uint32_t StationNo = 0;
  std::string IdName;
  char DecimalChar = ',';
  bool AutoCreateIndexes = true;
  int32_t DefaultBlobBlockSize = 512;
  int32_t DefaultIndexPageSize = 4096;
  TNmbIsolationLevel IsolationLevel = tilNone;
  // The running transaction's id (never 0) and the name of the commit record
  // that commits it when it wrote to several tables (NmbCommitRecord.h); set
  // when it begins, cleared when it ends.
  int64_t TransactionId = 0;
  std::string CommitRecordPath;
  bool CaseSensitive = false;
  int32_t LockingTimeout = 0;
  std::string ReadOnlyDirs;
  std::string NetDirs;
  TNmbPasswordCallback PasswordCallback;

  std::shared_ptr<TkxFileSystem> OSFileSystem;
  std::shared_ptr<TkxFileSystem> DataFileSystem;
  std::shared_ptr<TkxFileSystem> LockFileSystem;

  TNmbLastError LastError;

  // Draws a new station number (1 to 2^31 - 2) and names the station by it.
  void DrawStationNo();

  // The private directory always ends with "/"; an empty text selects the
  // default. Creates the directory (mode 0700) when missing; when it cannot
  // be made it is kept and opening the log there fails later. An existing
  // folder that is not a real directory of this user with mode 0700 is not
  // used: a fresh private folder takes its place, as for the default.
  // Raises code 135 only when no private folder at all can be made.
  void SetPrivateDir(const std::string& dir);
  const std::string& PrivateDir() const { return private_dir_; }

  // Log level 0 (no log) to 4; larger values are taken as 4, negative as 0.
  // Going from 0 to a positive level rotates the log files and opens a new one.
  void SetLogLevel(int level);
  int LogLevel() const;
  // Writes one line when the log level is at least `level`.
  void Log(int level, const std::string& subsystem, const std::string& text);
  // The name of log file number `n` (1 to 5) of this station.
  std::string LogFileName(int n) const;
  void CloseLog();

 private:
  void OpenLog();  // requires log_mu_ held

  int16_t session_hdl_;
  std::string private_dir_;
  mutable std::mutex log_mu_;
  int log_level_ = 0;              // guarded by log_mu_
  std::FILE* log_file_ = nullptr;  // guarded by log_mu_
};

}  // namespace nmb
