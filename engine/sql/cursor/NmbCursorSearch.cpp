// The cursor's search, bulk operations and blob transfer.
#include <algorithm>

#include "NmbCursor.h"
#include "NmbCursorImpl.h"
#include "NmbLocSess.h"

namespace nmb {

using namespace cursor;

namespace {

bool IsBlobType(int type) { return type == nmbMemo || type == nmbBlob || type == nmbWideMemo; }

// Ends a table lock when it goes out of scope.
class TLockScope {
 public:
  TLockScope(TNmbBaseTable& table, bool write) : table_(table), write_(write) {}
  ~TLockScope() { write_ ? table_.EndWrite() : table_.EndRead(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

 private:
  TNmbBaseTable& table_;
  bool write_;
};

// Runs `work` (which gives a count or a negative code) inside a transaction
// of the session when `wanted` and none runs yet: committed when it
// succeeds, rolled back when it fails or raises, so that a failure leaves
// nothing behind. A transaction already running is joined: its owner
// commits or rolls back. When no transaction can begin (a single-file
// database), nothing is done and the begin failure, recorded, is the result.
// The work's own table locks are released before the transaction ends.
template <class F>
int32_t InTransaction(TNmbCatalog& catalog, TNmbServices& services, bool wanted, F&& work) {
  if (!wanted || services.IsolationLevel != tilNone) return work();
  if (int16_t r = catalog.BeginTransaction(); r < 0) return r;
  int32_t result;
  try {
    result = work();
  } catch (...) {
    catalog.EndTransaction(false);
    throw;
  }
  int16_t end = catalog.EndTransaction(result >= 0);
  return result >= 0 && end < 0 ? end : result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Locate.

int32_t TNmbCursor::Locate(const std::string& condition, int32_t syntax, int32_t mode) {
  std::shared_ptr<TNmbCursorCondition> cond = Compile(condition, syntax, mode);
  // A copy of the cursor's path walks its order; the cursor itself stays
  // where it is until a record is found.
  std::unique_ptr<TNmbAccessor> scan = FAccessor->CreateClone("CursorLocate");
  int32_t r;
  {
    Must(FTable.BeginRead(true));
    TLockScope lock(FTable, false);
    for (r = scan->First(); r > 0; r = scan->Next()) {
      const uint8_t* rec = scan->GetRecord();
      if (!rec) Must(-1);
      if (cond->Matches(rec)) break;
    }
  }
  if (r < 0 && r != -nmbErrRecordNotFound) Must(r);
  if (r <= 0) return 0;
  if ((mode & 15) == kNmbLocateMove) Restore(r);
  return 1;
}

int32_t TNmbCursor::SearchAndReplace(const std::string&, const std::string&, bool, const TNmbCursorProgress&) {
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"search and replace (it runs procedure-language statements)"});
}

// ---------------------------------------------------------------------------
// Deleting the selection.

int32_t TNmbCursor::DeleteMarkedRecords(const TNmbCursorProgress& progress, bool transaction) {
  if ((FTable.Rights() & kNmbRightDelete) == 0 || Catalog().ReadOnly) return kApiNotHere;
  // Rolled back, the deleted records are there again, and so is the
  // selection, which the deletions emptied.
  bool own = transaction && Services().IsolationLevel == tilNone;
  TNmbBookmarkList selection;
  if (own) selection = FUserBookmarks;
  bool ran = false;
  int32_t r = InTransaction(Catalog(), Services(), own, [&] {
    ran = true;
    return DeleteMarks(progress);
  });
  if (!ran) return nmbApiEngineError;  // no transaction could begin
  if (r < 0 && own) FUserBookmarks = std::move(selection);
  return r;
}

int32_t TNmbCursor::DeleteMarks(const TNmbCursorProgress& progress) {
  if (FTable.BeginWrite(true) < 0) return kApiNotNow;
  TLockScope lock(FTable, true);
  int32_t total = CountMarks();
  if (progress) progress(0, total);
  int32_t step = std::max<int32_t>(1, total / 100);
  int32_t done = 0;
  std::vector<uint8_t> rec(static_cast<size_t>(FTable.GetRecordSize()));
  // Every deletion takes its record out of the selection and renumbers the
  // record that moved into the freed number, so the head of the list is
  // always the next one to go.
  while (true) {
    int pos = FUserBookmarks.FindFirst();
    if (pos < 0) break;
    int32_t r = FUserBookmarks[pos];
    if (FTable.ReadRecord(r, rec.data()) < 0) {
      FUserBookmarks.Delete(pos);  // no longer there: nothing to delete
      continue;
    }
    if (FAccessor->RecordNo() == r && FAccessor->State() == esEdit) FAccessor->Cancel();
    uint64_t seen = FDeletionsSeen;
    if (FTable.DeleteRecord(rec.data(), r) < 0) return kApiCannotDelete;
    if (FDeletionsSeen == seen) FUserBookmarks.Delete(pos);  // told nothing: take it out here
    ++done;
    if (progress && done % step == 0 && progress(done, total) == 1) break;
  }
  if (progress) progress(done, total);
  return done;
}

// ---------------------------------------------------------------------------
// Export.

int32_t TNmbCursor::ExportInto(TNmbAccessor& dest, const TNmbCursorProgress& progress, bool transaction, int32_t mode,
                               const std::vector<int>& sourceColumns) {
  return InTransaction(Catalog(), Services(), transaction, [&] { return Export(dest, progress, mode, sourceColumns); });
}

int32_t TNmbCursor::Export(TNmbAccessor& dest, const TNmbCursorProgress& progress, int32_t mode,
                           const std::vector<int>& sourceColumns) {
  std::unique_ptr<TNmbAccessor> src = FAccessor->CreateClone("CursorExport");
  int32_t total = RowCount();
  if (total < 0) total = 0;
  bool canceled = progress && progress(0, total) == 1;
  TNmbBaseTable& target = dest.Relation();
  int16_t rc = target.BeginWrite(true);
  if (rc < 0) return rc;
  rc = FTable.BeginRead(true);
  if (rc < 0) {
    target.EndWrite();
    return rc;
  }
  int32_t copied = 0, result = 0;
  // The records to copy are fixed first, so that copying a table into
  // itself does not copy its own new records again.
  std::vector<int32_t> records;
  int32_t r = src->First();
  for (; r > 0 && mode == 1; r = src->Next()) records.push_back(r);
  for (size_t k = 0; k < records.size() && result >= 0 && !canceled; ++k) {
    src->ToBoT();
    result = src->GotoRecord(records[k]);
    if (result < 0) break;
    result = dest.Append();
    for (int d = 1; result >= 0 && d <= dest.FieldCount() && d <= static_cast<int>(sourceColumns.size()); ++d) {
      int s = sourceColumns[static_cast<size_t>(d - 1)];
      if (s < 1 || s > src->FieldCount()) continue;
      int dtype = dest.GetDataType(d)->ColumnType();
      int stype = src->GetDataType(s)->ColumnType();
      if (dtype == nmbRecordId) continue;  // the table numbers its records itself
      bool isNull = false;
      result = src->IsNull(s, isNull);
      if (result < 0) break;
      if (isNull) {
        result = dest.SetNull(d);
      } else if (dtype == nmbWideString || dtype == nmbWideMemo) {
        std::u16string w;
        result = src->GetAsStringW(s, w);
        if (result >= 0) result = dest.SetAsStringW(d, w);
      } else if (dtype == stype) {
        TNmbDataValue v;
        result = src->GetValue(s, v);
        if (result >= 0) result = dest.SetValue(d, v, src->GetDataType(s));
      } else {
        std::string t;
        result = src->GetAsString(s, t);
        if (result >= 0) result = dest.SetAsStringA(d, t);
      }
    }
    if (result >= 0) result = dest.Post();
    if (result < 0) {
      dest.Cancel();
      break;
    }
    ++copied;
    if (progress && copied % 100 == 0 && progress(copied, total) == 1) canceled = true;
  }
  FTable.EndRead();
  if (target.Flush() < 0 && result >= 0) result = -Services().LastError.Get().Code;
  target.EndWrite();
  if (result >= 0 && r < 0 && r != -nmbErrRecordNotFound) result = r;
  if (result >= 0 && canceled) result = Services().LastError.SetLastError(kErrCanceled, {});
  if (result < 0) return result;
  if (progress) progress(100, 100);
  return copied;
}

// ---------------------------------------------------------------------------
// Blobs.

int32_t TNmbCursor::InitGetBlob(int fieldNo, int32_t maxSize, int16_t& blobType) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  int32_t n = FAccessor->InitGetBlob(fieldNo, maxSize, blobType);
  return n < 0 ? nmbApiEngineError : n;
}

int32_t TNmbCursor::PerformGetBlob(void* buffer, int32_t size) {
  int32_t n = FAccessor->GetBlobChunk(0, size, buffer);
  FAccessor->DoneGetBlob();
  return n < 0 ? nmbApiEngineError : n;
}

int32_t TNmbCursor::GetBlobChunk(int32_t start, int32_t size, void* buffer) {
  int32_t n = FAccessor->GetBlobChunk(start, size, buffer);
  return n < 0 ? nmbApiEngineError : n;
}

int32_t TNmbCursor::InitSetBlob(int fieldNo, int32_t size) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  if (FAccessor->State() == esBrowse) return kApiNotEditing;
  int type = FTable.Schema().Columns.GetColumnDef(fieldNo - 1).GetColumnType();
  if (!IsBlobType(type) || (type == nmbWideMemo && size % 2 != 0)) return kApiUnknownColumn;
  return FAccessor->InitSetBlob(fieldNo, size) < 0 ? nmbApiEngineError : 0;
}

int32_t TNmbCursor::SetBlobChunk(int32_t start, int32_t size, const void* buffer) {
  return FAccessor->SetBlobChunk(start, size, buffer) < 0 ? nmbApiEngineError : 0;
}

int32_t TNmbCursor::SetBlobTyped(int fieldNo, int16_t blobType, const void* buffer, int32_t size) {
  if (fieldNo < 1 || fieldNo > FAccessor->FieldCount()) return kApiUnknownColumn;
  if (FAccessor->State() == esBrowse) return kApiNotEditing;
  if (size < 0 || (size > 0 && !buffer)) {
    Services().LastError.SetLastError(nmbErrValueOutOfRange, {std::to_string(size)});
    return nmbApiEngineError;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> value(bytes, bytes + size);
  return FAccessor->SetBlob(fieldNo, value, blobType) < 0 ? nmbApiEngineError : 0;
}

int32_t TNmbCursor::SetBlob(int fieldNo, const void* buffer, int32_t size) {
  int32_t rc = InitSetBlob(fieldNo, size);
  if (rc < 0) return rc;
  if (size > 0) rc = SetBlobChunk(0, size, buffer);
  FAccessor->DoneSetBlob();
  return rc;
}

}  // namespace nmb
