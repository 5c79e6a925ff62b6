// The cursor: life, access path, moving, records, editing, fields, order and
// range. Filters and selection are in NmbCursorFilters.cpp, search, export
// and blobs in NmbCursorSearch.cpp.
#include "NmbCursor.h"

#include <algorithm>
#include <cstring>

#include "NmbCursorImpl.h"
#include "NmbLocSess.h"
#include "NmbRecordValues.h"
#include "NmbSqlCondition.h"
#include "NmbTypeCharset.h"
#include "NmbTypeMisc.h"

namespace nmb {

using namespace cursor;

namespace {

// These are the column types whose record bytes GetRecord and SetRecord treat as a 4-byte
// reference at the column's position, not as the value itself.
bool IsBlobType(int type) { return type == nmbMemo || type == nmbBlob || type == nmbWideMemo; }

}  // namespace

// ---------------------------------------------------------------------------
// Life.

TNmbCursor::TNmbCursor(int32_t handle, std::shared_ptr<TNmbSession> hold, TNmbLocalSession& session, int16_t rltnIdx,
                       const std::string& tag)
    : FHandle(handle),
      FHold(std::move(hold)),
      FSession(session),
      FRltnHdl(session.Catalog().CalcRltnHdl(rltnIdx)),
      FRltnIdx(rltnIdx),
      FTable(*session.Catalog().GetBaseTable(rltnIdx)) {
  FAccessor = std::make_unique<TNmbAccessor>(FTable, tag, &session.Catalog());
  // The accessor registered first, so it has renumbered its own position and
  // list by the time the cursor hears of a move.
  FTable.AddListener(this);
  // Remembers that the listener was added so that Close removes it only once.
  FListening = true;
}

// Close returns at once when the accessor is already gone, so a cursor closed before is not closed
// again here.
TNmbCursor::~TNmbCursor() { Close(); }

// Marks the cursor as a view over these record numbers, dropping any number below 1. The list only
// shapes the walk at the next BuildAccessPath, run from Open or Refresh.
void TNmbCursor::SetViewRows(const std::vector<int32_t>& rows) {
  FView = true;
  FViewRows.Clear();
  for (int32_t r : rows)
    if (r > 0) FViewRows.Add(r);
}

// The browse set and the link set start with this relation's bit alone. Refresh(true) polls every
// relation in the browse set for changes.
void TNmbCursor::Open() {
  FBrowseSet.reset();
  FBrowseSet.set(static_cast<size_t>(FRltnIdx));
  FLinkSet = FBrowseSet;
  BuildAccessPath();
}

// The listener is removed while the accessor still exists. An append or edit in progress is
// cancelled, not posted. Both filters and both bookmark lists are dropped.
void TNmbCursor::Close() {
  if (!FAccessor) return;
  if (FListening) FTable.RemoveListener(this);
  FListening = false;
  if (FAccessor->State() != esBrowse) FAccessor->Cancel();
  FActiveFilterKind = FUserFilterKind = tfkNone;
  FActiveCondition.reset();
  FUserCondition.reset();
  FActiveBookmarks.Clear();
  FUserBookmarks.Clear();
  // This is read before the accessor goes, because once the accessor is gone the catalog may close
  // the table, and FTable must not be read after that.
  bool temporary = FTable.Temporary();
  FAccessor.reset();
  // A query result nobody uses any more goes with its last cursor.
  if (temporary) Catalog().CloseUnneededTables(true, false);
}

int16_t TNmbCursor::SessionHdl() const { return FSession.Handle(); }
TNmbServices& TNmbCursor::Services() { return FSession.Services(); }
TNmbCatalog& TNmbCursor::Catalog() { return FSession.Catalog(); }

// With checkNet each relation in the browse set (bits 1 to kNmbMaxRelations) is asked for updates,
// and any that reports one marks the cursor dirty. The result is 0 when not dirty, and 1 after the
// lists were rebuilt or collected again.
int32_t TNmbCursor::Refresh(bool checkNet) {
  if (checkNet) {
    for (size_t i = 1; i <= kNmbMaxRelations; ++i) {
      if (!FBrowseSet.test(i)) continue;
      TNmbBaseTable* t = Catalog().GetBaseTable(static_cast<int16_t>(i));
      if (t && t->CheckUpdate() > 0) FDirtyFlag = true;
    }
  }
  FAccessor->TableChanged();  // the record buffer is read again
  if (!FDirtyFlag) return 0;
  if (FView) {
    // Records another session took away (the last ones) leave the view.
    const int32_t count = FTable.RecordCount();
    for (int i = 0; i < FViewRows.Count(); ++i)
      if (FViewRows[i] > count) FViewRows.Delete(i);
    FViewRows.Compress();
  }
  // Link and view lists are built from the parent and from FViewRows, so only a full rebuild
  // brings them up to date.
  if (FParentTableHdl != 0 || FView) {
    BuildAccessPath();
    return 1;
  }
  // A static filter is collected again in full, and the cursor then returns to this record if it
  // still passes; otherwise it goes to the first record, or before the first.
  int32_t keep = FAccessor->RecordNo();
  if (FUserFilterKind == tfkStatic && FUserCondition) {
    FUserBookmarks.Clear();
    CollectMatches(FUserCondition, FUserBookmarks);
  }
  if (FActiveFilterKind == tfkStatic) {
    FActiveBookmarks.Clear();
    CollectMatches(FActiveCondition, FActiveBookmarks);
    FAccessor->SetBookmarks(FActiveBookmarks);
    if (!Restore(keep) && FAccessor->First() <= 0) FAccessor->ToBoT();
  }
  // An emptied relation keeps no selection.
  if (FTable.RecordCount() == 0) FUserBookmarks.Clear();
  FDirtyFlag = false;
  return 1;
}

// 1 when the table grants at least one of append, edit or delete and the catalog is not read-only,
// else 0.
int32_t TNmbCursor::CanModify() {
  return (FTable.Rights() & (kNmbRightAppend | kNmbRightEdit | kNmbRightDelete)) != 0 && !Catalog().ReadOnly ? 1 : 0;
}

// Goes to `recNo` and keeps it when it is valid under the access path.
bool TNmbCursor::Restore(int32_t recNo) {
  // Numbers below 1 (before the first record, or none) are never restored. The cursor goes before
  // the first record first, so a failed jump or a record outside the filter, list or range leaves
  // it there and not on the old record.
  if (recNo < 1) return false;
  FAccessor->ToBoT();
  if (FAccessor->GotoRecord(recNo) <= 0) return false;
  if (FAccessor->IsValidRecord()) return true;
  FAccessor->ToBoT();
  return false;
}

// The steps run in a fixed order: the link or view list, the user selection, the filter in force,
// the access kind (list or index), the user range, and then the old record. Each step reads what
// the one before set up.
void TNmbCursor::BuildAccessPath() {
  // Reset drops the accessor's position, so the record is kept here to restore at the end.
  int32_t keep = FAccessor->RecordNo();
  FAccessor->Reset();
  bool linked = FParentTableHdl != 0;
  // A link or a view gives the list of records the accessor walks.
  bool listed = linked || FView;
  TNmbBookmarkList pathList;
  if (linked) {
    ApplyLink(pathList);
    if (FView) KeepIn(pathList, FViewRows);
  } else if (FView) {
    pathList = ViewInOrder();
  }
  if (FUserFilterKind == tfkStatic && FUserCondition) {
    FUserBookmarks.Clear();
    CollectMatches(FUserCondition, FUserBookmarks);
    // For a link or a view, the user selection becomes the path list narrowed to the records that
    // match.
    if (listed) {
      TNmbBookmarkList matches = FUserBookmarks;
      FUserBookmarks = pathList;
      KeepIn(FUserBookmarks, matches);
    }
  } else if (FUserFilterKind == tfkBookmarks) {
    // A bookmark selection is sorted again because FSorting may have changed since it was made.
    SortByOrder(FUserBookmarks, FSorting);
  }
  if (FActiveFilterKind == tfkStatic) {
    FActiveBookmarks.Clear();
    CollectMatches(FActiveCondition, FActiveBookmarks);
  } else if (FActiveFilterKind == tfkBookmarks) {
    SortByOrder(FActiveBookmarks, FSorting);
  }
  if (listed) {
    // The child records or the view's are the list the accessor walks; a
    // filter in force narrows it.
    if (FActiveFilterKind == tfkStatic || FActiveFilterKind == tfkBookmarks) KeepIn(pathList, FActiveBookmarks);
    FAccessor->SetBookmarks(pathList);
    Must(FAccessor->SetAccess(kNmbAccessBookmarks));
    // The lambda holds its own shared pointer, so it keeps the condition alive even if
    // FActiveCondition is replaced later.
    if (FActiveFilterKind == tfkIncremental) {
      std::shared_ptr<TNmbCursorCondition> cond = FActiveCondition;
      FAccessor->SetFilter([cond](const uint8_t* rec) { return cond->Matches(rec); });
    }
  } else {
    InstallActiveFilter();
  }
  int indexNo = kNmbNoIndex;
  // Walking a bookmark list keeps the list's own order. An index is chosen, or made, only when the
  // access is not a list.
  if (!FSorting.empty() && FAccessor->AccessType() != tatBookmarks) {
    bool reverse = false;
    indexNo = IndexFor(FSorting, reverse);
    Must(FAccessor->SetAccess(indexNo, reverse));
  }
  // A user range applies only while an index is walked; any other access drops it.
  if (FHasUserRange && FAccessor->AccessType() == tatIndex)
    Must(FAccessor->SetRange(indexNo, FUserRangeLower, FUserRangeUpper));
  else
    FHasUserRange = false;
  if (!Restore(keep) && FAccessor->First() <= 0) FAccessor->ToBoT();
  FDirtyFlag = false;
}

// Puts the filter in force into the accessor (after a Reset).
void TNmbCursor::InstallActiveFilter() {
  // Static and bookmark filters both walk FActiveBookmarks as a list. An incremental filter tests
  // each record as the accessor reaches it. tfkNone removes the filter.
  switch (FActiveFilterKind) {
    case tfkStatic:
    case tfkBookmarks:
      FAccessor->SetBookmarks(FActiveBookmarks);
      Must(FAccessor->SetAccess(kNmbAccessBookmarks));
      break;
    case tfkIncremental: {
      std::shared_ptr<TNmbCursorCondition> cond = FActiveCondition;
      FAccessor->SetFilter([cond](const uint8_t* rec) { return cond->Matches(rec); });
      break;
    }
    case tfkNone:
      FAccessor->SetFilter({});
      break;
  }
}

// ---------------------------------------------------------------------------
// Moving.

int32_t TNmbCursor::MoveResult(int32_t rc, bool record) {
  // A positive code is success: 1 for calls that fetch a record, 0 for a move. 0 or not-found
  // means kApiNoRecord, and other negatives a read error. For example, MoveBy past the end giving
  // -nmbErrRecordNotFound returns kApiNoRecord.
  if (rc > 0) return record ? 1 : 0;
  if (rc == -nmbErrRecordNotFound || rc == 0) return kApiNoRecord;
  return kApiReadError;
}

int32_t TNmbCursor::First() {
  // Refresh runs first so that changes made by other sessions are seen. MoveBy does not refresh.
  Refresh(true);
  return MoveResult(FAccessor->First(), true);
}

int32_t TNmbCursor::Last() {
  Refresh(true);
  // The accessor has recorded a failure as the last error.
  return MoveResult(FAccessor->Last(), true);
}

int32_t TNmbCursor::MoveBy(int32_t delta) {
  // A current record deleted is no record: the caller moves on from it.
  if (delta == 0) return FAccessor->RecordNo() > 0 && !FAccessor->RecordDeleted() ? 0 : kApiNoRecord;
  return MoveResult(FAccessor->MoveBy(delta), false);
}

int32_t TNmbCursor::RecordNo() { return FAccessor->RecordNo(); }

// -1 goes before the first record, and anything lower is refused. When the target fails, the
// cursor goes back to the old record; an old position of 0 or below is handed to GotoRecord as it
// is.
int32_t TNmbCursor::SetRecordNo(int32_t recNo) {
  if (recNo < -1) return kApiNoRecord;
  if (recNo == -1) return FAccessor->ToBoT();
  int32_t old = FAccessor->RecordNo();
  if (Restore(recNo)) return recNo;
  if (old > 0)
    Restore(old);
  else
    FAccessor->GotoRecord(old);
  return kApiNoRecord;
}

// The accessor gives -1 when it does not know the position. A clone then walks from the start
// without moving the cursor and counts from 1: if the current record is the third one walked, the
// result is 3. A record never met gives -1.
int32_t TNmbCursor::GetSequenceNo() {
  int32_t seq = FAccessor->SequenceNo();
  int32_t cur = FAccessor->RecordNo();
  if (seq != -1 || cur < 1) return seq;
  // Unknown after a jump: count the records before the current one.
  std::unique_ptr<TNmbAccessor> scan = FAccessor->CreateClone("CursorSequence");
  int32_t n = 0;
  for (int32_t r = scan->First(); r > 0; r = scan->Next()) {
    ++n;
    if (r == cur) return n;
  }
  return -1;
}

int32_t TNmbCursor::SetSequenceNo(int32_t seqNo) {
  int32_t old = FAccessor->RecordNo();
  // Sequence numbers count from 1. On failure the cursor returns to its old record when it had
  // one.
  if (seqNo >= 1 && FAccessor->GotoSequenceNo(seqNo) > 0) return seqNo;
  if (old > 0) Restore(old);
  return kApiNoRecord;
}

// A negative count from the accessor means it cannot give one without walking. A clone then walks
// the path so the cursor keeps its place; not-found ends the walk normally, and any other error is
// a read error.
int32_t TNmbCursor::RowCount() {
  int32_t n = FAccessor->RecordCount();
  if (n >= 0) return n;
  std::unique_ptr<TNmbAccessor> scan = FAccessor->CreateClone("CursorCount");
  n = 0;
  int32_t r = scan->First();
  for (; r > 0; r = scan->Next()) ++n;
  if (r < 0 && r != -nmbErrRecordNotFound) return kApiReadError;
  return n;
}

// Uses the same test as RowCount: 1 when the accessor gives its count without a walk.
int32_t TNmbCursor::IsSequenced() { return FAccessor->RecordCount() >= 0 ? 1 : 0; }

// The result is 0 when r1 comes first, 1 when both sit in the same place, and 2 when r1 comes
// after. The order used is a named index, else the list position under list access, else the
// current index in its direction, else plain record numbers: with r1 = 4 and r2 = 9 and no index,
// the result is 0.
int32_t TNmbCursor::CompareBookmarks(const std::string& indexName, int32_t r1, int32_t r2) {
  auto result = [](int c) { return c < 0 ? 0 : c == 0 ? 1 : 2; };
  int indexNo = -1;
  bool reverse = false;
  if (!indexName.empty()) {
    indexNo = FTable.FindIndex(indexName);
    if (indexNo < 0) return kApiNoIndex;
  } else if (FAccessor->AccessType() == tatBookmarks) {
    const TNmbBookmarkList& list = FAccessor->Bookmarks();
    return result(list.Find(r1) - list.Find(r2));
  } else if (FAccessor->AccessType() == tatIndex) {
    indexNo = FAccessor->IndexNo();
    reverse = FAccessor->Reverse();
  }
  if (indexNo < 0) return result(r1 < r2 ? -1 : r1 > r2 ? 1 : 0);
  TNmbIndexFile* index = FTable.OpenIndex(indexNo);
  if (!index) return kApiNoIndex;
  // Both records are read from the table and turned into key items of that index, each built with
  // its own record number. The index's own comparison then orders them.
  std::vector<uint8_t> a(static_cast<size_t>(FTable.GetRecordSize())), b(a.size());
  if (FTable.ReadRecord(r1, a.data()) < 0 || FTable.ReadRecord(r2, b.data()) < 0) return kApiNoRecord;
  const TNmbIndexKeyInfo& keys = index->Keys();
  std::vector<uint8_t> ia = keys.BuildItem(a, r1), ib = keys.BuildItem(b, r2);
  int c = keys.Compare(ia, ib);
  // A cursor that walks the index backwards reverses the sign.
  return result(reverse ? -c : c);
}

// ---------------------------------------------------------------------------
// Records.

int32_t TNmbCursor::GetRecord(uint8_t* buffer) {
  // Returns the current record number after copying the raw record image into the caller's buffer,
  // which must hold RecordSize bytes.
  const uint8_t* rec = FAccessor->GetRecord();
  if (!rec) return kApiReadError;
  std::memcpy(buffer, rec, static_cast<size_t>(FAccessor->RecordSize()));
  if (FAccessor->State() != esBrowse) {
    // A value waiting to be written shows as a reference the components
    // read as "not null".
    for (int f = 1; f <= FAccessor->FieldCount(); ++f) {
      const TNmbColumnDef& col = FTable.Schema().Columns.GetColumnDef(f - 1);
      if (!IsBlobType(col.GetColumnType()) || !FAccessor->HasPendingBlob(f)) continue;
      int32_t ref;
      // A reference of 0 on a column with a pending value would read as no value, so it is shown
      // as -1.
      std::memcpy(&ref, buffer + col.Position, 4);
      if (ref == 0) {
        ref = -1;
        std::memcpy(buffer + col.Position, &ref, 4);
      }
    }
  }
  return FAccessor->RecordNo();
}

// The reverse of GetRecord: a negative reference, such as the -1 that GetRecord shows, is set back
// to 0 in a copy before the record reaches the accessor. The caller's buffer is left as it is.
int32_t TNmbCursor::SetRecord(const uint8_t* buffer) {
  std::vector<uint8_t> rec(buffer, buffer + FAccessor->RecordSize());
  for (int f = 1; f <= FAccessor->FieldCount(); ++f) {
    const TNmbColumnDef& col = FTable.Schema().Columns.GetColumnDef(f - 1);
    if (!IsBlobType(col.GetColumnType())) continue;
    int32_t ref;
    std::memcpy(&ref, rec.data() + col.Position, 4);
    if (ref < 0) std::memset(rec.data() + col.Position, 0, 4);
  }
  return FAccessor->SetRecord(rec.data()) < 0 ? kApiCannotWrite : 0;
}

int32_t TNmbCursor::GetRecordSize() { return FAccessor->RecordSize(); }

// Unlike the other field checks, this one raises the error instead of returning a code.
void TNmbCursor::CheckField(int fieldNo) const {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount())
    throw ENmbEngine::Fmt(kErrInvalidParameter, {"#" + std::to_string(fieldNo)});
}

// Returns 1 with the text, or 0 with empty text for NULL. A field number outside 1 to FieldCount
// gives kApiUnknownColumn.
int32_t TNmbCursor::GetRecordField(const uint8_t* buffer, int fieldNo, std::string& text) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  std::optional<std::string> v = NmbGetFieldText(FTable, buffer, fieldNo - 1);
  if (!v) {
    text.clear();
    return 0;
  }
  text = std::move(*v);
  return 1;
}

int32_t TNmbCursor::SetFieldAsString(uint8_t* buffer, const std::string& fieldName,
                                     const std::optional<std::string>& text) {
  int c = FTable.Schema().Columns.Find(fieldName);
  if (c < 0) return kApiUnknownColumn;
  // A plain column is written into the caller's buffer. A Memo, Blob or WideMemo value goes into
  // the accessor instead, so it needs an append or edit in progress.
  if (IsBlobType(FTable.Schema().Columns.GetColumnDef(c).GetColumnType())) {
    // Memo and blob values wait in the accessor until the record is posted.
    if (FAccessor->State() == esBrowse) return kApiNotEditing;
    if (FAccessor->SetAsStringA(c + 1, text) < 0) return kApiCannotWrite;
  } else {
    TNmbPendingBlobs none;
    NmbSetFieldText(FTable, buffer, c, text, none);
  }
  // After each set, BerechneFormeln runs over the caller's buffer with kNmbCalcUpdating, and a
  // failure there raises through Must.
  Must(FTable.BerechneFormeln(buffer, kNmbCalcUpdating));
  return 0;
}

int32_t TNmbCursor::SetFieldAsStringW(uint8_t* buffer, const std::string& fieldName,
                                      const std::optional<std::u16string>& text) {
  std::optional<std::string> utf8;
  // UTF-16 text is converted to UTF-8 and passed on, and a missing text stays missing.
  if (text) utf8 = NmbUtf16ToUtf8(*text);
  return SetFieldAsString(buffer, fieldName, utf8);
}

// ---------------------------------------------------------------------------
// Editing.

int32_t TNmbCursor::Append() { return FAccessor->Append() < 0 ? kApiCannotWrite : 0; }

int32_t TNmbCursor::AppendDuplicate() { return FAccessor->AppendDuplicate() < 0 ? kApiCannotWrite : 0; }

int32_t TNmbCursor::AppendWithIdInfo(const std::string&) {
  // Always raises not-supported, whatever the text.
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"appending by identification text"});
}

int32_t TNmbCursor::AppendConfirm() {
  // Post gives the new record's number, which AfterPost needs to update the lists.
  if (FAccessor->State() != esAppend) return kApiNotEditing;
  int32_t n = FAccessor->Post();
  if (n < 0) return kApiCannotWrite;
  return AfterPost(n, true);
}

int32_t TNmbCursor::EditConfirm() {
  // An edit keeps its record number, so the current one is passed on.
  if (FAccessor->State() != esEdit) return kApiNotEditing;
  if (FAccessor->Post() < 0) return kApiCannotWrite;
  return AfterPost(FAccessor->RecordNo(), false);
}

int32_t TNmbCursor::AppendCancel() {
  if (FAccessor->State() != esAppend) return kApiNotEditing;
  FAccessor->Cancel();
  return 0;
}

int32_t TNmbCursor::Edit() { return FAccessor->Edit() < 0 ? kApiNotNow : 0; }

int32_t TNmbCursor::EditCancel() {
  // Cancels whatever state the accessor is in and returns 0 even when nothing was being edited.
  FAccessor->Cancel();
  return 0;
}

int32_t TNmbCursor::DeleteRecord() {
  // Without a current record there is nothing to delete.
  if (FAccessor->RecordNo() < 1) return kApiCannotDelete;
  return FAccessor->DeleteRecord() < 0 ? kApiCannotDelete : 0;
}

// Keeps the selection and the filter lists in step with a posted record and
// leaves the cursor on a visible record.
int32_t TNmbCursor::AfterPost(int32_t recNo, bool appended) {
  // For example, under a static active filter x > 5, editing record 12 to x = 3 removes 12 from
  // FActiveBookmarks and does not put it back. Restore(12) then fails, and the cursor moves to a
  // visible neighbour.
  const uint8_t* rec = FAccessor->GetRecord();
  if (!rec) return kApiReadError;
  // A copy of the posted record is kept, and the user and active conditions are tested against it.
  std::vector<uint8_t> image(rec, rec + FAccessor->RecordSize());
  // A static selection is brought up to date for edits too: the record is removed and put back
  // only if it still matches. A bookmark selection only takes in newly appended records.
  if (FUserFilterKind == tfkStatic && FUserCondition) {
    RemoveFrom(FUserBookmarks, recNo);
    if (FUserCondition->Matches(image.data())) InsertInOrder(FUserBookmarks, recNo);
  } else if (FUserFilterKind == tfkBookmarks && appended && FUserBookmarks.Find(recNo) < 0) {
    InsertInOrder(FUserBookmarks, recNo);
  }
  // A record appended through a view joins it.
  bool viewGrew = FView && appended && FViewRows.Find(recNo) < 0;
  if (viewGrew) FViewRows.Add(recNo);
  bool listChanged = false;
  if (FActiveFilterKind == tfkStatic) {
    RemoveFrom(FActiveBookmarks, recNo);
    if (FActiveCondition->Matches(image.data())) InsertInOrder(FActiveBookmarks, recNo);
    listChanged = true;
  } else if (FActiveFilterKind == tfkBookmarks && appended && FActiveBookmarks.Find(recNo) < 0) {
    InsertInOrder(FActiveBookmarks, recNo);
    listChanged = true;
  }
  // A linked or view cursor whose lists may have changed is rebuilt in full. Otherwise only the
  // changed filter list is handed to the accessor again.
  if (FParentTableHdl != 0 || (FView && (viewGrew || listChanged)))
    BuildAccessPath();  // the record may have joined or left the parent's children or the view
  else if (listChanged)
    FAccessor->SetBookmarks(FActiveBookmarks);
  if (!Restore(recNo)) ToVisibleNeighbour(recNo);
  return 0;
}

// After a record left the access path: the next record in the order, else
// the prior one, else the first, else before the first.
void TNmbCursor::ToVisibleNeighbour(int32_t recNo) {
  // Where the record would stand: its neighbours in a path without filter
  // or list are the place to continue from.
  std::unique_ptr<TNmbAccessor> scan = FAccessor->CreateClone("CursorNeighbour");
  // The clone walks the whole table in the cursor's order, without the filter. List access is
  // swapped for record-number order, or for the index of the effective order, so that records
  // outside the list still show where recNo would stand.
  scan->SetFilter({});
  if (scan->AccessType() == tatBookmarks) {
    std::vector<TNmbSortLevel> order = EffectiveOrder();
    bool reverse = false;
    Must(order.empty() ? scan->SetAccess(kNmbAccessRecordNo) : scan->SetAccess(IndexFor(order, reverse), reverse));
  }
  int32_t prev = 0, next = 0;
  bool passed = false;
  // Each record walked is tried on the real accessor, which moves it. For order 3, 7, 12, 15 where
  // 7 left and 12 is not valid, prev is 3 and next is 15. The Restore calls below settle the final
  // position.
  for (int32_t r = scan->First(); r > 0; r = scan->Next()) {
    if (r == recNo) {
      passed = true;
      continue;
    }
    FAccessor->ToBoT();
    bool valid = FAccessor->GotoRecord(r) > 0 && FAccessor->IsValidRecord();
    if (!valid) continue;
    if (passed) {
      next = r;
      break;
    }
    prev = r;
  }
  if (next > 0 && Restore(next)) return;
  if (prev > 0 && Restore(prev)) return;
  if (FAccessor->First() > 0) return;
  FAccessor->ToBoT();
}

// ---------------------------------------------------------------------------
// Fields.

int32_t TNmbCursor::GetCountFields() { return FAccessor->FieldCount(); }

// Field numbers count from 1 and columns from 0. Every getter here refuses a number outside 1 to
// FieldCount with kApiUnknownColumn before it reads the schema.
int32_t TNmbCursor::GetFieldSpec(int fieldNo, TNmbFieldSpec& spec) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  spec = FTable.Schema().ToFieldSpec(fieldNo - 1);
  return 0;
}

int32_t TNmbCursor::GetFieldName(int fieldNo, std::string& name) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  name = FTable.Schema().Columns.GetColumnDef(fieldNo - 1).Name;
  return 0;
}

int32_t TNmbCursor::GetDataType(int fieldNo) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  return FTable.Schema().Columns.GetColumnDef(fieldNo - 1).GetColumnType();
}

int32_t TNmbCursor::GetFieldType(int fieldNo, const TNmbDataType*& type, int& position) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  const TNmbColumnDef& def = FTable.Schema().Columns.GetColumnDef(fieldNo - 1);
  type = def.DataType;
  position = def.Position;
  return 0;
}

// Returns the item's stored Value, not its position. A column that is not an enum gives
// kApiUnknownColumn, and an unknown name gives kApiNoRecord.
int32_t TNmbCursor::GetEnumValue(int fieldNo, const std::string& text) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  const auto* type = dynamic_cast<const TNmbEnumType*>(FTable.Schema().Columns.GetColumnDef(fieldNo - 1).DataType);
  if (!type) return kApiUnknownColumn;
  // FindItem counts items from 1; 0 means no item has that name.
  int i = type->FindItem(text);
  if (i <= 0) return kApiNoRecord;
  return type->Items()[static_cast<size_t>(i - 1)].Value;
}

int32_t TNmbCursor::GetLinkInfo(int fieldNo, int32_t, std::string&) {
  // A bad field number raises kErrInvalidParameter first; a valid one still raises not-supported.
  CheckField(fieldNo);
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"indication texts of linked records"});
}

int32_t TNmbCursor::FindLinkedRecordId(int fieldNo, const std::string&) {
  CheckField(fieldNo);
  // Only Link and Relation columns pass on to the not-supported error; any other type is an
  // invalid parameter.
  int type = FTable.Schema().Columns.GetColumnDef(fieldNo - 1).GetColumnType();
  if (type != nmbLink && type != nmbRelation)
    throw ENmbEngine::Fmt(kErrInvalidParameter, {"#" + std::to_string(fieldNo)});
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"indication texts of linked records"});
}

int32_t TNmbCursor::GetBaseField(int fieldNo, int32_t& rltnHdl, int& baseFieldNo) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  const TNmbColumnDef& col = FTable.Schema().Columns.GetColumnDef(fieldNo - 1);
  // A stored table's columns are their own base; a result's name the column
  // they were taken from.
  if (col.BaseRltnIdx > 0) {
    rltnHdl = Catalog().CalcRltnHdl(col.BaseRltnIdx);
    baseFieldNo = col.BaseFieldNo;
  } else {
    rltnHdl = FRltnHdl;
    baseFieldNo = fieldNo;
  }
  return 0;
}

// The base column's name when its relation is open and the field number fits that relation.
// Otherwise the cursor's own column name is used.
int32_t TNmbCursor::GetPhysicalColumnName(int fieldNo, std::string& name) {
  int32_t hdl = 0;
  int base = 0;
  int32_t rc = GetBaseField(fieldNo, hdl, base);
  if (rc < 0) return rc;
  TNmbBaseTable* t = Catalog().GetBaseTable(Catalog().GetRltnIdx(hdl));
  if (!t || base < 1 || base > t->Schema().Columns.GetCount()) t = &FTable, base = fieldNo;
  name = t->Schema().Columns.GetColumnDef(base - 1).Name;
  return 0;
}

// ---------------------------------------------------------------------------
// Order and range.

int TNmbCursor::FindIndexFor(const std::vector<TNmbSortLevel>& levels, bool& reverse) {
  // An index fits when it is not calculated and has exactly the same columns level by level. It is
  // the same order when every direction agrees, and the inverse when every direction is opposite,
  // which sets `reverse`. An index that cannot be opened is skipped, and its error is cleared.
  for (int k = 0; k < FTable.IndexCount(); ++k) {
    TNmbIndexFile* index = FTable.OpenIndex(k);
    if (!index) {
      FSession.Services().LastError.ClearLastError();
      continue;
    }
    const TNmbSortDef& def = index->Definition();
    if (def.Calculated || def.Levels.size() != levels.size()) continue;
    bool same = true, inverse = true;
    for (size_t i = 0; i < levels.size(); ++i) {
      // A column that differs rules the index out both ways. For example, levels (A asc, B desc)
      // against an index (A desc, B asc) stay inverse, so the result is this index with reverse
      // true.
      if (def.Levels[i].Column != levels[i].Column) same = inverse = false;
      if (def.Levels[i].Descending != levels[i].Descending)
        same = false;
      else
        inverse = false;
    }
    if (same || inverse) {
      reverse = !same;
      return k;
    }
  }
  return -1;
}

int TNmbCursor::IndexFor(const std::vector<TNmbSortLevel>& levels, bool& reverse) {
  int k = FindIndexFor(levels, reverse);
  if (k >= 0) return k;
  // No fitting index exists, so one is made. Its spec lists the column names with "-" for
  // descending, joined by ", ": (Name desc, Id asc) gives "-Name, Id".
  std::string spec;
  for (const TNmbSortLevel& l : levels) {
    if (!spec.empty()) spec += ", ";
    spec += (l.Descending ? "-" : "") + FTable.Schema().Columns.GetColumnDef(l.Column - 1).Name;
  }
  // A new index with a name of the temporary kind.
  std::string name;
  // Takes the lowest tmpSortN name the table does not use yet.
  for (int n = 1;; ++n) {
    name = "tmpSort" + std::to_string(n);
    if (FTable.FindIndex(name) < 0) break;
  }
  // After creation the search runs again, so the result uses the same rules as an index that
  // already existed.
  if (FTable.CreateUserIndex(name, spec, false) < 0 || (k = FindIndexFor(levels, reverse)) < 0)
    throw ENmbEngine::Fmt(kErrNoSuitableIndex, {spec});
  return k;
}

std::vector<TNmbSortLevel> TNmbCursor::ParseSortOrder(const std::string& sortOrder) {
  std::vector<TNmbSortLevel> levels;
  size_t start = 0;
  // Levels are separated by commas, trimmed of spaces and tabs, and may begin with "-"
  // (descending) or "+". Braces are removed when more than a lone "{}" stands inside them: "-{Last
  // Name}" sorts Last Name descending. An unknown column raises kErrNoSuitableIndex.
  while (start <= sortOrder.size()) {
    size_t comma = sortOrder.find(',', start);
    if (comma == std::string::npos) comma = sortOrder.size();
    std::string part = sortOrder.substr(start, comma - start);
    start = comma + 1;
    size_t b = part.find_first_not_of(" \t"), e = part.find_last_not_of(" \t");
    part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
    if (part.empty()) {
      // A whole empty string gives no levels. An empty level anywhere else raises: "a," passes "a"
      // and then fails on the empty tail.
      if (comma == sortOrder.size() && levels.empty()) break;
      throw ENmbEngine::Fmt(nmbErrNotSupported, {"an empty level in the sort order \"" + sortOrder + "\""});
    }
    TNmbSortLevel l;
    if (part[0] == '-' || part[0] == '+') {
      l.Descending = part[0] == '-';
      part = part.substr(1);
    }
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') part = part.substr(1, part.size() - 2);
    int c = FTable.Schema().Columns.Find(part);
    if (c < 0) throw ENmbEngine::Fmt(kErrNoSuitableIndex, {sortOrder});
    l.Column = static_cast<int16_t>(c + 1);
    l.Type = FTable.Schema().Columns.GetColumnDef(c).GetColumnType();
    levels.push_back(l);
  }
  return levels;
}

int32_t TNmbCursor::SetIndex(const std::string& indexName, bool reverse) {
  std::vector<TNmbSortLevel> order;
  // An empty name clears the sorting, which leaves record-number order. A calculated index cannot
  // be used, and `reverse` flips each level.
  if (!indexName.empty()) {
    int k = FTable.FindIndex(indexName);
    TNmbIndexFile* index = k >= 0 ? FTable.OpenIndex(k) : nullptr;
    if (!index || index->Definition().Calculated) return kApiNoIndex;
    for (TNmbSortLevel l : index->Definition().Levels) {
      if (reverse) l.Descending = !l.Descending;
      order.push_back(l);
    }
  }
  // The same order on a clean cursor does nothing. A new order drops the user range and rebuilds
  // the path.
  if (order == FSorting && !FDirtyFlag) return 0;
  FSorting = std::move(order);
  FHasUserRange = false;
  BuildAccessPath();
  return 0;
}

int32_t TNmbCursor::SetSortOrder(const std::string& sortOrder) {
  std::vector<TNmbSortLevel> levels;
  try {
    levels = ParseSortOrder(sortOrder);
    if (!levels.empty()) {
      bool reverse = false;
      // The index is found or made here, so a failure is recorded and returned as kApiBadIndexDef
      // before the cursor's order changes.
      IndexFor(levels, reverse);
    }
  } catch (const ENmbEngine& e) {
    FSession.Services().LastError.SetLastError(e);
    return kApiBadIndexDef;
  }
  if (levels == FSorting && !FDirtyFlag) return 0;
  FSorting = std::move(levels);
  FHasUserRange = false;
  BuildAccessPath();
  return 0;
}

// Only index access can take a range. Each bound holds the texts of the first `count` index levels
// read from its record, and a count of 0 or less means all levels: with an index on (City, Name)
// and fieldCountStart 1, the lower bound holds City only.
int32_t TNmbCursor::SetUserRange(const uint8_t* lower, const uint8_t* upper, int fieldCountEnd, int fieldCountStart) {
  if (FAccessor->AccessType() != tatIndex) return kApiInvalidAccess;
  TNmbIndexFile* index = FTable.OpenIndex(FAccessor->IndexNo());
  if (!index) return kApiInvalidAccess;
  const std::vector<TNmbSortLevel>& levels = index->Definition().Levels;
  auto bound = [&](const uint8_t* rec, int count) {
    TNmbRangeBound b;
    size_t n = count <= 0 ? levels.size() : std::min(levels.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < n; ++i) b.Values.push_back(NmbGetFieldText(FTable, rec, levels[i].Column - 1));
    return b;
  };
  // Bounds in the index's own order, whichever way the cursor walks it.
  TNmbRangeBound lo = bound(lower, fieldCountStart), hi = bound(upper, fieldCountEnd);
  Must(FAccessor->SetRange(FAccessor->IndexNo(), lo, hi));
  // The bounds are kept so that BuildAccessPath can apply them again while index access lasts.
  FUserRangeLower = std::move(lo);
  FUserRangeUpper = std::move(hi);
  FHasUserRange = true;
  FAccessor->First();
  return 0;
}

TNmbBookmarkList TNmbCursor::ViewInOrder() {
  // The view's numbers in the cursor's sort order, or as given when there is no sorting.
  TNmbBookmarkList list = FViewRows;
  if (!FSorting.empty()) SortByOrder(list, FSorting);
  return list;
}

int32_t TNmbCursor::FindKey(const uint8_t* keyRecord, int fieldCount, bool exact) {
  // This needs index access and a key record whose field count lies between 0 and the index's
  // number of levels. It returns 1 when found, 0 when not found, and a read error otherwise.
  Refresh(true);
  if (FAccessor->AccessType() != tatIndex) {
    Services().LastError.SetLastError(kErrNoSuitableIndex,
                                      {"a key search on " + FTable.Name() + ": the cursor walks no index"});
    return kApiNoIndex;
  }
  TNmbIndexFile* index = FTable.OpenIndex(FAccessor->IndexNo());
  if (!index) return kApiNoIndex;
  if (!keyRecord) throw ENmbEngine::Fmt(kErrInvalidParameter, {"KeyRecord (none given)"});
  if (fieldCount < 0 || static_cast<size_t>(fieldCount) > index->Definition().Levels.size())
    throw ENmbEngine::Fmt(kErrInvalidParameter, {"FieldCount " + std::to_string(fieldCount)});
  int32_t r = FAccessor->SeekKey(keyRecord, fieldCount, exact);
  if (r > 0) return 1;
  return r == -nmbErrRecordNotFound ? 0 : kApiReadError;
}

int32_t TNmbCursor::ClearUserRange() {
  // Clearing when no range is set does nothing. Otherwise the cursor stays on its record if it is
  // still valid, else goes to the first record, or before the first.
  if (!FHasUserRange) return 0;
  FHasUserRange = false;
  FUserRangeLower = FUserRangeUpper = TNmbRangeBound();
  FAccessor->ClearRange();
  if (!Restore(FAccessor->RecordNo()) && FAccessor->First() <= 0) FAccessor->ToBoT();
  return 0;
}

}  // namespace nmb
