// The catalog of one session: its database's location and open flags, and
// the relation slots 1 to 254 through which the engine reaches a table.
//
// Life: closed until Open creates the relation-slot lock and starts the
// unlock thread; Close stops the thread, closes every relation and frees the
// lock again.
//
// Locking: `slots_mu_` guards the relation slots; it is held by slot
// allocation and release and by every pass of the unlock thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NmbRelation.h"

namespace nmb {

class TNmbServices;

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

class TNmbCatalog {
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

 private:
  void UnlockThreadLoop(const std::stop_token& stop);

  int16_t session_hdl_;
  TNmbServices& services_;
  std::string location_;
  std::atomic<bool> open_{false};
  mutable std::mutex slots_mu_;
  std::array<std::unique_ptr<TNmbRelation>, 256> slots_;  // guarded by slots_mu_; 1..254 used
  std::jthread unlock_thread_;
  std::atomic<uint64_t> unlock_passes_{0};
  int32_t registered_kb_ = 0;  // the cache share registered at Open
};

// The standard name of a table path: the file name without a ".dat" or
// ".nmbt" extension (ignoring case); any other extension stays.
std::string NmbStandardTableName(const std::string& path);

}  // namespace nmb
