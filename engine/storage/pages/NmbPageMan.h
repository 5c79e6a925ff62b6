// The process-wide page manager.
//
// One TNmbPageManager exists per process, created on first use. It keeps the
// named file-system entries that sessions share (a directory's OS file
// system, a compound file), the cache limit that sessions raise and lower as
// they register, and the storages: every page-oriented engine file opened
// once per process, its contents cached in tiles (8192-byte units of the
// file; a page larger than a tile is cached as one buffer of several tiles).
// A TNmbClientStorage is one table component's view of a storage with its
// page size; a TNmbStoragePageSite is a cursor on one page of it.
//
// Invariants (all guarded by `mu_` unless stated):
//  1. A storage is identified by its file system and file identity (device
//     and inode for host files); its handle is slot + 1 and a freed slot is
//     reused. It lives from its first open to the close that brings its
//     reference count to 0, which gives every cached tile back.
//  2. A cached tile's lock count is the number of page sites holding it; a
//     locked tile is never freed, only made invalid (mark -1) and re-read on
//     its next use.
//  3. Mark 0 = clean, > 0 = modified by that session and on the storage's
//     modified list, -1 = invalid. Only Flush writes modified tiles; Undo and
//     Invalidate give them up.
//  4. The cache size counts every tile buffer, in use or pooled. The limit is
//     soft: trimming frees pooled and clean unlocked tiles, and loading never
//     fails for lack of cache.
//  5. Reading and writing bytes inside a loaded page does not take `mu_`; the
//     first write into a clean tile takes it to put the tile on the modified
//     list.
//  6. No callback is called while `mu_` is held. A storage's tile keeper
//     (below) is not a callback into the layers above: it only reads the
//     storage's file and writes its own journal file, under `mu_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NmbTileMemory.h"
#include "kxFileSystem.h"

namespace nmb {

// A page-manager failure: "action: reason". The layers above turn it into
// the engine's read or write error for the file.
class ENmbPageManager : public std::runtime_error {
 public:
  ENmbPageManager(const std::string& action, const std::string& reason)
      : std::runtime_error(action + ": " + reason), Action(action), Reason(reason) {}
  std::string Action, Reason;
};

// The file of a storage does not exist.
class ENmbStorageNotFound : public ENmbPageManager {
 public:
  using ENmbPageManager::ENmbPageManager;
};

// The encryption hook of a storage: transforms whole 8192-byte blocks in place.
class TNmbCipher {
 public:
  virtual ~TNmbCipher() = default;
  virtual void EncryptBlock(uint8_t* block, size_t size) = 0;
  virtual void DecryptBlock(uint8_t* block, size_t size) = 0;
  // Whether two cipher objects encrypt alike (same method and key).
  virtual bool SameAs(const TNmbCipher& other) const = 0;
};

constexpr int kNmbTileSize = 8192;

// One cached unit of a storage: `Size` bytes from file byte Tile * 8192.
struct TNmbStoragePage {
  int StorageHdl = 0;
  int64_t Tile = 0;
  int Size = 0;
  TNmbTileBuffer Buf;
  int LockCount = 0;
  std::atomic<int> Mark{0};  // 0 clean, > 0 modifying session, -1 invalid
  // A new block of stamps from the page manager whenever the buffer is
  // filled from the file or zeroed for a new tile, the next stamp of the
  // block at every write through a page site: it only grows, never takes a
  // value any tile had, and a tile read again starts above every stamp
  // given out before.
  std::atomic<uint64_t> Stamp{0};
  // The 512-byte sectors of a one-tile unit written since the file last held
  // the buffer (bit i: bytes [512 i, 512 i + 512)); a flush writes the span
  // from the first to the last of them. kNmbAllSectors: the whole unit (a
  // larger unit, or a new tile zeroed in memory, which the file may not
  // hold as zeros).
  std::atomic<uint32_t> Dirty{0};
  // Records that bytes [from, to) of the buffer were written.
  void Touch(int64_t from, int64_t to);
};

constexpr uint32_t kNmbAllSectors = 0xFFFFFFFFu;
constexpr int kNmbSectorSize = 512;

class TNmbClientStorage;
class TNmbStoragePageSite;

// Keeps the bytes a flush is about to overwrite. While a keeper is attached
// to a storage, every flush of it first hands the keeper the tiles it will
// write or cut away, while the file still holds their old bytes; when the
// keeper throws, the flush writes nothing.
class TNmbTileKeeper {
 public:
  virtual ~TNmbTileKeeper() = default;
  // `tiles` in any order, possibly repeated; `fs` and `h` give the file.
  virtual void KeepTiles(int storageHdl, TkxFileSystem& fs, TkxHandle h, const std::vector<int64_t>& tiles) = 0;
};

class TNmbPageManager {
 public:
  static TNmbPageManager& Instance();

  // Adds a named entry for `fs` unless an entry of that name exists; the
  // entry starts with no references. Returns the file system of the entry.
  std::shared_ptr<TkxFileSystem> AddFileSystem(const std::string& name, std::shared_ptr<TkxFileSystem> fs);
  // The file system of the named entry with one more reference, or null.
  std::shared_ptr<TkxFileSystem> GetFileSystem(const std::string& name);
  // Drops a reference; at 0 the file system is closed and its entry removed.
  // An unknown file system raises ENmbEngine ("Releasing file system").
  void ReleaseFileSystem(const TkxFileSystem* fs);
  // Number of references of the named entry; -1 when there is none.
  int FileSystemRefCount(const std::string& name);

  // A session's share of the cache: raise or lower the limit by kb * 1024.
  // Unregistering trims the cache.
  void RegisterClient(int16_t sessionHdl, int64_t cacheSizeKB);
  void UnregisterClient(int16_t sessionHdl, int64_t cacheSizeKB);
  int64_t CacheLimit() const;
  int64_t CacheSize() const;
  int StorageCount() const;

  // Pushes the storage's file through to disk: fdatasync of the file and its
  // directory on the host system; on a compound file a commit and an
  // fdatasync of the host file. Throws ENmbPageManager when it cannot.
  void UpdateStorageDir(int storageHdl);

 private:
  friend class TNmbClientStorage;
  friend class TNmbStoragePageSite;
  TNmbPageManager() = default;

  struct TNmbFileSystemEntry {
    std::string Name;
    std::shared_ptr<TkxFileSystem> FileSystem;
    int RefCount = 0;
  };

  struct TNmbStorage {
    TkxFileSystem* Fs = nullptr;
    std::string FileName;
    std::string Identity;
    TkxHandle Handle = kxInvalidHandle;
    std::shared_ptr<TNmbCipher> Cipher;
    int RefCount = 0;
    bool ReadOnly = false, Exclusive = false;
    int PageSize = 0;
    // Written under mu_; client storages read it without the lock.
    std::atomic<int64_t> TileCount{0};
    // This process changed TileCount (a page added beyond the end, or the
    // page count set) since the last complete flush. Only then does a flush
    // set the file's size: a session that merely read the file must never
    // set it back to the size it saw, which would cut away what another
    // process appended meanwhile.
    bool SizeSet = false;
    std::vector<std::vector<std::unique_ptr<TNmbStoragePage>>> Buckets;
    size_t Cached = 0;                       // tiles in Buckets
    std::vector<TNmbStoragePage*> Modified;  // most recent last
    TNmbTileKeeper* Keeper = nullptr;
  };

  // All REQUIRE mu_ held.
  int OpenStorageLocked(TkxFileSystem* fs, const std::string& name, std::shared_ptr<TNmbCipher> cipher, bool readOnly,
                        bool exclusive, bool create);
  void CloseStorageLocked(int hdl);
  TNmbStorage& Storage(int hdl);
  TNmbStoragePage* AcquireLocked(int hdl, int64_t tile, int tiles, bool init);
  void ReleaseLocked(TNmbStoragePage* page);
  void ReadUnitLocked(TNmbStorage& s, TNmbStoragePage& p, const char* action);
  void GiveUpLocked(TNmbStorage& s, bool modifiedOnly, int64_t fromTile);
  void FreePageLocked(TNmbStorage& s, TNmbStoragePage* p);
  // Doubles the bucket count once the chains grow long.
  void GrowBucketsLocked(TNmbStorage& s);
  TNmbTileBuffer TakeBufferLocked(int size);
  void TrimLocked();
  void TrimPoolsLocked();
  void FlushLocked(int hdl);
  void RecountTilesLocked(TNmbStorage& s);

  mutable std::mutex mu_;
  std::vector<TNmbFileSystemEntry> file_systems_;
  int64_t cache_limit_ = 0;
  int64_t cache_size_ = 0;
  // Stamps go out in blocks of kStampBlock, each above all before it; page
  // sites take them without mu_.
  static constexpr uint64_t kStampBlock = uint64_t(1) << 16;
  uint64_t TakeStampBlock() { return stamp_counter_.fetch_add(kStampBlock, std::memory_order_relaxed) + kStampBlock; }
  std::atomic<uint64_t> stamp_counter_{0};
  // False after a trimming walk until some tile may have become clean and
  // unlocked again: while every cached tile is modified or locked (a file
  // being written beyond the cache limit), each further load would walk all
  // of them for nothing.
  bool may_evict_ = true;
  std::vector<std::unique_ptr<TNmbStorage>> storages_;     // slot = handle - 1
  std::vector<std::unique_ptr<TNmbStoragePage>> orphans_;  // tiles of closed storages still held by sites
  std::map<int, std::vector<TNmbTileBuffer>> pools_;       // size class -> free buffers
};

// One table component's view of a storage. Not thread-safe per object.
class TNmbClientStorage {
 public:
  TNmbClientStorage(TNmbPageManager& pm, std::shared_ptr<TNmbCipher> cipher, int16_t sessionHdl, TkxFileSystem* fs);
  ~TNmbClientStorage();
  TNmbClientStorage(const TNmbClientStorage&) = delete;
  TNmbClientStorage& operator=(const TNmbClientStorage&) = delete;

  // A closed client on the same file system, session and cipher.
  std::unique_ptr<TNmbClientStorage> CreateSibling() const;

  void SetFileName(const std::string& name) { file_name_ = name; }
  const std::string& FileName() const { return file_name_; }
  // Creates the file (emptied when it exists) and opens it read-write.
  void NewStorage();
  void Open(bool readOnly, bool exclusive);
  // Whether the last Open opened the file anew: no other client of this
  // process had it open, so nothing of it was cached.
  bool OpenedFresh() const { return fresh_; }
  // Gives the storage back; unflushed changes of the last client are lost.
  void Close();
  bool IsOpen() const { return storage_ != 0; }
  bool ReadOnly() const;
  bool Exclusive() const;

  int GetPageSize() const { return page_size_; }
  void SetPageSize(int size);
  int64_t PageCount() const;
  void SetPageCount(int64_t count);
  int64_t GetSize() const;  // tile count * 8192
  // Bytes of the storage's tiles modified and not yet written, of any session.
  int64_t ModifiedBytes() const;

  std::unique_ptr<TNmbStoragePageSite> CreatePageSite();
  std::unique_ptr<TNmbStoragePageSite> ReadPage(int64_t page);
  std::unique_ptr<TNmbStoragePageSite> NewPage(int64_t page);

  // Writes every modified tile of the storage, ascending, tile 0 last.
  void Flush();
  // Drops the modified tiles: the file's contents are what is read next.
  void Undo();
  // Drops the tiles read from the file, so that what another process wrote
  // is read next. Tiles this process modified stay: they belong to the
  // session holding the table's write lock, which no other process can
  // have written past; dropping them would lose its changes (Undo drops
  // them).
  void Invalidate();
  void UpdateDir();
  int64_t ReadDirect(int64_t position, void* buffer, int64_t count);
  int64_t WriteDirect(int64_t position, const void* buffer, int64_t count);
  // Sets the file's size through the storage's handle; the cached tiles
  // are not touched (Invalidate after putting a file back).
  bool SetFileSizeDirect(int64_t size);
  int64_t FileSizeDirect();

  // Attaches `keeper` to the storage (null detaches it). Close detaches the
  // keeper this client attached.
  void SetTileKeeper(TNmbTileKeeper* keeper);

  int16_t SessionHdl() const { return session_; }
  int StorageHdl() const { return storage_; }

 private:
  friend class TNmbStoragePageSite;
  void RequireOpen(const char* action) const;

  TNmbPageManager& pm_;
  TkxFileSystem* fs_;
  std::shared_ptr<TNmbCipher> cipher_;
  int16_t session_;
  std::string file_name_;
  int storage_ = 0;
  // The storage of storage_ while open: it lives as long as this client
  // holds its reference, so its tile count can be read without the lock.
  TNmbPageManager::TNmbStorage* open_storage_ = nullptr;
  bool read_only_ = false;  // this client's mode; the storage may be read-write for others
  bool fresh_ = false;
  int page_size_ = 0;
  std::unique_ptr<TNmbStoragePageSite> work_;
  int64_t read_counter_ = 0;
  TNmbTileKeeper* keeper_ = nullptr;  // attached by this client
};

// A cursor on one page of a client storage. While a page is loaded the site
// holds a lock on its tile(s). Not thread-safe per object.
//
// Pages that divide the tile or are whole multiples of it address one buffer
// directly. A page that straddles tiles (a block size such as 3000) is kept
// in a private copy: reads and writes through the typed accessors go to the
// tiles, Memory()/GetAddress() refresh the copy and Modify() writes it back.
class TNmbStoragePageSite {
 public:
  explicit TNmbStoragePageSite(TNmbClientStorage& client);
  ~TNmbStoragePageSite();
  TNmbStoragePageSite(const TNmbStoragePageSite&) = delete;
  TNmbStoragePageSite& operator=(const TNmbStoragePageSite&) = delete;

  void LoadPage(int64_t page);
  // For a page that may lie beyond the end: missing tiles are created zeroed.
  void InitPage(int64_t page);
  void UnloadPage();
  // Marks the page modified (after writing through Memory()).
  void Modify() {
    if (TNmbStoragePage* u = ModifiedTile()) {
      Restamp(*u);
      u->Touch(offset_, offset_ + size_);
      return;
    }
    ModifyAfterChecks();
  }
  // Copies this page's contents to page `to` and stays on this page.
  void MovePage(int64_t to);
  uint8_t* Memory() { return GetAddress(0); }
  // A page in one valid tile is addressed in place without further ado.
  uint8_t* GetAddress(int offset) {
    if (!straddle_ && units_.size() == 1 && offset >= 0 && offset <= size_ && units_[0]->Mark.load() != -1)
      return units_[0]->Buf.get() + offset_ + offset;
    return AddressAfterChecks(offset);
  }
  int GetPageSize() const { return size_; }
  int64_t PageNo() const { return page_; }
  // Changes whenever the loaded page's bytes may have changed: another page
  // loaded, a tile of it read again from the file (after an undo, an
  // invalidation or a cut), or a write into it through any page site.
  // Together with the page number it tells a caller that a page it checked
  // before is still the page it checked. 0 when no page is loaded.
  uint64_t LoadStamp() {
    if (units_.size() == 1 && units_[0]->Mark.load() != -1) return units_[0]->Stamp.load();
    return StampAfterRefresh();
  }
  std::unique_ptr<TNmbStoragePageSite> CreateSibling() const;

  int8_t ReadInt8(int offset) { return ReadAs<int8_t>(offset); }
  int16_t ReadInt16(int offset) { return ReadAs<int16_t>(offset); }
  int32_t ReadInt32(int offset) { return ReadAs<int32_t>(offset); }
  void WriteInt8(int offset, int8_t v) { Write(offset, &v, 1); }
  void WriteInt16(int offset, int16_t v) { Write(offset, &v, 2); }
  void WriteInt32(int offset, int32_t v) { Write(offset, &v, 4); }
  // 2-byte length + bytes.
  std::string ReadWPAnsiString(int offset);
  void WriteWPAnsiString(int offset, const std::string& s);
  // 2-byte character count + UTF-16LE.
  std::u16string ReadWPWideString(int offset);
  void WriteWPWideString(int offset, const std::u16string& s);
  void CopyTo(int offset, void* dest, int count);
  void CopyFrom(const void* src, int count, int offset);
  void CopyFrom(TNmbStoragePageSite& src, int count, int offset);
  void Copy(int from, int to, int count);

 private:
  void Load(int64_t page, bool init);
  void Check(int offset, int count) const;
  // A page in one valid tile is read in place.
  void Read(int offset, void* dest, int count) {
    if (!straddle_ && units_.size() == 1 && offset >= 0 && count >= 0 && offset <= size_ - count &&
        units_[0]->Mark.load() != -1) {
      std::memcpy(dest, units_[0]->Buf.get() + offset_ + offset, static_cast<size_t>(count));
      return;
    }
    ReadAfterChecks(offset, dest, count);
  }
  void ReadAfterChecks(int offset, void* dest, int count);
  template <class T>
  T ReadAs(int offset) {
    T v;
    Read(offset, &v, static_cast<int>(sizeof v));
    return v;
  }
  // A page in one tile that is valid and modified already, in a storage
  // this client may write, takes a write with a new stamp and its sectors
  // marked: MarkModified has nothing else to do for it.
  void Write(int offset, const void* src, int count) {
    if (offset >= 0 && count >= 0 && offset <= size_ - count)
      if (TNmbStoragePage* u = ModifiedTile()) {
        Restamp(*u);
        const int64_t abs = offset_ + int64_t(offset);
        u->Touch(abs, abs + count);
        std::memmove(u->Buf.get() + abs, src, static_cast<size_t>(count));
        return;
      }
    WriteAfterChecks(offset, src, count);
  }
  TNmbStoragePage* ModifiedTile() const {
    if (straddle_ || units_.size() != 1 || client_.read_only_) return nullptr;
    TNmbStoragePage* u = units_[0];
    return u->Mark.load() > 0 ? u : nullptr;
  }
  // A new stamp per write, the next of the tile's block: one writer at a
  // time writes a tile (the table's write lock), so a plain increment does,
  // without the locked instruction of a shared counter. Readers only compare
  // stamps, so the store needs no full fence.
  void Restamp(TNmbStoragePage& u) {
    uint64_t next = u.Stamp.load(std::memory_order_relaxed) + 1;
    if (next % TNmbPageManager::kStampBlock == 0) next = client_.pm_.TakeStampBlock();
    u.Stamp.store(next, std::memory_order_release);
  }
  void WriteAfterChecks(int offset, const void* src, int count);
  void ModifyAfterChecks();
  void MarkModified();
  void Refresh();  // re-reads invalid tiles
  uint8_t* AddressAfterChecks(int offset);
  uint64_t StampAfterRefresh();

  TNmbClientStorage& client_;
  int64_t page_ = -1;
  int size_ = 0;
  std::vector<TNmbStoragePage*> units_;
  std::vector<std::pair<int64_t, int>> want_;  // Load's (first tile, tiles), kept to spare an allocation
  int offset_ = 0;                             // of the page in units_[0]
  bool straddle_ = false;
  std::vector<uint8_t> copy_;  // straddling pages only
};

}  // namespace nmb
