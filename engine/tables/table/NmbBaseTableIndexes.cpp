// TNmbBaseTable: the table's indexes. Registration by name, the opening rule
// (a damaged or missing system index is rebuilt from the records, a user
// index stays closed with its error), the system indexes every table keeps
// (candidate keys, record id, id, link columns, foreign keys), and creating,
// deleting and rebuilding indexes. Rebuilding sorts the items first
// (TNmbIndexFile::BuildBySort), spilling to the private directory.
#include <algorithm>
#include <chrono>
#include <thread>

#include "NmbBaseTableImpl.h"
#include "NmbEndian.h"
#include "NmbText.h"

namespace nmb {

namespace {

bool SameLevels(const TNmbSortDef& a, const TNmbSortDef& b) {
  if (a.Calculated || b.Calculated || a.Levels.size() != b.Levels.size()) return false;
  for (size_t i = 0; i < a.Levels.size(); ++i)
    if (a.Levels[i].Column != b.Levels[i].Column || a.Levels[i].Descending != b.Levels[i].Descending) return false;
  return true;
}

bool Ascending(const TNmbSortDef& d) {
  return std::none_of(d.Levels.begin(), d.Levels.end(), [](auto& l) { return l.Descending; });
}

std::string Quoted(const std::vector<std::string>& names) {
  std::string s;
  for (auto& n : names) {
    if (!s.empty()) s += ",";
    s += n[0] == '$' ? n.substr(1) : n;
  }
  return s;
}

}  // namespace

TNmbSortDef TNmbBaseTable::TImpl::ParseDef(const std::string& spec, bool unique) const {
  return NmbParseSortSpecification(spec, Stored, T.Level(), unique);
}

int TNmbBaseTable::TImpl::AddIndexEntry(const std::string& name, TNmbIndexKind kind) {
  if (Data && static_cast<int>(Indexes.size()) >= Data->MaxIndexNames()) throw ENmbEngine::Fmt(kErrTooManyIndexes, {});
  TNmbTableIndex ix;
  ix.Name = name;
  ix.FileName = IndexPath(name);
  ix.Kind = kind;
  Indexes.push_back(std::move(ix));
  return static_cast<int>(Indexes.size()) - 1;
}

int TNmbBaseTable::TImpl::FindIndexByDef(const TNmbSortDef& def) const {
  for (size_t i = 0; i < Indexes.size(); ++i) {
    const auto& ix = Indexes[i];
    const TNmbSortDef* d = ix.IsOpen() ? &ix.File->Definition() : ix.DefKnown ? &ix.Def : nullptr;
    if (d && Ascending(*d) && SameLevels(*d, def)) return static_cast<int>(i);
  }
  return -1;
}

void TNmbBaseTable::TImpl::CreateIndexFile(int no, int32_t capacity) {
  auto& ix = Indexes[static_cast<size_t>(no)];
  if (ix.File) ix.File->Close();
  ix.File.reset();
  ix.Storage = NewStorage(ix.FileName);
  ix.File = std::make_unique<TNmbIndexFile>(*ix.Storage, T.Level());
  ix.File->SetName(ix.Name);
  ix.File->SetKind(ix.Kind);
  ix.File->SetPrimary(ix.Primary);
  ix.File->SetIndexDefinition(ix.Def, &Stored);
  ix.File->NewStorage(ix.File->CalcPageSizeForCapacity(capacity > 0 ? capacity : Stored.Capacity));
  ix.Lost = false;
}

void TNmbBaseTable::TImpl::BuildIndex(int no, const TNmbIndexProgress& progress) {
  auto& ix = Indexes[static_cast<size_t>(no)];
  TNmbIndexFile& f = *ix.File;
  f.Clear_Index();
  int64_t count = Data->RecordCount();
  std::vector<int32_t> ids;
  if (Bplus) {
    ids.reserve(static_cast<size_t>(count));
    for (int32_t r = Data->GetFirstRecordNo(); r >= 0; r = Data->GetNextRecordNo(r)) ids.push_back(r);
    count = static_cast<int64_t>(ids.size());
  }
  std::vector<uint8_t> rec(static_cast<size_t>(Stored.RecordSize));
  const TNmbIndexKeyInfo& keys = f.Keys();
  auto get = [&](int64_t i, uint8_t* buffer) -> size_t {
    int32_t recNo = Bplus ? ids[static_cast<size_t>(i)] : static_cast<int32_t>(i + 1);
    NmbMust(Data->ReadRecord(recNo, rec.data()));
    return keys.BuildItem(rec, recNo, buffer);
  };
  TkxOSFileSystem spill(T.services_.PrivateDir());
  f.BuildBySort(count, progress, get, &spill, size_t(32) << 20);
  f.Flush();
}

// The opening rule: a lost index is refused (95); an index whose stored
// definition does not fit the table is inconsistent (28). A system index that
// is inconsistent, missing or unreadable is rebuilt from the records.
void TNmbBaseTable::TImpl::OpenIndex(int no) {
  auto& ix = Indexes[static_cast<size_t>(no)];
  if (ix.IsOpen()) return;
  if (ix.Lost) throw ENmbEngine::Fmt(kErrIndexCorrupt, {ix.Name});
  bool ro = ReadOnly();
  int code = 0;
  try {
    ix.Storage = NewStorage(ix.FileName);
    ix.File = std::make_unique<TNmbIndexFile>(*ix.Storage, T.Level());
    ix.File->SetName(ix.Name);
    ix.File->SetKind(ix.Kind);
    ix.File->SetPrimary(ix.Primary);
    // The stored definition first, then opened again with the table's
    // columns so that its keys are built from them.
    ix.File->Open(true);
    // The file stays open in between (a second client holds it), so that
    // opening it again reads nothing anew from the disk.
    std::unique_ptr<TNmbClientStorage> hold = ix.Storage->CreateSibling();
    hold->SetFileName(ix.FileName);
    hold->Open(true, false);
    if (Lock && !ix.Storage->OpenedFresh()) {
      // The file may be cached from another session of this process that
      // has not looked at the table since another process changed it.
      ix.Storage->Invalidate();
      ix.File->Close();
      ix.File->Open(true);
    }
    TNmbSortDef stored = ix.File->Definition();
    ix.File->Close();
    if (stored.Calculated) throw ENmbEngine::Fmt(nmbErrNotSupported, {"expression index \"" + ix.Name + "\""});
    if (ix.DefKnown && (!SameLevels(stored, ix.Def) || stored.Unique != (ix.Def.Unique || ix.Primary)))
      throw ENmbEngine::Fmt(kErrInconsistentIndex, {ix.Name});
    ix.File->SetIndexDefinition(stored, &Stored);
    ix.File->Open(ro);
    if (!ix.DefKnown) ix.Def = stored;
    return;
  } catch (const ENmbEngine& e) {
    code = e.Code();
    if (ix.File) ix.File->Close();
    if (ix.Kind == tikUser || code == nmbErrNotSupported || ro ||
        !(code == kErrInconsistentIndex || code == nmbErrFileNotFound || code == nmbErrCannotOpenFile ||
          code == nmbErrReadFile)) {
      ix.Lost = code != nmbErrNotSupported;
      throw;
    }
  }
  // Rebuild the system index from the table.
  try {
    if (!ix.DefKnown) throw ENmbEngine::Fmt(kErrInconsistentIndex, {ix.Name});
    TNmbTableLockGuard w(T, TNmbTableLockGuard::lkWrite);
    CreateIndexFile(no, Stored.Capacity);
    BuildIndex(no, {});
  } catch (const ENmbEngine&) {
    if (ix.File) ix.File->Close();
    ix.Lost = true;
    throw;
  }
}

void TNmbBaseTable::TImpl::EstablishSystemIndexes() {
  auto& S = *T.schema_;
  // Finds an index by name, else by definition, else registers it anew.
  auto establish = [&](const std::string& name, const TNmbSortDef& def, TNmbIndexKind kind, bool primary) -> int {
    int no = T.FindIndex(name);
    if (no < 0) no = FindIndexByDef(def);
    if (no < 0) no = AddIndexEntry(name, kind);
    auto& ix = Indexes[static_cast<size_t>(no)];
    if (ix.Kind != tikUser || !ix.IsOpen()) {
      ix.Kind = kind;
      ix.Def = def;
      ix.DefKnown = true;
    }
    if (primary) ix.Primary = true;
    if (ix.File) ix.File->SetPrimary(ix.Primary);
    return no;
  };
  for (int k = 0; k < S.Keys.Count(); ++k) {
    auto& key = S.Keys.GetNamedDef(k);
    std::string name = !key.Name.empty() ? key.Name : key.IsPrimary ? "sys_Primary" : "sys_Unique" + std::to_string(k);
    establish(name, ParseDef(key.ColumnNamesStr(), true), tikConstraint, key.IsPrimary);
  }
  RecIdIndexNo = IdIndexNo = -1;
  if (RecIdColumn >= 0) {
    TNmbSortDef def = ParseDef("$" + std::to_string(RecIdColumn + 1), false);
    RecIdIndexNo = establish("sys_Inr", def, tikAdl, false);
    if (!Stored.RecordIdSpec.empty()) {
      bool unique = (Stored.Columns[static_cast<size_t>(RecIdColumn)].Options & cdoSpecial) != 0;
      IdIndexNo = establish("sys_Id", ParseDef(Stored.RecordIdSpec, unique), tikAdl, false);
    } else {
      for (size_t i = 0; i < Indexes.size(); ++i)
        if (Indexes[i].Primary) IdIndexNo = static_cast<int>(i);
      if (IdIndexNo < 0) IdIndexNo = RecIdIndexNo;
    }
  }
  int link = 0;
  for (size_t c = 0; c < Stored.Columns.size() && link < kNmbMaxLinkColumns; ++c) {
    auto& col = Stored.Columns[c];
    if (col.Type != nmbLink || (col.Options & cdoSpecial) != 0) continue;
    ++link;
    establish("sys_In" + std::to_string(link), ParseDef("$" + std::to_string(c + 1), false), tikAdl, false);
  }
  for (int f = 0; f < S.ForeignKeys.Count(); ++f) {
    auto& fk = S.ForeignKeys.GetNamedDef(f);
    TNmbSortDef def = ParseDef(Quoted(fk.ColumnNames), false);
    if (FindIndexByDef(def) >= 0) continue;
    establish("sys_FK" + fk.Name, def, tikAdl, false);
  }
}

void TNmbBaseTable::TImpl::WriteIndexNames() {
  std::vector<std::string> names;
  for (auto& ix : Indexes) names.push_back(ix.Name);
  NmbMust(Data->WriteIndexNames(names));
  if (Lock && Lock->LoggedIn()) Lock->WriteIndexCount(static_cast<int16_t>(names.size()));
}

void TNmbBaseTable::TImpl::EstablishForeignKeys() {
  auto& S = *T.schema_;
  Fks.assign(static_cast<size_t>(S.ForeignKeys.Count()), {});
  for (int f = 0; f < S.ForeignKeys.Count(); ++f) {
    auto& fk = S.ForeignKeys.GetNamedDef(f);
    auto& st = Fks[static_cast<size_t>(f)];
    TNmbSortDef def = ParseDef(Quoted(fk.ColumnNames), false);
    st.ChildIndexNo = FindIndexByDef(def);
    if (st.ChildIndexNo < 0) {
      NmbMust(T.CreateUserIndex("IR_" + fk.Name, def));
      st.ChildIndexNo = FindIndexByDef(def);
    }
    if (st.ChildIndexNo < 0) throw ENmbEngine::Fmt(kErrNoSuitableIndex, {fk.ColumnNamesStr()});
    int16_t parentIdx = -kErrParentNotFound;
    TNmbBaseTable* parent = nullptr;
    if (NmbSameText(fk.ParentTableName, T.Name())) {
      parent = &T;
      parentIdx = T.rel_idx_;
    } else if (T.resolver_) {
      parentIdx = T.resolver_->FindOrOpenRelation(fk.ParentTableName, T.rights_);
      if (parentIdx > 0) parent = T.resolver_->GetBaseTable(parentIdx);
    }
    if (!parent) throw ENmbEngine::Fmt(kErrParentNotFound, {fk.ParentTableName});
    st.ParentRelIdx = parentIdx;
    TNmbSortDef pdef = parent->impl_->ParseDef(Quoted(fk.ParentColumnNames), true);
    st.ParentIndexNo = parent->impl_->FindIndexByDef(pdef);
    if (st.ParentIndexNo < 0)
      throw ENmbEngine::Fmt(kErrNoSuitableIndex, {fk.ParentTableName + "." + fk.ParentColumnNamesStr()});
  }
}

// ---------------------------------------------------------------------------
// Public index operations.

int TNmbBaseTable::FindIndex(const std::string& indexName) const {
  std::string n = indexName;
  std::string ext = kxExtractFileExt(n);
  for (size_t i = 0; i < impl_->Indexes.size(); ++i) {
    const std::string& have = impl_->Indexes[i].Name;
    if (NmbSameText(have, n)) return static_cast<int>(i);
    if (!ext.empty() && NmbSameText(have, n.substr(0, n.size() - ext.size()))) return static_cast<int>(i);
  }
  return -1;
}

int TNmbBaseTable::IndexCount() const { return static_cast<int>(impl_->Indexes.size()); }

std::string TNmbBaseTable::IndexName(int indexNo) const {
  if (indexNo < 0 || indexNo >= IndexCount()) return {};
  return impl_->Indexes[static_cast<size_t>(indexNo)].Name;
}

std::string TNmbBaseTable::IndexFileName(int indexNo) const {
  if (indexNo < 0 || indexNo >= IndexCount()) return {};
  return impl_->Indexes[static_cast<size_t>(indexNo)].FileName;
}

std::string TNmbBaseTable::IndexSpec(int indexNo, bool readable) const {
  if (indexNo < 0 || indexNo >= IndexCount()) return {};
  auto& ix = impl_->Indexes[static_cast<size_t>(indexNo)];
  const TNmbSortDef& d = ix.IsOpen() ? ix.File->Definition() : ix.Def;
  return d.CalcSpecification(&impl_->Stored, readable ? sfNames : sfStoredNames, Level());
}

bool TNmbBaseTable::IndexIsPrimary(int indexNo) const {
  return indexNo >= 0 && indexNo < IndexCount() && impl_->Indexes[static_cast<size_t>(indexNo)].Primary;
}

bool TNmbBaseTable::IndexIsUnique(int indexNo) const {
  if (indexNo < 0 || indexNo >= IndexCount()) return false;
  auto& ix = impl_->Indexes[static_cast<size_t>(indexNo)];
  return ix.Primary || (ix.IsOpen() ? ix.File->MustBeUnique() : ix.Def.Unique);
}

bool TNmbBaseTable::IndexIsSystem(int indexNo) const {
  return indexNo >= 0 && indexNo < IndexCount() && impl_->Indexes[static_cast<size_t>(indexNo)].Kind != tikUser;
}

TNmbIndexFile* TNmbBaseTable::OpenIndex(int indexNo) {
  if (indexNo < 0 || indexNo >= IndexCount()) {
    services_.LastError.SetLastError(kErrInvalidIndexDef, {std::to_string(indexNo)});
    return nullptr;
  }
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    impl_->OpenIndex(indexNo);
    return 0;
  });
  return rc < 0 ? nullptr : impl_->Indexes[static_cast<size_t>(indexNo)].File.get();
}

int TNmbBaseTable::RecordIdIndexNo() const { return impl_->RecIdIndexNo; }
int TNmbBaseTable::IdIndexNo() const { return impl_->IdIndexNo; }

int16_t TNmbBaseTable::CreateUserIndex(const std::string& indexName, const std::string& indexSpec, bool unique,
                                       int32_t capacity, const TNmbIndexProgress& progress) {
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    return CreateUserIndex(indexName, impl_->ParseDef(indexSpec, unique), capacity, progress);
  });
  return static_cast<int16_t>(rc);
}

int16_t TNmbBaseTable::CreateUserIndex(const std::string& indexName, const TNmbSortDef& def, int32_t capacity,
                                       const TNmbIndexProgress& progress) {
  auto& I = *impl_;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    if ((rights_ & kNmbRightIndex) == 0) throw ENmbEngine::Fmt(kErrNoWriteRight, {Name()});
    if (indexName.empty() || FindIndex(indexName) >= 0) throw ENmbEngine::Fmt(kErrDuplicateIdentifier, {indexName});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    int no = I.AddIndexEntry(indexName, tikUser);
    auto& ix = I.Indexes[static_cast<size_t>(no)];
    ix.Def = def;
    ix.DefKnown = true;
    try {
      I.CreateIndexFile(no, capacity);
      I.BuildIndex(no, progress);
      if (ix.File->MustBeUnique() && ix.File->ItemCount() != I.Data->RecordCount())
        throw ENmbEngine::Fmt(kErrIndexNotUnique, {IndexSpec(no, true)});
      I.WriteIndexNames();
    } catch (...) {
      if (ix.File) ix.File->Close();
      std::string file = ix.FileName;
      I.Indexes.erase(I.Indexes.begin() + no);
      if (FileSystem()->FileExists(file)) FileSystem()->DeleteFile(file);
      throw;
    }
    return 0;
  });
  return static_cast<int16_t>(rc);
}

// Dropping an index is all or nothing, and its commit point is the index-name
// area of the data file. The names without the index are written and
// flushed first: when that fails, the old names are written back and the
// index stays registered, open and kept up. Once the names are on disk the
// index is gone for every session (each one compares the names when it next
// takes the table), and the drop succeeds. Its file is deleted then; another
// session that still holds the file open (it lets go at its next lock)
// refuses the deletion for a moment, so it is tried again for a short while
// and otherwise left behind: the catalog deletes an index file that no
// registered index names when it next opens the table.
int16_t TNmbBaseTable::DeleteIndex(const std::string& indexName) {
  auto& I = *impl_;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    int no = FindIndex(indexName);
    if (no < 0) throw ENmbEngine::Fmt(kErrInvalidIndexDef, {indexName});
    if ((rights_ & kNmbRightIndex) == 0) throw ENmbEngine::Fmt(kErrNoWriteRight, {Name()});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    std::vector<std::string> names;
    for (size_t i = 0; i < I.Indexes.size(); ++i)
      if (static_cast<int>(i) != no) names.push_back(I.Indexes[i].Name);
    if (I.Data->WriteIndexNames(names) < 0 || Flush() < 0) {
      ENmbEngine failure =
          services_.LastError.CreateLastErrorExc().value_or(ENmbEngine::Fmt(nmbErrWriteFile, {file_name_}));
      // The old names go back, in the cache at least; the index was never
      // out of use in this session.
      std::vector<std::string> all;
      for (auto& ix : I.Indexes) all.push_back(ix.Name);
      I.Data->WriteIndexNames(all);
      throw failure;
    }
    if (I.Lock && I.Lock->LoggedIn()) I.Lock->WriteIndexCount(static_cast<int16_t>(names.size()));
    auto& ix = I.Indexes[static_cast<size_t>(no)];
    if (ix.File) ix.File->Close();
    std::string file = ix.FileName;
    // The file goes before its storage: erasing moves the later indexes
    // down member by member, and a storage replaced before its file would
    // leave that file closing through freed memory.
    ix.File.reset();
    ix.Storage.reset();
    I.Indexes.erase(I.Indexes.begin() + no);
    if (I.RecIdIndexNo == no) I.RecIdIndexNo = -1;
    if (I.RecIdIndexNo > no) --I.RecIdIndexNo;
    if (I.IdIndexNo == no) I.IdIndexNo = -1;
    if (I.IdIndexNo > no) --I.IdIndexNo;
    for (auto& f : I.Fks) {
      if (f.ChildIndexNo == no) f.ChildIndexNo = -1;
      if (f.ChildIndexNo > no) --f.ChildIndexNo;
    }
    TkxFileSystem* fs = FileSystem();
    for (int attempt = 0; attempt < 20 && fs->FileExists(file); ++attempt) {
      if (fs->DeleteFile(file)) break;
      if (fs->GetLastError() != kxErrSharingViolation) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs->GetLastError();
    return 0;
  });
  return static_cast<int16_t>(rc);
}

int16_t TNmbBaseTable::RegenIndex(const TNmbIndexProgress& progress) {
  auto& I = *impl_;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    for (size_t no = 0; no < I.Indexes.size(); ++no) {
      auto& ix = I.Indexes[no];
      if (!ix.DefKnown && !ix.IsOpen()) {
        try {
          I.OpenIndex(static_cast<int>(no));
        } catch (const ENmbEngine&) {
          continue;  // a user index whose definition cannot be read stays as it is
        }
      }
      if (ix.IsOpen()) ix.Def = ix.File->Definition();
      ix.DefKnown = true;
      I.CreateIndexFile(static_cast<int>(no), I.Stored.Capacity);
      I.BuildIndex(static_cast<int>(no), progress);
    }
    return 0;
  });
  return static_cast<int16_t>(rc);
}

int16_t TNmbBaseTable::RebuildIndex(const std::string& indexName, const TNmbIndexProgress& progress) {
  auto& I = *impl_;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    int no = FindIndex(indexName);
    if (no < 0) throw ENmbEngine::Fmt(kErrInvalidIndexDef, {indexName});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    auto& ix = I.Indexes[static_cast<size_t>(no)];
    if (!ix.DefKnown) I.OpenIndex(no);
    if (ix.IsOpen()) ix.Def = ix.File->Definition();
    ix.DefKnown = true;
    I.CreateIndexFile(no, I.Stored.Capacity);
    I.BuildIndex(no, progress);
    return 0;
  });
  return static_cast<int16_t>(rc);
}

}  // namespace nmb

namespace nmb {

int32_t TNmbBaseTable::LookupKey(int indexNo, const uint8_t* record) {
  auto& I = *impl_;
  return NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard r(*this, TNmbTableLockGuard::lkRead);
    if (indexNo < 0 || indexNo >= IndexCount()) throw ENmbEngine::Fmt(kErrInvalidIndexDef, {std::to_string(indexNo)});
    I.OpenIndex(indexNo);
    TNmbIndexFile& ix = *I.Indexes[static_cast<size_t>(indexNo)].File;
    // From the lowest record reference, so the first entry of equal keys is found.
    std::vector<uint8_t>& key = I.Item2;
    std::vector<uint8_t>& found = I.Found;
    key.resize(static_cast<size_t>(ix.Keys().MaxItemSize()));
    size_t n = ix.Keys().BuildItem(std::span<const uint8_t>(record, static_cast<size_t>(GetRecordSize())), INT32_MIN,
                                   key.data());
    std::span<const uint8_t> k(key.data(), n);
    int rc = ix.Suche_Index(k, found);
    if (rc == 1 || found.empty() || ix.Keys().Compare(k, found, kNmbCmpKeysOnly) != 0) return 0;
    int32_t recNo = LoadLE<int32_t>(std::span<const uint8_t>(found.data(), 4));
    if (recNo < 1 || recNo > I.Count()) throw ENmbEngine::Fmt(kErrIndexCorrupt, {ix.Name()});
    return recNo;
  });
}

}  // namespace nmb
