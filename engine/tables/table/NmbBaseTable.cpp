// TNmbBaseTable: life of a table (create, open, set up, close), its files
// and their names, flush and rename.
//
// Sync contract: record operations change cached pages of the data, index,
// memo and blob files only. Flush writes them to the operating system in the
// order data file, memo file, blob file, indexes; with deep flush (or every
// 1000th flush) each file's directory information is also pushed through to
// disk. A kill -9 loses what was not flushed: outside a transaction the end
// of the session's last lock on the table flushes it (SettleWrites in
// NmbBaseTableLocks.cpp), a transaction is flushed at its commit. While a
// transaction runs the records of every change (data, memo and blob files)
// are flushed right after its redo-log entry, so the redo log always
// describes what reached them (see NmbBaseTableRecords.cpp); the indexes
// reach their files at the next full flush, and recovery rebuilds them from
// the records.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "NmbBPlusDataFile.h"
#include "NmbBaseTableImpl.h"
#include "NmbHeapDataFile.h"
#include "NmbStoredSchemaConv.h"
#include "NmbText.h"
#include "kxCompoundFile.h"

namespace nmb {

TNmbTableEvaluator*& NmbTableEvaluator() {
  static TNmbTableEvaluator* evaluator = nullptr;
  return evaluator;
}

namespace {

std::string LowerExt(const std::string& path) {
  std::string e = kxExtractFileExt(path);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

std::string WithoutExt(const std::string& name) {
  std::string ext = kxExtractFileExt(name);
  return ext.empty() ? name : name.substr(0, name.size() - ext.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths.

std::string TNmbBaseTable::TImpl::Dir() const {
  std::string d = kxExtractFileDir(T.file_name_);
  if (d.empty()) return "";
  if (d.back() != '/') d += '/';
  return d;
}

std::string TNmbBaseTable::TImpl::BaseName() const { return WithoutExt(kxExtractFileName(T.file_name_)); }
std::string TNmbBaseTable::TImpl::BasePath() const { return Dir() + BaseName(); }

std::string TNmbBaseTable::TImpl::IndexPath(const std::string& name) const {
  std::string ext = kxExtractFileExt(name);
  std::string lext = LowerExt(name);
  if (lext == ".nmbf" || lext == ".ift" || lext == ".nmbi" || lext == ".ind") return BasePath() + "!" + name;
  (void)ext;
  return BasePath() + "!" + name + (T.Level() >= 6 ? ".nmbi" : ".ind");
}

std::string TNmbBaseTable::TImpl::MemoPath() const { return BasePath() + (T.Level() >= 6 ? ".nmbm" : ".mmo"); }
std::string TNmbBaseTable::TImpl::BlobPath() const { return BasePath() + (T.Level() >= 6 ? ".nmbb" : ".blb"); }
std::string TNmbBaseTable::TImpl::JournalPath() const { return BasePath() + NmbJournalExt(T.Level(), T.IsRelTable()); }

std::string TNmbBaseTable::TImpl::RedoLogPath() const { return BasePath() + NmbRedoLogExt(T.Level(), T.IsRelTable()); }

bool TNmbBaseTable::TImpl::HasMemo() const {
  return std::any_of(Stored.Columns.begin(), Stored.Columns.end(), [](auto& c) { return c.Type == nmbMemo; });
}

bool TNmbBaseTable::TImpl::HasBlob() const {
  return std::any_of(Stored.Columns.begin(), Stored.Columns.end(),
                     [](auto& c) { return c.Type == nmbBlob || c.Type == nmbWideMemo; });
}

std::unique_ptr<TNmbClientStorage> TNmbBaseTable::TImpl::NewStorage(const std::string& name) const {
  auto s = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, T.services_.SessionHdl(),
                                               T.FileSystem());
  s->SetFileName(name);
  return s;
}

// ---------------------------------------------------------------------------
// Identity.

TNmbBaseTable::TNmbBaseTable(TNmbServices& services, int16_t relIdx)
    : services_(services), rel_idx_(relIdx), impl_(std::make_unique<TImpl>(*this)) {}

TNmbBaseTable::~TNmbBaseTable() {
  write_through_.reset();
  // A listener that outlives the table object lets go of it now.
  std::vector<TNmbTableListener*> listeners = impl_->Listeners;
  for (TNmbTableListener* l : listeners) l->TableGone();
  if (GetActive()) Close();
}

std::string NmbStandardTableName(const std::string& path) {
  std::string name = kxExtractFileName(path);
  std::string ext = kxExtractFileExt(name);
  if (NmbSameText(ext, ".dat") || NmbSameText(ext, ".nmbt")) name.resize(name.size() - ext.size());
  return name;
}

std::string TNmbBaseTable::Name() const { return NmbStandardTableName(file_name_); }

void TNmbBaseTable::SetFileName(const std::string& fileName) { file_name_ = fileName; }

int TNmbBaseTable::Level() const { return schema_ ? schema_->Level() : 6; }

bool TNmbBaseTable::IsRelTable() const {
  if (Level() >= 6) {
    std::string n = kxExtractFileName(file_name_);
    for (auto& c : n) c = NmbLowerAscii(c);
    return n.find("!rel_") != std::string::npos;
  }
  return LowerExt(file_name_) == ".rel";
}

int32_t TNmbBaseTable::Capacity() const { return impl_->Stored.Capacity; }

TkxFileSystem* TNmbBaseTable::FileSystem() const {
  std::string d = kxExtractFileDir(file_name_);
  while (!d.empty() && d.back() == '/') d.pop_back();
  if (d.empty()) return services_.DataFileSystem.get();
  return services_.OSFileSystem.get();
}

bool TNmbBaseTable::GetActive() const { return impl_->Data && impl_->Data->IsOpen(); }

int32_t TNmbBaseTable::GetRecordSize() const { return impl_->Stored.RecordSize; }

// ---------------------------------------------------------------------------
// Creating.

int16_t TNmbBaseTable::CreateFiles(const std::string& fileName, std::unique_ptr<TNmbTableSchema> schema,
                                   int32_t capacity, uint8_t encryption,
                                   const std::vector<TNmbNewIndexDef>& userIndexes) {
  auto& I = *impl_;
  if (GetActive()) Close();
  if (!schema) return services_.LastError.SetLastError(nmbErrNotSupportedAtLevel, {fileName, "No columns"});
  int level = schema->Level();
  if (level >= 1 && level <= 3)
    return services_.LastError.SetLastError(nmbErrNotSupportedAtLevel, {fileName, "Level " + std::to_string(level)});
  file_name_ = fileName;
  schema_ = std::move(schema);
  I.Stored = NmbToStoredSchema(*schema_, capacity > 0 ? capacity : 10000000, kxExtractFileName(fileName));
  I.Stored.RecordSize = 0;
  for (auto& c : I.Stored.Columns) I.Stored.RecordSize = static_cast<int16_t>(I.Stored.RecordSize + c.Size);
  I.NoteDateDefaults();
  uint16_t savedRights = rights_;
  rights_ = kNmbRightsWrite | kNmbRightExclusive;
  std::vector<std::string> written;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    std::string why = NmbCheckStoredSchema(I.Stored, level);
    if (!why.empty()) throw ENmbEngine::Fmt(nmbErrNotSupportedAtLevel, {fileName, why});
    I.Bplus = NmbChooseDataFileClass(level, I.Stored) == dfcBPlus;
    if (I.Bplus)
      I.Data = std::make_unique<TNmbBPlusDataFile>(services_.LastError, FileSystem(), services_.SessionHdl(), fileName);
    else
      I.Data = std::make_unique<TNmbHeapDataFile>(services_.LastError, FileSystem(), services_.SessionHdl(), fileName);
    int32_t firstId = 1;
    I.RecIdColumn = -1;
    for (size_t i = 0; i < I.Stored.Columns.size(); ++i)
      if (I.Stored.Columns[i].Type == nmbRecordId) {
        I.RecIdColumn = static_cast<int>(i);
        if (auto* r = dynamic_cast<TNmbRecordIdColumnDef*>(&schema_->Columns.GetColumnDef(static_cast<int>(i))))
          firstId = r->StartValue;
        break;
      }
    NmbMust(I.Data->NewFile(level, encryption, I.Stored, {}, firstId));
    written.push_back(fileName);
    if (I.HasMemo()) {
      I.Memo = std::make_unique<TNmbMemoFile>(I.NewStorage(I.MemoPath()));
      I.Memo->SetVersion(static_cast<int16_t>(level));
      if (I.Memo->NewFile() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {I.MemoPath()});
      written.push_back(I.MemoPath());
    }
    if (I.HasBlob()) {
      I.Blob = std::make_unique<TNmbBlobFile>(I.NewStorage(I.BlobPath()));
      I.Blob->SetVersion(static_cast<int16_t>(level));
      I.Blob->SetBlockSize(services_.DefaultBlobBlockSize);
      if (I.Blob->NewFile() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {I.BlobPath()});
      written.push_back(I.BlobPath());
    }
    // User indexes first, then the system indexes; each file is created
    // empty (the table has no records yet).
    for (auto& u : userIndexes) {
      if (FindIndex(u.Name) >= 0) throw ENmbEngine::Fmt(kErrDuplicateIdentifier, {u.Name});
      TNmbSortDef def = u.Def ? *u.Def : I.ParseDef(u.Spec, u.Unique);
      if (u.Def) def.Unique = def.Unique || u.Unique;
      int no = I.AddIndexEntry(u.Name, tikUser);
      I.Indexes[no].Def = def;
      I.Indexes[no].DefKnown = true;
      I.CreateIndexFile(no, I.Stored.Capacity);
      written.push_back(I.Indexes[no].FileName);
    }
    I.EstablishSystemIndexes();
    for (size_t no = 0; no < I.Indexes.size(); ++no) {
      if (I.Indexes[no].IsOpen()) continue;
      I.CreateIndexFile(static_cast<int>(no), I.Stored.Capacity);
      written.push_back(I.Indexes[no].FileName);
    }
    I.WriteIndexNames();
    // A stored table's new files are synced; a temporary table's need not be.
    NmbMust(I.FlushFiles(!temporary_));
    return 0;
  });
  I.CloseFiles();
  rights_ = savedRights;
  if (rc < 0) {
    // Nothing of a failed creation stays behind; the data file removes
    // itself when its own creation fails.
    TkxFileSystem* fs = FileSystem();
    for (auto& f : written)
      if (fs && fs->FileExists(f)) fs->DeleteFile(f);
  }
  return static_cast<int16_t>(rc);
}

// ---------------------------------------------------------------------------
// Opening and closing.

void TNmbBaseTable::TImpl::OpenBlockFiles() {
  bool ro = ReadOnly();
  bool ex = Exclusive();
  if (HasMemo()) {
    Memo = std::make_unique<TNmbMemoFile>(NewStorage(MemoPath()));
    Memo->SetVersion(static_cast<int16_t>(T.Level()));
    NmbMust(Memo->Open(ro, ex) < 0 ? Err().SetLastError(nmbErrCannotOpenMemo, {MemoPath()}) : 0);
  }
  if (HasBlob()) {
    Blob = std::make_unique<TNmbBlobFile>(NewStorage(BlobPath()));
    Blob->SetVersion(static_cast<int16_t>(T.Level()));
    NmbMust(Blob->Open(ro, ex) < 0 ? Err().SetLastError(nmbErrCannotOpenBlob, {BlobPath()}) : 0);
  }
}

int16_t TNmbBaseTable::Open(bool force) {
  auto& I = *impl_;
  if (GetActive()) return 0;
  TkxFileSystem* fs = FileSystem();
  if (!fs || !fs->FileExists(file_name_)) return services_.LastError.SetLastError(nmbErrFileNotFound, {file_name_});
  // Another process may be writing the table while this one opens it: its
  // header, its size and its record count can then be read from different
  // moments (the header lies in one tile that a flush rewrites, the size
  // comes first). A header that does not fit is read again after a pause;
  // only one that stays wrong is reported as corrupt.
  constexpr int kOpenAttempts = 40;
  int32_t rc = 0;
  for (int attempt = 1;; ++attempt) {
    rc = OpenOnce();
    if (rc >= 0 || attempt == kOpenAttempts || I.Exclusive() || services_.LastError.Get().Code != nmbErrHeaderCorrupt)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + attempt % 5));
  }
  (void)force;
  return static_cast<int16_t>(rc);
}

int16_t TNmbBaseTable::OpenOnce() {
  auto& I = *impl_;
  TkxFileSystem* fs = FileSystem();
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    // The data file class is told by page 0.
    uint32_t magic = 0;
    TkxHandle h = fs->OpenFile(file_name_, kxOpenRead | kxShareDenyNone);
    if (h < 0) {
      int e = fs->GetLastError();
      if (e == kxErrAccessDenied) throw ENmbEngine::Fmt(kErrNoWriteAccess, {file_name_});
      throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    }
    uint8_t b[4] = {0, 0, 0, 0};
    int64_t n = fs->FileRead(h, b, 4, 0);
    fs->CloseFile(h);
    if (n == 4) magic = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    I.Bplus = magic == 20012002u;
    if (I.Bplus)
      I.Data = std::make_unique<TNmbBPlusDataFile>(services_.LastError, fs, services_.SessionHdl(), file_name_);
    else
      I.Data = std::make_unique<TNmbHeapDataFile>(services_.LastError, fs, services_.SessionHdl(), file_name_);
    TNmbStoredSchema stored;
    int16_t orc = I.Data->Open(I.ReadOnly(), I.Exclusive(), "", stored);
    if (orc < 0) {
      if (services_.LastError.Get().Code == nmbErrCannotOpenFile && !I.ReadOnly())
        throw ENmbEngine::Fmt(kErrNoWriteAccess, {file_name_});
      NmbMust(orc);
    }
    I.Stored = stored;
    I.NoteDateDefaults();
    auto schema = std::make_unique<TNmbTableSchema>(I.Data->Level(), stored.Collation);
    NmbMust(NmbFromStoredSchema(services_.LastError, stored, *schema));
    schema_ = std::move(schema);
    I.RecIdColumn = -1;
    for (size_t i = 0; i < stored.Columns.size(); ++i)
      if (stored.Columns[i].Type == nmbRecordId) {
        I.RecIdColumn = static_cast<int>(i);
        break;
      }
    I.OpenBlockFiles();
    // The lock file, unless this session has the table alone.
    if (!I.Exclusive() && (rights_ & kNmbRightSharedReadOnly) == 0) {
      I.LogInLockFile();
      // The change count taken at login covers only what is read after it.
      I.Invalidate();
    }
    I.Indexes.clear();
    I.Fks.clear();
    I.SetupDone = false;
    I.FlushCounter = 0;
    I.WriteError = 0;
    damaged_ = false;
    return 0;
  });
  if (rc < 0) {
    I.CloseFiles();
    return static_cast<int16_t>(rc);
  }
  return 0;
}

int16_t TNmbBaseTable::Setup(bool force) {
  auto& I = *impl_;
  if (!GetActive()) return services_.LastError.SetLastError(nmbErrFileNotFound, {file_name_});
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    // Registered indexes from the header.
    for (auto& n : I.Data->IndexNames())
      if (FindIndex(n) < 0) I.AddIndexEntry(n, NmbStartsWithText(n, "sys_") ? tikAdl : tikUser);
    for (size_t no = 0; no < I.Indexes.size(); ++no) {
      if (I.Indexes[no].Kind != tikUser) continue;
      try {
        I.OpenIndex(static_cast<int>(no));
      } catch (const ENmbEngine& e) {
        if (e.Code() != kNmbErrAlreadyRecorded) services_.LastError.SetLastError(e);
      }
    }
    size_t before = I.Indexes.size();
    I.EstablishSystemIndexes();
    for (size_t no = 0; no < I.Indexes.size(); ++no) {
      if (I.Indexes[no].Kind == tikUser || I.Indexes[no].IsOpen()) continue;
      try {
        I.OpenIndex(static_cast<int>(no));
      } catch (const ENmbEngine&) {
        if (force && static_cast<int>(no) == I.IdIndexNo && I.RecIdIndexNo >= 0 && I.Indexes[I.RecIdIndexNo].IsOpen()) {
          I.IdIndexNo = I.RecIdIndexNo;
          continue;
        }
        throw;
      }
    }
    if (I.Indexes.size() != before && !I.ReadOnly()) {
      TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
      I.WriteIndexNames();
    }
    I.Fks.assign(static_cast<size_t>(schema_->ForeignKeys.Count()), {});
    if (!force) I.EstablishForeignKeys();
    I.SetupDone = true;
    return 0;
  });
  if (rc < 0) return static_cast<int16_t>(rc);
  // A transaction a dead session left behind is rolled back before the
  // table is used.
  if (!I.ReadOnly()) {
    I.RecoveryCheck = true;
    I.MaybeRecover();
  }
  return 0;
}

void TNmbBaseTable::TImpl::CloseFiles() {
  // A journal still here (an undo that failed) stays on disk for recovery;
  // it lets go of the storages before they close.
  if (Journal) Journal->Close();
  Journal.reset();
  RefuseChanges = false;
  for (auto& ix : Indexes) {
    if (ix.File) ix.File->Close();
    ix.File.reset();
    ix.Storage.reset();
  }
  Indexes.clear();
  if (Memo) Memo->Close();
  Memo.reset();
  if (Blob) Blob->Close();
  Blob.reset();
  if (Data) Data->Close();
  Data.reset();
  RecIdIndexNo = IdIndexNo = -1;
  SetupDone = false;
}

int16_t TNmbBaseTable::Close() { return CloseImpl(nullptr); }

int16_t TNmbBaseTable::CloseAndDeleteFiles(std::vector<std::string>& failed) { return CloseImpl(&failed); }

int16_t TNmbBaseTable::CloseImpl(std::vector<std::string>* deleteFailures) {
  auto& I = *impl_;
  if (!GetActive()) return 0;
  int16_t result = 0;
  {
    std::lock_guard g(I.LockMu);
    // A transaction still open at close is taken back.
    if (redo_) {
      std::unique_ptr<TNmbRedoLog> log = std::move(redo_);
      I.RollingBack = true;
      int32_t urc = NmbGuarded(services_.LastError, [&]() -> int32_t {
        I.UndoFromLog(*log);
        NmbMust(Flush());
        return 0;
      });
      I.RollingBack = false;
      if (urc < 0) {
        // Kept for recovery; the journal keeps what the flush below
        // overwrites and stays when the files close.
        log->Close();
        I.RefuseChanges = true;
        result = static_cast<int16_t>(urc);
      } else {
        int16_t erc = I.EndTransactionFiles(std::move(log));
        if (erc < 0) result = erc;
      }
    }
    if (!I.ReadOnly()) {
      int16_t frc = Flush();
      if (frc < 0) result = frc;
      if (I.WriteError && result == 0) result = services_.LastError.SetLastError(I.WriteError, {file_name_});
    }
    if (deleteFailures) {
      // The files go while this session still holds the table's lock file,
      // so no other session opens the table half deleted.
      std::vector<std::string> files = GetFileNames();
      I.CloseFiles();
      TkxFileSystem* fs = FileSystem();
      for (const std::string& f : files) {
        if (!fs || !fs->FileExists(f)) continue;
        if (!fs->DeleteFile(f)) deleteFailures->push_back(f);
        fs->GetLastError();
      }
    }
    if (I.Lock) {
      try {
        if (I.Lock->HoldsExclusive()) I.Lock->UnlockExclusive();
        if (I.Lock->TableLock() != tltNone) I.Lock->UnlockTable(I.Lock->TableLock(), tltNone);
        I.Lock->LogOut();
      } catch (const ENmbEngine&) {
      }
      I.Lock.reset();
    }
    I.ReadCount = 0;
    I.UpgradeCount = 0;
    I.WriteCount = 0;
    I.ExclusiveCount = I.EditCount = 0;
    I.Physical = tltNone;
  }
  std::vector<std::string> files = GetFileNames();
  I.CloseFiles();
  if (temporary_) {
    TkxFileSystem* fs = FileSystem();
    for (auto& f : files)
      if (fs) fs->DeleteFile(f);
  }
  return result;
}

std::vector<std::string> TNmbBaseTable::GetFileNames() const {
  auto& I = *impl_;
  std::vector<std::string> out{file_name_};
  for (auto& ix : I.Indexes) out.push_back(ix.FileName);
  if (I.HasMemo()) out.push_back(I.MemoPath());
  if (I.HasBlob()) out.push_back(I.BlobPath());
  return out;
}

// ---------------------------------------------------------------------------
// Flush and rename.

// The data file goes last, its header tile last of all: a record becomes
// visible on disk only after its memo and blob values and its index keys.
int16_t TNmbBaseTable::TImpl::FlushFiles(bool deep, bool indexes) {
  if (!Data) return 0;
  int32_t rc = NmbGuarded(Err(), [&]() -> int32_t {
    if (Memo && Memo->IsOpen() && Memo->Flush() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {MemoPath()});
    if (Blob && Blob->IsOpen() && Blob->Flush() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {BlobPath()});
    for (auto& ix : Indexes) {
      if (!ix.IsOpen() || !indexes) continue;
      try {
        ix.File->Flush();
      } catch (const ENmbEngine&) {
        throw ENmbEngine::Fmt(nmbErrWriteFile, {ix.FileName});
      }
    }
    if (Data->Flush() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {T.file_name_});
    // No record on disk names the values replaced or deleted before now.
    if (Memo && Memo->IsOpen() && Memo->ReleaseFreed() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {MemoPath()});
    if (Blob && Blob->IsOpen() && Blob->ReleaseFreed() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {BlobPath()});
    if (deep) {
      if (Memo && Memo->IsOpen() && Memo->UpdateDir() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {MemoPath()});
      if (Blob && Blob->IsOpen() && Blob->UpdateDir() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {BlobPath()});
      for (auto& ix : Indexes)
        if (ix.IsOpen() && indexes) ix.File->UpdateDir();
      NmbMust(Data->UpdateDir());
    }
    return 0;
  });
  // Kept for the next write lock; the failure is the result.
  if (rc < 0) WriteError = nmbErrWriteFile;
  return static_cast<int16_t>(rc);
}

namespace {

// The journal's numbers for a table's record files.
enum : int { kJournalData = 0, kJournalMemo = 1, kJournalBlob = 2 };
constexpr int kJournalRoles[] = {kJournalData, kJournalMemo, kJournalBlob};

}  // namespace

std::unique_ptr<TNmbJournal> TNmbBaseTable::TImpl::NewJournal() const {
  return std::make_unique<TNmbJournal>(T.FileSystem(), BasePath(), T.Level(), T.IsRelTable(),
                                       (T.rights_ & kNmbRightDeepFlush) != 0);
}

TNmbClientStorage* TNmbBaseTable::TImpl::JournalFile(int role) const {
  switch (role) {
    case kJournalData:
      return Data && Data->IsOpen() ? Data->Storage() : nullptr;
    case kJournalMemo:
      return Memo && Memo->IsOpen() ? Memo->Storage() : nullptr;
    case kJournalBlob:
      return Blob && Blob->IsOpen() ? Blob->Storage() : nullptr;
    default:
      return nullptr;
  }
}

void TNmbBaseTable::TImpl::StartJournal() {
  // The journal keeps the files as they are on disk: what the cache holds
  // from before the transaction goes out first.
  NmbMust(FlushFiles((T.rights_ & kNmbRightDeepFlush) != 0, false));
  std::unique_ptr<TNmbJournal> j = NewJournal();
  if (int rc = j->NewFile(); rc < 0) throw ENmbEngine::Fmt(-rc, {j->FileName()});
  try {
    if (T.services_.TransactionId != 0) j->SetTransaction(T.services_.TransactionId, T.services_.CommitRecordPath);
    for (int role : kJournalRoles)
      if (TNmbClientStorage* s = JournalFile(role)) j->Attach(role, *s);
  } catch (...) {
    j->Erase();  // a journal left behind would later be put back
    throw;
  }
  Journal = std::move(j);
}

void TNmbBaseTable::TImpl::SpillIfLarge() {
  constexpr int kChangesPerCheck = 64;
  if (!Journal || !T.redo_ || RollingBack || ++ChangesSinceSpillCheck < kChangesPerCheck) return;
  ChangesSinceSpillCheck = 0;
  int64_t bytes = 0;
  for (int role : kJournalRoles)
    if (TNmbClientStorage* s = JournalFile(role)) bytes += s->ModifiedBytes();
  for (auto& ix : Indexes)
    if (ix.IsOpen() && ix.Storage) bytes += ix.Storage->ModifiedBytes();
  // A failure is kept as the write error, like that of any flush a change
  // triggers.
  if (bytes > TNmbPageManager::Instance().CacheLimit()) T.Flush();
}

int16_t TNmbBaseTable::TImpl::EndTransactionFiles(std::unique_ptr<TNmbRedoLog> log) {
  int rc = 0;
  std::string failed;
  if (log && (rc = log->Erase()) < 0) failed = log->FileName();
  if (Journal) {
    int jrc = Journal->Erase();
    if (jrc < 0 && rc == 0) {
      rc = jrc;
      failed = Journal->FileName();
    }
  }
  Journal.reset();
  if (rc < 0) {
    // A log or journal that stays would undo this transaction at the next
    // open, and with it any change made after it: the table takes no more
    // changes until then.
    RefuseChanges = true;
    return static_cast<int16_t>(Err().SetLastError(-rc, {failed}));
  }
  // With deep flush the deletions go to the device too: a journal that came
  // back after a power loss would undo the committed transaction.
  if ((T.rights_ & kNmbRightDeepFlush) != 0 && Data && Data->UpdateDir() < 0) return -nmbErrWriteFile;
  return 0;
}

std::string TNmbBaseTable::JournalFileName() const {
  return impl_->Journal ? impl_->Journal->FileName() : std::string();
}

int16_t TNmbBaseTable::Flush() {
  auto& I = *impl_;
  if (!GetActive() || I.ReadOnly()) return 0;
  std::lock_guard g(I.LockMu);
  bool deep = (rights_ & kNmbRightDeepFlush) != 0 || I.FlushCounter >= 1000;
  int16_t rc = I.FlushFiles(deep);
  if (rc < 0) return rc;
  if (deep)
    I.FlushCounter = 0;
  else
    ++I.FlushCounter;
  I.WriteError = 0;
  I.Unsettled.store(false, std::memory_order_relaxed);
  // Every file agrees now: the mark of changes in flight goes, unless a
  // write lock is still held and more changes may follow under it.
  if (I.InFlight && I.WriteCount == 0) {
    I.InFlight->Erase();
    I.InFlight.reset();
  }
  return 0;
}

int16_t TNmbBaseTable::Rename(const std::string& newName) {
  auto& I = *impl_;
  TkxFileSystem* fs = FileSystem();
  if (!fs) return services_.LastError.SetLastError(nmbErrFileNotFound, {file_name_});
  bool wasOpen = GetActive();
  std::vector<std::string> oldNames = GetFileNames();
  std::vector<std::string> indexNames;
  for (auto& ix : I.Indexes) indexNames.push_back(ix.Name);
  if (wasOpen) {
    int16_t rc = Close();
    if (rc < 0) return rc;
  }
  std::string oldFile = file_name_;
  std::string ext = kxExtractFileExt(oldFile);
  std::string target = newName;
  if (kxExtractFileDir(target).empty() && !I.Dir().empty()) target = I.Dir() + target;
  if (kxExtractFileExt(target).empty()) target += ext;
  file_name_ = target;
  std::vector<std::string> newNames{target};
  for (auto& n : indexNames) newNames.push_back(I.IndexPath(n));
  if (I.HasMemo()) newNames.push_back(I.MemoPath());
  if (I.HasBlob()) newNames.push_back(I.BlobPath());
  for (size_t i = 0; i < oldNames.size() && i < newNames.size(); ++i) {
    if (!fs->FileExists(oldNames[i])) continue;
    if (!fs->RenameFile(oldNames[i], newNames[i])) {
      // Put back what was renamed already.
      for (size_t j = 0; j < i; ++j) fs->RenameFile(newNames[j], oldNames[j]);
      file_name_ = oldFile;
      return services_.LastError.SetLastError(nmbErrWriteFile, {oldNames[i]});
    }
  }
  if (wasOpen) {
    int16_t rc = Open(false);
    if (rc == 0) rc = Setup(false);
    return rc;
  }
  return 0;
}

}  // namespace nmb
