/*
 * Exposes the cursor operations by integer handle, over one process-wide handle table, and turns
 * every failure into a negative return code. Each operation borrows its cursor through With, which
 * flushes any pending deletion and then runs the call inside Guard. Guard records an engine
 * failure as the session's last error and returns the operation's own failure code. Creation
 * checks the session, relation and table, reserves a slot, builds and opens the cursor, and only
 * then fills the slot. A session hook installed on first creation, and NmbCursorShutdown, both
 * release matching cursors from the table before closing them.
 */
#include "NmbCursorApi.h"

#include "NmbCursorImpl.h"
#include "NmbLocSess.h"
#include "NmbSession.h"
#include "NmbSqlCondition.h"

namespace nmb {

using namespace cursor;

namespace {

// Fail code meaning: give the negated engine code of the failure.
constexpr int32_t kNegatedEngineCode = 1;

// Never destroyed: a session kept in a static object may be deleted at exit
// after every static made later, and deleting it disposes of its cursors.
TNmbHandleTable<TNmbCursor, kNmbMaxCursors>& Cursors() {
  // A function-local static is initialised once, even under concurrent first calls, so every
  // function here shares this one table.
  static auto* table = new TNmbHandleTable<TNmbCursor, kNmbMaxCursors>;
  return *table;
}

// Takes the released cursors by value. ReleaseIf has already dropped the table's lock when it
// returns, so each Close runs with no table lock held and may itself use the table.
void CloseAll(std::vector<std::shared_ptr<TNmbCursor>> cursors) {
  for (auto& c : cursors) c->Close();
}

// The session layer disposes of a session's cursors through this hook
// before its database closes.
void InstallSessionHook() {
  // The once flag lets concurrent first creations assign the hook a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    NmbSessionHooks().DisposeCursors = [](int16_t sessHdl) {
      // The predicate runs under the table's lock. Matching cursors first leave their slots, so no
      // new borrow can find them, and are then closed.
      CloseAll(Cursors().ReleaseIf([&](TNmbCursor& c) { return c.SessionHdl() == sessHdl; }));
    };
  });
}

// Runs `op` and maps any exception to a return code. With `failCode` equal to kNegatedEngineCode,
// an engine failure gives the recorded engine code instead of a fixed code.
template <class F>
int32_t Guard(TNmbServices& services, int32_t failCode, F&& op) {
  try {
    return op();
  } catch (const ENmbEngine& e) {
    // The engine code stored as the last error is also what the negated-code mode returns.
    int16_t code = services.LastError.SetLastError(e);
    if (failCode != kNegatedEngineCode) return failCode;
    // For example, a recorded code of -5 is returned as -5. A code of 0 or above cannot signal
    // failure, so it gives nmbApiEngineError.
    return code < 0 ? int32_t{code} : int32_t{nmbApiEngineError};
  } catch (const std::exception& e) {
    // A non-engine exception keeps its message as the error's parameter and always gives
    // nmbApiException, whatever `failCode` is.
    services.LastError.SetLastError(nmbErrException, {std::string(e.what())});
    return nmbApiException;
  } catch (...) {
    services.LastError.SetLastError(nmbErrException, {std::string("unknown exception")});
    return nmbApiException;
  }
}

// Runs `op` on the cursor of `hdl` inside the boundary's guard.
template <class F>
int32_t With(int32_t hdl, int32_t failCode, F&& op) {
  // The borrow keeps the cursor alive for the whole operation, even if another thread deletes its
  // handle meanwhile.
  auto c = Cursors().Borrow(hdl);
  // An unknown or free handle is answered before the guard, so no last error is recorded for it.
  if (!c) return nmbApiInvalidTableHandle;
  return Guard(c->Services(), failCode, [&]() -> int32_t {
    // The flush runs inside the guard before every operation, so an exception it throws yields
    // that operation's failure code.
    c->FlushPendingDeletion();
    return op(*c);
  });
}

}  // namespace

// Unlike Borrow, takes the table's lock and hands the caller its own shared hold.
std::shared_ptr<TNmbCursor> NmbCursorGet(int32_t hdl) { return Cursors().Get(hdl); }

void NmbCursorShutdown() {
  // The predicate accepts every cursor, so all slots are emptied and then closed outside the lock.
  CloseAll(Cursors().ReleaseIf([](TNmbCursor&) { return true; }));
}

// ---- Life. ----

namespace {

// Shared by both create calls. Returns the new handle, or a negative code from validation,
// reservation or opening.
int32_t CreateCursor(int16_t sessHdl, int32_t rltnHdl, const std::string& tag, const std::vector<int32_t>* viewRows) {
  std::shared_ptr<TNmbSession> hold = TSessionList::Instance().Get(sessHdl);
  if (!hold) return nmbApiInvalidSession;
  // Only an open local session can host cursors. Another session kind, or a closed one, gives
  // kApiBadRelation rather than an invalid-session code.
  auto* session = dynamic_cast<TNmbLocalSession*>(hold.get());
  if (!session || !session->GetIsOpen()) return kApiBadRelation;
  // The relation handle must carry this session's number. A valid handle of another session is
  // rejected here.
  if (!NmbIsRelationHandleInRange(rltnHdl) || NmbRelationSession(rltnHdl) != sessHdl) return kApiBadRelation;
  int16_t idx = NmbRelationIndex(rltnHdl);
  TNmbBaseTable* table = session->Catalog().GetBaseTable(idx);
  if (!table || !table->GetActive()) return kApiBadRelation;
  // Installed before the first cursor is registered, so the session layer can dispose of it.
  InstallSessionHook();
  // Reserving first gives the slot number the cursor is built with. The reserved slot stays empty,
  // so Borrow and Get return null for it until Set.
  int32_t hdl = Cursors().Reserve();
  // -2 from Reserve means every slot is taken. It is reported as nmbApiOutOfMemory.
  if (hdl < 0) return nmbApiOutOfMemory;
  int32_t rc = Guard(session->Services(), nmbApiEngineError, [&]() -> int32_t {
    NmbInstallSqlExpressions();
    auto c = std::make_shared<TNmbCursor>(hdl, hold, *session, idx, tag);
    if (viewRows) c->SetViewRows(*viewRows);
    c->Open();
    // The slot is filled only after Open succeeds, so no other call ever borrows a cursor that
    // failed to open.
    Cursors().Set(hdl, std::move(c));
    return hdl;
  });
  // Guard returns only negative codes on failure, and a handle is always positive. On failure the
  // reserved slot is freed, and the cursor built in the lambda is dropped with it.
  if (rc < 0) Cursors().Release(hdl);
  return rc;
}

}  // namespace

int32_t NmbCursorCreate(int16_t sessHdl, int32_t rltnHdl, const std::string& tag) {
  return CreateCursor(sessHdl, rltnHdl, tag, nullptr);
}

int32_t NmbCursorCreateOnResult(int16_t sessHdl, int32_t rltnHdl, const std::string& tag, int indexNo,
                                const std::vector<int32_t>* viewRows) {
  int32_t hdl = CreateCursor(sessHdl, rltnHdl, tag, viewRows);
  // A failed creation (zero or negative) is passed through unchanged. kNmbNoIndex keeps the cursor
  // in physical order.
  if (hdl <= 0 || indexNo == kNmbNoIndex) return hdl;
  int32_t rc = With(hdl, nmbApiEngineError,
                    [&](TNmbCursor& c) { return c.SetIndex(c.Accessor().Relation().IndexName(indexNo), false); });
  if (rc < 0) {
    // A cursor whose index cannot be set is deleted, and the caller receives SetIndex's failure
    // code rather than the deletion's result.
    NmbCursorDelete(hdl);
    return rc;
  }
  return hdl;
}

int32_t NmbCursorDelete(int32_t hdl) {
  // Releasing first frees the handle at once. Borrows already running keep the cursor alive until
  // they end.
  std::shared_ptr<TNmbCursor> c = Cursors().Release(hdl);
  if (!c) return nmbApiInvalidTableHandle;
  // The slot is already free, so it stays free even when Close throws and this returns
  // nmbApiEngineError.
  return Guard(c->Services(), nmbApiEngineError, [&]() -> int32_t {
    c->Close();
    return 0;
  });
}

int32_t NmbCursorRefresh(int32_t hdl, bool checkNet) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.Refresh(checkNet); });
}
int32_t NmbCursorCanModify(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.CanModify(); });
}
int32_t NmbCursorGetRelationHandle(int32_t hdl) {
  // Succeeds with the cursor's relation handle, a positive value.
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.RltnHdl(); });
}
int32_t NmbCursorSetChangeCallback(int32_t hdl, TNmbCursor::TChangeCallback callback) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) {
    c.SetChangeCallback(std::move(callback));
    return 0;
  });
}

// ---- Moving. ----

int32_t NmbCursorFirst(int32_t hdl) {
  // The second argument of With is only what an engine exception yields. On success, the cursor
  // method's own result, including its negative codes, is returned unchanged.
  return With(hdl, kApiReadError, [&](TNmbCursor& c) { return c.First(); });
}
int32_t NmbCursorLast(int32_t hdl) {
  return With(hdl, kApiReadError, [&](TNmbCursor& c) { return c.Last(); });
}
int32_t NmbCursorMoveBy(int32_t hdl, int32_t delta) {
  return With(hdl, kApiReadError, [&](TNmbCursor& c) { return c.MoveBy(delta); });
}
int32_t NmbCursorNext(int32_t hdl) {
  return With(hdl, kApiReadError, [&](TNmbCursor& c) { return c.Next(); });
}
int32_t NmbCursorRecordNo(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.RecordNo(); });
}
int32_t NmbCursorSetRecordNo(int32_t hdl, int32_t recNo) {
  // A position that cannot be reached through an engine failure gives kApiNoRecord.
  return With(hdl, kApiNoRecord, [&](TNmbCursor& c) { return c.SetRecordNo(recNo); });
}
int32_t NmbCursorGetSequenceNo(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.GetSequenceNo(); });
}
int32_t NmbCursorSetSequenceNo(int32_t hdl, int32_t seqNo) {
  return With(hdl, kApiNoRecord, [&](TNmbCursor& c) { return c.SetSequenceNo(seqNo); });
}
int32_t NmbCursorRowCount(int32_t hdl) {
  return With(hdl, kApiReadError, [&](TNmbCursor& c) { return c.RowCount(); });
}
int32_t NmbCursorIsSequenced(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.IsSequenced(); });
}
int32_t NmbCursorCompareBookmarks(int32_t hdl, const std::string& indexName, int32_t r1, int32_t r2) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.CompareBookmarks(indexName, r1, r2); });
}

// ---- Records. ----

int32_t NmbCursorGetRecord(int32_t hdl, uint8_t* buffer) {
  return With(hdl, kApiReadError, [&](TNmbCursor& c) { return c.GetRecord(buffer); });
}
int32_t NmbCursorSetRecord(int32_t hdl, const uint8_t* buffer) {
  // Writes through the cursor; an engine failure gives kApiCannotWrite.
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) { return c.SetRecord(buffer); });
}
int32_t NmbCursorGetRecordSize(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.GetRecordSize(); });
}
int32_t NmbCursorGetRecordField(int32_t hdl, const uint8_t* buffer, int fieldNo, std::string& text) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetRecordField(buffer, fieldNo, text); });
}
int32_t NmbCursorSetFieldAsString(int32_t hdl, uint8_t* buffer, const std::string& fieldName,
                                  const std::optional<std::string>& text) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.SetFieldAsString(buffer, fieldName, text); });
}
int32_t NmbCursorSetFieldAsStringW(int32_t hdl, uint8_t* buffer, const std::string& fieldName,
                                   const std::optional<std::u16string>& text) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.SetFieldAsStringW(buffer, fieldName, text); });
}

// ---- Editing. ----

int32_t NmbCursorAppend(int32_t hdl) {
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) { return c.Append(); });
}
int32_t NmbCursorAppendDuplicate(int32_t hdl) {
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) { return c.AppendDuplicate(); });
}
int32_t NmbCursorAppendLinked(int32_t hdl, int32_t primaryHdl) {
  // The primary is fetched and held before the guard, so it stays alive through AppendLinked. An
  // unknown primary is only reported after the target cursor's pending deletion has been flushed.
  std::shared_ptr<TNmbCursor> primary = Cursors().Get(primaryHdl);
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) -> int32_t {
    if (!primary) return nmbApiInvalidTableHandle;
    return c.AppendLinked(*primary);
  });
}
int32_t NmbCursorAppendWithIdInfo(int32_t hdl, const std::string& idInfo) {
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) { return c.AppendWithIdInfo(idInfo); });
}
int32_t NmbCursorAppendConfirm(int32_t hdl) {
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) { return c.AppendConfirm(); });
}
int32_t NmbCursorAppendCancel(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.AppendCancel(); });
}
int32_t NmbCursorEdit(int32_t hdl) {
  // An engine failure while entering edit gives kApiNotNow.
  return With(hdl, kApiNotNow, [&](TNmbCursor& c) { return c.Edit(); });
}
int32_t NmbCursorEditConfirm(int32_t hdl) {
  return With(hdl, kApiCannotWrite, [&](TNmbCursor& c) { return c.EditConfirm(); });
}
int32_t NmbCursorEditCancel(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.EditCancel(); });
}
int32_t NmbCursorDeleteRecord(int32_t hdl) {
  // Deletion failures, single or marked, give kApiCannotDelete.
  return With(hdl, kApiCannotDelete, [&](TNmbCursor& c) { return c.DeleteRecord(); });
}
int32_t NmbCursorDeleteMarkedRecords(int32_t hdl, const TNmbCursorProgress& progress, bool transaction) {
  return With(hdl, kApiCannotDelete, [&](TNmbCursor& c) { return c.DeleteMarkedRecords(progress, transaction); });
}

// ---- Fields. ----

int32_t NmbCursorGetCountFields(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.GetCountFields(); });
}
int32_t NmbCursorGetFieldSpec(int32_t hdl, int fieldNo, TNmbFieldSpec& spec) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetFieldSpec(fieldNo, spec); });
}
int32_t NmbCursorGetFieldName(int32_t hdl, int fieldNo, std::string& name) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetFieldName(fieldNo, name); });
}
int32_t NmbCursorGetFieldType(int32_t hdl, int fieldNo, const TNmbDataType*& type, int& position) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetFieldType(fieldNo, type, position); });
}
int32_t NmbCursorGetDataType(int32_t hdl, int fieldNo) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetDataType(fieldNo); });
}
int32_t NmbCursorGetEnumValue(int32_t hdl, int fieldNo, const std::string& text) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetEnumValue(fieldNo, text); });
}
int32_t NmbCursorGetLinkInfo(int32_t hdl, int fieldNo, int32_t recordId, std::string& info) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetLinkInfo(fieldNo, recordId, info); });
}
int32_t NmbCursorFindLinkedRecordId(int32_t hdl, int fieldNo, const std::string& idInfo) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.FindLinkedRecordId(fieldNo, idInfo); });
}
int32_t NmbCursorGetBaseField(int32_t hdl, int fieldNo, int32_t& rltnHdl, int& baseFieldNo) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetBaseField(fieldNo, rltnHdl, baseFieldNo); });
}
int32_t NmbCursorGetPhysicalColumnName(int32_t hdl, int fieldNo, std::string& name) {
  return With(hdl, kApiUnknownColumn, [&](TNmbCursor& c) { return c.GetPhysicalColumnName(fieldNo, name); });
}

// ---- Order and range. ----

int32_t NmbCursorSetIndex(int32_t hdl, const std::string& indexName, bool reverse) {
  // SetIndex alone passes the engine's own negative code through, so callers can tell apart why an
  // index could not be set.
  return With(hdl, kNegatedEngineCode, [&](TNmbCursor& c) { return c.SetIndex(indexName, reverse); });
}
int32_t NmbCursorSetSortOrder(int32_t hdl, const std::string& sortOrder) {
  // A sort order that fails in the engine gives kApiBadIndexDef, as does SortMarks below.
  return With(hdl, kApiBadIndexDef, [&](TNmbCursor& c) { return c.SetSortOrder(sortOrder); });
}
int32_t NmbCursorSetUserRange(int32_t hdl, const uint8_t* lower, const uint8_t* upper, int fieldCountEnd,
                              int fieldCountStart) {
  // Range failures give kApiInvalidAccess.
  return With(hdl, kApiInvalidAccess,
              [&](TNmbCursor& c) { return c.SetUserRange(lower, upper, fieldCountEnd, fieldCountStart); });
}
int32_t NmbCursorClearUserRange(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.ClearUserRange(); });
}
int32_t NmbCursorFindKey(int32_t hdl, const uint8_t* keyRecord, int fieldCount, bool exact) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.FindKey(keyRecord, fieldCount, exact); });
}
int32_t NmbCursorSetLink(int32_t hdl, int32_t parentHdl, int32_t parentRecNo, const std::string& sortBy,
                         const std::string& staticLink) {
  std::shared_ptr<TNmbCursor> parent = Cursors().Get(parentHdl);
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) -> int32_t {
    // Parent handle 0 means no parent and passes null to SetLink. Any other handle that names no
    // cursor gives nmbApiInvalidTableHandle.
    if (!parent && parentHdl != 0) return nmbApiInvalidTableHandle;
    return c.SetLink(parent.get(), parentRecNo, sortBy, staticLink);
  });
}

// ---- Filters and selection. ----

int32_t NmbCursorSetUserSqlFilter(int32_t hdl, const std::string& condition, int32_t syntax, bool user, int32_t mode) {
  // A condition that throws while compiling or running gives kApiBadCondition, as in Locate.
  return With(hdl, kApiBadCondition, [&](TNmbCursor& c) { return c.SetUserSqlFilter(condition, syntax, user, mode); });
}
int32_t NmbCursorActivateFilter(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.ActivateFilter(); });
}
int32_t NmbCursorDeactivateFilter(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.DeactivateFilter(); });
}
int32_t NmbCursorSetWordFilter(int32_t hdl, const std::string& words, const std::string& columns, bool user) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.SetWordFilter(words, columns, user); });
}
int32_t NmbCursorAddMark(int32_t hdl, int32_t recNo) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.AddMark(recNo); });
}
int32_t NmbCursorRemoveMark(int32_t hdl, int32_t recNo) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.RemoveMark(recNo); });
}
int32_t NmbCursorToggleMark(int32_t hdl, int32_t recNo) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.ToggleMark(recNo); });
}
int32_t NmbCursorIsMarked(int32_t hdl, int32_t recNo) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.IsMarked(recNo); });
}
int32_t NmbCursorUnmark(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.Unmark(); });
}
int32_t NmbCursorGetMarks(int32_t hdl, std::vector<int32_t>& marks) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.GetMarks(marks); });
}
int32_t NmbCursorCountMarks(int32_t hdl) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.CountMarks(); });
}
int32_t NmbCursorSortMarks(int32_t hdl, const std::string& sortOrder) {
  return With(hdl, kApiBadIndexDef, [&](TNmbCursor& c) { return c.SortMarks(sortOrder); });
}
int32_t NmbCursorGotoMark(int32_t hdl, int32_t delta, bool restart) {
  // Moving to a mark through an engine failure gives kApiNotNow.
  return With(hdl, kApiNotNow, [&](TNmbCursor& c) { return c.GotoMark(delta, restart); });
}

// ---- Search and bulk. ----

int32_t NmbCursorLocate(int32_t hdl, const std::string& condition, int32_t syntax, int32_t mode) {
  return With(hdl, kApiBadCondition, [&](TNmbCursor& c) { return c.Locate(condition, syntax, mode); });
}
int32_t NmbCursorSearchAndReplace(int32_t hdl, const std::string& condition, const std::string& replacement,
                                  bool transaction, const TNmbCursorProgress& progress) {
  return With(hdl, nmbApiEngineError,
              [&](TNmbCursor& c) { return c.SearchAndReplace(condition, replacement, transaction, progress); });
}
int32_t NmbCursorExportInto(int32_t hdl, int32_t destHdl, const TNmbCursorProgress& progress, bool transaction,
                            int32_t mode, const std::vector<int>& sourceColumns) {
  // The destination is fetched and held outside the guard, as in AppendLinked, so its accessor
  // stays valid through the export.
  std::shared_ptr<TNmbCursor> dest = Cursors().Get(destHdl);
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) -> int32_t {
    if (!dest) return nmbApiInvalidTableHandle;
    // The export writes through the destination's accessor, not through its cursor. Any negative
    // result, of whatever cause, is reported as nmbApiEngineError.
    int32_t rc = c.ExportInto(dest->Accessor(), progress, transaction, mode, sourceColumns);
    // The destination cursor sees the new records on its next refresh.
    return rc < 0 ? nmbApiEngineError : rc;
  });
}

// ---- Blobs. ----

int32_t NmbCursorInitGetBlob(int32_t hdl, int fieldNo, int32_t maxSize, int16_t& blobType) {
  // blobType is filled by the cursor method; the return value is whatever InitGetBlob gives.
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.InitGetBlob(fieldNo, maxSize, blobType); });
}
int32_t NmbCursorPerformGetBlob(int32_t hdl, void* buffer, int32_t size) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.PerformGetBlob(buffer, size); });
}
int32_t NmbCursorGetBlobChunk(int32_t hdl, int32_t start, int32_t size, void* buffer) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.GetBlobChunk(start, size, buffer); });
}
int32_t NmbCursorInitSetBlob(int32_t hdl, int fieldNo, int32_t size) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.InitSetBlob(fieldNo, size); });
}
int32_t NmbCursorSetBlobChunk(int32_t hdl, int32_t start, int32_t size, const void* buffer) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.SetBlobChunk(start, size, buffer); });
}
int32_t NmbCursorSetBlob(int32_t hdl, int fieldNo, const void* buffer, int32_t size) {
  // Only engine exceptions become nmbApiEngineError here. Other negative results, such as those
  // for the cursor's state, come from the cursor method unchanged.
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.SetBlob(fieldNo, buffer, size); });
}
int32_t NmbCursorSetBlobTyped(int32_t hdl, int fieldNo, int16_t blobType, const void* buffer, int32_t size) {
  return With(hdl, nmbApiEngineError, [&](TNmbCursor& c) { return c.SetBlobTyped(fieldNo, blobType, buffer, size); });
}

}  // namespace nmb
