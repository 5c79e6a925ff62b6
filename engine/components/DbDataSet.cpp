/*
 * Implements the data set base: its open, close and edit state machine, the sliding window of
 * record buffers that moves follow, the field list rebuilt on each open, and the fan-out of events
 * to views. Opening calls the concrete data set's InternalOpen, builds fields from FieldDefs,
 * allocates BufferCount buffers and fills them forward from InternalFirst. Moves shift the window
 * with GetNextRecord and GetPriorRecord, and edits end with Resync refilling it around the cursor.
 * Each change goes through DataEvent, which recalculates calculated fields on a field change,
 * holds changes back while controls are disabled and passes the event to each TDataSource, which
 * hands it to its TDataLinks. The window size is the largest count any link asks for, recomputed
 * whenever sources or links come and go.
 */
#include "DbDataSet.h"

#include <algorithm>
#include <cstring>

#include "NmbDatabase.h"
#include "NmbFormat.h"
#include "NmbText.h"

namespace nmb::components {

// ---- Database binding. ----

TDataSet::~TDataSet() {
  // Subclasses close themselves in their destructors; what is left here is
  // the framework's part, which must not call back into them.
  for (TDataSource* s : data_sources_) s->data_set_ = nullptr;
  // database_ is cleared before UnRegisterClient, so the member never points at a database that
  // has already let this data set go.
  if (database_) {
    TNmbDatabase* db = database_;
    database_ = nullptr;
    db->UnRegisterClient(this);
  }
}

void TDataSet::SetDatabaseName(const std::string& name) {
  // Changing the name while open would leave database_ bound to a database the name no longer
  // selects, so the call raises instead.
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  database_name_ = name;
}

TNmbDatabase* TDataSet::OpenDatabase() {
  TNmbDatabase* db = TNmbDatabase::FindDatabaseFor(*this);
  // Registers again when the found database differs from the bound one, or when the bound one no
  // longer lists this data set, so the data set is listed only once.
  if (database_ != db || std::find(db->DataSets().begin(), db->DataSets().end(), this) == db->DataSets().end()) {
    database_ = db;
    db->RegisterClient(this);
  }
  return db;
}

void TDataSet::ReleaseDatabase() {
  // A second call does nothing once database_ is null.
  if (TNmbDatabase* db = database_) {
    database_ = nullptr;
    db->UnRegisterClient(this);
  }
}

void TDataSet::ConnectionGone(TCustomConnection* c) {
  // Acts when the vanishing connection is this data set's own database, or when no database is
  // bound at all.
  if (database_ == nullptr || static_cast<TCustomConnection*>(database_) == c) {
    database_ = nullptr;
    // No Before/AfterClose events fire here, and errors from InternalClose are dropped, unlike
    // DoClose.
    if (Active()) {
      // The cursor went with the session: the close only lets go of handles.
      ClearBuffers();
      buffers_.clear();
      try {
        InternalClose();
      } catch (...) {
      }
      DestroyDefaultFields();
      state_ = dsInactive;
      DataEvent(deUpdateState);
    }
  }
}

// ---- Open and close. ----

void TDataSet::SetActive(bool v) {
  // Setting the current state again does nothing, so no events fire.
  if (v == Active()) return;
  if (v) {
    FireEvent(BeforeOpen);
    DoOpen();
    FireEvent(AfterOpen);
    FireEvent(AfterScroll);
  } else {
    FireEvent(BeforeClose);
    // A pending edit or insert is cancelled, not posted, before closing; Cancel fires its own
    // events and resyncs.
    if (state_ == dsEdit || state_ == dsInsert) Cancel();
    DoClose();
    FireEvent(AfterClose);
  }
}

void TDataSet::DoOpen() {
  // dsOpening already counts as active, so the concrete data set may call helpers that run
  // CheckActive during InternalOpen and CreateFields.
  state_ = dsOpening;
  try {
    InternalOpen();
    CreateFields();
    // buffer_count_ may already be larger than one, because UpdateBufferCount keeps it current
    // while the data set is closed.
    AllocBuffers(buffer_count_);
    state_ = dsBrowse;
    // The first record, without the scroll events: Open fires them once,
    // after AfterOpen.
    InternalFirst();
    GetNextRecords();
    // After the first fill Bof is always true, and Eof is true only when no record was fetched.
    bof_ = true;
    eof_ = record_count_ == 0;
    active_record_ = 0;
  } catch (...) {
    state_ = dsBrowse;  // so that the close below runs the whole way
    try {
      DoClose();
    } catch (...) {
    }
    // DoClose has left the data set inactive; the original exception goes on to the caller.
    throw;
  }
  DataEvent(deUpdateState);
}

void TDataSet::DoClose() {
  // Each filled buffer is offered to BufferReleased before buffers_ frees the storage.
  ClearBuffers();
  buffers_.clear();
  temp_buffer_.reset();
  // The state is inactive before InternalClose runs, so Active() is already false while the
  // concrete data set closes.
  state_ = dsInactive;
  bof_ = eof_ = true;
  // The fields go after the cursor, so that the concrete data set's close
  // still sees them; default fields are destroyed, calculated ones stay.
  try {
    InternalClose();
  } catch (...) {
    // Even when InternalClose fails, the default fields go and views hear of the state change
    // before the error goes on.
    DestroyDefaultFields();
    DataEvent(deUpdateState);
    throw;
  }
  DestroyDefaultFields();
  DataEvent(deUpdateState);
}

void TDataSet::CreateFields() {
  // Calculated fields added by the application come first in the list
  // only when they were added first; data fields follow the definitions.
  std::vector<std::unique_ptr<TField>> calc;
  // Calculated fields are lifted out so they survive the rebuild with their settings; every other
  // field is replaced from field_defs_, and the kept calculated fields are appended after the data
  // fields.
  for (auto& f : fields_)
    if (f->Calculated()) calc.push_back(std::move(f));
  fields_.clear();
  for (int i = 0; i < field_defs_.Count(); ++i) {
    const TFieldDef& d = field_defs_[i];
    // A definition marked InternalCalcField becomes fkInternalCalc, whose writes SetFieldValue
    // validates but never stores.
    auto f = std::make_unique<TField>(*this, d.Name, d.DataType, d.Size, d.InternalCalcField ? fkInternalCalc : fkData);
    f->field_no_ = d.FieldNo;
    f->Required = d.Required;
    f->ReadOnly = d.ReadOnly;
    f->Precision = d.Precision;
    // Numeric types are right-justified; other types keep TField's default alignment.
    if (d.DataType == ftSmallint || d.DataType == ftInteger || d.DataType == ftWord || d.DataType == ftFloat ||
        d.DataType == ftCurrency || d.DataType == ftBCD || d.DataType == ftAutoInc || d.DataType == ftLargeint ||
        d.DataType == ftByte)
      f->Alignment = taRightJustify;
    fields_.push_back(std::move(f));
  }
  calc_count_ = 0;
  for (auto& f : calc) {
    // calc_slot_ numbers the calculated fields 0 to calc_count_-1 in list order and indexes each
    // buffer's calculated area; two calculated fields A and B get slots 0 and 1.
    f->calc_slot_ = calc_count_++;
    fields_.push_back(std::move(f));
  }
  for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->index_ = static_cast<int>(i);
}

void TDataSet::DestroyDefaultFields() {
  // Removes every field for which Calculated() is false and renumbers the rest, so fields added
  // with AddCalcField carry over to the next open.
  std::erase_if(fields_, [](const std::unique_ptr<TField>& f) { return !f->Calculated(); });
  for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->index_ = static_cast<int>(i);
}

TField& TDataSet::AddCalcField(const std::string& name, TFieldType type, int size) {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
  // Duplicates are tested with NmbSameText, the same comparison FindField and FieldByName use.
  if (FindField(name)) throw EDatabaseError(NmbFormat("Duplicate field name '%s'", {name}));
  fields_.push_back(std::make_unique<TField>(*this, name, type, size, fkCalculated));
  // The new field has no calc_slot_ yet; CreateFields assigns it on the next open.
  fields_.back()->index_ = static_cast<int>(fields_.size()) - 1;
  return *fields_.back();
}

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& f : fields_)
    if (NmbSameText(f->FieldName(), name)) return f.get();
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& name) const {
  if (TField* f = FindField(name)) return *f;
  throw EDatabaseError(NmbFormat("Field '%s' not found", {name}));
}

// ---- The window. ----

void TDataSet::AllocBuffers(int count) {
  const size_t size = static_cast<size_t>(RecordBufferSize());
  buffers_.clear();
  for (int i = 0; i < count; ++i) {
    buffers_.push_back(std::make_unique<uint8_t[]>(size));
    // Each fresh buffer is initialised, so a spare buffer holds a defined empty record.
    InternalInitRecord(buffers_.back().get());
  }
  record_count_ = 0;
  active_record_ = 0;
  // -1 marks the cursor position as unknown, so the next SetCurrentRecord repositions it.
  current_record_ = -1;
}

uint8_t* TDataSet::TempBuffer() {
  // Allocated on first use and kept until DoClose frees it.
  if (!temp_buffer_) {
    temp_buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(RecordBufferSize()));
    InternalInitRecord(temp_buffer_.get());
  }
  return temp_buffer_.get();
}

void TDataSet::UpdateBufferCount() {
  // At least one buffer even with no links; two links asking for 10 and 25 give 25.
  int wanted = 1;
  for (TDataSource* s : data_sources_)
    for (TDataLink* l : s->links_) wanted = std::max(wanted, l->BufferCount());
  if (wanted == buffer_count_) return;
  buffer_count_ = wanted;
  // Only in browse is the window rebuilt at once, with the cursor first put on the active record
  // so Resync refills around it; in other states only buffer_count_ changes.
  if (state_ == dsBrowse) {
    UpdateCursorPos();
    AllocBuffers(buffer_count_);
    Resync();
  }
}

void TDataSet::ClearBuffers() {
  // Only the filled buffers [0, record_count_) are offered to BufferReleased; spares are not.
  for (int i = 0; i < record_count_; ++i) BufferReleased(buffers_[static_cast<size_t>(i)].get());
  record_count_ = 0;
  active_record_ = 0;
  current_record_ = -1;
}

uint8_t* TDataSet::ActiveBuffer() const {
  // With no records an active buffer exists only in insert, where Insert has put the new record
  // into buffers_[0].
  if (record_count_ == 0 && state_ != dsInsert) return nullptr;
  return buffers_.empty() ? nullptr : buffers_[static_cast<size_t>(active_record_)].get();
}

uint8_t* TDataSet::CurrentReadBuffer() const {
  if (state_ == dsCalcFields && calc_buffer_) return calc_buffer_;
  if (state_ == dsFilter && filter_buffer_) return filter_buffer_;
  return ActiveBuffer();
}

void TDataSet::SetCurrentRecord(int index) {
  // InternalSetToRecord runs only when a different buffer becomes current, so repeated calls do
  // not seek again.
  if (current_record_ == index) return;
  InternalSetToRecord(buffers_[static_cast<size_t>(index)].get());
  current_record_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (record_count_ > 0) SetCurrentRecord(active_record_);
}

bool TDataSet::GetNextRecord() {
  // The cursor must sit on the last filled buffer, since gmNext reads the record after it.
  if (record_count_ > 0) SetCurrentRecord(record_count_ - 1);
  const bool full = record_count_ == buffer_count_;
  // A full window reuses its oldest buffer: with buffer_count_ 3 holding A, B, C the order becomes
  // B, C, A, and A's buffer at slot 2 receives the next record D.
  if (full) std::rotate(buffers_.begin(), buffers_.begin() + 1, buffers_.begin() + buffer_count_);
  const int slot = full ? record_count_ - 1 : record_count_;
  uint8_t* buf = buffers_[static_cast<size_t>(slot)].get();
  BufferReleased(buf);
  if (GetRecord(buf, gmNext, true) != grOK) {
    // At the end of data the rotation is undone so the window shows the same records, and the
    // cursor position is marked unknown because GetRecord may have moved it.
    if (full) std::rotate(buffers_.begin(), buffers_.begin() + buffer_count_ - 1, buffers_.begin() + buffer_count_);
    current_record_ = -1;
    return false;
  }
  if (!full) ++record_count_;
  current_record_ = slot;
  return true;
}

bool TDataSet::GetPriorRecord() {
  // The cursor must sit on the first filled buffer, since gmPrior reads the record before it.
  if (record_count_ > 0) SetCurrentRecord(0);
  const bool full = record_count_ == buffer_count_;
  // The last buffer moves to the front and takes the new record.
  std::rotate(buffers_.begin(), buffers_.begin() + buffer_count_ - 1, buffers_.begin() + buffer_count_);
  uint8_t* buf = buffers_[0].get();
  // Only a full window has a record in the moved buffer to release; with buffer_count_ 3 holding
  // A, B and a spare S, the rotation gives S, A, B and S takes the prior record.
  if (full) BufferReleased(buf);
  if (GetRecord(buf, gmPrior, true) != grOK) {
    // On failure the rotation is undone, leaving the window as it was.
    std::rotate(buffers_.begin(), buffers_.begin() + 1, buffers_.begin() + buffer_count_);
    current_record_ = -1;
    return false;
  }
  if (!full) ++record_count_;
  current_record_ = 0;
  return true;
}

void TDataSet::GetNextRecords() {
  while (record_count_ < buffer_count_ && GetNextRecord()) {
  }
}

void TDataSet::Resync() {
  // The window is refilled from the cursor: its current record, else the next, else the prior, so
  // after a delete the window lands on a neighbour.
  ClearBuffers();
  uint8_t* buf = buffers_[0].get();
  if (GetRecord(buf, gmCurrent, false) != grOK && GetRecord(buf, gmNext, false) != grOK &&
      GetRecord(buf, gmPrior, false) != grOK) {
    // None of the three reads found a record, so the data set is treated as empty.
    bof_ = eof_ = true;
    DataEvent(deDataSetChange);
    return;
  }
  record_count_ = 1;
  current_record_ = 0;
  active_record_ = 0;
  GetNextRecords();
  // Records before the cursor are not fetched, so the active record ends at the top of the window.
  bof_ = eof_ = false;
  DataEvent(deDataSetChange);
}

// ---- Moving. ----

void TDataSet::First() {
  // CheckBrowseMode posts or cancels a pending edit before the move.
  CheckBrowseMode();
  FireEvent(BeforeScroll);
  ClearBuffers();
  InternalFirst();
  GetNextRecords();
  bof_ = true;
  eof_ = record_count_ == 0;
  active_record_ = 0;
  DataEvent(deDataSetChange);
  if (state_ == dsBrowse) FireEvent(AfterScroll);
}

void TDataSet::Last() {
  CheckBrowseMode();
  FireEvent(BeforeScroll);
  ClearBuffers();
  InternalLast();
  // Fills backward from after the last record; with buffer_count_ 3 over records 1 to 5 the window
  // holds 3, 4, 5 and the active record is slot 2.
  while (record_count_ < buffer_count_ && GetPriorRecord()) {
  }
  eof_ = true;
  bof_ = record_count_ == 0;
  // std::max keeps the active record at 0 when nothing was fetched.
  active_record_ = std::max(0, record_count_ - 1);
  DataEvent(deDataSetChange);
  FireEvent(AfterScroll);
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  bof_ = eof_ = false;
  // An empty data set fires no scroll events and returns 0.
  if (record_count_ == 0) {
    bof_ = eof_ = true;
    return 0;
  }
  FireEvent(BeforeScroll);
  while (distance > 0) {
    // Inside the window only active_record_ moves; the window shifts at its edge. With A, B, C and
    // B active, MoveBy(2) reaches C, then fetches D into B, C, D with slot 2 active.
    if (active_record_ < record_count_ - 1) {
      ++active_record_;
    } else if (GetNextRecord()) {
      active_record_ = record_count_ - 1;
    } else {
      // The move stops short at the end; MoveBy(5) with two records ahead returns 2 with Eof set.
      eof_ = true;
      break;
    }
    --distance;
    ++moved;
  }
  while (distance < 0) {
    if (active_record_ > 0) {
      --active_record_;
    } else if (GetPriorRecord()) {
      active_record_ = 0;
    } else {
      bof_ = true;
      break;
    }
    ++distance;
    --moved;
  }
  // Nothing moved, for example Next on the last record, so only the flag changes and no events
  // fire.
  if (moved != 0) {
    DataEvent(deDataSetScroll);
    FireEvent(AfterScroll);
  }
  return moved;
}

bool TDataSet::IsEmpty() {
  CheckActive();
  return record_count_ == 0 && state_ != dsInsert;
}

int32_t TDataSet::GetBookmark() {
  uint8_t* buf = ActiveBuffer();
  // 0 means no bookmark: no active buffer, an insert not yet posted, or a buffer whose flag is not
  // bfCurrent.
  if (!buf || state_ == dsInsert || GetBookmarkFlag(buf) != bfCurrent) return 0;
  return GetBookmarkData(buf);
}

void TDataSet::GotoBookmark(int32_t bookmark) {
  // A zero bookmark is ignored without firing any events.
  if (bookmark == 0) return;
  CheckBrowseMode();
  FireEvent(BeforeScroll);
  InternalGotoBookmark(bookmark);
  // Resync places the bookmarked record at the top of the window.
  Resync();
  FireEvent(AfterScroll);
}

int TDataSet::CompareBookmarks(int32_t a, int32_t b) {
  // 0 sorts before every other bookmark and two zeros are equal: (0,5) gives -1, (5,0) gives 1,
  // (3,7) gives -1.
  if (a == 0 || b == 0) return a == b ? 0 : (a == 0 ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The base class always raises; a data set that searches overrides Locate and Lookup.
bool TDataSet::Locate(const std::string&, const std::vector<TVariant>&, TLocateOptions) {
  throw EDatabaseError("Locate is not supported by this dataset");
}

std::vector<TVariant> TDataSet::Lookup(const std::string&, const std::vector<TVariant>&, const std::string&) {
  throw EDatabaseError("Lookup is not supported by this dataset");
}

// ---- Editing. ----

void TDataSet::CheckActive() const {
  // dsOpening passes this check, so open-time helpers work.
  if (state_ == dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckEditing() const {
  // The passing states count as editing, so a concrete data set can write key, calculated, filter
  // and new values through SetFieldValue.
  if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey && state_ != dsCalcFields && state_ != dsFilter &&
      state_ != dsNewValue)
    throw EDatabaseError("Dataset not in edit or insert mode");
}

void TDataSet::SetState(TDataSetState s) {
  // Only a real change sends deUpdateState.
  if (state_ == s) return;
  state_ = s;
  DataEvent(deUpdateState);
}

void TDataSet::RunWithErrorEvent(const TDataSetErrorEvent& handler, const std::function<void()>& op) {
  // Loops so that daRetry runs op again; EAbort passes through untouched, and a handler that
  // leaves action as daFail makes the original exception propagate.
  for (;;) {
    try {
      op();
      return;
    } catch (const EAbort&) {
      throw;
    } catch (const std::exception& e) {
      if (!handler) throw;
      TDataAction action = daFail;
      handler(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckBrowseMode();
  // An empty data set starts an insert instead of an edit.
  if (record_count_ == 0) {
    Insert();
    return;
  }
  if (!can_modify_) throw EDatabaseError("Cannot modify a read-only dataset");
  FireEvent(BeforeEdit);
  UpdateCursorPos();
  RunWithErrorEvent(OnEditError, [&] { InternalEdit(); });
  // Cleared after InternalEdit, so only later field writes mark the record modified.
  modified_ = false;
  SetState(dsEdit);
  DataEvent(deRecordChange);
  FireEvent(AfterEdit);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  if (!can_modify_) throw EDatabaseError("Cannot modify a read-only dataset");
  FireEvent(BeforeInsert);
  FireEvent(BeforeScroll);
  // The new record takes the place of the window; Cancel brings it back.
  UpdateCursorPos();
  // The window is emptied and buffers_[0] reused for the new record; Post or Cancel brings the
  // earlier records back through Resync.
  ClearBuffers();
  uint8_t* buf = buffers_[0].get();
  InternalInitRecord(buf);
  active_record_ = 0;
  try {
    state_ = dsInsert;  // the active buffer exists from here on
    InternalInsert();
  } catch (...) {
    // On failure the state returns to browse and the window is refilled, so views show data again.
    state_ = dsBrowse;
    Resync();
    throw;
  }
  // bfInserted makes GetBookmark return 0 until the record is posted.
  SetBookmarkFlag(buf, bfInserted);
  modified_ = false;
  DataEvent(deUpdateState);
  DataEvent(deDataSetChange);
  // OnNewRecord runs in insert state, so defaults it assigns set modified_ through SetFieldValue.
  if (OnNewRecord) {
    OnNewRecord(*this);
  }
  FireEvent(AfterInsert);
  FireEvent(AfterScroll);
}

void TDataSet::Append() { Insert(); }

void TDataSet::Post() {
  // deUpdateRecord comes first so links write pending input into the record, even when no post
  // follows.
  DataEvent(deUpdateRecord);
  // Outside edit or insert Post does nothing, but a closed data set still raises.
  if (state_ != dsEdit && state_ != dsInsert) {
    CheckActive();
    return;
  }
  DataEvent(deCheckBrowseMode);
  FireEvent(BeforePost);
  // Required fields are checked here as well as at assignment, for the
  // fields never assigned at all.
  for (const auto& f : fields_)
    if (f->Required && !f->ReadOnly && f->Kind() == fkData && f->DataType() != ftAutoInc && f->IsNull())
      throw EDatabaseError(NmbFormat("Field '%s' must have a value", {f->DisplayName()}));
  // A failed required check or InternalPost leaves the state in edit or insert.
  RunWithErrorEvent(OnPostError, [&] { InternalPost(); });
  state_ = dsBrowse;
  modified_ = false;
  DataEvent(deUpdateState);
  Resync();
  FireEvent(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  FireEvent(BeforeCancel);
  // Insert emptied the window, so only a cancelled insert fires AfterScroll once Resync restores
  // it.
  const bool wasInsert = state_ == dsInsert;
  InternalCancel();
  state_ = dsBrowse;
  modified_ = false;
  DataEvent(deUpdateState);
  Resync();
  FireEvent(AfterCancel);
  if (wasInsert) FireEvent(AfterScroll);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting a record not yet posted just cancels the insert.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (record_count_ == 0) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  DataEvent(deCheckBrowseMode);
  FireEvent(BeforeDelete);
  FireEvent(BeforeScroll);
  // The cursor is put on the active record so InternalDelete removes the record being shown.
  UpdateCursorPos();
  RunWithErrorEvent(OnDeleteError, [&] { InternalDelete(); });
  state_ = dsBrowse;
  DataEvent(deUpdateState);
  // The deleted record is gone, so Resync moves the window to the next record, else the prior.
  Resync();
  FireEvent(AfterDelete);
  FireEvent(AfterScroll);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  if (state_ == dsEdit || state_ == dsInsert) {
    // Links write pending input first, so a value typed into a control sets modified_ and leads to
    // Post rather than Cancel.
    DataEvent(deUpdateRecord);
    if (modified_)
      Post();
    else
      Cancel();
  } else if (state_ == dsSetKey) {
    // Leaving set-key mode returns to browse without posting.
    SetState(dsBrowse);
  }
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  FireEvent(BeforeRefresh);
  UpdateCursorPos();
  InternalRefresh();
  Resync();
  FireEvent(AfterRefresh);
}

// ---- Field values. ----

void TDataSet::SetFieldValue(TField& field, const TVariant& v) {
  CheckEditing();
  // A calculated field goes into the calculated area of the buffer being read, without the
  // required, read-only or validation checks.
  if (field.Calculated()) {
    uint8_t* buf = CurrentReadBuffer();
    if (buf) SetCalcValue(buf, field.calc_slot_, v);
  } else {
    // Data fields cannot be written from OnCalcFields.
    if (state_ == dsCalcFields) throw EDatabaseError("Dataset not in edit or insert mode");
    if (v.IsNull() && field.Required)
      throw EDatabaseError(NmbFormat("Field '%s' must have a value", {field.DisplayName()}));
    // Read-only fields still accept key and filter values.
    if (field.ReadOnly && state_ != dsSetKey && state_ != dsFilter)
      throw EDatabaseError(NmbFormat("Field '%s' cannot be modified", {field.DisplayName()}));
    if (field.OnValidate) field.OnValidate(field);
    // Internal calculated fields pass validation but are not stored.
    if (field.Kind() == fkInternalCalc) return;
    uint8_t* buf = CurrentReadBuffer();
    if (!buf) throw EDatabaseError("Dataset not in edit or insert mode");
    WriteFieldValue(field, buf, v);
  }
  // Only edit and insert mark the record modified; key and filter writes do not.
  if (state_ == dsEdit || state_ == dsInsert) modified_ = true;
  DataEvent(deFieldChange, &field);
}

void TDataSet::CalculateFields(uint8_t* buffer) {
  if (calc_count_ == 0 || !OnCalcFields) return;
  const TDataSetState saved = state_;
  // The previous calc buffer and state are restored on both paths, so a call made inside another
  // passing state returns to it.
  uint8_t* savedCalc = calc_buffer_;
  calc_buffer_ = buffer;
  state_ = dsCalcFields;
  try {
    // Every slot is cleared to null first, so a field the handler skips reads null rather than a
    // stale value.
    for (int i = 0; i < calc_count_; ++i) SetCalcValue(buffer, i, TVariant());
    OnCalcFields(*this);
  } catch (...) {
    state_ = saved;
    calc_buffer_ = savedCalc;
    throw;
  }
  state_ = saved;
  calc_buffer_ = savedCalc;
}

bool TDataSet::FilterAccepts(uint8_t* buffer) {
  if (!HasRecordFilter()) return true;
  const TDataSetState saved = state_;
  uint8_t* savedFilter = filter_buffer_;
  filter_buffer_ = buffer;
  state_ = dsFilter;
  // A handler that leaves accept alone keeps the record.
  bool accept = true;
  try {
    OnFilterRecord(*this, accept);
  } catch (...) {
    state_ = saved;
    filter_buffer_ = savedFilter;
    throw;
  }
  state_ = saved;
  filter_buffer_ = savedFilter;
  return accept;
}

// ---- Views. ----

void TDataSet::AddDataSource(TDataSource* ds) {
  data_sources_.push_back(ds);
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* ds) {
  std::erase(data_sources_, ds);
  UpdateBufferCount();
}

void TDataSet::DisableControls() {
  // Only the outermost call records the state; calls must pair with EnableControls.
  if (disable_count_++ == 0) {
    disable_state_ = state_;
    pending_change_ = false;
  }
}

void TDataSet::EnableControls() {
  // An unmatched call is ignored, and only the last outer call notifies views.
  if (disable_count_ == 0 || --disable_count_ > 0) return;
  if (disable_state_ != state_) DataEvent(deUpdateState);
  // A change event goes out if one was held back, or whenever the data set was open both before
  // and after.
  if (pending_change_ || (disable_state_ != dsInactive && state_ != dsInactive)) DataEvent(deDataSetChange);
}

void TDataSet::DataEvent(TDataEvent event, const TField* field) {
  // A change to a data field recomputes the active record's calculated fields, except while
  // computing or filtering.
  if (event == deFieldChange && field && !field->Calculated() && state_ != dsCalcFields && state_ != dsFilter &&
      calc_count_ > 0 && OnCalcFields) {
    if (uint8_t* buf = ActiveBuffer()) CalculateFields(buf);
  }
  // With the controls disabled only state and edit events go out; a change
  // is remembered for EnableControls.
  if (disable_count_ > 0 && event != deUpdateState && event != deCheckBrowseMode && event != deUpdateRecord) {
    pending_change_ = true;
    return;
  }
  // A copy: a handler may add or remove sources.
  std::vector<TDataSource*> sources = data_sources_;
  for (TDataSource* s : sources) s->Notify(event, field);
}

// ---- Data links and sources. ----

TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* s) {
  if (s == source_) return;
  if (source_) {
    std::erase(source_->links_, this);
    // The old data set recomputes its window size without this link's request.
    if (source_->data_set_) source_->data_set_->UpdateBufferCount();
  }
  source_ = s;
  if (source_) {
    source_->links_.push_back(this);
    if (source_->data_set_) source_->data_set_->UpdateBufferCount();
  }
  // ActiveChanged fires only when the link's active status flips, for example when joining a
  // source whose data set is open.
  const bool nowActive = Active();
  if (nowActive != active_) {
    active_ = nowActive;
    ActiveChanged();
  }
}

TDataSet* TDataLink::DataSet() const { return source_ ? source_->data_set_ : nullptr; }

bool TDataLink::Active() const {
  TDataSet* ds = DataSet();
  return ds && ds->Active();
}

void TDataLink::SetBufferCount(int n) {
  // Values below 1 become 1; SetBufferCount(0) asks for one buffer.
  buffer_count_ = std::max(1, n);
  if (TDataSet* ds = DataSet()) ds->UpdateBufferCount();
}

void TDataLink::Notify(TDataEvent event, const TField* field) {
  const bool nowActive = Active();
  if (event == deUpdateState) {
    // A flip of the active status reports ActiveChanged and skips EditingChanged in the same
    // event.
    if (nowActive != active_) {
      active_ = nowActive;
      ActiveChanged();
      return;
    }
    TDataSet* ds = DataSet();
    const bool editing = ds && (ds->State() == dsEdit || ds->State() == dsInsert);
    if (editing != editing_) {
      editing_ = editing;
      EditingChanged();
    }
    return;
  }
  // Other events reach the view only while the link is active.
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      RecordChanged(field);
      break;
    case deDataSetChange:
      DataSetChanged();
      break;
    case deDataSetScroll:
      DataSetScrolled();
      break;
    case deLayoutChange:
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateData();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    default:
      break;
  }
}

TDataSource::~TDataSource() {
  // Iterates a copy because SetDataSource(nullptr) erases the link from links_.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* ds) {
  if (ds == data_set_) return;
  if (data_set_) data_set_->RemoveDataSource(this);
  data_set_ = ds;
  if (data_set_) data_set_->AddDataSource(this);
  // deUpdateState lets links and OnStateChange see the new data set's state.
  Notify(deUpdateState, nullptr);
}

void TDataSource::Notify(TDataEvent event, const TField* field) {
  // A disabled source drops every event, state events included, so last_state_ is not updated
  // until one arrives while enabled.
  if (!Enabled) return;
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->Notify(event, field);
  if (event == deUpdateState) {
    TDataSetState s = data_set_ ? data_set_->State() : dsInactive;
    if (s != last_state_) {
      last_state_ = s;
      if (OnStateChange) OnStateChange(*this);
    }
  }
  // Within this file a field is passed only with deFieldChange; the other data events pass null.
  if ((event == deFieldChange || event == deRecordChange || event == deDataSetChange || event == deDataSetScroll) &&
      OnDataChange)
    OnDataChange(*this, field);
}

}  // namespace nmb::components
