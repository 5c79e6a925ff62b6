// The catalog's table operations: paths, lookups, opening and closing,
// creating, deleting and renaming tables.
#include <algorithm>

#include "NmbAccessor.h"
#include "NmbCatalog.h"
#include "NmbCollation.h"
#include "NmbIdentifiers.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbText.h"

namespace nmb {

namespace {

constexpr uint16_t kAllRights = kNmbRightsWrite;

// Only the file-name part is examined, so a dot in a folder name does not count: "/db/v1.2/Orders"
// has no extension, while "Orders.dat" has one.
bool HasExtension(const std::string& path) { return !kxExtractFileExt(kxExtractFileName(path)).empty(); }

// Removes the extension that kxExtractFileExt reports, dot included: "Orders.dat" gives "Orders",
// and a name with no extension comes back unchanged.
std::string WithoutExtension(const std::string& name) {
  std::string ext = kxExtractFileExt(name);
  return name.substr(0, name.size() - ext.size());
}

// A name given for a table or read from a file must stay a plain name: no
// delimiter or drive, and not "." or "..".
bool IsPlainName(const std::string& name) {
  // An empty name and the two directory names are refused before the character test.
  if (name.empty() || name == "." || name == "..") return false;
  // Any slash, backslash or colon is refused, so "sub/T", "..\\T" and "c:T" all fail, while
  // "T.dat" passes.
  return name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

// Records the error with its arguments and returns the code negated: code 35 gives -35, which is
// the form every int16_t result in this file uses for failure.
int16_t TNmbCatalog::Fail(int code, std::initializer_list<TNmbArg> args) {
  services_.LastError.SetLastError(code, args);
  return static_cast<int16_t>(-code);
}

// The result of SetLastError is passed on as it is, except in the already-recorded case.
int16_t TNmbCatalog::Fail(const ENmbEngine& e) {
  int16_t r = services_.LastError.SetLastError(e);
  // An error recorded before is answered with its own code.
  if (r == -kNmbErrAlreadyRecorded) r = static_cast<int16_t>(-services_.LastError.Get().Code);
  return r;
}

// ---- Paths. ----

std::string TNmbCatalog::FindFileIgnoringCase(const std::string& path) const {
  // An exact match is tried first, so the directory is listed only when the name differs in case
  // or does not exist; an empty result means no file, and this includes a path with no file
  // system.
  TkxFileSystem* fs = FileSystemFor(path);
  if (!fs) return {};
  if (fs->FileExists(path)) return path;
  std::string dir = kxExtractFileDir(path);
  std::string want = kxExtractFileName(path);
  std::string pattern = dir.empty() ? std::string("*.*") : (dir == "/" ? "/*.*" : dir + "/*.*");
  std::string found;
  TkxFindFileRec rec;
  for (bool ok = fs->FindFirstFile(pattern, 0, rec); ok; ok = fs->FindNextFile(rec)) {
    // Directories are skipped, and the first entry whose name matches ignoring case wins; the
    // result is rebuilt with the folder as it was given.
    if (!(rec.Attributes & kxAttrDirectory) && NmbSameText(rec.Name, want)) {
      found = dir.empty() ? rec.Name : (dir == "/" ? "/" + rec.Name : dir + "/" + rec.Name);
      break;
    }
  }
  // The search is closed on every path, including after the early break.
  fs->FindFileClose(rec);
  // The value of GetLastError is dropped, so a failed listing shows up only as an empty result.
  fs->GetLastError();
  return found;
}

std::string TNmbCatalog::TablePath(const std::string& name, int level) const {
  std::string n = name;
  // Backslashes become slashes first, so every later test only needs to look for '/'.
  std::replace(n.begin(), n.end(), '\\', '/');
  std::string path;
  // In a single-file database every table sits at the root: leading slashes are stripped and
  // exactly one is put back, so "//T" and "T" both give "/T".
  if (IsSingleFile()) {
    while (!n.empty() && n[0] == '/') n.erase(0, 1);
    path = "/" + n;
  } else if (!n.empty() && n[0] == '/') {
    path = n;
  } else {
    // A relative name is resolved against location_. Each leading "./" is dropped, and each "../"
    // moves the base up one folder: with location_ "/db/x", "../T" gives "/db/T".
    std::string base = location_;
    for (;;) {
      if (n.rfind("./", 0) == 0) {
        n.erase(0, 2);
      } else if (n.rfind("../", 0) == 0) {
        n.erase(0, 3);
        base = kxExtractFileDir(base);
      } else {
        break;
      }
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes are trimmed from the base, except for a lone "/", so the join never doubles
    // a slash; an empty base leaves the name as it is.
    path = base.empty() ? n : (base == "/" ? "/" + n : base + "/" + n);
  }
  // Only a name without an extension gets one: ".nmbt" for level 6 and ".dat" for every other
  // level. An extension that was given is kept even when it does not fit the level.
  if (!HasExtension(path)) path += level == 6 ? ".nmbt" : ".dat";
  return path;
}

// A path with no folder part uses the data file system, and any other path uses the OS file
// system. "/T.dat" has the folder "/", which trims to empty, so the root paths made for
// single-file databases land on the data file system.
TkxFileSystem* TNmbCatalog::FileSystemFor(const std::string& path) const {
  std::string dir = kxExtractFileDir(path);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir.empty() ? services_.DataFileSystem.get() : services_.OSFileSystem.get();
}

bool TNmbCatalog::ExistsTable(const std::string& path) {
  std::string name = path;
  // With an extension, only that file counts. Without one, ".nmbt" is tried before ".dat"; each
  // test ignores case.
  if (HasExtension(name)) return !FindFileIgnoringCase(TablePath(name)).empty();
  return !FindFileIgnoringCase(TablePath(name + ".nmbt")).empty() ||
         !FindFileIgnoringCase(TablePath(name + ".dat")).empty();
}

// Throws error 58 with the caller's original spelling. Backslashes are converted first, so "a\\b"
// is refused in the same way as "a/b".
void TNmbCatalog::CheckNameInsideDatabase(const std::string& name) const {
  // Tables made, renamed or deleted by name stay in the database folder.
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (!IsPlainName(n)) throw ENmbEngine::Fmt(58, {name});
}

namespace {

// Names beginning with "sys_" are the system tables' (the computed tables
// and the engine's own files): a user table of such a name would be hidden
// from the table list and take the place of a system table.
void RefuseSystemTableName(const std::string& name) {
  if (NmbStartsWithText(name, "sys_"))
    throw ENmbEngine::Fmt(135, {"\"" + name +
                                "\" is reserved: the names of tables beginning with \"sys_\" are the "
                                "system tables'"});
}

}  // namespace

// ---- Lookups. ----

int16_t TNmbCatalog::FindRltnIdx(const std::string& name) const {
  // Names are compared in their standard form, ignoring case. The result is the 1-based slot, or 0
  // when no slot holds the table; slot 0 is never used, so 0 can mean "not found".
  std::string want = NmbStandardTableName(name);
  std::lock_guard lock(slots_mu_);
  for (int i = 1; i <= kNmbMaxRelations; ++i) {
    const auto& r = slots_[static_cast<size_t>(i)];
    if (r && NmbSameText(NmbStandardTableName(r->Name()), want)) return static_cast<int16_t>(i);
  }
  return 0;
}

TNmbRelation* TNmbCatalog::GetRelation(int16_t idx) const {
  // An out-of-range index gives null without taking the lock. The pointer is returned after the
  // lock is released; the slot still owns the relation.
  if (idx < 1 || idx > kNmbMaxRelations) return nullptr;
  std::lock_guard lock(slots_mu_);
  return slots_[static_cast<size_t>(idx)].get();
}

TNmbBaseTable* TNmbCatalog::GetBaseTable(int16_t idx) { return dynamic_cast<TNmbBaseTable*>(GetRelation(idx)); }

bool TNmbCatalog::IsValidRltnIdx(int16_t idx) const { return GetRelation(idx) != nullptr; }

bool TNmbCatalog::IsActiveRltnIdx(int16_t idx) const {
  TNmbRelation* r = GetRelation(idx);
  return r && r->IsActive();
}

void TNmbCatalog::RetainRelation(int16_t idx) {
  // users_ counts holders of a slot. Indexes out of range are ignored, and a release never takes
  // the count below zero.
  if (idx >= 1 && idx <= kNmbMaxRelations) ++users_[static_cast<size_t>(idx)];
}

void TNmbCatalog::ReleaseRelation(int16_t idx) {
  if (idx >= 1 && idx <= kNmbMaxRelations && users_[static_cast<size_t>(idx)] > 0) --users_[static_cast<size_t>(idx)];
}

bool TNmbCatalog::RelationInUse(int16_t idx) const {
  if (idx < 1 || idx > kNmbMaxRelations) return false;
  // A slot is in use when it has a counted holder, or when it is a relation table that a relation
  // column of another open base table names.
  if (users_[static_cast<size_t>(idx)] > 0) return true;
  // The relation table of another open relation's relation column.
  TNmbRelation* rel = GetRelation(idx);
  auto* t = dynamic_cast<TNmbBaseTable*>(rel);
  if (!t || !t->IsRelTable()) return false;
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
    auto* owner = dynamic_cast<TNmbBaseTable*>(GetRelation(i));
    if (!owner || i == idx || !owner->HasSchema()) continue;
    const TNmbColumnDefs& cols = owner->Schema().Columns;
    for (int c = 0; c < cols.GetCount(); ++c)
      if (cols.GetColumnDef(c).GetColumnType() == nmbRelation &&
          NmbSameText(NmbStandardTableName(RelTableName(*owner, cols.GetColumnDef(c))), t->Name()))
        return true;
  }
  return false;
}

std::vector<int16_t> TNmbCatalog::ActiveRelations() {
  // Asked on every change of a record (for the foreign keys that name the
  // table): one pass over the slots under one lock, not a lock per slot.
  std::vector<int16_t> out;
  std::lock_guard lock(slots_mu_);
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i)
    if (const auto& r = slots_[static_cast<size_t>(i)]; r && r->IsActive()) out.push_back(i);
  return out;
}

// Takes the first empty slot, counting from 1. A base table learns its index before the slot takes
// ownership, and the holder count starts at zero.
int16_t TNmbCatalog::PutIntoFreeSlot(std::unique_ptr<TNmbRelation> rel) {
  std::lock_guard lock(slots_mu_);
  for (int i = 1; i <= kNmbMaxRelations; ++i) {
    auto& s = slots_[static_cast<size_t>(i)];
    if (!s) {
      if (auto* t = dynamic_cast<TNmbBaseTable*>(rel.get())) t->SetRelIdx(static_cast<int16_t>(i));
      s = std::move(rel);
      users_[static_cast<size_t>(i)] = 0;
      return static_cast<int16_t>(i);
    }
  }
  // When every slot is full, rel was never moved from, so the relation is destroyed as this
  // function returns.
  return 0;
}

TNmbAccessor* TNmbCatalog::GetAccessor(int16_t idx) {
  // An accessor is made once per slot and kept, and only for an active base table; null means the
  // slot has no such table.
  if (TNmbAccessor* a = accessors_->Find(idx)) return a;
  TNmbBaseTable* t = GetBaseTable(idx);
  if (!t || !t->GetActive()) return nullptr;
  TNmbAccessor& a = accessors_->Create(*t, idx, kNmbDefaultAccessorTag);
  a.First();  // an empty table leaves it past the end
  return &a;
}

void TNmbCatalog::DropAccessor(int16_t idx) { accessors_->Remove(idx); }

// The slot's accessor goes first, so no cached accessor outlives the table. The moved-from slot is
// left empty, its holder count is cleared, and the caller owns what is returned.
std::unique_ptr<TNmbRelation> TNmbCatalog::TakeSlot(int16_t idx) {
  DropAccessor(idx);
  std::lock_guard lock(slots_mu_);
  users_[static_cast<size_t>(idx)] = 0;
  return std::move(slots_[static_cast<size_t>(idx)]);
}

std::string TNmbCatalog::RelTableName(const TNmbBaseTable& owner, const TNmbColumnDef& column) const {
  std::string dir = kxExtractFileDir(owner.FileName());
  std::string file;
  // At level 6 the relation table is named after its owner and column, for example
  // "/db/Orders!rel_Items.nmbt"; at other levels it is only "/db/Items.rel". In both cases it sits
  // in the owner's folder.
  if (owner.Level() == 6)
    file = owner.Name() + "!rel_" + column.Name + ".nmbt";
  else
    file = column.Name + ".rel";
  if (dir.empty()) return file;
  return dir == "/" ? "/" + file : dir + "/" + file;
}

// ---- Opening. ----

int16_t TNmbCatalog::OpenTable(const std::string& storagePath, const std::string& key, uint16_t rights,
                               bool withRelTables, bool force, bool internal, bool temporary) {
  try {
    // The slots occupied before the open are recorded, so closeNew closes only what this call
    // opened, its relation tables included. It closes from the highest index down.
    TNmbRelationSet before;
    for (int16_t i = 1; i <= kNmbMaxRelations; ++i) before[static_cast<size_t>(i)] = IsValidRltnIdx(i);
    auto closeNew = [&] {
      for (int16_t i = kNmbMaxRelations; i >= 1; --i)
        if (!before[static_cast<size_t>(i)] && IsValidRltnIdx(i)) CloseRelation(i, false, true);
    };

    std::string stdName = NmbStandardTableName(storagePath);
    // A table already in a slot is refused with 35, not opened again.
    if (FindRltnIdx(stdName) != 0) return Fail(35, {stdName});

    // Look the file up: as given, else with ".dat" then ".nmbt"; each also
    // ignoring case when no file matches exactly.
    std::string path;
    if (HasExtension(storagePath)) {
      path = FindFileIgnoringCase(TablePath(storagePath));
    } else {
      path = FindFileIgnoringCase(TablePath(storagePath + ".dat"));
      if (path.empty()) path = FindFileIgnoringCase(TablePath(storagePath + ".nmbt"));
    }
    if (path.empty()) {
      // Without a file, a "sys_" name in an unmanaged catalog is served as a computed system
      // table; any other missing table fails with the path that was looked for.
      if (NmbStartsWithText(kxExtractFileName(storagePath), "sys_") && ManagementLevel == tmlUnmanaged)
        return OpenSystemTable(stdName);
      return Fail(nmbErrFileNotFound, {TablePath(storagePath)});
    }

    auto table = std::make_unique<TNmbBaseTable>(services_, 0);
    TNmbBaseTable* t = table.get();
    int16_t idx = PutIntoFreeSlot(std::move(table));
    // When all slots are full, the tables nobody needs are closed and one more attempt is made.
    // The first attempt's table was already destroyed inside PutIntoFreeSlot, so a fresh one is
    // built.
    if (idx == 0) {
      CloseUnneededTables(false, false);
      table = std::make_unique<TNmbBaseTable>(services_, 0);
      t = table.get();
      idx = PutIntoFreeSlot(std::move(table));
      if (idx == 0) return Fail(nmbErrTooManyTables, {});
    }
    t->SetResolver(this);
    // Internal opens, such as relation tables, keep the rights the caller gave. For other opens
    // the catalog's settings apply: ReadOnly strips the write rights, and Exclusive adds exclusive
    // access. Shared read-only is set only when no write right is left, and is cleared otherwise.
    if (!internal) {
      if (ReadOnly) rights &= static_cast<uint16_t>(~kAllRights);
      if (Exclusive) rights |= kNmbRightExclusive;
      if (SharedReadOnly && (rights & kAllRights) == 0)
        rights |= kNmbRightSharedReadOnly;
      else
        rights &= static_cast<uint16_t>(~kNmbRightSharedReadOnly);
    }
    t->SetRights(rights);
    t->SetTemporary(temporary);
    t->SetFileName(path);
    // An empty key falls back to the catalog's Key.
    t->SetKey(key.empty() ? Key : key);
    int16_t r = t->Open(force);
    // An open that fails with -115 while write rights were asked for is retried once without them.
    // The table then stays open read-only.
    if (r == -115 && (rights & kAllRights) != 0) {
      t->SetRights(static_cast<uint16_t>(rights & ~kAllRights));
      r = t->Open(force);
    }
    if (r < 0) {
      // A failed open gives its slot back; the table that TakeSlot returns is dropped and
      // destroyed here.
      TakeSlot(idx);
      return r;
    }
    if (withRelTables) {
      r = OpenRelTables(idx);
      // With force, a relation table that fails to open does not stop the open. Without force,
      // every table opened by this call is closed again.
      if (r < 0 && !force) {
        closeNew();
        return r;
      }
    }
    r = t->Setup(force);
    if (r < 0 && !force) {
      closeNew();
      return r;
    }
    // A temporary table has no index of an earlier life.
    if (r >= 0 && (t->Rights() & kNmbRightIndex) != 0 && !temporary) RemoveStrayIndexFiles(*t);
    // Link targets are looked up again for every open table, because this open may have supplied a
    // slot that others name.
    CheckFiles(1);
    return idx;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

void TNmbCatalog::RemoveStrayIndexFiles(TNmbBaseTable& t) {
  // An index file that was dropped while another session still held it
  // open, or whose drop was cut short after the names were written, is named
  // by no registered index. A file some session holds open (a creation in
  // progress elsewhere) refuses the deletion and stays.
  if (t.Level() < 4) return;
  // The folder is listed only for levels 4 and up, with ".nmbi" files for level 6 and ".ind" files
  // below it. For table "Orders" a candidate looks like "Orders!X.nmbi".
  TkxFileSystem* fs = FileSystemFor(t.FileName());
  if (!fs) return;
  std::string dir = kxExtractFileDir(t.FileName());
  std::string prefix = t.Name() + "!";
  std::string ext = t.Level() >= 6 ? ".nmbi" : ".ind";
  std::string pattern = dir.empty() ? "*" + ext : (dir == "/" ? "/" : dir + "/") + "*" + ext;
  std::vector<std::string> stray;
  TkxFindFileRec rec;
  for (bool ok = fs->FindFirstFile(pattern, 0, rec); ok; ok = fs->FindNextFile(rec)) {
    const std::string& n = rec.Name;
    // A candidate must be a file, begin with "Orders!" and have the right extension, and must be
    // longer than prefix plus extension, so "Orders!.nmbi" itself is never a candidate.
    if ((rec.Attributes & kxAttrDirectory) || n.size() <= prefix.size() + ext.size() || !NmbStartsWithText(n, prefix) ||
        !NmbSameText(kxExtractFileExt(n), ext))
      continue;
    // A further "!" names a file of a relation table ("T!rel_C!...").
    if (n.find('!', prefix.size()) != std::string::npos) continue;
    bool registered = false;
    // A file is kept when any registered index file has the same name, ignoring case and folder.
    for (int k = 0; k < t.IndexCount() && !registered; ++k)
      registered = NmbSameText(kxExtractFileName(t.IndexFileName(k)), n);
    if (!registered) stray.push_back(dir.empty() ? n : (dir == "/" ? "/" : dir + "/") + n);
  }
  fs->FindFileClose(rec);
  fs->GetLastError();
  // Deletion waits until the search is closed. Each failure is ignored, and the error state is
  // read once more afterwards.
  for (const std::string& f : stray) fs->DeleteFile(f);
  fs->GetLastError();
}

// Opens the tables that the table's link and relation columns point to. A table with no schema has
// none, and the call returns 0.
int16_t TNmbCatalog::OpenRelTables(int16_t idx) {
  TNmbBaseTable* t = GetBaseTable(idx);
  if (!t || !t->HasSchema()) return 0;
  const TNmbColumnDefs& cols = t->Schema().Columns;
  std::string dir = kxExtractFileDir(t->FileName());
  for (int c = 0; c < cols.GetCount(); ++c) {
    const TNmbColumnDef& col = cols.GetColumnDef(c);
    std::string target;
    if (col.GetColumnType() == nmbLink) {
      auto* adl = dynamic_cast<const TNmbAdlColumnDef*>(&col);
      // An empty target or "@", the table itself, needs no opening. A stored target is resolved in
      // the owner's folder, and a target that is not a plain name is reported as a damaged header.
      if (!adl || adl->LinkedTable.empty() || adl->LinkedTable == "@") continue;
      if (!IsPlainName(adl->LinkedTable)) return Fail(nmbErrHeaderCorrupt, {});
      target = dir.empty() ? adl->LinkedTable : (dir == "/" ? "/" : dir + "/") + adl->LinkedTable;
    } else if (col.GetColumnType() == nmbRelation) {
      if (!IsPlainName(col.Name)) return Fail(nmbErrHeaderCorrupt, {});
      target = RelTableName(*t, col);
    } else {
      continue;
    }
    // A target that is already open is skipped, which also stops a loop of tables that name each
    // other.
    if (FindRltnIdx(target) != 0) continue;
    // The target opens as internal, with the owner's rights and without its own relation tables.
    // The first failure ends the loop and is returned as it is.
    int16_t r = OpenTable(target, {}, t->Rights(), false, false, true);
    if (r < 0) return r;
  }
  return 0;
}

// Refreshes, for each base table from the slot "from" onward, the slot and index numbers that its
// link and relation columns cache. It runs after every open, close, create and delete, because
// slot numbers change.
void TNmbCatalog::CheckFiles(int16_t from) {
  for (int16_t i = from; i <= kNmbMaxRelations; ++i) {
    TNmbBaseTable* t = GetBaseTable(i);
    if (!t || !t->HasSchema()) continue;
    TNmbColumnDefs& cols = t->Schema().Columns;
    for (int c = 0; c < cols.GetCount(); ++c) {
      auto* adl = dynamic_cast<TNmbAdlColumnDef*>(&cols.GetColumnDef(c));
      if (!adl) continue;
      if (adl->GetColumnType() == nmbLink) {
        // "@" links a table to itself. A target that is not open gets slot 0.
        adl->LinkedRltnIdx = adl->LinkedTable == "@" ? i : FindRltnIdx(adl->LinkedTable);
        // 255 means no index. The first index whose first key level starts at the link column's
        // position is chosen.
        adl->LinkIndexNo = 255;
        for (int k = 0; k < t->IndexCount(); ++k) {
          TNmbIndexFile* f = t->OpenIndex(k);
          if (f && !f->Keys().Levels().empty() && f->Keys().Levels()[0].ColOffset == adl->Position) {
            adl->LinkIndexNo = static_cast<int16_t>(k);
            break;
          }
        }
      } else {
        // Any column that is not a link is handled as a relation column: it caches its relation
        // table's slot, the slot that the relation table's second column links to, and that
        // table's "sys_In1" index.
        int16_t rel = FindRltnIdx(RelTableName(*t, *adl));
        adl->LinkedRltnIdx = rel;
        adl->RelatedRltnIdx = 0;
        adl->LinkIndexNo = 255;
        if (rel != 0) {
          TNmbBaseTable* rt = GetBaseTable(rel);
          if (rt && rt->HasSchema() && rt->Schema().Columns.GetCount() >= 2) {
            if (auto* second = dynamic_cast<TNmbAdlColumnDef*>(&rt->Schema().Columns.GetColumnDef(1)))
              adl->RelatedRltnIdx = second->LinkedRltnIdx;
            int k = rt->FindIndex("sys_In1");
            adl->LinkIndexNo = static_cast<int16_t>(k < 0 ? 255 : k);
          }
        }
      }
    }
  }
}

int16_t TNmbCatalog::TryOpenTable(const std::string& tableName, const std::string& key, uint16_t rights,
                                  bool withRelTables, bool mustBeWritable) {
  // A table already open is returned as it is, whatever rights are asked for now.
  int16_t idx = FindRltnIdx(tableName);
  if (idx != 0) return idx;
  if (DeepFlush) rights |= kNmbRightDeepFlush;
  int16_t r = OpenTable(tableName, key, rights, withRelTables, false);
  // A file-not-found result is retried once without write rights, unless a writable table is
  // required.
  if (r == -nmbErrFileNotFound && !mustBeWritable)
    r = OpenTable(tableName, key, static_cast<uint16_t>(rights & ~kAllRights), withRelTables, false);
  std::string k = key;
  // After wrong credentials, the callback is asked for a key as long as it keeps returning true.
  // Each answer is tried with the original rights, and the loop ends on the first result that is
  // not a credentials error.
  while (r == -nmbErrInvalidCredentials && services_.PasswordCallback) {
    if (!services_.PasswordCallback(session_hdl_, tableName, k)) break;
    r = OpenTable(tableName, k, rights, withRelTables, false);
  }
  return r;
}

int16_t TNmbCatalog::AddTable(const std::string& tableFileName, const std::string& key, uint16_t rights, bool force) {
  // Managed databases are refused when the catalog opens, so there is no
  // table list to keep here.
  return OpenTable(tableFileName, key, rights, true, force);
}

int16_t TNmbCatalog::FindOrOpenRelation(const std::string& name, uint16_t rights) {
  // Parent table names come from table files: a path there is damage.
  if (!IsPlainName(name)) return Fail(nmbErrHeaderCorrupt, {});
  int16_t idx = FindRltnIdx(name);
  if (idx != 0) return idx;
  return OpenTable(name, {}, rights, true, false);
}

// ---- Closing. ----

int16_t TNmbCatalog::CloseRelation(int16_t idx, bool withRelFields, bool remove) {
  TNmbBaseTable* t = GetBaseTable(idx);
  // A temporary table is deleted instead of closed, and its relation tables go with it only when
  // withRelFields is set.
  if (t && t->Temporary()) return DeleteTable(idx, withRelFields ? rfmAll : rfmNone, {}, true);
  int16_t result = 0;
  std::vector<std::string> relTables;
  // The relation-table names are collected before the close, while the schema can still be read.
  if (t && t->HasSchema() && withRelFields) {
    const TNmbColumnDefs& cols = t->Schema().Columns;
    for (int c = 0; c < cols.GetCount(); ++c)
      if (cols.GetColumnDef(c).GetColumnType() == nmbRelation)
        relTables.push_back(RelTableName(*t, cols.GetColumnDef(c)));
  }
  // remove frees the slot, and the table is closed and then destroyed with rel. Otherwise the
  // table is closed but keeps its slot, and only its accessor is dropped.
  if (remove) {
    std::unique_ptr<TNmbRelation> rel = TakeSlot(idx);
    if (auto* bt = dynamic_cast<TNmbBaseTable*>(rel.get())) result = bt->Close();
  } else if (t) {
    DropAccessor(idx);
    result = t->Close();
  }
  for (const std::string& rt : relTables) {
    int16_t ri = FindRltnIdx(rt);
    // Each relation table is closed only when nothing else still needs it, and its own relation
    // tables are not followed.
    if (ri != 0 && !RelationInUse(ri)) CloseRelation(ri, false, true);
  }
  CheckFiles(1);
  return result;
}

int16_t TNmbCatalog::TryCloseRelation(int16_t idx, bool withRelFields, bool remove) {
  // An empty or invalid slot counts as closed and returns 0.
  if (!IsValidRltnIdx(idx)) return 0;
  if (RelationInUse(idx)) {
    // Temporary tables that are no longer needed are closed first, since they may be what holds
    // this table; if it is still held, 175 is returned.
    CloseUnneededTables(true, false);
    if (RelationInUse(idx)) return Fail(175, {GetRelation(idx)->Name()});
  }
  return CloseRelation(idx, withRelFields, remove);
}

std::vector<int16_t> TNmbCatalog::OccupiedSlots() const {
  std::vector<int16_t> out;
  std::lock_guard lock(slots_mu_);
  for (int16_t i = 1; i <= kNmbMaxRelations; ++i)
    if (slots_[static_cast<size_t>(i)]) out.push_back(i);
  return out;
}

void TNmbCatalog::CloseUnneededTables(bool temporaryOnly, bool includeSystem) {
  // Runs whenever a cursor on a temporary result closes: the slots in use are
  // taken under one lock, not each of the 254 under its own.
  if (!temporaryOnly) DropSpareResults();
  // Passes repeat until one pass closes nothing. A close can leave relation tables or parents
  // unneeded that an earlier pass had to skip.
  for (bool closed = true; closed;) {
    closed = false;
    for (int16_t i : OccupiedSlots()) {
      // The snapshot can be out of date, because a close in this pass may already have emptied a
      // later slot, so each slot is checked again.
      TNmbRelation* r = GetRelation(i);
      if (!r) continue;
      auto* t = dynamic_cast<TNmbBaseTable*>(r);
      if (temporaryOnly && !(t && t->Temporary())) continue;
      // "sys_" tables are kept unless includeSystem is set.
      if (!includeSystem && NmbStartsWithText(r->Name(), "sys_")) continue;
      if (RelationInUse(i)) continue;
      // A query's result no cursor holds any more becomes a spare, unless
      // every table not needed is to go.
      if (temporaryOnly && t && t->Temporary() && NmbStartsWithText(r->Name(), kResultTableName) && ParkResultTable(i))
        continue;
      // The close takes the table's relation tables with it, and it deletes a temporary table.
      CloseRelation(i, true, true);
      closed = true;
    }
  }
}

void TNmbCatalog::CloseRelations(TNmbRelationSet relations) {
  // A set bit is cleared once its slot is closed or no longer valid. A close that fails is tried
  // again on the next pass, for at most kNmbMaxRelations passes. The set is a copy, so the
  // caller's set is not changed.
  for (int pass = 0; pass < kNmbMaxRelations && relations.any(); ++pass) {
    for (int16_t i = 1; i <= kNmbMaxRelations; ++i) {
      if (!relations[static_cast<size_t>(i)]) continue;
      if (!IsValidRltnIdx(i)) {
        relations[static_cast<size_t>(i)] = false;
        continue;
      }
      if (CloseRelation(i, false, true) >= 0 || !IsValidRltnIdx(i)) relations[static_cast<size_t>(i)] = false;
    }
  }
}

int16_t TNmbCatalog::RemoveTable(const std::string& tableName) {
  int16_t idx = FindRltnIdx(tableName);
  // A table that is not open needs nothing done, and the result is 0.
  if (idx == 0) return 0;
  // A table still held (175) stays: closing it would free it under its users.
  return TryCloseRelation(idx, true, true);
}

// ---- Creating. ----

int16_t TNmbCatalog::CreateTable(const std::string& storagePath, std::unique_ptr<TNmbTableSchema> schema,
                                 TNmbEncryptionMethod encryption, const std::string& key, int32_t capacity,
                                 const std::vector<TNmbNewIndexDef>& indexDefs, TNmbRelFieldsMode relFieldsMode,
                                 TNmbBaseTable* baseRelation) {
  try {
    // A missing schema or one without columns is refused before any name checks.
    if (!schema || schema->Columns.GetCount() == 0)
      return Fail(nmbErrNotSupportedAtLevel, {storagePath, std::string("No columns")});
    int level = schema->Level();
    // A relative name stays a plain name in the database folder; absolute
    // paths come from the engine itself (temporary and restructured tables).
    if (storagePath.empty() || storagePath[0] != '/') CheckNameInsideDatabase(storagePath);
    std::string fileName = kxExtractFileName(storagePath);
    std::string ext = kxExtractFileExt(fileName);
    if (!ext.empty()) {
      // A level-6 table may only be given ".nmbt". Other levels accept ".dat" or ".rel", so
      // "Orders.nmbt" at level 4 fails with 58.
      bool ok = level == 6 ? NmbSameText(ext, ".nmbt") : (NmbSameText(ext, ".dat") || NmbSameText(ext, ".rel"));
      if (!ok) return Fail(58, {storagePath});
    }
    std::string name = WithoutExtension(fileName);
    if (storagePath.empty() || storagePath[0] != '/') RefuseSystemTableName(name);
    // At levels up to 3 the name must pass NmbIsValidTableName, except a name starting with '~'.
    if (name.empty() || (level <= 3 && name[0] != '~' && !NmbIsValidTableName(name, level))) return Fail(173, {name});
    if (FindRltnIdx(name) != 0) return Fail(35, {name});
    // The lookup runs only for its check on the collation name; its result is not kept.
    if (!schema->Collation().empty()) TNmbCollation::Get(schema->Collation());  // raises 138

    std::string path = TablePath(storagePath, level);
    // One name, one table: a file of this name in any case is refused.
    std::string existing = FindFileIgnoringCase(path);
    if (!existing.empty()) return Fail(nmbErrAlreadyExists, {existing});
    if (level == 6 || level <= 5) {
      // The other format's file of the same name is refused too, so "Orders.dat" cannot be made
      // while "Orders.nmbt" exists, or the reverse.
      std::string other = WithoutExtension(path) + (level == 6 ? ".dat" : ".nmbt");
      std::string clash = FindFileIgnoringCase(other);
      if (!clash.empty()) return Fail(nmbErrAlreadyExists, {clash});
    }

    TNmbColumnDefs& cols = schema->Columns;
    int relColumns = 0;
    bool hasRecordId = false;
    // Relation columns are counted, and a record-id column is looked for. Every link or relation
    // target other than "@" must be a plain name.
    for (int c = 0; c < cols.GetCount(); ++c) {
      int type = cols.GetColumnDef(c).GetColumnType();
      relColumns += type == nmbRelation ? 1 : 0;
      hasRecordId = hasRecordId || type == nmbRecordId;
      if ((type == nmbLink || type == nmbRelation)) {
        auto* adl = dynamic_cast<TNmbAdlColumnDef*>(&cols.GetColumnDef(c));
        if (adl && adl->LinkedTable != "@" && !IsPlainName(adl->LinkedTable)) return Fail(58, {adl->LinkedTable});
      }
    }
    if (relColumns > kNmbMaxLinkColumns) return Fail(73, {});
    if (relColumns > 0 && !hasRecordId) return Fail(64, {name});

    // Candidate keys, checks and foreign keys: unique names; unnamed checks
    // and foreign keys get "Check<n>" and "FK<n>".
    NmbNameConstraints(schema->Checks, schema->ForeignKeys);
    // Each definition is compared with the ones before it, ignoring case; unnamed ones are
    // skipped. The first duplicate fails with 71 and its name.
    auto checkDuplicates = [&](auto& defs) -> int16_t {
      for (int i = 0; i < defs.Count(); ++i)
        for (int j = 0; j < i; ++j)
          if (!defs.GetNamedDef(i).Name.empty() && NmbSameText(defs.GetNamedDef(i).Name, defs.GetNamedDef(j).Name))
            return Fail(71, {defs.GetNamedDef(i).Name});
      return 0;
    };
    if (int16_t r = checkDuplicates(schema->Keys); r < 0) return r;
    if (int16_t r = checkDuplicates(schema->Checks); r < 0) return r;
    if (int16_t r = checkDuplicates(schema->ForeignKeys); r < 0) return r;
    for (int i = 0; i < schema->ForeignKeys.Count(); ++i) {
      const TNmbForeignKeyDef& fk = schema->ForeignKeys.GetNamedDef(i);
      for (const std::string& c : fk.ColumnNames) {
        // A leading '$' is removed before the column is looked up, so "$Id" must match a column
        // "Id".
        std::string bare = c.rfind('$', 0) == 0 ? c.substr(1) : c;
        if (cols.Find(bare) < 0) return Fail(83, {bare});
      }
      // A foreign key that names this new table as its parent is not checked against a parent
      // table.
      if (NmbSameText(NmbStandardTableName(fk.ParentTableName), name)) continue;
      if (!IsPlainName(fk.ParentTableName)) return Fail(58, {fk.ParentTableName});
      int16_t parent = FindRltnIdx(fk.ParentTableName);
      // A parent that exists but is not open is opened with write rights and its relation tables.
      // It stays open after this call.
      if (parent == 0 && ExistsTable(fk.ParentTableName))
        parent = OpenTable(fk.ParentTableName, {}, kAllRights, true, false);
      // Any failure to find or open the parent is reported as 88, and the open's own error code is
      // replaced.
      if (parent <= 0) return Fail(88, {fk.ParentTableName});
      TNmbBaseTable* pt = GetBaseTable(parent);
      for (const std::string& c : fk.ParentColumnNames) {
        std::string bare = c.rfind('$', 0) == 0 ? c.substr(1) : c;
        if (!pt || pt->Schema().Columns.Find(bare) < 0) return Fail(83, {fk.ParentTableName + "." + bare});
      }
    }

    // Encryption is not built: only plain tables are made.
    TNmbEncryptionMethod method = encryption == temDefault ? EncryptionMethod : encryption;
    if (method != temNone && method != temDefault) return Fail(nmbErrNotSupported, {std::string("table encryption")});

    // The table is created outside the slots; its own Create refuses a
    // level it cannot write.
    std::vector<std::pair<std::string, std::string>> relTables;
    // The relation columns' names and targets are copied now, because the schema, and with it
    // cols, is handed to CreateFiles below and cannot be read afterwards.
    if (relFieldsMode != rfmNone) {
      for (int c = 0; c < cols.GetCount(); ++c) {
        const TNmbColumnDef& col = cols.GetColumnDef(c);
        if (col.GetColumnType() != nmbRelation) continue;
        auto* adl = dynamic_cast<const TNmbAdlColumnDef*>(&col);
        relTables.emplace_back(col.Name, adl ? adl->LinkedTable : std::string());
      }
    }
    int rtLevel = level;
    {
      // The scope ends the table object before any relation table is made. A table made here is
      // never put in a slot.
      TNmbBaseTable table(services_, 0);
      int16_t r = table.CreateFiles(path, std::move(schema), capacity, 0, indexDefs);
      if (r < 0) return r;
    }
    for (const auto& [column, target] : relTables) {
      TNmbBaseTable owner(services_, 0);
      owner.SetFileName(path);
      // Relation-table paths follow RelTableName's scheme: "<path without
      // extension>!rel_<column>.nmbt" at level 6, and "<folder>/<column>.rel" otherwise.
      std::string rtPath = level == 6 ? WithoutExtension(path) + "!rel_" + column + ".nmbt"
                                      : kxExtractFileDir(path) + "/" + column + ".rel";
      // When baseRelation is given, a relation table that already exists is kept as it is.
      if (baseRelation && FileSystemFor(rtPath)->FileExists(rtPath)) continue;
      if (!FindFileIgnoringCase(rtPath).empty()) return Fail(nmbErrAlreadyExists, {rtPath});
      auto rs = std::make_unique<TNmbTableSchema>(rtLevel);
      TNmbLastError& err = services_.LastError;
      // Each relation table has two link columns: "O-<table>" back to the owner, and "R-<target>"
      // to the target, where "@" stands for the owner.
      if (int16_t r = rs->AddColumn(err, "O-" + name, nmbLink, "", name, 0, 0); r < 0) return r;
      if (int16_t r = rs->AddColumn(err, "R-" + target, nmbLink, "", target == "@" ? name : target, 0, 0); r < 0)
        return r;
      TNmbBaseTable rt(services_, 0);
      // The capacity is worked out in 64 bits and capped: 300,000,000 times 10 would be
      // 3,000,000,000, so the cap of 2,147,483,647 is used.
      int64_t rtCapacity = static_cast<int64_t>(capacity) * 10;
      int16_t r =
          rt.CreateFiles(rtPath, std::move(rs), static_cast<int32_t>(std::min<int64_t>(rtCapacity, INT32_MAX)), 0, {});
      if (r < 0) return r;
    }
    CheckFiles(1);
    return 0;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

// ---- Deleting. ----

int16_t TNmbCatalog::DeleteTable(const std::string& tableName, const std::string& key, TNmbRelFieldsMode relFieldsMode,
                                 const std::vector<int>& relFieldsToSave) {
  try {
    // The name check's exception is turned into a negative result before any lookup.
    CheckNameInsideDatabase(tableName);
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
  int16_t idx = FindRltnIdx(tableName);
  if (idx == 0) {
    // A table that is not open is opened with write rights, without its relation tables, and must
    // be writable; any failure of that open is returned as it is.
    idx = TryOpenTable(tableName, key, kAllRights, false, true);
    if (idx < 0) return idx;
  }
  return DeleteTable(idx, relFieldsMode, relFieldsToSave, true);
}

int16_t TNmbCatalog::DeleteTable(int16_t idx, TNmbRelFieldsMode relFieldsMode, const std::vector<int>& relFieldsToSave,
                                 bool remove) {
  try {
    TNmbRelation* rel = GetRelation(idx);
    TNmbBaseTable* t = dynamic_cast<TNmbBaseTable*>(rel);
    // Only base tables can be deleted. Anything else fails with 155 and its name, or with an empty
    // name when the slot is empty.
    if (!t) return Fail(155, {rel ? rel->Name() : std::string()});
    if (RelationInUse(idx)) return Fail(175, {t->Name()});
    // An exclusive lock is taken only when none is held and the table was not opened exclusive.
    // Failing to get it gives 103.
    if (t->CountExclusiveLocks() == 0 && !(t->Rights() & kNmbRightExclusive) && t->BeginExclusive() < 0)
      return Fail(103, {t->Name()});
    std::vector<std::string> relTables;
    if (t->HasSchema() && relFieldsMode != rfmNone) {
      const TNmbColumnDefs& cols = t->Schema().Columns;
      for (int c = 0; c < cols.GetCount(); ++c) {
        if (cols.GetColumnDef(c).GetColumnType() != nmbRelation) continue;
        // With rfmList, the relation columns listed 1-based in relFieldsToSave keep their relation
        // tables. {3} keeps the table of the third column, which is c == 2.
        if (relFieldsMode == rfmList &&
            std::find(relFieldsToSave.begin(), relFieldsToSave.end(), c + 1) != relFieldsToSave.end())
          continue;
        relTables.push_back(RelTableName(*t, cols.GetColumnDef(c)));
      }
    }
    t->SetTemporary(false);
    // The files go while the table's lock file still holds the exclusive
    // lock; then the slot is freed (or kept, for a restructuring).
    int16_t result = 0;
    std::vector<std::string> failed;
    std::unique_ptr<TNmbRelation> owned;
    // Without remove, the slot keeps its table object after the files are gone.
    if (remove) owned = TakeSlot(idx);
    t->CloseAndDeleteFiles(failed);
    // Each file that could not be deleted is recorded as 155, so the result is that of the last
    // failure.
    for (const std::string& f : failed) result = Fail(155, {f});
    for (const std::string& rt : relTables) {
      int16_t ri = FindRltnIdx(rt);
      // A relation table that is neither open nor on disk is skipped.
      if (ri == 0 && FindFileIgnoringCase(rt).empty()) continue;
      // A relation table that is not open is opened internal and forced, without its own relation
      // tables, and is then deleted with rfmNone. A failure sets the result but does not stop the
      // remaining ones.
      if (ri == 0) ri = OpenTable(rt, {}, kAllRights, false, true, true);
      if (ri < 0) {
        result = ri;
        continue;
      }
      int16_t r = DeleteTable(ri, rfmNone, {}, true);
      if (r < 0) result = r;
    }
    CheckFiles(1);
    return result;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

// ---- Renaming. ----

int16_t TNmbCatalog::RenameTable(const std::string& oldName, const std::string& newName, const std::string& key) {
  try {
    // Both names must be plain names, and the new name may not start with "sys_".
    CheckNameInsideDatabase(oldName);
    CheckNameInsideDatabase(newName);
    RefuseSystemTableName(WithoutExtension(kxExtractFileName(newName)));
    int16_t newIdx = FindRltnIdx(newName);
    // A new name that is open and active is refused with 35.
    if (newIdx != 0 && IsActiveRltnIdx(newIdx)) return Fail(35, {NmbStandardTableName(newName)});
    int16_t idx = FindRltnIdx(oldName);
    bool wasOpen = idx != 0;
    uint16_t oldRights = 0;
    std::string oldKey = key;
    // An open table is refused while held. Otherwise it is closed with its relation tables after
    // its rights and key are kept, and the key replaces the one passed in.
    if (wasOpen) {
      TNmbBaseTable* t = GetBaseTable(idx);
      if (!t) return Fail(155, {oldName});
      oldRights = t->Rights();
      oldKey = t->Key();
      if (RelationInUse(idx)) return Fail(175, {t->Name()});
      if (int16_t r = CloseRelation(idx, true, true); r < 0) return r;
    }
    // The table is reopened with write rights and its relation tables for the rename, whether or
    // not it was open before.
    idx = OpenTable(oldName, oldKey, kAllRights, true, false);
    if (idx < 0) return idx;
    TNmbBaseTable* t = GetBaseTable(idx);
    int level = t->Level();
    std::string newPath = TablePath(NmbStandardTableName(newName), level);
    // A file of the new name is refused unless it is the table's own file, so a change of case
    // only, "orders" to "Orders", goes ahead.
    if (!FindFileIgnoringCase(newPath).empty() && !NmbSameText(newPath, t->FileName())) {
      CloseRelation(idx, true, true);
      return Fail(nmbErrAlreadyExists, {newPath});
    }
    // Relation tables follow their owner's new name.
    std::vector<std::pair<std::string, std::string>> relRenames;
    const TNmbColumnDefs& cols = t->Schema().Columns;
    for (int c = 0; c < cols.GetCount(); ++c) {
      // Only level-6 relation tables carry their owner's name; "<column>.rel" tables keep theirs.
      if (cols.GetColumnDef(c).GetColumnType() != nmbRelation || level < 6) continue;
      std::string oldRel = RelTableName(*t, cols.GetColumnDef(c));
      relRenames.emplace_back(oldRel, NmbStandardTableName(newName) + "!rel_" + cols.GetColumnDef(c).Name);
    }
    // Under an exclusive lock the table is flushed and then renamed. The lock is released even
    // when the flush or rename fails.
    int16_t result = t->BeginExclusive() < 0 ? Fail(103, {t->Name()}) : 0;
    if (result == 0) {
      result = t->Flush();
      if (result >= 0) result = t->Rename(NmbStandardTableName(newName));
      t->EndExclusive();
    }
    // The table is closed whatever the outcome, before any result is returned.
    CloseRelation(idx, true, true);
    if (result < 0) return result;
    for (const auto& [from, to] : relRenames) {
      int16_t ri = FindRltnIdx(from);
      if (ri == 0) ri = OpenTable(from, {}, kAllRights, false, false, true);
      // Relation tables are renamed where possible: one that cannot be opened or locked keeps its
      // old name, and no error is reported.
      if (ri < 0) continue;
      TNmbBaseTable* rt = GetBaseTable(ri);
      if (rt->BeginExclusive() >= 0) {
        rt->Rename(to);
        rt->EndExclusive();
      }
      CloseRelation(ri, false, true);
    }
    if (wasOpen) {
      // Only a table that was open before is opened again, under its new name with its old rights
      // and key.
      int16_t r = OpenTable(newName, oldKey, oldRights, true, false);
      if (r < 0) return r;
    }
    return 0;
  } catch (const ENmbEngine& e) {
    return Fail(e);
  }
}

}  // namespace nmb
