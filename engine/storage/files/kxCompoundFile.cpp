// The shared implementation of a compound file: the master file (header and
// allocation table), tile allocation, the tile cache of open stored files,
// reading, writing and committing them, and the handle I/O of the interface.
//
// Sync contract (this file does every write of a compound file's tiles):
//  - FileWrite, SetFileSize and the directory operations change tiles in
//    memory only. Nothing reaches the operating system until a commit: the
//    release pass of the background thread (50 ms after the write lock is
//    no longer needed), Idle(), Sync(), closing a stored file, or a file
//    with more than kMaxCachedTiles cached tiles.
//  - A commit writes, in this order: the file's data tiles (new ones taken
//    from the free list or appended past the header's tile count), the
//    allocation table tiles with tile 0 last, then the directory entry,
//    which is committed the same way. Freeing tiles writes the directory
//    entry first, then the table; cutting the host file comes last.
//  - fdatasync: Sync() (the page manager's UpdateDir) commits and syncs the
//    host file once. With deep flush every commit also syncs after its data
//    tiles, after the table tiles other than tile 0, after tile 0 and after
//    the directory entry, so the order of the writes is also the order in
//    which they survive a power loss. Without deep flush nothing is synced
//    before Sync().
//  - kill -9 at any point: what was written stays (the OS has it). A commit
//    cut short leaves at worst data tiles past the header's tile count (the
//    check reports them, the next write lock cuts them off), a chain linked
//    in the table but not yet in its directory entry (a chain without entry
//    or longer than its file: reported by the check, no other file is
//    touched), or tiles overwritten in place with the old directory entry.
//    Changes still in memory are lost; nothing reported done by Sync() is.
//  - Power loss: without deep flush, anything after the last Sync() may be
//    lost in any order, which can leave the table and a directory entry
//    disagreeing; with deep flush only the stage being written is
//    uncertain, and each stage only refers to what an earlier, synced one
//    wrote.
#include "kxCompoundFile.h"

#include <algorithm>
#include <functional>

#include "kxCompoundFileImpl.h"

namespace nmb {

using namespace kxcf;

namespace kxcf {

double NowDateTime() {
  using namespace std::chrono;
  double secs = duration<double>(system_clock::now().time_since_epoch()).count();
  return 25569.0 + secs / 86400.0;
}

std::shared_ptr<TkxFileSystem> HostSystem() {
  static std::shared_ptr<TkxFileSystem> os = std::make_shared<TkxOSFileSystem>("");
  return os;
}

std::vector<std::string> SplitPath(const std::string& path) {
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

void CheckName(const std::string& name) {
  // "*" and "?" are wildcards of listing masks; a stored name never holds them.
  if (name.empty() || name == "." || name == ".." || name.size() > static_cast<size_t>(kMaxNameLength) ||
      name.find_first_of(std::string("*?\0", 3)) != std::string::npos)
    throw EkxFail(kxErrInvalidName, "Invalid file name " + Quote(name));
}

}  // namespace kxcf

// ---- host tiles and the master file -----------------------------------------

void TkxCompoundFileImpl::ReadTile(int32_t tile, uint8_t* buf) {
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

void TkxCompoundFileImpl::WriteTile(int32_t tile, const uint8_t* buf, int32_t firstOfFile) {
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
  unsynced_ = true;
  if (!ok) {
    write_failed_ = true;
    int err = host_->GetLastError();
    throw EkxFail(err ? err : kxErrIo, "Fatal compound file error: Cannot commit page " + std::to_string(tile) +
                                           " for file starting at page " + std::to_string(firstOfFile) + ": " +
                                           TkxFileSystem::GetErrorMessage(err));
  }
}

// Reads header and allocation table into locals and takes them over only when
// every check passed: a damaged header never replaces a good cached one, so
// nothing reads the table with a tile count it does not hold.
void TkxCompoundFileImpl::LoadMaster() {
  std::vector<uint8_t> m(kTileSize);
  ReadTile(0, m.data());
  if (static_cast<uint32_t>(Get32(m.data() + kOffMagic)) != kMagic)
    throw EkxCompoundFile("File " + name_ + " is not a valid kxsoft Compound file.");
  int32_t version = Get32(m.data() + kOffVersion);
  if (version > kVersion)
    throw EkxCompoundFile("Do not support kxsoft Compound file version " + std::to_string(version) + " (" + name_ +
                          ").");
  int64_t hostSize = host_->GetFileSize(fd_);
  int64_t count = Get32(m.data() + kOffTileCount);
  if (version < 1) Damage("Unknown format version " + std::to_string(version) + ".");
  if (count < 2 || count > hostSize / kTileSize)
    Damage("Tile count " + std::to_string(count) + " does not fit a host file of " + std::to_string(hostSize) +
           " bytes.");
  int32_t rootSize = Get32(m.data() + kOffRootSize);
  if (rootSize < 0 || rootSize % kEntrySize != 0 || int64_t(rootSize) > (count - 1) * kTileSize)
    Damage("Root directory size " + std::to_string(rootSize) + " is invalid.");
  int32_t freeHead = Get32(m.data() + kOffFreeHead);
  if (freeHead >= 0 && (freeHead < 2 || freeHead >= count))
    Damage("Free list head " + std::to_string(freeHead) + " lies outside the file.");
  // Load the whole chain of the master file: the tiles its size needs and
  // any that a shrink left behind.
  std::vector<int32_t> chain = {0};
  int64_t need = (MasterSize(count) + kTileSize - 1) / kTileSize;
  int32_t t = 0;
  bool staleLink = false;
  for (;;) {
    int64_t off = kFatOffset + 4 * int64_t(t);
    if (off + 4 > static_cast<int64_t>(m.size()))
      Damage("The allocation table chain is broken at tile " + std::to_string(t) + ".");
    int32_t nx = Get32(m.data() + off);
    if (nx == kEndOfChain) break;
    // A link past the tile count to a tile the host file holds, once the
    // table has all the tiles it needs: the table was growing when its
    // commit was cut short, before tile 0 with the new tile count was
    // written.
    if (nx >= count && nx < hostSize / kTileSize && static_cast<int64_t>(chain.size()) >= need) {
      staleLink = true;
      break;
    }
    if (nx < 1 || nx >= count) Damage("The allocation table chain points outside the file.");
    if (static_cast<int64_t>(chain.size()) >= count) Damage("The allocation table chain loops.");
    m.resize(m.size() + kTileSize);
    ReadTile(nx, m.data() + m.size() - kTileSize);
    chain.push_back(nx);
    t = nx;
  }
  if (static_cast<int64_t>(chain.size()) < need) Damage("The allocation table is shorter than its tiles.");
  master_ = std::move(m);
  master_chain_ = std::move(chain);
  master_dirty_.assign(master_chain_.size(), false);
  master_stale_link_ = staleLink;
  cached_counter_ = Header(kOffChangeCounter);
}

void TkxCompoundFileImpl::CommitMaster() {
  for (size_t k = 1; k < master_chain_.size(); ++k)
    if (master_dirty_[k]) {
      WriteTile(master_chain_[k], master_.data() + k * kTileSize, 0);
      master_dirty_[k] = false;
    }
  if (master_dirty_[0]) {
    Barrier();  // tile 0 (tile count, free-list head) refers to the table tiles
    WriteTile(0, master_.data(), 0);
    master_dirty_[0] = false;
    // The raised change counter is on the host now: this process's next lock
    // must not take its own write for another process's.
    cached_counter_ = Header(kOffChangeCounter);
  }
}

std::vector<int32_t> TkxCompoundFileImpl::FreeList(int64_t limit) const {
  const int32_t count = TileCount();
  std::vector<int32_t> list;
  std::vector<bool> seen(static_cast<size_t>(count), false);
  for (int32_t t : master_chain_) seen[static_cast<size_t>(t)] = true;  // never free
  int32_t t = Header(kOffFreeHead);
  if (IsEmptyFreeList(t)) return list;
  while (limit < 0 || static_cast<int64_t>(list.size()) < limit) {
    if (t < 2 || t >= count) Damage("The free list points outside the file at tile " + std::to_string(t) + ".");
    if (seen[static_cast<size_t>(t)]) Damage("The free list loops at tile " + std::to_string(t) + ".");
    seen[static_cast<size_t>(t)] = true;
    list.push_back(t);
    int32_t next = Entry(t);
    if (IsFreeListEnd(next)) break;
    t = next;
  }
  return list;
}

std::vector<int32_t> TkxCompoundFileImpl::AllocTiles(int64_t n) {
  std::vector<int32_t> out = FreeList(n);
  if (!out.empty()) {
    int32_t next = Entry(out.back());
    SetHeader(kOffFreeHead, IsFreeListEnd(next) ? kFreeListEmpty : next);
    for (int32_t t : out) SetEntry(t, kUnlinked);
  }
  int64_t rest = n - static_cast<int64_t>(out.size());
  if (rest == 0) return out;
  int64_t count = TileCount();
  int64_t extra = 0;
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

void TkxCompoundFileImpl::FreeTiles(const std::vector<int32_t>& tiles) {
  if (tiles.empty()) return;
  int32_t head = Header(kOffFreeHead);
  SetEntry(tiles.back(), IsEmptyFreeList(head) ? kFreeListEnd : head);
  SetHeader(kOffFreeHead, tiles.front());
}

void TkxCompoundFileImpl::ShrinkHost() {
  int32_t count = TileCount();
  std::vector<int32_t> list = FreeList(-1);
  std::vector<bool> isFree(static_cast<size_t>(count), false);
  for (int32_t t : list) isFree[static_cast<size_t>(t)] = true;
  int32_t newCount = count;
  while (newCount > 2 && isFree[static_cast<size_t>(newCount - 1)]) --newCount;
  if (newCount == count) return;
  int32_t head = kFreeListEmpty;
  int32_t prev = -1;
  for (int32_t t : list) {
    if (t >= newCount) continue;
    if (prev < 0)
      head = t;
    else
      SetEntry(prev, t);
    prev = t;
  }
  if (prev >= 0) SetEntry(prev, kFreeListEnd);
  SetHeader(kOffFreeHead, head);
  SetHeader(kOffTileCount, newCount);
  CommitMaster();
  Barrier();  // the table no longer refers to the tiles about to go
  if (HostSize() > int64_t(newCount) * kTileSize) host_->SetFileSize(fd_, int64_t(newCount) * kTileSize);
}

void TkxCompoundFileImpl::ReclaimTail() {
  if (master_stale_link_) {
    SetEntry(master_chain_.back(), kEndOfChain);
    CommitMaster();
    Barrier();
    master_stale_link_ = false;
  }
  const int32_t count = TileCount();
  const int64_t end = int64_t(count) * kTileSize;
  if (HostSize() > end) {
    // A commit cut short after the table tiles and before tile 0 leaves a
    // file's chain linked on into tiles past the tile count. They are cut
    // off below, and the next growth would hand them to another file: the
    // chain ends where the file's tiles end.
    std::vector<bool> skip(static_cast<size_t>(count), false);
    for (int32_t t : master_chain_) skip[static_cast<size_t>(t)] = true;
    for (int32_t t : FreeList(-1)) skip[static_cast<size_t>(t)] = true;
    bool cut = false;
    for (int32_t t = 1; t < count; ++t)
      if (!skip[static_cast<size_t>(t)] && Entry(t) >= count) {
        SetEntry(t, kEndOfChain);
        cut = true;
      }
    if (cut) {
      CommitMaster();
      Barrier();
    }
  }
  if (HostSize() > end && !host_->SetFileSize(fd_, end))
    throw EkxFail(host_->GetLastError(), "Cannot cut the host file " + name_ + " to its tile count.");
}

int64_t TkxCompoundFileImpl::HostSize() const {
  int64_t n = host_->GetFileSize(fd_);
  if (n < 0) throw EkxFail(host_->GetLastError(), "Cannot get the size of " + name_);
  return n;
}

void TkxCompoundFileImpl::SyncHost() {
  if (!host_->FileSync(fd_)) {
    write_failed_ = true;
    int err = host_->GetLastError();
    throw EkxFail(err ? err : kxErrIo, "Fatal compound file error: Cannot write " + name_ +
                                           " through to disk: " + TkxFileSystem::GetErrorMessage(err));
  }
  unsynced_ = false;
}

void TkxCompoundFileImpl::Barrier() {
  if (deep_flush_ && unsynced_) SyncHost();
}

// ---- open files and the tile cache ------------------------------------------

std::vector<int32_t> TkxCompoundFileImpl::BuildChain(int32_t first, int64_t size, const std::string& what,
                                                     bool isRoot) {
  std::vector<int32_t> chain;
  if (first == kNoTile) {
    if (size != 0) Damage(what + " has a size but no tiles.");
    return chain;
  }
  if (first < 1 || first >= TileCount()) Damage(what + " starts outside the file.");
  // Tiles of the allocation table, and of the root directory for every other
  // file, belong to no stored file: a chain through them would let ordinary
  // writes overwrite the table or the root.
  std::vector<int32_t> reserved(master_chain_.begin(), master_chain_.end());
  if (!isRoot && files_.size() > 1 && files_[1])
    reserved.insert(reserved.end(), files_[1]->Chain.begin(), files_[1]->Chain.end());
  std::sort(reserved.begin(), reserved.end());
  for (int32_t t = first; t != kEndOfChain; t = Next(t)) {
    if (static_cast<int64_t>(chain.size()) >= TileCount()) Damage(what + " has a tile chain that loops.");
    if (std::binary_search(reserved.begin(), reserved.end(), t))
      Damage(what + " runs through tile " + std::to_string(t) + " of the allocation table or the root directory.");
    chain.push_back(t);
  }
  if (int64_t(chain.size()) * kTileSize < size) Damage(what + " is larger than its tile chain.");
  return chain;
}

void TkxCompoundFileImpl::CheckNotOnAncestors(int dirIdx, const std::vector<int32_t>& chain, const std::string& what) {
  std::vector<int32_t> mine(chain);
  std::sort(mine.begin(), mine.end());
  for (int a = dirIdx; a >= 1; a = File(a).Parent)
    for (int32_t t : File(a).Chain)
      if (std::binary_search(mine.begin(), mine.end(), t))
        Damage(what + " uses tile " + std::to_string(t) + " of a directory it lies in.");
}

void TkxCompoundFileImpl::LoadRoot() {
  TkxVirtualFile& root = File(1);
  root.Slots.clear();
  root.Size = Header(kOffRootSize);
  root.FirstTile = kRootTile;
  root.Chain = BuildChain(kRootTile, root.Size, "The root directory", true);
  root.EntryDirty = false;
}

void TkxCompoundFileImpl::ReloadAll() {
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
    CheckNotOnAncestors(f.Parent, f.Chain, "File " + EntryName(e));
  };
  for (size_t i = 2; i < files_.size(); ++i)
    if (files_[i]) reload(static_cast<int>(i));
}

void TkxCompoundFileImpl::ChangeCheck() {
  uint8_t b[4];
  if (host_->FileRead(fd_, b, 4, kOffChangeCounter) != 4) Damage("The header is truncated.");
  if (Get32(b) != cached_counter_) ReloadAll();
}

void TkxCompoundFileImpl::ResetAfterFailure() {
  write_failed_ = false;
  try {
    ReloadAll();
  } catch (const std::exception&) {
    damaged_ = true;
    if (damage_.empty()) damage_ = "Compound file " + Quote(name_) + " could not be reloaded.";
  }
}

bool TkxCompoundFileImpl::HasUncommitted() const {
  for (bool d : master_dirty_)
    if (d) return true;
  for (const auto& f : files_) {
    if (!f) continue;
    if (f->EntryDirty) return true;
    for (const auto& [k, slot] : f->Slots)
      if (slot.Modified) return true;
  }
  return false;
}

TkxTileSlot& TkxCompoundFileImpl::Slot(int idx, int64_t k) {
  TkxVirtualFile& f = File(idx);
  auto it = f.Slots.find(k);
  if (it != f.Slots.end()) return it->second;
  TkxTileSlot s;
  s.Buf = std::make_unique<uint8_t[]>(kTileSize);
  if (k < static_cast<int64_t>(f.Chain.size()))
    ReadTile(f.Chain[static_cast<size_t>(k)], s.Buf.get());
  else
    std::memset(s.Buf.get(), 0, kTileSize);
  return f.Slots.emplace(k, std::move(s)).first->second;
}

void TkxCompoundFileImpl::TrimSlots(int idx) {
  TkxVirtualFile& f = File(idx);
  if (f.Slots.size() <= kMaxCachedTiles) return;
  for (auto it = f.Slots.begin(); it != f.Slots.end();) it = it->second.Modified ? std::next(it) : f.Slots.erase(it);
}

// Reads `count` bytes at `pos`, clipped at the file's size. Small reads go
// through the tile cache. A read of at least kDirectReadMin bytes takes every
// tile it covers whole and that is not cached straight from the host: each
// run of such tiles that are consecutive on the host is one positioned read
// into `buffer`, and none of them enters the cache. Cached tiles (above all
// modified ones) are copied from the cache, and so are partial tiles at either
// end of the read and tiles past the chain (grown, not committed yet), so the
// bytes are the same as a tile-by-tile read gives.
int64_t TkxCompoundFileImpl::ReadAt(int idx, void* buffer, int64_t count, int64_t pos) {
  TkxVirtualFile& f = File(idx);
  if (pos < 0 || count < 0) throw EkxFail(kxErrInvalidHandle, "Invalid position");
  if (pos >= f.Size) return 0;
  int64_t n = std::min(count, f.Size - pos);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool direct = n >= kDirectReadMin;
  const int64_t chainTiles = static_cast<int64_t>(f.Chain.size());
  for (int64_t done = 0; done < n;) {
    int64_t p = pos + done;
    int64_t k = p / kTileSize;
    int64_t off = p % kTileSize;
    int64_t chunk = std::min(n - done, kTileSize - off);
    if (direct && chunk == kTileSize && k < chainTiles) {
      auto cached = f.Slots.lower_bound(k);
      if (cached == f.Slots.end() || cached->first != k) {
        // The run ends at the last whole tile of the read, the end of the
        // chain, the next cached tile or a jump in the chain.
        int64_t limit = std::min((n - done) / kTileSize, chainTiles - k);
        if (cached != f.Slots.end()) limit = std::min(limit, cached->first - k);
        const int32_t* chain = f.Chain.data() + k;
        int64_t run = 1;
        while (run < limit && int64_t(chain[run]) == int64_t(chain[0]) + run) ++run;
        ReadTileRun(chain[0], run, out + done);
        done += run * kTileSize;
        continue;
      }
    }
    std::memcpy(out + done, Slot(idx, k).Buf.get() + off, static_cast<size_t>(chunk));
    done += chunk;
  }
  TrimSlots(idx);
  return n;
}

void TkxCompoundFileImpl::ReadTileRun(int32_t first, int64_t tiles, uint8_t* out) {
  // Chains are checked when they are built; the run must still lie inside
  // the file, and never on tile 0 (its lock bytes are never read as data).
  if (first < 1 || tiles < 1 || int64_t(first) + tiles > TileCount())
    Damage("Tiles " + std::to_string(first) + " to " + std::to_string(int64_t(first) + tiles - 1) +
           " lie outside the file.");
  const int64_t bytes = tiles * kTileSize;
  int64_t got = host_->FileRead(fd_, out, bytes, int64_t(first) * kTileSize);
  if (got < 0) throw EkxFail(host_->GetLastError(), "Cannot read tile " + std::to_string(first) + " of " + name_);
  if (got != bytes) Damage("Tile " + std::to_string(int64_t(first) + got / kTileSize) + " is truncated.");
}

int64_t TkxCompoundFileImpl::WriteAt(int idx, const void* buffer, int64_t count, int64_t pos) {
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
    if (f.Slots.size() > kMaxCachedTiles) {
      CommitFile(idx);
      TrimSlots(idx);
    }
  }
  return count;
}

void TkxCompoundFileImpl::CommitFile(int idx) {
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
  for (size_t k = 0; k < f.Chain.size(); ++k) {
    auto it = f.Slots.find(static_cast<int64_t>(k));
    if (it != f.Slots.end()) {
      if (it->second.Modified) WriteTile(f.Chain[k], it->second.Buf.get(), f.FirstTile);
    } else if (k >= oldLen) {
      zero.resize(kTileSize, 0);
      WriteTile(f.Chain[k], zero.data(), f.FirstTile);  // grown without data
    }
  }
  Barrier();  // the table links the data tiles
  CommitMaster();
  Barrier();  // the directory entry refers to the linked chain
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
      PutDouble(e + kEntOffModified, NowDateTime());
      WriteAt(f.Parent, e, kEntrySize, int64_t(f.DirIndex) * kEntrySize);
      CommitFile(f.Parent);
    }
    Barrier();
  }
  for (auto& [k, s] : f.Slots) s.Modified = false;
  f.EntryDirty = false;
}

void TkxCompoundFileImpl::CommitAll() {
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

void TkxCompoundFileImpl::SetSize(int idx, int64_t size) {
  TkxVirtualFile& f = File(idx);
  if (size < 0 || size > int64_t(INT32_MAX) * kTileSize) throw EkxFail(kxErrDiskFull, "Invalid size");
  if (size == f.Size) return;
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
  if (!tail.empty()) {
    Barrier();
    if (keep > 0) SetEntry(f.Chain.back(), kEndOfChain);
    FreeTiles(tail);
    CommitMaster();
    Barrier();
    ShrinkHost();
  }
}

// ---- TkxCompoundFileIntf: handles and their I/O -----------------------------

TkxCompoundFileIntf::TkxCompoundFileIntf(std::shared_ptr<TkxFileSystem> host)
    : host_(host ? std::move(host) : HostSystem()) {}

TkxCompoundFileIntf::~TkxCompoundFileIntf() {
  if (!impl_) return;
  try {
    Close();
  } catch (...) {
  }
}

bool TkxCompoundFileIntf::Fail(int err, const std::string& msg) {
  last_error_ = err;
  last_message_ = msg;
  return false;
}

int TkxCompoundFileIntf::GetPageSize() const { return kTileSize; }

void TkxCompoundFileIntf::SetPageSize(int size) {
  if (size < kTileSize)
    throw EkxCompoundFile("Fatal compound file error: Memory corruption on variable FTileSize detected.");
}

namespace {

int HandleSlot(const std::vector<int>& handles, TkxHandle h) {
  int64_t s = int64_t(h) - kxFirstCompoundHandle;
  if (s < 0 || s >= static_cast<int64_t>(handles.size()) || handles[static_cast<size_t>(s)] < 0) return -1;
  return static_cast<int>(s);
}
}  // namespace

int64_t TkxCompoundFileIntf::FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) {
  int s = HandleSlot(handles_, h);
  if (s < 0) return Fail(kxErrInvalidHandle, "Invalid handle"), -1;
  return Run(
      false,
      [&]() -> int64_t {
        int idx = handles_[static_cast<size_t>(s)];
        if (impl_->File(idx).Gone) throw EkxFail(kxErrInvalidHandle, "The file was deleted.");
        return impl_->ReadAt(idx, buffer, count, position);
      },
      int64_t(-1));
}

int64_t TkxCompoundFileIntf::FileWrite(TkxHandle h, const void* buffer, int64_t count, int64_t position) {
  int s = HandleSlot(handles_, h);
  if (s < 0 || !handle_write_[static_cast<size_t>(s)]) return Fail(kxErrInvalidHandle, "Invalid handle"), -1;
  return Run(
      true,
      [&]() -> int64_t {
        int idx = handles_[static_cast<size_t>(s)];
        if (impl_->File(idx).Gone) throw EkxFail(kxErrInvalidHandle, "The file was deleted.");
        return impl_->WriteAt(idx, buffer, count, position);
      },
      int64_t(-1));
}

int64_t TkxCompoundFileIntf::GetFileSize(TkxHandle h) {
  int s = HandleSlot(handles_, h);
  if (s < 0) return Fail(kxErrInvalidHandle, "Invalid handle"), -1;
  return Run(
      false, [&]() -> int64_t { return impl_->File(handles_[static_cast<size_t>(s)]).Size; }, int64_t(-1));
}

bool TkxCompoundFileIntf::SetFileSize(TkxHandle h, int64_t size) {
  int s = HandleSlot(handles_, h);
  if (s < 0 || !handle_write_[static_cast<size_t>(s)]) return Fail(kxErrInvalidHandle, "Invalid handle");
  return Run(
      true,
      [&]() -> bool {
        int idx = handles_[static_cast<size_t>(s)];
        if (impl_->File(idx).Gone) throw EkxFail(kxErrInvalidHandle, "The file was deleted.");
        impl_->SetSize(idx, size);
        return true;
      },
      false);
}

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

}  // namespace nmb
