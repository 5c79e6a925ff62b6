// Maintenance of compound files: copying a tree between file systems,
// compressing (rewriting without free tiles), the offline chain check,
// exporting stored files and the inspection calls.
//
// Sync contract: Compress writes its copy x.tmp.ext through the compound
// commits, closes it and syncs it and its directory before any rename;
// after the renames the new x.ext and its directory are synced again. A
// kill -9 before the first rename leaves x.ext untouched (and a stray
// x.tmp.ext); between the renames the data is in x.bak.ext; after them in
// x.ext. ExportFile and ExportFiles write host files without syncing them
// (the copies are not the database). The check only reads.
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "kxCompoundFile.h"
#include "kxCompoundFileImpl.h"

namespace nmb {

using namespace kxcf;

void kxCopyTree(TkxFileSystem& src, const std::string& srcDir, TkxFileSystem& dst, const std::string& dstDir) {
  auto join = [](const std::string& d, const std::string& n) {
    return d.empty() || d == "/" ? (d == "/" ? "/" + n : n) : d + "/" + n;
  };
  TkxFindFileRec rec;
  if (!src.FindFirstFile(join(srcDir, "*.*"), kxAttrDirectory, rec)) {
    if (src.GetLastError() == kxErrFileNotFound) return;  // an empty directory
    std::string why = TkxFileSystem::GetErrorMessage(kxErrIo);
    if (auto* cf = dynamic_cast<TkxCompoundFileIntf*>(&src)) why = cf->LastErrorMessage();
    throw EkxCompoundFile("Cannot list directory " + Quote(srcDir) + ": " + why);
  }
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

namespace {

// Pushes the bytes of `path` and its directory entry through to disk; a host
// other than the operating system's keeps nothing to push.
bool SyncHostFile(TkxFileSystem& host, const std::string& path) {
  auto* os = dynamic_cast<TkxOSFileSystem*>(&host);
  if (!os) return true;
  TkxHandle h = os->OpenFile(path, kxOpenReadWrite | kxShareDenyNone);
  if (h < 0) {
    os->GetLastError();
    return false;
  }
  bool ok = ::fdatasync(h) == 0;  // handles of the host system are descriptors
  ok = os->CloseFile(h) && ok;
  return os->SyncDirectory(path) && ok;
}

}  // namespace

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
  // The read lock over the whole copy keeps other processes from committing
  // between two files: the copy is one consistent state of the tree.
  if (!BeginRead()) throw EkxCompoundFile("Cannot lock compound file " + Quote(file_name_) + ": " + last_message_);
  try {
    NewFile(tmp, kTileSize, host_.get());
    TkxCompoundFileIntf target(host_);
    target.Open(tmp, false, true);
    kxCopyTree(*this, "/", target, "/");
    target.Close();
    if (!SyncHostFile(*host_, tmp)) throw EkxCompoundFile("Cannot write " + Quote(tmp) + " through to disk.");
  } catch (...) {
    EndRead();
    host_->DeleteFile(tmp);
    host_->GetLastError();
    throw;
  }
  EndRead();
  host_->DeleteFile(bak);
  host_->GetLastError();
  try {
    Close();
  } catch (const std::exception& e) {
    // The original stays the database; the copy goes.
    host_->DeleteFile(tmp);
    host_->GetLastError();
    std::string why = e.what();
    Open(file_name_, ro, ex);
    throw EkxCompoundFile("Cannot compress compound file " + Quote(file_name_) + ": " + why);
  }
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
  bool synced = SyncHostFile(*host_, file_name_);
  Open(file_name_, ro, ex);
  if (!synced) throw EkxCompoundFile("Cannot write the renamed " + Quote(file_name_) + " through to disk.");
}

void TkxCompoundFileIntf::ExportFile(const std::string& storedPath, const std::string& osTarget) {
  TkxHandle in = OpenFile(storedPath, kxOpenRead);
  if (in < 0) {
    // A missing file is "not found"; damage or a lock says what it is.
    if (last_error_ == kxErrFileNotFound) throw EkxCompoundFile("File " + storedPath + " not found.");
    throw EkxCompoundFile(last_message_);
  }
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

int TkxCompoundFileIntf::ExportFiles(const std::string& mask, const std::string& targetDir, bool recurse) {
  std::string dir = kxExtractFileDir(ExpandFileName(mask));
  if (!DirectoryExists(dir)) throw EkxCompoundFile("Directory " + Quote(dir) + " not found.");
  TkxFindFileRec rec;
  if (!FindFirstFile(mask, recurse ? kxAttrDirectory : 0, rec)) {
    if (last_error_ == kxErrFileNotFound) return 0;
    throw EkxCompoundFile(last_message_);
  }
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

namespace {

// The offline check of a compound file, in named steps over one open,
// read-locked implementation. Every tile gets an owner name, a predecessor
// and the size its chain must hold; then every chain is walked once.
// Every walk is bounded: each directory's first tile is visited once, each
// tile walked once.
class TkxChainCheck {
 public:
  TkxChainCheck(TkxCompoundFileImpl& impl, const TkxCheckCallback& callback, void* data)
      : impl_(impl),
        callback_(callback),
        data_(data),
        count_(impl.TileCount()),
        owner_(static_cast<size_t>(count_)),
        size_(static_cast<size_t>(count_), 0),
        pred_(static_cast<size_t>(count_), kNoPred),
        walked_(static_cast<size_t>(count_), -1),
        onFreeList_(static_cast<size_t>(count_), false) {}

  int Run() {
    CheckHostSize();
    NameFixedOwners();
    MarkFreeList();
    ReadSuccessors();
    WalkDirectoryTree();
    WalkChainStarts();
    ReportUnwalkedTiles();
    return defects_;
  }

 private:
  static constexpr int32_t kNoPred = -2;

  void Report(const std::string& file, const std::string& msg) {
    ++defects_;
    if (callback_) callback_(data_, file, msg);
  }
  std::string& Owner(int32_t t) { return owner_[static_cast<size_t>(t)]; }
  // A successor a stored chain may continue with.
  bool IsTile(int32_t e) const { return e >= 1 && e < count_; }

  // Tiles past the header's tile count are what a commit cut short left.
  void CheckHostSize() {
    int64_t host = impl_.HostSize();
    int64_t end = int64_t(count_) * kTileSize;
    if (host > end)
      Report("<FAT>", "The host file is longer than its " + std::to_string(count_) +
                          " tiles: " + std::to_string((host - end + kTileSize - 1) / kTileSize) +
                          " tile(s) past the end belong to no file.");
  }

  void NameFixedOwners() {
    Owner(0) = "<FAT>";
    size_[0] = MasterSize(count_);
    Owner(1) = "/";
    size_[1] = impl_.Header(kOffRootSize);
    int32_t head = impl_.Header(kOffFreeHead);
    if (head >= 2 && head < count_) Owner(head) = "<Free list>";
  }

  // The free list's last tile may end it with any negative value; no other
  // chain may.
  void MarkFreeList() {
    for (int32_t t = impl_.Header(kOffFreeHead); IsTile(t) && !onFreeList_[static_cast<size_t>(t)];) {
      onFreeList_[static_cast<size_t>(t)] = true;
      int32_t e = impl_.RawEntry(t);
      if (IsFreeListEnd(e)) break;
      t = e;
    }
  }

  // Every successor is -1, a tile of the file, or the end of the free list.
  void ReadSuccessors() {
    for (int32_t t = 0; t < count_; ++t) {
      int32_t e = impl_.RawEntry(t);
      if (IsTile(e))
        pred_[static_cast<size_t>(e)] = t;
      else if (e != kEndOfChain && !(onFreeList_[static_cast<size_t>(t)] && IsFreeListEnd(e)))
        Report("<FAT>", "Tile " + std::to_string(t) + " has the successor " + std::to_string(e) +
                            ", which is neither -1 nor a tile of the file.");
    }
  }

  // Breadth first from the root; each directory holds its open parent.
  void WalkDirectoryTree() {
    struct TDir {
      std::unique_ptr<TkxCompoundFileImpl::THold> hold;
      std::string path;
    };
    std::deque<TDir> pending;
    pending.push_back({std::make_unique<TkxCompoundFileImpl::THold>(impl_, 1), "/"});
    while (!pending.empty()) {
      TDir dir = std::move(pending.front());
      pending.pop_front();
      std::vector<uint8_t> content;
      try {
        content = impl_.DirContents(dir.hold->Index());
      } catch (const std::exception& e) {
        Report(dir.path, e.what());
        continue;
      }
      for (size_t i = 0; i + kEntrySize <= content.size(); i += kEntrySize) {
        const uint8_t* e = content.data() + i;
        if (!e[0]) continue;
        std::string name = (dir.path == "/" ? "" : dir.path) + "/" + TkxCompoundFileImpl::EntryName(e);
        if (!AssignEntry(name, e)) continue;
        if (!(e[kEntOffAttr] & kAttrDirectory)) continue;
        try {
          int child = impl_.OpenChild(dir.hold->Index(), static_cast<int>(i / kEntrySize));
          pending.push_back({std::make_unique<TkxCompoundFileImpl::THold>(impl_, child), name});
        } catch (const std::exception& ex) {
          Report(name, ex.what());
        }
      }
    }
  }

  // Gives the entry's first tile its path and size; false when the entry
  // has no chain of its own to walk into.
  bool AssignEntry(const std::string& name, const uint8_t* e) {
    int32_t first = Get32(e + kEntOffFirstTile);
    int64_t sz = Get64(e + kEntOffSize);
    if (first == kNoTile) {
      if (sz != 0) Report(name, "File size is different for directory (" + std::to_string(sz) + ") and FAT (0).");
      return false;
    }
    if (first < 1 || first >= count_) {
      Report(name, "Directory entry points past the end of the file.");
      return false;
    }
    if (!Owner(first).empty()) {
      Report(name, "Two directory entries use the same start page.");
      return false;
    }
    Owner(first) = name;
    size_[static_cast<size_t>(first)] = sz;
    return true;
  }

  // Every tile without predecessor starts a chain (tile 0 always does).
  void WalkChainStarts() {
    for (int32_t t = 0; t < count_; ++t) {
      if (pred_[static_cast<size_t>(t)] != kNoPred && t != 0) continue;
      if (Owner(t).empty()) {
        Owner(t) = "<UnassignedFile" + std::to_string(++unassigned_) + ">";
        Report(Owner(t),
               "Tile chain starting at tile no " + std::to_string(t) + " has no corresponding directory entry.");
      }
      WalkChain(t);
    }
  }

  void WalkChain(int32_t start) {
    const std::string name = Owner(start);
    int64_t tiles = 0;
    int32_t prev = kNoPred;
    for (int32_t t = start; IsTile(t) || t == start;) {
      size_t k = static_cast<size_t>(t);
      if (prev != kNoPred && pred_[k] != prev) {
        const std::string& other = owner_[static_cast<size_t>(std::max(pred_[k], 0))];
        Report(name, "File shares tile " + std::to_string(t) + " with file " + (other.empty() ? "?" : other) + ".");
      }
      if (t != start && !owner_[k].empty()) Report(name, "File starts within file " + owner_[k] + ".");
      if (walked_[k] == start) {
        Report(name, "Tile chain starting at tile no " + std::to_string(start) + " loops.");
        break;
      }
      if (walked_[k] >= 0) break;  // joined another chain: reported as shared above
      walked_[k] = start;
      ++tiles;
      prev = t;
      t = impl_.RawEntry(t);
    }
    CheckChainSize(name, start, tiles);
  }

  // A file's size must need exactly its chain's tiles.
  void CheckChainSize(const std::string& name, int32_t start, int64_t tiles) {
    if (name == "<Free list>") return;
    int64_t sz = size_[static_cast<size_t>(start)];
    bool tooSmall = sz <= (tiles - 1) * kTileSize && name != "<FAT>" && !(name == "/" && sz == 0 && tiles == 1);
    if (sz > tiles * kTileSize || tooSmall)
      Report(name, "File size is different for directory (" + std::to_string(sz) + ") and FAT (" +
                       std::to_string(tiles * kTileSize) + ").");
  }

  void ReportUnwalkedTiles() {
    for (int32_t t = 0; t < count_; ++t)
      if (walked_[static_cast<size_t>(t)] < 0)
        Report("<FAT>", "Tile " + std::to_string(t) + " lies on a tile chain without start.");
  }

  TkxCompoundFileImpl& impl_;
  const TkxCheckCallback& callback_;
  void* data_;
  const int32_t count_;
  std::vector<std::string> owner_;
  std::vector<int64_t> size_;
  std::vector<int32_t> pred_;
  std::vector<int32_t> walked_;  // chain start that reached the tile
  std::vector<bool> onFreeList_;
  int defects_ = 0;
  int unassigned_ = 0;
};

}  // namespace

int TkxCompoundFileIntf::PerformCheck(const TkxCheckCallback& callback, void* data) {
  if (impl_) throw EkxCompoundFile("Compound file " + file_name_ + " must not be open in order to perform check.");
  auto header = [&](const std::string& msg) {
    if (callback) callback(data, "<Header>", msg);
    return 1;
  };
  TkxCompoundFileImpl impl(host_, file_name_, true, false);
  try {
    impl.OpenHost(false);
  } catch (const std::exception& e) {
    return header(e.what());
  }
  std::lock_guard lock(impl.mu);
  try {
    impl.BeginRead(impl.AddClient());
    return TkxChainCheck(impl, callback, data).Run();
  } catch (const std::exception& e) {
    return header(e.what());
  }
}

int32_t TkxCompoundFileIntf::PageCount() {
  return Run(
      false, [&]() -> int32_t { return impl_->TileCount(); }, -1);
}

std::vector<uint8_t> TkxCompoundFileIntf::GetPageData(int32_t tile) {
  return Run(
      false,
      [&]() -> std::vector<uint8_t> {
        if (tile < 0 || tile >= impl_->TileCount()) throw EkxFail(kxErrInvalidHandle, "Invalid tile");
        std::vector<uint8_t> b(kTileSize);
        impl_->ReadTile(tile, b.data());
        return b;
      },
      std::vector<uint8_t>{});
}

int32_t TkxCompoundFileIntf::GetSuccessorPage(int32_t tile) {
  return Run(
      false,
      [&]() -> int32_t {
        // A tile number out of range is a bad argument, not damage of the file.
        if (tile < 0 || tile >= impl_->TileCount()) throw EkxFail(kxErrInvalidHandle, "Invalid tile");
        return impl_->Entry(tile);
      },
      kEndOfChain);
}

int32_t TkxCompoundFileIntf::GetFirstPageNo(const std::string& path) {
  return Run(
      false,
      [&]() -> int32_t {
        std::vector<std::string> names = SplitPath(path);
        if (names.empty()) return kRootTile;
        CheckName(names.back());
        auto dir = impl_->ResolveDir(names, names.size() - 1);
        int e = impl_->Lookup(dir->Index(), names.back());
        if (e < 0) throw EkxFail(kxErrFileNotFound, "File " + path + " not found.");
        return Get32(impl_->ReadEntry(dir->Index(), e).data() + kEntOffFirstTile);
      },
      kNoTile);
}

int32_t TkxCompoundFileIntf::GetFreeListPage() {
  return Run(
      false, [&]() -> int32_t { return impl_->Header(kOffFreeHead); }, kFreeListEmpty);
}

int TkxCompoundFileIntf::FreePagesCount() {
  return Run(
      false, [&]() -> int { return static_cast<int>(impl_->FreeList(-1).size()); }, -1);
}

bool TkxCompoundFileIntf::HasOpenFiles() {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->HasOpenFiles();
}

}  // namespace nmb
