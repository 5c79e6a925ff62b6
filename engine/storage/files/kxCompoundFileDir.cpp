// Directories of a compound file: reading and changing directory entries,
// opening stored files in memory along their paths, and the path operations
// of the interface (create, open, rename, delete, list).
//
// Sync contract: directory entries change in the cached tiles of their
// directory and reach the operating system, and the disk, only through the
// commits of kxCompoundFile.cpp (see its contract). A new entry is committed
// before the operation returns; a deleted file's tiles are freed after the
// entry that referred to them is written.
#include "NmbText.h"
#include "kxCompoundFile.h"
#include "kxCompoundFileImpl.h"

namespace nmb {

using namespace kxcf;

// ---- directory entries -------------------------------------------------------

std::string TkxCompoundFileImpl::EntryName(const uint8_t* e) {
  // The name field ends at its first zero byte; the bound of kNameSize stops the scan even when no
  // zero is found, so a full field gives a name of exactly kNameSize bytes.
  size_t n = 0;
  while (n < static_cast<size_t>(kNameSize) && e[n]) ++n;
  return std::string(reinterpret_cast<const char*>(e), n);
}

// Reads the whole directory into memory and checks every whole entry before any caller looks at
// it. An entry whose first byte is zero is free; a used entry must have a zero inside its name
// field, or the file is marked damaged and Damage throws.
std::vector<uint8_t> TkxCompoundFileImpl::DirContents(int dirIdx) {
  TkxVirtualFile& d = File(dirIdx);
  std::vector<uint8_t> buf(static_cast<size_t>(d.Size));
  // A short read means the directory's chain holds fewer bytes than its recorded size.
  if (ReadAt(dirIdx, buf.data(), d.Size, 0) != d.Size) Damage("A directory is truncated.");
  for (int64_t i = 0; i < d.Size / kEntrySize; ++i) {
    const uint8_t* e = buf.data() + i * kEntrySize;
    if (e[0] && std::memchr(e, 0, kNameSize) == nullptr)
      Damage("Directory entry " + std::to_string(i) + " has a broken name.");
  }
  return buf;
}

// Linear scan over the whole directory, skipping free entries; the first used entry whose name
// matches under NmbSameText wins, so a duplicate later in the directory is never found.
int TkxCompoundFileImpl::Lookup(int dirIdx, const std::string& name) {
  std::vector<uint8_t> buf = DirContents(dirIdx);
  for (size_t i = 0; i < buf.size() / kEntrySize; ++i) {
    const uint8_t* e = buf.data() + i * kEntrySize;
    if (!e[0]) continue;
    if (NmbSameText(EntryName(e), name)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<uint8_t> TkxCompoundFileImpl::ReadEntry(int dirIdx, int index) {
  std::vector<uint8_t> e(kEntrySize);
  // The index is widened to 64 bits before the multiplication so a large index cannot overflow the
  // offset.
  if (ReadAt(dirIdx, e.data(), kEntrySize, int64_t(index) * kEntrySize) != kEntrySize)
    Damage("A directory entry is missing.");
  if (e[0] && std::memchr(e.data(), 0, kNameSize) == nullptr) Damage("A directory entry has a broken name.");
  return e;
}

// An entry already open in memory is reused, so every handle and hold on one stored file shares
// one TkxVirtualFile and its cached tiles. Files marked Gone are skipped, so a deleted entry whose
// slot was reused gets a fresh object.
int TkxCompoundFileImpl::OpenChild(int dirIdx, int index) {
  for (size_t i = 2; i < files_.size(); ++i) {
    TkxVirtualFile* f = files_[i].get();
    if (f && !f->Gone && f->Parent == dirIdx && f->DirIndex == index) return static_cast<int>(i);
  }
  // Every check below runs before the parent gains its reference, so a damaged entry throws
  // without leaving a reference or an open-file slot behind.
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
  CheckNotOnAncestors(dirIdx, f->Chain, what);
  // This reference is taken back in Release when the child is forgotten; it keeps the directory in
  // memory while any child of it is.
  File(dirIdx).Refs++;
  // Freed slots from index 2 up are reused first, so the indexes already stored in handles_ and in
  // other files' Parent fields stay valid.
  for (size_t i = 2; i < files_.size(); ++i)
    if (!files_[i]) {
      files_[i] = std::move(f);
      return static_cast<int>(i);
    }
  files_.push_back(std::move(f));
  return static_cast<int>(files_.size() - 1);
}

// Walks up the tree: a file with no handles and no references is committed when dirty, then freed,
// and its parent loses one reference and is tried next. Example: releasing /a/b/c frees c, then b
// if c was its only reference, then a. The walk stops at the first file still in use or at index
// 1, the root, which is never freed.
void TkxCompoundFileImpl::Release(int idx) {
  while (idx >= 2) {
    TkxVirtualFile& f = File(idx);
    if (f.OpenCount > 0 || f.Refs > 0) return;
    bool dirty = f.EntryDirty;
    for (auto& [k, s] : f.Slots) dirty = dirty || s.Modified;
    // A Gone file is not committed, because its directory entry has already been cleared or
    // rewritten.
    if (dirty && !f.Gone) CommitFile(idx);
    // The parent index is read before reset, which destroys the object that `f` refers to.
    int parent = f.Parent;
    files_[static_cast<size_t>(idx)].reset();
    File(parent).Refs--;
    idx = parent;
  }
}

std::unique_ptr<TkxCompoundFileImpl::THold> TkxCompoundFileImpl::ResolveDir(const std::vector<std::string>& names,
                                                                            size_t count) {
  // The walk starts by holding index 1, the root directory.
  auto hold = std::make_unique<THold>(*this, 1);
  // Only the first `count` names are resolved, so callers pass size() - 1 to get the directory
  // that holds the last name, or size() to resolve a directory itself.
  for (size_t i = 0; i < count; ++i) {
    CheckName(names[i]);
    int e = Lookup(hold->Index(), names[i]);
    if (e < 0) throw EkxFail(kxErrPathNotFound, "Directory " + Quote(names[i]) + " not found.");
    std::vector<uint8_t> ent = ReadEntry(hold->Index(), e);
    // A file met on the way is reported like a missing directory, with kxErrPathNotFound.
    if (!(ent[kEntOffAttr] & kAttrDirectory))
      throw EkxFail(kxErrPathNotFound, Quote(names[i]) + " is an invalid directory name");
    int child = OpenChild(hold->Index(), e);
    auto next = std::make_unique<THold>(*this, child);
    hold = std::move(next);  // the child's reference keeps its parent open
  }
  return hold;
}

// Example: in a directory of 3 entries where entry 1 is free, the new entry takes index 1; with no
// free entry it takes index 3 and is written at offset 3 * kEntrySize, after the last entry.
int TkxCompoundFileImpl::NewEntry(int dirIdx, const std::string& name, bool isDir) {
  CheckName(name);
  std::vector<uint8_t> buf = DirContents(dirIdx);
  int index = static_cast<int>(buf.size() / kEntrySize);
  for (size_t i = 0; i < buf.size() / kEntrySize; ++i)
    if (!buf[i * kEntrySize]) {
      index = static_cast<int>(i);
      break;
    }
  // The entry starts zeroed, so the size is 0 and the name is padded with zeros; the first tile is
  // kNoTile because the new file has no chain yet.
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

void TkxCompoundFileImpl::RemoveEntry(int dirIdx, int index) {
  // The file is opened and held so that SetSize can free its tiles through the normal truncation
  // path; marking it Gone before the hold ends keeps Release from committing it and OpenChild from
  // reusing it.
  int child = OpenChild(dirIdx, index);
  {
    THold hold(*this, child);
    SetSize(child, 0);
    File(child).Gone = true;
  }
  // The cleared entry has a zero first byte, so Lookup, DirContents users and NewEntry treat it as
  // free; its first tile field carries kDeletedEntry.
  uint8_t e[kEntrySize] = {};
  Put32(e + kEntOffFirstTile, kDeletedEntry);
  WriteAt(dirIdx, e, kEntrySize, int64_t(index) * kEntrySize);
  CommitFile(dirIdx);
}

// A stored file counts as in use while it has handles or references, for instance a directory that
// is being resolved or that has open children.
bool TkxCompoundFileImpl::IsOpen(int dirIdx, int index) const {
  for (size_t i = 2; i < files_.size(); ++i) {
    const TkxVirtualFile* f = files_[i].get();
    if (f && !f->Gone && f->Parent == dirIdx && f->DirIndex == index && (f->OpenCount > 0 || f->Refs > 0)) return true;
  }
  return false;
}

// Only handles count here; references held by open children or transient holds do not.
bool TkxCompoundFileImpl::HasOpenFiles() const {
  for (size_t i = 2; i < files_.size(); ++i)
    if (files_[i] && files_[i]->OpenCount > 0) return true;
  return false;
}

// ---- TkxCompoundFileIntf: paths -------------------------------------------------

std::string TkxCompoundFileIntf::ExpandFileName(const std::string& path) const {
  // Rebuilds the path from SplitPath's names, so empty components vanish: "a//b/" gives "/a/b",
  // and an empty path gives "/".
  std::string out;
  for (const std::string& n : SplitPath(path)) out += "/" + n;
  return out.empty() ? "/" : out;
}

// Creates the file, or truncates an existing one to size 0, and always hands out a writable
// handle. A directory or an open file of that name is refused.
TkxHandle TkxCompoundFileIntf::CreateFile(const std::string& path) {
  return Run(
      true,
      [&]() -> TkxHandle {
        std::vector<std::string> names = SplitPath(path);
        if (names.empty()) throw EkxFail(kxErrInvalidName, "Invalid file name " + Quote(path));
        CheckName(names.back());
        auto dir = impl_->ResolveDir(names, names.size() - 1);
        int e = impl_->Lookup(dir->Index(), names.back());
        if (e >= 0) {
          std::vector<uint8_t> ent = impl_->ReadEntry(dir->Index(), e);
          if (ent[kEntOffAttr] & kAttrDirectory) throw EkxFail(kxErrAccessDenied, Quote(path) + " is a directory.");
          if (impl_->IsOpen(dir->Index(), e))
            throw EkxFail(kxErrSharingViolation, "File " + Quote(path) + " is in use.");
        } else {
          e = impl_->NewEntry(dir->Index(), names.back(), false);
        }
        int idx = impl_->OpenChild(dir->Index(), e);
        // The handle is counted before truncating so the file stays in memory after the directory
        // hold ends; if truncation throws, the count is taken back and the file can be released.
        impl_->File(idx).OpenCount++;
        try {
          impl_->SetSize(idx, 0);
        } catch (...) {
          impl_->File(idx).OpenCount--;
          throw;
        }
        // The first free handle slot (a negative entry) is reused, otherwise one is appended.
        // Example: with handles_ = {5, -1, 7} the new file takes slot 1 and the handle
        // kxFirstCompoundHandle + 1.
        size_t slot = 0;
        while (slot < handles_.size() && handles_[slot] >= 0) ++slot;
        if (slot == handles_.size()) {
          handles_.push_back(-1);
          handle_write_.push_back(false);
        }
        handles_[slot] = idx;
        handle_write_[slot] = true;
        return kxFirstCompoundHandle + static_cast<TkxHandle>(slot);
      },
      kxInvalidHandle);
}

// Runs under a read lock even for a write mode; write permission is recorded only per handle.
TkxHandle TkxCompoundFileIntf::OpenFile(const std::string& path, int mode) {
  return Run(
      false,
      [&]() -> TkxHandle {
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
        // Writing is allowed when the low two bits of the mode are not kxOpenRead and the compound
        // file is not read-only.
        handle_write_[slot] = (mode & 3) != kxOpenRead && !read_only_;
        return kxFirstCompoundHandle + static_cast<TkxHandle>(slot);
      },
      kxInvalidHandle);
}

bool TkxCompoundFileIntf::CreateDir(const std::string& path) {
  return Run(
      true,
      [&]() -> bool {
        std::vector<std::string> names = SplitPath(path);
        // The empty path names the root, which always exists.
        if (names.empty()) throw EkxFail(kxErrAlreadyExists, "The root directory exists.");
        CheckName(names.back());
        auto dir = impl_->ResolveDir(names, names.size() - 1);
        // A file of the same name blocks the directory as well as a directory does.
        if (impl_->Lookup(dir->Index(), names.back()) >= 0)
          throw EkxFail(kxErrAlreadyExists, Quote(path) + " already exists.");
        impl_->NewEntry(dir->Index(), names.back(), true);
        return true;
      },
      false);
}

// Each level is its own CreateDir call with its own lock, so a failure partway leaves the levels
// already created in place; an empty path succeeds without creating anything.
bool TkxCompoundFileIntf::ForcePath(const std::string& path) {
  std::string sofar;
  for (const std::string& n : SplitPath(path)) {
    sofar += "/" + n;
    if (DirectoryExists(sofar)) continue;
    if (!CreateDir(sofar)) return false;
  }
  return true;
}

bool TkxCompoundFileIntf::RemoveDir(const std::string& path) {
  return Run(
      true,
      [&]() -> bool {
        std::vector<std::string> names = SplitPath(path);
        if (names.empty()) throw EkxFail(kxErrAccessDenied, "The root directory cannot be removed.");
        CheckName(names.back());
        auto dir = impl_->ResolveDir(names, names.size() - 1);
        int e = impl_->Lookup(dir->Index(), names.back());
        if (e < 0) throw EkxFail(kxErrPathNotFound, "Directory " + Quote(path) + " not found.");
        if (!(impl_->ReadEntry(dir->Index(), e)[kEntOffAttr] & kAttrDirectory))
          throw EkxFail(kxErrPathNotFound, Quote(path) + " is an invalid directory name");
        if (impl_->IsOpen(dir->Index(), e))
          throw EkxFail(kxErrSharingViolation, "Directory " + Quote(path) + " is in use.");
        {
          int child = impl_->OpenChild(dir->Index(), e);
          TkxCompoundFileImpl::THold hold(*impl_, child);
          std::vector<uint8_t> content = impl_->DirContents(child);
          // Any used entry (a nonzero first byte) makes the directory non-empty.
          for (size_t i = 0; i < content.size(); i += kEntrySize)
            if (content[i]) throw EkxFail(kxErrAccessDenied, "Directory " + Quote(path) + " is not empty.");
        }
        impl_->RemoveEntry(dir->Index(), e);
        return true;
      },
      false);
}

bool TkxCompoundFileIntf::DeleteFile(const std::string& path) {
  return Run(
      true,
      [&]() -> bool {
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
      },
      false);
}

// Renames only within one directory: both paths must have the same length and equal parent names
// under NmbSameText. Example: "/a/x" to "/a/y" works, while "/a/x" to "/b/x" fails with
// kxErrNotSameDevice.
bool TkxCompoundFileIntf::RenameFile(const std::string& oldPath, const std::string& newPath) {
  return Run(
      true,
      [&]() -> bool {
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
        // A target found at the same entry is allowed, so a name that NmbSameText already matches
        // can still be rewritten.
        if (t >= 0 && t != e) throw EkxFail(kxErrAlreadyExists, Quote(newPath) + " already exists.");
        if (impl_->IsOpen(dir->Index(), e))
          throw EkxFail(kxErrSharingViolation, "File " + Quote(oldPath) + " is in use.");
        // Only the name field is rewritten; size, first tile and both times keep their stored
        // values.
        std::vector<uint8_t> ent = impl_->ReadEntry(dir->Index(), e);
        std::memset(ent.data(), 0, kNameSize);
        std::memcpy(ent.data(), to.back().data(), to.back().size());
        impl_->WriteAt(dir->Index(), ent.data(), kEntrySize, int64_t(e) * kEntrySize);
        impl_->CommitFile(dir->Index());
        return true;
      },
      false);
}

bool TkxCompoundFileIntf::FindFirstFile(const std::string& path, int attributes, TkxFindFileRec& rec) {
  // The record is reset first, so on failure it holds no stale results.
  rec = TkxFindFileRec{};
  return Run(
      false,
      [&]() -> bool {
        std::vector<std::string> names = SplitPath(path);
        // An empty path lists the root with the mask "*".
        std::string mask = names.empty() ? "*" : names.back();
        size_t dirCount = names.empty() ? 0 : names.size() - 1;
        auto dir = impl_->ResolveDir(names, dirCount);
        std::vector<uint8_t> content = impl_->DirContents(dir->Index());
        std::string dirPath;
        for (size_t i = 0; i < dirCount; ++i) dirPath += "/" + names[i];
        rec.Directory = dirPath.empty() ? "/" : dirPath;
        // All matches are gathered at once into rec.Pending; FindNextFile walks this snapshot
        // without locking or reading the compound file, so later changes are not seen.
        for (size_t i = 0; i + kEntrySize <= content.size(); i += kEntrySize) {
          const uint8_t* e = content.data() + i;
          if (!e[0]) continue;
          std::string name = TkxCompoundFileImpl::EntryName(e);
          bool isDir = (e[kEntOffAttr] & kAttrDirectory) != 0;
          // Directories are listed only when the caller asks for kxAttrDirectory; files are listed
          // whatever the attributes.
          if (isDir && !(attributes & kxAttrDirectory)) continue;
          if (!kxMatchesMask(name, mask)) continue;
          TkxFindFileRec r;
          r.Name = name;
          r.Attributes = isDir ? kxAttrDirectory : 0;
          r.Size = Get64(e + kEntOffSize);
          r.Time = GetDouble(e + kEntOffModified);
          // Each pending record keeps its entry index in the directory, whereas rec.Index is the
          // position within Pending.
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
      },
      false);
}

bool TkxCompoundFileIntf::FindNextFile(TkxFindFileRec& rec) {
  // At the end of the snapshot it reports kxErrFileNotFound through Fail.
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

bool TkxCompoundFileIntf::DirectoryExists(const std::string& path) {
  std::vector<std::string> names = SplitPath(path);
  // The root exists whenever the compound file is open.
  if (names.empty()) return impl_ != nullptr;
  bool ok = Run(
      false,
      [&]() -> bool {
        auto dir = impl_->ResolveDir(names, names.size());
        return true;
      },
      false);
  // The check clears the last error whether it succeeds or not, so a negative answer leaves no
  // error behind.
  last_error_ = 0;
  return ok;
}

bool TkxCompoundFileIntf::FileExists(const std::string& path) {
  std::vector<std::string> names = SplitPath(path);
  if (names.empty()) return false;
  bool ok = Run(
      false,
      [&]() -> bool {
        CheckName(names.back());
        auto dir = impl_->ResolveDir(names, names.size() - 1);
        int e = impl_->Lookup(dir->Index(), names.back());
        // True only for a used entry without the directory attribute; a missing entry gives false
        // without an error.
        return e >= 0 && !(impl_->ReadEntry(dir->Index(), e)[kEntOffAttr] & kAttrDirectory);
      },
      false);
  last_error_ = 0;
  return ok;
}

}  // namespace nmb
