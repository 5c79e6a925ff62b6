// Internal to the compound file: the shared implementation object of one host
// file, the in-memory form of open stored files and the small helpers every
// part of the compound file uses. Not included outside kxCompound*.cpp.
//
// The implementation is split along its seams:
//   kxCompoundFile.cpp       master file, tile cache, reading/writing and
//                            committing stored files, handle I/O
//   kxCompoundFileDir.cpp    directory entries and path operations
//   kxCompoundFileLock.cpp   opening and sharing host files, client and
//                            physical locks, the background release thread
//   kxCompoundFileTools.cpp  compress, check, export and inspection
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NmbEndian.h"
#include "kxCompoundFile.h"
#include "kxCompoundFormat.h"

namespace nmb {

namespace kxcf {

// Little-endian integers and doubles of the on-disk format, at unaligned
// addresses.
inline int32_t Get32(const uint8_t* p) { return LoadLE<int32_t>({p, 4}); }
inline void Put32(uint8_t* p, int32_t value) { StoreLE<int32_t>({p, 4}, value); }
inline int64_t Get64(const uint8_t* p) { return LoadLE<int64_t>({p, 8}); }
inline void Put64(uint8_t* p, int64_t value) { StoreLE<int64_t>({p, 8}, value); }
inline double GetDouble(const uint8_t* p) { return LoadLE<double>({p, 8}); }
inline void PutDouble(uint8_t* p, double d) { StoreLE<double>({p, 8}, d); }

inline std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The current time as days since 1899-12-30.
double NowDateTime();

// The file system of the host system (the default host).
std::shared_ptr<TkxFileSystem> HostSystem();

// Splits a stored path into its names; empty components are ignored.
std::vector<std::string> SplitPath(const std::string& path);

// Throws EkxFail(kxErrInvalidName) for a name that cannot be stored.
void CheckName(const std::string& name);

// A failure with the last error it sets.
class EkxFail : public EkxCompoundFile {
 public:
  EkxFail(int code, const std::string& msg) : EkxCompoundFile(msg), Code(code) {}
  int Code;
};

// Tiles cached per open file before a commit is forced.
constexpr size_t kMaxCachedTiles = 1024;

// Reads covering at least this many bytes bypass the tile cache for the
// whole tiles that are not cached: runs of consecutive host tiles go with
// one positioned read straight into the caller's buffer. Smaller reads go
// through the cache.
constexpr int64_t kDirectReadMin = 2 * int64_t(kTileSize);

}  // namespace kxcf

struct TkxTileSlot {
  std::unique_ptr<uint8_t[]> Buf;
  bool Modified = false;
};

// One stored file (or directory) open in memory.
struct TkxVirtualFile {
  int Parent = -1;    // open-file index of its directory; -1 for the root
  int DirIndex = -1;  // entry index in that directory
  bool IsDir = false;
  bool Gone = false;  // deleted by another process
  int64_t Size = 0;
  int32_t FirstTile = kxcf::kNoTile;
  std::vector<int32_t> Chain;
  std::map<int64_t, TkxTileSlot> Slots;  // tile index in the file -> cached tile
  int OpenCount = 0;                     // handles on it
  int Refs = 0;                          // open children and transient holds
  bool EntryDirty = false;               // size or first tile changed
};

// The shared state of one host file in this process.
class TkxCompoundFileImpl {
 public:
  struct TClientLocks {
    int Read = -1, Write = -1;  // -1/-1 = free slot
  };

  TkxCompoundFileImpl(std::shared_ptr<TkxFileSystem> host, std::string name, bool readOnly, bool exclusive)
      : host_(std::move(host)),
        name_(std::move(name)),
        read_only_(readOnly),
        exclusive_(exclusive),
        rng_(std::random_device{}()) {}
  ~TkxCompoundFileImpl() {
    StopThread();
    if (fd_ >= 0) host_->CloseFile(fd_);
  }

  std::recursive_mutex mu;

  // ---- opening and closing (kxCompoundFileLock.cpp) ------------------------
  void OpenHost(bool startThread);
  // Last client gone: commit, release, close. Throws on failure after cleaning up.
  void CloseHost();
  int AddClient();
  // Returns the number of clients left.
  int RemoveClient(int c);
  int ClientCount() const;

  // ---- client locks (kxCompoundFileLock.cpp) -------------------------------
  void BeginRead(int c);
  void BeginWrite(int c);
  void EndRead(int c);
  void EndWrite(int c);
  // Gives up physical locks no client needs (the background thread's pass).
  void ReleasePass();
  // Commits every open file and syncs the host file; a failure is kept as
  // the commit error (what had been reported done is lost).
  void SyncAll();

  TkxPhysicalLock Physical() const { return plt_; }
  bool ReadOnly() const { return read_only_; }
  bool Exclusive() const { return exclusive_; }
  bool Damaged() const { return damaged_; }
  bool DeepFlush() const { return deep_flush_; }
  void SetDeepFlush(bool on) { deep_flush_ = on; }
  // The message of a commit that failed after its writes were reported as
  // done; empty while none did. It stays until the implementation goes.
  const std::string& CommitError() const { return commit_error_; }
  const std::string& Name() const { return name_; }
  TkxFileSystem& Host() { return *host_; }

  // ---- master file (kxCompoundFile.cpp) ------------------------------------
  int32_t Header(int off) const { return kxcf::Get32(master_.data() + off); }
  void SetHeader(int off, int32_t v) {
    kxcf::Put32(master_.data() + off, v);
    master_dirty_[0] = true;
  }
  int32_t TileCount() const { return Header(kxcf::kOffTileCount); }

  int32_t Entry(int32_t n) const {
    if (n < 0 || n >= TileCount()) Damage("Tile " + std::to_string(n) + " lies outside the file.");
    return kxcf::Get32(master_.data() + kxcf::kFatOffset + 4 * int64_t(n));
  }
  void SetEntry(int32_t n, int32_t v) {
    int64_t off = kxcf::kFatOffset + 4 * int64_t(n);
    kxcf::Put32(master_.data() + off, v);
    master_dirty_[static_cast<size_t>(off / kxcf::kTileSize)] = true;
  }
  // Successor of `t` in a chain: -1 at the end; anything outside the file is damage.
  int32_t Next(int32_t t) const {
    int32_t e = Entry(t);
    if (e == kxcf::kEndOfChain) return e;
    if (e < 1 || e >= TileCount())
      Damage("Tile chain entry of tile " + std::to_string(t) + " points outside the file.");
    return e;
  }

  [[noreturn]] void Damage(const std::string& why) const {
    damaged_ = true;
    damage_ = "Compound file " + kxcf::Quote(name_) + " is damaged: " + why;
    throw kxcf::EkxFail(kxErrIo, damage_);
  }

  // ---- host tiles (kxCompoundFile.cpp) -------------------------------------
  void ReadTile(int32_t tile, uint8_t* buf);
  void WriteTile(int32_t tile, const uint8_t* buf, int32_t firstOfFile);
  void LoadMaster();
  void CommitMaster();
  // Takes `n` tiles: from the free list first, then at the end of the host
  // file (after growing the allocation table when its entries do not fit).
  // Their entries are left unlinked.
  std::vector<int32_t> AllocTiles(int64_t n);
  // The first `limit` tiles of the free list, in order (all of them for a
  // negative limit). A tile outside the file, of the allocation table, or
  // met twice is damage.
  std::vector<int32_t> FreeList(int64_t limit) const;
  // Puts `tiles` (a linked chain piece) at the front of the free list.
  void FreeTiles(const std::vector<int32_t>& tiles);
  // Cuts free tiles off the end of the host file.
  void ShrinkHost();
  // REQUIRES: the physical write lock. Gives back what an interrupted
  // commit left past the header's tile count: tiles at the end of the host
  // file, and a link of the allocation table's chain to such a tile.
  void ReclaimTail();
  // Bytes of the host file; the tile count covers at most host size / 8192.
  int64_t HostSize() const;
  // Pushes the host file through to disk. Throws after marking the write as
  // failed when the host cannot.
  void SyncHost();
  // With deep flush, syncs what was written since the last sync: the write
  // order of a commit is then also the order in which it survives a power
  // loss.
  void Barrier();

  // ---- open files (kxCompoundFile.cpp) -------------------------------------
  TkxVirtualFile& File(int idx) { return *files_[static_cast<size_t>(idx)]; }
  bool FileValid(int idx) const {
    return idx >= 1 && idx < static_cast<int>(files_.size()) && files_[static_cast<size_t>(idx)];
  }
  // The chain of a stored file (of the root directory when `isRoot`); a chain
  // outside the file, looping, too short for `size` or running through the
  // allocation table's tiles (or the root's, for any other file) is damage.
  std::vector<int32_t> BuildChain(int32_t first, int64_t size, const std::string& what, bool isRoot = false);
  // A file whose chain shares a tile with the directory it lies in, or with
  // any directory above that, is damage: a tree walk would come back to
  // the directory forever, and a write would overwrite it.
  void CheckNotOnAncestors(int dirIdx, const std::vector<int32_t>& chain, const std::string& what);
  void LoadRoot();
  // Reloads everything from the host file (after a change by another process
  // or a failed commit).
  void ReloadAll();
  void ChangeCheck();
  // After a failed commit: forget every change that did not reach the host.
  bool NeedsReset() const { return write_failed_ || damaged_; }
  void ResetAfterFailure();
  // Whether changes that writes already reported as done wait in memory.
  bool HasUncommitted() const;
  // Keeps a failure that dropped such changes, so that it stays reported.
  void KeepCommitError(const std::string& error) {
    if (commit_error_.empty()) commit_error_ = error;
  }
  // The cached tile `k` of an open file, read from the host on first use.
  TkxTileSlot& Slot(int idx, int64_t k);
  void TrimSlots(int idx);
  int64_t ReadAt(int idx, void* buffer, int64_t count, int64_t pos);
  int64_t WriteAt(int idx, const void* buffer, int64_t count, int64_t pos);
  // Writes the file's tiles, the allocation table and its directory entry.
  void CommitFile(int idx);
  void CommitAll();
  // Sets the size of an open file; tiles beyond the end go to the free list
  // after the directory entry no longer refers to them.
  void SetSize(int idx, int64_t size);

  // ---- directories (kxCompoundFileDir.cpp) ---------------------------------
  static std::string EntryName(const uint8_t* e);
  std::vector<uint8_t> DirContents(int dirIdx);
  // Entry index of `name` in the directory, or -1.
  int Lookup(int dirIdx, const std::string& name);
  std::vector<uint8_t> ReadEntry(int dirIdx, int index);
  // The open-file index of an entry, opening it in memory when needed; the
  // directory gains a reference.
  int OpenChild(int dirIdx, int index);
  // Forgets an open file nobody uses any more (committing it first).
  void Release(int idx);

  // A transient reference on an open directory.
  class THold {
   public:
    THold(TkxCompoundFileImpl& impl, int idx) : impl_(impl), idx_(idx) { impl_.File(idx_).Refs++; }
    ~THold() {
      impl_.File(idx_).Refs--;
      try {
        impl_.Release(idx_);
      } catch (...) {
      }
    }
    int Index() const { return idx_; }

   private:
    TkxCompoundFileImpl& impl_;
    int idx_;
  };

  // Resolves all but the last name of `path`; the result holds the directory.
  std::unique_ptr<THold> ResolveDir(const std::vector<std::string>& names, size_t count);
  // Adds an entry (reusing a free one) and commits the directory.
  int NewEntry(int dirIdx, const std::string& name, bool isDir);
  // Truncates the entry's file and clears the entry (entry written first).
  void RemoveEntry(int dirIdx, int index);
  bool IsOpen(int dirIdx, int index) const;
  bool HasOpenFiles() const;

  // ---- inspection for the check --------------------------------------------
  int32_t RawEntry(int32_t n) const { return kxcf::Get32(master_.data() + kxcf::kFatOffset + 4 * int64_t(n)); }

 private:
  // Reads `tiles` consecutive host tiles from tile `first` straight into
  // `out` with one positioned read; a short read is a truncated tile.
  void ReadTileRun(int32_t first, int64_t tiles, uint8_t* out);

  // Locks and the background thread (kxCompoundFileLock.cpp).
  bool TakePhysical(bool write);
  // Refuse every operation on a damaged file; writes also after a failed
  // background commit.
  void CheckUsable() const;
  void CheckWritable() const;
  // The change check right after a physical lock was taken; on failure the
  // lock is given back.
  void LockedChangeCheck();
  void ReleasePhysical();
  void ThreadMain();
  void StopThread();

  std::shared_ptr<TkxFileSystem> host_;
  std::string name_;
  bool read_only_, exclusive_;
  TkxHandle fd_ = -1;
  TkxPhysicalLock plt_ = pltNone;
  std::vector<uint8_t> master_;        // header and allocation table, whole tiles
  std::vector<int32_t> master_chain_;  // tiles of the master file
  std::vector<bool> master_dirty_;     // per master tile
  int32_t cached_counter_ = 0;
  bool master_stale_link_ = false;  // the table's chain ends in a link past the tile count
  bool unsynced_ = false;           // written since the last sync
  std::vector<std::unique_ptr<TkxVirtualFile>> files_;
  std::vector<TClientLocks> clients_;
  bool deep_flush_ = false;
  mutable bool damaged_ = false;
  bool write_failed_ = false;
  mutable std::string damage_;
  std::mt19937 rng_;
  std::thread thread_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::string thread_error_;
  std::string commit_error_;
};

// Runs `body` inside a client read or write lock; a failure sets the last
// error and returns `failValue`.
template <typename F>
auto TkxCompoundFileIntf::Run(bool write, F&& body, decltype(body()) failValue) -> decltype(body()) {
  using kxcf::EkxFail;
  if (!impl_) {
    Fail(kxErrInvalidHandle, "Compound file " + kxcf::Quote(file_name_) + " not open.");
    return failValue;
  }
  std::lock_guard lock(impl_->mu);
  try {
    if (write)
      impl_->BeginWrite(client_);
    else
      impl_->BeginRead(client_);
  } catch (const EkxFail& e) {
    Fail(e.Code, e.what());
    return failValue;
  }
  // Changes earlier writes reported as done, which a reset below would drop.
  const bool pending = write && impl_->HasUncommitted();
  struct TEnd {
    TkxCompoundFileImpl& impl;
    int client;
    bool write;
    ~TEnd() {
      // Balanced with the Begin above, so the counters cannot be at 0; a
      // destructor must not throw in any case.
      try {
        if (write)
          impl.EndWrite(client);
        else
          impl.EndRead(client);
      } catch (...) {
      }
    }
  } end{*impl_, client_, write};
  try {
    return body();
  } catch (const EkxFail& e) {
    Fail(e.Code, e.what());
  } catch (const std::bad_alloc&) {
    Fail(kxErrIo, "Out of memory");
  } catch (const std::exception& e) {
    Fail(kxErrIo, e.what());
  }
  // Changes in memory that could not be written are dropped, so that what
  // the file shows is what the host file holds.
  if (write && impl_->NeedsReset()) {
    if (pending) impl_->KeepCommitError("earlier changes were dropped after: " + LastErrorMessage());
    impl_->ResetAfterFailure();
  }
  return failValue;
}

}  // namespace nmb
