// Sync contract: see NmbBPlusTree.h. Every change goes into cached pages; the
// header in page 0 is rewritten as soon as one of its fields changes, so that
// the cached header always describes the cached pages.
#include "NmbBPlusTree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "NmbEndian.h"

namespace nmb {

using namespace bpt;

namespace {

bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

}  // namespace

ENmbBPlusTreeDamaged::ENmbBPlusTreeDamaged(const std::string& fileName, const std::string& detail)
    : ENmbEngine(nmbErrReadFile,
                 ENmbEngine::Fmt(nmbErrReadFile, {fileName}).Message() + ": B+ tree damaged: " + detail),
      Detail(detail) {}

// A view of one loaded tree page. Valid while its page site keeps the page
// loaded. Reads trust the page: it passed Check() when it was loaded.
class TNmbBPlusTree::TNode {
 public:
  TNode(TNmbBPlusTree* tree, TNmbStoragePageSite* site, int32_t page, bool leaf)
      : tree_(tree), site_(site), p_(site->Memory()), ps_(site->GetPageSize()), leaf_(leaf), page_(page) {}

  int32_t Page() const { return page_; }
  bool Leaf() const { return leaf_; }
  int Start() const { return leaf_ ? kLeafItemStart : kInnerItemStart; }
  int Count() const { return Load16(ps_ - kCountSize); }
  // End offset of item i (1-based); End(0) is the item start.
  int End(int i) const { return i == 0 ? Start() : Load16(SlotPos(i)); }
  int Used() const { return End(Count()); }
  int ItemBytes() const { return Used() - Start(); }
  int Free() const { return ps_ - kCountSize - kSlotSize * Count() - Used(); }
  int Fill() const { return (Used() + kSlotSize * Count() + kCountSize) * 100 / ps_; }
  std::span<const uint8_t> Entry(int i) const { return {p_ + End(i - 1), static_cast<size_t>(End(i) - End(i - 1))}; }
  // Inner: child 0 is the leftmost, child i (1-based) the one of item i.
  int32_t Child(int i) const {
    return i == 0 ? Load32(kInnerLeftmost) : LoadLE<int32_t>(std::span(p_ + End(i) - kChildSize, 4));
  }
  // The key of item i: the item without its child (inner) or value (leaf).
  std::span<const uint8_t> Key(int i, int valueSize) const {
    auto e = Entry(i);
    return e.first(e.size() - static_cast<size_t>(leaf_ ? valueSize : kChildSize));
  }
  // Whether item i lies inside the item area and is not shorter than its
  // fixed part, judged from the count and its own two slots only. A walk's
  // shortcut checks each item it reads with this, as the page may have been
  // re-read from the file since the full Check.
  bool ItemInBounds(int i, int valueSize) const {
    const int c = Count();
    if (i < 1 || i > c || Start() + kCountSize + int64_t(kSlotSize) * c > ps_) return false;
    const int limit = ps_ - kCountSize - kSlotSize * c, from = End(i - 1), to = End(i);
    return from >= Start() && to >= from + (leaf_ ? 1 + valueSize : 1 + kChildSize) && to <= limit;
  }
  int32_t Prev() const { return Load32(kLeafPrev); }
  int32_t Next() const { return Load32(kLeafNext); }

  // Every change marks the page modified first and then writes into it: tree
  // pages are a power of two in size and never straddle tiles, so the bytes
  // are the cached page itself, and a refused write (a read-only storage)
  // changes nothing.
  void SetPrev(int32_t v) {
    site_->Modify();
    Store32(kLeafPrev, v);
  }
  void SetNext(int32_t v) {
    site_->Modify();
    Store32(kLeafNext, v);
  }
  void SetLeftmost(int32_t v) {
    site_->Modify();
    Store32(kInnerLeftmost, v);
  }
  void SetCount(int c) {
    site_->Modify();
    Store16(ps_ - kCountSize, c);
  }

  // REQUIRES: 1 <= index <= Count() + 1. An entry without room (only items
  // of a damaged page can be that large) is reported as damage.
  void InsertEntry(int index, std::span<const uint8_t> e) {
    if (Free() < static_cast<int64_t>(e.size()) + kSlotSize)
      tree_->Damaged("page " + std::to_string(page_) + " has no room for an item of " + std::to_string(e.size()) +
                     " bytes");
    site_->Modify();
    const int c = Count(), at = End(index - 1), used = Used(), n = static_cast<int>(e.size());
    std::memmove(p_ + at + n, p_ + at, static_cast<size_t>(used - at));
    std::memcpy(p_ + at, e.data(), e.size());
    for (int i = c; i >= index; --i) Store16(SlotPos(i + 1), End(i) + n);
    Store16(SlotPos(index), at + n);
    Store16(ps_ - kCountSize, c + 1);
  }
  void Append(std::span<const uint8_t> e) { InsertEntry(Count() + 1, e); }
  // REQUIRES: 1 <= index <= Count().
  void RemoveEntry(int index) {
    site_->Modify();
    const int c = Count(), from = End(index - 1), to = End(index), used = Used(), n = to - from;
    std::memmove(p_ + from, p_ + to, static_cast<size_t>(used - to));
    for (int i = index; i < c; ++i) Store16(SlotPos(i), End(i + 1) - n);
    Store16(ps_ - kCountSize, c - 1);
  }
  // Replaces all items. REQUIRES: the entries fit.
  void Rewrite(std::span<const std::vector<uint8_t>> entries) {
    SetCount(0);
    for (const auto& e : entries) Append(Bytes(e));
  }

  // Why the page cannot be used, or empty when it can: the item count fits
  // the page, slots ascend inside the item area, items are not shorter than
  // their fixed part, and every page number lies in 1 .. pageCount - 1 (leaf
  // links may be 0).
  std::string Check(int valueSize, int32_t pageCount) const {
    const int c = Count();
    if (Start() + kCountSize + int64_t(kSlotSize) * c > ps_) return "item count " + std::to_string(c) + " too large";
    const int limit = ps_ - kCountSize - kSlotSize * c;
    const int minSize = leaf_ ? 1 + valueSize : 1 + kChildSize;
    int prev = Start();
    for (int i = 1; i <= c; ++i) {
      int e = Load16(SlotPos(i));
      if (e < prev + minSize || e > limit) return "slot " + std::to_string(i) + " holds " + std::to_string(e);
      prev = e;
    }
    auto inRange = [&](int32_t v) { return v >= 1 && v < pageCount; };
    if (leaf_) {
      for (int32_t link : {Prev(), Next()})
        if (link != kNoLeaf && !inRange(link)) return "leaf link " + std::to_string(link) + " out of range";
    } else {
      for (int i = 0; i <= c; ++i)
        if (!inRange(Child(i))) return "child " + std::to_string(Child(i)) + " out of range";
    }
    return {};
  }

 private:
  int SlotPos(int i) const { return ps_ - kCountSize - kSlotSize * i; }
  int Load16(int off) const { return LoadLE<uint16_t>(std::span(p_ + off, 2)); }
  int32_t Load32(int off) const { return LoadLE<int32_t>(std::span(p_ + off, 4)); }
  // Raw stores: the caller has marked the page modified.
  void Store16(int off, int v) { StoreLE<uint16_t>(std::span(p_ + off, 2), static_cast<uint16_t>(v)); }
  void Store32(int off, int32_t v) { StoreLE<int32_t>(std::span(p_ + off, 4), v); }

  TNmbBPlusTree* tree_;
  TNmbStoragePageSite* site_;
  uint8_t* p_;
  int ps_;
  bool leaf_;
  int32_t page_;
};

TNmbBPlusTree::TNmbBPlusTree(TNmbClientStorage& storage, int headerOffset, int valueSize, TNmbBPlusLess less)
    : storage_(storage), header_offset_(headerOffset), value_size_(valueSize), less_(std::move(less)) {}

TNmbBPlusTree::~TNmbBPlusTree() { Close(); }

// ---------------------------------------------------------------------------
// Header and lifecycle

void TNmbBPlusTree::RequireUsable(const char* action) const {
  if (!open_)
    throw ENmbEngine::Fmt(nmbErrException,
                          {std::string(action) + ": B+ tree of \"" + storage_.FileName() + "\" is not open"});
  if (damaged_) throw ENmbBPlusTreeDamaged(storage_.FileName(), "a check failed before; undo or reopen the tree");
}

void TNmbBPlusTree::Damaged(const std::string& detail) {
  damaged_ = true;
  ForgetChecks();
  walk_ok_ = false;
  ++changes_;
  throw ENmbBPlusTreeDamaged(storage_.FileName(), detail);
}

void TNmbBPlusTree::ReadHeader() {
  if (!header_site_) header_site_ = storage_.CreatePageSite();
  if (storage_.PageCount() < 1) Damaged("the storage has no header page");
  header_site_->LoadPage(0);
  if (header_offset_ + kHeaderSize > header_site_->GetPageSize()) Damaged("the header does not fit page 0");
  auto& s = *header_site_;
  const int o = header_offset_;
  int32_t pageCount = s.ReadInt32(o + kHdrPageCount);
  int height = static_cast<uint16_t>(s.ReadInt16(o + kHdrHeight));
  int32_t root = s.ReadInt32(o + kHdrRoot);
  int32_t freed = s.ReadInt32(o + kHdrFreedHead);
  int32_t pageSize = s.ReadInt32(o + kHdrPageSize);
  int32_t items = s.ReadInt32(o + kHdrItemCount);

  if (!IsPowerOfTwo(pageSize) || pageSize < kMinPageSize || pageSize > kMaxPageSize ||
      header_offset_ + kHeaderSize > pageSize)
    Damaged("page size " + std::to_string(pageSize) + " is invalid");
  // The file must hold every tree page; the owner's pages before the first
  // tree page are its own business.
  if (pageCount < 1 || (pageCount > 1 && (int64_t(first_page_) - 1 + pageCount) * pageSize > storage_.GetSize()))
    Damaged("page count " + std::to_string(pageCount) + " does not fit the file");
  if (height > kMaxHeight || height > pageCount - 1) Damaged("height " + std::to_string(height) + " is invalid");
  if (height > 0 && (root < 1 || root >= pageCount)) Damaged("root page " + std::to_string(root) + " out of range");
  if (freed != kFreedListEnd && (freed < 1 || freed >= pageCount))
    Damaged("freed-list head " + std::to_string(freed) + " out of range");
  if (items < 0 || (height == 0) != (items == 0))
    Damaged("item count " + std::to_string(items) + " does not fit height " + std::to_string(height));

  page_size_ = pageSize;
  page_count_ = pageCount;
  height_ = height;
  root_ = height > 0 ? root : kNoRoot;
  freed_head_ = freed;
  item_count_ = items;
}

void TNmbBPlusTree::WriteHeader() {
  // Built whole and written with one copy: it is rewritten by every insertion.
  uint8_t h[kHeaderSize];
  std::span<uint8_t> b(h);
  StoreLE<int32_t>(b.subspan(kHdrPageCount), page_count_);
  StoreLE<int16_t>(b.subspan(kHdrHeight), static_cast<int16_t>(height_));
  StoreLE<int32_t>(b.subspan(kHdrRoot), height_ > 0 ? root_ : kNoRoot);
  StoreLE<int32_t>(b.subspan(kHdrFreedHead), freed_head_);
  StoreLE<int32_t>(b.subspan(kHdrPageSize), page_size_);
  StoreLE<int32_t>(b.subspan(kHdrItemCount), static_cast<int32_t>(item_count_));
  header_site_->CopyFrom(h, static_cast<int>(sizeof h), header_offset_);
}

void TNmbBPlusTree::New(int pageSize, void* compareParam, int32_t firstPage) {
  if (!IsPowerOfTwo(pageSize) || pageSize < kMinPageSize || pageSize > kMaxPageSize || header_offset_ < 0 ||
      header_offset_ + kHeaderSize > pageSize)
    throw ENmbEngine::Fmt(49, {"PageSize"});
  if (firstPage < 1 || value_size_ < 0) throw ENmbEngine::Fmt(49, {"FirstPage"});
  Close();
  storage_.SetPageSize(pageSize);
  first_page_ = firstPage;
  param_ = compareParam;
  page_size_ = pageSize;
  page_count_ = 1;
  height_ = 0;
  root_ = kNoRoot;
  freed_head_ = kFreedListEnd;
  item_count_ = 0;
  header_site_ = storage_.CreatePageSite();
  if (storage_.PageCount() > firstPage) storage_.SetPageCount(firstPage);
  header_site_->InitPage(0);
  WriteHeader();
  damaged_ = false;
  open_ = true;
}

void TNmbBPlusTree::Open(void* compareParam, int32_t firstPage) {
  if (firstPage < 1 || value_size_ < 0 || header_offset_ < 0) throw ENmbEngine::Fmt(49, {"FirstPage"});
  Close();
  first_page_ = firstPage;
  param_ = compareParam;
  damaged_ = false;
  ReadHeader();
  NmbAdoptTreePageSize(storage_, *header_site_, page_size_);
  open_ = true;
}

void TNmbBPlusTree::ForgetChecks() { std::fill(checked_.begin(), checked_.end(), TChecked()); }

void TNmbBPlusTree::UnloadAll() {
  walk_ok_ = false;
  ++changes_;
  ForgetChecks();
  for (auto& s : level_sites_)
    if (s) s->UnloadPage();
  if (work_) work_->UnloadPage();
  if (work2_) work2_->UnloadPage();
  path_.clear();
}

void TNmbBPlusTree::Close() {
  UnloadAll();
  level_sites_.clear();
  work_.reset();
  work2_.reset();
  header_site_.reset();
  open_ = false;
}

void TNmbBPlusTree::Flush() {
  RequireUsable("Flush");
  storage_.Flush();
}

void TNmbBPlusTree::Undo() {
  if (!open_) return;
  UnloadAll();
  header_site_->UnloadPage();
  storage_.Undo();
  damaged_ = false;
  ReadHeader();
}

void TNmbBPlusTree::Update() {
  if (!open_) return;
  UnloadAll();
  damaged_ = false;
  const int pageSize = page_size_;
  ReadHeader();
  if (page_size_ != pageSize) Damaged("page size changed to " + std::to_string(page_size_));
}

void TNmbBPlusTree::UpdateDir() {
  RequireUsable("UpdateDir");
  storage_.UpdateDir();
}

void TNmbBPlusTree::Preload() {
  RequireUsable("Preload");
  if (!work_) work_ = storage_.CreatePageSite();
  for (int32_t p = 1; p < page_count_; ++p) work_->LoadPage(StoragePage(p));
  work_->UnloadPage();
}

void TNmbBPlusTree::Clear() {
  if (!open_) RequireUsable("Clear");
  UnloadAll();
  page_count_ = 1;
  height_ = 0;
  root_ = kNoRoot;
  freed_head_ = kFreedListEnd;
  item_count_ = 0;
  WriteHeader();
  storage_.SetPageCount(first_page_);
  damaged_ = false;
}

int TNmbBPlusTree::MaxKeySize() const { return bpt::MaxKeySize(page_size_, value_size_); }

// ---------------------------------------------------------------------------
// Pages

void TNmbBPlusTree::CheckPageNo(int32_t page, const char* what) {
  if (page < 1 || page >= page_count_) Damaged(std::string(what) + " " + std::to_string(page) + " out of range");
}

TNmbStoragePageSite& TNmbBPlusTree::Site(int level) {
  if (level_sites_.size() <= static_cast<size_t>(level)) level_sites_.resize(static_cast<size_t>(level) + 1);
  auto& s = level_sites_[static_cast<size_t>(level)];
  if (!s) s = storage_.CreatePageSite();
  return *s;
}

TNmbBPlusTree::TNode TNmbBPlusTree::Load(TNmbStoragePageSite& site, int32_t page, bool leaf) {
  CheckPageNo(page, leaf ? "leaf page" : "inner page");
  site.LoadPage(StoragePage(page));
  const uint64_t stamp = site.LoadStamp();
  TNode n(this, &site, page, leaf);
  if (checked_.size() < size_t(page_count_) && checked_.size() < kMaxCheckedSlots) {
    std::vector<TChecked> grown(std::min(std::bit_ceil(size_t(page_count_)), kMaxCheckedSlots));
    for (const TChecked& c : checked_)
      if (c.Page != 0) grown[size_t(c.Page) & (grown.size() - 1)] = c;
    checked_.swap(grown);
  }
  TChecked& c = checked_[size_t(page) & (checked_.size() - 1)];
  if (c.Page != page || c.Stamp != stamp || c.Leaf != leaf) {
    std::string bad = n.Check(value_size_, page_count_);
    if (!bad.empty()) Damaged("page " + std::to_string(page) + ": " + bad);
    c = {page, leaf, stamp};
  }
  return n;
}

// A page of the current path, loaded and checked by the last descent.
TNmbBPlusTree::TNode TNmbBPlusTree::At(int level) {
  return TNode(this, &Site(level), path_[static_cast<size_t>(level)].Page, IsLeafLevel(level));
}

int32_t TNmbBPlusTree::AllocPage(TNmbStoragePageSite& site) {
  int32_t page;
  if (freed_head_ != kFreedListEnd) {
    page = freed_head_;
    CheckPageNo(page, "freed page");
    for (const TLevel& l : path_)
      if (l.Page == page) Damaged("freed page " + std::to_string(page) + " is in use");
    site.LoadPage(StoragePage(page));
    int32_t next = site.ReadInt32(kFreedNext);
    if (next != kFreedListEnd && (next < 1 || next >= page_count_ || next == page))
      Damaged("freed-list link " + std::to_string(next) + " out of range");
    freed_head_ = next;
  } else {
    if (page_count_ == INT32_MAX) throw ENmbEngine::Fmt(11, {"the tree has reached its largest page count"});
    page = page_count_;
    site.InitPage(StoragePage(page));
    ++page_count_;
  }
  // A fresh page holds no items and no links; the caller sets its kind.
  site.WriteInt32(0, 0);
  site.WriteInt32(4, 0);
  site.WriteInt16(page_size_ - kCountSize, 0);
  WriteHeader();
  return page;
}

void TNmbBPlusTree::FreePage(int32_t page) {
  if (page == page_count_ - 1) {
    --page_count_;
    // No site may keep a tile beyond the new end locked.
    const int64_t end = StoragePageCount();
    auto drop = [end](std::unique_ptr<TNmbStoragePageSite>& s) {
      if (s && s->PageNo() >= end) s->UnloadPage();
    };
    for (auto& s : level_sites_) drop(s);
    drop(work_);
    drop(work2_);
    storage_.SetPageCount(end);
  } else {
    if (!work2_) work2_ = storage_.CreatePageSite();
    work2_->LoadPage(StoragePage(page));
    work2_->WriteInt32(kFreedNext, freed_head_);
    freed_head_ = page;
  }
  WriteHeader();
}

// ---------------------------------------------------------------------------
// Search and iteration

void TNmbBPlusTree::Descend(std::span<const uint8_t> key, uint8_t options, TSeek seek) {
  path_.assign(static_cast<size_t>(height_), {});
  int32_t page = root_;
  for (int level = 0; level < height_; ++level) {
    const bool leaf = IsLeafLevel(level);
    CheckNotOnPath(page, level);
    TNode n = Load(Site(level), page, leaf);
    // The first item whose key is greater (FirstGreater) / not less (FirstNotLess).
    int lo = 1, hi = n.Count() + 1;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      auto k = n.Key(mid, value_size_);
      bool after = seek == TSeek::FirstGreater ? less_(key, k, options, param_) : !less_(k, key, options, param_);
      if (after)
        hi = mid;
      else
        lo = mid + 1;
    }
    if (leaf) {
      path_[static_cast<size_t>(level)] = {page, lo};
    } else {
      path_[static_cast<size_t>(level)] = {page, lo - 1};
      page = n.Child(lo - 1);
    }
  }
}

void TNmbBPlusTree::CheckNotOnPath(int32_t page, int level) {
  for (int l = 0; l < level; ++l)
    if (path_[static_cast<size_t>(l)].Page == page) Damaged("page " + std::to_string(page) + " is its own descendant");
}

void TNmbBPlusTree::DescendFrom(int level, bool rightmost) {
  int32_t page = At(level).Child(path_[static_cast<size_t>(level)].Pos);
  for (int l = level + 1; l < height_; ++l) {
    const bool leaf = IsLeafLevel(l);
    CheckNotOnPath(page, l);
    TNode n = Load(Site(l), page, leaf);
    int pos = leaf ? (rightmost ? n.Count() : 1) : (rightmost ? n.Count() : 0);
    path_[static_cast<size_t>(l)] = {page, pos};
    if (!leaf) page = n.Child(pos);
  }
}

void TNmbBPlusTree::DescendEdge(bool rightmost) {
  path_.assign(static_cast<size_t>(height_), {});
  const bool leaf = IsLeafLevel(0);
  TNode n = Load(Site(0), root_, leaf);
  path_[0] = {root_, leaf ? (rightmost ? n.Count() : 1) : (rightmost ? n.Count() : 0)};
  if (!leaf) DescendFrom(0, rightmost);
}

bool TNmbBPlusTree::StepRight() {
  for (int l = height_ - 2; l >= 0; --l) {
    if (path_[static_cast<size_t>(l)].Pos < At(l).Count()) {
      ++path_[static_cast<size_t>(l)].Pos;
      DescendFrom(l, false);
      return true;
    }
  }
  return false;
}

bool TNmbBPlusTree::StepLeft() {
  for (int l = height_ - 2; l >= 0; --l) {
    if (path_[static_cast<size_t>(l)].Pos > 0) {
      --path_[static_cast<size_t>(l)].Pos;
      DescendFrom(l, true);
      return true;
    }
  }
  return false;
}

// Each step moves to a leaf further right (left) in the tree, so an empty
// leaf is stepped over and the loop ends at the tree's edge.
bool TNmbBPlusTree::SettleForward() {
  while (path_.back().Pos > At(height_ - 1).Count())
    if (!StepRight()) return false;
  return true;
}

bool TNmbBPlusTree::SettleBackward() {
  while (path_.back().Pos < 1)
    if (!StepLeft()) return false;
  return true;
}

void TNmbBPlusTree::CopyCurrent(std::vector<uint8_t>& out) {
  auto e = At(height_ - 1).Entry(path_.back().Pos);
  out.assign(e.begin(), e.end());
}

bool TNmbBPlusTree::CurrentKeyEquals(std::span<const uint8_t> key, uint8_t options) {
  // Positioned on the first item not less than key: equal unless key < item.
  return !less_(key, At(height_ - 1).Key(path_.back().Pos, value_size_), options, param_);
}

// The leaf of path_ still holds the item the last find returned: no change
// of the tree since, and the leaf's site still has the page loaded.
bool TNmbBPlusTree::OnWalk() {
  if (!walk_ok_) return false;
  walk_ok_ = false;
  return height_ > 0 && path_.size() == static_cast<size_t>(height_) &&
         Site(height_ - 1).PageNo() == StoragePage(path_.back().Page);
}

void TNmbBPlusTree::SettleWalk(int pos, std::vector<uint8_t>& out) {
  path_.back().Pos = pos;
  CopyCurrent(out);
  walk_ok_ = true;
}

// Moves path_ onto the neighbouring leaf (dir +1 right, -1 left) like
// StepRight/StepLeft, for a walk's shortcut: the inner pages of the path were
// checked when loaded but may have been re-read since, so the item stepped
// over is bounds-checked first. The new leaf is loaded and checked as on any
// descent. False when there is no such leaf, the leaf is empty or a check
// fails; the caller then searches from the root.
bool TNmbBPlusTree::WalkLeaf(int dir) {
  for (int l = height_ - 2; l >= 0; --l) {
    if (Site(l).PageNo() != StoragePage(path_[static_cast<size_t>(l)].Page)) return false;
    TNode n = At(l);
    int& pos = path_[static_cast<size_t>(l)].Pos;
    if (dir > 0 ? pos >= n.Count() : pos <= 0) continue;
    // Child(i) lies in item i; child 0 in the page's fixed part.
    const int child = dir > 0 ? pos + 1 : pos - 1;
    if (child > 0 && !n.ItemInBounds(child, value_size_)) return false;
    pos = child;
    DescendFrom(l, dir < 0);
    return At(height_ - 1).Count() > 0;
  }
  return false;
}

// Items are sorted, so when the item at the remembered position is not less
// than `key` and its neighbour to the left is, it is the first item not less
// than `key`; when it is less and its neighbour to the right is not, that
// neighbour is (the first item of the next leaf after the last of this one).
// Anything else, an order a damaged page may show included, is left to the
// search from the root. Every item is bounds-checked before use.
bool TNmbBPlusTree::FindInLeaf(std::span<const uint8_t> key, uint8_t options, std::vector<uint8_t>& out) {
  if (!OnWalk()) return false;
  TNode n = At(height_ - 1);
  int pos = path_.back().Pos;
  if (!n.ItemInBounds(pos, value_size_)) return false;
  if (!less_(n.Key(pos, value_size_), key, options, param_)) {
    if (!n.ItemInBounds(pos - 1, value_size_) || !less_(n.Key(pos - 1, value_size_), key, options, param_))
      return false;
  } else {
    if (pos == n.Count()) {
      if (!WalkLeaf(+1)) return false;
      n = At(height_ - 1);
      pos = 0;
    }
    if (!n.ItemInBounds(++pos, value_size_) || less_(n.Key(pos, value_size_), key, options, param_)) return false;
  }
  SettleWalk(pos, out);
  return true;
}

// When the item at the remembered position equals `key`, the answer of
// FindNext (dir +1) / FindPrev (dir -1) is the first item in that direction
// that differs from it; found in this leaf or the neighbouring one, no
// descent is needed.
bool TNmbBPlusTree::StepInLeaf(std::span<const uint8_t> key, uint8_t options, int dir, std::vector<uint8_t>& out) {
  if (!OnWalk()) return false;
  TNode n = At(height_ - 1);
  int pos = path_.back().Pos;
  if (!n.ItemInBounds(pos, value_size_)) return false;
  // A walk passes back the item it was given: equal bytes spare the two
  // comparisons that tell equality otherwise.
  auto cur = n.Key(pos, value_size_);
  const bool same = cur.size() == key.size() && std::memcmp(cur.data(), key.data(), key.size()) == 0;
  if (!same && (less_(cur, key, options, param_) || less_(key, cur, options, param_))) return false;
  for (int hops = 0;;) {
    pos += dir;
    if (pos < 1 || pos > n.Count()) {
      if (++hops > 1 || !WalkLeaf(dir)) return false;
      n = At(height_ - 1);
      pos = dir > 0 ? 1 : n.Count();
    }
    if (!n.ItemInBounds(pos, value_size_)) return false;
    auto k = n.Key(pos, value_size_);
    if (dir > 0 ? less_(key, k, options, param_) : less_(k, key, options, param_)) {
      SettleWalk(pos, out);
      return true;
    }
  }
}

int TNmbBPlusTree::Find(std::span<const uint8_t> key, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("Find");
  if (height_ == 0) return 1;
  if (FindInLeaf(key, options, out)) return 0;
  Descend(key, options, TSeek::FirstNotLess);
  if (!SettleForward()) return 1;
  SettleWalk(path_.back().Pos, out);
  return 0;
}

int TNmbBPlusTree::FindFirst(std::vector<uint8_t>& out) {
  RequireUsable("FindFirst");
  walk_ok_ = false;
  if (height_ == 0) return 1;
  DescendEdge(false);
  if (!SettleForward()) return 1;
  SettleWalk(path_.back().Pos, out);
  return 0;
}

int TNmbBPlusTree::FindLast(std::vector<uint8_t>& out) {
  RequireUsable("FindLast");
  walk_ok_ = false;
  if (height_ == 0) return 1;
  DescendEdge(true);
  if (!SettleBackward()) return 1;
  SettleWalk(path_.back().Pos, out);
  return 0;
}

int TNmbBPlusTree::FindNext(std::span<const uint8_t> key, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("FindNext");
  if (height_ == 0) return -1;
  if (StepInLeaf(key, options, +1, out)) return 0;
  Descend(key, options, TSeek::FirstNotLess);
  if (!SettleForward() || !CurrentKeyEquals(key, options)) return -1;
  do {
    ++path_.back().Pos;
    if (!SettleForward()) return 1;
  } while (CurrentKeyEquals(key, options));
  SettleWalk(path_.back().Pos, out);
  return 0;
}

int TNmbBPlusTree::FindPrev(std::span<const uint8_t> key, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("FindPrev");
  if (height_ == 0) return -1;
  if (StepInLeaf(key, options, -1, out)) return 0;
  Descend(key, options, TSeek::FirstNotLess);
  if (!SettleForward() || !CurrentKeyEquals(key, options)) return -1;
  --path_.back().Pos;
  if (!SettleBackward()) return 1;
  SettleWalk(path_.back().Pos, out);
  return 0;
}

int64_t TNmbBPlusTree::CalcItemSequenceNo(std::span<const uint8_t> key, uint8_t options) {
  RequireUsable("CalcItemSequenceNo");
  walk_ok_ = false;
  if (height_ == 0) return 1;
  DescendEdge(false);
  TNmbStoragePageSite& site = Site(height_ - 1);
  int32_t page = path_.back().Page, prev = kNoLeaf;
  int64_t seen = 0;
  // A chain longer than the tree has pages is a cycle.
  for (int32_t steps = 0;; ++steps) {
    if (steps >= page_count_) Damaged("the leaf chain does not end");
    TNode n = Load(site, page, true);
    if (n.Prev() != prev) Damaged("leaf " + std::to_string(page) + " has a wrong previous link");
    const int c = n.Count();
    for (int i = 1; i <= c; ++i, ++seen)
      if (!less_(n.Key(i, value_size_), key, options, param_)) return seen + 1;
    if (n.Next() == kNoLeaf) return seen + 1;
    prev = page;
    page = n.Next();
  }
}

void TNmbBPlusTree::Check(int64_t& itemCount, int64_t& wrongSortCount) {
  RequireUsable("Check");
  walk_ok_ = false;
  itemCount = 0;
  wrongSortCount = 0;
  if (height_ == 0) return;
  DescendEdge(false);
  TNmbStoragePageSite& site = Site(height_ - 1);
  int32_t page = path_.back().Page, prevPage = kNoLeaf;
  std::vector<uint8_t> prev;
  for (int32_t steps = 0;; ++steps) {
    if (steps >= page_count_) Damaged("the leaf chain does not end");
    TNode n = Load(site, page, true);
    if (n.Prev() != prevPage) Damaged("leaf " + std::to_string(page) + " has a wrong previous link");
    const int c = n.Count();
    for (int i = 1; i <= c; ++i) {
      auto k = n.Key(i, value_size_);
      if (itemCount > 0 && !less_(Bytes(prev), k, 0, param_)) ++wrongSortCount;
      prev.assign(k.begin(), k.end());
      ++itemCount;
    }
    if (n.Next() == kNoLeaf) return;
    prevPage = page;
    page = n.Next();
  }
}

// ---------------------------------------------------------------------------
// Insertion

// Forgets the checked pages unless the operation it guards completes: one
// that stops half-way may leave pages its checks have not seen.
class TNmbBPlusCheckGuard {
 public:
  explicit TNmbBPlusCheckGuard(std::function<void()> forget) : forget_(std::move(forget)) {}
  ~TNmbBPlusCheckGuard() {
    if (!done_) forget_();
  }
  void Done() { done_ = true; }

 private:
  std::function<void()> forget_;
  bool done_ = false;
};

bool TNmbBPlusTree::Insert(std::span<const uint8_t> item) { return InsertItem(item, false); }

bool TNmbBPlusTree::InsertUnique(std::span<const uint8_t> item) { return InsertItem(item, true); }

bool TNmbBPlusTree::InsertItem(std::span<const uint8_t> item, bool unique) {
  RequireUsable("Insert");
  walk_ok_ = false;
  ++changes_;
  TNmbBPlusCheckGuard guard([this] { ForgetChecks(); });
  const int64_t keySize = static_cast<int64_t>(item.size()) - value_size_;
  if (keySize < 1) throw ENmbEngine::Fmt(49, {"Item"});
  if (item_count_ >= INT32_MAX) throw ENmbEngine::Fmt(11, {"the tree holds its largest number of items"});
  if (keySize > MaxKeySize())
    throw ENmbEngine::Fmt(11, {"key of " + std::to_string(keySize) + " bytes, at most " + std::to_string(MaxKeySize()) +
                               " fit a page of " + std::to_string(page_size_)});
  if (height_ == 0) {
    path_.clear();
    root_ = AllocPage(Site(0));
    height_ = 1;
    WriteHeader();
  }
  const auto key = item.first(static_cast<size_t>(keySize));
  Descend(key, 0, TSeek::FirstGreater);
  if (unique) {
    const int pos = path_.back().Pos;
    bool equal;
    if (pos > 1) {
      // The items before the insertion point are not greater than the key.
      equal = !less_(At(height_ - 1).Key(pos - 1, value_size_), key, 0, param_);
    } else {
      // An equal item may end an earlier leaf: search for it as Find does.
      Descend(key, 0, TSeek::FirstNotLess);
      equal = SettleForward() && CurrentKeyEquals(key, 0);
      if (!equal) Descend(key, 0, TSeek::FirstGreater);
    }
    if (equal) {
      guard.Done();
      return false;
    }
  }
  split_ = false;
  InsertInto(height_ - 1, path_.back().Pos, item);
  ++item_count_;
  WriteHeader();
  if (!split_) {
    // The leaf, checked when loaded and since written by this insertion
    // alone, stays checked under its new stamp; pages a split wrote are
    // checked again on their next visit.
    const int32_t leaf = path_.back().Page;
    checked_[size_t(leaf) & (checked_.size() - 1)] = {leaf, true, Site(height_ - 1).LoadStamp()};
  }
  guard.Done();
  return true;
}

void TNmbBPlusTree::InsertInto(int level, int index, std::span<const uint8_t> entry) {
  TNode n = At(level);
  if (n.Free() >= static_cast<int>(entry.size()) + kSlotSize)
    n.InsertEntry(index, entry);
  else
    SplitAndInsert(level, index, std::vector<uint8_t>(entry.begin(), entry.end()));
}

// The split works on the page's items with the new one already in place, so
// every item lands by its position and the separator is the right page's
// first key: left items <= separator <= right items. Every entry takes at
// most a third of the item area, so splitting at the first entry that
// reaches half of the bytes gives two pages that fit.
void TNmbBPlusTree::SplitAndInsert(int level, int index, std::vector<uint8_t> entry) {
  split_ = true;
  if (level == 0 && height_ >= kMaxHeight) throw ENmbEngine::Fmt(11, {"the tree has reached its largest height"});
  TNode n = At(level);
  const bool leaf = n.Leaf();
  std::vector<std::vector<uint8_t>> items;
  for (int i = 1; i <= n.Count(); ++i) {
    auto e = n.Entry(i);
    items.emplace_back(e.begin(), e.end());
  }
  items.insert(items.begin() + (index - 1), std::move(entry));
  const int count = static_cast<int>(items.size());
  if (count < (leaf ? 2 : 3)) Damaged("page " + std::to_string(n.Page()) + " holds items too large to split");
  int64_t total = 0;
  for (const auto& e : items) total += static_cast<int64_t>(e.size()) + kSlotSize;
  int k = 0;
  for (int64_t prefix = 0; k < count && 2 * prefix < total; ++k)
    prefix += static_cast<int64_t>(items[static_cast<size_t>(k)].size()) + kSlotSize;
  k = std::clamp(k, 1, leaf ? count - 1 : count - 2);

  if (!work_) work_ = storage_.CreatePageSite();
  const int32_t right = AllocPage(*work_);
  TNode r(this, work_.get(), right, leaf);
  std::vector<uint8_t> up;
  const auto& sep = items[static_cast<size_t>(k)];
  if (leaf) {
    const int32_t oldNext = n.Next();
    r.SetPrev(n.Page());
    r.SetNext(oldNext);
    r.Rewrite(std::span(items).subspan(static_cast<size_t>(k)));
    n.Rewrite(std::span(items).first(static_cast<size_t>(k)));
    n.SetNext(right);
    if (oldNext != kNoLeaf) {
      if (!work2_) work2_ = storage_.CreatePageSite();
      Load(*work2_, oldNext, true).SetPrev(right);
    }
    up.assign(sep.begin(), sep.end() - value_size_);
  } else {
    r.SetLeftmost(LoadLE<int32_t>(std::span(sep).last(kChildSize)));
    r.Rewrite(std::span(items).subspan(static_cast<size_t>(k) + 1));
    n.Rewrite(std::span(items).first(static_cast<size_t>(k)));
    up.assign(sep.begin(), sep.end() - kChildSize);
  }
  up.resize(up.size() + kChildSize);
  StoreLE<int32_t>(std::span(up).last(kChildSize), right);

  if (level == 0) {
    const int32_t newRoot = AllocPage(*work_);
    TNode root(this, work_.get(), newRoot, false);
    root.SetLeftmost(root_);
    root.Append(Bytes(up));
    root_ = newRoot;
    ++height_;
    WriteHeader();
  } else {
    InsertInto(level - 1, path_[static_cast<size_t>(level) - 1].Pos + 1, up);
  }
}

// ---------------------------------------------------------------------------
// Deletion

bool TNmbBPlusTree::Delete(std::span<const uint8_t> key, uint8_t options) {
  RequireUsable("Delete");
  walk_ok_ = false;
  ++changes_;
  if (height_ == 0) return false;
  TNmbBPlusCheckGuard guard([this] { ForgetChecks(); });
  Descend(key, options, TSeek::FirstNotLess);
  if (!SettleForward() || !CurrentKeyEquals(key, options)) {
    guard.Done();
    return false;
  }
  At(height_ - 1).RemoveEntry(path_.back().Pos);
  --item_count_;
  WriteHeader();
  AfterLeafDelete();
  guard.Done();
  return true;
}

void TNmbBPlusTree::AfterLeafDelete() {
  const int level = height_ - 1;
  TNode n = At(level);
  if (level == 0) {
    if (n.Count() == 0) {
      FreePage(root_);
      height_ = 0;
      root_ = kNoRoot;
      path_.clear();
      WriteHeader();
    }
    return;
  }
  if (n.Fill() >= kLeafMergeFill) return;
  if (MergeLeaves(level)) AfterInnerDelete(level - 1);
}

void TNmbBPlusTree::AfterInnerDelete(int level) {
  TNode n = At(level);
  if (level == 0) {
    if (n.Count() == 0 && height_ > 1) {
      const int32_t child = n.Child(0);
      FreePage(root_);
      root_ = child;
      --height_;
      path_.clear();
      WriteHeader();
    }
    return;
  }
  if (n.Fill() >= kInnerMergeFill) return;
  if (MergeInner(level)) AfterInnerDelete(level - 1);
}

// Joins the leaf at `level` with its right sibling under the same parent when
// both fit one page, else with its left one; false when neither fits.
bool TNmbBPlusTree::MergeLeaves(int level) {
  TNode parent = At(level - 1);
  TNode cur = At(level);
  const int j = path_[static_cast<size_t>(level) - 1].Pos, pc = parent.Count();
  if (!work_) work_ = storage_.CreatePageSite();
  if (!work2_) work2_ = storage_.CreatePageSite();
  auto fits = [&](const TNode& a, const TNode& b) {
    return kLeafItemStart + a.ItemBytes() + b.ItemBytes() + kSlotSize * (a.Count() + b.Count()) + kCountSize <=
           page_size_;
  };
  auto join = [&](TNode& left, TNode& right) {
    for (int i = 1; i <= right.Count(); ++i) left.Append(right.Entry(i));
    const int32_t next = right.Next();
    left.SetNext(next);
    if (next != kNoLeaf) Load(*work2_, next, true).SetPrev(left.Page());
    FreePage(right.Page());
  };
  for (int side : {+1, -1}) {
    const int s = j + side;
    if (s < 0 || s > pc) continue;
    CheckNotOnPath(parent.Child(s), level + 1);
    TNode sib = Load(*work_, parent.Child(s), true);
    TNode& left = side > 0 ? cur : sib;
    TNode& right = side > 0 ? sib : cur;
    if (!fits(left, right)) continue;
    join(left, right);
    parent.RemoveEntry(std::max(j, s));
    return true;
  }
  return false;
}

// The same for inner pages: the separator, carrying the right page's
// leftmost child, goes between the two pages' items.
bool TNmbBPlusTree::MergeInner(int level) {
  TNode parent = At(level - 1);
  TNode cur = At(level);
  const int j = path_[static_cast<size_t>(level) - 1].Pos, pc = parent.Count();
  if (!work_) work_ = storage_.CreatePageSite();
  for (int side : {+1, -1}) {
    const int s = j + side;
    if (s < 0 || s > pc) continue;
    CheckNotOnPath(parent.Child(s), level + 1);
    TNode sib = Load(*work_, parent.Child(s), false);
    TNode& left = side > 0 ? cur : sib;
    TNode& right = side > 0 ? sib : cur;
    const int sepIndex = std::max(j, s);
    auto sepKey = parent.Key(sepIndex, value_size_);
    const int sepSize = static_cast<int>(sepKey.size()) + kChildSize;
    if (kInnerItemStart + left.ItemBytes() + sepSize + right.ItemBytes() +
            kSlotSize * (left.Count() + 1 + right.Count()) + kCountSize >
        page_size_)
      continue;
    std::vector<uint8_t> sep(sepKey.begin(), sepKey.end());
    sep.resize(sep.size() + kChildSize);
    StoreLE<int32_t>(std::span(sep).last(kChildSize), right.Child(0));
    left.Append(Bytes(sep));
    for (int i = 1; i <= right.Count(); ++i) left.Append(right.Entry(i));
    FreePage(right.Page());
    parent.RemoveEntry(sepIndex);
    return true;
  }
  return false;
}

}  // namespace nmb
