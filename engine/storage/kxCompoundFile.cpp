/*
 * Keeps files and directories inside one host file cut into tiles. Tile 0 and the tiles chained
 * from it hold the header and a table of 32-bit next-tile links, and tile 1 starts the root
 * directory. Each stored file is a tile chain named by a fixed-size directory entry. All
 * TkxCompoundFileIntf objects that open one host file in a process share one TkxCompoundFileImpl
 * through a registry. Each operation runs through Run under a per-client read or write lock backed
 * by a host byte-range lock. Changes wait in per-file tile caches until a commit, which a
 * background thread also performs before dropping host locks.
 */
#include "kxCompoundFile.h"
#include "NmbText.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "NmbError.h"
#include "kxCompoundFormat.h"
#include "kxMemFileSystem.h"

namespace nmb {

using namespace kxcf;

namespace {

// Builds the value little-endian whatever the host byte order. Going through uint32_t means values
// stored as negative int32 read back unchanged.
int32_t Get32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}
void Put32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Bytes are folded in from the last to the first, so p[0] ends up as the least significant byte.
int64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}
void Put64(uint8_t* p, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// A double is stored as its 8 raw bytes, in the same little-endian order as the integers.
void PutDouble(uint8_t* p, double d) {
  int64_t v;
  std::memcpy(&v, &d, 8);
  Put64(p, v);
}
double GetDouble(const uint8_t* p) {
  int64_t v = Get64(p);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// Returns a day count with a fraction: seconds since the system clock's epoch divided by 86400,
// plus 25569. For example, 43200 seconds gives 25569.5.
double NowDateTime() {
  using namespace std::chrono;
  double secs = duration<double>(system_clock::now().time_since_epoch()).count();
  return 25569.0 + secs / 86400.0;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// A failure with the last error it sets.
class EkxFail : public EkxCompoundFile {
 public:
  EkxFail(int code, const std::string& msg) : EkxCompoundFile(msg), Code(code) {}
  int Code;
};

// One host file system is created on first use and shared by every caller that names no host.
std::shared_ptr<TkxFileSystem> HostSystem() {
  static std::shared_ptr<TkxFileSystem> os = std::make_shared<TkxOSFileSystem>("");
  return os;
}

// Splits a stored path into its names; empty components are ignored.
std::vector<std::string> SplitPath(const std::string& path) {
  // The loop runs while i is at most the length so that the last name is taken. "/a//b/" gives
  // {"a","b"}, and both "" and "/" give an empty list, which callers treat as the root.
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Rejects names that a directory entry cannot hold or that would stand for path steps: empty, "."
// and "..", names longer than kMaxNameLength, and names with an embedded NUL, which EntryName
// would cut short.
void CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > static_cast<size_t>(kMaxNameLength) ||
      name.find('\0') != std::string::npos)
    throw EkxFail(kxErrInvalidName, "Invalid file name " + Quote(name));
}

// A cached copy of one tile of a stored file. Modified marks bytes that have not yet been written
// to the host.
struct TkxTileSlot {
  std::unique_ptr<uint8_t[]> Buf;
  bool Modified = false;
};

// Tiles cached per open file before a commit is forced.
constexpr size_t kMaxCachedTiles = 1024;

}  // namespace

// One stored file (or directory) open in memory.
struct TkxVirtualFile {
  int Parent = -1;    // open-file index of its directory; -1 for the root
  int DirIndex = -1;  // entry index in that directory
  bool IsDir = false;
  bool Gone = false;  // deleted by another process
  int64_t Size = 0;
  // Stays kNoTile while the file has no tiles; BuildChain follows the chain from here.
  int32_t FirstTile = kNoTile;
  // The file's host tiles in order; entry k holds the file bytes from k * kTileSize onward.
  std::vector<int32_t> Chain;
  std::map<int64_t, TkxTileSlot> Slots;  // tile index in the file -> cached tile
  int OpenCount = 0;                     // handles on it
  int Refs = 0;                          // open children and transient holds
  bool EntryDirty = false;               // size or first tile changed
};

// The shared state of one host file in this process.
class TkxCompoundFileImpl {
 public:
  // Read and Write count the nested Begin calls of one client. AddClient sets both to 0, and a
  // Read below 0 marks the slot as free.
  struct TClientLocks {
    int Read = -1, Write = -1;  // -1/-1 = free slot
  };

  // rng_ randomises the pauses between retries in TakePhysical.
  TkxCompoundFileImpl(std::shared_ptr<TkxFileSystem> host, std::string name, bool readOnly, bool exclusive)
      : host_(std::move(host)), name_(std::move(name)), read_only_(readOnly), exclusive_(exclusive),
        rng_(std::random_device{}()) {}
  // The thread is stopped before the handle closes, because its pass uses that handle.
  ~TkxCompoundFileImpl() {
    StopThread();
    if (fd_ >= 0) host_->CloseFile(fd_);
  }

  // Held by every Intf call and by the background thread's pass around any use of this object's
  // state.
  std::recursive_mutex mu;

  // ---- opening and closing --------------------------------------------
  void OpenHost(bool startThread) {
    // The header is checked under a shared host lock, then the master and the root are built in
    // memory. Any failure closes the handle and resets plt_ before rethrowing. Slot 0 of files_
    // stays null and slot 1 is the root, which FileValid and the loops starting at 2 rely on. The
    // host lock is released at the end, so an open file holds no host lock until a client begins.
    int mode = read_only_ ? kxOpenRead : kxOpenReadWrite;
    mode |= exclusive_ ? kxShareExclusive : kxShareDenyNone;
    fd_ = host_->OpenFile(name_, mode);
    if (fd_ < 0) throw EkxCompoundFile("Cannot open file " + name_ + ".");
    try {
      if (!TakePhysical(false)) throw EkxCompoundFile("Cannot lock file " + name_ + ".");
      plt_ = pltRead;
      LoadMaster();
      files_.clear();
      files_.push_back(nullptr);  // slot 0 is the master file, kept in master_
      auto root = std::make_unique<TkxVirtualFile>();
      root->IsDir = true;
      files_.push_back(std::move(root));
      LoadRoot();
      ReleasePhysical();
    } catch (...) {
      host_->CloseFile(fd_);
      fd_ = -1;
      plt_ = pltNone;
      throw;
    }
    // The thread starts only after a successful open, so a failed open leaves no thread to join.
    if (startThread) thread_ = std::thread([this] { ThreadMain(); });
  }

  // Last client gone: commit, release, close. Throws on failure after cleaning up.
  void CloseHost() {
    // The thread stops before mu is taken, so it cannot run a pass against the handle being
    // closed.
    StopThread();
    std::string err;
    {
      std::lock_guard lock(mu);
      // A client still inside a Begin/End pair only produces an error message; the commit, the
      // unlock and the close still happen.
      for (const TClientLocks& c : clients_)
        if (c.Read > 0 || c.Write > 0) err = "Closing compound file with active lock.";
      try {
        if (plt_ == pltWrite) CommitAll();
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (plt_ != pltNone) ReleasePhysical();
      host_->CloseFile(fd_);
      fd_ = -1;
    }
    // An error from the background thread is reported only when the close itself raised none.
    if (err.empty()) err = thread_error_;
    if (!err.empty()) throw EkxCompoundFile(err);
  }

  // Reuses the first free slot and otherwise grows the table. The index is the client's id for
  // every lock call, so slots never move.
  int AddClient() {
    for (size_t i = 0; i < clients_.size(); ++i)
      if (clients_[i].Read < 0) {
        clients_[i] = TClientLocks{0, 0};
        return static_cast<int>(i);
      }
    size_t first = clients_.size();
    clients_.resize(clients_.size() + 10);  // the table grows by ten slots
    clients_[first] = TClientLocks{0, 0};
    return static_cast<int>(first);
  }
  // Returns the number of clients left.
  int RemoveClient(int c) {
    // The slot goes back to -1/-1, and AddClient can reuse it.
    clients_[static_cast<size_t>(c)] = TClientLocks{};
    int n = 0;
    for (const TClientLocks& cl : clients_) n += cl.Read >= 0;
    return n;
  }
  int ClientCount() const {
    int n = 0;
    for (const TClientLocks& cl : clients_) n += cl.Read >= 0;
    return n;
  }

  // ---- client locks -----------------------------------------------------
  void BeginRead(int c) {
    // A client that already holds a read or write lock simply nests. Otherwise another client's
    // write lock refuses the read. The host gets a shared lock only when it holds none, and
    // ChangeCheck then reloads if another process has committed since the last load. A host lock
    // that is already held covers the new reader.
    TClientLocks& me = clients_[static_cast<size_t>(c)];
    if (me.Read > 0 || me.Write > 0) {
      ++me.Read;
      return;
    }
    for (size_t i = 0; i < clients_.size(); ++i)
      if (static_cast<int>(i) != c && clients_[i].Write > 0)
        throw EkxFail(kxErrSharingViolation, "Compound file " + Quote(name_) + " is locked for writing.");
    if (plt_ == pltNone) {
      if (!TakePhysical(false)) throw EkxFail(kxErrSharingViolation, "Cannot lock file " + name_ + ".");
      plt_ = pltRead;
      ChangeCheck();
    }
    ++me.Read;
  }

  // A writer excludes every other client in this process, readers included, but not its own read
  // lock. On first taking the host write lock, the header's change counter is raised in memory. It
  // reaches the host with the next commit, and other processes then see a different counter and
  // reload.
  void BeginWrite(int c) {
    if (read_only_) throw EkxFail(kxErrAccessDenied, "Compound file " + Quote(name_) + " not open for writing.");
    if (damaged_) throw EkxFail(kxErrIo, damage_);
    TClientLocks& me = clients_[static_cast<size_t>(c)];
    if (me.Write > 0) {
      ++me.Write;
      return;
    }
    for (size_t i = 0; i < clients_.size(); ++i)
      if (static_cast<int>(i) != c && (clients_[i].Write > 0 || clients_[i].Read > 0))
        throw EkxFail(kxErrSharingViolation, "Compound file " + Quote(name_) + " is in use.");
    if (plt_ != pltWrite) {
      // An open-file-description lock converts in place, so a held read lock
      // stays when the write lock is refused.
      if (!TakePhysical(true)) throw EkxFail(kxErrSharingViolation, "Cannot lock file " + name_ + ".");
      plt_ = pltWrite;
      ChangeCheck();
      SetHeader(kOffChangeCounter, Header(kOffChangeCounter) + 1);
    }
    ++me.Write;
  }

  // Ending a lock only lowers counters. Host locks stay until ReleasePass finds that no client
  // needs them.
  void EndRead(int c) {
    TClientLocks& me = clients_[static_cast<size_t>(c)];
    if (me.Read <= 0) throw EkxCompoundFile("EndRead without BeginRead called.");
    --me.Read;
  }
  void EndWrite(int c) {
    TClientLocks& me = clients_[static_cast<size_t>(c)];
    if (me.Write <= 0) throw EkxCompoundFile("EndWrite without BeginWrite called.");
    --me.Write;
  }

  // Gives up physical locks no client needs (the background thread's pass).
  void ReleasePass() {
    // With no writer left, pending changes are committed. The host lock is then downgraded to
    // shared if some client still reads, or released otherwise. The commit error is rethrown only
    // after the lock has been changed, so a failed commit does not keep the write lock.
    bool anyWrite = false, anyRead = false;
    for (const TClientLocks& c : clients_) {
      anyWrite = anyWrite || c.Write > 0;
      anyRead = anyRead || c.Read > 0;
    }
    if (plt_ == pltWrite && !anyWrite) {
      std::string err;
      try {
        CommitAll();
      } catch (const std::exception& e) {
        err = e.what();
      }
      if (anyRead) {
        if (!host_->LockFile(fd_, false, kLockStart + kLockCount, kLockStart))
          throw EkxCompoundFile("Could not downgrade compound file locking");
        plt_ = pltRead;
      } else {
        ReleasePhysical();
      }
      if (!err.empty()) throw EkxCompoundFile(err);
    } else if (plt_ == pltRead && !anyRead && !anyWrite) {
      ReleasePhysical();
    }
  }

  TkxPhysicalLock Physical() const { return plt_; }
  bool ReadOnly() const { return read_only_; }
  bool Exclusive() const { return exclusive_; }
  bool Damaged() const { return damaged_; }
  const std::string& Name() const { return name_; }
  TkxFileSystem& Host() { return *host_; }

  // ---- master file ------------------------------------------------------
  int32_t Header(int off) const { return Get32(master_.data() + off); }
  // Header fields are read from the in-memory tile 0, which reflects the last LoadMaster plus this
  // process's own changes. SetHeader marks only master tile 0 dirty, so header offsets lie within
  // that tile.
  void SetHeader(int off, int32_t v) {
    Put32(master_.data() + off, v);
    master_dirty_[0] = true;
  }
  int32_t TileCount() const { return Header(kOffTileCount); }

  // Table entry n sits at byte kFatOffset + 4n of master_, which spans several tiles once the
  // table outgrows tile 0. SetEntry marks master tile (kFatOffset + 4n) / kTileSize dirty.
  int32_t Entry(int32_t n) const {
    if (n < 0 || n >= TileCount()) Damage("Tile " + std::to_string(n) + " lies outside the file.");
    return Get32(master_.data() + kFatOffset + 4 * int64_t(n));
  }
  void SetEntry(int32_t n, int32_t v) {
    int64_t off = kFatOffset + 4 * int64_t(n);
    Put32(master_.data() + off, v);
    master_dirty_[static_cast<size_t>(off / kTileSize)] = true;
  }
  // Successor of `t` in a chain: -1 at the end; anything outside the file is damage.
  int32_t Next(int32_t t) const {
    // A valid successor is either kEndOfChain or a tile from 1 to TileCount() - 1. Next rejects
    // tile 0.
    int32_t e = Entry(t);
    if (e == kEndOfChain) return e;
    if (e < 1 || e >= TileCount())
      Damage("Tile chain entry of tile " + std::to_string(t) + " points outside the file.");
    return e;
  }

  // Sets the damage state and throws. From then on BeginWrite refuses every write with this
  // message. damaged_ and damage_ are mutable so that const readers such as Entry can call this.
  [[noreturn]] void Damage(const std::string& why) const {
    damaged_ = true;
    damage_ = "Compound file " + Quote(name_) + " is damaged: " + why;
    throw EkxFail(kxErrIo, damage_);
  }

  // ---- host tiles -------------------------------------------------------
  void ReadTile(int32_t tile, uint8_t* buf) {
    // Besides tile 0, a short read of a tile counts as damage, while a failed read with a negative
    // count reports the host error instead.
    if (tile == 0) {
      // The lock bytes are never read as data.
      std::memset(buf, 0, kTileSize);
      if (host_->FileRead(fd_, buf, kLockStart, 0) != kLockStart ||
          host_->FileRead(fd_, buf + kFatOffset, kTileSize - kFatOffset, kFatOffset) != kTileSize - kFatOffset)
        Damage("Tile 0 is truncated.");
      return;
    }
    int64_t n = host_->FileRead(fd_, buf, kTileSize, int64_t(tile) * kTileSize);
    if (n < 0) throw EkxFail(host_->GetLastError(), "Cannot read tile " + std::to_string(tile) + " of " + name_);
    if (n != kTileSize) Damage("Tile " + std::to_string(tile) + " is truncated.");
  }

  // Tile 0 is written in the same two parts as it is read, so the bytes between kLockStart and
  // kFatOffset are never written, and a header of all zero bytes is refused. Any short write sets
  // write_failed_, which makes NeedsReset true so that Run reloads from the host afterwards.
  // firstOfFile only names the file in the message.
  void WriteTile(int32_t tile, const uint8_t* buf, int32_t firstOfFile) {
    bool ok;
    if (tile == 0) {
      bool zero = true;
      for (int i = 0; i < kHeaderSize; ++i) zero = zero && buf[i] == 0;
      if (zero) throw EkxCompoundFile("Fatal compound file error: Writing corrupted header tile.");
      ok = host_->FileWrite(fd_, buf, kLockStart, 0) == kLockStart &&
           host_->FileWrite(fd_, buf + kFatOffset, kTileSize - kFatOffset, kFatOffset) == kTileSize - kFatOffset;
    } else {
      ok = host_->FileWrite(fd_, buf, kTileSize, int64_t(tile) * kTileSize) == kTileSize;
    }
    if (!ok) {
      write_failed_ = true;
      int err = host_->GetLastError();
      throw EkxFail(err ? err : kxErrIo, "Fatal compound file error: Cannot commit page " + std::to_string(tile) +
                                             " for file starting at page " + std::to_string(firstOfFile) + ": " +
                                             TkxFileSystem::GetErrorMessage(err));
    }
  }

  // Reads tile 0 and checks the magic and the version. It then validates the header fields against
  // the host size and follows the master chain from tile 0, appending each tile to master_. The
  // chain fails on a loop, meaning more tiles than the count, or when it is shorter than
  // MasterSize needs. cached_counter_ keeps the change counter seen, for ChangeCheck.
  void LoadMaster() {
    std::vector<uint8_t> t0(kTileSize);
    ReadTile(0, t0.data());
    if (static_cast<uint32_t>(Get32(t0.data() + kOffMagic)) != kMagic)
      throw EkxCompoundFile("File " + name_ + " is not a valid kxsoft Compound file.");
    int32_t version = Get32(t0.data() + kOffVersion);
    if (version > kVersion)
      throw EkxCompoundFile("Do not support kxsoft Compound file version " + std::to_string(version) + " (" +
                            name_ + ").");
    master_ = std::move(t0);
    master_chain_ = {0};
    master_dirty_ = {false};
    int64_t hostSize = host_->GetFileSize(fd_);
    int64_t count = Header(kOffTileCount);
    if (version < 1) Damage("Unknown format version " + std::to_string(version) + ".");
    // For example, a host file of exactly 10 tiles' bytes allows a tile count from 2 to 10.
    if (count < 2 || count > hostSize / kTileSize)
      Damage("Tile count " + std::to_string(count) + " does not fit a host file of " + std::to_string(hostSize) +
             " bytes.");
    int32_t rootSize = Header(kOffRootSize);
    // The root must consist of whole entries and fit in the tiles other than tile 0.
    if (rootSize < 0 || rootSize % kEntrySize != 0 || int64_t(rootSize) > (count - 1) * kTileSize)
      Damage("Root directory size " + std::to_string(rootSize) + " is invalid.");
    int32_t freeHead = Header(kOffFreeHead);
    if (freeHead >= 0 && (freeHead < 2 || freeHead >= count))
      Damage("Free list head " + std::to_string(freeHead) + " lies outside the file.");
    // Load the whole chain of the master file: the tiles its size needs and
    // any that a shrink left behind.
    int64_t need = (MasterSize(count) + kTileSize - 1) / kTileSize;
    int32_t t = 0;
    for (;;) {
      int64_t off = kFatOffset + 4 * int64_t(t);
      if (off + 4 > static_cast<int64_t>(master_.size()))
        Damage("The allocation table chain is broken at tile " + std::to_string(t) + ".");
      int32_t nx = Get32(master_.data() + off);
      if (nx == kEndOfChain) break;
      if (nx < 1 || nx >= count) Damage("The allocation table chain points outside the file.");
      if (static_cast<int64_t>(master_chain_.size()) >= count) Damage("The allocation table chain loops.");
      master_.resize(master_.size() + kTileSize);
      ReadTile(nx, master_.data() + master_.size() - kTileSize);
      master_chain_.push_back(nx);
      master_dirty_.push_back(false);
      t = nx;
    }
    if (static_cast<int64_t>(master_chain_.size()) < need) Damage("The allocation table is shorter than its tiles.");
    cached_counter_ = Header(kOffChangeCounter);
  }

  // Table tiles after tile 0 go out first and the header tile goes last, so the tile count and
  // free-list head reach the host only after the entries they refer to.
  void CommitMaster() {
    for (size_t k = 1; k < master_chain_.size(); ++k)
      if (master_dirty_[k]) {
        WriteTile(master_chain_[k], master_.data() + k * kTileSize, 0);
        master_dirty_[k] = false;
      }
    if (master_dirty_[0]) {
      WriteTile(0, master_.data(), 0);
      master_dirty_[0] = false;
    }
  }

  // Takes `n` tiles: from the free list first, then at the end of the host
  // file (after growing the allocation table when its entries do not fit).
  // Their entries are left unlinked.
  std::vector<int32_t> AllocTiles(int64_t n) {
    std::vector<int32_t> out;
    // Each tile taken from the free list gets the entry kUnlinked. If the list later leads back to
    // an already taken tile, its kUnlinked entry is caught as a loop.
    while (static_cast<int64_t>(out.size()) < n && Header(kOffFreeHead) >= 0) {
      int32_t t = Header(kOffFreeHead);
      if (t < 2 || t >= TileCount()) Damage("Free list points outside the file.");
      int32_t nx = Entry(t);
      if (nx == kUnlinked) Damage("The free list loops at tile " + std::to_string(t) + ".");
      if (nx >= TileCount() || (nx >= 0 && nx < 2)) Damage("Free list points outside the file.");
      SetHeader(kOffFreeHead, nx < 0 ? kFreeListEmpty : nx);
      SetEntry(t, kUnlinked);
      out.push_back(t);
    }
    int64_t rest = n - static_cast<int64_t>(out.size());
    if (rest == 0) return out;
    int64_t count = TileCount();
    int64_t extra = 0;
    // More tiles can need more table space, and each added table tile is itself a new tile at the
    // end, so the loop counts again with extra included. For example, if count + rest entries no
    // longer fit, one table tile is appended at index count and the data tiles start at count + 1.
    while (MasterSize(count + extra + rest) > static_cast<int64_t>(master_.size())) {
      int32_t tile = static_cast<int32_t>(count + extra++);
      master_.resize(master_.size() + kTileSize, 0);
      master_dirty_.push_back(true);
      SetEntry(master_chain_.back(), tile);
      master_chain_.push_back(tile);
      SetEntry(tile, kEndOfChain);
    }
    if (count + extra + rest > INT32_MAX) throw EkxFail(kxErrDiskFull, "Compound file " + Quote(name_) + " is full.");
    for (int64_t i = 0; i < rest; ++i) {
      int32_t tile = static_cast<int32_t>(count + extra + i);
      SetEntry(tile, kUnlinked);
      out.push_back(tile);
    }
    SetHeader(kOffTileCount, static_cast<int32_t>(count + extra + rest));
    return out;
  }

  // Puts `tiles` (a linked chain piece) at the front of the free list.
  void FreeTiles(const std::vector<int32_t>& tiles) {
    // The piece's internal links must already be in place; only its last entry is pointed at the
    // old head. For example, the piece {7, 9} with head 4 gives 9 -> 4, and the new head is 7.
    if (tiles.empty()) return;
    SetEntry(tiles.back(), Header(kOffFreeHead));
    SetHeader(kOffFreeHead, tiles.front());
  }

  // Cuts free tiles off the end of the host file; returns the new tile count.
  void ShrinkHost() {
    // The free list is walked once with a seen-mask. Free tiles at the end of the file are dropped
    // and the remaining free tiles are relinked in their old order. The table is committed before
    // the host file is cut. For example, count 10 with tiles 9, 8 and 5 free gives count 8 and a
    // free list of just 5.
    int32_t count = TileCount();
    std::vector<int32_t> list;
    std::vector<bool> isFree(static_cast<size_t>(count), false);
    for (int32_t t = Header(kOffFreeHead); t >= 0;) {
      if (t < 2 || t >= count || isFree[static_cast<size_t>(t)]) Damage("The free list is broken.");
      isFree[static_cast<size_t>(t)] = true;
      list.push_back(t);
      t = Entry(t);
      if (t != kEndOfChain && t >= count) Damage("The free list is broken.");
    }
    int32_t newCount = count;
    while (newCount > 2 && isFree[static_cast<size_t>(newCount - 1)]) --newCount;
    if (newCount == count) return;
    int32_t head = kFreeListEmpty;
    int32_t prev = -1;
    for (int32_t t : list) {
      if (t >= newCount) continue;
      if (prev < 0) head = t;
      else SetEntry(prev, t);
      prev = t;
    }
    if (prev >= 0) SetEntry(prev, kEndOfChain);
    SetHeader(kOffFreeHead, head);
    SetHeader(kOffTileCount, newCount);
    CommitMaster();
    if (host_->GetFileSize(fd_) > int64_t(newCount) * kTileSize)
      host_->SetFileSize(fd_, int64_t(newCount) * kTileSize);
  }

  // ---- open files -------------------------------------------------------
  TkxVirtualFile& File(int idx) { return *files_[static_cast<size_t>(idx)]; }
  // Slot 0 is never a valid open file, and released slots hold null.
  bool FileValid(int idx) const {
    return idx >= 1 && idx < static_cast<int>(files_.size()) && files_[static_cast<size_t>(idx)];
  }

  // Follows Next from first, and more links than there are tiles means a loop. A chain longer than
  // size needs is accepted, while a shorter one is damage. kNoTile with size 0 gives an empty
  // chain.
  std::vector<int32_t> BuildChain(int32_t first, int64_t size, const std::string& what) {
    std::vector<int32_t> chain;
    if (first == kNoTile) {
      if (size != 0) Damage(what + " has a size but no tiles.");
      return chain;
    }
    if (first < 1 || first >= TileCount()) Damage(what + " starts outside the file.");
    for (int32_t t = first; t != kEndOfChain; t = Next(t)) {
      if (static_cast<int64_t>(chain.size()) >= TileCount()) Damage(what + " has a tile chain that loops.");
      chain.push_back(t);
    }
    if (int64_t(chain.size()) * kTileSize < size) Damage(what + " is larger than its tile chain.");
    return chain;
  }

  // The root has no directory entry: its size comes from the header and its chain starts at
  // kRootTile.
  void LoadRoot() {
    TkxVirtualFile& root = File(1);
    root.Slots.clear();
    root.Size = Header(kOffRootSize);
    root.FirstTile = kRootTile;
    root.Chain = BuildChain(kRootTile, root.Size, "The root directory");
    root.EntryDirty = false;
  }

  // Reloads everything from the host file (after a change by another process
  // or a failed commit).
  void ReloadAll() {
    // Cached tiles and unsaved entry changes are dropped first. Each open file is then reloaded
    // parent first, since its entry is read through the parent's freshly built chain, and the done
    // flags load each file once. A gone parent, a missing entry or a cleared entry marks the file
    // Gone with no tiles.
    for (auto& f : files_)
      if (f) {
        f->Slots.clear();
        f->EntryDirty = false;
      }
    LoadMaster();
    LoadRoot();
    std::vector<bool> done(files_.size(), false);
    done[1] = true;
    std::function<void(int)> reload = [&](int i) {
      if (done[static_cast<size_t>(i)]) return;
      done[static_cast<size_t>(i)] = true;
      TkxVirtualFile& f = File(i);
      reload(f.Parent);
      TkxVirtualFile& dir = File(f.Parent);
      uint8_t e[kEntrySize];
      if (dir.Gone || ReadAt(f.Parent, e, kEntrySize, int64_t(f.DirIndex) * kEntrySize) != kEntrySize || e[0] == 0) {
        f.Gone = true;
        f.Size = 0;
        f.FirstTile = kNoTile;
        f.Chain.clear();
        return;
      }
      f.Size = Get64(e + kEntOffSize);
      f.FirstTile = Get32(e + kEntOffFirstTile);
      if (f.Size < 0) Damage("A directory entry has a negative size.");
      f.Chain = BuildChain(f.FirstTile, f.Size, "File " + EntryName(e));
    };
    for (size_t i = 2; i < files_.size(); ++i)
      if (files_[i]) reload(static_cast<int>(i));
  }

  // Reads the counter from the host rather than from master_, because another process may have
  // committed. An unchanged counter keeps every cache.
  void ChangeCheck() {
    uint8_t b[4];
    if (host_->FileRead(fd_, b, 4, kOffChangeCounter) != 4) Damage("The header is truncated.");
    if (Get32(b) != cached_counter_) ReloadAll();
  }

  // After a failed commit: forget every change that did not reach the host.
  bool NeedsReset() const { return write_failed_ || damaged_; }
  // A failed reload leaves the file damaged, so BeginWrite refuses writes from then on. damage_
  // keeps an earlier reason when there is one.
  void ResetAfterFailure() {
    write_failed_ = false;
    try {
      ReloadAll();
    } catch (const std::exception&) {
      damaged_ = true;
      if (damage_.empty()) damage_ = "Compound file " + Quote(name_) + " could not be reloaded.";
    }
  }

  // Tiles within Chain are read from the host on first use. Tiles past it, from a file grown in
  // memory and not yet committed, start as zeros.
  TkxTileSlot& Slot(int idx, int64_t k) {
    TkxVirtualFile& f = File(idx);
    auto it = f.Slots.find(k);
    if (it != f.Slots.end()) return it->second;
    TkxTileSlot s;
    s.Buf = std::make_unique<uint8_t[]>(kTileSize);
    if (k < static_cast<int64_t>(f.Chain.size())) ReadTile(f.Chain[static_cast<size_t>(k)], s.Buf.get());
    else std::memset(s.Buf.get(), 0, kTileSize);
    return f.Slots.emplace(k, std::move(s)).first->second;
  }

  // Once more than kMaxCachedTiles are cached, only clean tiles are dropped. Modified tiles stay
  // until they are committed, so the cache can stay above the limit.
  void TrimSlots(int idx) {
    TkxVirtualFile& f = File(idx);
    if (f.Slots.size() <= kMaxCachedTiles) return;
    for (auto it = f.Slots.begin(); it != f.Slots.end();)
      it = it->second.Modified ? std::next(it) : f.Slots.erase(it);
  }

  // Reads are clamped to the size, and a position at or past the end gives 0. For example, size
  // 100, position 90 and count 50 copy 10 bytes. Each chunk stays within one tile.
  int64_t ReadAt(int idx, void* buffer, int64_t count, int64_t pos) {
    TkxVirtualFile& f = File(idx);
    if (pos < 0 || count < 0) throw EkxFail(kxErrInvalidHandle, "Invalid position");
    if (pos >= f.Size) return 0;
    int64_t n = std::min(count, f.Size - pos);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int64_t done = 0; done < n;) {
      int64_t p = pos + done;
      int64_t off = p % kTileSize;
      int64_t chunk = std::min(n - done, kTileSize - off);
      std::memcpy(out + done, Slot(idx, p / kTileSize).Buf.get() + off, static_cast<size_t>(chunk));
      done += chunk;
    }
    TrimSlots(idx);
    return n;
  }

  // Writing past the end first extends the file through SetSize, which zero-fills and commits, so
  // any gap reads as zeros. The INT64_MAX / 2 limits keep pos + count from overflowing.
  int64_t WriteAt(int idx, const void* buffer, int64_t count, int64_t pos) {
    TkxVirtualFile& f = File(idx);
    if (pos < 0 || count < 0 || pos > INT64_MAX / 2 || count > INT64_MAX / 2)
      throw EkxFail(kxErrInvalidHandle, "Invalid position");
    if (pos > f.Size) SetSize(idx, pos);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (int64_t done = 0; done < count;) {
      int64_t p = pos + done;
      int64_t off = p % kTileSize;
      int64_t chunk = std::min(count - done, kTileSize - off);
      TkxTileSlot& s = Slot(idx, p / kTileSize);
      std::memcpy(s.Buf.get() + off, in + done, static_cast<size_t>(chunk));
      s.Modified = true;
      done += chunk;
      if (pos + done > f.Size) {
        f.Size = pos + done;
        f.EntryDirty = true;
      }
      // When the cache passes kMaxCachedTiles in the middle of a write, the file is committed and
      // trimmed so that memory stays bounded.
      if (f.Slots.size() > kMaxCachedTiles) {
        CommitFile(idx);
        TrimSlots(idx);
      }
    }
    return count;
  }

  // Writes the file's tiles, the allocation table and its directory entry.
  void CommitFile(int idx) {
    // Gone files are skipped. Missing tiles are allocated and linked onto the chain in memory. For
    // example, a size of three tiles with a one-tile chain allocates tiles a and b and links
    // old-last -> a -> b -> end.
    TkxVirtualFile& f = File(idx);
    if (f.Gone) return;
    int64_t need = (f.Size + kTileSize - 1) / kTileSize;
    size_t oldLen = f.Chain.size();
    if (need > static_cast<int64_t>(oldLen)) {
      std::vector<int32_t> tiles = AllocTiles(need - static_cast<int64_t>(oldLen));
      if (oldLen == 0) {
        f.FirstTile = tiles[0];
        f.EntryDirty = true;
      } else {
        SetEntry(f.Chain.back(), tiles[0]);
      }
      for (size_t i = 0; i + 1 < tiles.size(); ++i) SetEntry(tiles[i], tiles[i + 1]);
      SetEntry(tiles.back(), kEndOfChain);
      f.Chain.insert(f.Chain.end(), tiles.begin(), tiles.end());
    }
    // Data tiles first: a failure leaves the allocation table and the
    // directory entry describing the old contents.
    std::vector<uint8_t> zero;
    // Only modified cached tiles are written. New tiles that were never cached are written as
    // zeros, so old host bytes do not show up inside the file.
    for (size_t k = 0; k < f.Chain.size(); ++k) {
      auto it = f.Slots.find(static_cast<int64_t>(k));
      if (it != f.Slots.end()) {
        if (it->second.Modified) WriteTile(f.Chain[k], it->second.Buf.get(), f.FirstTile);
      } else if (k >= oldLen) {
        zero.resize(kTileSize, 0);
        WriteTile(f.Chain[k], zero.data(), f.FirstTile);  // grown without data
      }
    }
    CommitMaster();
    // The root's size lives in the header. Any other file's entry is rewritten in its parent,
    // which is committed in turn, so a commit climbs toward the root.
    if (f.EntryDirty) {
      if (f.Parent < 0) {
        SetHeader(kOffRootSize, static_cast<int32_t>(f.Size));
        CommitMaster();
      } else {
        uint8_t e[kEntrySize];
        if (ReadAt(f.Parent, e, kEntrySize, int64_t(f.DirIndex) * kEntrySize) != kEntrySize)
          Damage("A directory entry is missing.");
        Put64(e + kEntOffSize, f.Size);
        Put32(e + kEntOffFirstTile, f.FirstTile);
        // The modified time changes only when the entry does, that is when the size or the first
        // tile changes.
        PutDouble(e + kEntOffModified, NowDateTime());
        WriteAt(f.Parent, e, kEntrySize, int64_t(f.DirIndex) * kEntrySize);
        CommitFile(f.Parent);
      }
    }
    for (auto& [k, s] : f.Slots) s.Modified = false;
    f.EntryDirty = false;
  }

  // Scans the open files from the highest index down and commits each one that has unsaved tiles
  // or an unsaved entry. Any failure reloads from the host before rethrowing, so memory again
  // matches the host.
  void CommitAll() {
    try {
      for (size_t i = files_.size(); i-- > 1;) {
        if (!files_[i]) continue;
        bool dirty = files_[i]->EntryDirty;
        for (auto& [k, s] : files_[i]->Slots) dirty = dirty || s.Modified;
        if (dirty) CommitFile(static_cast<int>(i));
      }
      CommitMaster();
    } catch (const EkxCompoundFile&) {
      ResetAfterFailure();
      throw;
    }
  }

  // Sets the size of an open file; tiles beyond the end go to the free list
  // after the directory entry no longer refers to them.
  void SetSize(int idx, int64_t size) {
    TkxVirtualFile& f = File(idx);
    // The upper bound is the most bytes that INT32_MAX tiles can hold.
    if (size < 0 || size > int64_t(INT32_MAX) * kTileSize) throw EkxFail(kxErrDiskFull, "Invalid size");
    if (size == f.Size) return;
    // Growing commits at once, so the new tiles are allocated and written as zeros.
    if (size > f.Size) {
      // The bytes past the old end are zero, whatever the tile held before.
      if (f.Size % kTileSize != 0) {
        TkxTileSlot& s = Slot(idx, f.Size / kTileSize);
        std::memset(s.Buf.get() + f.Size % kTileSize, 0, static_cast<size_t>(kTileSize - f.Size % kTileSize));
        s.Modified = true;
      }
      f.Size = size;
      f.EntryDirty = true;
      CommitFile(idx);
      return;
    }
    // keep is the number of tiles the new size needs; for example, one tile plus one byte keeps 2.
    // Cached tiles from keep on are dropped without being written.
    int64_t keep = (size + kTileSize - 1) / kTileSize;
    for (auto it = f.Slots.lower_bound(keep); it != f.Slots.end();) it = f.Slots.erase(it);
    f.Size = size;
    f.EntryDirty = true;
    std::vector<int32_t> tail;
    if (static_cast<int64_t>(f.Chain.size()) > keep) {
      tail.assign(f.Chain.begin() + keep, f.Chain.end());
      f.Chain.resize(static_cast<size_t>(keep));
      if (keep == 0) f.FirstTile = kNoTile;
    }
    CommitFile(idx);  // the entry no longer refers to the tail
    // The cut chain is ended and freed only after the entry commit, so a failure before that point
    // leaves the tail still owned by the file on the host. ShrinkHost may then return tiles at the
    // end to the host.
    if (!tail.empty()) {
      if (keep > 0) SetEntry(f.Chain.back(), kEndOfChain);
      FreeTiles(tail);
      CommitMaster();
      ShrinkHost();
    }
  }

  // ---- directories ------------------------------------------------------
  static std::string EntryName(const uint8_t* e) {
    // A name ends at a NUL within kNameSize bytes, or fills all of them.
    size_t n = 0;
    while (n < static_cast<size_t>(kNameSize) && e[n]) ++n;
    return std::string(reinterpret_cast<const char*>(e), n);
  }

  // Reads the whole directory and rejects any entry in use whose name has no NUL within kNameSize.
  // An entry is in use when its first name byte is nonzero.
  std::vector<uint8_t> DirContents(int dirIdx) {
    TkxVirtualFile& d = File(dirIdx);
    std::vector<uint8_t> buf(static_cast<size_t>(d.Size));
    if (ReadAt(dirIdx, buf.data(), d.Size, 0) != d.Size) Damage("A directory is truncated.");
    for (int64_t i = 0; i < d.Size / kEntrySize; ++i) {
      const uint8_t* e = buf.data() + i * kEntrySize;
      if (e[0] && std::memchr(e, 0, kNameSize) == nullptr)
        Damage("Directory entry " + std::to_string(i) + " has a broken name.");
    }
    return buf;
  }

  // Entry index of `name` in the directory, or -1.
  int Lookup(int dirIdx, const std::string& name) {
    // A name starting with '*' matches the first entry in use; other names are compared with
    // NmbSameText.
    std::vector<uint8_t> buf = DirContents(dirIdx);
    for (size_t i = 0; i < buf.size() / kEntrySize; ++i) {
      const uint8_t* e = buf.data() + i * kEntrySize;
      if (!e[0]) continue;
      if (name[0] == '*' || NmbSameText(EntryName(e), name)) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<uint8_t> ReadEntry(int dirIdx, int index) {
    std::vector<uint8_t> e(kEntrySize);
    if (ReadAt(dirIdx, e.data(), kEntrySize, int64_t(index) * kEntrySize) != kEntrySize)
      Damage("A directory entry is missing.");
    if (e[0] && std::memchr(e.data(), 0, kNameSize) == nullptr) Damage("A directory entry has a broken name.");
    return e;
  }

  // The open-file index of an entry, opening it in memory when needed; the
  // directory gains a reference.
  int OpenChild(int dirIdx, int index) {
    // An existing open copy is reused, so all handles and walks of one entry share one
    // TkxVirtualFile and its cache. A new copy goes into the first null slot from 2 up. The
    // parent's Refs then keeps the parent open until Release drops it.
    for (size_t i = 2; i < files_.size(); ++i) {
      TkxVirtualFile* f = files_[i].get();
      if (f && !f->Gone && f->Parent == dirIdx && f->DirIndex == index) return static_cast<int>(i);
    }
    std::vector<uint8_t> e = ReadEntry(dirIdx, index);
    auto f = std::make_unique<TkxVirtualFile>();
    f->Parent = dirIdx;
    f->DirIndex = index;
    f->IsDir = (e[kEntOffAttr] & kAttrDirectory) != 0;
    f->Size = Get64(e.data() + kEntOffSize);
    f->FirstTile = Get32(e.data() + kEntOffFirstTile);
    std::string what = "File " + Quote(EntryName(e.data()));
    if (f->Size < 0) Damage(what + " has a negative size.");
    if (f->IsDir && f->Size % kEntrySize != 0) Damage(what + " is a directory of invalid size.");
    f->Chain = BuildChain(f->FirstTile, f->Size, what);
    File(dirIdx).Refs++;
    for (size_t i = 2; i < files_.size(); ++i)
      if (!files_[i]) {
        files_[i] = std::move(f);
        return static_cast<int>(i);
      }
    files_.push_back(std::move(f));
    return static_cast<int>(files_.size() - 1);
  }

  // Forgets an open file nobody uses any more (committing it first).
  void Release(int idx) {
    // Walks up the tree. A file freed here drops its parent's reference, which may free the parent
    // in turn. The walk stops at the root (index 1) or at the first file still in use.
    while (idx >= 2) {
      TkxVirtualFile& f = File(idx);
      if (f.OpenCount > 0 || f.Refs > 0) return;
      bool dirty = f.EntryDirty;
      for (auto& [k, s] : f.Slots) dirty = dirty || s.Modified;
      if (dirty && !f.Gone) CommitFile(idx);
      int parent = f.Parent;
      files_[static_cast<size_t>(idx)].reset();
      File(parent).Refs--;
      idx = parent;
    }
  }

  // A transient reference on an open directory.
  class THold {
   public:
    // The destructor lowers Refs and calls Release, swallowing errors, so a hold can end during
    // stack unwinding.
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
  std::unique_ptr<THold> ResolveDir(const std::vector<std::string>& names, size_t count) {
    // Starts from a hold on the root. Each name must pass CheckName, exist, and be a directory
    // entry.
    auto hold = std::make_unique<THold>(*this, 1);
    for (size_t i = 0; i < count; ++i) {
      CheckName(names[i]);
      int e = Lookup(hold->Index(), names[i]);
      if (e < 0) throw EkxFail(kxErrPathNotFound, "Directory " + Quote(names[i]) + " not found.");
      std::vector<uint8_t> ent = ReadEntry(hold->Index(), e);
      if (!(ent[kEntOffAttr] & kAttrDirectory))
        throw EkxFail(kxErrPathNotFound, Quote(names[i]) + " is an invalid directory name");
      int child = OpenChild(hold->Index(), e);
      auto next = std::make_unique<THold>(*this, child);
      hold = std::move(next);  // the child's reference keeps its parent open
    }
    return hold;
  }

  // Adds an entry (reusing a free one) and commits the directory.
  int NewEntry(int dirIdx, const std::string& name, bool isDir) {
    // The first entry whose first byte is zero is reused; otherwise the directory grows by one
    // entry at the end. The zero-filled entry gives size 0, and the first tile is set to kNoTile.
    CheckName(name);
    std::vector<uint8_t> buf = DirContents(dirIdx);
    int index = static_cast<int>(buf.size() / kEntrySize);
    for (size_t i = 0; i < buf.size() / kEntrySize; ++i)
      if (!buf[i * kEntrySize]) {
        index = static_cast<int>(i);
        break;
      }
    uint8_t e[kEntrySize] = {};
    std::memcpy(e, name.data(), name.size());
    e[kEntOffAttr] = isDir ? kAttrDirectory : 0;
    double now = NowDateTime();
    PutDouble(e + kEntOffCreated, now);
    PutDouble(e + kEntOffModified, now);
    Put32(e + kEntOffFirstTile, kNoTile);
    WriteAt(dirIdx, e, kEntrySize, int64_t(index) * kEntrySize);
    CommitFile(dirIdx);
    return index;
  }

  // Truncates the entry's file and clears the entry (entry written first).
  void RemoveEntry(int dirIdx, int index) {
    // The file is truncated to 0, which frees its tiles, and marked Gone before the entry is
    // cleared. The cleared entry keeps kDeletedEntry as its first tile. The hold keeps the child
    // loaded during SetSize and releases it at the end of the block.
    int child = OpenChild(dirIdx, index);
    {
      THold hold(*this, child);
      SetSize(child, 0);
      File(child).Gone = true;
    }
    uint8_t e[kEntrySize] = {};
    Put32(e + kEntOffFirstTile, kDeletedEntry);
    WriteAt(dirIdx, e, kEntrySize, int64_t(index) * kEntrySize);
    CommitFile(dirIdx);
  }

  // Refs counts as well, so a directory on the path of an open file counts as open.
  bool IsOpen(int dirIdx, int index) const {
    for (size_t i = 2; i < files_.size(); ++i) {
      const TkxVirtualFile* f = files_[i].get();
      if (f && !f->Gone && f->Parent == dirIdx && f->DirIndex == index && (f->OpenCount > 0 || f->Refs > 0))
        return true;
    }
    return false;
  }

  // Only handles count here; directories held by Refs alone do not.
  bool HasOpenFiles() const {
    for (size_t i = 2; i < files_.size(); ++i)
      if (files_[i] && files_[i]->OpenCount > 0) return true;
    return false;
  }

  // ---- inspection for the check -----------------------------------------
  int32_t RawEntry(int32_t n) const { return Get32(master_.data() + kFatOffset + 4 * int64_t(n)); }

 private:
  // Tries up to 100 times with a random pause of 10 to 19 ms, so a held lock is awaited for at
  // most about 2 seconds of pauses. The host error of each failed try is read and discarded.
  bool TakePhysical(bool write) {
    std::uniform_int_distribution<int> pause(10, 19);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (host_->LockFile(fd_, write, kLockStart + kLockCount, kLockStart)) return true;
      host_->GetLastError();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng_)));
    }
    return false;
  }
  // Unlocks the same range in the mode currently held.
  void ReleasePhysical() {
    host_->UnlockFile(fd_, plt_ == pltWrite, kLockStart + kLockCount, kLockStart);
    plt_ = pltNone;
  }

  // Every 50 ms, unless stopping, runs a ReleasePass when mu is free; a busy mu skips that round
  // instead of waiting. An error is kept in thread_error_ for CloseHost.
  void ThreadMain() {
    std::unique_lock wait(stop_mu_);
    while (!stop_cv_.wait_for(wait, std::chrono::milliseconds(50), [this] { return stop_; })) {
      if (!mu.try_lock()) continue;
      try {
        ReleasePass();
      } catch (const std::exception& e) {
        thread_error_ = e.what();
      }
      mu.unlock();
    }
  }
  // stop_ is set under stop_mu_ so that the wait predicate cannot miss it. A second call finds the
  // thread already joined.
  void StopThread() {
    {
      std::lock_guard lock(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<TkxFileSystem> host_;
  std::string name_;
  bool read_only_, exclusive_;
  TkxHandle fd_ = -1;
  TkxPhysicalLock plt_ = pltNone;
  std::vector<uint8_t> master_;        // header and allocation table, whole tiles
  std::vector<int32_t> master_chain_;  // tiles of the master file
  std::vector<bool> master_dirty_;     // per master tile
  // The header's change counter as last loaded or written by this process.
  int32_t cached_counter_ = 0;
  // Slot 0 is null, slot 1 is the root, and later slots hold opened children or null.
  std::vector<std::unique_ptr<TkxVirtualFile>> files_;
  std::vector<TClientLocks> clients_;
  mutable bool damaged_ = false;
  bool write_failed_ = false;
  mutable std::string damage_;
  std::mt19937 rng_;
  std::thread thread_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::string thread_error_;
};

// ---- registry of open host files -------------------------------------------

namespace {

// Keyed by file identity. The weak pointers let the shared state go once its last Intf closes.
struct TkxRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<TkxCompoundFileImpl>> open;
};

TkxRegistry& Registry() {
  static TkxRegistry* r = new TkxRegistry();  // lives until the process ends
  return *r;
}

}  // namespace

// Two names for the same host file must give the same key so that they share one state. A memory
// file system supplies its own key. The OS file system uses the device and inode, and an empty key
// when stat fails. Any other file system combines its address with the upper-cased expanded path.
std::string kxFileIdentity(TkxFileSystem& fs, const std::string& path) {
  if (auto* mem = dynamic_cast<TkxMemFileSystem*>(&fs)) return mem->FileIdentity(path);
  std::string full = fs.ExpandFileName(path);
  if (dynamic_cast<TkxOSFileSystem*>(&fs)) {
    struct stat st;
    if (::stat(full.c_str(), &st) == 0)
      return "dev:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return "";
  }
  std::string upper = full;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "fs:" + std::to_string(reinterpret_cast<uintptr_t>(&fs)) + ":" + upper;
}

// ---- TkxCompoundFileIntf ----------------------------------------------------

TkxCompoundFileIntf::TkxCompoundFileIntf(std::shared_ptr<TkxFileSystem> host)
    : host_(host ? std::move(host) : HostSystem()) {}

// Errors from this implicit close are swallowed; call Close to see them.
TkxCompoundFileIntf::~TkxCompoundFileIntf() {
  if (!impl_) return;
  try {
    Close();
  } catch (...) {
  }
}

// Always returns false, so callers can write return Fail(...).
bool TkxCompoundFileIntf::Fail(int err, const std::string& msg) {
  last_error_ = err;
  last_message_ = msg;
  return false;
}

// Writes a fresh file of two tiles. Tile 0 holds the header, with table entries 0 and 1 each
// ending its chain, and tile 1 is the root with one unused entry whose first tile is kNoTile.
// Creation is refused while the same file is open in this process. tileSize is only checked
// against kTileSize.
void TkxCompoundFileIntf::NewFile(const std::string& fileName, int tileSize, TkxFileSystem* host) {
  if (tileSize < kTileSize)
    throw EkxCompoundFile("Fatal compound file error: Memory corruption on variable FTileSize detected.");
  TkxFileSystem& fs = host ? *host : *HostSystem();
  {
    std::lock_guard lock(Registry().mu);
    std::string id = kxFileIdentity(fs, fileName);
    auto it = Registry().open.find(id);
    if (!id.empty() && it != Registry().open.end() && !it->second.expired())
      throw EkxCompoundFile("Cannot create file " + fileName + ": it is open.");
  }
  std::vector<uint8_t> b(2 * kTileSize, 0);
  Put32(b.data() + kOffMagic, static_cast<int32_t>(kMagic));
  Put32(b.data() + kOffVersion, kVersion);
  Put32(b.data() + kOffTileSize, kTileSize);
  Put32(b.data() + kOffTileCount, 2);
  Put32(b.data() + kOffRootSize, kEntrySize);
  Put32(b.data() + kOffFreeHead, kFreeListEmpty);
  Put32(b.data() + kOffChangeCounter, 0);
  Put32(b.data() + kFatOffset, kEndOfChain);
  Put32(b.data() + kFatOffset + 4, kEndOfChain);
  Put32(b.data() + kTileSize + kEntOffFirstTile, kNoTile);
  TkxHandle h = fs.CreateFile(fileName);
  if (h < 0) throw EkxCompoundFile("Cannot create file " + fileName + ".");
  bool ok = fs.FileWrite(h, b.data(), static_cast<int64_t>(b.size()), 0) == static_cast<int64_t>(b.size());
  ok = fs.CloseFile(h) && ok;
  if (!ok) throw EkxCompoundFile("Cannot create file " + fileName + ".");
}

// Only the first four bytes are compared with the magic.
bool TkxCompoundFileIntf::IsCompoundFile(const std::string& fileName, TkxFileSystem* host) {
  TkxFileSystem& fs = host ? *host : *HostSystem();
  TkxHandle h = fs.OpenFile(fileName, kxOpenRead | kxShareDenyNone);
  if (h < 0) {
    fs.GetLastError();
    return true;  // opening it later reports why
  }
  uint8_t b[4];
  bool is = fs.FileRead(h, b, 4, 0) == 4 && static_cast<uint32_t>(Get32(b)) == kMagic;
  fs.CloseFile(h);
  return is;
}

void TkxCompoundFileIntf::Open(const std::string& fileName, bool readOnly, bool exclusive) {
  file_name_ = fileName;
  read_only_ = readOnly;
  exclusive_ = exclusive;
  Open();
}

// The registry mutex is held across lookup, creation and insertion, so two opens of one file in
// this process share one state. A second open must use the same read-only and exclusive flags as
// the first. The client slot is taken under the state's mu.
bool TkxCompoundFileIntf::Open() {
  if (impl_) throw EkxCompoundFile("Compound file is already open.");
  std::lock_guard lock(Registry().mu);
  std::string id = kxFileIdentity(*host_, file_name_);
  if (id.empty()) throw EkxCompoundFile("Cannot open file " + file_name_ + ".");
  std::shared_ptr<TkxCompoundFileImpl> impl;
  auto it = Registry().open.find(id);
  if (it != Registry().open.end()) impl = it->second.lock();
  if (impl) {
    if (impl->ReadOnly() != read_only_ || impl->Exclusive() != exclusive_)
      throw ENmbEngine(nmbErrFileInUse, NmbEngineTemplate(nmbErrFileInUse));
  } else {
    impl = std::make_shared<TkxCompoundFileImpl>(host_, file_name_, read_only_, exclusive_);
    impl->OpenHost(true);
    Registry().open[id] = impl;
  }
  std::lock_guard ilock(impl->mu);
  client_ = impl->AddClient();
  impl_ = std::move(impl);
  return true;
}

// impl_ is cleared first, so this object reads as closed even if the host close throws. Open
// handles are released with errors ignored. The last client removes the registry entry and closes
// the host, which commits and may throw.
void TkxCompoundFileIntf::Close() {
  if (!impl_) return;
  std::shared_ptr<TkxCompoundFileImpl> impl = std::move(impl_);
  impl_.reset();
  int left;
  {
    std::lock_guard ilock(impl->mu);
    for (size_t i = 0; i < handles_.size(); ++i) {
      int idx = handles_[i];
      if (idx < 0 || !impl->FileValid(idx)) continue;
      impl->File(idx).OpenCount--;
      try {
        impl->Release(idx);
      } catch (...) {
      }
    }
    handles_.clear();
    handle_write_.clear();
    left = impl->RemoveClient(client_);
  }
  client_ = -1;
  if (left > 0) return;
  {
    std::lock_guard lock(Registry().mu);
    for (auto it = Registry().open.begin(); it != Registry().open.end(); ++it)
      if (it->second.lock() == impl) {
        Registry().open.erase(it);
        break;
      }
  }
  impl->CloseHost();
}

// Takes the client's read or write lock under mu, runs the body, and ends the lock through TEnd on
// every exit path. Failures become Fail with an error code and return failValue; bad_alloc becomes
// kxErrIo.
template <typename F>
auto TkxCompoundFileIntf::Run(bool write, F&& body, decltype(body()) failValue) -> decltype(body()) {
  if (!impl_) {
    Fail(kxErrInvalidHandle, "Compound file " + Quote(file_name_) + " not open.");
    return failValue;
  }
  std::lock_guard lock(impl_->mu);
  try {
    if (write) impl_->BeginWrite(client_);
    else impl_->BeginRead(client_);
  } catch (const EkxFail& e) {
    Fail(e.Code, e.what());
    return failValue;
  }
  struct TEnd {
    TkxCompoundFileImpl& impl;
    int client;
    bool write;
    ~TEnd() {
      if (write) impl.EndWrite(client);
      else impl.EndRead(client);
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
  if (write && impl_->NeedsReset()) impl_->ResetAfterFailure();
  return failValue;
}

int TkxCompoundFileIntf::GetPageSize() const { return kTileSize; }

// Only kTileSize is used: a larger size is accepted and ignored.
void TkxCompoundFileIntf::SetPageSize(int size) {
  if (size < kTileSize)
    throw EkxCompoundFile("Fatal compound file error: Memory corruption on variable FTileSize detected.");
}

// Normalises the path to one slash before each name. For example, "a//b/" gives "/a/b" and ""
// gives "/".
std::string TkxCompoundFileIntf::ExpandFileName(const std::string& path) const {
  std::string out;
  for (const std::string& n : SplitPath(path)) out += "/" + n;
  return out.empty() ? "/" : out;
}

// An existing file is truncated to 0 unless something in this process has it open; a missing file
// gets a new entry. Handles are slot indices offset by kxFirstCompoundHandle, reusing the first
// free slot. Create handles are always writable.
TkxHandle TkxCompoundFileIntf::CreateFile(const std::string& path) {
  return Run(true, [&]() -> TkxHandle {
    std::vector<std::string> names = SplitPath(path);
    if (names.empty()) throw EkxFail(kxErrInvalidName, "Invalid file name " + Quote(path));
    CheckName(names.back());
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    int e = impl_->Lookup(dir->Index(), names.back());
    if (e >= 0) {
      std::vector<uint8_t> ent = impl_->ReadEntry(dir->Index(), e);
      if (ent[kEntOffAttr] & kAttrDirectory) throw EkxFail(kxErrAccessDenied, Quote(path) + " is a directory.");
      if (impl_->IsOpen(dir->Index(), e)) throw EkxFail(kxErrSharingViolation, "File " + Quote(path) + " is in use.");
    } else {
      e = impl_->NewEntry(dir->Index(), names.back(), false);
    }
    int idx = impl_->OpenChild(dir->Index(), e);
    impl_->File(idx).OpenCount++;
    try {
      impl_->SetSize(idx, 0);
    } catch (...) {
      impl_->File(idx).OpenCount--;
      throw;
    }
    size_t slot = 0;
    while (slot < handles_.size() && handles_[slot] >= 0) ++slot;
    if (slot == handles_.size()) {
      handles_.push_back(-1);
      handle_write_.push_back(false);
    }
    handles_[slot] = idx;
    handle_write_[slot] = true;
    return kxFirstCompoundHandle + static_cast<TkxHandle>(slot);
  }, kxInvalidHandle);
}

// Takes only a read lock. A handle is writable when the low two mode bits are not kxOpenRead and
// the compound file is not read-only; each write then takes the write lock.
TkxHandle TkxCompoundFileIntf::OpenFile(const std::string& path, int mode) {
  return Run(false, [&]() -> TkxHandle {
    std::vector<std::string> names = SplitPath(path);
    if (names.empty()) throw EkxFail(kxErrFileNotFound, "File " + path + " not found.");
    CheckName(names.back());
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    int e = impl_->Lookup(dir->Index(), names.back());
    if (e < 0) throw EkxFail(kxErrFileNotFound, "File " + path + " not found.");
    std::vector<uint8_t> ent = impl_->ReadEntry(dir->Index(), e);
    if (ent[kEntOffAttr] & kAttrDirectory) throw EkxFail(kxErrAccessDenied, Quote(path) + " is a directory.");
    int idx = impl_->OpenChild(dir->Index(), e);
    impl_->File(idx).OpenCount++;
    size_t slot = 0;
    while (slot < handles_.size() && handles_[slot] >= 0) ++slot;
    if (slot == handles_.size()) {
      handles_.push_back(-1);
      handle_write_.push_back(false);
    }
    handles_[slot] = idx;
    handle_write_[slot] = (mode & 3) != kxOpenRead && !read_only_;
    return kxFirstCompoundHandle + static_cast<TkxHandle>(slot);
  }, kxInvalidHandle);
}

namespace {
// For example, handle kxFirstCompoundHandle + 2 is slot 2, valid only while handles_[2] is not -1.
int HandleSlot(const std::vector<int>& handles, TkxHandle h) {
  int64_t s = int64_t(h) - kxFirstCompoundHandle;
  if (s < 0 || s >= static_cast<int64_t>(handles.size()) || handles[static_cast<size_t>(s)] < 0) return -1;
  return static_cast<int>(s);
}
}  // namespace

int64_t TkxCompoundFileIntf::FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) {
  int s = HandleSlot(handles_, h);
  // Handles are checked before Run, so a bad handle never takes a lock.
  if (s < 0) return Fail(kxErrInvalidHandle, "Invalid handle"), -1;
  return Run(false, [&]() -> int64_t {
    int idx = handles_[static_cast<size_t>(s)];
    if (impl_->File(idx).Gone) throw EkxFail(kxErrInvalidHandle, "The file was deleted.");
    return impl_->ReadAt(idx, buffer, count, position);
  }, int64_t(-1));
}

int64_t TkxCompoundFileIntf::FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) {
  int s = HandleSlot(handles_, h);
  if (s < 0 || !handle_write_[static_cast<size_t>(s)]) return Fail(kxErrInvalidHandle, "Invalid handle"), -1;
  return Run(true, [&]() -> int64_t {
    int idx = handles_[static_cast<size_t>(s)];
    if (impl_->File(idx).Gone) throw EkxFail(kxErrInvalidHandle, "The file was deleted.");
    return impl_->WriteAt(idx, buffer, count, position);
  }, int64_t(-1));
}

int64_t TkxCompoundFileIntf::GetFileSize(TkxHandle h) {
  int s = HandleSlot(handles_, h);
  if (s < 0) return Fail(kxErrInvalidHandle, "Invalid handle"), -1;
  return Run(false, [&]() -> int64_t { return impl_->File(handles_[static_cast<size_t>(s)]).Size; }, int64_t(-1));
}

bool TkxCompoundFileIntf::SetFileSize(TkxHandle h, int64_t size) {
  int s = HandleSlot(handles_, h);
  if (s < 0 || !handle_write_[static_cast<size_t>(s)]) return Fail(kxErrInvalidHandle, "Invalid handle");
  return Run(true, [&]() -> bool {
    int idx = handles_[static_cast<size_t>(s)];
    if (impl_->File(idx).Gone) throw EkxFail(kxErrInvalidHandle, "The file was deleted.");
    impl_->SetSize(idx, size);
    return true;
  }, false);
}

// The slot is freed at once. Release commits the file if nothing else holds it. A failed commit
// reloads from the host, dropping unsaved changes, and the handle stays closed.
bool TkxCompoundFileIntf::CloseFile(TkxHandle h) {
  int s = HandleSlot(handles_, h);
  if (s < 0 || !impl_) return Fail(kxErrInvalidHandle, "Invalid handle");
  std::lock_guard lock(impl_->mu);
  int idx = handles_[static_cast<size_t>(s)];
  handles_[static_cast<size_t>(s)] = -1;
  impl_->File(idx).OpenCount--;
  try {
    // Modified tiles exist only under the physical write lock (invariant 4).
    impl_->Release(idx);
  } catch (const EkxFail& e) {
    impl_->ResetAfterFailure();
    return Fail(e.Code, e.what());
  } catch (const std::exception& e) {
    impl_->ResetAfterFailure();
    return Fail(kxErrIo, e.what());
  }
  return true;
}

// Byte ranges are ignored: a lock call locks the whole compound file for this client.
bool TkxCompoundFileIntf::LockFile(TkxHandle, bool write, int64_t, int64_t) {
  return write ? BeginWrite() : BeginRead();
}

bool TkxCompoundFileIntf::UnlockFile(TkxHandle, bool write, int64_t, int64_t) {
  try {
    if (write) EndWrite();
    else EndRead();
  } catch (const std::exception& e) {
    return Fail(kxErrInvalidHandle, e.what());
  }
  return true;
}

bool TkxCompoundFileIntf::BeginRead() {
  if (!impl_) return Fail(kxErrInvalidHandle, "Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  try {
    impl_->BeginRead(client_);
  } catch (const EkxFail& e) {
    return Fail(e.Code, e.what());
  }
  return true;
}

bool TkxCompoundFileIntf::BeginWrite() {
  if (!impl_) return Fail(kxErrInvalidHandle, "Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  try {
    impl_->BeginWrite(client_);
  } catch (const EkxFail& e) {
    return Fail(e.Code, e.what());
  }
  return true;
}

void TkxCompoundFileIntf::EndRead() {
  if (!impl_) throw EkxCompoundFile("Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  impl_->EndRead(client_);
}

void TkxCompoundFileIntf::EndWrite() {
  if (!impl_) throw EkxCompoundFile("Compound file " + Quote(file_name_) + " not open.");
  std::lock_guard lock(impl_->mu);
  impl_->EndWrite(client_);
}

// Runs the background thread's release pass on the caller's thread.
void TkxCompoundFileIntf::Idle() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->ReleasePass();
}

TkxPhysicalLock TkxCompoundFileIntf::PhysicalLock() const {
  if (!impl_) return pltNone;
  std::lock_guard lock(impl_->mu);
  return impl_->Physical();
}

bool TkxCompoundFileIntf::Damaged() const { return impl_ && impl_->Damaged(); }

bool TkxCompoundFileIntf::CreateDir(const std::string& path) {
  return Run(true, [&]() -> bool {
    std::vector<std::string> names = SplitPath(path);
    if (names.empty()) throw EkxFail(kxErrAlreadyExists, "The root directory exists.");
    CheckName(names.back());
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    if (impl_->Lookup(dir->Index(), names.back()) >= 0)
      throw EkxFail(kxErrAlreadyExists, Quote(path) + " already exists.");
    impl_->NewEntry(dir->Index(), names.back(), true);
    return true;
  }, false);
}

// Creates each missing directory from the top down. Each step is a separate Run, so other clients
// can act between steps.
bool TkxCompoundFileIntf::ForcePath(const std::string& path) {
  std::string sofar;
  for (const std::string& n : SplitPath(path)) {
    sofar += "/" + n;
    if (DirectoryExists(sofar)) continue;
    if (!CreateDir(sofar)) return false;
  }
  return true;
}

// Only an empty directory that no open file or directory uses can be removed. The hold ends before
// RemoveEntry reopens the same child.
bool TkxCompoundFileIntf::RemoveDir(const std::string& path) {
  return Run(true, [&]() -> bool {
    std::vector<std::string> names = SplitPath(path);
    if (names.empty()) throw EkxFail(kxErrAccessDenied, "The root directory cannot be removed.");
    CheckName(names.back());
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    int e = impl_->Lookup(dir->Index(), names.back());
    if (e < 0) throw EkxFail(kxErrPathNotFound, "Directory " + Quote(path) + " not found.");
    if (!(impl_->ReadEntry(dir->Index(), e)[kEntOffAttr] & kAttrDirectory))
      throw EkxFail(kxErrPathNotFound, Quote(path) + " is an invalid directory name");
    if (impl_->IsOpen(dir->Index(), e)) throw EkxFail(kxErrSharingViolation, "Directory " + Quote(path) + " is in use.");
    {
      int child = impl_->OpenChild(dir->Index(), e);
      TkxCompoundFileImpl::THold hold(*impl_, child);
      std::vector<uint8_t> content = impl_->DirContents(child);
      for (size_t i = 0; i < content.size(); i += kEntrySize)
        if (content[i]) throw EkxFail(kxErrAccessDenied, "Directory " + Quote(path) + " is not empty.");
    }
    impl_->RemoveEntry(dir->Index(), e);
    return true;
  }, false);
}

bool TkxCompoundFileIntf::DeleteFile(const std::string& path) {
  return Run(true, [&]() -> bool {
    std::vector<std::string> names = SplitPath(path);
    if (names.empty()) throw EkxFail(kxErrFileNotFound, "File " + path + " not found.");
    CheckName(names.back());
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    int e = impl_->Lookup(dir->Index(), names.back());
    if (e < 0) throw EkxFail(kxErrFileNotFound, "File " + path + " not found.");
    if (impl_->ReadEntry(dir->Index(), e)[kEntOffAttr] & kAttrDirectory)
      throw EkxFail(kxErrAccessDenied, Quote(path) + " is a directory.");
    if (impl_->IsOpen(dir->Index(), e)) throw EkxFail(kxErrSharingViolation, "File " + Quote(path) + " is in use.");
    impl_->RemoveEntry(dir->Index(), e);
    return true;
  }, false);
}

// Only the entry's name bytes change, in place. The leading directories must match name by name
// under NmbSameText. Lookup may match the new name to the entry itself (t == e), and that is
// allowed.
bool TkxCompoundFileIntf::RenameFile(const std::string& oldPath, const std::string& newPath) {
  return Run(true, [&]() -> bool {
    std::vector<std::string> from = SplitPath(oldPath), to = SplitPath(newPath);
    if (from.empty() || to.empty()) throw EkxFail(kxErrFileNotFound, "File " + oldPath + " not found.");
    CheckName(from.back());
    CheckName(to.back());
    bool same = from.size() == to.size();
    for (size_t i = 0; same && i + 1 < from.size(); ++i) same = NmbSameText(from[i], to[i]);
    if (!same) throw EkxFail(kxErrNotSameDevice, "A file can only be renamed within its directory.");
    auto dir = impl_->ResolveDir(from, from.size() - 1);
    int e = impl_->Lookup(dir->Index(), from.back());
    if (e < 0) throw EkxFail(kxErrFileNotFound, "File " + oldPath + " not found.");
    int t = impl_->Lookup(dir->Index(), to.back());
    if (t >= 0 && t != e) throw EkxFail(kxErrAlreadyExists, Quote(newPath) + " already exists.");
    if (impl_->IsOpen(dir->Index(), e)) throw EkxFail(kxErrSharingViolation, "File " + Quote(oldPath) + " is in use.");
    std::vector<uint8_t> ent = impl_->ReadEntry(dir->Index(), e);
    std::memset(ent.data(), 0, kNameSize);
    std::memcpy(ent.data(), to.back().data(), to.back().size());
    impl_->WriteAt(dir->Index(), ent.data(), kEntrySize, int64_t(e) * kEntrySize);
    impl_->CommitFile(dir->Index());
    return true;
  }, false);
}

// Collects every matching entry into rec.Pending at once, under one read lock. FindNextFile only
// walks this snapshot, so later changes are not seen. Directories appear only when kxAttrDirectory
// is asked for. rec.Index is the position in Pending, while each pending record's Index is its
// entry index.
bool TkxCompoundFileIntf::FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) {
  rec = TkxFindFileRec{};
  return Run(false, [&]() -> bool {
    std::vector<std::string> names = SplitPath(path);
    std::string mask = names.empty() ? "*" : names.back();
    size_t dirCount = names.empty() ? 0 : names.size() - 1;
    auto dir = impl_->ResolveDir(names, dirCount);
    std::vector<uint8_t> content = impl_->DirContents(dir->Index());
    std::string dirPath;
    for (size_t i = 0; i < dirCount; ++i) dirPath += "/" + names[i];
    rec.Directory = dirPath.empty() ? "/" : dirPath;
    for (size_t i = 0; i + kEntrySize <= content.size(); i += kEntrySize) {
      const uint8_t* e = content.data() + i;
      if (!e[0]) continue;
      std::string name = TkxCompoundFileImpl::EntryName(e);
      bool isDir = (e[kEntOffAttr] & kAttrDirectory) != 0;
      if (isDir && !(attributes & kxAttrDirectory)) continue;
      if (!kxMatchesMask(name, mask)) continue;
      TkxFindFileRec r;
      r.Name = name;
      r.Attributes = isDir ? kxAttrDirectory : 0;
      r.Size = Get64(e + kEntOffSize);
      r.Time = GetDouble(e + kEntOffModified);
      r.Index = static_cast<int>(i / kEntrySize);
      rec.Pending.push_back(r);
    }
    if (rec.Pending.empty()) throw EkxFail(kxErrFileNotFound, "No file matches " + Quote(path) + ".");
    const TkxFindFileRec& f = rec.Pending[0];
    rec.Name = f.Name;
    rec.Attributes = f.Attributes;
    rec.Size = f.Size;
    rec.Time = f.Time;
    rec.Index = 0;
    return true;
  }, false);
}

// Advances through the snapshot taken by FindFirstFile. Past the last record it sets
// kxErrFileNotFound.
bool TkxCompoundFileIntf::FindNextFile(TkxFindFileRec& rec) {
  if (rec.Index + 1 >= static_cast<int>(rec.Pending.size())) return Fail(kxErrFileNotFound, "No more files.");
  const TkxFindFileRec& f = rec.Pending[static_cast<size_t>(++rec.Index)];
  rec.Name = f.Name;
  rec.Attributes = f.Attributes;
  rec.Size = f.Size;
  rec.Time = f.Time;
  return true;
}

void TkxCompoundFileIntf::FindFileClose(TkxFindFileRec& rec) {
  rec.Pending.clear();
  rec.Index = 0;
}

// last_error_ is reset so that a negative answer leaves no error behind. The root exists whenever
// the file is open.
bool TkxCompoundFileIntf::DirectoryExists(const std::string& path) {
  std::vector<std::string> names = SplitPath(path);
  if (names.empty()) return impl_ != nullptr;
  bool ok = Run(false, [&]() -> bool {
    auto dir = impl_->ResolveDir(names, names.size());
    return true;
  }, false);
  last_error_ = 0;
  return ok;
}

// Like DirectoryExists, this answers false instead of reporting an error, and directories do not
// count.
bool TkxCompoundFileIntf::FileExists(const std::string& path) {
  std::vector<std::string> names = SplitPath(path);
  if (names.empty()) return false;
  bool ok = Run(false, [&]() -> bool {
    CheckName(names.back());
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    int e = impl_->Lookup(dir->Index(), names.back());
    return e >= 0 && !(impl_->ReadEntry(dir->Index(), e)[kEntOffAttr] & kAttrDirectory);
  }, false);
  last_error_ = 0;
  return ok;
}

// ---- maintenance -------------------------------------------------------------

void kxCopyTree(TkxFileSystem& src, const std::string& srcDir, TkxFileSystem& dst, const std::string& dstDir) {
  // Joins without doubling slashes: ("/", "x") gives "/x", ("", "x") gives "x", and ("/a", "x")
  // gives "/a/x".
  auto join = [](const std::string& d, const std::string& n) {
    return d.empty() || d == "/" ? (d == "/" ? "/" + n : n) : d + "/" + n;
  };
  TkxFindFileRec rec;
  if (!src.FindFirstFile(join(srcDir, "*.*"), kxAttrDirectory, rec)) {
    src.GetLastError();
    return;  // an empty directory
  }
  // The listing is copied out and its find closed before any copying. Files are copied in 32 KiB
  // blocks, and directories are created when missing and copied recursively.
  std::vector<TkxFindFileRec> entries(rec.Pending.begin(), rec.Pending.end());
  src.FindFileClose(rec);
  std::vector<char> buf(32768);
  for (const TkxFindFileRec& e : entries) {
    std::string from = join(srcDir, e.Name), to = join(dstDir, e.Name);
    if (e.Attributes & kxAttrDirectory) {
      if (!dst.DirectoryExists(to) && !dst.CreateDir(to))
        throw EkxCompoundFile("Cannot create directory " + Quote(to) + ".");
      kxCopyTree(src, from, dst, to);
      continue;
    }
    TkxHandle in = src.OpenFile(from, kxOpenRead | kxShareDenyNone);
    if (in < 0) throw EkxCompoundFile("Cannot open source file " + Quote(from) + ".");
    TkxHandle out = dst.CreateFile(to);
    if (out < 0) {
      src.CloseFile(in);
      throw EkxCompoundFile("Cannot create file " + Quote(to) + ".");
    }
    int64_t size = src.GetFileSize(in);
    bool ok = size >= 0;
    for (int64_t pos = 0; ok && pos < size; pos += 32768) {
      int64_t n = std::min<int64_t>(32768, size - pos);
      ok = src.FileRead(in, buf.data(), n, pos) == n && dst.FileWrite(out, buf.data(), n, pos) == n;
    }
    src.CloseFile(in);
    ok = dst.CloseFile(out) && ok;
    if (!ok) throw EkxCompoundFile("Cannot copy file " + Quote(from) + ".");
  }
}

// Copies the live tree into a new file whose name is the stem plus ".tmp" and the extension, so
// freed tiles are left behind. The old file then becomes the .bak name, the copy takes its name,
// and the file is reopened with the same flags. Compressing is refused with open handles or other
// clients, because of the Close in between.
void TkxCompoundFileIntf::Compress() {
  if (!impl_) throw EkxCompoundFile("Compound file " + Quote(file_name_) + " not open.");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->HasOpenFiles()) throw EkxCompoundFile("Cannot compress with open files.");
    if (impl_->ClientCount() > 1) throw EkxCompoundFile("Cannot compress while other clients use the file.");
  }
  std::string ext = kxExtractFileExt(file_name_);
  std::string stem = file_name_.substr(0, file_name_.size() - ext.size());
  std::string tmp = stem + ".tmp" + ext, bak = stem + ".bak" + ext;
  bool ro = read_only_, ex = exclusive_;
  try {
    NewFile(tmp, kTileSize, host_.get());
    TkxCompoundFileIntf target(host_);
    target.Open(tmp, false, true);
    kxCopyTree(*this, "/", target, "/");
    target.Close();
  } catch (...) {
    host_->DeleteFile(tmp);
    host_->GetLastError();
    throw;
  }
  host_->DeleteFile(bak);
  host_->GetLastError();
  Close();
  // If this rename fails, the original is untouched, so the copy is deleted and the original
  // reopened.
  if (!host_->RenameFile(file_name_, bak)) {
    host_->DeleteFile(tmp);
    Open(file_name_, ro, ex);
    throw EkxCompoundFile("Cannot rename compound file " + Quote(bak) + ".");
  }
  if (!host_->RenameFile(tmp, file_name_)) {
    // Put the original back so that the database stays where it was.
    host_->RenameFile(bak, file_name_);
    host_->DeleteFile(tmp);
    Open(file_name_, ro, ex);
    throw EkxCompoundFile("Cannot rename compound file " + Quote(file_name_) + ".");
  }
  Open(file_name_, ro, ex);
}

// Copies the file in tile-sized blocks to the host file system. A failure message includes
// last_message_ from the failed compound read.
void TkxCompoundFileIntf::ExportFile(const std::string& storedPath, const std::string& osTarget) {
  TkxHandle in = OpenFile(storedPath, kxOpenRead);
  if (in < 0) throw EkxCompoundFile("File " + storedPath + " not found.");
  TkxFileSystem& out = *host_;
  TkxHandle h = out.CreateFile(osTarget);
  if (h < 0) {
    CloseFile(in);
    throw EkxCompoundFile("Cannot create file " + osTarget + ".");
  }
  std::vector<char> buf(kTileSize);
  int64_t size = GetFileSize(in);
  bool ok = size >= 0;
  for (int64_t pos = 0; ok && pos < size; pos += kTileSize) {
    int64_t n = std::min<int64_t>(kTileSize, size - pos);
    ok = FileRead(in, buf.data(), n, pos) == n && out.FileWrite(h, buf.data(), n, pos) == n;
  }
  CloseFile(in);
  ok = out.CloseFile(h) && ok;
  if (!ok) throw EkxCompoundFile("Cannot export file " + storedPath + ": " + last_message_);
}

// Returns the number of files exported. With recurse, directories are created on the OS file
// system and searched with the same name mask.
int TkxCompoundFileIntf::ExportFiles(const std::string& mask, const std::string& targetDir, bool recurse) {
  std::string dir = kxExtractFileDir(ExpandFileName(mask));
  if (!DirectoryExists(dir)) throw EkxCompoundFile("Directory " + Quote(dir) + " not found.");
  TkxFindFileRec rec;
  if (!FindFirstFile(mask, recurse ? kxAttrDirectory : 0, rec)) return 0;
  std::vector<TkxFindFileRec> entries = rec.Pending;
  int n = 0;
  for (const TkxFindFileRec& e : entries) {
    std::string from = (dir == "/" ? "" : dir) + "/" + e.Name;
    std::string to = targetDir + "/" + e.Name;
    if (e.Attributes & kxAttrDirectory) {
      TkxOSFileSystem("").ForcePath(to);
      n += ExportFiles(from + "/" + kxExtractFileName(mask), to, true);
    } else {
      ExportFile(from, to);
      ++n;
    }
  }
  return n;
}

// Runs on its own read-only state without a background thread while this object is closed,
// counting each reported defect. It marks each chain's owner from the directory tree and records
// each tile's predecessor from the raw table. It then walks every chain start, comparing chain
// length with the recorded size. Tiles never reached lie on chains without a start.
int TkxCompoundFileIntf::PerformCheck(const TkxCheckCallback& callback, void* data) {
  if (impl_) throw EkxCompoundFile("Compound file " + file_name_ + " must not be open in order to perform check.");
  int defects = 0;
  auto report = [&](const std::string& file, const std::string& msg) {
    ++defects;
    if (callback) callback(data, file, msg);
  };
  TkxCompoundFileImpl impl(host_, file_name_, true, false);
  try {
    impl.OpenHost(false);
  } catch (const std::exception& e) {
    report("<Header>", e.what());
    return defects;
  }
  std::lock_guard lock(impl.mu);
  try {
    impl.BeginRead(impl.AddClient());
  } catch (const std::exception& e) {
    report("<Header>", e.what());
    return defects;
  }
  const int32_t count = impl.TileCount();
  const size_t n = static_cast<size_t>(count);
  std::vector<std::string> owner(n);
  std::vector<int64_t> size(n, 0);
  // -2 means no entry points here. When two entries point to one tile, the later one wins, and
  // walkChain reports the mismatch as sharing.
  std::vector<int32_t> pred(n, -2);
  std::vector<int32_t> walked(n, -1);  // chain start that reached the tile
  owner[0] = "<FAT>";
  size[0] = MasterSize(count);
  owner[1] = "/";
  size[1] = impl.Header(kOffRootSize);
  int32_t freeHead = impl.Header(kOffFreeHead);
  if (freeHead >= 2 && freeHead < count) owner[static_cast<size_t>(freeHead)] = "<Free list>";
  for (int32_t t = 0; t < count; ++t) {
    int32_t e = impl.RawEntry(t);
    if (e >= 0 && e < count) pred[static_cast<size_t>(e)] = t;
    else if (e >= count) report("<FAT>", "Tile " + std::to_string(t) + " points past the end of the file.");
  }
  // The directory tree: every entry's first tile gets its path and size.
  std::function<void(int, const std::string&, int)> walk = [&](int dirIdx, const std::string& path, int depth) {
    std::vector<uint8_t> content;
    try {
      content = impl.DirContents(dirIdx);
    } catch (const std::exception& e) {
      report(path, e.what());
      return;
    }
    for (size_t i = 0; i + kEntrySize <= content.size(); i += kEntrySize) {
      const uint8_t* e = content.data() + i;
      if (!e[0]) continue;
      std::string name = (path == "/" ? "" : path) + "/" + TkxCompoundFileImpl::EntryName(e);
      int32_t first = Get32(e + kEntOffFirstTile);
      int64_t sz = Get64(e + kEntOffSize);
      if (first == kNoTile) {
        if (sz != 0) report(name, "File size is different for directory (" + std::to_string(sz) + ") and FAT (0).");
        continue;
      }
      if (first < 1 || first >= count) {
        report(name, "Directory entry points past the end of the file.");
        continue;
      }
      size_t f = static_cast<size_t>(first);
      if (!owner[f].empty()) {
        report(name, "Two directory entries use the same start page.");
        continue;
      }
      owner[f] = name;
      size[f] = sz;
      // Recursion into subdirectories stops at depth 64.
      if ((e[kEntOffAttr] & kAttrDirectory) && depth < 64) {
        try {
          int child = impl.OpenChild(dirIdx, static_cast<int>(i / kEntrySize));
          TkxCompoundFileImpl::THold hold(impl, child);
          walk(child, name, depth + 1);
        } catch (const std::exception& ex) {
          report(name, ex.what());
        }
      }
    }
  };
  walk(1, "/", 0);
  int unassigned = 0;
  auto walkChain = [&](int32_t start) {
    std::string name = owner[static_cast<size_t>(start)];
    int64_t tiles = 0;
    int32_t prev = -2;
    for (int32_t t = start; t >= 0 && t < count;) {
      size_t k = static_cast<size_t>(t);
      if (prev != -2 && pred[k] != prev)
        report(name, "File shares tile " + std::to_string(t) + " with file " +
                         (owner[static_cast<size_t>(std::max(pred[k], 0))].empty() ? "?" : owner[static_cast<size_t>(std::max(pred[k], 0))]) + ".");
      if (t != start && !owner[k].empty()) report(name, "File starts within file " + owner[k] + ".");
      if (walked[k] == start) {
        report(name, "Tile chain starting at tile no " + std::to_string(start) + " loops.");
        break;
      }
      if (walked[k] >= 0) break;  // joined another chain: reported as shared above
      walked[k] = start;
      ++tiles;
      prev = t;
      t = impl.RawEntry(t);
    }
    if (name == "<Free list>") return;
    int64_t sz = size[static_cast<size_t>(start)];
    // A chain may hold at most one tile beyond what its size needs. With two tiles the size must
    // exceed one tile, so a size of exactly kTileSize is reported. An empty root with one tile and
    // the table chain are exempt.
    bool tooSmall = sz <= (tiles - 1) * kTileSize && !(name == "<FAT>") && !(name == "/" && sz == 0 && tiles == 1);
    if (sz > tiles * kTileSize || tooSmall)
      report(name, "File size is different for directory (" + std::to_string(sz) + ") and FAT (" +
                       std::to_string(tiles * kTileSize) + ").");
  };
  for (int32_t t = 0; t < count; ++t) {
    size_t k = static_cast<size_t>(t);
    // A tile with no predecessor starts a chain; tile 0 is walked even when an entry points to it.
    if (pred[k] != -2 && !(t == 0)) continue;
    if (owner[k].empty()) {
      owner[k] = "<UnassignedFile" + std::to_string(++unassigned) + ">";
      report(owner[k], "Tile chain starting at tile no " + std::to_string(t) + " has no corresponding directory entry.");
    }
    walkChain(t);
  }
  for (int32_t t = 0; t < count; ++t)
    if (walked[static_cast<size_t>(t)] < 0)
      report("<FAT>", "Tile " + std::to_string(t) + " lies on a tile chain without start.");
  return defects;
}

int32_t TkxCompoundFileIntf::PageCount() {
  return Run(false, [&]() -> int32_t { return impl_->TileCount(); }, -1);
}

std::vector<uint8_t> TkxCompoundFileIntf::GetPageData(int32_t tile) {
  return Run(false, [&]() -> std::vector<uint8_t> {
    if (tile < 0 || tile >= impl_->TileCount()) throw EkxFail(kxErrInvalidHandle, "Invalid tile");
    std::vector<uint8_t> b(kTileSize);
    impl_->ReadTile(tile, b.data());
    return b;
  }, std::vector<uint8_t>{});
}

// A tile outside the file goes through Damage, so the result is kEndOfChain and the file is marked
// damaged.
int32_t TkxCompoundFileIntf::GetSuccessorPage(int32_t tile) {
  return Run(false, [&]() -> int32_t { return impl_->Entry(tile); }, kEndOfChain);
}

int32_t TkxCompoundFileIntf::GetFirstPageNo(const std::string& path) {
  return Run(false, [&]() -> int32_t {
    std::vector<std::string> names = SplitPath(path);
    if (names.empty()) return kRootTile;
    auto dir = impl_->ResolveDir(names, names.size() - 1);
    int e = impl_->Lookup(dir->Index(), names.back());
    if (e < 0) throw EkxFail(kxErrFileNotFound, "File " + path + " not found.");
    return Get32(impl_->ReadEntry(dir->Index(), e).data() + kEntOffFirstTile);
  }, kNoTile);
}

int32_t TkxCompoundFileIntf::GetFreeListPage() {
  return Run(false, [&]() -> int32_t { return impl_->Header(kOffFreeHead); }, kFreeListEmpty);
}

// Counting more free tiles than the file has means that the list loops.
int TkxCompoundFileIntf::FreePagesCount() {
  return Run(false, [&]() -> int {
    int n = 0;
    for (int32_t t = impl_->Header(kOffFreeHead); t >= 0; t = impl_->Entry(t))
      if (++n > impl_->TileCount()) impl_->Damage("The free list loops.");
    return n;
  }, -1);
}

bool TkxCompoundFileIntf::HasOpenFiles() {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->HasOpenFiles();
}

}  // namespace nmb
