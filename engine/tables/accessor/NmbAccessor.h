// TNmbAccessor: a positioned view of one base table. It has a current
// position, an access path (record-number order, an index, or a bookmark
// list), an optional range on the index and an optional filter, two record
// buffers (the current record and the work record being appended or edited)
// and an edit state. It reads and writes the columns of the record as text,
// as typed values, as 32-bit integers and as memo and blob data, and drives
// the base table's record operations with edit locks.
//
// TNmbAccessorSet groups the accessors of one statement (and the catalog's
// default accessors, one "Session_Default" per open relation).
//
// Results: 0 or a positive value (a count, a record number, a size) for
// success, the negated engine code otherwise, after recording the code and
// its message in the session's last error. Running off the end of the access
// order gives -19 ("Record not found").
//
// Positions (RecordNo):
//  1. -1 before the first record, 0 past the last record or on a new
//     record, 1 to the record count otherwise.
//  2. The sequence number is the 1-based rank in the access order, -1 when
//     unknown, -2 past the end.
//  3. Record numbers of other sessions' deletions are replayed by the table
//     when a lock is taken (RecordMoved): every operation that acts on the
//     current record takes its table lock first and reads the record number
//     only then.
//
// Edit state machine:
//   esBrowse --Append--> esAppend --Post|Cancel--> esBrowse
//   esBrowse --Edit----> esEdit   --Post|Cancel--> esBrowse
//   Append or Edit in another state cancels the pending one first. A failed
//   Post keeps the state and the work record. While in esEdit the accessor
//   holds the table's edit lock of the work record (CheckEdit .. EndEdit).
//
// Memo, Blob and WideMemo values are never written into a record buffer by
// the accessor: each column has a pending value that Post hands to the table
// with the record. A Blob's stored bytes begin with a 16-bit blob format
// code (little-endian), which the accessor adds when writing and skips when
// reading: the column's own code, unless the value was given one of its own
// (SetBlob with a format) or read with one (a duplicated record keeps it).
//
// Not thread-safe: an accessor belongs to the thread of its statement. The
// table calls the listener operations on that same thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NmbBaseTable.h"
#include "NmbBookmarkList.h"
#include "NmbDataValue.h"

namespace nmb {

class TNmbRelationResolver;
class TNmbIndexFile;

enum TNmbAccessType { tatRecordNo, tatBookmarks, tatIndex, tatNone };
enum TNmbEditState { esBrowse, esAppend, esEdit };
enum TNmbTakeOverMode { tomIgnore, tomMove, tomCopy };

// SetAccess identifiers besides index numbers.
constexpr int kNmbAccessRecordNo = 100;
constexpr int kNmbAccessBookmarks = 101;
constexpr int kNmbNoIndex = 255;
// Tag of the catalog's accessor per relation.
inline constexpr const char* kNmbDefaultAccessorTag = "Session_Default";

// A condition a record must satisfy to be visible; evaluated on the record
// image. The expression layer installs compiled conditions through it.
using TNmbRecordCondition = std::function<bool(const uint8_t* record)>;

// One bound of a range on an index: the values of the leading key levels as
// text (nullopt: NULL), in the index's level order. Fewer values than levels
// bound a prefix of the key; no values is an open bound. Bounds follow the
// index's order, so on a descending level the lower bound is the larger
// value.
struct TNmbRangeBound {
  std::vector<std::optional<std::string>> Values;
  bool Inclusive = true;
  bool IsOpen() const { return Values.empty(); }
};

class TNmbAccessor : public TNmbTableListener {
 public:
  // Creates an accessor named `tag` over the open table `relation` and
  // registers it as a listener of the table. With a catalog, the relation is
  // retained there while the accessor lives, so that the catalog counts it
  // as in use; the catalog's own default accessor passes no catalog.
  // REQUIRES: `relation` (and `catalog`) outlive the accessor.
  TNmbAccessor(TNmbBaseTable& relation, std::string tag, TNmbRelationResolver* catalog = nullptr);
  ~TNmbAccessor() override;
  TNmbAccessor(const TNmbAccessor&) = delete;
  TNmbAccessor& operator=(const TNmbAccessor&) = delete;

  // ---- Life. ----
  // A new accessor on the same relation with the same access path, range,
  // filter, bookmarks and position (browse state, nothing pending).
  std::unique_ptr<TNmbAccessor> CreateClone(const std::string& tag) const;
  TNmbBaseTable& Relation() const { return table_; }
  const std::string& Tag() const { return tag_; }
  // Cancels a pending append or edit, returns to record-number order without
  // range, filter or bookmarks, and goes before the first record.
  void Reset();
  // Saves and restores the position and access path (a stack).
  void Push();
  int16_t Pop();
  // Takes the access path, range, filter and position of `other`; its
  // bookmark list is left alone (tomIgnore), moved here (tomMove) or copied
  // (tomCopy).
  void TakeOver(TNmbAccessor& other, TNmbTakeOverMode mode);
  void SetUnidirectional(bool value) { unidirectional_ = value; }
  bool Unidirectional() const { return unidirectional_; }

  // ---- Moving. ----
  int32_t ToBoT();
  int32_t First();
  int32_t Last();
  int32_t Next();
  int32_t Prior();
  int32_t MoveBy(int32_t delta);
  // -1 goes before the first record, 0 past the last (unless appending), a
  // record number becomes current (sequence unknown); -19 outside -1 ..
  // record count.
  int32_t GotoRecord(int32_t recordNo);
  // The record at the 1-based rank `seqNo` of the access order.
  int32_t GotoSequenceNo(int32_t seqNo);
  // Goes to the first record of index `indexNo` whose leading key levels
  // equal the texts of `indexString` split at `separator`; -19 (position
  // unchanged) when there is none.
  int32_t LocateRecord(int indexNo, const std::string& indexString, char separator);
  // Key search on the index the accessor walks, in the index's own order
  // (whichever way the accessor walks it): goes to the first record of the
  // access path (range and filter included) whose first `levels` key levels
  // (0: all) are not before those of the record image `record`. `exact`:
  // only a record whose levels equal them; none leaves the position as it
  // was and answers -19. Not exact: with no such record, the last record of
  // the path in the index's order (-19 when the path is empty). The record
  // number; code 36 without index access.
  int32_t SeekKey(const uint8_t* record, int levels, bool exact);
  // Whether the current record is in the access path, range and filter.
  bool IsValidRecord();
  // Records in the access order; -1 (unknown) with a filter or range over a
  // table of 10000 records or more.
  int32_t RecordCount();
  int32_t RecordNo() const { return rec_no_; }
  int32_t SequenceNo() const { return seq_no_; }
  bool Bof() const { return rec_no_ == -1; }
  bool Eof() const { return rec_no_ == 0 && state_ != esAppend; }

  // ---- Access path. ----
  // 100: record-number order, 101: the bookmark list, else the index of that
  // number (code 95 when it cannot be opened). Clears the range.
  int16_t SetAccess(int accessId, bool reverse = false);
  TNmbAccessType AccessType() const { return access_; }
  int IndexNo() const { return index_no_; }
  bool Reverse() const { return reverse_; }
  // Selects index `indexNo` (keeping the direction) and limits it to the
  // keys between the bounds. Values that do not convert to their level's
  // column give code 55.
  int16_t SetRange(int indexNo, const TNmbRangeBound& lower, const TNmbRangeBound& upper);
  // The same with the level values as texts split at `separator`; an empty
  // text is an open bound.
  int16_t SetRange(int indexNo, const std::string& lower, const std::string& upper, char separator = ';',
                   bool lowerInclusive = true, bool upperInclusive = true);
  void ClearRange();
  bool HasRange() const { return has_range_; }
  // The bounds in force (open bounds when there is no range).
  void GetRange(TNmbRangeBound& lower, TNmbRangeBound& upper) const;
  // Installs a filter (none: an empty function). Moves nothing.
  void SetFilter(TNmbRecordCondition filter);
  void ExchangeFilter(TNmbRecordCondition& filter);
  bool HasFilter() const { return static_cast<bool>(filter_); }

  // ---- Bookmarks. ----
  TNmbBookmarkList& Bookmarks() { return bookmarks_; }
  void SetBookmarks(const TNmbBookmarkList& list);
  void ExchangeBookmarks(TNmbBookmarkList& list);
  void SortBookmarks() { bookmarks_.Sort(); }
  // Appends the valid records of the current access path (range and filter
  // included) in its order; the number appended.
  int32_t AppendBookmarks();
  // Removes the valid records of the current access path from the list.
  int32_t RemoveBookmarks();
  // Keeps only the bookmarks that are also in `other`.
  void IntersectBookmarks(const TNmbBookmarkList& other);

  // ---- Editing. ----
  TNmbEditState State() const { return state_; }
  int32_t WorkRecordNo() const { return work_rec_no_; }
  int16_t Append();
  // Append with the values of the current record (a new record id drawn).
  int16_t AppendDuplicate();
  // Takes the edit lock of the current record, waiting up to the session's
  // locking timeout (code 105 after it).
  int16_t Edit();
  // The new record's number after an append, 0 after an edit.
  int32_t Post();
  int16_t Cancel();
  int16_t DeleteRecord();
  bool RecordDeleted() const { return record_deleted_; }

  // ---- Records. ----
  // The record image the values are read from: the work record while
  // appending or editing, else the current record (read on demand).
  // Null after recording a failure.
  const uint8_t* GetRecord();
  // Copies `record` into the work record. REQUIRES: appending or editing.
  int16_t SetRecord(const uint8_t* record);
  int32_t RecordSize() const { return static_cast<int32_t>(cur_.size()); }

  // ---- Columns (numbered from 1). ----
  int FieldCount() const;
  // The number of the column named `name` (ignoring case); code 14 when
  // there is none.
  int FieldNo(const std::string& name);
  const TNmbDataType* GetDataType(int fieldNo) const;

  // Text of a column (empty for NULL): 1 for a value, 0 for NULL or an
  // empty memo or blob. The single-byte form is UTF-8.
  int16_t GetAsString(int fieldNo, std::string& text);
  int16_t GetAsString(const std::string& fieldName, std::string& text);
  int16_t GetAsStringW(int fieldNo, std::u16string& text);
  // Sets a column from text; nullopt sets NULL. A text that does not convert
  // gives code 55 and leaves the record unchanged.
  int16_t SetAsStringA(int fieldNo, const std::optional<std::string>& text);
  int16_t SetAsStringA(const std::string& fieldName, const std::optional<std::string>& text);
  int16_t SetAsStringW(int fieldNo, const std::optional<std::u16string>& text);

  // Typed values. Getters set `isNull` and leave the value 0 or empty for
  // NULL; a type that does not convert gives code 44.
  int16_t IsNull(int fieldNo, bool& isNull);
  int16_t SetNull(int fieldNo);
  int16_t GetInteger(int fieldNo, int64_t& value, bool& isNull);
  int16_t SetInteger(int fieldNo, int64_t value);
  int16_t GetDouble(int fieldNo, double& value, bool& isNull);
  int16_t SetDouble(int fieldNo, double value);
  int16_t GetBoolean(int fieldNo, bool& value, bool& isNull);
  int16_t SetBoolean(int fieldNo, bool value);
  // Packed date (year * 512 + month * 32 + day).
  int16_t GetDate(int fieldNo, int32_t& value, bool& isNull);
  int16_t SetDate(int fieldNo, int32_t value);
  // 100-nanosecond units since midnight.
  int16_t GetTime(int fieldNo, int64_t& value, bool& isNull);
  int16_t SetTime(int fieldNo, int64_t value);
  int16_t GetTimeStamp(int fieldNo, TNmbTimeStamp& value, bool& isNull);
  int16_t SetTimeStamp(int fieldNo, TNmbTimeStamp value);
  int16_t GetGuid(int fieldNo, TNmbGuid& value, bool& isNull);
  int16_t SetGuid(int fieldNo, const TNmbGuid& value);
  int16_t GetString(int fieldNo, std::string& value, bool& isNull);
  int16_t SetString(int fieldNo, const std::string& value);
  int16_t GetWideString(int fieldNo, std::u16string& value, bool& isNull);
  int16_t SetWideString(int fieldNo, const std::u16string& value);
  // Blob bytes (without the format code) or the bytes of another column.
  int16_t GetBytes(int fieldNo, std::vector<uint8_t>& value, bool& isNull);
  int16_t SetBytes(int fieldNo, const std::vector<uint8_t>& value);
  // The value in the column's own type (an empty holder for NULL); Memo and
  // WideMemo give their text, Blob its bytes.
  int16_t GetValue(int fieldNo, TNmbDataValue& value);
  // The value converted to `type`.
  int16_t GetFieldValue(int fieldNo, TNmbDataValue& value, const TNmbDataType* type);
  // Sets the column from `value` of `type` (converted as the type allows); an
  // empty or NULL value sets NULL.
  int16_t SetValue(int fieldNo, const TNmbDataValue& value, const TNmbDataType* type);
  int16_t PutFieldValue(int fieldNo, const TNmbDataValue& value, const TNmbDataType* type) {
    return SetValue(fieldNo, value, type);
  }
  // A 32-bit integer column directly with its null indicator.
  int16_t ReadInt32(int fieldNo, int32_t& value, bool& isNull);
  int16_t WriteInt32(int fieldNo, int32_t value, bool isNull = false);
  // The record id of the record (code 64 without a record-id column).
  int32_t GetRecordId();
  int16_t SetRecordId(int32_t id);

  // ---- Memo and blob values. ----
  // Whole values; at most maxLen bytes (characters for wide memos) when
  // maxLen is 0 or more.
  int16_t GetMemo(int fieldNo, std::string& value, int32_t maxLen = -1);
  int16_t SetMemo(int fieldNo, const std::string& value);
  int16_t GetWideMemo(int fieldNo, std::u16string& value, int32_t maxLen = -1);
  int16_t SetWideMemo(int fieldNo, const std::u16string& value);
  int16_t GetBlob(int fieldNo, std::vector<uint8_t>& value, int32_t maxLen = -1);
  int16_t SetBlob(int fieldNo, const std::vector<uint8_t>& value);
  // A Blob column's value stored under format code `format` instead of the
  // column's (a linked blob: an odd code, then a 16-bit length and a file
  // name). Code 168 for a column that is no Blob.
  int16_t SetBlob(int fieldNo, const std::vector<uint8_t>& value, int16_t format);
  // Transfers: the size of the value (WideMemo: twice its length), 0 when
  // empty; `blobType` the Blob's format code, 0 for memos. Code 168 for a
  // column that is no memo or blob. A new transfer ends the one before.
  int32_t InitGetBlob(int fieldNo, int32_t maxSize, int16_t& blobType);
  // Bytes copied from `start` (at most `size`).
  int32_t GetBlobChunk(int32_t start, int32_t size, void* data);
  int16_t DoneGetBlob();
  int16_t InitSetBlob(int fieldNo, int32_t size);
  int16_t SetBlobChunk(int32_t start, int32_t size, const void* data);
  int16_t DoneSetBlob();
  int32_t GetBlobSize(int fieldNo);
  int16_t GetBlobType(int fieldNo);
  // Whether the work record is current and column `fieldNo` has a pending value.
  bool HasPendingBlob(int fieldNo) const;

  // ---- TNmbTableListener. ----
  void RecordAppended(int32_t recNo) override;
  void RecordReplaced(int32_t recNo) override;
  void RecordDeleted(int32_t recNo) override;
  void RecordMoved(int32_t fromRecNo, int32_t toRecNo) override;
  void TableChanged() override;
  bool IsEditing(int32_t recNo) const override;

  struct TPending;   // a pending memo or blob value (NmbAccessorFields.cpp)
  struct TPosition;  // a saved position (Push/Pop)

 private:
  friend class TNmbAccessorSet;
  TNmbLastError& Err();
  int16_t Fail(int code, std::initializer_list<TNmbArg> args);
  // Runs `f`, turning engine failures into the recorded, negated code.
  template <typename F>
  int32_t Guarded(F&& f);

  // Navigation (NmbAccessor.cpp).
  TNmbIndexFile* Index();
  int32_t RefOf(const std::vector<uint8_t>& item) const;
  void BuildKey(int32_t recNo, const uint8_t* record, std::vector<uint8_t>& out);
  int ComparePrefix(const std::vector<uint8_t>& item, const std::vector<uint8_t>& bound, size_t levels) const;
  bool InRange(const std::vector<uint8_t>& item) const;
  bool Accepts(int32_t recNo);
  // One step of the underlying order from the current position (forward or
  // back), or to its first/last record; the record number or 0 at the end.
  int32_t StepFirst(bool forward);
  int32_t Step(bool forward);
  int32_t Move(bool fromEnd, bool forward);
  void SetPosition(int32_t recNo);
  void ClearPosition(int32_t recNo);
  void BuildBound(const TNmbRangeBound& bound, std::vector<uint8_t>& item);
  void ReadCurrent();

  // Fields (NmbAccessorFields.cpp).
  const TNmbColumnDef& Column(int fieldNo) const;
  uint8_t* Target();  // the work record; raises 181 outside append and edit
  const uint8_t* Source();
  bool IsBlobField(int fieldNo) const;
  bool NullLikeDate(const TNmbColumnDef& col, const TNmbDataValue& v) const;
  // Text to a value of the column by the accessor's rules; failures raise
  // code 55 with the text and the type name.
  void ConvertText(const TNmbColumnDef& col, std::string_view text, TNmbDataValue& v) const;
  void ReadField(int fieldNo, TNmbDataValue& v);
  void WriteField(int fieldNo, const TNmbDataValue& v);
  std::optional<std::string> FieldText(int fieldNo);
  void SetFieldText(int fieldNo, const std::optional<std::string>& text);
  TPending* FindPending(int fieldNo);
  // The memo or blob content: pending, or read from the record's storage.
  std::string BlobContent(int fieldNo, bool& wide, std::u16string& wideValue, int16_t& format);
  void SetPending(int fieldNo, std::string bytes, std::u16string wide, bool isWide,
                  std::optional<int16_t> format = std::nullopt);
  TNmbPendingBlobs PendingBlobs() const;
  void DiscardPending();

  TNmbBaseTable& table_;
  std::string tag_;
  TNmbRelationResolver* catalog_;
  int16_t rel_idx_;
  TNmbBookmarkList bookmarks_;
  bool unidirectional_ = false;
  std::vector<uint8_t> cur_, work_, orig_;
  bool cur_valid_ = false;
  int32_t rec_no_ = -1;
  int32_t seq_no_ = -1;
  int32_t work_rec_no_ = -1;
  TNmbAccessType access_ = tatRecordNo;
  int index_no_ = kNmbNoIndex;
  std::vector<uint8_t> key_;  // the current record's index item
  int bm_pos_ = -1;           // position in the bookmark list
  bool reverse_ = false;
  bool has_range_ = false;
  TNmbRangeBound lower_, upper_;
  std::vector<uint8_t> lower_item_, upper_item_;
  TNmbRecordCondition filter_;
  TNmbEditState state_ = esBrowse;
  std::vector<TPending> pending_;
  int32_t saved_rec_no_ = -1;
  bool record_deleted_ = false;
  bool moved_in_ = false;  // the deleted current number holds the moved last record
  int32_t work_record_id_ = 0;
  int transfer_field_ = 0;
  bool transfer_writing_ = false;
  bool transfer_transient_ = false;
  std::vector<TPosition> stack_;
};

// The data-set layer's field types and the platform's field types, and the
// mappings between them and the engine's column types.
enum TNmbFieldDataType {
  dtUnknown,
  dtString,
  dtInteger,
  dtSmallInt,
  dtFloat,
  dtByte,
  dtBoolean,
  dtDate,
  dtMemo,
  dtEnum,
  dtAutoInc,
  dtLink,
  dtBlob,
  dtTime,
  dtRelation,
  dtDateTime,
  dtWideString,
  dtWideMemo,
  dtLargeInt,
  dtGuid
};
enum TNmbPlatformFieldType {
  pftUnknown,
  pftString,
  pftSmallInt,
  pftInteger,
  pftWord,
  pftBoolean,
  pftFloat,
  pftCurrency,
  pftBCD,
  pftDate,
  pftTime,
  pftDateTime,
  pftBytes,
  pftVarBytes,
  pftAutoInc,
  pftBlob,
  pftMemo,
  pftGraphic,
  pftFmtMemo,
  pftParadoxOle,
  pftWideString,
  pftLargeInt,
  pftGuid,
  pftWideMemo,
  pftByte,
  pftVariant
};

// The data-set type of a column type. Char (0), which no data-set type
// creates, maps to dtString: a Char column holds a one-character string.
// Codes without a data-set type (the NULL type, unused codes) map to
// dtUnknown.
TNmbFieldDataType NmbColumnTypeToFieldDataType(int columnType);
// The column type of a data-set type (-1 for dtUnknown).
int NmbFieldDataTypeToColumnType(TNmbFieldDataType type);
TNmbPlatformFieldType NmbFieldDataTypeToPlatform(TNmbFieldDataType type);
// The column type of a platform field type; -99 for one without.
int NmbPlatformToColumnType(TNmbPlatformFieldType type);

// The accessors of one statement (or the catalog's default accessors), in an
// order that can be set, with one primary relation. Owns its accessors.
class TNmbAccessorSet {
 public:
  // Accessors it creates retain their relations in `catalog` (null: tables
  // outside a catalog, or the catalog's own set, whose accessors do not).
  explicit TNmbAccessorSet(TNmbRelationResolver* catalog = nullptr, bool retain = true);
  ~TNmbAccessorSet();

  // Creates an accessor named `tag` on `table`, registered under `relIdx`.
  TNmbAccessor& Create(TNmbBaseTable& table, int16_t relIdx, const std::string& tag);
  // Creates the accessors of relation `primaryRltnIdx` of the catalog and of
  // the relations its link columns name; the primary becomes the first.
  // The number of accessors, or a negated code.
  int16_t Populate(int16_t primaryRltnIdx, const std::string& tag);
  // Destroys the accessors of `relIdx`.
  void Remove(int16_t relIdx);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  // In the set's order.
  TNmbAccessor& Get(int i) const { return *items_[static_cast<size_t>(order_[static_cast<size_t>(i)])].Accessor; }
  int16_t RltnIdxOf(int i) const { return items_[static_cast<size_t>(order_[static_cast<size_t>(i)])].RelIdx; }
  // The first accessor of `relIdx`, or null.
  TNmbAccessor* Find(int16_t relIdx) const;
  // The order as positions of the accessors in creation order; false when
  // `order` is no permutation of them.
  bool SetOrder(const std::vector<int>& order);
  int16_t PrimaryRltnIdx() const { return primary_; }
  void SetPrimaryRltnIdx(int16_t relIdx) { primary_ = relIdx; }
  // Finds a column by name ("column" or "table.column"): first in the
  // primary relation, then, with `deepSearch`, in the others in the set's
  // order. The relation index and 1-based column number; false when none.
  bool FindField(const std::string& fieldName, bool deepSearch, bool caseSensitive, int16_t& relIdx,
                 int& fieldNo) const;
  // Saves and restores the positions of all accessors.
  void PushEasyState();
  void PopEasyState();

 private:
  struct TItem {
    int16_t RelIdx;
    std::unique_ptr<TNmbAccessor> Accessor;
  };
  TNmbRelationResolver* catalog_;
  bool retain_;
  int16_t primary_ = 0;
  std::vector<TItem> items_;
  std::vector<int> order_;
};

}  // namespace nmb
