// Maintenance of compound files: copying a tree between file systems,
// compressing (rewriting without free tiles), the offline chain check,
// exporting stored files and the inspection calls.
#include <unistd.h>

#include <algorithm>
#include <functional>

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
    src.GetLastError();
    return;  // an empty directory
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
    if (e >= 0 && e < count)
      pred[static_cast<size_t>(e)] = t;
    else if (e >= count)
      report("<FAT>", "Tile " + std::to_string(t) + " points past the end of the file.");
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
                         (owner[static_cast<size_t>(std::max(pred[k], 0))].empty()
                              ? "?"
                              : owner[static_cast<size_t>(std::max(pred[k], 0))]) +
                         ".");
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
    bool tooSmall = sz <= (tiles - 1) * kTileSize && !(name == "<FAT>") && !(name == "/" && sz == 0 && tiles == 1);
    if (sz > tiles * kTileSize || tooSmall)
      report(name, "File size is different for directory (" + std::to_string(sz) + ") and FAT (" +
                       std::to_string(tiles * kTileSize) + ").");
  };
  for (int32_t t = 0; t < count; ++t) {
    size_t k = static_cast<size_t>(t);
    if (pred[k] != -2 && !(t == 0)) continue;
    if (owner[k].empty()) {
      owner[k] = "<UnassignedFile" + std::to_string(++unassigned) + ">";
      report(owner[k],
             "Tile chain starting at tile no " + std::to_string(t) + " has no corresponding directory entry.");
    }
    walkChain(t);
  }
  for (int32_t t = 0; t < count; ++t)
    if (walked[static_cast<size_t>(t)] < 0)
      report("<FAT>", "Tile " + std::to_string(t) + " lies on a tile chain without start.");
  return defects;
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
      false,
      [&]() -> int {
        int n = 0;
        for (int32_t t = impl_->Header(kOffFreeHead); t >= 0; t = impl_->Entry(t))
          if (++n > impl_->TileCount()) impl_->Damage("The free list loops.");
        return n;
      },
      -1);
}

bool TkxCompoundFileIntf::HasOpenFiles() {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->HasOpenFiles();
}

}  // namespace nmb
