// TNmbCursor: a navigable view of one relation of a session's catalog, with
// its own accessor, access path (record-number order, an index, or a list of
// record numbers), filters, user selection, range and sort order, record
// editing, search, export and blob transfer. The data sets drive it through
// the cursor handles of NmbCursorApi.h.
//
// Filters: a filter is built on the user side (SetUserSqlFilter with User
// true, marks) and moved into force by ActivateFilter; DeactivateFilter hands
// it back. Kinds:
//   tfkIncremental  the condition is tested while moving;
//   tfkStatic       the matching record numbers are collected once, in the
//                   cursor's order, and the accessor walks that list;
//   tfkBookmarks    an explicit selection of record numbers.
// The user selection FUserBookmarks always holds record numbers in the
// cursor's order (index order when a sort order is set, else ascending).
//
// Results: cursor operations return what the handle interface returns (0 or
// a positive value for success, a negative API code for a failure); the
// accessor has recorded its own failures already. Failures of the cursor's
// own logic raise ENmbEngine, which the handle interface records and turns
// into the operation's code.
//
// The cursor listens to its relation: a deleted record leaves the selection
// lists, a record moved into a freed number is renumbered in them, and any
// change leaves the cursor dirty until Refresh or a rebuild of the path.
//
// Views: a cursor on a live query result over one stored table may be a view
// of that table instead of a copy (SetViewRows): it sees only the records of
// the result, in the result's order (or its own sort order), and the
// records appended through it. Filters, selection and links narrow that list
// as they narrow a whole table.
//
// Not thread-safe: a cursor belongs to the thread of its data set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NmbAccessor.h"
#include "NmbCatalog.h"
#include "NmbCursorType.h"
#include "NmbExpression.h"

namespace nmb {

class TNmbSession;
class TNmbLocalSession;
class TNmbServices;
class TNmbCursorCondition;

enum TNmbFilterKind { tfkNone, tfkIncremental, tfkStatic, tfkBookmarks };

// Modes of SetUserSqlFilter (low four bits) and option bits of it and Locate.
enum : int32_t {
  kNmbFilterStatic = 1,
  kNmbFilterRemove = 3,
  kNmbFilterIntersect = 6,
  kNmbFilterAdd = 7,
  kNmbFilterIncremental = 15,
  kNmbFilterCaseInsensitive = 16,
  kNmbFilterWildcards = 32,
  kNmbFilterLocalFormats = 64,
};
// Modes of Locate: move to the record found, or only tell whether there is one.
enum : int32_t { kNmbLocateTest = 4, kNmbLocateMove = 5 };
// Syntax of a condition text.
enum TNmbConditionSyntax : int32_t { tcsSql = 0, tcsProcedure = 1 };

// Progress of a long cursor operation: done of total; 1 stops it.
using TNmbCursorProgress = std::function<int(int32_t done, int32_t total)>;

class TNmbCursor : public TNmbTableListener {
 public:
  // Told about a record deleted through any accessor of the relation: the
  // session handle, the cursor handle, the deleted record number and the
  // number of the record that moved into it (0 when none did).
  using TChangeCallback = std::function<void(int16_t sessHdl, int32_t cursorHdl, int32_t deleted, int32_t moved)>;

  // A cursor over the base table in slot `rltnIdx` of `session`'s catalog.
  // REQUIRES: the slot holds an open base table.
  TNmbCursor(int32_t handle, std::shared_ptr<TNmbSession> hold, TNmbLocalSession& session, int16_t rltnIdx,
             const std::string& tag);
  ~TNmbCursor() override;
  TNmbCursor(const TNmbCursor&) = delete;
  TNmbCursor& operator=(const TNmbCursor&) = delete;

  // ---- Life. ----
  // Makes the cursor a view of the records `rows` of its table, in that
  // order. Call before Open.
  void SetViewRows(const std::vector<int32_t>& rows);
  bool IsView() const { return FView; }
  // Sets the browse and link sets and builds the access path.
  void Open();
  // Cancels a pending edit, drops filters and selection, stops listening.
  void Close();
  int32_t Handle() const { return FHandle; }
  int16_t SessionHdl() const;
  int32_t RltnHdl() const { return FRltnHdl; }
  TNmbAccessor& Accessor() { return *FAccessor; }
  TNmbBaseTable& Table() { return FTable; }
  TNmbServices& Services();
  TNmbCatalog& Catalog();
  bool Dirty() const { return FDirtyFlag; }
  void SetChangeCallback(TChangeCallback callback) { FChangeCallback = std::move(callback); }
  // 1 when the static lists were rebuilt (the cursor was dirty), else 0.
  int32_t Refresh(bool checkNet);
  int32_t CanModify();

  // ---- Moving. ----
  int32_t First();
  int32_t Last();
  int32_t MoveBy(int32_t delta);
  int32_t Next() { return MoveBy(1); }
  int32_t RecordNo();
  int32_t SetRecordNo(int32_t recNo);
  int32_t GetSequenceNo();
  int32_t SetSequenceNo(int32_t seqNo);
  int32_t RowCount();
  int32_t IsSequenced();
  // 0: r1 before r2, 1: equal, 2: after.
  int32_t CompareBookmarks(const std::string& indexName, int32_t r1, int32_t r2);

  // ---- Records. ----
  int32_t GetRecord(uint8_t* buffer);
  int32_t SetRecord(const uint8_t* buffer);
  int32_t GetRecordSize();
  // Column `fieldNo` of a record image as text: 1 for a value, 0 for NULL.
  int32_t GetRecordField(const uint8_t* buffer, int fieldNo, std::string& text);
  int32_t SetFieldAsString(uint8_t* buffer, const std::string& fieldName, const std::optional<std::string>& text);
  int32_t SetFieldAsStringW(uint8_t* buffer, const std::string& fieldName, const std::optional<std::u16string>& text);

  // ---- Editing. ----
  int32_t Append();
  int32_t AppendDuplicate();
  int32_t AppendLinked(TNmbCursor& primary);
  int32_t AppendWithIdInfo(const std::string& idInfo);
  int32_t AppendConfirm();
  int32_t AppendCancel();
  int32_t Edit();
  int32_t EditConfirm();
  int32_t EditCancel();
  int32_t DeleteRecord();
  // Deletes every record of the user selection; the number deleted. With
  // `transaction`, all or nothing: a failure rolls back what was deleted
  // (inside a transaction the caller runs, the caller's transaction decides).
  int32_t DeleteMarkedRecords(const TNmbCursorProgress& progress, bool transaction);

  // ---- Fields (numbered from 1). ----
  int32_t GetCountFields();
  int32_t GetFieldSpec(int fieldNo, TNmbFieldSpec& spec);
  int32_t GetFieldName(int fieldNo, std::string& name);
  int32_t GetDataType(int fieldNo);
  // The type object of column `fieldNo` and the offset of its value in a
  // record image, so that a caller reads and writes record images typed.
  int32_t GetFieldType(int fieldNo, const TNmbDataType*& type, int& position);
  int32_t GetEnumValue(int fieldNo, const std::string& text);
  int32_t GetLinkInfo(int fieldNo, int32_t recordId, std::string& info);
  int32_t FindLinkedRecordId(int fieldNo, const std::string& idInfo);
  int32_t GetBaseField(int fieldNo, int32_t& rltnHdl, int& baseFieldNo);
  int32_t GetPhysicalColumnName(int fieldNo, std::string& name);

  // ---- Order and range. ----
  int32_t SetIndex(const std::string& indexName, bool reverse);
  // A comma-separated column list ("-" before a name for descending).
  int32_t SetSortOrder(const std::string& sortOrder);
  int32_t SetUserRange(const uint8_t* lower, const uint8_t* upper, int fieldCountEnd, int fieldCountStart);
  int32_t ClearUserRange();
  // Key search on the index the cursor walks (SetIndex, SetSortOrder):
  // `keyRecord` is a record image holding the values of the index's first
  // `fieldCount` levels (0: all). Exact: 1 on the first record whose key
  // equals them, 0 when none does (the position stays). Not exact: 1 on the
  // first record at or after the key in the index's order, or on the last
  // record when none is; 0 for an empty cursor. -16 (engine code 6
  // recorded) when the cursor walks no index: none set, or a list (a static
  // filter, a link or a view) in its place.
  int32_t FindKey(const uint8_t* keyRecord, int fieldCount, bool exact);
  // Links the cursor to the parent cursor's relation at record
  // `parentRecNo`: the cursor sees the records whose child columns equal the
  // parent record's columns, as `staticLink` pairs them ("$Table[Column]" =
  // "$Table[Column]" parts, separated by "," ";" or " and "), sorted by
  // `sortBy` (an index name or a column list). A null parent removes the link.
  int32_t SetLink(TNmbCursor* parent, int32_t parentRecNo, const std::string& sortBy, const std::string& staticLink);

  // ---- Filters and selection. ----
  int32_t SetUserSqlFilter(const std::string& condition, int32_t syntax, bool user, int32_t mode);
  int32_t ActivateFilter();
  int32_t DeactivateFilter();
  int32_t SetWordFilter(const std::string& words, const std::string& columns, bool user);
  int32_t AddMark(int32_t recNo);
  int32_t RemoveMark(int32_t recNo);
  int32_t ToggleMark(int32_t recNo);
  int32_t IsMarked(int32_t recNo);
  int32_t Unmark();
  int32_t GetMarks(std::vector<int32_t>& marks);
  int32_t CountMarks();
  int32_t SortMarks(const std::string& sortOrder);
  int32_t GotoMark(int32_t delta, bool restart);
  TNmbFilterKind UserFilterKind() const { return FUserFilterKind; }
  TNmbFilterKind ActiveFilterKind() const { return FActiveFilterKind; }

  // ---- Search and bulk. ----
  int32_t Locate(const std::string& condition, int32_t syntax, int32_t mode);
  int32_t SearchAndReplace(const std::string& condition, const std::string& replacement, bool transaction,
                           const TNmbCursorProgress& progress);
  // Copies every record of the cursor into `dest` (mode 1 appends; other
  // modes copy nothing); sourceColumns[d - 1] is the source column of
  // destination column d (0: none). The number copied or a negated engine
  // code (recorded).
  int32_t ExportInto(TNmbAccessor& dest, const TNmbCursorProgress& progress, bool transaction, int32_t mode,
                     const std::vector<int>& sourceColumns);

  // ---- Blobs. ----
  int32_t InitGetBlob(int fieldNo, int32_t maxSize, int16_t& blobType);
  int32_t PerformGetBlob(void* buffer, int32_t size);
  int32_t GetBlobChunk(int32_t start, int32_t size, void* buffer);
  int32_t InitSetBlob(int fieldNo, int32_t size);
  int32_t SetBlobChunk(int32_t start, int32_t size, const void* buffer);
  int32_t SetBlob(int fieldNo, const void* buffer, int32_t size);
  // A Blob column's value with format code `blobType` of its own instead of
  // the column's (see NmbCursorSetBlobTyped).
  int32_t SetBlobTyped(int fieldNo, int16_t blobType, const void* buffer, int32_t size);

  // Reports a deletion whose moved record never came (a data file that
  // leaves the number free); the handle interface calls it before each
  // operation.
  void FlushPendingDeletion();

  // ---- TNmbTableListener. ----
  void RecordDeleted(int32_t recNo) override;
  void RecordMoved(int32_t fromRecNo, int32_t toRecNo) override;
  void TableChanged() override;

 private:
  struct TLinkPair {
    int ParentField;
    int ChildField;
  };

  // NmbCursor.cpp
  void BuildAccessPath();
  void CheckField(int fieldNo) const;
  bool Restore(int32_t recNo);
  // The index whose levels are exactly `levels`, or their reverse; -1 when none.
  int FindIndexFor(const std::vector<TNmbSortLevel>& levels, bool& reverse);
  // Finds or creates the index of `levels`; raises code 6 when none can be had.
  int IndexFor(const std::vector<TNmbSortLevel>& levels, bool& reverse);
  std::vector<TNmbSortLevel> ParseSortOrder(const std::string& sortOrder);
  // The records of the view in the cursor's order: the view's own, or the
  // sort order's when one is set.
  TNmbBookmarkList ViewInOrder();
  int32_t MoveResult(int32_t rc, bool record);
  // NmbCursorSearch.cpp: the work of DeleteMarkedRecords and ExportInto.
  int32_t DeleteMarks(const TNmbCursorProgress& progress);
  int32_t Export(TNmbAccessor& dest, const TNmbCursorProgress& progress, int32_t mode,
                 const std::vector<int>& sourceColumns);
  int32_t AfterPost(int32_t recNo, bool appended);
  void ToVisibleNeighbour(int32_t recNo);

  // NmbCursorLink.cpp
  std::vector<TLinkPair> ParseStaticLink(const std::string& text, TNmbBaseTable& parent);
  // The child records of the parent record, in the link's sort order.
  void ApplyLink(TNmbBookmarkList& out);
  void ClearLink();
  // The order the cursor shows: the link's sort (an index name or a column
  // list) while linked, else the cursor's own; empty for record numbers.
  std::vector<TNmbSortLevel> EffectiveOrder();

  // NmbCursorFilters.cpp
  std::shared_ptr<TNmbCursorCondition> Compile(const std::string& text, int32_t syntax, int32_t mode);
  // The records `cond` accepts (every record when null), in the cursor's order.
  void CollectMatches(const std::shared_ptr<TNmbCursorCondition>& cond, TNmbBookmarkList& out);
  // Puts `list` into the cursor's order (ascending without a sort order).
  void SortByOrder(TNmbBookmarkList& list, const std::vector<TNmbSortLevel>& order);
  void InsertInOrder(TNmbBookmarkList& list, int32_t recNo);
  static void RemoveFrom(TNmbBookmarkList& list, int32_t recNo);
  // Keeps the entries of `list` that are in `allowed`, in the order of `list`.
  static void KeepIn(TNmbBookmarkList& list, const TNmbBookmarkList& allowed);
  void ToUserSelection();
  void InstallActiveFilter();
  void CheckMarkRange(int32_t recNo);

  int32_t FHandle;
  std::shared_ptr<TNmbSession> FHold;  // keeps the session alive while the cursor lives
  TNmbLocalSession& FSession;
  int32_t FRltnHdl;
  int16_t FRltnIdx;
  TNmbBaseTable& FTable;
  std::unique_ptr<TNmbAccessor> FAccessor;
  TNmbRelationSet FBrowseSet;
  TNmbRelationSet FLinkSet;
  // The filter in force.
  TNmbFilterKind FActiveFilterKind = tfkNone;
  std::shared_ptr<TNmbCursorCondition> FActiveCondition;
  TNmbBookmarkList FActiveBookmarks;
  // The filter being built.
  TNmbFilterKind FUserFilterKind = tfkNone;
  std::shared_ptr<TNmbCursorCondition> FUserCondition;
  TNmbBookmarkList FUserBookmarks;
  bool FHasUserRange = false;
  TNmbRangeBound FUserRangeLower, FUserRangeUpper;
  std::vector<TNmbSortLevel> FSorting;  // empty: physical order
  // Master link: the parent relation and record, and the column pairs of a
  // static link (parent column, child column; 1-based).
  int32_t FParentTableHdl = 0;
  int32_t FParentRecNo = 0;
  std::string FStaticLink;
  int32_t FPrimaryTableHdl = 0;
  std::vector<TLinkPair> FLinkPairs;
  std::string FLinkSort;
  // A view of the table: the records it shows, in the result's order.
  bool FView = false;
  TNmbBookmarkList FViewRows;
  bool FDirtyFlag = false;
  TChangeCallback FChangeCallback;
  int32_t FPendingDeleted = 0;
  uint64_t FDeletionsSeen = 0;
  bool FListening = false;
};

// The compiled form of a filter or search condition over one table.
class TNmbCursorCondition {
 public:
  // Raises ENmbEngine when the text does not compile.
  TNmbCursorCondition(TNmbBaseTable& table, const std::string& text, TNmbPrepareOptions options);
  ~TNmbCursorCondition();
  bool Matches(const uint8_t* record);
  const std::string& Text() const { return FText; }

 private:
  std::string FText;
  std::unique_ptr<TNmbExprContext> FContext;
  std::unique_ptr<class TNmbSqlCondition> FCondition;
};

}  // namespace nmb
