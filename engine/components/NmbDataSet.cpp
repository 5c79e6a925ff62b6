/*
 * Binds a NimbraDB engine cursor to the generic data set. Each record buffer holds the engine's
 * record bytes, padded to 8, followed by a tail. The tail holds an index into a pooled table of
 * extras (cached blob values and calculated field values) and a record info block with the
 * bookmark flag, record number and sequence number. Field reads and writes use per-field layouts
 * gathered at open, and blob access goes through TNmbBlobStream over a cached slot; changes reach
 * the engine only in WriteBuffer during post. Filters, Locate and selections are sent to the
 * cursor as condition texts. oot_ records whether the cursor is before the first or after the last
 * record, and GetRecord uses it to choose where to move.
 */
#include "NmbDataSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DbError.h"
#include "NmbCursorApi.h"
#include "NmbDatabase.h"
#include "NmbFormat.h"
#include "NmbRelationApi.h"
#include "NmbText.h"
#include "NmbTypeDates.h"
#include "NmbTypeErrors.h"
#include "NmbTypes.h"

namespace nmb::components {

namespace {

// Cursor result meaning there is no record in the asked direction. GetRecord turns it into BOF or
// EOF instead of raising, while any other negative result is treated as an error.
constexpr int32_t kNoRecord = -11;
constexpr size_t kInfoSize = 16;
// The tail after the rounded record holds 4 bytes for the extras index at tail_, 4 for the
// relation cache index at tail_+4, then the 16-byte record info at tail_+8.
constexpr size_t kTailSize = 4 + 4 + kInfoSize;  // extras index, relation cache index, info
// Number of entries the extras pool grows by when no free entry is left.
constexpr int kExtrasStep = 100;

// Blob types keep only a 4-byte reference in the record bytes; their values live in the extras
// slots.
bool IsBlobType(TNmbDataType t) { return t == dtMemo || t == dtBlob || t == dtWideMemo; }

// Runs an engine value operation and turns its failure into a database error.
template <class F>
void Converting(const TField& field, F&& op) {
  // A database error passes through unchanged, so its text is not wrapped twice. Any other
  // standard exception becomes one prefixed with the field's display name, as in "Field 'Price':
  // ...".
  try {
    op();
  } catch (const EDatabaseError&) {
    throw;
  } catch (const std::exception& e) {
    throw EDatabaseError(NmbFormat("Field '%s': %s", {field.DisplayName(), std::string(e.what())}));
  }
}

}  // namespace

// ---- Type tables. ----

TFieldType NmbFieldTypeOf(TNmbDataType t) {
  // Enumeration, link, relation and wide string columns all surface as wide string fields,
  // matching GetFieldValue, which returns their values as text; unlisted types become ftUnknown.
  switch (t) {
    case dtString:
      return ftString;
    case dtInteger:
      return ftInteger;
    case dtSmallInt:
      return ftSmallint;
    case dtFloat:
      return ftFloat;
    case dtByte:
      return ftByte;
    case dtBoolean:
      return ftBoolean;
    case dtDate:
      return ftDate;
    case dtMemo:
      return ftMemo;
    case dtEnum:
    case dtLink:
    case dtRelation:
    case dtWideString:
      return ftWideString;
    case dtAutoInc:
      return ftAutoInc;
    case dtBlob:
      return ftBlob;
    case dtTime:
      return ftTime;
    case dtDateTime:
      return ftDateTime;
    case dtWideMemo:
      return ftWideMemo;
    case dtLargeInt:
      return ftLargeint;
    case dtGuid:
      return ftGuid;
    default:
      return ftUnknown;
  }
}

// ---- Blob stream. ----

TNmbBlobStream::TNmbBlobStream(TNmbDataSet& ds, TField& field, TBlobStreamMode mode, std::string* value, size_t start)
    : ds_(ds), field_(field), mode_(mode), value_(value), start_(start) {}

// Only a stream that actually wrote reports back, and the data set then marks itself modified and
// raises a field change event.
TNmbBlobStream::~TNmbBlobStream() {
  if (!written_) return;
  try {
    ds_.BlobStreamWritten(field_);
  } catch (...) {
    // A destructor cannot raise; the value is cached and marked already.
  }
}

// Copies at most the bytes left after the header offset start_ plus the position; a negative count
// reads nothing and reading at or past the end returns 0. Example: a 10-byte value with start_ 2,
// pos_ 6 and count 5 has 2 bytes available and returns 2.
int64_t TNmbBlobStream::Read(void* buffer, int64_t count) {
  const size_t avail = value_->size() - std::min(value_->size(), start_ + pos_);
  const size_t n = std::min<size_t>(avail, static_cast<size_t>(std::max<int64_t>(0, count)));
  std::memcpy(buffer, value_->data() + start_ + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

int64_t TNmbBlobStream::Write(const void* buffer, int64_t count) {
  if (mode_ == bmRead) throw EDatabaseError("Cannot write to a read-only blob stream");
  const size_t n = static_cast<size_t>(std::max<int64_t>(0, count));
  // The cached string grows as needed, so a write after seeking past the end leaves zero bytes in
  // the gap; written_ makes the destructor report the change.
  if (value_->size() < start_ + pos_ + n) value_->resize(start_ + pos_ + n);
  std::memcpy(value_->data() + start_ + pos_, buffer, n);
  pos_ += n;
  written_ = true;
  return static_cast<int64_t>(n);
}

// Positions are relative to start_, so offset 0 from the beginning is the first content byte after
// any blob header. A result below zero is clamped to 0, and positions past the end are kept.
int64_t TNmbBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? static_cast<int64_t>(pos_) : Size();
  pos_ = static_cast<size_t>(std::max<int64_t>(0, base + offset));
  return static_cast<int64_t>(pos_);
}

// The size counts content only, never the 2- or 4-plus-name-byte header before start_.
int64_t TNmbBlobStream::Size() const {
  return static_cast<int64_t>(value_->size() > start_ ? value_->size() - start_ : 0);
}

// Returns all content after the header, whatever the current position.
std::string TNmbBlobStream::ReadAll() { return value_->size() > start_ ? value_->substr(start_) : std::string(); }

// ---- Data set. ----

TNmbDataSet::~TNmbDataSet() {
  // Subclasses close first; this catches a data set closed by nobody.
  try {
    // Close runs InternalClose, which deletes the cursor and releases the database.
    Close();
  } catch (...) {
    // A destructor cannot raise; the session frees what is left.
  }
}

// Session handle 0 stands for no attached database; error reports still pass it on.
int16_t TNmbDataSet::SessionHandle() const { return Database() ? Database()->Handle() : int16_t{0}; }

// Any negative engine result raises with the context text and this session's error. A non-negative
// result is returned unchanged so callers can use it as a count, size or record number.
int32_t TNmbDataSet::Check(int32_t result, const std::string& context) const {
  if (result < 0) NmbRaiseError(context, SessionHandle(), static_cast<int16_t>(result));
  return result;
}

std::string NmbEngineVersionText() {
  const int v = kNmbEngineVersion;
  // Takes thousands, hundreds and units of the number: 5203 gives "5.2.3".
  return std::to_string(v / 1000) + "." + std::to_string(v % 1000 / 100) + "." + std::to_string(v % 10);
}

std::string TNmbDataSet::Version() const { return "6.1.15/" + NmbEngineVersionText(); }

// A cursor that already exists is kept; otherwise one is created. oot_ starts at BOT so the first
// gmNext fetch goes to the first record.
void TNmbDataSet::InternalOpen() {
  OpenDatabase();
  if (cursor_ <= 0) cursor_ = CreateCursor();
  oot_ = ootBOT;
  try {
    SetCanModify(NmbCursorCanModify(cursor_) > 0);
    ReadFieldDefs();
    rec_size_ = Check(NmbCursorGetRecordSize(cursor_), "Opening NimbraDB query");
    // The tail starts at the record size rounded up to 8: a 53-byte record gives tail_ 56 and,
    // with the 24 tail bytes, an 80-byte buffer.
    tail_ = (static_cast<size_t>(rec_size_) + 7) / 8 * 8;
    // The filtered count is unknown after opening, and the filter is resent so the engine's filter
    // matches the current Filter settings.
    filtered_count_ = -1;
    filter_up_to_date_ = false;
    ApplyFilter();
  } catch (...) {
    // On any failure the cursor is deleted and cursor_ zeroed, so the next open creates a fresh
    // one.
    NmbCursorDelete(cursor_);
    cursor_ = 0;
    throw;
  }
}

// Rebuilds three parallel lists indexed by field number minus one: engine definitions, FieldDefs
// entries and layouts. Field numbers run from 1 to the engine's count.
void TNmbDataSet::ReadFieldDefs() {
  nmb_defs_.clear();
  FieldDefs().Clear();
  layouts_.clear();
  const int count = Check(NmbCursorGetCountFields(cursor_), "Reading Data");
  nmb_defs_.reserve(static_cast<size_t>(count));
  layouts_.reserve(static_cast<size_t>(count));
  FieldDefs().Reserve(count);
  for (int n = 1; n <= count; ++n) {
    TNmbFieldSpec s;
    Check(NmbCursorGetFieldSpec(cursor_, n, s), "Reading Data");
    TNmbFieldDef d;
    d.DataTypeNmb = NmbColumnTypeToFieldDataType(s.FldType);
    // Texts from the engine are cut to fixed limits: 40 for names, 2000 for a string's
    // specification and 255 for the range or formula.
    if (s.Name.size() > 40) s.Name.resize(40);
    d.Name = std::move(s.Name);
    d.FieldNo = n;
    d.Flags = s.Options;
    const bool calculated = (s.Options & 1) != 0;
    // Options bit 1 marks a calculated column. An auto-increment field is required only when bit
    // 64 is set; any other field is required unless bit 32 is set.
    d.Required = d.DataTypeNmb == dtAutoInc ? (s.Options & 64) != 0 : (s.Options & 32) == 0;
    // Param is a size for string fields and a precision for float and time fields, while
    // enumeration, link, relation and GUID fields get fixed text sizes.
    switch (d.DataTypeNmb) {
      case dtString:
      case dtWideString:
        d.Size = s.Param;
        if (s.SelectOrLink.size() > 2000) s.SelectOrLink.resize(2000);
        d.Specification = std::move(s.SelectOrLink);
        break;
      case dtFloat:
        d.Precision = s.Param;
        break;
      case dtEnum:
        d.Specification = s.SelectOrLink;
        d.Size = 40;
        break;
      case dtLink:
        d.Size = 255;
        d.Specification = s.SelectOrLink;
        break;
      case dtRelation:
        d.Size = 8192;
        d.Specification = s.SelectOrLink;
        break;
      case dtGuid:
        d.Size = 38;
        break;
      case dtTime:
        d.Precision = s.Param;
        break;
      default:
        break;
    }
    if (s.RangeOrFormula.size() > 255) s.RangeOrFormula.resize(255);
    d.CalcExpression = std::move(s.RangeOrFormula);
    TLayout layout;
    // The engine supplies the value type object and the field's byte offset inside the record
    // buffer; every later read and write of the field goes through these two.
    Check(NmbCursorGetFieldType(cursor_, n, layout.Type, layout.Position), "Reading Data");
    layout.DataType = d.DataTypeNmb;
    // For a time field, the precision reported by its type object replaces Param when the type is
    // a date-time type.
    if (d.DataTypeNmb == dtTime) {
      if (auto* t = dynamic_cast<const TNmbDateTimeType*>(layout.Type)) d.Precision = t->Precision();
    }
    layout.Precision = d.Precision;
    TFieldDef& fd = FieldDefs().Add(d.Name, NmbFieldTypeOf(d.DataTypeNmb), d.Size, d.Required);
    fd.FieldNo = n;
    // A float's precision stays in the engine definition and layout but is not passed to the
    // generic field definition.
    fd.Precision = d.DataTypeNmb == dtFloat ? 0 : d.Precision;
    fd.InternalCalcField = calculated;
    // Calculated and auto-increment fields are read-only to the application.
    fd.ReadOnly = calculated || d.DataTypeNmb == dtAutoInc;
    nmb_defs_.push_back(std::move(d));
    layouts_.push_back(layout);
  }
}

void TNmbDataSet::InternalClose() {
  // Every extras entry is reset before the pool is emptied, dropping all cached blobs and
  // calculated values.
  for (auto& e : extras_) e = TExtras();
  free_extras_.clear();
  extras_.clear();
  if (cursor_ > 0) {
    int32_t c = cursor_;
    // cursor_ is zeroed before the delete call, so the handle is not used again even if deleting
    // raises.
    cursor_ = 0;
    NmbCursorDelete(c);
  }
  AfterCursorClosed();
  // Unregistering may free an automatic database component.
  ReleaseDatabase();
}

// The buffer is the rounded record plus the 24-byte tail.
int TNmbDataSet::RecordBufferSize() const { return static_cast<int>(tail_ + kTailSize); }

// The info block is copied in and out with memcpy rather than cast, so the buffer needs no
// particular alignment.
TNmbDataSet::TRecInfo TNmbDataSet::Info(const uint8_t* buffer) const {
  TRecInfo info;
  std::memcpy(&info, buffer + tail_ + 8, sizeof info);
  return info;
}
void TNmbDataSet::SetInfo(uint8_t* buffer, const TRecInfo& info) const {
  std::memcpy(buffer + tail_ + 8, &info, sizeof info);
}
int32_t TNmbDataSet::ExtrasIndex(const uint8_t* buffer) const {
  int32_t idx;
  std::memcpy(&idx, buffer + tail_, 4);
  return idx;
}
void TNmbDataSet::SetExtrasIndex(uint8_t* buffer, int32_t idx) const { std::memcpy(buffer + tail_, &idx, 4); }

// Called by a blob stream that wrote; the change lives in the extras slot until post.
void TNmbDataSet::BlobStreamWritten(TField& field) {
  SetModified(true);
  DataEvent(deFieldChange, &field);
}

void TNmbDataSet::InternalInitRecord(uint8_t* buffer) {
  // The old extras entry is released only when the stored index falls inside the pool, so bytes
  // that are not a valid index never free an entry.
  if (tail_ > 0 && ExtrasIndex(buffer) >= 0 && ExtrasIndex(buffer) < static_cast<int32_t>(extras_.size()))
    DropExtras(buffer);
  // After the buffer is zeroed, both tail indexes are set to -1, meaning none, and the info holds
  // record number -1.
  std::memset(buffer, 0, static_cast<size_t>(RecordBufferSize()));
  SetExtrasIndex(buffer, -1);
  const int32_t none = -1;
  std::memcpy(buffer + tail_ + 4, &none, 4);
  SetInfo(buffer, TRecInfo{-1, bfCurrent, -1, 0});
}

// Returns the buffer's extras entry, taking one from the free list on first use and sizing its
// blob slots by field count and its values by calculated field count. An empty free list makes the
// pool grow by kExtrasStep, with the new indexes pushed highest first. From an empty pool the
// first buffer therefore gets 0 and the next gets 1.
TNmbDataSet::TExtras& TNmbDataSet::Extras(uint8_t* buffer) {
  int32_t idx = ExtrasIndex(buffer);
  if (idx < 0) {
    if (free_extras_.empty()) {
      const size_t old = extras_.size();
      extras_.resize(old + kExtrasStep);
      for (size_t i = extras_.size(); i-- > old;) free_extras_.push_back(static_cast<int32_t>(i));
    }
    idx = free_extras_.back();
    free_extras_.pop_back();
    SetExtrasIndex(buffer, idx);
    TExtras& e = extras_[static_cast<size_t>(idx)];
    e.InUse = true;
    e.Blobs.assign(static_cast<size_t>(FieldCount()), TBlobSlot());
    e.CalcValues.assign(static_cast<size_t>(CalcFieldCount()), TVariant());
  }
  return extras_[static_cast<size_t>(idx)];
}

// Resets the entry and returns its index to the free list; a buffer without an index is left
// alone.
void TNmbDataSet::DropExtras(uint8_t* buffer) {
  const int32_t idx = ExtrasIndex(buffer);
  if (idx < 0) return;
  extras_[static_cast<size_t>(idx)] = TExtras();
  free_extras_.push_back(idx);
  SetExtrasIndex(buffer, -1);
}

void TNmbDataSet::BufferReleased(uint8_t* buffer) {
  // tail_ is zero until the data set has opened, and then there is no index position to read.
  if (tail_ > 0) DropExtras(buffer);
}

// gmNext from BOT starts at the first record and gmPrior from EOT at the last; otherwise the
// cursor moves one step. Running off an end sets oot_, so the next fetch in the other direction
// restarts from that end. A record the handler filter rejects is skipped by fetching again in the
// same direction, except for gmCurrent, where it is an error.
TGetResult TNmbDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  for (;;) {
    int32_t rc;
    switch (mode) {
      case gmCurrent:
        rc = NmbCursorMoveBy(cursor_, 0);
        // With no current record, gmCurrent reports the end the cursor last passed.
        if (rc == kNoRecord) return oot_ == ootBOT ? grBOF : grEOF;
        break;
      case gmNext:
        rc = oot_ == ootBOT ? NmbCursorFirst(cursor_) : NmbCursorMoveBy(cursor_, 1);
        if (rc == kNoRecord) {
          oot_ = ootEOT;
          return grEOF;
        }
        break;
      default:
        rc = oot_ == ootEOT ? NmbCursorLast(cursor_) : NmbCursorMoveBy(cursor_, -1);
        if (rc == kNoRecord) {
          oot_ = ootBOT;
          return grBOF;
        }
        break;
    }
    // Any other failure leaves the buffer cleared, and it raises only when doCheck is set.
    if (rc < 0) {
      InternalInitRecord(buffer);
      if (doCheck) Check(rc, "Fetching record");
      return grError;
    }
    oot_ = ootNone;
    // The previous record's cached blobs and calculated values are dropped, so they are not shown
    // for the new one.
    DropExtras(buffer);
    const int32_t recNo = Check(NmbCursorGetRecord(cursor_, buffer), "Fetching records");
    // Record number 0 marks a record not yet stored, which is flagged as inserted.
    SetInfo(buffer, TRecInfo{0, static_cast<uint8_t>(recNo != 0 ? bfCurrent : bfInserted), recNo, 0});
    if (HasRecordFilter() && !FilterAccepts(buffer)) {
      if (mode == gmCurrent) return grError;
      continue;  // fetch again in the same direction
    }
    CalculateFields(buffer);
    return grOK;
  }
}

void TNmbDataSet::InternalSetToRecord(uint8_t* buffer) {
  const int32_t recNo = Info(buffer).RecordNo;
  // Buffers without a stored record number, such as a new record, leave the cursor where it is.
  if (recNo > 0 && NmbCursorRecordNo(cursor_) != recNo)
    Check(NmbCursorSetRecordNo(cursor_, recNo), "Going to bookmark");
  if (recNo > 0) oot_ = ootNone;
}

void TNmbDataSet::InternalGotoBookmark(int32_t bookmark) {
  const int32_t rc = NmbCursorSetRecordNo(cursor_, bookmark);
  Check(rc, "Going to bookmark");
  // The engine returns the record it reached; any other number means the bookmark no longer names
  // a record.
  if (rc != bookmark) throw EDatabaseError(NmbFormat("Record %d not found", {bookmark}));
  oot_ = ootNone;
}

int32_t TNmbDataSet::GetBookmarkData(const uint8_t* buffer) const { return Info(buffer).RecordNo; }

TBookmarkFlag TNmbDataSet::GetBookmarkFlag(const uint8_t* buffer) const {
  return static_cast<TBookmarkFlag>(Info(buffer).Flag);
}

void TNmbDataSet::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
  TRecInfo info = Info(buffer);
  info.Flag = static_cast<uint8_t>(flag);
  SetInfo(buffer, info);
}

int TNmbDataSet::CompareBookmarks(int32_t a, int32_t b) {
  // A zero bookmark goes to the generic comparison. The engine's 0, 1 and other answers are mapped
  // to -1, 0 and 1.
  if (a == 0 || b == 0) return TDataSet::CompareBookmarks(a, b);
  const int32_t r = Check(NmbCursorCompareBookmarks(cursor_, "", a, b), "Comparing bookmarks");
  return r == 0 ? -1 : (r == 1 ? 0 : 1);
}

bool TNmbDataSet::BookmarkValid(int32_t bookmark) {
  // A bookmark counts as valid when the cursor is open and the number lies from 1 up to the
  // relation's record count.
  if (cursor_ <= 0 || bookmark < 1) return false;
  // The relation's record count bounds the valid record numbers.
  const int32_t rltn = NmbCursorGetRelationHandle(cursor_);
  return rltn > 0 && bookmark <= NmbRltnRecordCount(rltn);
}

// ---- Field values. ----

TVariant TNmbDataSet::GetFieldValue(const TField& field) {
  // Without a current buffer the value reads as null. Calculated fields come from the buffer's
  // extras, and stored ones through the layout of their field number.
  uint8_t* buf = CurrentReadBuffer();
  if (!buf) return TVariant();
  if (field.Calculated()) return GetCalcValue(buf, field.CalcSlot());
  const TLayout& l = layouts_[static_cast<size_t>(field.FieldNo() - 1)];
  if (IsBlobType(l.DataType)) {
    int32_t ref;
    // A zero reference with no pending change in the slot reads as null, while an edited slot is
    // read even for a new record.
    std::memcpy(&ref, buf + l.Position, 4);
    TExtras* ex = ExtrasIndex(buf) >= 0 ? &extras_[static_cast<size_t>(ExtrasIndex(buf))] : nullptr;
    const bool modified = ex && ex->Blobs[static_cast<size_t>(field.Index())].Modified;
    if (ref == 0 && !modified) return TVariant();
    // The read stream skips the blob header, so a byte array returns content only. A wide memo's
    // bytes become UTF-16 code units, and an odd last byte is dropped.
    auto stream = CreateBlobStream(const_cast<TField&>(field), bmRead);
    std::string data = stream->ReadAll();
    if (l.DataType == dtBlob) return TVariant::Bytes(std::move(data));
    if (l.DataType == dtWideMemo) {
      std::u16string w(data.size() / 2, u'\0');
      std::memcpy(w.data(), data.data(), w.size() * 2);
      return TVariant(std::move(w));
    }
    return TVariant(std::move(data));
  }
  TNmbDataValue v;
  l.Type->SetReference(v, buf + l.Position);
  if (l.Type->IsNull(v)) return TVariant();
  try {
    switch (l.DataType) {
      case dtString:
        return TVariant(l.Type->GetAnsiString(v));
      case dtWideString:
        return TVariant(l.Type->GetWideString(v));
      case dtInteger:
      case dtAutoInc:
        return TVariant::Integer(varInteger, l.Type->GetInteger(v));
      case dtSmallInt:
        return TVariant::Integer(varSmallint, l.Type->GetInteger(v));
      case dtByte:
        return TVariant::Integer(varByte, l.Type->GetInteger(v));
      case dtBoolean:
        return TVariant(l.Type->GetInteger(v) != 0);
      case dtFloat:
        return TVariant(l.Type->GetDouble(v));
      case dtLargeInt:
        return TVariant(l.Type->GetInteger(v));
      case dtDate: {
        const int32_t packed = l.Type->GetDate(v);
        // A packed date of zero or less, as in a zeroed record, reads as null.
        if (packed <= 0) return TVariant();
        return TVariant::Date(NmbTimeStampToDateTime({packed, 0}));
      }
      case dtTime:
        // The engine time counts ten thousand units per millisecond; dividing by 10000 gives
        // milliseconds, and dividing by the milliseconds in a day gives the fraction. For example,
        // 45,296,000 ms is 12:34:56, about 0.5243.
        return TVariant::Date(static_cast<double>(l.Type->GetTime(v) / 10000) / 86400000.0);
      case dtDateTime: {
        TNmbTimeStamp ts = l.Type->GetTimeStamp(v);
        if (ts.Date <= 0) return TVariant();
        return TVariant::Date(NmbTimeStampToDateTime(ts));
      }
      default:
        // Enumerations, GUIDs, links and relations as their text.
        return TVariant(Utf8ToUtf16(l.Type->ConvertToString(v)));
    }
  } catch (const std::exception& e) {
    // Engine conversion failures surface as database errors carrying the engine's message.
    throw EDatabaseError(NmbFormat("Reading Data: %s", {std::string(e.what())}));
  }
}

std::string TNmbDataSet::GetFieldText(const TField& field) {
  // Strings and integers, most of what is read as text, straight from the
  // record buffer; the same text GetFieldValue(field).AsString() gives.
  uint8_t* buf = CurrentReadBuffer();
  // Only stored string and integer fields take the fast path; every other field builds the full
  // variant.
  if (buf && !field.Calculated() && field.FieldNo() >= 1) {
    const TLayout& l = layouts_[static_cast<size_t>(field.FieldNo() - 1)];
    const bool text = l.DataType == dtString;
    if (text || l.DataType == dtInteger || l.DataType == dtAutoInc || l.DataType == dtSmallInt ||
        l.DataType == dtLargeInt) {
      TNmbDataValue v;
      l.Type->SetReference(v, buf + l.Position);
      if (l.Type->IsNull(v)) return std::string();
      try {
        return text ? l.Type->GetAnsiString(v) : std::to_string(l.Type->GetInteger(v));
      } catch (const std::exception& e) {
        throw EDatabaseError(NmbFormat("Reading Data: %s", {std::string(e.what())}));
      }
    }
  }
  return GetFieldValue(field).AsString();
}

bool TNmbDataSet::IsFieldNull(const TField& field) {
  uint8_t* buf = CurrentReadBuffer();
  if (!buf) return true;
  // Calculated fields and fields without a field number have no layout and are judged by their
  // value.
  if (field.Calculated() || field.FieldNo() < 1) return GetFieldValue(field).IsNull();
  const TLayout& l = layouts_[static_cast<size_t>(field.FieldNo() - 1)];
  // Blobs and the types whose null needs their stored value looked at go
  // the long way.
  if (IsBlobType(l.DataType) || l.DataType == dtDate || l.DataType == dtDateTime) return GetFieldValue(field).IsNull();
  // The other types are null exactly when their type object says the record bytes are null.
  TNmbDataValue v;
  l.Type->SetReference(v, buf + l.Position);
  return l.Type->IsNull(v);
}

// Blob values go only to the buffer's extras slot and reach the engine in WriteBuffer. Every other
// type is written into the record bytes through the layout's type object, with failures reported
// under the field's name by Converting.
void TNmbDataSet::WriteFieldValue(TField& field, uint8_t* buffer, const TVariant& value) {
  const TLayout& l = layouts_[static_cast<size_t>(field.FieldNo() - 1)];
  if (IsBlobType(l.DataType)) {
    TBlobSlot& slot = Extras(buffer).Blobs[static_cast<size_t>(field.Index())];
    // A wide memo keeps UTF-16 bytes; every other value its text or bytes.
    std::string data;
    if (l.DataType == dtWideMemo) {
      std::u16string w = value.AsWide();
      data.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    } else {
      data = value.AsString();
    }
    // A plain byte array gets a zero format code in front, the same 2-byte header BlobValue
    // builds, so streams skip it. A null value leaves the slot empty instead.
    if (l.DataType == dtBlob) {
      const uint16_t type = 0;
      data.insert(0, reinterpret_cast<const char*>(&type), 2);
    }
    slot.Value = value.IsNull() ? std::string() : std::move(data);
    slot.Loaded = true;
    slot.Modified = true;
    return;
  }
  TNmbDataValue v;
  l.Type->SetReference(v, buffer + l.Position);
  if (value.IsNull()) {
    Converting(field, [&] { l.Type->SetNull(v); });
    return;
  }
  Converting(field, [&] {
    switch (l.DataType) {
      case dtString:
        l.Type->SetAnsiString(v, value.AsString());
        break;
      case dtWideString:
        l.Type->SetWideString(v, value.AsWide());
        break;
      case dtInteger:
      case dtAutoInc:
      case dtSmallInt:
      case dtByte:
      case dtLargeInt:
        // Text is parsed by the engine type; any other variant is set as an integer.
        if (value.IsText())
          l.Type->ConvertFromString(v, value.AsString());
        else
          l.Type->SetInteger(v, value.AsInt64());
        break;
      case dtBoolean:
        l.Type->SetInteger(v, value.AsBoolean() ? 1 : 0);
        break;
      case dtFloat:
        if (value.IsText())
          l.Type->ConvertFromString(v, value.AsString());
        else
          l.Type->SetDouble(v, value.AsDouble());
        break;
      case dtDate:
        if (value.IsText()) {
          l.Type->ConvertFromString(v, value.AsString());
        } else {
          // The day count is floored, so any time part is dropped; a value the conversion refuses
          // raises "Invalid date".
          auto ts = NmbDateTimeToTimeStamp(std::floor(value.AsDouble()));
          if (!ts) throw EDatabaseError("Invalid date");
          l.Type->SetDate(v, ts->Date);
        }
        break;
      case dtDateTime:
        if (value.IsText()) {
          l.Type->ConvertFromString(v, value.AsString());
        } else {
          auto ts = NmbDateTimeToTimeStamp(value.AsDouble());
          if (!ts) throw EDatabaseError("Invalid date");
          l.Type->SetTimeStamp(v, *ts);
        }
        break;
      case dtTime: {
        int64_t ms;
        if (value.IsText()) {
          auto t = NmbParseTime(value.AsString());
          if (!t) throw EDatabaseError(NmbFormat("'%s' is not a valid time", {value.AsString()}));
          // The parsed time is in the engine's units and is divided to milliseconds like the
          // numeric branch.
          ms = *t / 10000;
        } else {
          const double days = value.AsDouble();
          // Only the fraction of the day counts: 2.75 days gives 64,800,000 ms, that is 18:00.
          ms = std::llround((days - std::floor(days)) * 86400000.0);
        }
        int64_t unit;
        switch (l.Precision) {
          case 2:
            unit = 60000;
            break;
          case 3:
            unit = 1000;
            break;
          case 4:
            unit = 1;
            break;
          default:
            throw EDatabaseError("This precision is not allowed for a NimbraDB time field");
        }
        // Rounds to the precision's unit and wraps at midnight. With unit 1000, 45,296,700 ms
        // becomes 45,297,000, that is 12:34:57, and 86,399,600 rounds to 86,400,000, which wraps
        // to 0.
        ms = (ms + unit / 2) / unit * unit % 86400000;
        l.Type->SetTime(v, ms * 10000);
        break;
      }
      case dtEnum: {
        std::string text = value.AsString();
        // Empty text clears the enumeration. Any other text must be a value the engine knows for
        // this field before it is stored.
        if (text.empty()) {
          l.Type->SetNull(v);
          break;
        }
        if (NmbCursorGetEnumValue(cursor_, field.FieldNo(), text) < 0)
          throw EDatabaseError(NmbFormat("'%s' is not a valid enumeration value for this field", {text}));
        l.Type->ConvertFromString(v, text);
        break;
      }
      case dtGuid: {
        std::string text = value.AsString();
        // Empty text clears the GUID; other text is parsed by the engine type.
        if (text.empty())
          l.Type->SetNull(v);
        else
          l.Type->ConvertFromString(v, text);
        break;
      }
      default:
        // Links, relations and any type not listed cannot be written.
        throw EDatabaseError(
            NmbFormat("Field '%s' cannot be written here (link and relation fields are not "
                      "supported)",
                      {field.DisplayName()}));
    }
  });
}

TVariant TNmbDataSet::GetCalcValue(const uint8_t* buffer, int slot) const {
  // Without an extras entry, or for a slot out of range, the value is null.
  const int32_t idx = ExtrasIndex(buffer);
  if (idx < 0) return TVariant();
  const auto& values = extras_[static_cast<size_t>(idx)].CalcValues;
  return slot >= 0 && slot < static_cast<int>(values.size()) ? values[static_cast<size_t>(slot)] : TVariant();
}

void TNmbDataSet::SetCalcValue(uint8_t* buffer, int slot, const TVariant& v) {
  // This creates the extras entry if needed; a slot out of range is ignored.
  auto& values = Extras(buffer).CalcValues;
  if (slot >= 0 && slot < static_cast<int>(values.size())) values[static_cast<size_t>(slot)] = v;
}

// ---- Blobs. ----

std::string& TNmbDataSet::BlobValue(TField& field, uint8_t* buffer) {
  // Returns the buffer's cached blob bytes, loading them once, so later calls and streams share
  // the same string until the extras entry is dropped.
  TBlobSlot& slot = Extras(buffer).Blobs[static_cast<size_t>(field.Index())];
  if (slot.Loaded) return slot.Value;
  const TLayout& l = layouts_[static_cast<size_t>(field.FieldNo() - 1)];
  int32_t ref;
  std::memcpy(&ref, buffer + l.Position, 4);
  slot.Value.clear();
  const int32_t recNo = Info(buffer).RecordNo;
  // Nothing is loaded for a zero reference or a buffer without a stored record number, such as a
  // new record; the slot then caches an empty value.
  if (ref != 0 && recNo > 0) {
    // The transfer reads the cursor's record: go there first.
    if (NmbCursorRecordNo(cursor_) != recNo) {
      Check(NmbCursorSetRecordNo(cursor_, recNo), "Going to bookmark");
      // Tells the generic layer the cursor has moved.
      CursorPosChanged();
    }
    const std::string context = l.DataType == dtBlob ? "Reading blob" : "Reading memo";
    int16_t blobType = 0;
    // The engine reports the size and the blob's format code, and the code becomes the first 2
    // bytes of the cached value.
    const int32_t size = Check(NmbCursorInitGetBlob(cursor_, field.FieldNo(), -1, blobType), context);
    std::string data(static_cast<size_t>(size), '\0');
    if (size > 0) Check(NmbCursorPerformGetBlob(cursor_, data.data(), size), context);
    if (l.DataType == dtBlob) {
      slot.Value.assign(reinterpret_cast<const char*>(&blobType), 2);
      if (blobType & 1) {
        // A linked blob: a 16-bit length and the file name, then the file.
        uint16_t len = 0;
        if (data.size() >= 2) std::memcpy(&len, data.data(), 2);
        // A length that runs past the data means the stored link cannot be read and raises.
        if (data.size() < 2 || static_cast<size_t>(len) + 2 > data.size())
          throw EDatabaseError(NmbFormat("Linked blob of field '%s' is damaged", {field.DisplayName()}));
        std::string name = data.substr(2, len);
        // The name is checked before any file is opened in the linked blob folder.
        CheckLinkName(name);
        slot.Value += data.substr(0, 2 + len);
        std::ifstream in(LinkedBlobFolder() + "/" + name, std::ios::binary);
        if (!in) throw EDatabaseError(NmbFormat("Linked blob file \"%s\" does not exist.", {name}));
        std::ostringstream content;
        content << in.rdbuf();
        slot.Value += content.str();
      } else {
        slot.Value += data;
      }
    } else {
      slot.Value = std::move(data);
    }
  }
  slot.Loaded = true;
  return slot.Value;
}

std::unique_ptr<TNmbBlobStream> TNmbDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  // Read streams need only a current buffer. Write streams also need edit or insert state and a
  // writable field.
  if (!field.IsBlob() || field.FieldNo() < 1)
    throw EDatabaseError(NmbFormat("Field '%s' is not a blob field", {field.DisplayName()}));
  uint8_t* buf = CurrentReadBuffer();
  if (mode != bmRead) {
    if (State() != dsEdit && State() != dsInsert) throw EDatabaseError("Dataset not in edit or insert mode");
    if (field.ReadOnly) throw EDatabaseError(NmbFormat("Field '%s' cannot be modified", {field.DisplayName()}));
  }
  if (!buf) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  std::string& value = BlobValue(field, buf);
  const TLayout& l = layouts_[static_cast<size_t>(field.FieldNo() - 1)];
  size_t start = 0;
  if (l.DataType == dtBlob) {
    // An empty byte-array value gets a zero code, so a header is always present.
    if (value.size() < 2) value.assign(2, '\0');
    uint16_t type;
    std::memcpy(&type, value.data(), 2);
    // The stream starts after the header: 2 bytes for a plain array, or 4 plus the name length for
    // a link, so a link named "a.bin" starts at 9.
    start = 2;
    if (type & 1) {
      uint16_t len = 0;
      if (value.size() >= 4) std::memcpy(&len, value.data() + 2, 2);
      start = 4 + len;
    }
  }
  if (mode == bmWrite) {
    // bmWrite truncates to the header, keeping the code and any link name, and marks the slot
    // modified so WriteBuffer sends it.
    value.resize(start);
    TBlobSlot& slot = Extras(buf).Blobs[static_cast<size_t>(field.Index())];
    slot.Modified = true;
  }
  // The stream holds a pointer to the cached string in the slot, not a copy.
  return std::unique_ptr<TNmbBlobStream>(new TNmbBlobStream(*this, field, mode, &value, start));
}

std::string TNmbDataSet::LinkedBlobFolder() const {
  TNmbDatabase* db = Database();
  // For a single-file database the folder is the directory part of its location, or "." when the
  // location has no '/'. Otherwise it is the location itself, or the database name when no
  // database is attached.
  if (db && db->DatabaseType() == dbtSingleFile) {
    const std::string& loc = db->Location();
    const size_t slash = loc.find_last_of('/');
    return slash == std::string::npos ? "." : loc.substr(0, slash);
  }
  return db ? db->Location() : DatabaseName();
}

void TNmbDataSet::CheckLinkName(const std::string& name) const {
  // A link names a file inside the database folder: never an absolute
  // name or one that climbs out with "..".
  bool climbs = false;
  size_t start = 0;
  // Each '/'-separated part is compared whole, so "a/../b" climbs while "a..b" does not; a
  // trailing '/' gives one last empty part.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) climbs = true;
    start = end + 1;
  }
  if (name.empty() || name[0] == '/' || climbs || name.find('\0') != std::string::npos)
    throw EDatabaseError(NmbFormat("Linked blob file name \"%s\" must be relative to the database folder", {name}));
}

void TNmbDataSet::LinkBlob(TField& field, const std::string& fileName) {
  if (fileName.empty()) throw EDatabaseError("Blob file name to link must not be empty");
  std::string name = fileName;
  const std::string folder = LinkedBlobFolder() + "/";
  // A name under the linked blob folder is made relative by cutting that folder: with folder
  // /data/db, "/data/db/img/a.png" becomes "img/a.png".
  if (name.compare(0, folder.size(), folder) == 0) name = name.substr(folder.size());
  CheckLinkName(name);
  // The length is checked before it is stored in 16 bits.
  if (name.size() > 255) throw EDatabaseError("Blob file name to link is too long");
  if (State() != dsEdit && State() != dsInsert) throw EDatabaseError("Dataset not in edit or insert mode");
  uint8_t* buf = CurrentReadBuffer();
  TBlobSlot& slot = Extras(buf).Blobs[static_cast<size_t>(field.Index())];
  // The slot gets code 1, the 16-bit length and the name, with no file content. It is marked
  // loaded and modified, so the next post stores the link.
  const uint16_t type = 1;
  const uint16_t len = static_cast<uint16_t>(name.size());
  slot.Value.assign(reinterpret_cast<const char*>(&type), 2);
  slot.Value.append(reinterpret_cast<const char*>(&len), 2);
  slot.Value += name;
  slot.Loaded = true;
  slot.Modified = true;
}

std::string TNmbDataSet::GetLinkedBlobFileName(TField& field) {
  uint8_t* buf = CurrentReadBuffer();
  // The result is empty without a buffer, for a non-blob field, for a value shorter than the
  // 4-byte header, or when the code is even.
  if (!buf || !field.IsBlob()) return "";
  const std::string& v = BlobValue(field, buf);
  if (v.size() < 4) return "";
  uint16_t type, len;
  std::memcpy(&type, v.data(), 2);
  if (!(type & 1)) return "";
  std::memcpy(&len, v.data() + 2, 2);
  return v.substr(4, len);
}

// ---- Editing. ----

void TNmbDataSet::WriteBuffer(uint8_t* buffer) {
  // The record bytes are sent first, then each modified blob slot; unmodified slots keep their
  // stored values.
  Check(NmbCursorSetRecord(cursor_, buffer), State() == dsInsert
                                                 ? NmbFormat("Appending record to dataset %s", {ContextName()})
                                                 : NmbFormat("Writing record to dataset %s", {ContextName()}));
  const int32_t idx = ExtrasIndex(buffer);
  if (idx < 0) return;
  TExtras& ex = extras_[static_cast<size_t>(idx)];
  for (int i = 0; i < FieldCount(); ++i) {
    TBlobSlot& slot = ex.Blobs[static_cast<size_t>(i)];
    if (!slot.Modified) continue;
    TField& f = Fields(i);
    const TLayout& l = layouts_[static_cast<size_t>(f.FieldNo() - 1)];
    std::string data = slot.Value;
    // The format code is passed separately. A link value [1][5]"a.bin" followed by the file
    // content is cut to 9 bytes and then loses its code, so 7 bytes are sent.
    if (l.DataType == dtBlob && data.size() >= 2) {
      // A blob value keeps its own format code; a link (odd code) stores
      // only its file name, not the file.
      int16_t type;
      std::memcpy(&type, data.data(), 2);
      if (type & 1) {
        uint16_t len;
        std::memcpy(&len, data.data() + 2, 2);
        data.resize(std::min<size_t>(data.size(), 4u + len));
      }
      data.erase(0, 2);
      Check(NmbCursorSetBlobTyped(cursor_, f.FieldNo(), type, data.data(), static_cast<int32_t>(data.size())),
            "Writing blob");
      continue;
    }
    // Wide memo data must be whole UTF-16 code units.
    if (l.DataType == dtWideMemo && data.size() % 2 != 0)
      throw EDatabaseError(NmbFormat("Wide memo \"%s\" is invalid, must have even number of bytes.", {f.FieldName()}));
    Check(NmbCursorSetBlob(cursor_, f.FieldNo(), data.data(), static_cast<int32_t>(data.size())), "Writing blob");
  }
}

void TNmbDataSet::InternalInsert() {
  // insert_return_ keeps the record the cursor was on, or 0 when it was past an end, for
  // InternalCancel to return to.
  insert_return_ = NmbCursorRecordNo(cursor_);
  if (oot_ != ootNone) insert_return_ = 0;
  int32_t rc;
  if (appending_copy_) {
    // An appended copy starts from copy_base_ and duplicates that record.
    Check(NmbCursorSetRecordNo(cursor_, copy_base_), "Going to bookmark");
    rc = NmbCursorAppendDuplicate(cursor_);
  } else {
    rc = NmbCursorAppend(cursor_);
  }
  Check(rc, NmbFormat("Inserting record into dataset %s", {ContextName()}));
  uint8_t* buf = ActiveBuffer();
  Check(NmbCursorGetRecord(cursor_, buf), "Fetching records");
  // The new record is fetched into the active buffer with record number 0, which the rest of the
  // code reads as not yet stored.
  SetInfo(buf, TRecInfo{0, bfInserted, 0, 0});
  CursorPosChanged();
  CalculateFields(buf);
}

void TNmbDataSet::AppendCopy() {
  // The flag is set only for the Insert call, so InternalInsert duplicates, and it is cleared on
  // both the normal and the raising path.
  copy_base_ = RecordNo();
  appending_copy_ = true;
  try {
    Insert();
  } catch (...) {
    appending_copy_ = false;
    throw;
  }
  appending_copy_ = false;
}

void TNmbDataSet::InternalEdit() {
  uint8_t* buf = ActiveBuffer();
  if (Info(buf).Deleted) throw EDatabaseError("This record has been deleted");
  const int32_t recNo = Info(buf).RecordNo;
  // The cursor is put on the buffer's record and opened for editing. Cached blobs and values are
  // dropped before the refetch, so they reload from the fresh record.
  if (NmbCursorRecordNo(cursor_) != recNo) Check(NmbCursorSetRecordNo(cursor_, recNo), "Entering record");
  Check(NmbCursorEdit(cursor_), "Entering record");
  DropExtras(buf);
  Check(NmbCursorGetRecord(cursor_, buf), "Entering record");
  SetInfo(buf, TRecInfo{0, bfCurrent, recNo, 0});
  CalculateFields(buf);
}

void TNmbDataSet::InternalPost() {
  uint8_t* buf = ActiveBuffer();
  // In edit state the cursor is put back on the buffer's record before the write and the confirm.
  // An insert writes and confirms the append, leaving the cursor on a record.
  if (State() == dsEdit) {
    const std::string context = NmbFormat("Writing record to dataset %s", {ContextName()});
    const int32_t recNo = Info(buf).RecordNo;
    if (NmbCursorRecordNo(cursor_) != recNo) Check(NmbCursorSetRecordNo(cursor_, recNo), context);
    WriteBuffer(buf);
    Check(NmbCursorEditConfirm(cursor_), context);
  } else {
    WriteBuffer(buf);
    Check(NmbCursorAppendConfirm(cursor_), NmbFormat("Appending record to dataset %s", {ContextName()}));
    oot_ = ootNone;
  }
  CursorPosChanged();
  // The filtered count is recomputed on the next RecordCount.
  filtered_count_ = -1;
}

void TNmbDataSet::InternalCancel() {
  if (State() == dsEdit) {
    Check(NmbCursorEditCancel(cursor_), "Cancelling record");
    return;
  }
  // Cancelling an insert tries to return to insert_return_; otherwise it goes to the last record,
  // and when there is none the cursor is marked past the end.
  Check(NmbCursorAppendCancel(cursor_), "Cancelling Record");
  oot_ = ootNone;
  CursorPosChanged();
  // The return counts only when the cursor reaches exactly that record.
  if (insert_return_ > 0 && NmbCursorSetRecordNo(cursor_, insert_return_) == insert_return_) return;
  if (NmbCursorLast(cursor_) < 0) oot_ = ootEOT;
}

void TNmbDataSet::InternalDelete() {
  if (!CanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  uint8_t* buf = ActiveBuffer();
  if (Info(buf).Deleted) throw EDatabaseError("This record has been deleted");
  Check(NmbCursorDeleteRecord(cursor_), "Deleting record");
  CursorPosChanged();
  filtered_count_ = -1;
  // An empty cursor is marked past the end, so the next fetch reports EOF.
  if (NmbCursorRowCount(cursor_) == 0) oot_ = ootEOT;
}

void TNmbDataSet::InternalRefresh() { Check(NmbCursorRefresh(cursor_, true), "Fetching record"); }

void TNmbDataSet::RefreshFromCursor() {
  // Only in browse state with an open cursor. A positive refresh result makes the data set re-read
  // its buffers.
  if (State() != dsBrowse || cursor_ <= 0) return;
  const int32_t changed = Check(NmbCursorRefresh(cursor_, true), "Fetching record");
  if (changed > 0) {
    UpdateCursorPos();
    Resync();
  }
}

// ---- Counting and numbering. ----

int TNmbDataSet::RecordCount() {
  CheckActive();
  // Without a handler filter the engine's row count is used. With one, the result is cached in
  // filtered_count_, which post, delete, open and filter changes reset to -1.
  if (!HasRecordFilter()) return Check(NmbCursorRowCount(cursor_), "Fetching records");
  if (filtered_count_ >= 0) return filtered_count_;
  const int32_t savedRec = NmbCursorRecordNo(cursor_);
  const TNmbOutOfTable savedOot = oot_;
  uint8_t* scratch = TempBuffer();
  int count = 0;
  // A scratch buffer scans from BOT, counting each accepted record. The cursor record and oot_ are
  // then restored, so the active position stays.
  oot_ = ootBOT;
  while (GetRecord(scratch, gmNext, true) == grOK) ++count;
  DropExtras(scratch);
  if (savedRec > 0) NmbCursorSetRecordNo(cursor_, savedRec);
  oot_ = savedOot;
  CursorPosChanged();
  filtered_count_ = count;
  return count;
}

int TNmbDataSet::RecNo() {
  CheckActive();
  uint8_t* buf = ActiveBuffer();
  // A new record, or no buffer at all, has sequence number 0.
  if (!buf || State() == dsInsert) return 0;
  TRecInfo info = Info(buf);
  // The sequence number is worked out once and cached in the buffer's info. A sequenced cursor
  // asks the engine; otherwise the record number is used, so record 17 reports 17.
  if (info.SequenceNo <= 0) {
    if (NmbCursorIsSequenced(cursor_) > 0) {
      UpdateCursorPos();
      info.SequenceNo = NmbCursorGetSequenceNo(cursor_);
    } else {
      info.SequenceNo = info.RecordNo;
    }
    SetInfo(buf, info);
  }
  return info.SequenceNo;
}

void TNmbDataSet::SetRecNo(int value) {
  CheckBrowseMode();
  // A sequenced cursor moves by sequence number; otherwise the value is taken as a record number.
  if (NmbCursorIsSequenced(cursor_) > 0) {
    const int32_t rc = NmbCursorSetSequenceNo(cursor_, value);
    Check(rc, NmbFormat("Setting to record number %d", {value}));
    oot_ = ootNone;
    CursorPosChanged();
    Resync();
    return;
  }
  SetRecordNo(value);
}

int32_t TNmbDataSet::RecordNo() {
  CheckActive();
  uint8_t* buf = ActiveBuffer();
  if (!buf || State() == dsInsert) return 0;
  return Info(buf).RecordNo;
}

void TNmbDataSet::SetRecordNo(int32_t recNo) {
  CheckBrowseMode();
  const int32_t rc = NmbCursorSetRecordNo(cursor_, recNo);
  Check(rc, NmbFormat("Setting to record number %d", {recNo}));
  // The cursor must land on exactly the asked record, or the call raises.
  if (NmbCursorRecordNo(cursor_) != recNo) throw EDatabaseError(NmbFormat("Record %d not found", {recNo}));
  oot_ = ootNone;
  CursorPosChanged();
  Resync();
}

// ---- Filters. ----

void TNmbDataSet::SetFilterMethod(TNmbFilterMethod m) {
  // A changed method marks the engine filter stale. When filtering is active it is resent at once
  // and the data set moves to the first record.
  if (m == filter_method_) return;
  filter_method_ = m;
  filter_up_to_date_ = false;
  if (Active() && Filtered()) {
    CheckBrowseMode();
    ApplyFilter();
    First();
  }
}

int32_t TNmbDataSet::FilterMode() const {
  // Incremental starts at 15 and the other method at 1. 64 is always added, 16 when
  // case-insensitive, and 32 unless partial compare is turned off: incremental, case-insensitive
  // and partial gives 127.
  int32_t mode = filter_method_ == tfeIncremental ? 15 : 1;
  mode += 64;
  if (FilterOptions() & foCaseInsensitive) mode += 16;
  if (!(FilterOptions() & foNoPartialCompare)) mode += 32;
  return mode;
}

void TNmbDataSet::ApplyFilter() {
  if (cursor_ <= 0) return;
  const bool had = !Filter().empty();
  // The engine filter is deactivated before new text is set, and it is reactivated only when
  // filtering is on and the text is not empty; an empty text is still sent.
  if (Filtered() && had) NmbCursorDeactivateFilter(cursor_);
  Check(NmbCursorSetUserSqlFilter(cursor_, Filter(), 0, true, FilterMode()), "Setting filter");
  if (Filtered() && !Filter().empty()) Check(NmbCursorActivateFilter(cursor_), "Setting filter");
  filter_up_to_date_ = true;
}

void TNmbDataSet::SetFilter(const std::string& text) {
  // Equal text does nothing. Otherwise pending edits are posted or the call raises, and an active
  // filter is deactivated and resent.
  if (text == TDataSet::Filter()) return;
  if (Active()) CheckBrowseMode();
  TDataSet::SetFilter(text);
  filter_up_to_date_ = false;
  if (Active() && Filtered()) {
    NmbCursorDeactivateFilter(cursor_);
    ApplyFilter();
    First();
  }
}

void TNmbDataSet::SetFilterOptions(TFilterOptions v) {
  if (v == FilterOptions()) return;
  if (Active()) CheckBrowseMode();
  TDataSet::SetFilterOptions(v);
  // Until filtering is switched on, the change only marks the engine filter stale.
  filter_up_to_date_ = false;
  if (Active() && Filtered()) {
    ApplyFilter();
    First();
  }
}

void TNmbDataSet::SetFiltered(bool v) {
  if (v == Filtered()) return;
  if (!Active()) {
    TDataSet::SetFiltered(v);
    return;
  }
  // Switching on resends a stale filter, or only reactivates an up-to-date non-empty one;
  // switching off deactivates it. Either way the data set moves to the first record.
  CheckBrowseMode();
  TDataSet::SetFiltered(v);
  if (v) {
    filtered_count_ = -1;
    if (!filter_up_to_date_) {
      ApplyFilter();
    } else if (!Filter().empty()) {
      Check(NmbCursorActivateFilter(cursor_), "Setting filter");
    }
  } else {
    Check(NmbCursorDeactivateFilter(cursor_), "Setting filter");
  }
  First();
}

// ---- Locate and Lookup. ----

std::string TNmbDataSet::FormatConditionValue(TNmbDataType type, int precision, const TVariant& v) {
  // Single quotes are doubled inside the quoted text: O'Brien becomes 'O''Brien'.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  };
  // Texts, GUIDs and enumerations are quoted, booleans become True or False, and other numbers are
  // left unquoted.
  switch (type) {
    case dtString:
    case dtMemo:
    case dtWideString:
    case dtWideMemo:
    case dtGuid:
    case dtEnum:
      return quoted(v.AsString());
    case dtFloat:
      return v.IsText() ? v.AsString() : NmbFormat("%s", {v.AsString()});
    case dtBoolean:
      return v.AsBoolean() ? "True" : "False";
    case dtDate:
    case dtTime:
    case dtDateTime: {
      // Text date values are passed through unchanged; numeric ones are formatted from their
      // parts.
      if (v.IsText()) return v.AsString();
      TDateParts p = DecodeDateTime(v.AsDouble());
      char buf[64];
      if (type == dtDate) {
        std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", p.Day, p.Month, p.Year);
      } else if (type == dtTime) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", p.Hour, p.Minute, p.Second, p.Millisecond);
        // The time text is cut by precision: 1 keeps "hh", 2 "hh:mm", 3 "hh:mm:ss", and any other
        // keeps milliseconds, as in "12:34:56.789".
        const size_t cut = precision == 1 ? 2 : precision == 2 ? 5 : precision == 3 ? 8 : 12;
        buf[std::min<size_t>(cut, 12)] = 0;
      } else {
        // Date and time are joined by '_', as in "30.12.1899_12:00:00.000".
        std::snprintf(buf, sizeof buf, "%02d.%02d.%04d_%02d:%02d:%02d.%03d", p.Day, p.Month, p.Year, p.Hour, p.Minute,
                      p.Second, p.Millisecond);
      }
      return buf;
    }
    default:
      return v.AsString();
  }
}

namespace {

// A name as the condition may use it: a plain identifier as it is, any
// other in double quotes.
std::string ConditionName(const std::string& name) {
  // A name starting with a letter or '_' and holding only letters, digits and '_' stays bare.
  // "Order Date" becomes "\"Order Date\"", with inner double quotes doubled.
  bool plain = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
  if (plain) return name;
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Splits on ';', trims spaces and tabs, and skips empty parts: " Name; ;City" gives Name and City.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    const size_t a = part.find_first_not_of(" \t");
    const size_t b = part.find_last_not_of(" \t");
    if (a != std::string::npos) out.push_back(part.substr(a, b - a + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool TNmbDataSet::Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues, TLocateOptions options) {
  // Each key field adds one condition part, and the parts are joined with "and". The number of
  // names must equal the number of values.
  CheckBrowseMode();
  const std::vector<std::string> names = SplitFields(keyFields);
  if (names.size() != keyValues.size())
    throw EDatabaseError("The number of key values does not match the number of key fields");
  std::string cond;
  for (size_t i = 0; i < names.size(); ++i) {
    TField& f = FieldByName(names[i]);
    const TNmbDataType t = f.FieldNo() > 0 ? layouts_[static_cast<size_t>(f.FieldNo() - 1)].DataType : dtUnknown;
    const int precision = f.FieldNo() > 0 ? layouts_[static_cast<size_t>(f.FieldNo() - 1)].Precision : 0;
    const std::string name = ConditionName(f.FieldName());
    std::string part;
    const TVariant& v = keyValues[i];
    // A null key matches null values. An enumeration is compared as quoted text. A partial string
    // key becomes a like pattern, so "Na" gives $Name like 'Na%'; everything else is an equality.
    if (v.IsNull()) {
      part = " " + name + " is null";
    } else if (t == dtEnum) {
      part = " " + name + " = " + FormatConditionValue(dtEnum, 0, v);
    } else if ((t == dtString || t == dtWideString) && (options & loPartialKey)) {
      part = "$" + name + " like " + FormatConditionValue(t, 0, TVariant(v.AsString() + "%"));
    } else {
      part = "$" + name + "=" + FormatConditionValue(t, precision, v);
    }
    cond += (i ? " and " : "") + part;
  }
  // The base mode is 5, plus 16 for case-insensitive and 32 for a partial key.
  int32_t mode = 5;
  if (options & loCaseInsensitive) mode += 16;
  if (options & loPartialKey) mode += 32;
  const std::string context = NmbFormat("Locating in dataset %s", {ContextName()});
  UpdateCursorPos();
  bool found;
  // With a handler filter, the condition is set as the cursor's filter and the first record
  // GetRecord accepts is taken. The user's filter is then restored with ApplyFilter, and the
  // cursor goes to the found record.
  if (HasRecordFilter()) {
    // The condition selects; the handler decides among the selected.
    Check(NmbCursorSetUserSqlFilter(cursor_, cond, 0, true, (mode - 5) + 1), context);
    Check(NmbCursorActivateFilter(cursor_), context);
    found = false;
    uint8_t* scratch = TempBuffer();
    oot_ = ootBOT;
    int32_t recNo = 0;
    while (GetRecord(scratch, gmNext, true) == grOK) {
      recNo = Info(scratch).RecordNo;
      found = true;
      break;
    }
    DropExtras(scratch);
    filter_up_to_date_ = false;
    ApplyFilter();
    if (found) Check(NmbCursorSetRecordNo(cursor_, recNo), context);
  } else {
    // Without a handler filter the engine searches directly, and a positive result means found.
    found = Check(NmbCursorLocate(cursor_, cond, 0, mode), context) > 0;
  }
  CursorPosChanged();
  // When nothing is found, the cursor is put back to the active record and no buffers are re-read.
  if (!found) {
    UpdateCursorPos();
    return false;
  }
  oot_ = ootNone;
  Resync();
  return true;
}

std::vector<TVariant> TNmbDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                                          const std::string& resultFields) {
  // Remembers the current record, locates without options, collects the result fields, and returns
  // to the bookmark. When nothing is found the result is empty; controls are enabled again on both
  // paths.
  const int32_t bookmark = GetBookmark();
  std::vector<TVariant> out;
  DisableControls();
  try {
    if (Locate(keyFields, keyValues, 0)) {
      for (const std::string& n : SplitFields(resultFields)) out.push_back(FieldByName(n).Value());
    }
    if (bookmark > 0) GotoBookmark(bookmark);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  return out;
}

int32_t TNmbDataSet::GetEnumValue(int fieldNo, const std::string& enumStr) {
  // A negative engine result raises with the enumeration text.
  return Check(NmbCursorGetEnumValue(cursor_, fieldNo, enumStr),
               NmbFormat("Retrieving enumeration value %s", {enumStr}));
}

// ---- Selections. ----

void TNmbDataSet::AddToSelection(int32_t recordNo) {
  // Record selections are engine marks. The filter variants send a condition with their own mode
  // values, and the marks take effect when the selection is activated.
  Check(NmbCursorAddMark(cursor_, recordNo), "Adding to selection");
}
void TNmbDataSet::AddToSelection(const std::string& filter) {
  Check(NmbCursorSetUserSqlFilter(cursor_, filter, 0, true, 7 + 64), "Adding to selection");
}
void TNmbDataSet::RemoveFromSelection(int32_t recordNo) {
  Check(NmbCursorRemoveMark(cursor_, recordNo), "Removing record from selection");
}
void TNmbDataSet::RemoveFromSelection(const std::string& filter) {
  Check(NmbCursorSetUserSqlFilter(cursor_, filter, 0, true, 3 + 64), "Removing from selection");
}
void TNmbDataSet::IntersectSelection(const std::string& filter) {
  Check(NmbCursorSetUserSqlFilter(cursor_, filter, 0, true, 6 + 64), "Intersecting selection");
}
bool TNmbDataSet::IsSelected(int32_t recordNo) {
  return Check(NmbCursorIsMarked(cursor_, recordNo), "Testing selection") > 0;
}
void TNmbDataSet::ClearSelection() { Check(NmbCursorUnmark(cursor_), "Clearing selection"); }
void TNmbDataSet::ActivateSelection() {
  // When not filtered, only the base Filtered flag is set. This skips this class's SetFiltered,
  // which would resend the Filter text through ApplyFilter.
  if (Filtered()) {
    Check(NmbCursorActivateFilter(cursor_), "Activating selection");
    First();
  } else {
    CheckBrowseMode();
    TDataSet::SetFiltered(true);
    Check(NmbCursorActivateFilter(cursor_), "Activating selection");
    First();
  }
}

void TNmbDataSet::Replace(const std::string&, const std::string&, const std::string&) {
  // Always raises; this data set does not support the operation.
  NmbRaiseNotSupported("Replacing values", "the procedure language");
}

TVariant TNmbDataSet::CalcExpression(const std::string&) {
  NmbRaiseNotSupported("Calculating expression", "the procedure language");
}

}  // namespace nmb::components
