// The process-wide page manager: storages, their tile cache, client
// storages and page sites (see NmbPageMan.h for the invariants).
//
// Sync contract:
//  - Page writes change cached tiles only. Flush writes every modified tile
//    of the storage with the file system's positioned writes (ascending,
//    tile 0 last) after setting the file's size; when Flush returns every
//    tile it found modified has been handed to the file system, or it threw
//    and the tiles not written stay modified. A storage opened read-only
//    never holds modified tiles: writes through a read-only client are
//    refused, and a second, read-write open reopens the file read-write.
//  - On the host system the written tiles are with the operating system
//    when Flush returns (a kill -9 keeps them); on a compound file they are
//    in its tile cache and reach the operating system at its next commit.
//  - UpdateDir is the only sync: on the host system it fdatasyncs the file
//    and syncs its directory; on a compound file it commits the compound
//    file and fdatasyncs the host file. After UpdateDir returns, a power
//    loss keeps what Flush wrote before it.
#include "NmbPageMan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "NmbError.h"
#include "kxCompoundFile.h"

namespace nmb {

TNmbPageManager& TNmbPageManager::Instance() {
  static TNmbPageManager* pm = new TNmbPageManager();  // lives until the process ends
  return *pm;
}

std::shared_ptr<TkxFileSystem> TNmbPageManager::AddFileSystem(const std::string& name,
                                                              std::shared_ptr<TkxFileSystem> fs) {
  std::lock_guard lock(mu_);
  for (TNmbFileSystemEntry& e : file_systems_)
    if (e.Name == name) return e.FileSystem;
  file_systems_.push_back(TNmbFileSystemEntry{name, fs, 0});
  return fs;
}

std::shared_ptr<TkxFileSystem> TNmbPageManager::GetFileSystem(const std::string& name) {
  std::lock_guard lock(mu_);
  for (TNmbFileSystemEntry& e : file_systems_) {
    if (e.Name == name) {
      ++e.RefCount;
      return e.FileSystem;
    }
  }
  return nullptr;
}

void TNmbPageManager::ReleaseFileSystem(const TkxFileSystem* fs) {
  std::shared_ptr<TkxFileSystem> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = file_systems_.begin(); it != file_systems_.end(); ++it) {
      if (it->FileSystem.get() != fs) continue;
      if (--it->RefCount <= 0) {
        closing = it->FileSystem;
        file_systems_.erase(it);
      }
      break;
    }
    if (!closing) {
      bool known = false;
      for (const TNmbFileSystemEntry& e : file_systems_) known = known || e.FileSystem.get() == fs;
      if (!known)
        throw ENmbEngine(nmbErrException,
                         NmbFormat("%s: File system \"%s\" not fond",
                                   {"Releasing file system", fs ? fs->BaseDirectory() : std::string()}));
    }
  }
  if (closing) closing->Close();
}

int TNmbPageManager::FileSystemRefCount(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const TNmbFileSystemEntry& e : file_systems_)
    if (e.Name == name) return e.RefCount;
  return -1;
}

void TNmbPageManager::RegisterClient(int16_t, int64_t cacheSizeKB) {
  std::lock_guard lock(mu_);
  cache_limit_ += cacheSizeKB * 1024;
  if (cache_limit_ < 0) cache_limit_ = 0;
}

void TNmbPageManager::UnregisterClient(int16_t, int64_t cacheSizeKB) {
  std::lock_guard lock(mu_);
  cache_limit_ -= cacheSizeKB * 1024;
  if (cache_limit_ < 0) cache_limit_ = 0;
  TrimLocked();
}

int64_t TNmbPageManager::CacheLimit() const {
  std::lock_guard lock(mu_);
  return cache_limit_;
}

// ---- storages ------------------------------------------------------------------

static_assert(std::endian::native == std::endian::little, "pages are read and written little-endian");

namespace {

std::string Q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

int64_t TNmbPageManager::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache_size_;
}

int TNmbPageManager::StorageCount() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : storages_) n += s != nullptr;
  return n;
}

TNmbPageManager::TNmbStorage& TNmbPageManager::Storage(int hdl) {
  if (hdl < 1 || hdl > static_cast<int>(storages_.size()) || !storages_[static_cast<size_t>(hdl - 1)])
    throw ENmbPageManager("Accessing storage", "Storage handle " + std::to_string(hdl) + " is invalid");
  return *storages_[static_cast<size_t>(hdl - 1)];
}

int TNmbPageManager::OpenStorageLocked(TkxFileSystem* fs, const std::string& name, std::shared_ptr<TNmbCipher> cipher,
                                       bool readOnly, bool exclusive, bool create) {
  std::string id = kxFileIdentity(*fs, name);
  for (size_t i = 0; i < storages_.size(); ++i) {
    TNmbStorage* s = storages_[i].get();
    if (!s || s->Fs != fs || id.empty() || s->Identity != id) continue;
    if (create || exclusive || s->Exclusive)
      throw ENmbPageManager("Cannot open storage " + Q(name), "May not be opened twice if one is exclusive");
    if (bool(cipher) != bool(s->Cipher) || (cipher && !cipher->SameAs(*s->Cipher)))
      throw ENmbPageManager("Cannot open storage " + Q(name), "Wrong encryption");
    if (s->ReadOnly && !readOnly) {
      // Opened read-only so far: the file is reopened read-write for every
      // client. The read-only clients stay read-only through their own flag.
      TkxHandle h = fs->OpenFile(name, kxOpenReadWrite | kxShareDenyNone);
      if (h < 0)
        throw ENmbPageManager("Cannot open storage " + Q(name), TkxFileSystem::GetErrorMessage(fs->GetLastError()));
      fs->CloseFile(s->Handle);
      s->Handle = h;
      s->ReadOnly = false;
    }
    ++s->RefCount;
    return static_cast<int>(i + 1);
  }
  auto s = std::make_unique<TNmbStorage>();
  s->Fs = fs;
  s->FileName = name;
  s->Cipher = std::move(cipher);
  s->ReadOnly = readOnly;
  s->Exclusive = exclusive;
  s->RefCount = 1;
  if (create) {
    s->Handle = fs->CreateFile(name);
    if (s->Handle < 0)
      throw ENmbPageManager("Cannot create storage " + name, "Error " + std::to_string(fs->GetLastError()));
  } else {
    if (!fs->FileExists(name)) throw ENmbStorageNotFound("Opening storage", "Storage " + Q(name) + " not found");
    int mode = (readOnly ? kxOpenRead : kxOpenReadWrite) | (exclusive ? kxShareExclusive : kxShareDenyNone);
    s->Handle = fs->OpenFile(name, mode);
    if (s->Handle < 0)
      throw ENmbPageManager("Cannot open storage " + Q(name), TkxFileSystem::GetErrorMessage(fs->GetLastError()));
  }
  s->Identity = kxFileIdentity(*fs, name);
  int64_t size = fs->GetFileSize(s->Handle);
  s->TileCount = size < 0 ? 0 : (size + kNmbTileSize - 1) / kNmbTileSize;
  s->Buckets.resize(static_cast<size_t>(std::max<int64_t>(64, s->TileCount.load() / 10)));
  for (size_t i = 0; i < storages_.size(); ++i)
    if (!storages_[i]) {
      storages_[i] = std::move(s);
      return static_cast<int>(i + 1);
    }
  storages_.push_back(std::move(s));
  return static_cast<int>(storages_.size());
}

void TNmbPageManager::CloseStorageLocked(int hdl) {
  TNmbStorage& s = Storage(hdl);
  if (--s.RefCount > 0) return;
  // The last close gives every tile back, modified ones included. A tile a
  // page site still holds is detached instead: it stays alive until the
  // site lets go, and every further access through it fails cleanly.
  for (auto& bucket : s.Buckets)
    for (auto& p : bucket) {
      if (p->LockCount > 0) {
        p->StorageHdl = 0;
        p->Mark = -1;
        orphans_.push_back(std::move(p));
      } else {
        pools_[p->Size / kNmbTileSize].push_back(std::move(p->Buf));
      }
    }
  s.Fs->CloseFile(s.Handle);
  storages_[static_cast<size_t>(hdl - 1)].reset();
}

TNmbTileBuffer TNmbPageManager::TakeBufferLocked(int size) {
  auto& pool = pools_[size / kNmbTileSize];
  if (!pool.empty()) {
    TNmbTileBuffer b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  TNmbTileBuffer b = NmbTakeTileBuffer(static_cast<size_t>(size));
  cache_size_ += size;
  return b;
}

void TNmbPageManager::TrimPoolsLocked() {
  while (cache_size_ >= cache_limit_ * 7 / 10) {
    int largest = -1;
    int64_t bytes = 0;
    for (auto& [cls, pool] : pools_)
      if (!pool.empty() && static_cast<int64_t>(pool.size()) * cls > bytes) {
        bytes = static_cast<int64_t>(pool.size()) * cls;
        largest = cls;
      }
    if (largest < 0) return;
    auto& pool = pools_[largest];
    size_t drop = (pool.size() + 1) / 2;  // the newer half
    for (size_t i = 0; i < drop; ++i) {
      pool.pop_back();
      cache_size_ -= int64_t(largest) * kNmbTileSize;
    }
  }
}

void TNmbPageManager::TrimLocked() {
  if (cache_size_ < cache_limit_) return;
  TrimPoolsLocked();
  if (cache_size_ < cache_limit_ || !may_evict_) return;
  // Move every clean, unlocked tile to the pools and trim again.
  for (auto& sp : storages_) {
    if (!sp) continue;
    for (auto& bucket : sp->Buckets) {
      for (auto it = bucket.begin(); it != bucket.end();) {
        TNmbStoragePage& p = **it;
        if (p.LockCount == 0 && p.Mark.load() <= 0) {
          pools_[p.Size / kNmbTileSize].push_back(std::move(p.Buf));
          it = bucket.erase(it);
          --sp->Cached;
        } else {
          ++it;
        }
      }
    }
  }
  may_evict_ = false;
  TrimPoolsLocked();
}

void TNmbPageManager::ReadUnitLocked(TNmbStorage& s, TNmbStoragePage& p, const char* action) {
  int64_t n = s.Fs->FileRead(s.Handle, p.Buf.get(), p.Size, p.Tile * kNmbTileSize);
  if (n < 0) {
    s.Fs->GetLastError();
    throw ENmbPageManager(action, "Cannot read tile from storage");
  }
  std::memset(p.Buf.get() + n, 0, static_cast<size_t>(p.Size - n));  // past the end of the file
  if (s.Cipher)
    for (int off = 0; off < p.Size; off += kNmbTileSize) s.Cipher->DecryptBlock(p.Buf.get() + off, kNmbTileSize);
  p.Stamp = TakeStampBlock();
  p.Dirty = 0;
  p.Mark = 0;
}

void TNmbStoragePage::Touch(int64_t from, int64_t to) {
  if (to <= from) return;
  if (Size != kNmbTileSize) {
    Dirty.store(kNmbAllSectors, std::memory_order_relaxed);
    return;
  }
  const int lo = static_cast<int>(from / kNmbSectorSize), hi = static_cast<int>((to - 1) / kNmbSectorSize);
  const uint32_t bits = (hi >= 31 ? kNmbAllSectors : (uint32_t{1} << (hi + 1)) - 1) & ~((uint32_t{1} << lo) - 1);
  // Most writes land in sectors already marked: a plain load spares them
  // the locked instruction.
  if ((Dirty.load(std::memory_order_relaxed) & bits) != bits) Dirty.fetch_or(bits, std::memory_order_relaxed);
}

TNmbStoragePage* TNmbPageManager::AcquireLocked(int hdl, int64_t tile, int tiles, bool init) {
  TNmbStorage& s = Storage(hdl);
  int size = tiles * kNmbTileSize;
  auto& bucket = s.Buckets[static_cast<size_t>(tile % static_cast<int64_t>(s.Buckets.size()))];
  for (auto& p : bucket) {
    if (p->Tile != tile || p->Size != size) continue;
    if (p->Mark.load() == -1) ReadUnitLocked(s, *p, "Reloading tile");
    ++p->LockCount;
    return p.get();
  }
  TrimLocked();
  auto page = std::make_unique<TNmbStoragePage>();
  page->StorageHdl = hdl;
  page->Tile = tile;
  page->Size = size;
  page->Buf = TakeBufferLocked(size);
  if (init && tile >= s.TileCount) {
    std::memset(page->Buf.get(), 0, static_cast<size_t>(size));
    page->Stamp = TakeStampBlock();
    page->Dirty = kNmbAllSectors;
  } else {
    try {
      ReadUnitLocked(s, *page, "Loading tile");
    } catch (...) {
      pools_[size / kNmbTileSize].push_back(std::move(page->Buf));
      throw;
    }
  }
  if (init && tile + tiles > s.TileCount) {
    s.TileCount = tile + tiles;
    s.SizeSet = true;
  }
  page->LockCount = 1;
  bucket.push_back(std::move(page));
  TNmbStoragePage* result = bucket.back().get();
  if (++s.Cached > 2 * s.Buckets.size()) GrowBucketsLocked(s);
  return result;
}

void TNmbPageManager::GrowBucketsLocked(TNmbStorage& s) {
  std::vector<std::vector<std::unique_ptr<TNmbStoragePage>>> grown(s.Buckets.size() * 2);
  for (auto& bucket : s.Buckets)
    for (auto& p : bucket)
      grown[static_cast<size_t>(p->Tile % static_cast<int64_t>(grown.size()))].push_back(std::move(p));
  s.Buckets.swap(grown);
}

void TNmbPageManager::FreePageLocked(TNmbStorage& s, TNmbStoragePage* p) {
  auto& mod = s.Modified;
  mod.erase(std::remove(mod.begin(), mod.end(), p), mod.end());
  auto& bucket = s.Buckets[static_cast<size_t>(p->Tile % static_cast<int64_t>(s.Buckets.size()))];
  for (auto it = bucket.begin(); it != bucket.end(); ++it)
    if (it->get() == p) {
      pools_[p->Size / kNmbTileSize].push_back(std::move(p->Buf));
      bucket.erase(it);
      --s.Cached;
      return;
    }
}

void TNmbPageManager::ReleaseLocked(TNmbStoragePage* p) {
  if (--p->LockCount > 0) return;
  if (p->Mark.load() == 0) may_evict_ = true;
  if (p->StorageHdl == 0) {
    // A tile of a storage closed while a site held it.
    for (auto it = orphans_.begin(); it != orphans_.end(); ++it)
      if (it->get() == p) {
        pools_[p->Size / kNmbTileSize].push_back(std::move(p->Buf));
        orphans_.erase(it);
        return;
      }
    return;
  }
  if (p->Mark.load() != -1) return;
  FreePageLocked(Storage(p->StorageHdl), p);  // invalid and no longer used
}

void TNmbPageManager::GiveUpLocked(TNmbStorage& s, bool modifiedOnly, int64_t fromTile) {
  std::vector<TNmbStoragePage*> victims;
  for (auto& bucket : s.Buckets)
    for (auto& p : bucket)
      if (p->Tile >= fromTile && (!modifiedOnly || p->Mark.load() > 0)) victims.push_back(p.get());
  for (TNmbStoragePage* p : victims) {
    if (p->LockCount > 0) {
      p->Mark = -1;  // re-read on next use
      auto& mod = s.Modified;
      mod.erase(std::remove(mod.begin(), mod.end(), p), mod.end());
    } else {
      FreePageLocked(s, p);
    }
  }
}

void TNmbPageManager::RecountTilesLocked(TNmbStorage& s) {
  s.SizeSet = false;
  int64_t size = s.Fs->GetFileSize(s.Handle);
  s.TileCount = size < 0 ? 0 : (size + kNmbTileSize - 1) / kNmbTileSize;
}

void TNmbPageManager::FlushLocked(int hdl) {
  TNmbStorage& s = Storage(hdl);
  if (s.ReadOnly) {
    // Nothing can have been modified; if something was, it must not be
    // reported as flushed.
    for (const TNmbStoragePage* p : s.Modified)
      if (p->Mark.load() > 0) throw ENmbPageManager("Saving tile", "Storage " + Q(s.FileName) + " is open read-only");
    return;
  }
  // Ascending tile order with tile 0 (the file's header) last.
  std::vector<TNmbStoragePage*> pages = s.Modified;
  std::sort(pages.begin(), pages.end(), [](const TNmbStoragePage* a, const TNmbStoragePage* b) {
    if ((a->Tile == 0) != (b->Tile == 0)) return b->Tile == 0;
    return a->Tile < b->Tile;
  });
  // The file's size, only when this process changed the tile count: what
  // it did not change may be another writer's.
  if (pages.empty() && !s.SizeSet) return;
  const int64_t target = s.TileCount * kNmbTileSize;
  int64_t size = -1;
  const bool sizeChanges = s.SizeSet;
  if (sizeChanges) size = s.Fs->GetFileSize(s.Handle);
  if (s.Keeper) {
    std::vector<int64_t> tiles;
    for (const TNmbStoragePage* p : pages)
      if (p->Mark.load() > 0)
        for (int64_t t = p->Tile; t < p->Tile + p->Size / kNmbTileSize; ++t) tiles.push_back(t);
    for (int64_t t = s.TileCount; t * kNmbTileSize < size; ++t) tiles.push_back(t);  // cut away
    if (!tiles.empty()) s.Keeper->KeepTiles(hdl, *s.Fs, s.Handle, tiles);
  }
  if (sizeChanges) {
    if (size > target) {
      if (!s.Fs->SetFileSize(s.Handle, target))
        throw ENmbPageManager("Saving tile", "Cannot set the size of storage " + Q(s.FileName));
    } else if (size < target && !s.Fs->SetFileSize(s.Handle, target)) {
      s.Fs->GetLastError();  // a file system that only shrinks grows by writing
      uint8_t zero = 0;
      if (s.Fs->FileWrite(s.Handle, &zero, 1, target - 1) != 1)
        throw ENmbPageManager("Saving tile", "Cannot write tile to storage");
    }
  }
  // Adjacent tiles go out in one gathered write: a run continues while the
  // last tile is written to its end and the next one from its start.
  std::vector<uint8_t> enc;
  std::vector<TkxFileSystem::TkxPiece> run;
  std::vector<TNmbStoragePage*> runPages;
  int64_t runAt = 0, runEnd = -1;
  auto writeRun = [&] {
    if (run.empty()) return;
    int64_t count = 0;
    for (const auto& piece : run) count += piece.Count;
    if (s.Fs->FileWriteGather(s.Handle, run, runAt) != count) {
      s.Fs->GetLastError();
      // Tiles not yet written stay modified (and the size to be set), so
      // that a later flush can retry.
      s.Modified.erase(std::remove_if(s.Modified.begin(), s.Modified.end(),
                                      [](const TNmbStoragePage* q) { return q->Mark.load() <= 0; }),
                       s.Modified.end());
      throw ENmbPageManager("Saving tile", "Cannot write tile to storage");
    }
    for (TNmbStoragePage* q : runPages) {
      q->Dirty = 0;
      q->Mark = 0;
    }
    run.clear();
    runPages.clear();
    runEnd = -1;
  };
  for (TNmbStoragePage* p : pages) {
    if (p->Mark.load() <= 0) continue;
    const uint8_t* data = p->Buf.get();
    // Only the span of the written sectors of a plain one-tile unit; the
    // rest of the tile already lies in the file as it is in the buffer.
    int from = 0, count = p->Size;
    const uint32_t dirty = p->Dirty.load(std::memory_order_relaxed);
    if (!s.Cipher && p->Size == kNmbTileSize && dirty != 0 && dirty != kNmbAllSectors) {
      const int lo = std::countr_zero(dirty), hi = 31 - std::countl_zero(dirty);
      from = lo * kNmbSectorSize;
      count = (hi - lo + 1) * kNmbSectorSize;
    }
    if (s.Cipher) {
      // Encrypt a copy: other sites may read the tile without the lock.
      // Each goes out alone, since the copy is made again for the next.
      writeRun();
      enc.assign(p->Buf.get(), p->Buf.get() + p->Size);
      for (int off = 0; off < p->Size; off += kNmbTileSize) s.Cipher->EncryptBlock(enc.data() + off, kNmbTileSize);
      data = enc.data();
    }
    const int64_t at = p->Tile * kNmbTileSize + from;
    if (at != runEnd) writeRun();
    if (run.empty()) runAt = at;
    run.push_back({data + from, count});
    runPages.push_back(p);
    runEnd = from + count == p->Size ? at + count : -1;
    if (s.Cipher) writeRun();
  }
  writeRun();
  s.SizeSet = false;
  s.Modified.clear();
  may_evict_ = true;
}

void TNmbPageManager::UpdateStorageDir(int storageHdl) {
  TkxFileSystem* fs;
  TkxHandle h;
  int dupfd = -1;
  std::string name;
  {
    std::lock_guard lock(mu_);
    TNmbStorage& s = Storage(storageHdl);
    fs = s.Fs;
    h = s.Handle;
    name = s.FileName;
    if (dynamic_cast<TkxOSFileSystem*>(fs)) {
      dupfd = ::fcntl(h, F_DUPFD_CLOEXEC, 0);
    } else if (!dynamic_cast<TkxCompoundFileIntf*>(fs)) {
      // Any other file system syncs the file through its handle.
      if (!fs->FileSync(h)) {
        fs->GetLastError();
        throw ENmbPageManager("Saving storage " + Q(name), "Cannot write the storage through to disk");
      }
      return;
    }
  }
  if (auto* os = dynamic_cast<TkxOSFileSystem*>(fs)) {
    // Pushing the file's data and its directory entry through to disk,
    // through a duplicate taken under the lock: a close meanwhile cannot
    // make the sync hit a reused descriptor.
    bool ok = dupfd >= 0 && ::fdatasync(dupfd) == 0;
    if (dupfd >= 0) ::close(dupfd);
    ok = os->SyncDirectory(name) && ok;
    if (!ok) throw ENmbPageManager("Saving storage " + Q(name), "Cannot write the storage through to disk");
  } else if (auto* cf = dynamic_cast<TkxCompoundFileIntf*>(fs)) {
    try {
      cf->Sync();  // commits the stored files now and syncs the host file
    } catch (const std::exception& e) {
      throw ENmbPageManager("Saving storage " + Q(name), e.what());
    }
  }
}

// ---- client storages -------------------------------------------------------------

TNmbClientStorage::TNmbClientStorage(TNmbPageManager& pm, std::shared_ptr<TNmbCipher> cipher, int16_t sessionHdl,
                                     TkxFileSystem* fs)
    : pm_(pm), fs_(fs), cipher_(std::move(cipher)), session_(sessionHdl) {}

TNmbClientStorage::~TNmbClientStorage() {
  try {
    Close();
  } catch (...) {
  }
}

std::unique_ptr<TNmbClientStorage> TNmbClientStorage::CreateSibling() const {
  return std::make_unique<TNmbClientStorage>(pm_, cipher_, session_, fs_);
}

void TNmbClientStorage::RequireOpen(const char* action) const {
  if (!storage_) throw ENmbPageManager(action, "Storage " + Q(file_name_) + " is not open");
}

void TNmbClientStorage::Open(bool readOnly, bool exclusive) {
  if (storage_) Close();
  std::lock_guard lock(pm_.mu_);
  storage_ = pm_.OpenStorageLocked(fs_, file_name_, cipher_, readOnly, exclusive, false);
  read_only_ = readOnly;
  auto& s = pm_.Storage(storage_);
  open_storage_ = &s;
  fresh_ = s.RefCount == 1;
  if (s.PageSize)
    page_size_ = s.PageSize;
  else if (page_size_)
    s.PageSize = page_size_;
  else
    page_size_ = kNmbTileSize;
}

void TNmbClientStorage::NewStorage() {
  if (storage_) Close();
  std::lock_guard lock(pm_.mu_);
  storage_ = pm_.OpenStorageLocked(fs_, file_name_, cipher_, false, false, true);
  read_only_ = false;
  auto& s = pm_.Storage(storage_);
  open_storage_ = &s;
  if (!page_size_) page_size_ = kNmbTileSize;
  s.PageSize = page_size_;
}

void TNmbClientStorage::Close() {
  if (!storage_) return;
  work_.reset();
  std::lock_guard lock(pm_.mu_);
  int hdl = storage_;
  if (keeper_ && pm_.Storage(hdl).Keeper == keeper_) pm_.Storage(hdl).Keeper = nullptr;
  keeper_ = nullptr;
  storage_ = 0;
  open_storage_ = nullptr;
  pm_.CloseStorageLocked(hdl);
}

bool TNmbClientStorage::ReadOnly() const {
  std::lock_guard lock(pm_.mu_);
  return storage_ && (read_only_ || pm_.Storage(storage_).ReadOnly);
}

bool TNmbClientStorage::Exclusive() const {
  std::lock_guard lock(pm_.mu_);
  return storage_ && pm_.Storage(storage_).Exclusive;
}

void TNmbClientStorage::SetPageSize(int size) {
  if (size <= 0) throw ENmbPageManager("Setting page size", "Page size " + std::to_string(size) + " is invalid");
  work_.reset();
  if (storage_) {
    // Tiles are cached in units of the page size when it is a multiple of
    // the tile size: two unit sizes over one file would overlap, and a
    // flush of one would overwrite the other's changes. Tiles that are
    // clean and held by no page site are given up, so that a file whose
    // header is read with one page size (an index's first 4096 bytes) can
    // go on with the page size the header names; modified or held tiles
    // refuse the switch.
    auto unit = [](int ps) { return ps % kNmbTileSize == 0 ? ps : kNmbTileSize; };
    std::lock_guard lock(pm_.mu_);
    auto& s = pm_.Storage(storage_);
    if (s.Cached > 0 && s.PageSize && unit(s.PageSize) != unit(size)) {
      for (auto& bucket : s.Buckets)
        for (auto& p : bucket)
          if (p->LockCount > 0 || p->Mark.load() > 0)
            throw ENmbPageManager("Setting page size", "Page size " + std::to_string(size) +
                                                           " does not fit the pages cached for " + Q(file_name_));
      pm_.GiveUpLocked(s, false, 0);
    }
  }
  page_size_ = size;
  if (!storage_) return;
  std::lock_guard lock(pm_.mu_);
  pm_.Storage(storage_).PageSize = size;
}

int64_t TNmbClientStorage::PageCount() const {
  if (!storage_) return 0;
  int64_t bytes = open_storage_->TileCount.load() * kNmbTileSize;
  return (bytes + page_size_ - 1) / page_size_;
}

int64_t TNmbClientStorage::GetSize() const {
  if (!storage_) return 0;
  return open_storage_->TileCount.load() * kNmbTileSize;
}

int64_t TNmbClientStorage::ModifiedBytes() const {
  if (!storage_) return 0;
  std::lock_guard lock(pm_.mu_);
  const auto& m = open_storage_->Modified;  // units of one size per storage
  return m.empty() ? 0 : static_cast<int64_t>(m.size()) * m.front()->Size;
}

void TNmbClientStorage::SetPageCount(int64_t count) {
  RequireOpen("Setting page count");
  if (count < 0) throw ENmbPageManager("Setting page count", "Page count is invalid");
  int64_t tiles = (count * page_size_ + kNmbTileSize - 1) / kNmbTileSize;
  {
    std::lock_guard lock(pm_.mu_);
    if (pm_.Storage(storage_).TileCount == tiles) return;
  }
  if (work_) work_->UnloadPage();
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  s.TileCount = tiles;
  s.SizeSet = true;
  pm_.GiveUpLocked(s, false, tiles);
}

std::unique_ptr<TNmbStoragePageSite> TNmbClientStorage::CreatePageSite() {
  return std::make_unique<TNmbStoragePageSite>(*this);
}

std::unique_ptr<TNmbStoragePageSite> TNmbClientStorage::ReadPage(int64_t page) {
  auto site = CreatePageSite();
  site->LoadPage(page);
  ++read_counter_;
  return site;
}

std::unique_ptr<TNmbStoragePageSite> TNmbClientStorage::NewPage(int64_t page) {
  auto site = CreatePageSite();
  site->InitPage(page);
  return site;
}

void TNmbClientStorage::Flush() {
  RequireOpen("Flushing storage");
  std::lock_guard lock(pm_.mu_);
  pm_.FlushLocked(storage_);
}

void TNmbClientStorage::Undo() {
  RequireOpen("Undoing changes");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  pm_.GiveUpLocked(s, true, 0);
  s.Modified.clear();
  pm_.RecountTilesLocked(s);
}

void TNmbClientStorage::Invalidate() {
  RequireOpen("Invalidating storage");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  bool modified = false;
  for (const TNmbStoragePage* p : s.Modified) modified = modified || p->Mark.load() > 0;
  if (!modified) {
    pm_.GiveUpLocked(s, false, 0);
    s.Modified.clear();
    pm_.RecountTilesLocked(s);
    return;
  }
  // Only the tiles read from the file go; the size stays the writer's.
  std::vector<TNmbStoragePage*> clean;
  for (auto& bucket : s.Buckets)
    for (auto& p : bucket)
      if (p->Mark.load() <= 0) clean.push_back(p.get());
  for (TNmbStoragePage* p : clean) {
    if (p->LockCount > 0)
      p->Mark = -1;  // re-read on next use
    else
      pm_.FreePageLocked(s, p);
  }
}

void TNmbClientStorage::UpdateDir() {
  RequireOpen("Updating directory");
  pm_.UpdateStorageDir(storage_);
}

int64_t TNmbClientStorage::ReadDirect(int64_t position, void* buffer, int64_t count) {
  RequireOpen("Reading storage");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  return s.Fs->FileRead(s.Handle, buffer, count, position);
}

int64_t TNmbClientStorage::WriteDirect(int64_t position, const void* buffer, int64_t count) {
  RequireOpen("Writing storage");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  return s.Fs->FileWrite(s.Handle, buffer, count, position);
}

bool TNmbClientStorage::SetFileSizeDirect(int64_t size) {
  RequireOpen("Writing storage");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  return s.Fs->SetFileSize(s.Handle, size);
}

int64_t TNmbClientStorage::FileSizeDirect() {
  RequireOpen("Reading storage");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  return s.Fs->GetFileSize(s.Handle);
}

void TNmbClientStorage::SetTileKeeper(TNmbTileKeeper* keeper) {
  RequireOpen("Keeping tiles");
  std::lock_guard lock(pm_.mu_);
  auto& s = pm_.Storage(storage_);
  if (keeper) {
    s.Keeper = keeper;
  } else if (s.Keeper == keeper_) {
    s.Keeper = nullptr;
  }
  keeper_ = keeper;
}

// ---- page sites ------------------------------------------------------------------

TNmbStoragePageSite::TNmbStoragePageSite(TNmbClientStorage& client) : client_(client) {}

TNmbStoragePageSite::~TNmbStoragePageSite() {
  try {
    UnloadPage();
  } catch (...) {
  }
}

std::unique_ptr<TNmbStoragePageSite> TNmbStoragePageSite::CreateSibling() const {
  return std::make_unique<TNmbStoragePageSite>(client_);
}

void TNmbStoragePageSite::LoadPage(int64_t page) { Load(page, false); }
void TNmbStoragePageSite::InitPage(int64_t page) { Load(page, true); }

void TNmbStoragePageSite::Load(int64_t page, bool init) {
  // The page held already, in one valid tile and still inside the storage:
  // nothing to do.
  if (page == page_ && units_.size() == 1 && size_ == client_.page_size_ && client_.storage_ != 0) {
    const TNmbStoragePage* u = units_[0];
    if (u->Mark.load() != -1 && u->StorageHdl == client_.storage_ && (init || page < client_.PageCount())) return;
  }
  client_.RequireOpen("Loading page");
  const int ps = client_.page_size_;
  // Pages lie below 2^44 bytes (16 TB), so no offset computed from a page
  // number can overflow and no stray number can grow a file without bound.
  constexpr int64_t kMaxBytes = int64_t(1) << 44;
  if (page < 0 || page > kMaxBytes / ps || (!init && page >= client_.PageCount()))
    throw ENmbPageManager("Loading page " + std::to_string(page) + " of storage " + Q(client_.file_name_),
                          "Page no is invalid");
  // The tiles the page's byte range covers.
  const int64_t start = page * ps;
  std::vector<std::pair<int64_t, int>>& want = want_;  // (first tile, tiles)
  want.clear();
  int offset = 0;
  bool straddle = false;
  if (ps % kNmbTileSize == 0) {
    want.push_back({start / kNmbTileSize, ps / kNmbTileSize});
  } else {
    int64_t first = start / kNmbTileSize, last = (start + ps - 1) / kNmbTileSize;
    for (int64_t t = first; t <= last; ++t) want.push_back({t, 1});
    offset = static_cast<int>(start % kNmbTileSize);
    straddle = last > first;
  }
  bool same = page_ == page && units_.size() == want.size() && size_ == ps;
  for (size_t i = 0; same && i < want.size(); ++i)
    same = units_[i]->Tile == want[i].first && units_[i]->Size == want[i].second * kNmbTileSize &&
           units_[i]->Mark.load() != -1 && units_[i]->StorageHdl == client_.storage_;
  if (same) return;
  TNmbPageManager& pm = client_.pm_;
  {
    std::lock_guard lock(pm.mu_);
    for (TNmbStoragePage* u : units_) pm.ReleaseLocked(u);
    units_.clear();
    page_ = -1;
    try {
      for (auto [tile, tiles] : want) units_.push_back(pm.AcquireLocked(client_.storage_, tile, tiles, init));
    } catch (...) {
      for (TNmbStoragePage* u : units_) pm.ReleaseLocked(u);
      units_.clear();
      throw;
    }
  }
  page_ = page;
  size_ = ps;
  offset_ = offset;
  straddle_ = straddle;
  if (straddle_) {
    copy_.resize(static_cast<size_t>(ps));
    Read(0, copy_.data(), ps);
  }
}

void TNmbStoragePageSite::UnloadPage() {
  if (units_.empty()) return;
  TNmbPageManager& pm = client_.pm_;
  std::lock_guard lock(pm.mu_);
  for (TNmbStoragePage* u : units_) pm.ReleaseLocked(u);
  units_.clear();
  page_ = -1;
}

uint64_t TNmbStoragePageSite::StampAfterRefresh() {
  if (units_.empty()) return 0;
  Refresh();
  // Every tile's stamp only grows, a tile read again starting above every
  // earlier stamp: the sum of the page's tiles' stamps grows whenever any
  // of them changes, so it never repeats for the page.
  uint64_t stamp = 0;
  for (const TNmbStoragePage* u : units_) stamp += u->Stamp.load();
  return stamp;
}

void TNmbStoragePageSite::Check(int offset, int count) const {
  if (units_.empty()) throw ENmbPageManager("Accessing page", "No page is loaded");
  if (offset < 0 || count < 0 || offset > size_ - count)
    throw ENmbPageManager(
        "Accessing page " + std::to_string(page_),
        "Offset " + std::to_string(offset) + " and count " + std::to_string(count) + " lie outside the page");
}

void TNmbStoragePageSite::Refresh() {
  bool invalid = false;
  for (TNmbStoragePage* u : units_) invalid = invalid || u->Mark.load() == -1;
  if (!invalid) return;
  TNmbPageManager& pm = client_.pm_;
  std::lock_guard lock(pm.mu_);
  auto& s = pm.Storage(client_.storage_);
  for (TNmbStoragePage* u : units_)
    if (u->Mark.load() == -1) pm.ReadUnitLocked(s, *u, "Reloading tile");
}

void TNmbStoragePageSite::ReadAfterChecks(int offset, void* dest, int count) {
  Check(offset, count);
  Refresh();
  uint8_t* out = static_cast<uint8_t*>(dest);
  int64_t abs = offset_ + int64_t(offset);
  if (!straddle_) {
    std::memcpy(out, units_[0]->Buf.get() + abs, static_cast<size_t>(count));
    return;
  }
  for (int done = 0; done < count;) {
    int64_t p = abs + done;
    size_t u = static_cast<size_t>(p / kNmbTileSize);
    int off = static_cast<int>(p % kNmbTileSize);
    int n = std::min(count - done, kNmbTileSize - off);
    std::memcpy(out + done, units_[u]->Buf.get() + off, static_cast<size_t>(n));
    done += n;
  }
}

void TNmbStoragePageSite::MarkModified() {
  if (client_.read_only_)
    throw ENmbPageManager("Writing page " + std::to_string(page_) + " of storage " + Q(client_.file_name_),
                          "The storage is open read-only");
  for (TNmbStoragePage* u : units_) Restamp(*u);
  bool clean = false;
  for (TNmbStoragePage* u : units_) clean = clean || u->Mark.load() <= 0;
  if (!clean) return;
  TNmbPageManager& pm = client_.pm_;
  std::lock_guard lock(pm.mu_);
  auto& s = pm.Storage(client_.storage_);
  for (TNmbStoragePage* u : units_) {
    if (u->Mark.load() == -1) pm.ReadUnitLocked(s, *u, "Reloading tile");
    if (u->Mark.load() == 0) {
      s.Modified.push_back(u);
      u->Mark = std::max<int>(1, client_.session_);
    }
  }
}

void TNmbStoragePageSite::WriteAfterChecks(int offset, const void* src, int count) {
  Check(offset, count);
  Refresh();
  MarkModified();
  const uint8_t* in = static_cast<const uint8_t*>(src);
  int64_t abs = offset_ + int64_t(offset);
  if (!straddle_) {
    units_[0]->Touch(abs, abs + count);
    std::memmove(units_[0]->Buf.get() + abs, in, static_cast<size_t>(count));
    return;
  }
  std::memmove(copy_.data() + offset, in, static_cast<size_t>(count));
  for (int done = 0; done < count;) {
    int64_t p = abs + done;
    size_t u = static_cast<size_t>(p / kNmbTileSize);
    int off = static_cast<int>(p % kNmbTileSize);
    int n = std::min(count - done, kNmbTileSize - off);
    units_[u]->Touch(off, off + n);
    std::memcpy(units_[u]->Buf.get() + off, copy_.data() + offset + done, static_cast<size_t>(n));
    done += n;
  }
}

void TNmbStoragePageSite::ModifyAfterChecks() {
  Check(0, 0);
  if (straddle_) {
    std::vector<uint8_t> mine = copy_;
    Write(0, mine.data(), size_);
  } else {
    Refresh();
    MarkModified();
    // The caller writes anywhere in the page through its memory.
    units_[0]->Touch(offset_, offset_ + size_);
  }
}

uint8_t* TNmbStoragePageSite::AddressAfterChecks(int offset) {
  Check(offset, 0);
  Refresh();
  if (!straddle_) return units_[0]->Buf.get() + offset_ + offset;
  Read(0, copy_.data(), size_);
  return copy_.data() + offset;
}

void TNmbStoragePageSite::MovePage(int64_t to) {
  Check(0, size_);
  std::vector<uint8_t> data(static_cast<size_t>(size_));
  Read(0, data.data(), size_);
  if (!client_.work_) client_.work_ = client_.CreatePageSite();
  client_.work_->InitPage(to);
  client_.work_->Write(0, data.data(), size_);
  client_.work_->UnloadPage();
}

std::string TNmbStoragePageSite::ReadWPAnsiString(int offset) {
  uint16_t n = static_cast<uint16_t>(ReadInt16(offset));
  std::string s(n, '\0');
  Read(offset + 2, s.data(), n);
  return s;
}

void TNmbStoragePageSite::WriteWPAnsiString(int offset, const std::string& s) {
  if (s.size() > 0xffff) throw ENmbPageManager("Writing page", "Text too long");
  Check(offset, 2 + static_cast<int>(s.size()));
  WriteInt16(offset, static_cast<int16_t>(s.size()));
  Write(offset + 2, s.data(), static_cast<int>(s.size()));
}

std::u16string TNmbStoragePageSite::ReadWPWideString(int offset) {
  uint16_t n = static_cast<uint16_t>(ReadInt16(offset));
  std::u16string s(n, u'\0');
  Read(offset + 2, s.data(), 2 * n);
  return s;
}

void TNmbStoragePageSite::WriteWPWideString(int offset, const std::u16string& s) {
  if (s.size() > 0xffff) throw ENmbPageManager("Writing page", "Text too long");
  Check(offset, 2 + 2 * static_cast<int>(s.size()));
  WriteInt16(offset, static_cast<int16_t>(s.size()));
  Write(offset + 2, s.data(), 2 * static_cast<int>(s.size()));
}

void TNmbStoragePageSite::CopyTo(int offset, void* dest, int count) { Read(offset, dest, count); }
void TNmbStoragePageSite::CopyFrom(const void* src, int count, int offset) { Write(offset, src, count); }

void TNmbStoragePageSite::CopyFrom(TNmbStoragePageSite& src, int count, int offset) {
  std::vector<uint8_t> tmp(static_cast<size_t>(std::max(count, 0)));
  src.Read(0, tmp.data(), count);
  Write(offset, tmp.data(), count);
}

void TNmbStoragePageSite::Copy(int from, int to, int count) {
  Check(from, count);
  std::vector<uint8_t> tmp(static_cast<size_t>(count));
  Read(from, tmp.data(), count);
  Write(to, tmp.data(), count);
}

}  // namespace nmb
