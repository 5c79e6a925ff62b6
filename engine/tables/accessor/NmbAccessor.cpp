// TNmbAccessor: life, positions, access paths, ranges, bookmarks, the edit
// protocol and the table's notifications.
//
// Every move runs under a read lock of the table, and every operation on the
// current record (Edit, Post, DeleteRecord, reading it) takes its lock before
// it reads the record number: taking the lock replays other sessions' record
// moves into RecordMoved, so the number read afterwards names the record as
// the table numbers it now.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "NmbAccessorImpl.h"
#include "NmbEndian.h"
#include "NmbIndexFile.h"

namespace nmb {

namespace {

// With a filter or an index range, RecordCount counts by walking the path. A table holding this
// many records or more returns -1 instead.
constexpr int32_t kCountLimit = 10000;  // counting by moving stops being worth it here
// Edit sleeps this long between attempts while the record is locked elsewhere (code 105), until
// the session's LockingTimeout has passed.
constexpr int kEditRetryMs = 100;

// Index items begin with the record number as a 4-byte little-endian value, and the record ID
// column uses the same encoding.
int32_t LoadRef(const uint8_t* p) { return LoadLE<int32_t>(std::span<const uint8_t>(p, 4)); }
void StoreRef(uint8_t* p, int32_t v) { StoreLE<int32_t>(std::span<uint8_t>(p, 4), v); }

}  // namespace

// ---------------------------------------------------------------------------
// Life.

TNmbAccessor::TNmbAccessor(TNmbBaseTable& relation, std::string tag, TNmbRelationResolver* catalog)
    : table_(relation), tag_(std::move(tag)), catalog_(catalog), rel_idx_(relation.RelIdx()) {
  // cur_ holds the current record, work_ the record being appended or edited, and orig_ the image
  // read at Edit, which ReplaceRecord compares with. All three have the table's record size.
  size_t size = static_cast<size_t>(std::max<int32_t>(table_.GetRecordSize(), 0));
  cur_.assign(size, 0);
  work_.assign(size, 0);
  orig_.assign(size, 0);
  // Registering makes the table's replace, delete and move notifications reach this accessor. The
  // relation is retained for as long as the accessor exists and released in the destructor.
  table_.AddListener(this);
  if (catalog_) catalog_->RetainRelation(rel_idx_);
}

TNmbAccessor::~TNmbAccessor() {
  // Cancel runs before the listener is removed, so an edit lock is ended and a reserved autonumber
  // is given back while the accessor is still registered.
  if (state_ != esBrowse) Cancel();
  table_.RemoveListener(this);
  if (catalog_) catalog_->ReleaseRelation(rel_idx_);
}

TNmbLastError& TNmbAccessor::Err() { return table_.Services().LastError; }

int16_t TNmbAccessor::Fail(int code, std::initializer_list<TNmbArg> args) { return Err().SetLastError(code, args); }

// The clone copies position, access path, range, filter and bookmarks, but not the edit state or
// the record buffers. It starts in browse mode, and during an append it takes the position saved
// before the append.
std::unique_ptr<TNmbAccessor> TNmbAccessor::CreateClone(const std::string& tag) const {
  auto a = std::make_unique<TNmbAccessor>(table_, tag, catalog_);
  a->bookmarks_ = bookmarks_;
  a->unidirectional_ = unidirectional_;
  a->rec_no_ = rec_no_ == 0 && state_ == esAppend ? saved_rec_no_ : rec_no_;
  a->seq_no_ = seq_no_;
  a->access_ = access_;
  a->index_no_ = index_no_;
  a->key_ = key_;
  a->bm_pos_ = bm_pos_;
  a->reverse_ = reverse_;
  a->has_range_ = has_range_;
  a->lower_ = lower_;
  a->upper_ = upper_;
  a->lower_item_ = lower_item_;
  a->upper_item_ = upper_item_;
  a->filter_ = filter_;
  return a;
}

void TNmbAccessor::Reset() {
  if (state_ != esBrowse) Cancel();
  ClearRange();
  access_ = tatRecordNo;
  index_no_ = kNmbNoIndex;
  reverse_ = false;
  filter_ = nullptr;
  bookmarks_.Clear();
  ClearPosition(-1);
}

// Saves the position together with its access path and range. Pop restores them, and RecordMoved
// keeps the saved record numbers current while they wait on the stack.
void TNmbAccessor::Push() {
  stack_.push_back(TPosition{rec_no_, seq_no_, key_, bm_pos_, access_, index_no_, reverse_, has_range_, lower_, upper_,
                             lower_item_, upper_item_, record_deleted_, moved_in_});
}

int16_t TNmbAccessor::Pop() {
  // Pop on an empty stack fails as record-not-found and leaves the position unchanged.
  if (stack_.empty()) return Fail(nmbErrRecordNotFound, {});
  TPosition p = std::move(stack_.back());
  stack_.pop_back();
  rec_no_ = p.RecNo;
  seq_no_ = p.SeqNo;
  key_ = std::move(p.Key);
  bm_pos_ = p.BmPos;
  access_ = p.Access;
  index_no_ = p.IndexNo;
  reverse_ = p.Reverse;
  has_range_ = p.HasRange;
  lower_ = std::move(p.Lower);
  upper_ = std::move(p.Upper);
  lower_item_ = std::move(p.LowerItem);
  upper_item_ = std::move(p.UpperItem);
  record_deleted_ = p.Deleted;
  moved_in_ = p.MovedIn;
  cur_valid_ = false;
  return 0;
}

// The access path, range and filter are always copied. Bookmarks are moved, copied or left as they
// are depending on mode, so bm_pos_ is looked up again in this accessor's own list.
void TNmbAccessor::TakeOver(TNmbAccessor& other, TNmbTakeOverMode mode) {
  if (state_ != esBrowse) Cancel();
  access_ = other.access_;
  index_no_ = other.index_no_;
  reverse_ = other.reverse_;
  has_range_ = other.has_range_;
  lower_ = other.lower_;
  upper_ = other.upper_;
  lower_item_ = other.lower_item_;
  upper_item_ = other.upper_item_;
  filter_ = other.filter_;
  if (mode == tomMove) {
    bookmarks_ = std::move(other.bookmarks_);
    other.bookmarks_.Clear();
  } else if (mode == tomCopy) {
    bookmarks_ = other.bookmarks_;
  }
  rec_no_ = other.rec_no_ == 0 && other.state_ == esAppend ? other.saved_rec_no_ : other.rec_no_;
  seq_no_ = other.seq_no_;
  key_ = other.key_;
  bm_pos_ = access_ == tatBookmarks && rec_no_ > 0 ? bookmarks_.Find(rec_no_) : -1;
  record_deleted_ = other.record_deleted_;
  moved_in_ = other.moved_in_;
  cur_valid_ = false;
}

// ---------------------------------------------------------------------------
// Index helpers.

TNmbIndexFile* TNmbAccessor::Index() {
  // Every index operation goes through here, so an index that cannot be opened raises
  // kAccErrIndexCorrupt with its name.
  TNmbIndexFile* f = table_.OpenIndex(index_no_);
  if (!f) throw ENmbEngine::Fmt(kAccErrIndexCorrupt, {table_.IndexName(index_no_)});
  return f;
}

// An item shorter than four bytes carries no record number and yields 0, which the step functions
// treat as the end.
int32_t TNmbAccessor::RefOf(const std::vector<uint8_t>& item) const {
  return item.size() >= 4 ? LoadRef(item.data()) : 0;
}

// The item is sized for the longest possible key and then trimmed to the length BuildItem reports.
// Expression indexes are refused because their key cannot be built from the columns.
void TNmbAccessor::BuildKey(int32_t recNo, const uint8_t* record, std::vector<uint8_t>& out) {
  TNmbIndexFile* f = Index();
  if (f->Definition().Calculated) throw ENmbEngine::Fmt(nmbErrNotSupported, {"expression indexes"});
  const TNmbIndexKeyInfo& keys = f->Keys();
  out.resize(static_cast<size_t>(keys.MaxItemSize()));
  size_t n = keys.BuildItem(std::span<const uint8_t>(record, cur_.size()), recNo, out.data());
  out.resize(n);
}

// Compares only the first `levels` key levels, and no more than either item holds. Descending
// levels flip the sign, so a negative result always means the item sorts before the bound in index
// order.
int TNmbAccessor::ComparePrefix(const std::vector<uint8_t>& item, const std::vector<uint8_t>& bound,
                                size_t levels) const {
  TNmbIndexFile* f = table_.OpenIndex(index_no_);
  const TNmbIndexKeyInfo& keys = f->Keys();
  auto a = keys.SplitLevels(item);
  auto b = keys.SplitLevels(bound);
  const auto& ls = keys.Levels();
  for (size_t i = 0; i < levels && i < ls.size() && i < a.size() && i < b.size(); ++i) {
    int r = keys.CompareLevel(ls[i], a[i], b[i], 0);
    if (r != 0) return ls[i].Descending ? -r : r;
  }
  return 0;
}

// Each bound compares only as many levels as it has values. A lower bound with the single value
// "B" therefore accepts every item whose first level is "B" when inclusive, and rejects them all
// when exclusive.
bool TNmbAccessor::InRange(const std::vector<uint8_t>& item) const {
  if (!has_range_) return true;
  if (!lower_.IsOpen()) {
    int c = ComparePrefix(item, lower_item_, lower_.Values.size());
    if (c < 0 || (c == 0 && !lower_.Inclusive)) return false;
  }
  if (!upper_.IsOpen()) {
    int c = ComparePrefix(item, upper_item_, upper_.Values.size());
    if (c > 0 || (c == 0 && !upper_.Inclusive)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Steps of the underlying order. Each sets rec_no_ (and key_ or bm_pos_) to
// the record it reaches and returns its number, or returns 0 at the end.

int32_t TNmbAccessor::StepFirst(bool forward) {
  switch (access_) {
    case tatRecordNo: {
      int32_t n = forward ? table_.GetFirstRecordNo() : table_.GetLastRecordNo();
      return n > 0 ? (rec_no_ = n) : 0;
    }
    case tatBookmarks: {
      int pos = forward ? bookmarks_.FindFirst() : bookmarks_.FindLast();
      if (pos < 0) return 0;
      bm_pos_ = pos;
      return rec_no_ = bookmarks_[pos];
    }
    case tatIndex: {
      TNmbIndexFile* f = Index();
      std::vector<uint8_t> out, other;
      // A forward start looks for the first item inside the lower bound, and a backward start
      // looks for the last item inside the upper bound.
      bool lowerSide = forward;
      const TNmbRangeBound& b = lowerSide ? lower_ : upper_;
      const std::vector<uint8_t>& bitem = lowerSide ? lower_item_ : upper_item_;
      auto ok = [&](const std::vector<uint8_t>& it) {
        if (b.IsOpen()) return true;
        int c = ComparePrefix(it, bitem, b.Values.size());
        if (lowerSide) return c > 0 || (c == 0 && b.Inclusive);
        return c < 0 || (c == 0 && b.Inclusive);
      };
      if (!has_range_ || b.IsOpen()) {
        if ((forward ? f->Erster_Index(out) : f->Letzter_Index(out)) != 0) return 0;
      } else {
        // Search near the bound, then walk to the first item on its inner side.
        std::vector<uint8_t> search = bitem;
        // The record number part is set to INT32_MIN, the lowest int32 value, so the search aims
        // at the bound's key rather than at any one record. The walks below correct wherever it
        // lands.
        StoreRef(search.data(), INT32_MIN);
        // When the search finds nothing, the walk starts from the last item. When the index has no
        // items at all, the result is 0.
        if (f->Suche_Index(search, out) != 0 && f->Letzter_Index(out) != 0) return 0;
        if (lowerSide) {
          while (f->Vorheriger_Index(out, other) == 0 && ok(other)) out = other;
          while (!ok(out)) {
            if (f->Naechster_Index(out, other) != 0) return 0;
            out = other;
          }
        } else {
          while (f->Naechster_Index(out, other) == 0 && ok(other)) out = other;
          while (!ok(out)) {
            if (f->Vorheriger_Index(out, other) != 0) return 0;
            out = other;
          }
        }
      }
      // The item must also lie inside the opposite bound. A range whose lower bound sorts above
      // its upper bound therefore yields no record.
      if (!InRange(out)) return 0;
      key_ = std::move(out);
      return rec_no_ = RefOf(key_);
    }
    default:
      return 0;
  }
}

int32_t TNmbAccessor::Step(bool forward) {
  switch (access_) {
    case tatRecordNo: {
      int32_t n;
      if (forward && record_deleted_ && moved_in_)
        n = rec_no_;  // the record that took the deleted one's number comes next
      else
        n = forward ? table_.GetNextRecordNo(rec_no_) : table_.GetPrevRecordNo(rec_no_);
      return n > 0 ? (rec_no_ = n) : 0;
    }
    case tatBookmarks: {
      // A deleted current record leaves its place in the list (a hole): the
      // walk goes on from there, to its neighbours in the list.
      const bool gap = record_deleted_ && bm_pos_ >= 0;
      // bm_pos_ is looked up again when it no longer names rec_no_, for example after
      // SetBookmarks. The exception is a deleted record, whose hole keeps its place in the list.
      if (!gap && (bm_pos_ < 0 || bm_pos_ >= bookmarks_.Count() || bookmarks_[bm_pos_] != rec_no_))
        bm_pos_ = bookmarks_.Find(rec_no_);
      if (bm_pos_ < 0) return 0;
      int pos = forward ? bookmarks_.FindNext(bm_pos_) : bookmarks_.FindPrev(bm_pos_);
      if (pos < 0) return 0;
      bm_pos_ = pos;
      return rec_no_ = bookmarks_[pos];
    }
    case tatIndex: {
      TNmbIndexFile* f = Index();
      std::vector<uint8_t> out;
      int r = forward ? f->Naechster_Index(key_, out) : f->Vorheriger_Index(key_, out);
      // A result of -1 means the current item is no longer in the index. Going forward, the search
      // result itself is the next item. Going backward, the walk takes the item before it, or the
      // last item when the search finds none.
      if (r == -1) {
        // The current item is gone (the record was changed or deleted): go
        // on from the place it would have.
        std::vector<uint8_t> at;
        int s = f->Suche_Index(key_, at);
        if (forward)
          r = s == 0 ? (out = std::move(at), 0) : 1;
        else
          r = s == 0 ? f->Vorheriger_Index(at, out) : f->Letzter_Index(out);
      }
      if (r != 0 || !InRange(out)) return 0;
      key_ = std::move(out);
      return rec_no_ = RefOf(key_);
    }
    default:
      return 0;
  }
}

// Numbers below 1 are never accepted. The record is read only for a filter or a bookmark list,
// whose entries may name records that no longer exist. A successful read leaves the accepted
// record in cur_.
bool TNmbAccessor::Accepts(int32_t recNo) {
  if (recNo < 1) return false;
  bool mustRead = filter_ || access_ == tatBookmarks;
  if (!mustRead) return true;
  // A bookmark beyond both the record count and the last record number is rejected without a read.
  if (access_ == tatBookmarks && recNo > table_.RecordCount() && table_.GetLastRecordNo() < recNo) return false;
  int16_t rc = table_.ReadRecord(recNo, cur_.data());
  if (rc == -nmbErrRecordNotFound) return false;
  NmbAccMust(rc);
  cur_valid_ = true;
  return !filter_ || filter_(cur_.data());
}

// Running off either end is the normal end of a walk: it is reported as a
// result, not thrown, since a data set meets it on every open and walk.
int32_t TNmbAccessor::Move(bool fromEnd, bool forward) {
  return Guarded([&]() -> int32_t {
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
    // userForward is the direction in the caller's order: Next and First give true whether or not
    // the path is reversed, while `forward` is the physical direction.
    bool userForward = forward != reverse_;
    // rec_no_ is -1 before the first record and 0 after the last. From before the first, only a
    // forward move works, and it restarts at the first record. After the last, only a backward
    // move works, and it restarts at the last record.
    if (!fromEnd && rec_no_ == -1) {
      if (!userForward) return Fail(nmbErrRecordNotFound, {});
      fromEnd = true;
    } else if (!fromEnd && rec_no_ == 0) {
      if (userForward) return Fail(nmbErrRecordNotFound, {});
      fromEnd = true;
    }
    // The key is rebuilt from the stored record, so the index walk can continue from this
    // position.
    if (!fromEnd && access_ == tatIndex && key_.empty()) {
      // A position taken without its key (a cancelled append): compute it.
      std::vector<uint8_t> rec(cur_.size());
      NmbAccMust(table_.ReadRecord(rec_no_, rec.data()));
      BuildKey(rec_no_, rec.data(), key_);
    }
    int32_t seq = seq_no_;
    bool first = true;
    for (;;) {
      cur_valid_ = false;
      int32_t n = (fromEnd && first) ? StepFirst(forward) : Step(forward);
      first = false;
      record_deleted_ = false;
      moved_in_ = false;
      // Running off the end leaves the position after the last record (0, sequence -2) when moving
      // forward, or before the first record (-1) when moving backward.
      if (n <= 0) {
        ClearPosition(userForward ? 0 : -1);
        if (userForward) seq_no_ = -2;
        return Fail(nmbErrRecordNotFound, {});
      }
      if (Accepts(n)) break;
    }
    // Sequence numbers count from 1 in the caller's order. First gives 1 and Last gives -1
    // (unknown). From sequence 5, Next gives 6 and Prior gives 4, and Prior from 1 gives -1.
    if (fromEnd)
      seq_no_ = userForward ? 1 : -1;
    else if (seq > 0)
      seq_no_ = userForward ? seq + 1 : (seq > 1 ? seq - 1 : -1);
    else
      seq_no_ = -1;
    return rec_no_;
  });
}

// SetPosition leaves the sequence number, index key and bookmark position untouched. ClearPosition
// resets those as well.
void TNmbAccessor::SetPosition(int32_t recNo) {
  rec_no_ = recNo;
  cur_valid_ = false;
  record_deleted_ = false;
  moved_in_ = false;
}

void TNmbAccessor::ClearPosition(int32_t recNo) {
  SetPosition(recNo);
  seq_no_ = -1;
  key_.clear();
  bm_pos_ = -1;
}

// ---------------------------------------------------------------------------
// Moving.

int32_t TNmbAccessor::ToBoT() {
  ClearPosition(-1);
  return 0;
}
int32_t TNmbAccessor::First() { return Move(true, !reverse_); }
int32_t TNmbAccessor::Last() { return Move(true, reverse_); }
int32_t TNmbAccessor::Next() { return Move(false, !reverse_); }
int32_t TNmbAccessor::Prior() { return Move(false, reverse_); }

// Each step is a separate Move with its own lock. The first failure returns its negative code, and
// a delta of 0 returns rec_no_ as it is, which may be -1 or 0.
int32_t TNmbAccessor::MoveBy(int32_t delta) {
  int32_t r = rec_no_;
  for (; delta > 0; --delta)
    if ((r = Next()) < 0) return r;
  for (; delta < 0; ++delta)
    if ((r = Prior()) < 0) return r;
  return r;
}

int32_t TNmbAccessor::GotoRecord(int32_t recordNo) {
  return Guarded([&]() -> int32_t {
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
    // Asking for the current, undeleted record keeps the buffer and the sequence number without
    // reading again.
    if (recordNo == rec_no_ && !record_deleted_) return rec_no_;
    if (recordNo == -1) {
      ClearPosition(-1);
      return 0;
    }
    if (recordNo == 0) {
      // During an append, position 0 is the append position itself, so it is left untouched.
      if (state_ == esAppend) return 0;
      ClearPosition(0);
      seq_no_ = -2;
      return 0;
    }
    if (recordNo < -1) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    std::vector<uint8_t> rec(cur_.size());
    // A failed read raises the error before any member changes. The record is not checked against
    // the range, filter or bookmark list, and bm_pos_ becomes -1 when the record is not in the
    // list.
    NmbAccMust(table_.ReadRecord(recordNo, rec.data()));
    if (access_ == tatIndex) BuildKey(recordNo, rec.data(), key_);
    if (access_ == tatBookmarks) bm_pos_ = bookmarks_.Find(recordNo);
    SetPosition(recordNo);
    cur_ = std::move(rec);
    cur_valid_ = true;
    seq_no_ = -1;
    return recordNo;
  });
}

// Sequence numbers are 1-based: GotoSequenceNo(3) calls First and then moves two records forward.
int32_t TNmbAccessor::GotoSequenceNo(int32_t seqNo) {
  if (seqNo < 1) return Fail(nmbErrRecordNotFound, {});
  int32_t r = First();
  if (r < 0) return r;
  return MoveBy(seqNo - 1);
}

// The search text is split at `separator`, one value per index level; for example "Smith;John"
// with ';' gives two values. The same bound serves as both lower and upper limit of a temporary
// range.
int32_t TNmbAccessor::LocateRecord(int indexNo, const std::string& indexString, char separator) {
  TNmbRangeBound b;
  size_t start = 0;
  for (;;) {
    size_t p = indexString.find(separator, start);
    b.Values.emplace_back(indexString.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  Push();
  int16_t rc = SetRange(indexNo, b, b);
  int32_t r = rc < 0 ? rc : Move(true, true);
  if (r < 0) {
    Pop();
    return r;
  }
  // Keep the position, drop the temporary range.
  int32_t recNo = rec_no_;
  std::vector<uint8_t> key = key_;
  Pop();
  // SetAccess clears the range. Afterwards the accessor sits on the found record on the plain
  // index path, without a range.
  if (SetAccess(indexNo, reverse_) < 0) return -Err().Get().Code;
  SetPosition(recNo);
  key_ = std::move(key);
  seq_no_ = -1;
  return recNo;
}

// levels <= 0 means all key levels. With `exact`, the first record found must match the key on
// those levels. Without it, the nearest record at or after the key is taken, and failing that the
// last record.
int32_t TNmbAccessor::SeekKey(const uint8_t* record, int levels, bool exact) {
  Push();
  int32_t r = Guarded([&]() -> int32_t {
    if (access_ != tatIndex) throw ENmbEngine::Fmt(kAccErrIndexInvalid, {table_.Name() + " (no index access)"});
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
    TNmbIndexFile* f = Index();
    const size_t all = f->Keys().Levels().size();
    const size_t n = levels <= 0 ? all : std::min(all, static_cast<size_t>(levels));
    std::vector<uint8_t> bound;
    BuildKey(0, record, bound);
    // The bound's levels beyond `n` are whatever the record holds: search
    // near it, then walk back over the items whose leading levels still
    // reach the bound, and forward past those below it.
    std::vector<uint8_t> search = bound, out, other;
    StoreRef(search.data(), INT32_MIN);
    if (f->Suche_Index(search, out) != 0) {
      if (f->Letzter_Index(out) != 0) return 0;
    }
    while (f->Vorheriger_Index(out, other) == 0 && ComparePrefix(other, bound, n) >= 0) out = other;
    while (ComparePrefix(out, bound, n) < 0)
      if (f->Naechster_Index(out, other) != 0)
        return 0;
      else
        out = other;
    // From there the access path decides: its range, then its filter.
    record_deleted_ = false;
    moved_in_ = false;
    cur_valid_ = false;
    seq_no_ = -1;
    // An item below the range's lower bound restarts from the range's first item rather than being
    // taken as the result.
    bool belowRange = has_range_ && !lower_.IsOpen() && [&] {
      int c = ComparePrefix(out, lower_item_, lower_.Values.size());
      return c < 0 || (c == 0 && !lower_.Inclusive);
    }();
    int32_t no;
    if (belowRange) {
      no = StepFirst(true);
    } else {
      key_ = std::move(out);
      no = InRange(key_) ? (rec_no_ = RefOf(key_)) : 0;
    }
    while (no > 0 && !Accepts(no)) no = Step(true);
    if (no <= 0 || (exact && ComparePrefix(key_, bound, n) != 0)) return 0;
    return no;
  });
  // On success the saved position is dropped without being restored. On failure Pop brings the old
  // position back.
  if (r > 0) {
    stack_.pop_back();
    return r;
  }
  Pop();
  if (r < 0) return r;
  // Nothing at or after the key: the nearest is the path's last record.
  if (!exact) return Move(true, false);
  return Fail(nmbErrRecordNotFound, {});
}

// Checks that the record still exists and still belongs to the path's bookmark list, range and
// filter. Any error inside counts as not valid.
bool TNmbAccessor::IsValidRecord() {
  int32_t r = Guarded([&]() -> int32_t {
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
    if (rec_no_ < 1 || record_deleted_) return 0;
    std::vector<uint8_t> rec(cur_.size());
    int16_t rc = table_.ReadRecord(rec_no_, rec.data());
    if (rc < 0) return 0;
    if (access_ == tatBookmarks && bookmarks_.Find(rec_no_) < 0) return 0;
    if (access_ == tatIndex && has_range_) {
      std::vector<uint8_t> item;
      BuildKey(rec_no_, rec.data(), item);
      if (!InRange(item)) return 0;
    }
    if (filter_ && !filter_(rec.data())) return 0;
    return 1;
  });
  return r == 1;
}

int32_t TNmbAccessor::RecordCount() {
  // Without a filter or range, the count comes from the bookmark list (holes skipped), the index's
  // item count or the table's record count, and no record is read.
  if (!filter_ && !(access_ == tatIndex && has_range_)) {
    if (access_ == tatBookmarks) {
      int32_t n = 0;
      for (int i = bookmarks_.FindFirst(); i >= 0; i = bookmarks_.FindNext(i)) ++n;
      return n;
    }
    if (access_ == tatIndex)
      return Guarded([&]() -> int32_t {
        TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
        return static_cast<int32_t>(Index()->ItemCount());
      });
    return Guarded([&]() -> int32_t {
      TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
      return table_.RecordCount();
    });
  }
  return Guarded([&]() -> int32_t {
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
    if (table_.RecordCount() >= kCountLimit) return -1;
    Push();
    int32_t n = 0;
    // The walk moves the position, so Push and Pop around it restore the caller's place.
    for (int32_t r = First(); r > 0; r = Next()) ++n;
    Pop();
    return n;
  });
}

// ---------------------------------------------------------------------------
// Access paths and ranges.

int16_t TNmbAccessor::SetAccess(int accessId, bool reverse) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    // Any access change drops the range. The record-number and bookmark paths change only members,
    // so they take no table lock.
    ClearRange();
    if (accessId == kNmbAccessRecordNo) {
      access_ = tatRecordNo;
      index_no_ = kNmbNoIndex;
      reverse_ = reverse;
      return 0;
    }
    if (accessId == kNmbAccessBookmarks) {
      access_ = tatBookmarks;
      index_no_ = kNmbNoIndex;
      reverse_ = reverse;
      // The current record keeps its place when it is in the list. Otherwise the position moves to
      // the list's first entry with sequence 1, or to before the first record when the list is
      // empty.
      bm_pos_ = rec_no_ > 0 ? bookmarks_.Find(rec_no_) : -1;
      if (bm_pos_ < 0) {
        int pos = bookmarks_.FindFirst();
        if (pos < 0) {
          ClearPosition(-1);
        } else {
          SetPosition(bookmarks_[pos]);
          bm_pos_ = pos;
          seq_no_ = 1;
        }
      } else {
        seq_no_ = bookmarks_.FindSequence(bm_pos_);
      }
      return 0;
    }
    if (accessId < 0 || accessId >= table_.IndexCount())
      throw ENmbEngine::Fmt(kAccErrIndexInvalid, {std::to_string(accessId)});
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
    // index_no_ is switched before Index() because Index reads it. On failure the old number is
    // restored, so the access path stays as it was.
    int saved = index_no_;
    index_no_ = accessId;
    try {
      TNmbIndexFile* f = Index();
      if (f->Definition().Calculated) throw ENmbEngine::Fmt(nmbErrNotSupported, {"expression indexes"});
    } catch (...) {
      index_no_ = saved;
      throw;
    }
    access_ = tatIndex;
    reverse_ = reverse;
    seq_no_ = -1;
    key_.clear();
    // The key of the current record lets Next and Prior continue from it. When the record cannot
    // be read, key_ stays empty and Move rebuilds the key on the next step.
    if (rec_no_ > 0 && !record_deleted_) {
      std::vector<uint8_t> rec(cur_.size());
      if (table_.ReadRecord(rec_no_, rec.data()) >= 0) BuildKey(rec_no_, rec.data(), key_);
    }
    return 0;
  }));
}

// Writes each bound value into its level's column of a zero-filled scratch record and builds the
// key from that record. The remaining levels stay zero, which does not matter because comparisons
// use only as many levels as the bound has values.
void TNmbAccessor::BuildBound(const TNmbRangeBound& bound, std::vector<uint8_t>& item) {
  TNmbIndexFile* f = Index();
  const TNmbSortDef& def = f->Definition();
  if (def.Calculated) throw ENmbEngine::Fmt(nmbErrNotSupported, {"expression indexes"});
  if (bound.Values.size() > def.Levels.size())
    throw ENmbEngine::Fmt(kAccErrIndexInvalid, {table_.IndexName(index_no_)});
  std::vector<uint8_t> rec(cur_.size(), 0);
  for (size_t i = 0; i < bound.Values.size(); ++i) {
    int fieldNo = def.Levels[i].Column;
    const TNmbColumnDef& col = Column(fieldNo);
    TNmbDataValue v;
    // A missing value, or an empty text for a nullable column that is not a string column, is
    // written as NULL. For string columns, empty text converts to an empty string.
    if (bound.Values[i] && !(bound.Values[i]->empty() && col.GetNullable() &&
                             (col.GetColumnType() != nmbString && col.GetColumnType() != nmbWideString))) {
      ConvertText(col, *bound.Values[i], v);
    }
    col.DataType->WriteField(v, std::span<uint8_t>(rec), static_cast<size_t>(col.Position),
                             static_cast<size_t>(col.Size));
  }
  BuildKey(0, rec.data(), item);
}

int16_t TNmbAccessor::SetRange(int indexNo, const TNmbRangeBound& lower, const TNmbRangeBound& upper) {
  if (access_ != tatIndex || index_no_ != indexNo) {
    int16_t rc = SetAccess(indexNo, reverse_);
    if (rc < 0) return rc;
  }
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    std::vector<uint8_t> lo, up;
    // Both items are built before any member changes, so a bound that fails to convert leaves the
    // previous range in place.
    if (!lower.IsOpen()) BuildBound(lower, lo);
    if (!upper.IsOpen()) BuildBound(upper, up);
    lower_ = lower;
    upper_ = upper;
    lower_item_ = std::move(lo);
    upper_item_ = std::move(up);
    has_range_ = !lower.IsOpen() || !upper.IsOpen();
    return 0;
  }));
}

int16_t TNmbAccessor::SetRange(int indexNo, const std::string& lower, const std::string& upper, char separator,
                               bool lowerInclusive, bool upperInclusive) {
  auto split = [&](const std::string& s, bool inclusive) {
    TNmbRangeBound b;
    b.Inclusive = inclusive;
    // An empty string gives an open bound. For example, SetRange(i, "", "M", ...) limits only the
    // upper end.
    if (s.empty()) return b;
    size_t start = 0;
    for (;;) {
      size_t p = s.find(separator, start);
      b.Values.emplace_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
    return b;
  };
  return SetRange(indexNo, split(lower, lowerInclusive), split(upper, upperInclusive));
}

void TNmbAccessor::ClearRange() {
  has_range_ = false;
  lower_ = TNmbRangeBound();
  upper_ = TNmbRangeBound();
  lower_item_.clear();
  upper_item_.clear();
}

void TNmbAccessor::GetRange(TNmbRangeBound& lower, TNmbRangeBound& upper) const {
  lower = has_range_ ? lower_ : TNmbRangeBound();
  upper = has_range_ ? upper_ : TNmbRangeBound();
}

void TNmbAccessor::SetFilter(TNmbRecordCondition filter) { filter_ = std::move(filter); }
void TNmbAccessor::ExchangeFilter(TNmbRecordCondition& filter) { std::swap(filter_, filter); }

// ---------------------------------------------------------------------------
// Bookmarks.

void TNmbAccessor::SetBookmarks(const TNmbBookmarkList& list) {
  bookmarks_ = list;
  bm_pos_ = -1;
}

void TNmbAccessor::ExchangeBookmarks(TNmbBookmarkList& list) {
  std::swap(bookmarks_, list);
  bm_pos_ = -1;
}

// Collects the record numbers of the current path, with its range and filter, and then adds them
// to the list. It returns how many were added, or a walk error other than reaching the end.
int32_t TNmbAccessor::AppendBookmarks() {
  if (access_ == tatBookmarks) return Fail(nmbErrNotSupported, {"collecting bookmarks in bookmark order"});
  Push();
  std::vector<int32_t> found;
  int32_t r = First();
  for (; r > 0; r = Next()) found.push_back(r);
  Pop();
  if (r < 0 && r != -nmbErrRecordNotFound) return r;
  for (int32_t n : found) bookmarks_.Add(n);
  return static_cast<int32_t>(found.size());
}

int32_t TNmbAccessor::RemoveBookmarks() {
  if (access_ == tatBookmarks) return Fail(nmbErrNotSupported, {"removing bookmarks in bookmark order"});
  Push();
  int32_t removed = 0;
  int32_t r = First();
  for (; r > 0; r = Next())
    for (int i = bookmarks_.Find(r); i >= 0; i = bookmarks_.Find(r)) {
      bookmarks_.Delete(i);
      ++removed;
    }
  Pop();
  if (r < 0 && r != -nmbErrRecordNotFound) return r;
  bookmarks_.Compress();
  return removed;
}

// Delete leaves a zero hole at its place, so the indexes stay stable during the loop. Holes are
// skipped and then removed by Compress.
void TNmbAccessor::IntersectBookmarks(const TNmbBookmarkList& other) {
  for (int i = 0; i < bookmarks_.Count(); ++i)
    if (bookmarks_[i] != 0 && other.Find(bookmarks_[i]) < 0) bookmarks_.Delete(i);
  bookmarks_.Compress();
  bm_pos_ = -1;
}

// ---------------------------------------------------------------------------
// Reading the current record.

void TNmbAccessor::ReadCurrent() {
  // The lock first: it replays other sessions' changes, which invalidate
  // the buffer (TableChanged) and renumber the position (RecordMoved).
  TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
  if (cur_valid_) return;
  // Positions before the first record, after the last record or on a deleted record read as a
  // zero-filled record.
  if (rec_no_ < 1 || record_deleted_) {
    std::fill(cur_.begin(), cur_.end(), 0);
  } else {
    NmbAccMust(table_.ReadRecordUnderLock(rec_no_, cur_.data()));  // the lock above is held
    if (access_ == tatIndex) BuildKey(rec_no_, cur_.data(), key_);
  }
  cur_valid_ = true;
}

const uint8_t* TNmbAccessor::GetRecord() {
  int32_t rc = Guarded([&]() -> int32_t {
    Source();
    return 0;
  });
  // The pointer is cur_ while browsing and work_ during an append or edit. It stays valid only
  // until that buffer is next replaced.
  if (rc < 0) return nullptr;
  return state_ == esBrowse ? cur_.data() : work_.data();
}

int16_t TNmbAccessor::SetRecord(const uint8_t* record) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    // Copies exactly the record size, so `record` must hold at least that many bytes.
    std::memcpy(Target(), record, work_.size());
    return 0;
  }));
}

// ---------------------------------------------------------------------------
// Editing.

int16_t TNmbAccessor::Append() {
  if ((table_.Rights() & kNmbRightAppend) == 0) return Fail(kAccErrNoPermission, {});
  if (state_ != esBrowse) Cancel();
  std::vector<uint8_t> rec(work_.size());
  int16_t rc = table_.InitRecord(rec.data(), true);
  if (rc < 0) return rc;
  // Formulas run on the fresh record before it becomes work_, so a failure leaves the accessor as
  // it was after the Cancel above.
  rc = table_.BerechneFormeln(rec.data(), kNmbCalcInitialization | kNmbCalcAppending | kNmbCalcUpdating);
  if (rc < 0) return rc;
  work_ = std::move(rec);
  // Cancel returns to saved_rec_no_. Clones and TakeOver read it while rec_no_ is 0 during the
  // append.
  saved_rec_no_ = rec_no_;
  int rid = table_.HasSchema() ? table_.Schema().RecordIdColumn : -1;
  // RecordIdColumn is 0-based, hence Column(rid + 1). The ID reserved by InitRecord is kept so
  // that Post and Cancel can give it back or adjust it.
  work_record_id_ = rid >= 0 ? LoadRef(work_.data() + Column(rid + 1).Position) : 0;
  work_rec_no_ = 0;
  rec_no_ = 0;
  seq_no_ = -1;
  state_ = esAppend;
  return 0;
}

int16_t TNmbAccessor::AppendDuplicate() {
  std::vector<uint8_t> copy;
  std::vector<TPending> blobs;
  // The source record and its blob contents are copied before Append, because Append replaces
  // work_ and moves the position to 0.
  int32_t got = Guarded([&]() -> int32_t {
    const uint8_t* src = Source();
    copy.assign(src, src + cur_.size());
    for (int f = 1; f <= FieldCount(); ++f)
      if (IsBlobField(f)) {
        TPending p;
        p.FieldNo = f;
        int16_t format = 0;
        p.Bytes = BlobContent(f, p.IsWide, p.Wide, format);
        p.Format = format;  // a linked blob stays one
        blobs.push_back(std::move(p));
      }
    return 0;
  });
  if (got < 0) return static_cast<int16_t>(got);
  int16_t rc = Append();
  if (rc < 0) return rc;
  int rid = table_.Schema().RecordIdColumn;
  for (int c = 0; c < FieldCount(); ++c) {
    // The record ID column is skipped so the duplicate keeps the new ID from Append. Blob columns
    // are taken over as pending blobs instead of record bytes.
    if (c == rid || IsBlobField(c + 1)) continue;
    const TNmbColumnDef& col = Column(c + 1);
    std::memcpy(work_.data() + col.Position, copy.data() + col.Position, static_cast<size_t>(col.Size));
  }
  for (auto& b : blobs) SetPending(b.FieldNo, std::move(b.Bytes), std::move(b.Wide), b.IsWide, b.Format);
  return 0;
}

int16_t TNmbAccessor::Edit() {
  if ((table_.Rights() & kNmbRightEdit) == 0) return Fail(kAccErrNoWriteRight, {table_.Name()});
  if (state_ != esBrowse) Cancel();
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int32_t rc = Guarded([&]() -> int32_t {
      // Taking the lock replays moves; only now is rec_no_ this table's number.
      TNmbAccessorLock lock(table_, TNmbAccessorLock::lkRead);
      if (rec_no_ < 1 || record_deleted_) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
      int32_t n = rec_no_;
      NmbAccMust(table_.CheckEdit(n, this));
      std::vector<uint8_t> rec(work_.size());
      int16_t r = table_.ReadRecord(n, rec.data());
      if (r < 0) {
        // A failed read ends the edit lock taken just before it, so no lock stays behind.
        table_.EndEdit(n);
        return r;
      }
      // work_ receives the changes, orig_ keeps the image read here for ReplaceRecord, and cur_
      // shows the stored record.
      work_ = rec;
      orig_ = rec;
      cur_ = std::move(rec);
      cur_valid_ = true;
      work_rec_no_ = n;
      state_ = esEdit;
      return 0;
    });
    if (rc >= 0) return 0;
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Only code 105 is retried, every 100 ms until LockingTimeout milliseconds have passed since
    // the first attempt. For example, a timeout of 1000 allows about ten retries.
    if (rc != -105 || waited >= table_.Services().LockingTimeout) return static_cast<int16_t>(rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(kEditRetryMs));
  }
}

int32_t TNmbAccessor::Post() {
  if (state_ == esBrowse) return Fail(nmbErrRecordNotFound, {});
  if (state_ == esAppend) {
    if ((table_.Rights() & kNmbRightAppend) == 0) return Fail(kAccErrNoPermission, {});
    return Guarded([&]() -> int32_t {
      NmbAccMust(table_.BerechneFormeln(work_.data(), kNmbCalcAppending | kNmbCalcUpdating));
      std::vector<uint8_t> rec = work_;
      // A copy is appended because AppendRecord may fill in fields, such as the record ID, which
      // are then read back from `rec`.
      int32_t n = static_cast<int32_t>(NmbAccMust(table_.AppendRecord(rec.data(), PendingBlobs())));
      int rid = table_.Schema().RecordIdColumn;
      if (rid >= 0) {
        int32_t id = LoadRef(rec.data() + Column(rid + 1).Position);
        // A lower final ID gives the reserved one back. A higher one, for example an ID set by the
        // caller, moves the table's counter through AdjustRecordId.
        if (id < work_record_id_)
          table_.CancelAutoNum(work_record_id_);
        else if (id > work_record_id_)
          table_.AdjustRecordId(rec.data());
      }
      state_ = esBrowse;
      DiscardPending();
      work_rec_no_ = -1;
      // The new record becomes current with an unknown sequence number, and its key or list place
      // is set for the current path.
      SetPosition(n);
      seq_no_ = -1;
      cur_ = std::move(rec);
      cur_valid_ = true;
      if (access_ == tatIndex) BuildKey(n, cur_.data(), key_);
      if (access_ == tatBookmarks) bm_pos_ = bookmarks_.Find(n);
      return n;
    });
  }
  return Guarded([&]() -> int32_t {
    // The upgrade lock replays other sessions' moves into work_rec_no_ and
    // rec_no_ before they are compared and used.
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkUpgrade);
    // The record must still carry the number it had at Edit. A deleted or renumbered-away record
    // fails as not found and stays in edit.
    if (record_deleted_ || work_rec_no_ != rec_no_ || work_rec_no_ < 1) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    NmbAccMust(table_.BerechneFormeln(work_.data(), kNmbCalcUpdating));
    std::vector<uint8_t> rec = work_;
    NmbAccMust(table_.ReplaceRecord(rec.data(), orig_.data(), PendingBlobs(), work_rec_no_));
    // The lock's end writes the change to the files; when that fails, the
    // Post fails and the record stays in edit.
    NmbAccMust(lock.Release());
    // EndEdit runs only after the release has written the change, so a failed Post keeps its edit
    // lock.
    table_.EndEdit(work_rec_no_);
    state_ = esBrowse;
    DiscardPending();
    cur_ = std::move(rec);
    cur_valid_ = true;
    if (access_ == tatIndex) BuildKey(rec_no_, cur_.data(), key_);
    work_rec_no_ = -1;
    return 0;
  });
}

int16_t TNmbAccessor::Cancel() {
  if (state_ == esAppend) {
    // A reserved autonumber is given back, and the position returns to where it was before the
    // append.
    if (work_record_id_ > 0) table_.CancelAutoNum(work_record_id_);
    state_ = esBrowse;
    DiscardPending();
    work_rec_no_ = -1;
    ClearPosition(saved_rec_no_);
    if (rec_no_ > 0 && access_ == tatBookmarks) bm_pos_ = bookmarks_.Find(rec_no_);
    return 0;
  }
  if (state_ == esEdit) {
    table_.EndEdit(work_rec_no_);
    state_ = esBrowse;
    DiscardPending();
    work_rec_no_ = -1;
    // The buffer is invalidated so the next read shows the stored record rather than the one read
    // at Edit.
    cur_valid_ = false;
  }
  return 0;
}

int16_t TNmbAccessor::DeleteRecord() {
  // A pending append or edit is cancelled first, so its locks and reserved ID are released before
  // the delete.
  if (state_ != esBrowse) Cancel();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    TNmbAccessorLock lock(table_, TNmbAccessorLock::lkUpgrade);
    if (rec_no_ < 1 || record_deleted_) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    int32_t n = rec_no_;
    std::vector<uint8_t> rec(cur_.size());
    NmbAccMust(table_.ReadRecord(n, rec.data()));
    // On failure the position stays on the record.
    NmbAccMust(table_.DeleteRecord(rec.data(), n));
    // The lock's end writes the deletion to the files.
    return lock.Release();
  }));
}

// ---------------------------------------------------------------------------
// Notifications from the table.

void TNmbAccessor::RecordAppended(int32_t) {}

void TNmbAccessor::RecordReplaced(int32_t recNo) {
  // Only the buffer is invalidated. The position stays on the replaced record.
  if (recNo == rec_no_) cur_valid_ = false;
}

// A deleted current record stays as the position, marked deleted, so that Step continues from its
// place. Every list entry for it becomes a hole.
void TNmbAccessor::RecordDeleted(int32_t recNo) {
  if (recNo == rec_no_) {
    record_deleted_ = true;
    moved_in_ = false;
    cur_valid_ = false;
    // A list's walk goes on from the record's place in it.
    if (bm_pos_ < 0 || bm_pos_ >= bookmarks_.Count() || bookmarks_[bm_pos_] != recNo) bm_pos_ = bookmarks_.Find(recNo);
  }
  for (int i = bookmarks_.Find(recNo); i >= 0; i = bookmarks_.Find(recNo)) bookmarks_.Delete(i);
}

// Follows a record renumbered by the table, as when a record takes a deleted record's number. The
// number is updated in the position, the edit number, the pre-append position, the bookmark list
// and the saved positions.
void TNmbAccessor::RecordMoved(int32_t fromRecNo, int32_t toRecNo) {
  if (rec_no_ == fromRecNo) {
    rec_no_ = toRecNo;
    cur_valid_ = false;
    // The index key's record number is patched too, so index steps continue from the same item.
    if (key_.size() >= 4) StoreRef(key_.data(), toRecNo);
  } else if (rec_no_ == toRecNo && record_deleted_) {
    // A record has taken the deleted current record's number, so the next forward step returns
    // that number.
    moved_in_ = true;
  }
  if (work_rec_no_ == fromRecNo && state_ == esEdit) work_rec_no_ = toRecNo;
  if (saved_rec_no_ == fromRecNo) saved_rec_no_ = toRecNo;
  int i = bookmarks_.Find(fromRecNo);
  if (i >= 0) {
    // Renumbered in place: every entry and hole keeps its position, and so
    // does the walk's position in the list.
    TNmbBookmarkList moved;
    for (int k = 0; k < bookmarks_.Count(); ++k) {
      int32_t b = bookmarks_[k];
      // Holes are added as 1 and deleted again at the same index, so the list keeps its holes in
      // place. For example, [5, hole, 9] with 9 moved to 3 becomes [5, hole, 3].
      moved.Add(b == fromRecNo ? toRecNo : b == 0 ? 1 : b);
    }
    for (int k = 0; k < bookmarks_.Count(); ++k)
      if (bookmarks_[k] == 0) moved.Delete(k);
    bookmarks_ = std::move(moved);
  }
  for (auto& p : stack_)
    if (p.RecNo == fromRecNo) {
      p.RecNo = toRecNo;
      if (p.Key.size() >= 4) StoreRef(p.Key.data(), toRecNo);
    }
}

// Other sessions' changes invalidate only the buffer. Renumbering arrives separately through
// RecordMoved.
void TNmbAccessor::TableChanged() { cur_valid_ = false; }

// True only while this accessor edits that record number, which RecordMoved keeps current under
// renumbering.
bool TNmbAccessor::IsEditing(int32_t recNo) const { return state_ == esEdit && work_rec_no_ == recNo; }

}  // namespace nmb
