// The local session: a session whose database lies on this machine, either
// a directory of table files or one compound file.
#pragma once

#include <memory>
#include <string>

#include "NmbCatalog.h"
#include "NmbServices.h"
#include "NmbSession.h"

namespace nmb {

// The text of the control file of a directory database.
inline constexpr const char* kNmbControlFileText = "NimbraDB database control file for directory-based database";

class TNmbLocalSession : public TNmbSession {
 public:
  TNmbLocalSession() = default;
  ~TNmbLocalSession() override;

  int16_t Initialize(int16_t sessionHdl) override;
  void Uninitialize() override;
  bool GetIsOpen() const override { return catalog_ && catalog_->IsOpen(); }
  TNmbServices& Services() override { return *services_; }
  TNmbCatalog& Catalog() { return *catalog_; }

  // Creates a database; 0 or a negative API code. REQUIRES: not open.
  int16_t CreateDatabase(TNmbDatabaseType type, const std::string& name, TNmbManagementLevel level,
                         TNmbEncryptionMethod encryption, const std::string& key);
  // Deletes the database at `path`; 0 or a negated engine code.
  int16_t DeleteDatabase(const std::string& path, const std::string& key);
  // Opens the database at the catalog's location; 0 or a negated engine code.
  int16_t OpenDb();
  int16_t CloseDb();
  // Copies every table file of the open database into a new directory or
  // single-file database at `backupPath`; 0 or a negated engine code.
  int16_t BackupDatabase(TNmbDatabaseType type, const std::string& backupPath);
  // Compresses a single-file database; 0 or a negative API code.
  int16_t CompressDatabase();

 private:
  void ReleaseFileSystems();
  void OpenSingleFile(const std::string& location);
  void DeleteSingleFile(const std::string& file, const std::string& key);
  // Deletes every table of the database at `location`, opened exclusively.
  void DeleteAllTables(const std::string& location, const std::string& key);
  // Makes `dir` with its missing parents; an existing directory counts as
  // made. False when it is not a directory afterwards; when the name is
  // taken by something else (a file, a dangling link) that is recorded.
  bool MakeFolder(const std::string& dir);

  std::unique_ptr<TNmbServices> services_;
  std::unique_ptr<TNmbCatalog> catalog_;
  bool os_fs_registered_ = false;
  bool data_fs_registered_ = false;
};

// The control file of a directory database: <dir>/<dir name>.nmbd.
std::string NmbControlFileName(const std::string& directory);

}  // namespace nmb
