/*
 * Opens, creates and deletes local directory databases for one session. Initialize builds the
 * services first and then the catalog, which keeps a reference to them. OpenDb turns the catalog's
 * location into a directory, puts the page manager's shared OS file system into the services,
 * writes the control file and only then opens the catalog, whose Open inspects the data file
 * system. CloseDb closes the catalog before ReleaseFileSystems, so relations and the cache share
 * are gone before the file systems are dropped. Single-file and remote locations are refused with
 * not-supported errors.
 */
#include "NmbLocSess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "NmbPageMan.h"

namespace nmb {

namespace {

// Compared with the first four bytes of a file, read as a little-endian value, so the test does
// not depend on the host's byte order.
constexpr uint32_t kCompoundMagic = 0x39E47581;

// A lone "/" is kept because the loop stops at size 1. For example, "/data//" becomes "/data" and
// "/" stays "/".
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// True when the file starts with the compound-file magic, or cannot be read.
bool LooksLikeCompoundFile(const std::string& path) {
  // An unopenable file counts as compound, so OpenDb treats it as a single-file database and
  // refuses it rather than opening its directory. A file shorter than four bytes returns false and
  // is treated as a table file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  unsigned char b[4] = {};
  ssize_t n = ::pread(fd, b, 4, 0);
  ::close(fd);
  if (n != 4) return false;
  uint32_t magic = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return magic == kCompoundMagic;
}

// Remote databases are named by a location with "@"; they are not supported.
void RefuseRemote(const std::string& location) {
  if (location.find('@') != std::string::npos)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"remote database \"" + location + "\""});
}

ENmbEngine SingleFileNotBuilt(const std::string& location) {
  return ENmbEngine::Fmt(nmbErrNotSupported, {"single-file database \"" + location + "\""});
}

bool IsDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Trailing slashes are stripped first, so "/db/sales/" and "/db/sales" give the same control file
// name inside that directory.
std::string NmbControlFileName(const std::string& directory) {
  std::string dir = StripTrailingSlashes(directory);
  return dir + "/" + kxExtractFileName(dir) + ".nmbd";
}

TNmbLocalSession::~TNmbLocalSession() { Uninitialize(); }

int16_t TNmbLocalSession::Initialize(int16_t sessionHdl) {
  handle_ = sessionHdl;
  // The services are created before the catalog because the catalog keeps a reference to
  // *services_. Uninitialize releases them in the reverse order.
  services_ = std::make_unique<TNmbServices>(sessionHdl);
  catalog_ = std::make_unique<TNmbCatalog>(sessionHdl, *services_);
  return 0;
}

void TNmbLocalSession::Uninitialize() {
  // CloseDb runs only while a catalog exists, so calling Uninitialize a second time, or on a
  // session that was never initialized, does nothing beyond the resets.
  if (catalog_) CloseDb();
  catalog_.reset();
  services_.reset();
}

void TNmbLocalSession::ReleaseFileSystems() {
  // The page manager is told only when this session registered the file system in OpenDb. An
  // ENmbEngine thrown because the registration is already gone is swallowed.
  if (services_->OSFileSystem && os_fs_registered_) {
    try {
      TNmbPageManager::Instance().ReleaseFileSystem(services_->OSFileSystem.get());
    } catch (const ENmbEngine&) {
      // Not registered (any more): nothing to release.
    }
  }
  os_fs_registered_ = false;
  services_->OSFileSystem.reset();
  services_->DataFileSystem.reset();
  services_->LockFileSystem.reset();
}

int16_t TNmbLocalSession::OpenDb() {
  try {
    std::string loc = catalog_->Location();
    RefuseRemote(loc);
    // An empty location fails as not found, with the empty location as the message argument.
    if (loc.empty()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
    bool singleFile = false;
    struct stat st;
    // An existing plain file either is a compound file (single-file database) or names its
    // directory. For example, "/db/sales/orders.dat" becomes "/db/sales", and the catalog reports
    // that directory from then on.
    if (::stat(loc.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (LooksLikeCompoundFile(loc)) {
        singleFile = true;
      } else {
        // A table file (or any other file) names its directory.
        loc = kxExtractFileDir(loc);
        catalog_->ReplaceLocation(loc);
      }
    } else if (!IsDirectory(loc)) {
      // A missing path with an extension fails as not found. A missing path without one, such as
      // "/db/sales", is taken as "/db/sales.nmbd", a single-file database.
      if (!kxExtractFileExt(loc).empty()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
      loc += ".nmbd";
      catalog_->ReplaceLocation(loc);
      singleFile = true;
    }
    if (singleFile) {
      // Both branches throw: a missing single file as not found, an existing one as not supported.
      // The catch below then releases whatever was set up.
      if (!Exists(loc)) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
      throw SingleFileNotBuilt(loc);
    }

    loc = StripTrailingSlashes(loc);
    TNmbPageManager& pm = TNmbPageManager::Instance();
    // The page manager keeps one OS file system per path, shared across sessions. A new one is
    // added only when none exists for this path.
    std::shared_ptr<TkxFileSystem> osfs = pm.GetFileSystem(loc);
    if (!osfs) {
      pm.AddFileSystem(loc, std::make_shared<TkxOSFileSystem>(loc));
      osfs = pm.GetFileSystem(loc);
    }
    services_->OSFileSystem = osfs;
    // Set as soon as the registered file system is held, so that ReleaseFileSystems, run by the
    // catch or by CloseDb, hands it back.
    os_fs_registered_ = true;
    services_->DataFileSystem = osfs;
    // The lock file system is a separate instance that the page manager does not register.
    services_->LockFileSystem = std::make_shared<TkxOSFileSystem>(loc);
    catalog_->DatabaseType = dbtDirectory;

    // The control file marks the folder as a database; failures are ignored.
    std::string control = NmbControlFileName(loc);
    if (!Exists(control)) {
      // O_EXCL creates the file only if it is still absent. When another process creates it first,
      // open fails and the failure is ignored.
      int fd = ::open(control.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        size_t len = std::strlen(kNmbControlFileText);
        bool ok = ::write(fd, kNmbControlFileText, len) == static_cast<ssize_t>(len);
        ::close(fd);
        // A short write removes the file, so a truncated control file does not stay behind.
        if (!ok) ::unlink(control.c_str());
      }
    }
    // The catalog opens last because it reads DataFileSystem. If it throws, for example on a
    // managed database, the catch releases the file systems again.
    catalog_->Open();
    return 0;
  } catch (const ENmbEngine& e) {
    ReleaseFileSystems();
    // The error is stored in the session's LastError, and the code that SetLastError returns
    // becomes OpenDb's result.
    return services_->LastError.SetLastError(e);
  }
}

int16_t TNmbLocalSession::CloseDb() {
  if (catalog_) catalog_->Close();
  if (services_) ReleaseFileSystems();
  return 0;
}

int16_t TNmbLocalSession::CreateDatabase(TNmbDatabaseType type, const std::string& name,
                                         TNmbManagementLevel level, TNmbEncryptionMethod encryption,
                                         const std::string& key) {
  if (GetIsOpen())
    throw ENmbEngine::Fmt(135, {"Session must not be open to create a new database."});
  std::string loc = Trim(name);
  RefuseRemote(loc);
  // An empty or relative name fails with the relative-path error before anything on disk is
  // touched.
  if (loc.empty() || loc[0] != '/') throw ENmbEngine::Fmt(nmbErrRelativePath, {loc});
  if (type == dbtSingleFile) {
    // A single-file name gains ".nmbd" when it has no extension. An existing file is reported by
    // return value, not by an exception.
    if (kxExtractFileExt(loc).empty()) loc += ".nmbd";
    if (Exists(loc)) return nmbApiFileExists;
    throw SingleFileNotBuilt(loc);
  }
  // An existing directory is accepted as it is, so creating on every start
  // is harmless.
  TkxOSFileSystem osfs("/");
  // ForcePath runs on a file system rooted at "/" and creates any missing parent directories. A
  // false result is reported as nmbApiFileExists.
  if (!osfs.ForcePath(StripTrailingSlashes(loc))) return nmbApiFileExists;
  if (level == tmlManaged)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"managed databases (system tables sys_UserTables)"});
  return 0;
}

int16_t TNmbLocalSession::DeleteDatabase(const std::string& path, const std::string& key) {
  std::string loc = Trim(path);
  RefuseRemote(loc);
  if (loc.empty() || loc[0] != '/') throw ENmbEngine::Fmt(nmbErrRelativePath, {loc});
  loc = StripTrailingSlashes(loc);
  if (!IsDirectory(loc)) {
    // A name that is not a directory stands for a single-file database, with ".nmbd" added when it
    // has no extension. Such a database is either not found or refused, so nothing is deleted.
    std::string file = kxExtractFileExt(loc).empty() ? loc + ".nmbd" : loc;
    if (!Exists(file)) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
    throw SingleFileNotBuilt(file);
  }
  TkxOSFileSystem osfs(loc);
  TkxFindFileRec rec;
  bool hasTables = false;
  // Each mask is probed once and its search closed at once. A single match of any mask marks the
  // database as having tables.
  for (const char* mask : {"*.nmbt", "*.dat", "*.rel"}) {
    if (osfs.FindFirstFile(mask, 0, rec)) hasTables = true;
    osfs.FindFileClose(rec);
  }
  osfs.GetLastError();
  // Tables are deleted with their index, memo, blob and lock files by the
  // table layer; without it nothing of a database with tables is touched.
  if (hasTables) throw ENmbEngine::Fmt(nmbErrNotSupported, {"deleting the tables of database \"" + loc + "\""});
  std::string control = NmbControlFileName(loc);
  if (Exists(control) && !osfs.DeleteFile(control)) {
    int err = osfs.GetLastError();
    // A control file held open elsewhere fails as file-in-use. Any other delete failure raises
    // code 155 with the control file's path.
    if (err == kxErrSharingViolation) throw ENmbEngine::Fmt(nmbErrFileInUse, {});
    throw ENmbEngine::Fmt(155, {control});
  }
  // The folder goes only when nothing else is left in it: never a recursive removal.
  ::rmdir(loc.c_str());
  return 0;
}

}  // namespace nmb
