// The cursor operations of the session interface, by cursor handle.
//
// Handles are slots 1 to 65535 of one process-wide table; creating a cursor
// takes the lowest free slot (-2 when none is free). A handle that names no
// cursor gives -101. Every operation runs inside the session boundary's
// guard: an engine failure is recorded as the session's last error and gives
// the operation's failure code (below, -100 where none is named); any other
// exception records engine code 123 and gives -102. No C++ exception leaves
// these functions.
//
// Closing a session's database or deleting the session disposes of its
// cursors; NmbCursorShutdown closes every cursor still registered (at
// program end, before static destruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NmbCursor.h"

namespace nmb {

// A table of `Size` slots that hands out the lowest free one. Thread-safe.
// The slots are made as they are first needed: a process that uses a few
// handles neither allocates nor scans the whole range.
template <class T, int32_t Size>
class TNmbHandleTable {
  struct TMemo;

 public:
  TNmbHandleTable() : items_(1), used_(1, false) {}

  // Takes the lowest free slot; its handle, or -2 when all are taken.
  int32_t Reserve() {
    std::lock_guard g(mu_);
    for (int32_t h = lowest_free_; h <= Size; ++h) {
      if (static_cast<size_t>(h) >= used_.size()) {
        used_.push_back(false);
        items_.emplace_back();
      }
      if (!used_[static_cast<size_t>(h)]) {
        used_[static_cast<size_t>(h)] = true;
        lowest_free_ = h + 1;
        return h;
      }
    }
    lowest_free_ = Size + 1;
    return -2;
  }
  // Fills a reserved slot.
  void Set(int32_t hdl, std::shared_ptr<T> item) {
    std::lock_guard g(mu_);
    generation_.fetch_add(1, std::memory_order_release);
    items_[static_cast<size_t>(hdl)] = std::move(item);
  }
  // Empties a slot and hands back what it held.
  std::shared_ptr<T> Release(int32_t hdl) {
    std::shared_ptr<T> item;
    {
      std::lock_guard g(mu_);
      if (!InRange(hdl) || !used_[static_cast<size_t>(hdl)]) return nullptr;
      generation_.fetch_add(1, std::memory_order_release);
      used_[static_cast<size_t>(hdl)] = false;
      lowest_free_ = std::min(lowest_free_, hdl);
      item = std::move(items_[static_cast<size_t>(hdl)]);
    }
    Forget(item.get());
    return item;
  }

  // An item borrowed for one operation: it stays alive while the borrow
  // lives, whatever happens to its slot meanwhile.
  class TBorrow {
   public:
    TBorrow() = default;
    TBorrow(const TBorrow&) = delete;
    TBorrow& operator=(const TBorrow&) = delete;
    ~TBorrow() {
      if (memo_) --memo_->Borrows;
    }
    T* get() const { return item_; }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_; }
    explicit operator bool() const { return item_ != nullptr; }

   private:
    friend class TNmbHandleTable;
    TBorrow(T* item, std::shared_ptr<T> owned, TMemo* memo) : item_(item), owned_(std::move(owned)), memo_(memo) {
      if (memo_) ++memo_->Borrows;
    }
    T* item_ = nullptr;
    std::shared_ptr<T> owned_;  // the item's hold, unless the thread's memo holds it
    TMemo* memo_ = nullptr;     // the memo that holds the item, while borrowed
  };

  // Borrows the item of a handle (empty for a free or unknown one). A
  // thread's memo holds the item it borrowed last: asked for the same handle
  // again while no slot changed, it lends it without the table's lock or a
  // change of the item's use count (reading a result borrows once per field).
  TBorrow Borrow(int32_t hdl) {
    TMemo& memo = Memo();
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (memo.Table == id_ && memo.Hdl == hdl && memo.Generation == generation && memo.Item)
      return TBorrow(memo.Item.get(), nullptr, &memo);
    // A memo of another handle or an older generation lets go of its item.
    if (memo.Borrows == 0 && memo.Item) memo = TMemo();
    std::shared_ptr<T> item;
    uint64_t seen;
    {
      std::lock_guard g(mu_);
      item = InRange(hdl) ? items_[static_cast<size_t>(hdl)] : nullptr;
      seen = generation_.load(std::memory_order_relaxed);
    }
    if (!item) return TBorrow();
    // A memo lent out for an operation still running stays as it is.
    if (memo.Borrows > 0) return TBorrow(item.get(), item, nullptr);
    memo.Table = id_;
    memo.Hdl = hdl;
    memo.Generation = seen;
    memo.Item = std::move(item);
    return TBorrow(memo.Item.get(), nullptr, &memo);
  }
  // The item of a handle, held for the caller.
  std::shared_ptr<T> Get(int32_t hdl) {
    std::lock_guard g(mu_);
    return InRange(hdl) ? items_[static_cast<size_t>(hdl)] : nullptr;
  }
  // Empties every slot whose item satisfies `pred` and hands the items back.
  template <class P>
  std::vector<std::shared_ptr<T>> ReleaseIf(P&& pred) {
    std::lock_guard g(mu_);
    std::vector<std::shared_ptr<T>> out;
    for (int32_t h = 1; h < Made(); ++h) {
      auto& item = items_[static_cast<size_t>(h)];
      if (!item || !pred(*item)) continue;
      generation_.fetch_add(1, std::memory_order_release);
      out.push_back(std::move(item));
      used_[static_cast<size_t>(h)] = false;
      lowest_free_ = std::min(lowest_free_, h);
    }
    for (const auto& item : out) Forget(item.get());
    return out;
  }

 private:
  struct TMemo {
    uint64_t Table = 0;  // the table's id
    int32_t Hdl = 0;
    uint64_t Generation = 0;
    std::shared_ptr<T> Item;
    int Borrows = 0;  // borrows of Item still alive
  };
  static TMemo& Memo() {
    thread_local TMemo memo;
    return memo;
  }
  // A released item leaves the releasing thread's memo at once (unless it
  // is borrowed there): it is not kept alive past its release by a memo.
  // Another thread's memo lets go of it at that thread's next borrow, which
  // sees the changed generation.
  void Forget(const T* item) {
    TMemo& memo = Memo();
    if (item && memo.Item.get() == item && memo.Borrows == 0) memo = TMemo();
  }
  // Slots 1 to Made() - 1 exist; guarded by mu_.
  int32_t Made() const { return static_cast<int32_t>(items_.size()); }
  bool InRange(int32_t hdl) const { return hdl >= 1 && hdl < Made(); }
  static uint64_t NewId() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }
  // Tells tables apart in a memo (another table may later take the address
  // of one that is gone).
  const uint64_t id_ = NewId();
  // Counts every change of a slot's item; a memo of another count is stale.
  std::atomic<uint64_t> generation_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<T>> items_;  // guarded by mu_
  std::vector<bool> used_;                 // guarded by mu_
  int32_t lowest_free_ = 1;                // guarded by mu_: no free slot below it
};

constexpr int32_t kNmbMaxCursors = 65535;

// The cursor of a handle, kept alive for the caller (engine side: commands
// that export into a cursor's accessor); null for an unknown handle.
std::shared_ptr<TNmbCursor> NmbCursorGet(int32_t hdl);
// Closes and frees every registered cursor.
void NmbCursorShutdown();

// ---- Life. ----
// A cursor on relation `rltnHdl` of session `sessHdl`: its handle, -105 for
// an unknown session, -17 for a handle that names no open relation of it,
// -2 when every cursor slot is taken.
int32_t NmbCursorCreate(int16_t sessHdl, int32_t rltnHdl, const std::string& tag);
// A cursor on a query's result relation, in the order of index `indexNo`
// (255: physical order): the statement's result cursor. With `viewRows`, the
// relation is the stored table of a live result and the cursor a view of
// those of its records, in that order (see TNmbCursor::SetViewRows).
int32_t NmbCursorCreateOnResult(int16_t sessHdl, int32_t rltnHdl, const std::string& tag, int indexNo,
                                const std::vector<int32_t>* viewRows = nullptr);
int32_t NmbCursorDelete(int32_t hdl);
int32_t NmbCursorRefresh(int32_t hdl, bool checkNet);
int32_t NmbCursorCanModify(int32_t hdl);
// The relation handle the cursor shows (for a view, its stored table's).
int32_t NmbCursorGetRelationHandle(int32_t hdl);
int32_t NmbCursorSetChangeCallback(int32_t hdl, TNmbCursor::TChangeCallback callback);

// ---- Moving. First and Last: 1, -11 at the end, -201 on failure. ----
int32_t NmbCursorFirst(int32_t hdl);
int32_t NmbCursorLast(int32_t hdl);
int32_t NmbCursorMoveBy(int32_t hdl, int32_t delta);
int32_t NmbCursorNext(int32_t hdl);
int32_t NmbCursorRecordNo(int32_t hdl);
int32_t NmbCursorSetRecordNo(int32_t hdl, int32_t recNo);
int32_t NmbCursorGetSequenceNo(int32_t hdl);
int32_t NmbCursorSetSequenceNo(int32_t hdl, int32_t seqNo);
int32_t NmbCursorRowCount(int32_t hdl);
int32_t NmbCursorIsSequenced(int32_t hdl);
int32_t NmbCursorCompareBookmarks(int32_t hdl, const std::string& indexName, int32_t r1, int32_t r2);

// ---- Records (buffers of GetRecordSize bytes in the table's layout). ----
int32_t NmbCursorGetRecord(int32_t hdl, uint8_t* buffer);
int32_t NmbCursorSetRecord(int32_t hdl, const uint8_t* buffer);
int32_t NmbCursorGetRecordSize(int32_t hdl);
int32_t NmbCursorGetRecordField(int32_t hdl, const uint8_t* buffer, int fieldNo, std::string& text);
int32_t NmbCursorSetFieldAsString(int32_t hdl, uint8_t* buffer, const std::string& fieldName,
                                  const std::optional<std::string>& text);
int32_t NmbCursorSetFieldAsStringW(int32_t hdl, uint8_t* buffer, const std::string& fieldName,
                                   const std::optional<std::u16string>& text);

// ---- Editing. ----
int32_t NmbCursorAppend(int32_t hdl);
int32_t NmbCursorAppendDuplicate(int32_t hdl);
int32_t NmbCursorAppendLinked(int32_t hdl, int32_t primaryHdl);
int32_t NmbCursorAppendWithIdInfo(int32_t hdl, const std::string& idInfo);
int32_t NmbCursorAppendConfirm(int32_t hdl);
int32_t NmbCursorAppendCancel(int32_t hdl);
int32_t NmbCursorEdit(int32_t hdl);
int32_t NmbCursorEditConfirm(int32_t hdl);
int32_t NmbCursorEditCancel(int32_t hdl);
int32_t NmbCursorDeleteRecord(int32_t hdl);
int32_t NmbCursorDeleteMarkedRecords(int32_t hdl, const TNmbCursorProgress& progress, bool transaction);

// ---- Fields. ----
int32_t NmbCursorGetCountFields(int32_t hdl);
int32_t NmbCursorGetFieldSpec(int32_t hdl, int fieldNo, TNmbFieldSpec& spec);
int32_t NmbCursorGetFieldName(int32_t hdl, int fieldNo, std::string& name);
int32_t NmbCursorGetDataType(int32_t hdl, int fieldNo);
// The shared type object of a column and the offset of its value in a record
// image (type objects live as long as the process).
int32_t NmbCursorGetFieldType(int32_t hdl, int fieldNo, const TNmbDataType*& type, int& position);
int32_t NmbCursorGetEnumValue(int32_t hdl, int fieldNo, const std::string& text);
int32_t NmbCursorGetLinkInfo(int32_t hdl, int fieldNo, int32_t recordId, std::string& info);
int32_t NmbCursorFindLinkedRecordId(int32_t hdl, int fieldNo, const std::string& idInfo);
int32_t NmbCursorGetBaseField(int32_t hdl, int fieldNo, int32_t& rltnHdl, int& baseFieldNo);
int32_t NmbCursorGetPhysicalColumnName(int32_t hdl, int fieldNo, std::string& name);

// ---- Order and range. ----
int32_t NmbCursorSetIndex(int32_t hdl, const std::string& indexName, bool reverse);
int32_t NmbCursorSetSortOrder(int32_t hdl, const std::string& sortOrder);
int32_t NmbCursorSetUserRange(int32_t hdl, const uint8_t* lower, const uint8_t* upper, int fieldCountEnd,
                              int fieldCountStart);
int32_t NmbCursorClearUserRange(int32_t hdl);
// Key search on the cursor's index (see TNmbCursor::FindKey): 1 found (or
// moved to the nearest), 0 not found, -16 without an index walk.
int32_t NmbCursorFindKey(int32_t hdl, const uint8_t* keyRecord, int fieldCount, bool exact);
int32_t NmbCursorSetLink(int32_t hdl, int32_t parentHdl, int32_t parentRecNo, const std::string& sortBy,
                         const std::string& staticLink);

// ---- Filters and selection. ----
int32_t NmbCursorSetUserSqlFilter(int32_t hdl, const std::string& condition, int32_t syntax, bool user, int32_t mode);
int32_t NmbCursorActivateFilter(int32_t hdl);
int32_t NmbCursorDeactivateFilter(int32_t hdl);
int32_t NmbCursorSetWordFilter(int32_t hdl, const std::string& words, const std::string& columns, bool user);
int32_t NmbCursorAddMark(int32_t hdl, int32_t recNo);
int32_t NmbCursorRemoveMark(int32_t hdl, int32_t recNo);
int32_t NmbCursorToggleMark(int32_t hdl, int32_t recNo);
int32_t NmbCursorIsMarked(int32_t hdl, int32_t recNo);
int32_t NmbCursorUnmark(int32_t hdl);
int32_t NmbCursorGetMarks(int32_t hdl, std::vector<int32_t>& marks);
int32_t NmbCursorCountMarks(int32_t hdl);
int32_t NmbCursorSortMarks(int32_t hdl, const std::string& sortOrder);
int32_t NmbCursorGotoMark(int32_t hdl, int32_t delta, bool restart);

// ---- Search and bulk. ----
// 1 when a record satisfies the condition (mode 5 moves there), 0 when none
// does, -44 for a condition that does not compile or fails.
int32_t NmbCursorLocate(int32_t hdl, const std::string& condition, int32_t syntax, int32_t mode);
int32_t NmbCursorSearchAndReplace(int32_t hdl, const std::string& condition, const std::string& replacement,
                                  bool transaction, const TNmbCursorProgress& progress);
// Copies the records of cursor `hdl` into the relation of cursor `destHdl`.
int32_t NmbCursorExportInto(int32_t hdl, int32_t destHdl, const TNmbCursorProgress& progress, bool transaction,
                            int32_t mode, const std::vector<int>& sourceColumns);

// ---- Blobs. ----
// The size of the value; `blobType` its format code: for a Blob the code it
// was stored with (the column's, or its own: see NmbCursorSetBlobTyped), 0
// for memos.
int32_t NmbCursorInitGetBlob(int32_t hdl, int fieldNo, int32_t maxSize, int16_t& blobType);
int32_t NmbCursorPerformGetBlob(int32_t hdl, void* buffer, int32_t size);
int32_t NmbCursorGetBlobChunk(int32_t hdl, int32_t start, int32_t size, void* buffer);
int32_t NmbCursorInitSetBlob(int32_t hdl, int fieldNo, int32_t size);
int32_t NmbCursorSetBlobChunk(int32_t hdl, int32_t start, int32_t size, const void* buffer);
// REQUIRES the cursor in edit or append state (-57 otherwise). The value is
// stored with the column's format code.
int32_t NmbCursorSetBlob(int32_t hdl, int fieldNo, const void* buffer, int32_t size);
// As NmbCursorSetBlob, but the Blob value is stored with format code
// `blobType` of its own; the data sets store linked blobs so: an odd code,
// then a 16-bit length and a file name relative to the database folder.
// -10 for an unknown column, -57 outside edit or append state, -100 for a
// column that is no Blob (168) or a negative size.
int32_t NmbCursorSetBlobTyped(int32_t hdl, int fieldNo, int16_t blobType, const void* buffer, int32_t size);

}  // namespace nmb
