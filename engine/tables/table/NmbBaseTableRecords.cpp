// TNmbBaseTable: reading and changing records, record ids, memo and blob
// values, unique keys, constraints, foreign keys and transactions.
//
// Every change is all-or-nothing:
//  1. Checks (record number, unique keys, constraints, foreign keys, open
//     indexes) run before anything is written.
//  2. The redo-log entry (inside a transaction) is written and handed to the
//     operating system before any page changes; its failure fails the call.
//  3. New memo and blob values are written first; the index keys change
//     next, then the data file. A failure takes the index changes and the new
//     values back. A replaced value's chain that no record on disk can name
//     after a kill (inside a transaction, whose journal puts back what a kill
//     cuts short, or a chain written since the last flush) is freed before
//     the new value is written, which reuses its blocks; the file keeps its
//     old state until the record is written, for a failure to put back.
//     Any other chain of a replaced or deleted value is freed only after the
//     record is written, and reused only after the next flush has put the
//     record on disk (FreeBlocksLater): a flush cut short never leaves a
//     record on disk whose value's blocks hold another value.
//  4. Inside a transaction the records (data, memo and blob files) are
//     flushed after each change, so that the redo log never runs more than
//     one change ahead of them; the undo skips a last entry whose change
//     never reached them. The indexes wait for the next full flush: the
//     recovery of a dead session's log undoes the records alone and then
//     rebuilds every index from them.
#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "NmbBaseTableImpl.h"
#include "NmbDataValue.h"
#include "NmbEndian.h"
#include "NmbText.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

int32_t LoadRef(const uint8_t* p) { return LoadLE<int32_t>(std::span<const uint8_t>(p, 4)); }
void StoreRef(uint8_t* p, int32_t v) { StoreLE<int32_t>(std::span<uint8_t>(p, 4), v); }

bool IsBlobType(int t) { return t == nmbMemo || t == nmbBlob || t == nmbWideMemo; }

std::string WideBytes(const std::u16string& w) {
  std::string s(w.size() * 2, '\0');
  for (size_t i = 0; i < w.size(); ++i) {
    s[2 * i] = static_cast<char>(w[i] & 0xFF);
    s[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  return s;
}

std::string PendingBytes(const TNmbBlobData& b) { return b.IsWide ? WideBytes(b.WideData) : b.AnsiData; }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers.

void TNmbBaseTable::TImpl::CheckRecNo(int32_t recNo) {
  if (!Bplus && (recNo < 1 || recNo > Count())) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
  if (Bplus && recNo < 0) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
}

void TNmbBaseTable::TImpl::ReadRec(int32_t recNo, uint8_t* buf) {
  CheckRecNo(recNo);
  NmbMust(Data->ReadRecord(recNo, buf));
}

size_t TNmbBaseTable::TImpl::BuildItem(int no, const uint8_t* rec, int32_t ref, std::vector<uint8_t>& out) {
  const TNmbIndexKeyInfo& keys = Indexes[static_cast<size_t>(no)].File->Keys();
  if (out.size() < static_cast<size_t>(keys.MaxItemSize())) out.resize(static_cast<size_t>(keys.MaxItemSize()));
  return keys.BuildItem(std::span<const uint8_t>(rec, static_cast<size_t>(Stored.RecordSize)), ref, out.data());
}

TNmbBlockedBinaryFile* TNmbBaseTable::TImpl::BlobFileOf(int col) const {
  int t = Stored.Columns[static_cast<size_t>(col)].Type;
  if (t == nmbMemo) return Memo.get();
  if (t == nmbBlob || t == nmbWideMemo) return Blob.get();
  return nullptr;
}

std::vector<int32_t> TNmbBaseTable::TImpl::BlobRefs(const uint8_t* rec) const {
  std::vector<int32_t> refs(Stored.Columns.size(), 0);
  for (size_t c = 0; c < Stored.Columns.size(); ++c)
    if (IsBlobType(Stored.Columns[c].Type)) refs[c] = LoadRef(rec + Stored.ColumnOffset(c));
  return refs;
}

void TNmbBaseTable::TImpl::CollectBlobs(const uint8_t* rec, TNmbBlobDataList& out) {
  out.clear();
  for (size_t c = 0; c < Stored.Columns.size(); ++c) {
    if (!IsBlobType(Stored.Columns[c].Type)) continue;
    TNmbBlobData d;
    d.FieldNo = static_cast<int32_t>(c + 1);
    TNmbBlockedBinaryFile* f = BlobFileOf(static_cast<int>(c));
    int32_t ref = LoadRef(rec + Stored.ColumnOffset(c));
    if (f && ref > 0) {
      int rc = f->ReadString(ref, d.AnsiData);
      if (rc < 0) throw ENmbEngine::Fmt(-rc, {f->FileName()});
    }
    if (Stored.Columns[c].Type == nmbWideMemo) {
      // Stored as UTF-16LE code units; logged as wide text. An odd last
      // byte (damaged storage) has no code unit and is dropped.
      d.IsWide = true;
      d.WideData.resize(d.AnsiData.size() / 2);
      for (size_t i = 0; i < d.WideData.size(); ++i)
        d.WideData[i] = static_cast<char16_t>(static_cast<uint8_t>(d.AnsiData[2 * i]) |
                                              static_cast<uint8_t>(d.AnsiData[2 * i + 1]) << 8);
      d.AnsiData.clear();
    }
    out.push_back(std::move(d));
  }
}

// Neither runs while a dead session's log is undone: the indexes are rebuilt
// from the records afterwards.
void TNmbBaseTable::TImpl::IndexAdd(int no, const uint8_t* rec, int32_t ref, bool keysChecked) {
  if (Recovering) return;
  size_t n = BuildItem(no, rec, ref, Item1);
  std::span<const uint8_t> item(Item1.data(), n);
  bool ok = false;
  try {
    ok = Indexes[static_cast<size_t>(no)].File->Add_Index(item, keysChecked);
  } catch (const ENmbEngine&) {
    ok = false;
  }
  if (!ok) throw ENmbEngine::Fmt(kErrCannotInsertIndex, {Indexes[static_cast<size_t>(no)].Name});
  NoteIndexChange(no, item, true);
}

void TNmbBaseTable::TImpl::IndexRemove(int no, const uint8_t* rec, int32_t ref) {
  if (Recovering) return;
  size_t n = BuildItem(no, rec, ref, Item1);
  std::span<const uint8_t> item(Item1.data(), n);
  if (Indexes[static_cast<size_t>(no)].File->Loesche_Index(item)) NoteIndexChange(no, item, false);
}

void TNmbBaseTable::TImpl::UndoIndexChanges() {
  for (auto it = Changes.rbegin(); it != Changes.rend(); ++it) {
    try {
      auto& f = *Indexes[static_cast<size_t>(it->IndexNo)].File;
      std::span<const uint8_t> item(ChangeBytes.data() + it->At, it->Size);
      if (it->Added)
        f.Loesche_Index(item);
      else
        f.Add_Index(item);
    } catch (const ENmbEngine&) {
    }
  }
  ForgetIndexChanges();
}

// Searches from the lowest record reference, so that every entry with the
// record's key is seen, whatever record numbers they carry.
void TNmbBaseTable::TImpl::CheckUnique(const uint8_t* rec, int32_t recNo) {
  for (size_t no = 0; no < Indexes.size(); ++no) {
    try {
      OpenIndex(static_cast<int>(no));
    } catch (const ENmbEngine&) {
      throw ENmbEngine::Fmt(kErrIndexCorrupt, {Indexes[no].Name});
    }
    TNmbIndexFile& f = *Indexes[no].File;
    if (!f.MustBeUnique()) continue;
    size_t n = BuildItem(static_cast<int>(no), rec, INT32_MIN, Item2);
    std::span<const uint8_t> key(Item2.data(), n);
    int r = f.Suche_Index(key, Found);
    while (r != 1 && !Found.empty()) {
      if (f.Keys().Compare(key, Found, kNmbCmpKeysOnly) != 0) break;
      if (LoadRef(Found.data()) != recNo)
        throw ENmbEngine::Fmt(kErrIndexNotUnique, {T.IndexSpec(static_cast<int>(no), true)});
      std::vector<uint8_t> cur = Found;
      r = f.Naechster_Index(cur, Found);
      if (r != 0) break;
    }
  }
}

void TNmbBaseTable::TImpl::CheckConstraints(const uint8_t* rec) {
  TNmbTableEvaluator* ev = NmbTableEvaluator();
  if (!ev) return;  // no expression layer: constraints cannot be evaluated here
  auto& checks = T.schema_->Checks;
  for (int i = 0; i < checks.Count(); ++i)
    if (!ev->EvaluateCheck(T, i, rec)) {
      auto& c = checks.GetNamedDef(i);
      throw ENmbEngine::Fmt(kErrConstraint, {c.Condition ? c.Condition->Source : c.Name});
    }
}

// ---------------------------------------------------------------------------
// Foreign keys.

namespace {

// Copies column `from` of `src` (schema `s`) into column `to` of `dst`
// (schema `d`), converting when the fields differ.
void CopyColumn(const TNmbStoredSchema& s, int level, const uint8_t* src, int from, const TNmbStoredSchema& d,
                uint8_t* dst, int to) {
  auto& cs = s.Columns[static_cast<size_t>(from)];
  auto& cd = d.Columns[static_cast<size_t>(to)];
  size_t os = static_cast<size_t>(s.ColumnOffset(static_cast<size_t>(from)));
  size_t od = static_cast<size_t>(d.ColumnOffset(static_cast<size_t>(to)));
  if (cs.Type == cd.Type && cs.Size == cd.Size && cs.Options == cd.Options) {
    std::memcpy(dst + od, src + os, static_cast<size_t>(cs.Size));
    return;
  }
  const TNmbDataType* ts = NmbStoredColumnType(cs, level);
  const TNmbDataType* td = NmbStoredColumnType(cd, level);
  TNmbDataValue v, w;
  ts->ReadField(std::span<const uint8_t>(src, os + static_cast<size_t>(cs.Size)), os, static_cast<size_t>(cs.Size), v);
  td->Assign(w, v, ts);
  td->WriteField(w, std::span<uint8_t>(dst, od + static_cast<size_t>(cd.Size)), od, static_cast<size_t>(cd.Size));
}

std::vector<int> ColumnNos(const TNmbStoredSchema& s, const std::vector<std::string>& names) {
  std::vector<int> out;
  for (auto n : names) {
    if (!n.empty() && n[0] == '$') n = n.substr(1);
    int found = -1;
    for (size_t c = 0; c < s.Columns.size(); ++c)
      if (NmbSameText(s.Columns[c].Name, n)) found = static_cast<int>(c);
    if (found < 0) throw ENmbEngine::Fmt(kErrNoSuitableIndex, {n});
    out.push_back(found);
  }
  return out;
}

}  // namespace

void TNmbBaseTable::TImpl::CheckForeignKeysChild(const uint8_t* rec) {
  auto& fks = T.schema_->ForeignKeys;
  for (int f = 0; f < fks.Count() && f < static_cast<int>(Fks.size()); ++f) {
    auto& fk = fks.GetNamedDef(f);
    auto& st = Fks[static_cast<size_t>(f)];
    if (st.ParentRelIdx < 0) throw ENmbEngine::Fmt(-st.ParentRelIdx, {fk.ParentTableName});
    TNmbBaseTable* parent = st.ParentRelIdx == T.rel_idx_ || NmbSameText(fk.ParentTableName, T.Name())
                                ? &T
                                : (T.resolver_ ? T.resolver_->GetBaseTable(st.ParentRelIdx) : nullptr);
    if (!parent || st.ChildIndexNo < 0 || st.ParentIndexNo < 0 || !parent->OpenIndex(st.ParentIndexNo))
      throw ENmbEngine::Fmt(kErrNoSuitableIndex, {fk.ColumnNamesStr()});
    std::vector<int> cols = ColumnNos(Stored, fk.ColumnNames);
    bool allNull = true;
    for (int c : cols) {
      auto& col = Stored.Columns[static_cast<size_t>(c)];
      const TNmbDataType* t = NmbStoredColumnType(col, T.Level());
      TNmbDataValue v;
      size_t off = static_cast<size_t>(Stored.ColumnOffset(static_cast<size_t>(c)));
      t->ReadField(std::span<const uint8_t>(rec, off + static_cast<size_t>(col.Size)), off,
                   static_cast<size_t>(col.Size), v);
      if (!t->IsNull(v)) allNull = false;
    }
    if (allNull) continue;
    auto& P = *parent->impl_;
    std::vector<int> pcols = ColumnNos(P.Stored, fk.ParentColumnNames);
    std::vector<uint8_t> prec(static_cast<size_t>(P.Stored.RecordSize), 0);
    for (size_t i = 0; i < cols.size() && i < pcols.size(); ++i)
      CopyColumn(Stored, T.Level(), rec, cols[i], P.Stored, prec.data(), pcols[i]);
    TNmbIndexFile& pix = *P.Indexes[static_cast<size_t>(st.ParentIndexNo)].File;
    std::vector<uint8_t> key(static_cast<size_t>(pix.Keys().MaxItemSize()));
    size_t n = pix.Keys().BuildItem(prec, INT32_MIN, key.data());
    std::span<const uint8_t> k(key.data(), n);
    std::vector<uint8_t> found;
    int r = pix.Suche_Index(k, found);
    if (r == 1 || found.empty() || pix.Keys().Compare(k, found, kNmbCmpKeysOnly) != 0)
      throw ENmbEngine::Fmt(kErrParentRowMissing, {fk.Name});
  }
}

TNmbIndexFile& TNmbBaseTable::TImpl::ChildKey(TNmbBaseTable& child, const TNmbForeignKeyDef& fk,
                                              const TNmbForeignKeyState& st, const uint8_t* parentRec,
                                              std::vector<uint8_t>& key) {
  auto& C = *child.impl_;
  if (st.ChildIndexNo < 0) throw ENmbEngine::Fmt(kErrNoSuitableIndex, {fk.ColumnNamesStr()});
  C.OpenIndex(st.ChildIndexNo);
  std::vector<int> pcols = ColumnNos(Stored, fk.ParentColumnNames);
  std::vector<int> ccols = ColumnNos(C.Stored, fk.ColumnNames);
  std::vector<uint8_t> crec(static_cast<size_t>(C.Stored.RecordSize), 0);
  for (size_t i = 0; i < ccols.size() && i < pcols.size(); ++i)
    CopyColumn(Stored, T.Level(), parentRec, pcols[i], C.Stored, crec.data(), ccols[i]);
  TNmbIndexFile& cix = *C.Indexes[static_cast<size_t>(st.ChildIndexNo)].File;
  key.resize(static_cast<size_t>(cix.Keys().MaxItemSize()));
  // From the lowest record reference, so the first child row of the key is found.
  key.resize(cix.Keys().BuildItem(crec, INT32_MIN, key.data()));
  return cix;
}

bool TNmbBaseTable::TImpl::ChildRowExists(TNmbBaseTable& child, const TNmbForeignKeyDef& fk,
                                          const TNmbForeignKeyState& st, const uint8_t* parentRec,
                                          int32_t* childRecNo) {
  std::vector<uint8_t> key;
  TNmbIndexFile& cix = ChildKey(child, fk, st, parentRec, key);
  std::vector<uint8_t> found;
  int r = cix.Suche_Index(key, found);
  if (r == 1 || found.empty() || cix.Keys().Compare(key, found, kNmbCmpKeysOnly) != 0) return false;
  if (childRecNo) *childRecNo = LoadRef(found.data());
  return true;
}

namespace {

// Every foreign key of an active relation whose parent is `parent`.
template <typename F>
void ForEachChildKey(TNmbBaseTable& parent, TNmbRelationResolver* resolver, F&& f) {
  std::vector<TNmbBaseTable*> tables;
  if (resolver) {
    for (int16_t idx : resolver->ActiveRelations())
      if (TNmbBaseTable* t = resolver->GetBaseTable(idx)) tables.push_back(t);
  }
  if (std::find(tables.begin(), tables.end(), &parent) == tables.end()) tables.push_back(&parent);
  for (TNmbBaseTable* child : tables) {
    if (!child->GetActive() || !child->HasSchema()) continue;
    auto& fks = child->Schema().ForeignKeys;
    for (int i = 0; i < fks.Count(); ++i)
      if (NmbSameText(fks.GetNamedDef(i).ParentTableName, parent.Name())) f(*child, i);
  }
}

}  // namespace

TNmbBaseTable::TImpl::TChildKeys TNmbBaseTable::TImpl::ChildKeys() {
  TChildKeys out;
  ForEachChildKey(T, T.resolver_, [&](TNmbBaseTable& child, int i) { out.emplace_back(&child, i); });
  return out;
}

void TNmbBaseTable::TImpl::ParentRulesCheck(const TChildKeys& kids, const uint8_t* oldRec, const uint8_t* newRec,
                                            bool isDelete) {
  for (auto [childPtr, i] : kids) {
    TNmbBaseTable& child = *childPtr;
    auto& fk = child.Schema().ForeignKeys.GetNamedDef(i);
    if (i >= static_cast<int>(child.impl_->Fks.size())) continue;
    auto& st = child.impl_->Fks[static_cast<size_t>(i)];
    if (isDelete) {
      if (fk.DeleteAction != traNone) continue;
    } else {
      if (fk.UpdateAction != traNone) continue;
      if (!newRec || !KeyChanged(fk, st, oldRec, newRec)) continue;
    }
    if (ChildRowExists(child, fk, st, oldRec, nullptr)) throw ENmbEngine::Fmt(kErrRuleViolated, {fk.Name});
  }
}

void TNmbBaseTable::TImpl::ParentRulesExecute(const TChildKeys& kids, const uint8_t* oldRec, const uint8_t* newRec,
                                              bool isDelete) {
  for (auto [childPtr, i] : kids) {
    TNmbBaseTable& child = *childPtr;
    auto& fk = child.Schema().ForeignKeys.GetNamedDef(i);
    if (i >= static_cast<int>(child.impl_->Fks.size())) continue;
    auto& st = child.impl_->Fks[static_cast<size_t>(i)];
    if ((isDelete ? fk.DeleteAction : fk.UpdateAction) != traCascade) continue;
    if (!isDelete && !KeyChanged(fk, st, oldRec, newRec)) continue;
    TNmbTableLockGuard w(child, TNmbTableLockGuard::lkWrite);
    std::vector<uint8_t> crec(static_cast<size_t>(child.GetRecordSize()));
    if (isDelete) {
      // Each delete moves the last record into the freed number, so the
      // first child row of the key is looked up again every time.
      for (int guard = 0; guard <= child.impl_->Count() + 1; ++guard) {
        int32_t recNo = 0;
        if (!ChildRowExists(child, fk, st, oldRec, &recNo)) break;
        NmbMust(child.ReadRecord(recNo, crec.data()));
        NmbMust(child.DeleteRecord(crec.data(), recNo));
      }
      continue;
    }
    // The child rows are collected first and each is updated once: a new key
    // equal to the old one under the index's comparison (another case under
    // a case-insensitive collation) would be found again otherwise.
    std::vector<int> pcols = ColumnNos(Stored, fk.ParentColumnNames);
    std::vector<int> ccols = ColumnNos(child.impl_->Stored, fk.ColumnNames);
    for (int32_t recNo : ChildRows(child, fk, st, oldRec)) {
      NmbMust(child.ReadRecord(recNo, crec.data()));
      std::vector<uint8_t> orig = crec;
      for (size_t k = 0; k < ccols.size() && k < pcols.size(); ++k)
        CopyColumn(Stored, T.Level(), newRec, pcols[k], child.impl_->Stored, crec.data(), ccols[k]);
      NmbMust(child.ReplaceRecord(crec.data(), orig.data(), {}, recNo));
    }
  }
}

std::vector<int32_t> TNmbBaseTable::TImpl::ChildRows(TNmbBaseTable& child, const TNmbForeignKeyDef& fk,
                                                     const TNmbForeignKeyState& st, const uint8_t* parentRec) {
  std::vector<int32_t> rows;
  std::vector<uint8_t> key;
  TNmbIndexFile& cix = ChildKey(child, fk, st, parentRec, key);
  std::vector<uint8_t> found;
  int r = cix.Suche_Index(key, found);
  while (r != 1 && !found.empty() && cix.Keys().Compare(key, found, kNmbCmpKeysOnly) == 0) {
    rows.push_back(LoadRef(found.data()));
    if (rows.size() > static_cast<size_t>(child.impl_->Count())) throw ENmbEngine::Fmt(kErrIndexCorrupt, {cix.Name()});
    std::vector<uint8_t> at = found;
    r = cix.Naechster_Index(at, found);
  }
  return rows;
}

bool TNmbBaseTable::TImpl::KeyChanged(const TNmbForeignKeyDef& fk, const TNmbForeignKeyState& st, const uint8_t* oldRec,
                                      const uint8_t* newRec) {
  // Changed as the parent's index sees it: under a case-insensitive
  // collation "abc" and "ABC" are the same key.
  if (st.ParentIndexNo >= 0 && st.ParentIndexNo < static_cast<int>(Indexes.size()) && T.OpenIndex(st.ParentIndexNo)) {
    const TNmbIndexKeyInfo& keys = Indexes[static_cast<size_t>(st.ParentIndexNo)].File->Keys();
    std::span<const uint8_t> a(oldRec, static_cast<size_t>(Stored.RecordSize));
    std::span<const uint8_t> b(newRec, static_cast<size_t>(Stored.RecordSize));
    return keys.Compare(keys.BuildItem(a, 0), keys.BuildItem(b, 0), kNmbCmpKeysOnly) != 0;
  }
  for (int c : ColumnNos(Stored, fk.ParentColumnNames)) {
    size_t off = static_cast<size_t>(Stored.ColumnOffset(static_cast<size_t>(c)));
    if (std::memcmp(oldRec + off, newRec + off, static_cast<size_t>(Stored.Columns[static_cast<size_t>(c)].Size)) != 0)
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading.

int32_t TNmbBaseTable::RecordCount() {
  if (!GetActive()) return 0;
  return impl_->Count();
}

int16_t TNmbBaseTable::ReadRecord(int32_t recNo, uint8_t* recBuffer) {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard r(*this, TNmbTableLockGuard::lkRead);
    I.ReadRec(recNo, recBuffer);
    return 0;
  }));
}

int16_t TNmbBaseTable::ReadRecordUnderLock(int32_t recNo, uint8_t* recBuffer) {
  return ReadRecordPrefixUnderLock(recNo, recBuffer, GetRecordSize());
}

int16_t TNmbBaseTable::ReadRecordPrefixUnderLock(int32_t recNo, uint8_t* recBuffer, int count) {
  auto& I = *impl_;
  // The counts change only in this table object's own thread.
  if (I.ReadCount + I.UpgradeCount + I.WriteCount == 0) return ReadRecord(recNo, recBuffer);
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    I.CheckRecNo(recNo);
    NmbMust(I.Data->ReadRecordPrefix(recNo, recBuffer, count));
    return 0;
  }));
}

int32_t TNmbBaseTable::ReadRecordRunUnderLock(int32_t first, int32_t most, int count, uint8_t* recBuffers,
                                              int32_t* recNos) {
  auto& I = *impl_;
  return NmbGuarded(services_.LastError, [&]() -> int32_t {
    std::optional<TNmbTableLockGuard> lock;
    if (I.ReadCount + I.UpgradeCount + I.WriteCount == 0) lock.emplace(*this, TNmbTableLockGuard::lkRead);
    I.CheckRecNo(first);
    return static_cast<int32_t>(NmbMust(I.Data->ReadRecordRun(first, most, count, recBuffers, recNos)));
  });
}

int32_t TNmbBaseTable::GetFirstRecordNo() { return GetActive() ? impl_->Data->GetFirstRecordNo() : kNmbNoRecord; }
int32_t TNmbBaseTable::GetLastRecordNo() { return GetActive() ? impl_->Data->GetLastRecordNo() : kNmbNoRecord; }
int32_t TNmbBaseTable::GetNextRecordNo(int32_t recNo) {
  return GetActive() ? impl_->Data->GetNextRecordNo(recNo) : kNmbNoRecord;
}
int32_t TNmbBaseTable::GetPrevRecordNo(int32_t recNo) {
  return GetActive() ? impl_->Data->GetPrevRecordNo(recNo) : kNmbNoRecord;
}

int16_t TNmbBaseTable::ReadBlobValue(const uint8_t* recBuffer, int columnNo, std::string& value) {
  auto& I = *impl_;
  value.clear();
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (columnNo < 1 || columnNo > static_cast<int>(I.Stored.Columns.size()) ||
        !IsBlobType(I.Stored.Columns[static_cast<size_t>(columnNo - 1)].Type))
      throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    TNmbBlockedBinaryFile* f = I.BlobFileOf(columnNo - 1);
    int32_t ref = LoadRef(recBuffer + I.Stored.ColumnOffset(static_cast<size_t>(columnNo - 1)));
    if (!f || ref == 0) return 0;
    TNmbTableLockGuard r(*this, TNmbTableLockGuard::lkRead);
    int rc = f->ReadString(ref, value);
    if (rc < 0) throw ENmbEngine::Fmt(-rc, {f->FileName()});
    return 0;
  }));
}

// ---------------------------------------------------------------------------
// New records and record ids.

int16_t TNmbBaseTable::InitRecord(uint8_t* recBuffer, bool preset) {
  auto& I = *impl_;
  std::memset(recBuffer, 0, static_cast<size_t>(I.Stored.RecordSize));
  int32_t rc = I.DateDefaults.empty() ? 0 : NmbGuarded(services_.LastError, [&]() -> int32_t {
    std::span<uint8_t> rec(recBuffer, static_cast<size_t>(I.Stored.RecordSize));
    for (size_t c : I.DateDefaults) {
      auto& col = I.Stored.Columns[c];
      const TNmbDataType* t = NmbStoredColumnType(col, Level());
      TNmbDataValue v;
      if (col.Type == nmbDate)
        t->SetDate(v, 545);
      else
        t->SetTimeStamp(v, TNmbTimeStamp{545, 0});
      t->WriteField(v, rec, static_cast<size_t>(I.Stored.ColumnOffset(c)), static_cast<size_t>(col.Size));
    }
    return 0;
  });
  if (rc < 0) return static_cast<int16_t>(rc);
  if (preset && I.RecIdColumn >= 0) return SetAutoNum(recBuffer);
  return 0;
}

int16_t TNmbBaseTable::SetAutoNum(uint8_t* recBuffer) {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (I.RecIdColumn < 0) throw ENmbEngine::Fmt(kErrNoRecordId, {Name()});
    if ((rights_ & kNmbRightAppend) == 0) throw ENmbEngine::Fmt(kErrNoWriteRight, {Name()});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    int32_t id = static_cast<int32_t>(NmbMust(I.Data->ObtainNewRecordId()));
    StoreRef(recBuffer + I.Stored.ColumnOffset(static_cast<size_t>(I.RecIdColumn)), id);
    return 0;
  }));
}

int16_t TNmbBaseTable::AdjustRecordId(const uint8_t* recBuffer) {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (I.RecIdColumn < 0) throw ENmbEngine::Fmt(kErrNoRecordId, {Name()});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    int32_t id = LoadRef(recBuffer + I.Stored.ColumnOffset(static_cast<size_t>(I.RecIdColumn)));
    int32_t next = static_cast<int32_t>(NmbMust(I.Data->ReadNextRecordId()));
    if (id >= next) {
      if (id >= INT32_MAX) throw ENmbEngine::Fmt(nmbErrCapacityReached, {file_name_});
      NmbMust(I.Data->SetNextRecordId(id + 1));
    }
    return 0;
  }));
}

int16_t TNmbBaseTable::CancelAutoNum(int32_t recordId) {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    return NmbMust(I.Data->RevokeRecordId(recordId));
  }));
}

int16_t TNmbBaseTable::SetNextRecordId(int32_t value) {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    return NmbMust(I.Data->SetNextRecordId(value));
  }));
}

int32_t TNmbBaseTable::ReadNextRecordId() {
  auto& I = *impl_;
  return NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard r(*this, TNmbTableLockGuard::lkRead);
    return static_cast<int32_t>(NmbMust(I.Data->ReadNextRecordId()));
  });
}

int16_t TNmbBaseTable::RecalcAutoInc() {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (I.RecIdColumn < 0 || I.RecIdIndexNo < 0) throw ENmbEngine::Fmt(kErrNoRecordId, {Name()});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    I.OpenIndex(I.RecIdIndexNo);
    TNmbIndexFile& f = *I.Indexes[static_cast<size_t>(I.RecIdIndexNo)].File;
    std::vector<uint8_t> last;
    int32_t next = 1;
    if (f.Letzter_Index(last) == 0 && last.size() >= 8) {
      auto levels = f.Keys().SplitLevels(last);
      if (!levels.empty() && levels[0].size() >= 4) next = LoadRef(levels[0].data()) + 1;
    }
    return NmbMust(I.Data->SetNextRecordId(next));
  }));
}

int16_t TNmbBaseTable::BerechneFormeln(uint8_t* record, int purposes) {
  TNmbTableEvaluator* ev = NmbTableEvaluator();
  if (!ev) return 0;  // no expression layer installed: nothing is computed
  return ev->Calculate(*this, record, purposes);
}

// ---------------------------------------------------------------------------
// Changes.

int32_t TNmbBaseTable::TImpl::DoAppend(uint8_t* rec, const TNmbPendingBlobs& blobs) {
  if (!Data->CanAppend()) throw ENmbEngine::Fmt(nmbErrCapacityReached, {T.file_name_});
  int32_t newNo = Bplus ? LoadRef(rec) : Count() + 1;
  if (!RollingBack) {
    CheckUnique(rec, newNo);
    CheckConstraints(rec);
    CheckForeignKeysChild(rec);
  } else {
    for (size_t no = 0; no < Indexes.size(); ++no) OpenIndex(static_cast<int>(no));
  }
  TNmbTableLockGuard w(T, TNmbTableLockGuard::lkWrite);
  if (T.redo_ && !T.temporary_ && !RollingBack) {
    int lrc = T.redo_->LogInsert(newNo);
    if (lrc < 0) throw ENmbEngine::Fmt(-lrc, {T.redo_->FileName()});
  }
  std::vector<std::pair<TNmbBlockedBinaryFile*, int32_t>> chains;
  auto dropChains = [&] {
    for (auto& c : chains) c.first->FreeBlocks(c.second);
  };
  ForgetIndexChanges();
  int32_t got = 0;
  try {
    for (auto& b : blobs) {
      if (b.FieldNo < 1 || b.FieldNo > static_cast<int>(Stored.Columns.size())) continue;
      TNmbBlockedBinaryFile* f = BlobFileOf(b.FieldNo - 1);
      if (!f) continue;
      int32_t blk = f->WriteString(0, PendingBytes(b));
      if (blk < 0) throw ENmbEngine::Fmt(-blk, {f->FileName()});
      if (blk > 0) chains.emplace_back(f, blk);
      StoreRef(rec + Stored.ColumnOffset(static_cast<size_t>(b.FieldNo - 1)), blk);
    }
    for (size_t no = 0; no < Indexes.size(); ++no)
      if (Indexes[no].IsOpen()) IndexAdd(static_cast<int>(no), rec, newNo, !RollingBack);
    got = static_cast<int32_t>(NmbMust(Data->InsertRecord(rec)));
  } catch (...) {
    UndoIndexChanges();
    dropChains();
    throw;
  }
  ForgetIndexChanges();
  SpillIfLarge();
  Notify([&](TNmbTableListener& l) { l.RecordAppended(got); });
  return got;
}

void TNmbBaseTable::TImpl::DoReplace(uint8_t* rec, const uint8_t* orig, const TNmbPendingBlobs& blobs, int32_t recNo) {
  CheckRecNo(recNo);
  std::vector<uint8_t> old(static_cast<size_t>(Stored.RecordSize));
  NmbMust(Data->ReadRecord(recNo, old.data()));
  if (Bplus && LoadRef(rec) != recNo) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
  TChildKeys kids;
  if (!RollingBack) {
    CheckUnique(rec, recNo);
    CheckConstraints(rec);
    CheckForeignKeysChild(rec);
    kids = ChildKeys();
    ParentRulesCheck(kids, orig ? orig : old.data(), rec, false);
  } else {
    for (size_t no = 0; no < Indexes.size(); ++no) OpenIndex(static_cast<int>(no));
  }
  // The write lock first: a transaction's first write lock makes its redo
  // log, and only then is it known that the values must be logged.
  TNmbTableLockGuard w(T, TNmbTableLockGuard::lkWrite);
  if (T.redo_ && !T.temporary_ && !RollingBack) {
    TNmbBlobDataList before;
    CollectBlobs(old.data(), before);
    int lrc = T.redo_->LogUpdate(recNo, old.data(), before);
    if (lrc < 0) throw ENmbEngine::Fmt(-lrc, {T.redo_->FileName()});
  }
  std::vector<std::pair<TNmbBlockedBinaryFile*, int32_t>> chains, freed;
  // Files in which a value was replaced in place: their old state is kept
  // until the record is written, and put back when the change fails.
  std::vector<TNmbBlockedBinaryFile*> kept;
  auto endKeeping = [&](bool restore) {
    for (TNmbBlockedBinaryFile* f : kept) f->EndKeep(restore);
  };
  ForgetIndexChanges();
  try {
    for (auto& b : blobs) {
      if (b.FieldNo < 1 || b.FieldNo > static_cast<int>(Stored.Columns.size())) continue;
      TNmbBlockedBinaryFile* f = BlobFileOf(b.FieldNo - 1);
      if (!f) continue;
      size_t off = static_cast<size_t>(Stored.ColumnOffset(static_cast<size_t>(b.FieldNo - 1)));
      int32_t prev = LoadRef(old.data() + off);
      // The old chain is freed first where no record on disk can still name
      // it after a kill (inside a transaction, or a chain written since the
      // last flush), so that the new value reuses its blocks; any other goes
      // only after the record is on disk (below).
      const bool inPlace = prev > 0 && !KeepOldBlobs && f->MayFreeFirst(prev, Journal != nullptr);
      if (inPlace && !f->Keeping()) {
        f->BeginKeep();
        kept.push_back(f);
      }
      int32_t blk = f->WriteString(inPlace ? prev : 0, PendingBytes(b));
      if (blk < 0) throw ENmbEngine::Fmt(-blk, {f->FileName()});
      // A chain written while the file keeps its old state goes with it.
      if (blk > 0 && !f->Keeping()) chains.emplace_back(f, blk);
      if (prev > 0 && !KeepOldBlobs && !inPlace) freed.emplace_back(f, prev);
      StoreRef(rec + off, blk);
    }
    for (size_t no = 0; no < Indexes.size(); ++no) {
      if (!Indexes[no].IsOpen()) continue;
      size_t a = BuildItem(static_cast<int>(no), old.data(), recNo, Item1);
      size_t b = BuildItem(static_cast<int>(no), rec, recNo, Item2);
      if (a == b && std::memcmp(Item1.data(), Item2.data(), a) == 0) continue;
      IndexRemove(static_cast<int>(no), old.data(), recNo);
      IndexAdd(static_cast<int>(no), rec, recNo, !RollingBack);
    }
    NmbMust(Data->WriteRecord(recNo, rec));
  } catch (...) {
    UndoIndexChanges();
    // Back to the state before the first in-place value, then the chains
    // written before it (in a file that kept nothing, all of them) go.
    endKeeping(true);
    for (auto& c : chains) c.first->FreeBlocks(c.second);
    throw;
  }
  endKeeping(false);
  ForgetIndexChanges();
  // The replaced values are freed only now that the record points elsewhere,
  // and reused only once the record on disk does too (a transaction's
  // journal puts back whatever a kill cuts short: there they go at once).
  for (auto& f : freed) Journal ? f.first->FreeBlocks(f.second) : f.first->FreeBlocksLater(f.second);
  SpillIfLarge();
  Notify([&](TNmbTableListener& l) { l.RecordReplaced(recNo); });
  if (!RollingBack) ParentRulesExecute(kids, orig ? orig : old.data(), rec, false);
}

void TNmbBaseTable::TImpl::DoDelete(int32_t recNo) {
  CheckRecNo(recNo);
  // Every index must be open: a key left behind would point at another record.
  for (size_t no = 0; no < Indexes.size(); ++no) {
    try {
      OpenIndex(static_cast<int>(no));
    } catch (const ENmbEngine&) {
      throw ENmbEngine::Fmt(kErrIndexCorrupt, {Indexes[no].Name});
    }
  }
  std::vector<uint8_t> rec(static_cast<size_t>(Stored.RecordSize));
  NmbMust(Data->ReadRecord(recNo, rec.data()));
  TNmbBlobDataList values;
  TChildKeys kids;
  if (!RollingBack) {
    kids = ChildKeys();
    ParentRulesCheck(kids, rec.data(), nullptr, true);
  }
  TNmbTableLockGuard w(T, TNmbTableLockGuard::lkWrite);
  if (T.redo_ && !T.temporary_ && !RollingBack) {
    CollectBlobs(rec.data(), values);
    int lrc = T.redo_->LogDelete(recNo, rec.data(), values);
    if (lrc < 0) throw ENmbEngine::Fmt(-lrc, {T.redo_->FileName()});
  }
  int32_t last = Bplus ? recNo : Count();
  bool move = !Bplus && recNo != last;
  std::vector<uint8_t> lastRec;
  ForgetIndexChanges();
  bool wroteMove = false;
  try {
    for (size_t no = 0; no < Indexes.size(); ++no) IndexRemove(static_cast<int>(no), rec.data(), recNo);
    if (move) {
      lastRec.resize(rec.size());
      NmbMust(Data->ReadRecord(last, lastRec.data()));
      for (size_t no = 0; no < Indexes.size(); ++no) {
        IndexRemove(static_cast<int>(no), lastRec.data(), last);
        IndexAdd(static_cast<int>(no), lastRec.data(), recNo);
      }
      NmbMust(Data->WriteRecord(recNo, lastRec.data()));
      wroteMove = true;
      NmbMust(Data->DeleteRecord(last));
    } else {
      NmbMust(Data->DeleteRecord(recNo));
    }
  } catch (...) {
    if (wroteMove) Data->WriteRecord(recNo, rec.data());
    UndoIndexChanges();
    throw;
  }
  ForgetIndexChanges();
  // The record is gone: its values can be freed now.
  for (size_t c = 0; c < Stored.Columns.size(); ++c) {
    TNmbBlockedBinaryFile* f = IsBlobType(Stored.Columns[c].Type) ? BlobFileOf(static_cast<int>(c)) : nullptr;
    int32_t ref = f ? LoadRef(rec.data() + Stored.ColumnOffset(c)) : 0;
    if (f && ref > 0 && !KeepOldBlobs) Journal ? f->FreeBlocks(ref) : f->FreeBlocksLater(ref);
  }
  if (move && Lock && Lock->LoggedIn()) {
    std::lock_guard g(LockMu);
    Lock->AddRecordMove(last, recNo);
    if (Lock->GetLockedRecord() == last) Lock->SwitchRecordLock(last, recNo);
  }
  if (!RollingBack) ParentRulesExecute(kids, rec.data(), nullptr, true);
  SpillIfLarge();
  Notify([&](TNmbTableListener& l) { l.RecordDeleted(recNo); });
  if (move) Notify([&](TNmbTableListener& l) { l.RecordMoved(last, recNo); });
}

int32_t TNmbBaseTable::AppendRecord(uint8_t* recBuffer, const TNmbPendingBlobs& blobs) {
  auto& I = *impl_;
  return NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    if ((rights_ & kNmbRightAppend) == 0 && !I.RollingBack) throw ENmbEngine::Fmt(kErrNoWriteRight, {file_name_});
    std::shared_ptr<TNmbWriteThrough> through = I.RollingBack ? nullptr : write_through_;
    if (through) through->Append(recBuffer, blobs);
    TNmbTableLockGuard u(*this, TNmbTableLockGuard::lkUpgrade);
    int32_t got = I.DoAppend(recBuffer, blobs);
    if (through) through->Appended(got);
    // The end of the session's last lock writes the record to the files.
    NmbMust(u.Release());
    return got;
  });
}

bool TNmbBaseTable::MovesOnDelete() const { return !impl_->Bplus; }

int16_t TNmbBaseTable::ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer, const TNmbPendingBlobs& blobs,
                                     int32_t recNo) {
  auto& I = *impl_;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    if ((rights_ & kNmbRightEdit) == 0 && !I.RollingBack) throw ENmbEngine::Fmt(kErrNoWriteRight, {file_name_});
    if (write_through_ && !I.RollingBack) {
      I.CheckRecNo(recNo);
      write_through_->Replace(recNo, recBuffer, blobs);
    }
    TNmbTableLockGuard u(*this, TNmbTableLockGuard::lkUpgrade);
    I.DoReplace(recBuffer, origRecBuffer, blobs, recNo);
    return u.Release();
  }));
}

int16_t TNmbBaseTable::DeleteRecord(const uint8_t* recBuffer, int32_t recNo) {
  auto& I = *impl_;
  (void)recBuffer;
  return static_cast<int16_t>(NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    if ((rights_ & kNmbRightDelete) == 0 && !I.RollingBack) throw ENmbEngine::Fmt(kErrNoWriteRight, {file_name_});
    TNmbTableLockGuard u(*this, TNmbTableLockGuard::lkUpgrade);
    I.CheckRecNo(recNo);
    std::shared_ptr<TNmbWriteThrough> through = I.RollingBack ? nullptr : write_through_;
    if (!I.RollingBack) {
      NmbMust(CheckEdit(recNo, nullptr));
      // The stored table first: a refusal there leaves this record locked.
      if (through) through->Delete(recNo);
      EndEdit(recNo);
    }
    const int32_t last = I.Count();
    I.DoDelete(recNo);
    if (through) through->Deleted(recNo, MovesOnDelete() && recNo != last ? last : 0);
    return u.Release();
  }));
}

int32_t TNmbBaseTable::ClearDat() {
  auto& I = *impl_;
  return NmbGuarded(services_.LastError, [&]() -> int32_t {
    if (!GetActive()) throw ENmbEngine::Fmt(nmbErrFileNotFound, {file_name_});
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    int32_t count = I.Count();
    NmbMust(I.Data->Clear());
    if (I.RecIdColumn >= 0) NmbMust(I.Data->SetNextRecordId(1));
    if (I.Memo && I.Memo->Empty() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {I.MemoPath()});
    if (I.Blob && I.Blob->Empty() < 0) throw ENmbEngine::Fmt(nmbErrWriteFile, {I.BlobPath()});
    for (size_t no = 0; no < I.Indexes.size(); ++no) {
      auto& ix = I.Indexes[no];
      if (!ix.IsOpen()) continue;
      ix.File->Clear_Index();
    }
    I.Notify([](TNmbTableListener& l) { l.TableChanged(); });
    return count;
  });
}

// ---------------------------------------------------------------------------
// Transactions.

namespace {

// After the death of a writer the memo and blob files may hold a free list
// and header from before or after any of its flush's writes, while the
// records are the truth: each file's free list becomes the blocks that no
// record's value uses.
void RebuildFreeLists(TNmbBaseTable::TImpl& I) {
  for (TNmbBlockedBinaryFile* f :
       {static_cast<TNmbBlockedBinaryFile*>(I.Memo.get()), static_cast<TNmbBlockedBinaryFile*>(I.Blob.get())}) {
    if (!f || !f->IsOpen() || f->Damaged()) continue;
    std::vector<int32_t> firsts;
    std::vector<uint8_t> rec(static_cast<size_t>(I.Stored.RecordSize));
    for (int32_t r = I.Data->GetFirstRecordNo(); r >= 0; r = I.Data->GetNextRecordNo(r)) {
      NmbMust(I.Data->ReadRecord(r, rec.data()));
      for (size_t c = 0; c < I.Stored.Columns.size(); ++c)
        if (IsBlobType(I.Stored.Columns[c].Type) && I.BlobFileOf(static_cast<int>(c)) == f)
          if (int32_t ref = LoadRef(rec.data() + I.Stored.ColumnOffset(c)); ref != 0) firsts.push_back(ref);
    }
    if (int rc = f->RebuildFreeList(firsts); rc < 0) throw ENmbEngine::Fmt(-rc, {f->FileName()});
  }
}

}  // namespace

void TNmbBaseTable::TImpl::UndoFromLog(TNmbRedoLog& log) {
  // A dead writer's log: the value files first, so that the undo writes
  // into sound free lists.
  if (Recovering) RebuildFreeLists(*this);
  bool lastEntry = true;
  std::vector<uint8_t> cur(static_cast<size_t>(Stored.RecordSize));
  while (log.ReadPriorAction()) {
    int32_t n = log.LastActionRecordNo();
    const auto& image = log.LastActionRecBuffer();
    TNmbPendingBlobs blobs;
    for (auto& b : log.LastActionBlobs())
      if (b.FieldNo > 0) blobs.push_back(b);
    bool exists = Bplus ? (n >= 0 && Data->ReadRecord(n, cur.data()) == 0) : (n >= 1 && n <= Count());
    if (exists && !Bplus) NmbMust(Data->ReadRecord(n, cur.data()));
    switch (log.LastActionKind()) {
      case takInsert:
        // An insert whose record never reached the file is skipped.
        if (exists) DoDelete(n);
        break;
      case takUpdate: {
        if (!exists) {
          if (lastEntry) break;
          throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
        }
        // The previous image, keeping the value references the record has
        // now; the logged values are written back through them.
        std::vector<uint8_t> rec = image;
        for (size_t c = 0; c < Stored.Columns.size(); ++c)
          if (IsBlobType(Stored.Columns[c].Type)) {
            size_t off = static_cast<size_t>(Stored.ColumnOffset(c));
            std::memcpy(rec.data() + off, cur.data() + off, 4);
          }
        DoReplace(rec.data(), cur.data(), blobs, n);
        break;
      }
      case takDelete: {
        std::vector<uint8_t> rec = image;
        for (size_t c = 0; c < Stored.Columns.size(); ++c)
          if (IsBlobType(Stored.Columns[c].Type)) StoreRef(rec.data() + Stored.ColumnOffset(c), 0);
        if (lastEntry && exists && std::memcmp(cur.data(), image.data(), cur.size()) == 0) break;  // never happened
        if (Bplus || n == Count() + 1) {
          DoAppend(rec.data(), blobs);
        } else if (exists) {
          // The number was taken by the record moved into it: that record
          // goes to the end again, the deleted one back to its number.
          // The deleted record first, so that no unique key is held twice;
          // the moved record keeps its values, which are not freed.
          std::vector<uint8_t> moved = cur;
          KeepOldBlobs = true;
          try {
            DoReplace(rec.data(), cur.data(), blobs, n);
          } catch (...) {
            KeepOldBlobs = false;
            throw;
          }
          KeepOldBlobs = false;
          DoAppend(moved.data(), {});
        } else {
          throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
        }
        break;
      }
      default:
        break;
    }
    lastEntry = false;
  }
}

int16_t TNmbBaseTable::CommitModifications() {
  if (!redo_) return 0;
  int16_t rc = Flush();
  if (rc < 0) return rc;  // the log and the journal stay: the changes are not safe yet
  return impl_->EndTransactionFiles(std::move(redo_));
}

int16_t TNmbBaseTable::UndoModifications() {
  auto& I = *impl_;
  if (!redo_) return 0;
  std::unique_ptr<TNmbRedoLog> log = std::move(redo_);
  // A write error kept from a flush of the transaction (its commit, say) was
  // reported already; the undo is what answers it.
  I.WriteError = 0;
  I.RollingBack = true;
  int32_t rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
    TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
    I.UndoFromLog(*log);
    NmbMust(Flush());
    return 0;
  });
  if (rc < 0 && I.Journal) {
    // The log could not be read back or its undo could not be written (a
    // full disk): the journal still holds the files as they were at the
    // start, and putting it back needs no new space.
    I.WriteError = 0;
    rc = NmbGuarded(services_.LastError, [&]() -> int32_t {
      TNmbTableLockGuard w(*this, TNmbTableLockGuard::lkWrite);
      I.RestoreFromJournal(*I.Journal);
      return 0;
    });
  }
  I.RollingBack = false;
  if (rc < 0) {
    // The log and the journal stay for the recovery at the next open; the
    // journal goes on keeping what flushes overwrite, and the table takes
    // no more changes until then.
    log->Close();
    I.RefuseChanges = true;
    damaged_ = true;
    return static_cast<int16_t>(rc);
  }
  int16_t erc = I.EndTransactionFiles(std::move(log));
  I.Notify([](TNmbTableListener& l) { l.TableChanged(); });
  return erc;
}

// ---------------------------------------------------------------------------
// Listeners.

void TNmbBaseTable::AddListener(TNmbTableListener* listener) {
  auto& L = impl_->Listeners;
  if (std::find(L.begin(), L.end(), listener) == L.end()) L.push_back(listener);
}

void TNmbBaseTable::RemoveListener(TNmbTableListener* listener) {
  auto& L = impl_->Listeners;
  L.erase(std::remove(L.begin(), L.end(), listener), L.end());
}

}  // namespace nmb
