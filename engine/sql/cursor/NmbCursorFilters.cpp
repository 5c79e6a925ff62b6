// The cursor's filters, user selection and marks, and what it does when its
// relation changes under it.
#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>

#include "NmbCursor.h"
#include "NmbCursorImpl.h"
#include "NmbLocSess.h"
#include "NmbSqlCondition.h"

namespace nmb {

using namespace cursor;

namespace {

// Collects the positive bookmarks of a list into a set. Zero and negative entries are dropped and
// duplicates collapse, so the set only answers membership questions. It does not keep order or
// count.
std::unordered_set<int32_t> AsSet(const TNmbBookmarkList& list) {
  std::unordered_set<int32_t> set;
  for (int i = 0; i < list.Count(); ++i)
    if (list[i] > 0) set.insert(list[i]);
  return set;
}

// Replaces the list's contents with `items` in their given order. Callers pass only positive
// numbers, so the result has no gaps.
void Assign(TNmbBookmarkList& list, const std::vector<int32_t>& items) {
  list.Clear();
  for (int32_t r : items) list.Add(r);
}

// True for an empty string and for one of spaces, tabs and line breaks only. SetUserSqlFilter
// treats such a condition as clearing the filter.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// Compiled conditions.

TNmbCursorCondition::TNmbCursorCondition(TNmbBaseTable& table, const std::string& text, TNmbPrepareOptions options)
    : FText(text), FContext(std::make_unique<TNmbExprContext>()), FCondition(std::make_unique<TNmbSqlCondition>(text)) {
  // The expression level follows the table: 6 when the table's level is 6 or more, else 5.
  FContext->Level = table.Level() >= 6 ? 6 : 5;
  FContext->AddBaseTable(table);
  FCondition->Prepare(*FContext, options);
}

TNmbCursorCondition::~TNmbCursorCondition() = default;

// Only `tbvTrue` accepts the record; any other result of the evaluation rejects it.
bool TNmbCursorCondition::Matches(const uint8_t* record) { return FCondition->Evaluate(0, record) == tbvTrue; }

// Only SQL syntax is accepted; anything else throws. Mode bits map to prepare options, and local
// formats also turn on native jokers. Errors from preparing the condition propagate as exceptions
// from the constructor.
std::shared_ptr<TNmbCursorCondition> TNmbCursor::Compile(const std::string& text, int32_t syntax, int32_t mode) {
  if (syntax != tcsSql) throw ENmbEngine::Fmt(nmbErrNotSupported, {"conditions in the procedure language"});
  TNmbPrepareOptions options = 0;
  if (mode & kNmbFilterCaseInsensitive) options |= tpoCaseInsensitive;
  if (mode & kNmbFilterWildcards) options |= tpoUseJokers;
  if (mode & kNmbFilterLocalFormats) options |= tpoLocalFormats | tpoNativeJokers;
  return std::make_shared<TNmbCursorCondition>(FTable, text, options);
}

// ---------------------------------------------------------------------------
// Record lists in the cursor's order.

void TNmbCursor::CollectMatches(const std::shared_ptr<TNmbCursorCondition>& cond, TNmbBookmarkList& out) {
  // Fills `out` with the records that pass `cond`, or with every record when `cond` is null. They
  // come in the cursor's order: the view's order, else the index for `FSorting`, else the scan's
  // default order.
  TNmbAccessor scan(FTable, "CursorScan");
  if (cond) scan.SetFilter([cond](const uint8_t* rec) { return cond->Matches(rec); });
  if (FView) {
    // A view's records are all there is to look at.
    scan.SetBookmarks(ViewInOrder());
    Must(scan.SetAccess(kNmbAccessBookmarks));
    out.Clear();
    int32_t r = scan.First();
    for (; r > 0; r = scan.Next()) out.Add(r);
    // Record-not-found ends the walk normally. Any other negative code becomes an exception
    // through Must.
    if (r < 0 && r != -nmbErrRecordNotFound) Must(r);
    return;
  }
  // With a sort order, the scan walks the index chosen by IndexFor, forward or reversed, so the
  // bookmarks arrive already sorted.
  if (!FSorting.empty()) {
    bool reverse = false;
    int k = IndexFor(FSorting, reverse);
    Must(scan.SetAccess(k, reverse));
  }
  // `out` is cleared first, so after the exchange it holds only this scan's bookmarks.
  Must(scan.AppendBookmarks());
  out.Clear();
  scan.ExchangeBookmarks(out);
}

// Three cases apply. An empty order on a view gives view order; an empty order otherwise gives the
// list's own Sort; any other order is walked along an index. View example: with FViewRows [7,3]
// and list [3,9,7,2], the ranks are (1,3), (MAX,9), (0,7), (MAX,2), giving [7,3,2,9].
void TNmbCursor::SortByOrder(TNmbBookmarkList& list, const std::vector<TNmbSortLevel>& order) {
  if (order.empty() && FView) {
    // A view's own order: its records as the result gave them, others after
    // them by number.
    std::unordered_map<int32_t, int> at;
    // emplace keeps the first position when a record appears twice in the view.
    for (int i = 0; i < FViewRows.Count(); ++i)
      if (FViewRows[i] > 0) at.emplace(FViewRows[i], i);
    auto rank = [&](int32_t r) {
      auto it = at.find(r);
      return std::pair<int, int32_t>(it == at.end() ? INT_MAX : it->second, r);
    };
    std::vector<int32_t> items;
    for (int i = 0; i < list.Count(); ++i)
      if (list[i] > 0) items.push_back(list[i]);
    std::sort(items.begin(), items.end(), [&](int32_t a, int32_t b) { return rank(a) < rank(b); });
    Assign(list, items);
    return;
  }
  if (order.empty()) {
    list.Sort();
    return;
  }
  // The list becomes a set, so duplicates collapse. Records the index walk never reaches are
  // dropped from the result.
  std::unordered_set<int32_t> wanted = AsSet(list);
  bool reverse = false;
  int k = IndexFor(order, reverse);
  TNmbAccessor scan(FTable, "CursorSort");
  Must(scan.SetAccess(k, reverse));
  std::vector<int32_t> sorted;
  int32_t r = scan.First();
  // The walk stops as soon as every wanted record has been found, rather than scanning the whole
  // index.
  for (; r > 0 && sorted.size() < wanted.size(); r = scan.Next())
    if (wanted.count(r)) sorted.push_back(r);
  if (r < 0 && r != -nmbErrRecordNotFound) Must(r);
  Assign(list, sorted);
}

// With a sort order or a view, the record is appended and the whole list re-sorted. Otherwise the
// list must already be ascending by number: [2,5,9] plus 6 gives [2,5,6,9], and gaps are dropped.
void TNmbCursor::InsertInOrder(TNmbBookmarkList& list, int32_t recNo) {
  if (!FSorting.empty() || FView) {
    list.Add(recNo);
    SortByOrder(list, FSorting);
    return;
  }
  std::vector<int32_t> items;
  for (int i = 0; i < list.Count(); ++i)
    if (list[i] > 0) items.push_back(list[i]);
  items.insert(std::upper_bound(items.begin(), items.end(), recNo), recNo);
  Assign(list, items);
}

// Keeps the list's own order and drops gaps and any record not in `allowed`.
void TNmbCursor::KeepIn(TNmbBookmarkList& list, const TNmbBookmarkList& allowed) {
  std::unordered_set<int32_t> ok = AsSet(allowed);
  std::vector<int32_t> kept;
  for (int i = 0; i < list.Count(); ++i)
    if (list[i] > 0 && ok.count(list[i])) kept.push_back(list[i]);
  Assign(list, kept);
}

void TNmbCursor::RemoveFrom(TNmbBookmarkList& list, int32_t recNo) {
  // Every copy of `recNo` is deleted, not just the first one found.
  for (int i = list.Find(recNo); i >= 0; i = list.Find(recNo)) list.Delete(i);
  list.Compress();
}

// An incremental user filter becomes the selection of its records.
void TNmbCursor::ToUserSelection() {
  // An incremental filter is evaluated now and its matches become the list. A static filter keeps
  // the bookmarks it already has, and no filter starts an empty list. The condition is dropped, so
  // the list is fixed from here on.
  if (FUserFilterKind == tfkIncremental) CollectMatches(FUserCondition, FUserBookmarks);
  if (FUserFilterKind == tfkNone) FUserBookmarks.Clear();
  FUserFilterKind = tfkBookmarks;
  FUserCondition.reset();
}

// ---------------------------------------------------------------------------
// Filters.

int32_t TNmbCursor::SetUserSqlFilter(const std::string& condition, int32_t syntax, bool user, int32_t mode) {
  // The low four bits choose the kind; the remaining bits are flags that Compile reads.
  int32_t kind = mode & 15;
  if (kind != kNmbFilterStatic && kind != kNmbFilterIncremental && kind != kNmbFilterAdd &&
      kind != kNmbFilterIntersect && kind != kNmbFilterRemove)
    throw ENmbEngine::Fmt(kErrInvalidParameter, {"Mode"});
  // Add, intersect and remove combine with the user selection only; the active filter refuses
  // them.
  bool selection = kind == kNmbFilterAdd || kind == kNmbFilterIntersect || kind == kNmbFilterRemove;
  if (selection && !user) throw ENmbEngine::Fmt(kErrInvalidParameter, {"Mode"});
  // Only clearing the active filter rebuilds the access path; the user filter is just reset.
  if (IsBlank(condition)) {
    if (user) {
      FUserFilterKind = tfkNone;
      FUserCondition.reset();
      FUserBookmarks.Clear();
    } else {
      FActiveFilterKind = tfkNone;
      FActiveCondition.reset();
      FActiveBookmarks.Clear();
      BuildAccessPath();
    }
    return 0;
  }
  std::shared_ptr<TNmbCursorCondition> cond;
  // Only ENmbEngine failures are caught. They are recorded as the last error and reported as
  // kApiBadCondition instead of being thrown.
  try {
    cond = Compile(condition, syntax, mode);
  } catch (const ENmbEngine& e) {
    Services().LastError.SetLastError(e);
    return kApiBadCondition;
  }
  if (kind == kNmbFilterStatic || kind == kNmbFilterIncremental) {
    TNmbFilterKind k = kind == kNmbFilterStatic ? tfkStatic : tfkIncremental;
    if (user) {
      FUserCondition = cond;
      FUserFilterKind = k;
      FUserBookmarks.Clear();
      // A static user filter without a parent link collects its matches now; with a parent link it
      // rebuilds the access path instead. An incremental one keeps only its condition.
      if (k == tfkStatic && FParentTableHdl == 0) CollectMatches(cond, FUserBookmarks);
      if (k == tfkStatic && FParentTableHdl != 0) BuildAccessPath();
    } else {
      FActiveCondition = cond;
      FActiveFilterKind = k;
      BuildAccessPath();
    }
    return 0;
  }
  // Turns the current user filter into a bookmark list first, so the new matches can be combined
  // with it.
  ToUserSelection();
  TNmbBookmarkList matches;
  CollectMatches(cond, matches);
  // Adds matches not already selected, then re-sorts the whole selection into the cursor's order.
  if (kind == kNmbFilterAdd) {
    std::unordered_set<int32_t> have = AsSet(FUserBookmarks);
    for (int i = 0; i < matches.Count(); ++i)
      if (matches[i] > 0 && !have.count(matches[i])) FUserBookmarks.Add(matches[i]);
    SortByOrder(FUserBookmarks, FSorting);
  } else {
    std::unordered_set<int32_t> hit = AsSet(matches);
    std::vector<int32_t> kept;
    for (int i = 0; i < FUserBookmarks.Count(); ++i) {
      int32_t r = FUserBookmarks[i];
      // Intersect keeps selected records that matched; remove keeps those that did not. Example:
      // selection [4,8,9] with matches {8} gives [8] or [4,9]. The order is preserved.
      if (r > 0 && (hit.count(r) > 0) == (kind == kNmbFilterIntersect)) kept.push_back(r);
    }
    Assign(FUserBookmarks, kept);
  }
  return 0;
}

// The user filter replaces the active one and the user side is emptied. With no user filter this
// clears the active filter.
int32_t TNmbCursor::ActivateFilter() {
  FActiveFilterKind = FUserFilterKind;
  FActiveCondition = FUserCondition;
  FActiveBookmarks = FUserBookmarks;
  FUserFilterKind = tfkNone;
  FUserCondition.reset();
  FUserBookmarks.Clear();
  BuildAccessPath();
  return 0;
}

int32_t TNmbCursor::DeactivateFilter() {
  // Without an active filter nothing changes, and the user filter is left as it is.
  if (FActiveFilterKind == tfkNone) return 0;
  FUserFilterKind = FActiveFilterKind;
  FUserCondition = FActiveCondition;
  FUserBookmarks = FActiveBookmarks;
  FActiveFilterKind = tfkNone;
  FActiveCondition.reset();
  FActiveBookmarks.Clear();
  BuildAccessPath();
  return 0;
}

int32_t TNmbCursor::SetWordFilter(const std::string&, const std::string&, bool) {
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"word filters (full-text indexes are not available)"});
}

// ---------------------------------------------------------------------------
// Marks.

void TNmbCursor::CheckMarkRange(int32_t recNo) {
  // Marks accept only 1..RecordCount; anything else throws record-not-found rather than returning
  // an API code.
  if (recNo < 1 || recNo > FTable.RecordCount()) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
}

int32_t TNmbCursor::AddMark(int32_t recNo) {
  CheckMarkRange(recNo);
  ToUserSelection();
  // Already marked records are left alone, so no duplicate enters the list.
  if (FUserBookmarks.Find(recNo) < 0) InsertInOrder(FUserBookmarks, recNo);
  return 0;
}

int32_t TNmbCursor::RemoveMark(int32_t recNo) {
  CheckMarkRange(recNo);
  ToUserSelection();
  RemoveFrom(FUserBookmarks, recNo);
  return 0;
}

int32_t TNmbCursor::ToggleMark(int32_t recNo) { return IsMarked(recNo) ? RemoveMark(recNo) : AddMark(recNo); }

// Gives 1 or 0. Numbers of zero or below are never marked.
int32_t TNmbCursor::IsMarked(int32_t recNo) { return recNo > 0 && FUserBookmarks.Find(recNo) >= 0 ? 1 : 0; }

// Clears the user filter of any kind, not just the bookmarks.
int32_t TNmbCursor::Unmark() {
  FUserBookmarks.Clear();
  FUserCondition.reset();
  FUserFilterKind = tfkNone;
  return 0;
}

int32_t TNmbCursor::GetMarks(std::vector<int32_t>& marks) {
  marks.clear();
  for (int i = 0; i < FUserBookmarks.Count(); ++i)
    if (FUserBookmarks[i] > 0) marks.push_back(FUserBookmarks[i]);
  return static_cast<int32_t>(marks.size());
}

int32_t TNmbCursor::CountMarks() {
  int32_t n = 0;
  for (int i = 0; i < FUserBookmarks.Count(); ++i)
    if (FUserBookmarks[i] > 0) ++n;
  return n;
}

// A bad sort order is recorded as the last error and returns kApiBadIndexDef; the marks are left
// unsorted.
int32_t TNmbCursor::SortMarks(const std::string& sortOrder) {
  std::vector<TNmbSortLevel> levels;
  try {
    levels = ParseSortOrder(sortOrder);
  } catch (const ENmbEngine& e) {
    Services().LastError.SetLastError(e);
    return kApiBadIndexDef;
  }
  SortByOrder(FUserBookmarks, levels);
  return 0;
}

// Walks the cursor's own accessor to the next marked record. It starts from the ends when
// `restart` is set, else from the current record. Only the sign of `delta` is used: zero or more
// goes forward.
int32_t TNmbCursor::GotoMark(int32_t delta, bool restart) {
  std::unordered_set<int32_t> marks = AsSet(FUserBookmarks);
  if (marks.empty()) return kApiNoRecord;
  // When the read lock cannot be taken, the function returns kApiNotNow without moving.
  if (FTable.BeginRead(true) < 0) return kApiNotNow;
  int32_t old = FAccessor->RecordNo();
  bool forward = delta >= 0;
  int32_t r =
      restart ? (forward ? FAccessor->First() : FAccessor->Last()) : (forward ? FAccessor->Next() : FAccessor->Prior());
  while (r > 0 && !marks.count(r)) r = forward ? FAccessor->Next() : FAccessor->Prior();
  FTable.EndRead();
  if (r > 0) return 1;
  // When nothing is found, the starting position is restored. A starting number of zero or below
  // goes back through GotoRecord instead of Restore.
  if (old > 0)
    Restore(old);
  else
    FAccessor->GotoRecord(old);
  // Running off the end gives kApiNoRecord; any other failure gives kApiNotNow.
  return r == -nmbErrRecordNotFound || r == 0 ? kApiNoRecord : kApiNotNow;
}

// ---------------------------------------------------------------------------
// Changes of the relation.

void TNmbCursor::FlushPendingDeletion() {
  // Reports a held deletion as (recNo, 0) when no move filled its number.
  if (FPendingDeleted == 0) return;
  int32_t deleted = FPendingDeleted;
  FPendingDeleted = 0;
  if (FChangeCallback) FChangeCallback(SessionHdl(), FHandle, deleted, 0);
}

// An earlier held deletion is reported first. The counter tells DeleteMarks that this notification
// arrived. The record leaves the user, active and view lists.
void TNmbCursor::RecordDeleted(int32_t recNo) {
  FlushPendingDeletion();
  ++FDeletionsSeen;
  RemoveFrom(FUserBookmarks, recNo);
  RemoveFrom(FActiveBookmarks, recNo);
  RemoveFrom(FViewRows, recNo);
  FDirtyFlag = true;
  // The last record leaves no number to fill; any other may be filled by
  // the last record, which RecordMoved reports next.
  if (recNo > FTable.RecordCount()) {
    if (FChangeCallback) FChangeCallback(SessionHdl(), FHandle, recNo, 0);
  } else {
    FPendingDeleted = recNo;
  }
}

void TNmbCursor::RecordMoved(int32_t fromRecNo, int32_t toRecNo) {
  // Only lists that contain `fromRecNo` are rebuilt; it is renumbered to `toRecNo` and gaps are
  // dropped.
  for (TNmbBookmarkList* list : {&FUserBookmarks, &FActiveBookmarks, &FViewRows}) {
    int i = list->Find(fromRecNo);
    if (i < 0) continue;
    std::vector<int32_t> items;
    for (int k = 0; k < list->Count(); ++k)
      if ((*list)[k] > 0) items.push_back((*list)[k] == fromRecNo ? toRecNo : (*list)[k]);
    Assign(*list, items);
  }
  FDirtyFlag = true;
  // When a move fills a held deletion, both are reported together. Deleting 4 and then moving 10
  // to 4 gives (4, 10).
  if (FPendingDeleted == toRecNo) {
    FPendingDeleted = 0;
    if (FChangeCallback) FChangeCallback(SessionHdl(), FHandle, toRecNo, fromRecNo);
  }
}

void TNmbCursor::TableChanged() {
  FDirtyFlag = true;
  // Only an empty table clears the lists; otherwise they stay and the cursor is just marked dirty.
  if (FTable.RecordCount() == 0) {
    FUserBookmarks.Clear();
    FActiveBookmarks.Clear();
    FViewRows.Clear();
  }
}

}  // namespace nmb
