#include "NmbLocSess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "NmbPageMan.h"
#include "kxCompoundFile.h"

namespace nmb {

namespace {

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

// Remote databases are named by a location with "@"; they are not supported.
void RefuseRemote(const std::string& location) {
  if (location.find('@') != std::string::npos)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"remote database \"" + location + "\""});
}

bool IsDirectory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Single-file databases this process has open exclusively, by their
// registered compound file, with the session that holds each. The compound
// file's own lock keeps other processes out; inside the process every
// session shares one registered compound file, so the claim is kept here.
struct TSingleFileClaims {
  std::mutex Mu;  // also held while a session looks up and registers a compound file
  std::map<const TkxFileSystem*, const TNmbLocalSession*> Holders;  // guarded by Mu
};

TSingleFileClaims& SingleFileClaims() {
  static auto* claims = new TSingleFileClaims();  // lives until the process ends
  return *claims;
}

}  // namespace

std::string NmbControlFileName(const std::string& directory) {
  std::string dir = StripTrailingSlashes(directory);
  return dir + "/" + kxExtractFileName(dir) + ".nmbd";
}

TNmbLocalSession::~TNmbLocalSession() {
  try {
    TNmbLocalSession::Uninitialize();
  } catch (...) {
    // A destructor has nobody to report to; the members' own destructors
    // release what is left.
  }
}

int16_t TNmbLocalSession::Initialize(int16_t sessionHdl) {
  handle_ = sessionHdl;
  services_ = std::make_unique<TNmbServices>(sessionHdl);
  catalog_ = std::make_unique<TNmbCatalog>(sessionHdl, *services_);
  return 0;
}

void TNmbLocalSession::Uninitialize() {
  if (catalog_) CloseDb();
  catalog_.reset();
  services_.reset();
}

void TNmbLocalSession::ReleaseFileSystems() {
  auto release = [](const std::shared_ptr<TkxFileSystem>& fs) {
    try {
      TNmbPageManager::Instance().ReleaseFileSystem(fs.get());
    } catch (const std::exception&) {
      // Not registered (any more), or closing failed: the failure of the
      // last commit was reported where it happened.
    }
  };
  if (services_->OSFileSystem && os_fs_registered_) release(services_->OSFileSystem);
  if (services_->DataFileSystem && data_fs_registered_) {
    {
      // The claim goes before the compound file can be freed and its
      // address reused.
      TSingleFileClaims& claims = SingleFileClaims();
      std::lock_guard lock(claims.Mu);
      auto it = claims.Holders.find(services_->DataFileSystem.get());
      if (it != claims.Holders.end() && it->second == this) claims.Holders.erase(it);
    }
    release(services_->DataFileSystem);
  }
  os_fs_registered_ = false;
  data_fs_registered_ = false;
  services_->OSFileSystem.reset();
  services_->DataFileSystem.reset();
  services_->LockFileSystem.reset();
}

int16_t TNmbLocalSession::OpenDb() {
  try {
    std::string loc = catalog_->Location();
    RefuseRemote(loc);
    if (loc.empty()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
    bool singleFile = false;
    struct stat st;
    if (::stat(loc.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (TkxCompoundFileIntf::IsCompoundFile(loc)) {
        singleFile = true;
      } else {
        // A table file (or any other file) names its directory.
        loc = kxExtractFileDir(loc);
        catalog_->ReplaceLocation(loc);
      }
    } else if (!IsDirectory(loc)) {
      // A link to nowhere names neither a folder nor a file: the database
      // it was meant to be is not found, and no ".nmbd" beside it is tried.
      if (::lstat(loc.c_str(), &st) == 0) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
      if (!kxExtractFileExt(loc).empty()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
      loc += ".nmbd";
      catalog_->ReplaceLocation(loc);
      singleFile = true;
    }
    TNmbPageManager& pm = TNmbPageManager::Instance();
    if (singleFile) {
      if (!Exists(loc)) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
      OpenSingleFile(loc);
      catalog_->Open();
      return 0;
    }

    loc = StripTrailingSlashes(loc);
    std::shared_ptr<TkxFileSystem> osfs = pm.GetFileSystem(loc);
    if (!osfs) {
      pm.AddFileSystem(loc, std::make_shared<TkxOSFileSystem>(loc));
      osfs = pm.GetFileSystem(loc);
    }
    services_->OSFileSystem = osfs;
    os_fs_registered_ = true;
    services_->DataFileSystem = osfs;
    services_->LockFileSystem = std::make_shared<TkxOSFileSystem>(loc);
    catalog_->DatabaseType = dbtDirectory;

    // The control file marks the folder as a database; failures are ignored.
    std::string control = NmbControlFileName(loc);
    if (!Exists(control)) {
      int fd = ::open(control.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        size_t len = std::strlen(kNmbControlFileText);
        bool ok = ::write(fd, kNmbControlFileText, len) == static_cast<ssize_t>(len);
        ::close(fd);
        if (!ok) ::unlink(control.c_str());
      }
    }
    catalog_->Open();
    return 0;
  } catch (const ENmbEngine& e) {
    ReleaseFileSystems();
    return services_->LastError.SetLastError(e);
  }
}

void TNmbLocalSession::OpenSingleFile(const std::string& loc) {
  TNmbPageManager& pm = TNmbPageManager::Instance();
  TSingleFileClaims& claims = SingleFileClaims();
  std::lock_guard lock(claims.Mu);
  // The data file system: the compound file, shared by every session of
  // this process that has it open. Once open, it cannot be had exclusively;
  // once had exclusively, it cannot be opened at all.
  std::shared_ptr<TkxFileSystem> data = pm.GetFileSystem(loc);
  if (data && (catalog_->Exclusive || claims.Holders.count(data.get()) > 0)) {
    pm.ReleaseFileSystem(data.get());
    throw ENmbEngine::Fmt(nmbErrFileInUse, {});
  }
  if (!data) {
    // Shared unless the database is opened exclusively: an exclusive open
    // keeps every other process out of the host file until it is closed.
    auto cf = std::make_shared<TkxCompoundFileIntf>();
    cf->SetFileName(loc);
    cf->SetReadOnly(catalog_->ReadOnly);
    cf->SetSharedAccess(!catalog_->Exclusive);
    try {
      cf->Open();
    } catch (const ENmbEngine&) {
      throw;  // in use in this process in another mode
    } catch (const std::exception&) {
      throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
    }
    // Deep flush: compound commits sync between data, table and entries.
    cf->SetDeepFlush(catalog_->DeepFlush);
    pm.AddFileSystem(loc, cf);
    data = pm.GetFileSystem(loc);
  }
  services_->DataFileSystem = data;
  data_fs_registered_ = true;
  if (catalog_->Exclusive) claims.Holders[data.get()] = this;
  // Paths with a directory part go to the host system.
  std::shared_ptr<TkxFileSystem> osfs = pm.GetFileSystem("");
  if (!osfs) {
    pm.AddFileSystem("", std::make_shared<TkxOSFileSystem>(""));
    osfs = pm.GetFileSystem("");
  }
  services_->OSFileSystem = osfs;
  os_fs_registered_ = true;
  // Lock files live beside the compound file.
  services_->LockFileSystem = std::make_shared<TkxOSFileSystem>(kxExtractFileDir(loc));
  catalog_->DatabaseType = dbtSingleFile;
}

int16_t TNmbLocalSession::CompressDatabase() {
  if (!catalog_->IsSingleFile()) return 0;
  auto* cf = dynamic_cast<TkxCompoundFileIntf*>(services_->DataFileSystem.get());
  if (!cf) return 0;
  try {
    cf->Compress();
  } catch (const std::exception&) {
    services_->LastError.SetLastError(nmbErrWriteFile, {catalog_->Location()});
    return nmbApiEngineError;
  }
  return 0;
}

int16_t TNmbLocalSession::CloseDb() {
  if (catalog_) catalog_->Close();
  if (services_) ReleaseFileSystems();
  return 0;
}

int16_t TNmbLocalSession::CreateDatabase(TNmbDatabaseType type, const std::string& name, TNmbManagementLevel level,
                                         TNmbEncryptionMethod encryption, const std::string& key) {
  if (GetIsOpen()) throw ENmbEngine::Fmt(135, {"Session must not be open to create a new database."});
  std::string loc = Trim(name);
  RefuseRemote(loc);
  if (loc.empty() || loc[0] != '/') throw ENmbEngine::Fmt(nmbErrRelativePath, {loc});
  // Managed databases need their system tables, which need the table layer:
  // refused before anything is made, so no half-made database is left.
  if (level == tmlManaged)
    throw ENmbEngine::Fmt(nmbErrNotSupported, {"managed databases (system tables sys_UserTables)"});
  if (type == dbtSingleFile) {
    if (kxExtractFileExt(loc).empty()) loc += ".nmbd";
    if (Exists(loc)) return nmbApiFileExists;
    if (!MakeFolder(kxExtractFileDir(loc))) return nmbApiFileExists;
    try {
      TkxCompoundFileIntf::NewFile(loc, 8192);
    } catch (const std::exception&) {
      return nmbApiFileExists;
    }
    return 0;
  }
  // An existing directory is accepted as it is, so creating on every start
  // is harmless.
  return MakeFolder(StripTrailingSlashes(loc)) ? int16_t(0) : int16_t(nmbApiFileExists);
}

bool TNmbLocalSession::MakeFolder(const std::string& dir) {
  TkxOSFileSystem osfs("/");
  bool made = osfs.ForcePath(dir);
  // Making a folder where a link to nowhere lies "succeeds" (the name
  // exists), and so would any other race with a non-folder: look again,
  // following links, and name the real problem.
  if (IsDirectory(dir)) return made;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) services_->LastError.SetLastError(135, {"\"" + dir + "\" is not a directory"});
  return false;
}

void TNmbLocalSession::DeleteSingleFile(const std::string& file, const std::string& key) {
  bool hasTables = false;
  {
    // Exclusive: nobody else may have the database open while it goes.
    TkxCompoundFileIntf cf;
    try {
      cf.Open(file, false, true);
    } catch (const ENmbEngine&) {
      throw;
    } catch (const std::exception&) {
      throw ENmbEngine::Fmt(nmbErrFileInUse, {});
    }
    TkxFindFileRec rec;
    for (const char* mask : {"/*.nmbt", "/*.dat", "/*.rel"}) {
      if (cf.FindFirstFile(mask, 0, rec)) hasTables = true;
      cf.FindFileClose(rec);
    }
    cf.GetLastError();
    cf.Close();
  }
  if (hasTables) DeleteAllTables(file, key);
  TkxOSFileSystem osfs("/");
  if (!osfs.DeleteFile(file)) {
    if (osfs.GetLastError() == kxErrSharingViolation) throw ENmbEngine::Fmt(nmbErrFileInUse, {});
    throw ENmbEngine::Fmt(155, {file});
  }
}

void TNmbLocalSession::DeleteAllTables(const std::string& location, const std::string& key) {
  // Opened exclusively, so that no other session works in it meanwhile.
  TNmbCatalog& c = *catalog_;
  c.SetLocation(location);
  c.Key = key;
  c.Exclusive = true;
  c.ReadOnly = c.DeepFlush = c.SharedReadOnly = false;
  int16_t rc = OpenDb();
  c.Exclusive = false;
  if (rc < 0) throw ENmbEngine::AlreadyRecorded();
  int16_t result = 0;
  for (const std::string& name : c.GetTableNames()) {
    int16_t r = c.DeleteTable(name, key, rfmAll);
    if (r < 0 && result == 0) result = r;
  }
  CloseDb();
  if (result < 0) throw ENmbEngine::AlreadyRecorded();
}

int16_t TNmbLocalSession::DeleteDatabase(const std::string& path, const std::string& key) {
  std::string loc = Trim(path);
  RefuseRemote(loc);
  if (loc.empty() || loc[0] != '/') throw ENmbEngine::Fmt(nmbErrRelativePath, {loc});
  loc = StripTrailingSlashes(loc);
  if (!IsDirectory(loc)) {
    std::string file = kxExtractFileExt(loc).empty() ? loc + ".nmbd" : loc;
    if (!Exists(file) || !TkxCompoundFileIntf::IsCompoundFile(file)) throw ENmbEngine::Fmt(nmbErrFileNotFound, {loc});
    DeleteSingleFile(file, key);
    return 0;
  }
  TkxOSFileSystem osfs(loc);
  TkxFindFileRec rec;
  bool hasTables = false;
  for (const char* mask : {"*.nmbt", "*.dat", "*.rel"}) {
    if (osfs.FindFirstFile(mask, 0, rec)) hasTables = true;
    osfs.FindFileClose(rec);
  }
  osfs.GetLastError();
  // Tables go with their index, memo and blob files through the catalog.
  if (hasTables) DeleteAllTables(loc, key);
  std::string control = NmbControlFileName(loc);
  if (Exists(control) && !osfs.DeleteFile(control)) {
    int err = osfs.GetLastError();
    if (err == kxErrSharingViolation) throw ENmbEngine::Fmt(nmbErrFileInUse, {});
    throw ENmbEngine::Fmt(155, {control});
  }
  // The folder goes only when nothing else is left in it: never a recursive removal.
  ::rmdir(loc.c_str());
  return 0;
}

namespace {

// Copies one file between file systems; false when it cannot be read (code 2)
// or written (code 3), recorded in `err`.
bool CopyFile(TkxFileSystem& from, const std::string& src, TkxFileSystem& to, const std::string& dst,
              TNmbLastError& err) {
  TkxHandle in = from.OpenFile(src, kxOpenRead | kxShareDenyNone);
  if (!TkxFileSystem::IsValidHandle(in)) {
    from.GetLastError();
    err.SetLastError(nmbErrReadFile, {src});
    return false;
  }
  TkxHandle out = to.CreateFile(dst);
  if (!TkxFileSystem::IsValidHandle(out)) {
    from.CloseFile(in);
    to.GetLastError();
    err.SetLastError(nmbErrWriteFile, {dst});
    return false;
  }
  std::vector<uint8_t> buf(1 << 16);
  int64_t size = from.GetFileSize(in);
  bool ok = true;
  for (int64_t pos = 0; ok && pos < size;) {
    int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), size - pos);
    if (from.FileRead(in, buf.data(), n, pos) != n) {
      err.SetLastError(nmbErrReadFile, {src});
      ok = false;
    } else if (to.FileWrite(out, buf.data(), n, pos) != n) {
      err.SetLastError(nmbErrWriteFile, {dst});
      ok = false;
    }
    pos += n;
  }
  if (ok && !to.FileSync(out)) {
    err.SetLastError(nmbErrWriteFile, {dst});
    ok = false;
  }
  from.CloseFile(in);
  to.CloseFile(out);
  from.GetLastError();
  to.GetLastError();
  return ok;
}

}  // namespace

int16_t TNmbLocalSession::BackupDatabase(TNmbDatabaseType type, const std::string& backupPath) {
  TNmbCatalog& c = *catalog_;
  TNmbLastError& err = services_->LastError;
  std::string target = StripTrailingSlashes(Trim(backupPath));
  if (target.empty() || target[0] != '/') throw ENmbEngine::Fmt(nmbErrRelativePath, {target});
  if (type == dbtSingleFile && kxExtractFileExt(target).empty()) target += ".nmbd";
  if (Exists(target)) return err.SetLastError(nmbErrAlreadyExists, {target});

  // Every table of the database, read-locked and flushed while its files
  // are copied.
  std::vector<int16_t> opened;
  for (const std::string& name : c.GetTableNames()) {
    if (c.FindRltnIdx(name) != 0) continue;
    int16_t idx = c.OpenTable(name, "", 0, false, false);
    if (idx < 0) {
      for (int16_t o : opened) c.CloseRelation(o, false, true);
      return idx;
    }
    opened.push_back(idx);
  }
  std::vector<TNmbBaseTable*> tables;
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
    TNmbBaseTable* t = c.GetBaseTable(i);
    if (t && t->GetActive() && !t->Temporary()) tables.push_back(t);
  }
  std::vector<TNmbBaseTable*> locked;
  int16_t result = 0;
  for (TNmbBaseTable* t : tables) {
    int16_t r = t->WaitRead();
    if (r < 0) {
      result = r;
      break;
    }
    locked.push_back(t);
  }
  if (result == 0) {
    std::unique_ptr<TkxCompoundFileIntf> cf;
    std::unique_ptr<TkxOSFileSystem> dir;
    TkxFileSystem* out = nullptr;
    try {
      if (type == dbtSingleFile) {
        if (!MakeFolder(kxExtractFileDir(target))) throw ENmbEngine::Fmt(nmbErrWriteFile, {target});
        TkxCompoundFileIntf::NewFile(target, 8192);
        cf = std::make_unique<TkxCompoundFileIntf>();
        cf->Open(target, false, true);
        out = cf.get();
      } else {
        if (!MakeFolder(target)) throw ENmbEngine::Fmt(nmbErrWriteFile, {target});
        dir = std::make_unique<TkxOSFileSystem>(target);
        out = dir.get();
      }
      for (TNmbBaseTable* t : tables) {
        if (result < 0) break;
        if (int16_t r = t->Flush(); r < 0) {
          result = r;
          break;
        }
        for (const std::string& f : t->GetFileNames()) {
          std::string name = kxExtractFileName(f);
          if (!CopyFile(*t->FileSystem(), f, *out, type == dbtSingleFile ? "/" + name : name, err)) {
            result = -nmbErrWriteFile;
            break;
          }
        }
      }
      if (cf) cf->Close();
    } catch (const ENmbEngine& e) {
      result = err.SetLastError(e);
    } catch (const std::exception& e) {
      result = err.SetLastError(nmbErrWriteFile, {target + ": " + e.what()});
    }
  }
  for (auto it = locked.rbegin(); it != locked.rend(); ++it) (*it)->EndRead();
  for (int16_t o : opened) c.CloseRelation(o, false, true);
  return result;
}

}  // namespace nmb
