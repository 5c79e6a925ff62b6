// Sync contract: see NmbBTree.h. Every change goes into cached pages; the
// header in page 0 is rewritten as soon as one of its fields changes, so that
// the cached header always describes the cached pages.
#include "NmbBTree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "NmbEndian.h"

namespace nmb {

using namespace btr;

namespace {

bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

ENmbBTreeDamaged::ENmbBTreeDamaged(const std::string& fileName, const std::string& detail)
    : ENmbEngine(nmbErrReadFile, ENmbEngine::Fmt(nmbErrReadFile, {fileName}).Message() + ": B-tree damaged: " + detail),
      Detail(detail) {}

TNmbBTree::TNmbBTree(TNmbClientStorage& storage, int headerOffset, int itemSize, TNmbTreeLess less)
    : storage_(storage), header_offset_(headerOffset), item_size_(itemSize), less_(std::move(less)) {}

TNmbBTree::~TNmbBTree() { Close(); }

int TNmbBTree::CalcOrder(int pageSize, int itemSize) {
  if (pageSize < kPageItems || itemSize < 1) return 0;
  return ((pageSize - kPageItems) / (itemSize + kChildSize)) / 2;
}

// ---------------------------------------------------------------------------
// Decoded pages

std::span<const uint8_t> TNmbBTree::Item(const TPage& p, int i) const {
  return {p.Items.data() + size_t(i - 1) * size_t(item_size_), size_t(item_size_)};
}

void TNmbBTree::InsertItem(TPage& p, int i, int32_t child, std::span<const uint8_t> item) const {
  std::vector<uint8_t> copy(item.begin(), item.end());  // `item` may lie in p itself
  p.Items.insert(p.Items.begin() + ptrdiff_t(i - 1) * item_size_, copy.begin(), copy.end());
  p.Child.insert(p.Child.begin() + i, child);
}

void TNmbBTree::EraseItem(TPage& p, int i) const {
  auto at = p.Items.begin() + ptrdiff_t(i - 1) * item_size_;
  p.Items.erase(at, at + item_size_);
  p.Child.erase(p.Child.begin() + i);
}

int32_t TNmbBTree::Child(const TPathLevel& l, int i) const {
  const uint8_t* at = i == 0 ? l.Mem + kPageLeftmost : l.Mem + kPageItems + size_t(i - 1) * size_t(TreeItemSize());
  return LoadLE<int32_t>(std::span(at, 4));
}

// Forgets which pages were checked unless the operation completes: one that
// stops half-way may leave pages its checks have not seen.
template <class F>
class TNmbBTreeCheckGuard {
 public:
  explicit TNmbBTreeCheckGuard(F forget) : forget_(forget) {}
  ~TNmbBTreeCheckGuard() {
    if (!done_) forget_();
  }
  void Done() { done_ = true; }

 private:
  F forget_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Header and lifecycle

void TNmbBTree::RequireUsable(const char* action) const {
  if (!open_)
    throw ENmbEngine::Fmt(nmbErrException,
                          {std::string(action) + ": B-tree of \"" + storage_.FileName() + "\" is not open"});
  if (damaged_) throw ENmbBTreeDamaged(storage_.FileName(), "a check failed before; undo or reopen the tree");
}

void TNmbBTree::Damaged(const std::string& detail) {
  walk_ok_ = false;
  path_full_ = false;
  damaged_ = true;
  ForgetChecks();
  throw ENmbBTreeDamaged(storage_.FileName(), detail);
}

void TNmbBTree::ReadHeader() {
  if (!header_site_) header_site_ = storage_.CreatePageSite();
  if (storage_.PageCount() < 1) Damaged("the storage has no header page");
  header_site_->LoadPage(0);
  const int o = header_offset_;
  if (o + kHeaderSize + kItemCountSize > header_site_->GetPageSize()) Damaged("the header does not fit page 0");
  auto& s = *header_site_;
  const int32_t pageSize = s.ReadInt32(o + kHdrPageSize);
  const int keySize = static_cast<uint16_t>(s.ReadInt16(o + kHdrKeySize));
  const int treeItemSize = static_cast<uint16_t>(s.ReadInt16(o + kHdrTreeItemSize));
  const int height = static_cast<uint16_t>(s.ReadInt16(o + kHdrHeight));
  const int32_t pageCount = s.ReadInt32(o + kHdrPageCount);
  const int order = static_cast<uint16_t>(s.ReadInt16(o + kHdrOrder));
  const int capacity = static_cast<uint16_t>(s.ReadInt16(o + kHdrCapacity));
  const int32_t freeHead = s.ReadInt32(o + kHdrFreeHead);
  const int32_t items = s.ReadInt32(o + kHeaderSize);

  if (!IsPowerOfTwo(pageSize) || pageSize < kMinPageSize || pageSize > kMaxPageSize ||
      o + kHeaderSize + kItemCountSize > pageSize)
    Damaged("page size " + std::to_string(pageSize) + " is invalid");
  if (keySize < 1 || treeItemSize != keySize + kChildSize)
    Damaged("item sizes " + std::to_string(keySize) + "/" + std::to_string(treeItemSize) + " are invalid");
  if (order < 1 || order != CalcOrder(pageSize, keySize) || capacity != 2 * order || capacity > kMaxCapacity)
    Damaged("order " + std::to_string(order) + " / capacity " + std::to_string(capacity) + " do not fit the page size");
  if (pageCount < 0 || pageCount > kMaxPages || (int64_t(pageCount) + 1) * pageSize > storage_.GetSize())
    Damaged("page count " + std::to_string(pageCount) + " does not fit the file");
  if (height > kMaxHeight || height > pageCount) Damaged("height " + std::to_string(height) + " is invalid");
  if (freeHead != kFreeListEnd && (freeHead < 1 || freeHead > pageCount || (height > 0 && freeHead == kRootPage)))
    Damaged("free-list head " + std::to_string(freeHead) + " out of range");
  if (items < 0 || (height == 0 && items != 0))
    Damaged("item count " + std::to_string(items) + " does not fit height " + std::to_string(height));
  if (height == 0 && pageCount != 0) Damaged("an empty tree has " + std::to_string(pageCount) + " pages");

  page_size_ = pageSize;
  item_size_ = keySize;
  order_ = order;
  height_ = height;
  page_count_ = pageCount;
  free_head_ = freeHead;
  item_count_ = items;
}

void TNmbBTree::WriteHeader() {
  // Built whole and written with one copy: it is rewritten by every insertion.
  uint8_t h[kHeaderSize + kItemCountSize];
  std::span<uint8_t> b(h);
  StoreLE<int32_t>(b.subspan(kHdrPageSize), page_size_);
  StoreLE<int16_t>(b.subspan(kHdrKeySize), static_cast<int16_t>(item_size_));
  StoreLE<int16_t>(b.subspan(kHdrTreeItemSize), static_cast<int16_t>(item_size_ + kChildSize));
  StoreLE<int16_t>(b.subspan(kHdrHeight), static_cast<int16_t>(height_));
  StoreLE<int32_t>(b.subspan(kHdrPageCount), page_count_);
  StoreLE<int16_t>(b.subspan(kHdrOrder), static_cast<int16_t>(order_));
  StoreLE<int16_t>(b.subspan(kHdrCapacity), static_cast<int16_t>(2 * order_));
  StoreLE<int32_t>(b.subspan(kHdrFreeHead), free_head_);
  StoreLE<int16_t>(b.subspan(kHdrReserved), 0);
  StoreLE<int32_t>(b.subspan(kHeaderSize), static_cast<int32_t>(item_count_));
  header_site_->CopyFrom(h, static_cast<int>(sizeof h), header_offset_);
}

void TNmbBTree::New(int pageSize, void* compareParam) {
  walk_ok_ = false;
  path_full_ = false;
  const int order = CalcOrder(pageSize, item_size_);
  if (!IsPowerOfTwo(pageSize) || pageSize < kMinPageSize || pageSize > kMaxPageSize || header_offset_ < 0 ||
      header_offset_ + kHeaderSize + kItemCountSize > pageSize || order < 1 || 2 * order > kMaxCapacity)
    throw ENmbEngine::Fmt(49, {"PageSize"});
  if (item_size_ < 1 || item_size_ + kChildSize > 0x7FFF) throw ENmbEngine::Fmt(49, {"ItemSize"});
  Close();
  storage_.SetPageSize(pageSize);
  param_ = compareParam;
  ForgetChecks();
  page_size_ = pageSize;
  order_ = order;
  height_ = 0;
  page_count_ = 0;
  free_head_ = kFreeListEnd;
  item_count_ = 0;
  header_site_ = storage_.CreatePageSite();
  // Page 0 may already hold the owner's fields (magic, level); keep them.
  if (storage_.PageCount() >= 1) {
    if (storage_.PageCount() > 1) storage_.SetPageCount(1);
    header_site_->LoadPage(0);
  } else {
    header_site_->InitPage(0);
  }
  WriteHeader();
  damaged_ = false;
  free_list_checked_ = true;
  open_ = true;
}

void TNmbBTree::Open(void* compareParam) {
  walk_ok_ = false;
  path_full_ = false;
  if (header_offset_ < 0) throw ENmbEngine::Fmt(49, {"Offset"});
  Close();
  param_ = compareParam;
  damaged_ = false;
  free_list_checked_ = false;
  ForgetChecks();
  ReadHeader();
  NmbAdoptTreePageSize(storage_, *header_site_, page_size_);
  open_ = true;
}

void TNmbBTree::Close() {
  walk_ok_ = false;
  path_full_ = false;
  path_.clear();
  edit_.clear();
  sites_.clear();
  work_.reset();
  header_site_.reset();
  ForgetChecks();
  open_ = false;
}

void TNmbBTree::UnloadSites() {
  path_.clear();
  edit_.clear();
  for (auto& site : sites_)
    if (site) site->UnloadPage();
  if (work_) work_->UnloadPage();
  ForgetChecks();
}

void TNmbBTree::KeepChecked(int depth) {
  const TPathLevel& l = path_[size_t(depth)];
  checked_[size_t(l.No) & (checked_.size() - 1)] = {l.No, static_cast<int16_t>(depth), static_cast<int16_t>(height_),
                                                    Site(depth).LoadStamp()};
}

void TNmbBTree::ForgetChecks() { std::fill(checked_.begin(), checked_.end(), TChecked()); }

void TNmbBTree::Flush() {
  RequireUsable("Flush");
  storage_.Flush();
}

void TNmbBTree::Undo() {
  walk_ok_ = false;
  path_full_ = false;
  if (!open_) return;
  UnloadSites();
  header_site_->UnloadPage();
  storage_.Undo();
  damaged_ = false;
  free_list_checked_ = false;
  ReadHeader();
}

void TNmbBTree::Update() {
  walk_ok_ = false;
  path_full_ = false;
  if (!open_) return;
  UnloadSites();
  damaged_ = false;
  free_list_checked_ = false;
  const int pageSize = page_size_;
  ReadHeader();
  if (page_size_ != pageSize) Damaged("page size changed to " + std::to_string(page_size_));
}

void TNmbBTree::UpdateDir() {
  RequireUsable("UpdateDir");
  storage_.UpdateDir();
}

void TNmbBTree::Preload() {
  RequireUsable("Preload");
  if (!work_) work_ = storage_.CreatePageSite();
  for (int32_t p = 1; p <= page_count_; ++p) work_->LoadPage(p);
  work_->UnloadPage();
}

void TNmbBTree::Clear() {
  walk_ok_ = false;
  path_full_ = false;
  if (!open_) RequireUsable("Clear");
  UnloadSites();
  height_ = 0;
  page_count_ = 0;
  free_head_ = kFreeListEnd;
  item_count_ = 0;
  WriteHeader();
  storage_.SetPageCount(1);
  damaged_ = false;
  free_list_checked_ = true;
}

// ---------------------------------------------------------------------------
// Pages

void TNmbBTree::CheckPageNo(int32_t page, const char* what) {
  if (page < 1 || page > page_count_) Damaged(std::string(what) + " " + std::to_string(page) + " out of range");
}

void TNmbBTree::CheckPage(const uint8_t* m, int32_t page, int depth) {
  const int count = LoadLE<uint16_t>(std::span(m + kPageCount, 2));
  auto at = [page] { return "page " + std::to_string(page) + ": "; };
  if (count > 2 * order_) Damaged(at() + "item count " + std::to_string(count) + " above the capacity");
  if (count == 0 && (depth > 0 || height_ > 1)) Damaged(at() + "no items");
  const bool leaf = depth == height_ - 1;
  const size_t t = size_t(item_size_) + kChildSize;
  for (int i = 0; i <= count; ++i) {
    const int32_t c = LoadLE<int32_t>(std::span(i == 0 ? m + kPageLeftmost : m + kPageItems + size_t(i - 1) * t, 4));
    if (leaf ? c != kNoChild : (c < 1 || c > page_count_ || c == kRootPage || c == page))
      Damaged(at() + "child " + std::to_string(c) + " out of range");
  }
}

TNmbStoragePageSite& TNmbBTree::NewSite(int depth) {
  if (sites_.size() <= size_t(depth)) sites_.resize(size_t(depth) + 1);
  auto& site = sites_[size_t(depth)];
  if (!site) site = storage_.CreatePageSite();
  return *site;
}

TNmbBTree::TPathLevel TNmbBTree::LoadLevel(int32_t page, int depth) {
  CheckPageNo(page, depth == 0 ? "root page" : "child page");
  if (depth >= height_ || depth >= kMaxHeight) Damaged("page " + std::to_string(page) + " lies below the leaves");
  TNmbStoragePageSite& site = Site(depth);
  site.LoadPage(page);
  TPathLevel l;
  l.No = page;
  l.Stamp = site.LoadStamp();
  l.Mem = site.Memory();
  // The table of checked pages grows with the tree, so that a tree visited
  // at random keeps its pages' checks.
  if (checked_.size() <= size_t(page_count_) && checked_.size() < kMaxCheckedSlots) {
    std::vector<TChecked> grown(std::min(std::bit_ceil(size_t(page_count_) + 1), kMaxCheckedSlots));
    for (const TChecked& c : checked_)
      if (c.Depth >= 0) grown[size_t(c.No) & (grown.size() - 1)] = c;
    checked_.swap(grown);
  }
  TChecked& c = checked_[size_t(page) & (checked_.size() - 1)];
  if (c.No != page || c.Stamp != l.Stamp || c.Depth != depth || c.Height != height_) {
    CheckPage(l.Mem, page, depth);
    c = {page, static_cast<int16_t>(depth), static_cast<int16_t>(height_), l.Stamp};
  }
  l.Count = LoadLE<uint16_t>(std::span(l.Mem + kPageCount, 2));
  return l;
}

TNmbBTree::TPage TNmbBTree::Read(int32_t page, int depth) {
  CheckPageNo(page, depth == 0 ? "root page" : "child page");
  if (depth >= height_ || depth >= kMaxHeight) Damaged("page " + std::to_string(page) + " lies below the leaves");
  if (!work_) work_ = storage_.CreatePageSite();
  work_->LoadPage(page);
  const uint8_t* m = work_->Memory();
  CheckPage(m, page, depth);
  const int count = LoadLE<uint16_t>(std::span(m + kPageCount, 2));
  const int t = item_size_ + kChildSize;
  TPage p;
  p.No = page;
  p.Child.resize(size_t(count) + 1);
  p.Items.resize(size_t(count) * size_t(item_size_));
  p.Child[0] = LoadLE<int32_t>(std::span(m + kPageLeftmost, 4));
  for (int i = 1; i <= count; ++i) {
    const uint8_t* e = m + kPageItems + size_t(i - 1) * size_t(t);
    p.Child[size_t(i)] = LoadLE<int32_t>(std::span(e, 4));
    std::memcpy(p.Items.data() + size_t(i - 1) * size_t(item_size_), e + kChildSize, size_t(item_size_));
  }
  return p;
}

// Tree pages are a power of two in size and never straddle tiles, so the
// bytes Memory() gives are the cached page itself: marking the page modified
// first and then writing into it is the same as writing and then marking,
// and a refused write (a read-only storage) changes nothing.
void TNmbBTree::Write(const TPage& p) {
  if (!work_) work_ = storage_.CreatePageSite();
  work_->LoadPage(p.No);
  work_->Modify();
  uint8_t* m = work_->Memory();
  const int t = item_size_ + kChildSize;
  StoreLE<int32_t>(std::span(m + kPageLeftmost, 4), p.Child[0]);
  StoreLE<uint16_t>(std::span(m + kPageCount, 2), static_cast<uint16_t>(p.Count()));
  for (int i = 1; i <= p.Count(); ++i) {
    uint8_t* e = m + kPageItems + size_t(i - 1) * size_t(t);
    StoreLE<int32_t>(std::span(e, 4), p.Child[size_t(i)]);
    std::memcpy(e + kChildSize, p.Items.data() + size_t(i - 1) * size_t(item_size_), size_t(item_size_));
  }
}

void TNmbBTree::WritePage(int32_t no, int32_t leftmost, const uint8_t* treeItems, int count, bool fresh) {
  if (!work_) work_ = storage_.CreatePageSite();
  if (fresh)
    work_->InitPage(no);
  else
    work_->LoadPage(no);
  work_->Modify();
  uint8_t* m = work_->Memory();
  StoreLE<int32_t>(std::span(m + kPageLeftmost, 4), leftmost);
  StoreLE<uint16_t>(std::span(m + kPageCount, 2), static_cast<uint16_t>(count));
  std::memmove(m + kPageItems, treeItems, size_t(count) * size_t(TreeItemSize()));
}

// Walks the whole free list once per session before its first use: links in
// range and an end within page count steps (a longer list has a cycle).
void TNmbBTree::CheckFreeList() {
  if (free_list_checked_) return;
  FreeListLength(int64_t(page_count_) + 1);
  free_list_checked_ = true;
}

int64_t TNmbBTree::FreeListLength(int64_t atMost) {
  if (!work_) work_ = storage_.CreatePageSite();
  int64_t n = 0;
  for (int32_t p = free_head_; p != kFreeListEnd && n < atMost; ++n) {
    if (n >= page_count_) Damaged("the free-page list does not end");
    CheckPageNo(p, "free page");
    if (height_ > 0 && p == kRootPage) Damaged("the root page is on the free-page list");
    work_->LoadPage(p);
    const int32_t v = work_->ReadInt32(kFreeNext);
    if (v > 0 || v < -kMaxPages) Damaged("free page " + std::to_string(p) + " links to " + std::to_string(v));
    p = -v;
  }
  return n;
}

int32_t TNmbBTree::AllocPage() {
  if (!work_) work_ = storage_.CreatePageSite();
  int32_t page;
  if (free_head_ != kFreeListEnd) {
    CheckFreeList();
    page = free_head_;
    CheckPageNo(page, "free page");
    for (const TPathLevel& l : path_)
      if (l.No == page) Damaged("free page " + std::to_string(page) + " is in use");
    work_->LoadPage(page);
    const int32_t v = work_->ReadInt32(kFreeNext);
    if (v > 0 || -v > page_count_ || -v == page)
      Damaged("free page " + std::to_string(page) + " links to " + std::to_string(v));
    free_head_ = -v;
  } else {
    if (page_count_ >= kMaxPages) throw ENmbEngine::Fmt(171, {storage_.FileName()});
    page = page_count_ + 1;
    work_->InitPage(page);
    ++page_count_;
  }
  work_->WriteInt32(kPageLeftmost, kNoChild);
  work_->WriteInt16(kPageCount, 0);
  WriteHeader();
  return page;
}

void TNmbBTree::FreePage(int32_t page) {
  if (!work_) work_ = storage_.CreatePageSite();
  work_->LoadPage(page);
  work_->WriteInt32(kFreeNext, -free_head_);
  work_->WriteInt16(kPageCount, 0);
  free_head_ = page;
  WriteHeader();
}

// ---------------------------------------------------------------------------
// Search and iteration

int TNmbBTree::SearchPage(const TPage& p, std::span<const uint8_t> item, uint8_t options) {
  int lo = 0, hi = p.Count(), halvings = 0;
  while (lo < hi) {
    if (++halvings > kMaxHalvings) Damaged("page " + std::to_string(p.No) + ": the search does not end");
    const int mid = lo + (hi - lo + 1) / 2;
    if (!Less(item, Item(p, mid), options))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

int TNmbBTree::SearchPage(const TPathLevel& l, std::span<const uint8_t> item, uint8_t options) {
  return SearchPage(l, item, options, 0, l.Count);
}

int TNmbBTree::SearchPage(const TPathLevel& l, std::span<const uint8_t> item, uint8_t options, int lo, int hi) {
  int halvings = 0;
  while (lo < hi) {
    if (++halvings > kMaxHalvings) Damaged("page " + std::to_string(l.No) + ": the search does not end");
    const int mid = lo + (hi - lo + 1) / 2;
    if (!Less(item, Item(l, mid), options))
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

bool TNmbBTree::Descend(std::span<const uint8_t> item, uint8_t options) {
  path_.clear();
  int32_t page = kRootPage;
  for (int depth = 0; depth < height_; ++depth) {
    for (const TPathLevel& l : path_)
      if (l.No == page) Damaged("page " + std::to_string(page) + " is its own descendant");
    TPathLevel l = LoadLevel(page, depth);
    const int pos = SearchPage(l, item, options);
    const bool equal = pos > 0 && !Less(Item(l, pos), item, options);
    l.Pos = pos;
    page = Child(l, pos);
    path_.push_back(l);
    if (equal) return true;
  }
  return false;
}

void TNmbBTree::DescendEdge(int level, bool rightmost) {
  path_.resize(size_t(level) + 1);
  int32_t page = Child(path_.back(), path_.back().Pos);
  for (int depth = level + 1; depth < height_; ++depth) {
    for (const TPathLevel& l : path_)
      if (l.No == page) Damaged("page " + std::to_string(page) + " is its own descendant");
    TPathLevel l = LoadLevel(page, depth);
    const bool leaf = depth == height_ - 1;
    l.Pos = rightmost ? l.Count : (leaf ? 1 : 0);
    page = Child(l, rightmost ? l.Count : 0);
    path_.push_back(l);
  }
}

void TNmbBTree::Copy(const TPathLevel& l, int i, std::vector<uint8_t>& out) const {
  auto s = Item(l, i);
  out.assign(s.begin(), s.end());
}

// Both leave path_ on the item returned: truncated below its page, with Pos
// its index there (the path state Descend leaves for an equal item).
int TNmbBTree::NextFromLeaf(std::vector<uint8_t>& out) {
  TPathLevel& leaf = path_.back();
  if (leaf.Pos < leaf.Count) {
    ++leaf.Pos;
    Copy(leaf, leaf.Pos, out);
    return 0;
  }
  for (int l = static_cast<int>(path_.size()) - 2; l >= 0; --l) {
    TPathLevel& up = path_[size_t(l)];
    if (up.Pos < up.Count) {
      ++up.Pos;
      Copy(up, up.Pos, out);
      path_.resize(size_t(l) + 1);
      return 0;
    }
  }
  return 1;
}

int TNmbBTree::PrevFromLeaf(std::vector<uint8_t>& out) {
  TPathLevel& leaf = path_.back();
  if (leaf.Pos > 1) {
    --leaf.Pos;
    Copy(leaf, leaf.Pos, out);
    return 0;
  }
  for (int l = static_cast<int>(path_.size()) - 2; l >= 0; --l) {
    const TPathLevel& up = path_[size_t(l)];
    if (up.Pos > 0) {
      Copy(up, up.Pos, out);
      path_.resize(size_t(l) + 1);
      return 0;
    }
  }
  return 1;
}

// The pages of a kept path are read in place, so a step may use them only
// while each level's site still holds the same load of its page, unchanged;
// otherwise (an undo, an invalidation, a write by anyone) the search starts
// from the root again. A step within the last page needs only that page.
bool TNmbBTree::PathCurrent(size_t from, size_t to) {
  for (size_t d = from; d < std::min(to, path_.size()); ++d) {
    TPathLevel& l = path_[d];
    TNmbStoragePageSite& site = Site(static_cast<int>(d));
    if (site.PageNo() != l.No || site.LoadStamp() != l.Stamp) return false;
    l.Mem = site.Memory();
  }
  return true;
}

// Whether path_ still ends on the item the last find returned and that item
// equals `item`. Items are unique under the full comparison (options 0), so
// the path is then exactly the one Descend(item) would build; other options
// may make several items equal and always search from the root.
bool TNmbBTree::OnWalk(std::span<const uint8_t> item, uint8_t options, int dir) {
  if (!walk_ok_) return false;
  walk_ok_ = false;
  if (options != 0 || path_.empty() || static_cast<int>(path_.size()) > height_) return false;
  const TPathLevel& l = path_.back();
  // A step that leaves the last page reads the pages above it as well.
  const bool leaves = static_cast<int>(path_.size()) == height_ && (dir > 0 ? l.Pos >= l.Count : l.Pos <= 1);
  if (!PathCurrent(leaves ? 0 : path_.size() - 1)) return false;
  if (l.Pos < 1 || l.Pos > l.Count) return false;
  auto cur = Item(l, l.Pos);
  if (cur.size() == item.size() && std::memcmp(cur.data(), item.data(), item.size()) == 0) return true;
  return !Less(cur, item, 0) && !Less(item, cur, 0);
}

bool TNmbBTree::FindInLeaf(std::span<const uint8_t> item, uint8_t options, bool& equal) {
  // Under other options several items may compare equal, and which of them
  // a search finds depends on where it starts.
  if (!path_full_ || (options & ~single_match_options_) != 0) return false;
  // Searches at random seldom land in the last leaf: after a few misses in a
  // row only every 16th search tries.
  if (leaf_misses_ >= 4 && (++leaf_skips_ & 15) != 0) return false;
  const size_t depth = path_.size() - 1;
  if (path_.size() != size_t(height_) || !PathCurrent(depth)) return false;
  TPathLevel& leaf = path_.back();
  // Every item after a leaf's first and up to its last lies in that leaf, so
  // a search for such an item ends there, through the same pages above. So
  // does every item after the first of the rightmost leaf (all items above
  // it are smaller) and every item up to the last of the leftmost one.
  auto edge = [&](bool right) {
    for (size_t d = 0; d < depth; ++d)
      if (path_[d].Pos != (right ? path_[d].Count : 0)) return false;
    return true;
  };
  if (leaf.Count < 1) return false;
  const bool afterFirst = Less(Item(leaf, 1), item, options);
  const bool afterLast = afterFirst && Less(Item(leaf, leaf.Count), item, options);
  const bool inside = (afterFirst || edge(false)) && (!afterLast || edge(true));
  if (!inside || !PathCurrent(0, depth)) {  // the leaf was checked above
    leaf_misses_ = std::min(leaf_misses_ + 1, 4);
    return false;
  }
  leaf_misses_ = 0;
  // The two comparisons above place items beyond either end (the appends
  // of increasing keys) without a search; SearchPage's result otherwise:
  // the last item not greater than `item`.
  if (afterLast) {
    leaf.Pos = leaf.Count;
    equal = false;
  } else if (!afterFirst) {
    equal = !Less(item, Item(leaf, 1), options);
    leaf.Pos = equal ? 1 : 0;
  } else {
    // The item lies after the first and not after the last. A lookup and
    // the insertion of its key, or keys in order, land near where the last
    // search, step or insertion ended (Pos): steps of 1, 2, 4, ... from
    // there bound the search to the stretch between the last two.
    int lo = 1, hi = leaf.Count;
    const int p = leaf.Pos;
    if (p >= 1 && p <= leaf.Count) {
      if (Less(Item(leaf, p), item, options)) {
        lo = p;
        for (int step = 1;; step *= 2) {
          const int q = p + step;
          if (q > leaf.Count) break;
          if (Less(item, Item(leaf, q), options)) {
            hi = q - 1;
            break;
          }
          lo = q;
        }
      } else {
        hi = p;
        for (int step = 1;; step *= 2) {
          const int q = p - step;
          if (q < 1) break;
          if (Less(Item(leaf, q), item, options)) {
            lo = q;
            break;
          }
          hi = q;
        }
      }
    }
    leaf.Pos = SearchPage(leaf, item, options, lo, hi);
    equal = leaf.Pos > 0 && !Less(Item(leaf, leaf.Pos), item, options);
  }
  return true;
}

int TNmbBTree::Find(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("Find");
  TPathMark mark(*this);
  bool equal = false;
  if (!FindInLeaf(item, options, equal)) {
    walk_ok_ = false;
    path_full_ = false;
    if (height_ == 0) return 1;
    equal = Descend(item, options);
  }
  walk_ok_ = false;
  if (equal) {
    Copy(path_.back(), path_.back().Pos, out);
    walk_ok_ = true;
    return 0;
  }
  walk_ok_ = NextFromLeaf(out) == 0;
  return walk_ok_ ? 0 : 1;
}

int TNmbBTree::FindFirst(std::vector<uint8_t>& out) {
  RequireUsable("FindFirst");
  TPathMark mark(*this);
  walk_ok_ = false;
  if (height_ == 0) return 1;
  path_.clear();
  TPathLevel root = LoadLevel(kRootPage, 0);
  if (root.Count == 0) return 1;
  root.Pos = height_ == 1 ? 1 : 0;
  path_.push_back(root);
  DescendEdge(0, false);
  Copy(path_.back(), 1, out);
  walk_ok_ = true;
  return 0;
}

int TNmbBTree::FindLast(std::vector<uint8_t>& out) {
  RequireUsable("FindLast");
  TPathMark mark(*this);
  walk_ok_ = false;
  if (height_ == 0) return 1;
  path_.clear();
  TPathLevel root = LoadLevel(kRootPage, 0);
  if (root.Count == 0) return 1;
  root.Pos = root.Count;
  path_.push_back(root);
  DescendEdge(0, true);
  Copy(path_.back(), path_.back().Pos, out);
  walk_ok_ = true;
  return 0;
}

int TNmbBTree::FindNext(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("FindNext");
  TPathMark mark(*this);
  if (!OnWalk(item, options, +1) && (height_ == 0 || !Descend(item, options))) return -1;
  const int level = static_cast<int>(path_.size()) - 1;
  if (level < height_ - 1) {
    // The successor of an inner item: the first item of its right subtree.
    DescendEdge(level, false);
    Copy(path_.back(), 1, out);
    walk_ok_ = true;
    return 0;
  }
  walk_ok_ = NextFromLeaf(out) == 0;
  return walk_ok_ ? 0 : 1;
}

int TNmbBTree::FindPrev(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("FindPrev");
  TPathMark mark(*this);
  if (!OnWalk(item, options, -1) && (height_ == 0 || !Descend(item, options))) return -1;
  const int level = static_cast<int>(path_.size()) - 1;
  if (level < height_ - 1) {
    // The predecessor of an inner item: the last item of its left subtree.
    --path_.back().Pos;
    DescendEdge(level, true);
    Copy(path_.back(), path_.back().Pos, out);
    walk_ok_ = true;
    return 0;
  }
  walk_ok_ = PrevFromLeaf(out) == 0;
  return walk_ok_ ? 0 : 1;
}

// Every page is visited at most once in a well-formed tree; pages reached
// more often than the tree has pages mean shared or cyclic children, which
// would otherwise make the walk explode.
void TNmbBTree::Visit() {
  if (--visits_left_ < 0) Damaged("pages are reached more than once");
}

int64_t TNmbBTree::CountSubtree(int32_t page, int depth) {
  Visit();
  TPage p = Read(page, depth);
  int64_t n = p.Count();
  if (depth < height_ - 1)
    for (int32_t c : p.Child) n += CountSubtree(c, depth + 1);
  return n;
}

int64_t TNmbBTree::CalcItemSequenceNo(std::span<const uint8_t> item, uint8_t options) {
  RequireUsable("CalcItemSequenceNo");
  walk_ok_ = false;
  path_full_ = false;
  if (height_ == 0) return 1;
  // Items less than `item` in a page: those up to the last not greater one,
  // without it when it is equal.
  auto lessCount = [&](const TPage& p) {
    int q = SearchPage(p, item, options);
    if (q > 0 && !Less(Item(p, q), item, options)) --q;
    return q;
  };
  if (page_count_ > kExactSequencePages) {
    TPage root = Read(kRootPage, 0);
    if (root.Count() == 0) return 1;
    const double e = 1 + std::round(1.5 * page_count_ * order_ * lessCount(root) / root.Count());
    return std::clamp<int64_t>(static_cast<int64_t>(std::min(e, 9e18)), 1, item_count_ + 1);
  }
  int64_t before = 0;
  visits_left_ = page_count_;
  int32_t page = kRootPage;
  for (int depth = 0; depth < height_; ++depth) {
    TPage p = Read(page, depth);
    const int q = lessCount(p);
    before += q;
    if (depth == height_ - 1) break;
    for (int c = 0; c < q; ++c) before += CountSubtree(p.Child[size_t(c)], depth + 1);
    page = p.Child[size_t(q)];
  }
  return before + 1;
}

void TNmbBTree::Walk(int32_t page, int depth, std::vector<uint8_t>& prev, int64_t& count, int64_t& wrong) {
  Visit();
  TPage p = Read(page, depth);
  const bool leaf = depth == height_ - 1;
  for (int i = 0; i <= p.Count(); ++i) {
    if (!leaf) Walk(p.Child[size_t(i)], depth + 1, prev, count, wrong);
    if (i == p.Count()) break;
    auto it = Item(p, i + 1);
    if (count > 0 && !Less(prev, it, 0)) ++wrong;
    prev.assign(it.begin(), it.end());
    ++count;
  }
}

void TNmbBTree::Check(int64_t& itemCount, int64_t& wrongSortCount) {
  RequireUsable("Check");
  walk_ok_ = false;
  path_full_ = false;
  itemCount = 0;
  wrongSortCount = 0;
  path_.clear();
  free_list_checked_ = false;
  CheckFreeList();
  if (height_ == 0) return;
  std::vector<uint8_t> prev;
  visits_left_ = page_count_;
  Walk(kRootPage, 0, prev, itemCount, wrongSortCount);
}

// ---------------------------------------------------------------------------
// Insertion

// Pages a split chain starting at the leaf of path_ takes: one per full page,
// one more when the root splits (its content moves to a new page).
int TNmbBTree::PagesNeededForInsert() const {
  int needed = 0;
  for (int l = static_cast<int>(path_.size()) - 1; l >= 0; --l) {
    if (path_[size_t(l)].Count < 2 * order_) return needed;
    ++needed;
  }
  return needed + 1;
}

void TNmbBTree::InsertInPlace(int level, int pos, int32_t child, std::span<const uint8_t> item) {
  TPathLevel& l = path_[size_t(level)];
  TNmbStoragePageSite& site = Site(level);
  site.Modify();
  uint8_t* m = site.Memory();
  const size_t t = size_t(TreeItemSize());
  uint8_t* at = m + kPageItems + size_t(pos - 1) * t;
  std::memmove(at + t, at, size_t(l.Count - (pos - 1)) * t);
  StoreLE<int32_t>(std::span(at, 4), child);
  std::memcpy(at + kChildSize, item.data(), size_t(item_size_));
  ++l.Count;
  StoreLE<uint16_t>(std::span(m + kPageCount, 2), static_cast<uint16_t>(l.Count));
}

bool TNmbBTree::Insert(std::span<const uint8_t> item) {
  RequireUsable("Insert");
  if (static_cast<int64_t>(item.size()) != item_size_) throw ENmbEngine::Fmt(49, {"Item"});
  // An insertion right after a search near it (the unique check before it)
  // finds its place from the leaf that search ended on.
  bool equal = false;
  const bool inLeaf = height_ > 0 && FindInLeaf(item, 0, equal);
  walk_ok_ = false;
  path_full_ = false;
  if (item_count_ >= INT32_MAX) throw ENmbEngine::Fmt(171, {storage_.FileName()});
  TNmbBTreeCheckGuard guard([this] { ForgetChecks(); });
  const size_t t = size_t(TreeItemSize());
  if (height_ == 0) {
    path_.clear();
    const int32_t root = AllocPage();
    if (root != kRootPage) Damaged("an empty tree's first page is " + std::to_string(root));
    split_.assign(t, 0);
    StoreLE<int32_t>(split_, kNoChild);
    std::memcpy(split_.data() + kChildSize, item.data(), item.size());
    WritePage(root, kNoChild, split_.data(), 1);
    height_ = 1;
    ++item_count_;
    WriteHeader();
    guard.Done();
    return true;
  }
  if (inLeaf ? equal : Descend(item, 0)) {
    guard.Done();
    return false;
  }
  if (static_cast<int>(path_.size()) != height_) Damaged("the search ended above the leaves");

  // Refuse before changing anything when the splits would not get their pages.
  const int needed = PagesNeededForInsert();
  if (needed > static_cast<int>(path_.size()) && height_ >= kMaxHeight)
    throw ENmbEngine::Fmt(171, {storage_.FileName()});
  if (needed > kMaxPages - page_count_ && FreeListLength(needed) + (kMaxPages - page_count_) < needed)
    throw ENmbEngine::Fmt(171, {storage_.FileName()});
  if (needed > 0) CheckFreeList();

  const int n = order_;
  up_.assign(item.begin(), item.end());
  int32_t child = kNoChild;
  int inPlace = -1;
  for (int level = height_ - 1;; --level) {
    const TPathLevel& l = path_[size_t(level)];
    const int pos = l.Pos + 1;
    if (l.Count < 2 * n) {
      InsertInPlace(level, pos, child, up_);
      inPlace = level;
      break;
    }
    // Split the 2n + 1 items: the middle one moves up, n stay on each side.
    // That is the item at n + 1 when the new one comes after it, the new item
    // itself at position n + 1, else the item at n. split_ holds the
    // leftmost child, then the 2n + 1 tree items as they lie on a page.
    const uint8_t* items = l.Mem + kPageItems;
    split_.resize(kChildSize + size_t(2 * n + 1) * t);
    uint8_t* dst = split_.data();
    std::memcpy(dst, l.Mem + kPageLeftmost, kChildSize);
    dst += kChildSize;
    std::memcpy(dst, items, size_t(pos - 1) * t);
    dst += size_t(pos - 1) * t;
    StoreLE<int32_t>(std::span(dst, 4), child);
    std::memcpy(dst + kChildSize, up_.data(), size_t(item_size_));
    dst += t;
    std::memcpy(dst, items + size_t(pos - 1) * t, size_t(2 * n - (pos - 1)) * t);
    const int32_t leftmost = LoadLE<int32_t>(split_);
    const uint8_t* leftItems = split_.data() + kChildSize;
    const uint8_t* middle = leftItems + size_t(n) * t;
    const int32_t middleChild = LoadLE<int32_t>(std::span(middle, 4));
    up_.assign(middle + kChildSize, middle + t);
    const int32_t right = AllocPage();
    if (level == 0) {
      // The root stays page 1: its left half moves to a new page too.
      const int32_t left = AllocPage();
      WritePage(left, leftmost, leftItems, n);
      WritePage(right, middleChild, middle + t, n);
      std::vector<uint8_t> root(t);
      StoreLE<int32_t>(root, right);
      std::memcpy(root.data() + kChildSize, up_.data(), size_t(item_size_));
      WritePage(kRootPage, left, root.data(), 1);
      ++height_;
      break;
    }
    WritePage(l.No, leftmost, leftItems, n);
    WritePage(right, middleChild, middle + t, n);
    child = right;
  }
  ++item_count_;
  WriteHeader();
  // The pages a split wrote are checked again on their next visit.
  if (inPlace >= 0 && inPlace < height_ - 1) KeepChecked(inPlace);
  if (inPlace == height_ - 1) {
    // Only the leaf and the header changed: the path still leads to the
    // leaf, now on the new item, and the next search near it may start
    // there. The pages above keep their contents; their stamps moved when
    // they share a tile with the leaf or the header.
    // A page whose stamp stayed keeps the check it has.
    for (size_t d = 0; d < path_.size(); ++d) {
      TNmbStoragePageSite& site = Site(static_cast<int>(d));
      if (site.PageNo() != path_[d].No) continue;
      const uint64_t stamp = site.LoadStamp();
      if (stamp == path_[d].Stamp) continue;
      KeepChecked(static_cast<int>(d));
      path_[d].Stamp = stamp;
    }
    ++path_.back().Pos;
    path_full_ = true;
  }
  guard.Done();
  return true;
}

// ---------------------------------------------------------------------------
// Loading sorted items

int64_t TNmbBTree::LoadSorted(const TNmbTreeSource& next) {
  RequireUsable("LoadSorted");
  walk_ok_ = false;
  path_full_ = false;
  if (height_ != 0 || page_count_ != 0) return -1;
  UnloadSites();
  const int n = order_, cap = 2 * n;
  const size_t t = size_t(TreeItemSize());
  // The header keeps describing the empty tree until the last page is
  // written: a failure half-way leaves pages beyond the tree's page count,
  // which the owner's flush cuts off.
  int32_t pages = 1;  // page 1, the root, is written last
  auto newPage = [&] {
    if (pages >= kMaxPages) throw ENmbEngine::Fmt(171, {storage_.FileName()});
    return ++pages;
  };
  // Leaves: each full leaf waits for the next one, so that the last two can
  // share their items when the last would stay below n.
  std::vector<uint8_t> prevLeaf, leaf;  // tree items as they lie on a page
  int32_t prevNo = 0;
  std::vector<uint8_t> seps;  // the items between consecutive leaves
  std::vector<int32_t> children;
  std::vector<uint8_t> item, last;
  int64_t count = 0;
  while (next(item)) {
    if (static_cast<int64_t>(item.size()) != item_size_) throw ENmbEngine::Fmt(49, {"Item"});
    if (count > 0 && !Less(last, item, 0)) throw ENmbEngine::Fmt(49, {"Item"});
    if (count >= INT32_MAX) throw ENmbEngine::Fmt(171, {storage_.FileName()});
    last.swap(item);
    ++count;
    if (leaf.size() == size_t(cap) * t) {
      // A full leaf: this item separates it from the next one.
      if (prevNo != 0) WritePage(prevNo, kNoChild, prevLeaf.data(), cap, true);
      prevLeaf.swap(leaf);
      leaf.clear();
      prevNo = newPage();
      children.push_back(prevNo);
      seps.insert(seps.end(), last.begin(), last.end());
      continue;
    }
    const size_t at = leaf.size();
    leaf.resize(at + t);
    StoreLE<int32_t>(std::span(leaf.data() + at, 4), kNoChild);
    std::memcpy(leaf.data() + at + kChildSize, last.data(), last.size());
  }
  if (count == 0) return 0;
  int height = 1;
  if (prevNo == 0) {
    WritePage(kRootPage, kNoChild, leaf.data(), static_cast<int>(leaf.size() / t), true);
  } else {
    int k = static_cast<int>(leaf.size() / t);
    if (k < n) {
      // The last leaf would stay below n: the last two leaves share their
      // 2n + k items and the separator between them, the left one keeping
      // (2n + k) div 2 and the right one the rest, both between n and 2n.
      const size_t total = size_t(cap + 1 + k);
      std::vector<uint8_t> all;
      all.reserve(total * t);
      all.insert(all.end(), prevLeaf.begin(), prevLeaf.end());
      const size_t sepAt = seps.size() - size_t(item_size_);
      all.resize(all.size() + t);
      StoreLE<int32_t>(std::span(all.data() + all.size() - t, 4), kNoChild);
      std::memcpy(all.data() + all.size() - t + kChildSize, seps.data() + sepAt, size_t(item_size_));
      all.insert(all.end(), leaf.begin(), leaf.end());
      const size_t left = (total - 1) / 2;  // of the 2n + k items besides the separator
      prevLeaf.assign(all.begin(), all.begin() + ptrdiff_t(left * t));
      std::memcpy(seps.data() + sepAt, all.data() + left * t + kChildSize, size_t(item_size_));
      leaf.assign(all.begin() + ptrdiff_t((left + 1) * t), all.end());
      k = static_cast<int>(leaf.size() / t);
    }
    WritePage(prevNo, kNoChild, prevLeaf.data(), static_cast<int>(prevLeaf.size() / t), true);
    const int32_t lastNo = newPage();
    WritePage(lastNo, kNoChild, leaf.data(), k, true);
    children.push_back(lastNo);
    // The levels above, each from the separators and pages of the one
    // below: p pages of as even a share as possible, the fewest that hold
    // them, which leaves each between n and 2n items.
    std::vector<uint8_t> upSeps, page;
    std::vector<int32_t> upChildren;
    while (children.size() > 1) {
      ++height;
      if (height > kMaxHeight) throw ENmbEngine::Fmt(171, {storage_.FileName()});
      const size_t m = seps.size() / size_t(item_size_);
      const size_t p = (m + 1 + size_t(cap)) / size_t(cap + 1);
      const size_t base = (m + 1 - p) / p, extra = (m + 1 - p) % p;
      upSeps.clear();
      upChildren.clear();
      size_t ci = 0, ii = 0;
      for (size_t j = 0; j < p; ++j) {
        const size_t c = base + (j < extra ? 1 : 0);
        page.resize(c * t);
        for (size_t i = 0; i < c; ++i) {
          StoreLE<int32_t>(std::span(page.data() + i * t, 4), children[ci + 1 + i]);
          std::memcpy(page.data() + i * t + kChildSize, seps.data() + (ii + i) * size_t(item_size_),
                      size_t(item_size_));
        }
        const int32_t no = p == 1 ? kRootPage : newPage();
        WritePage(no, children[ci], page.data(), static_cast<int>(c), true);
        upChildren.push_back(no);
        if (j + 1 < p) {
          const uint8_t* sep = seps.data() + (ii + c) * size_t(item_size_);
          upSeps.insert(upSeps.end(), sep, sep + item_size_);
        }
        ci += c + 1;
        ii += c + 1;
      }
      seps.swap(upSeps);
      children.swap(upChildren);
    }
  }
  page_count_ = pages;
  height_ = height;
  item_count_ = count;
  WriteHeader();
  return count;
}

// ---------------------------------------------------------------------------
// Deletion

bool TNmbBTree::Delete(std::span<const uint8_t> item, uint8_t options) {
  RequireUsable("Delete");
  walk_ok_ = false;
  path_full_ = false;
  if (height_ == 0 || !Descend(item, options)) return false;
  TNmbBTreeCheckGuard guard([this] { ForgetChecks(); });
  const int level = static_cast<int>(path_.size()) - 1;
  int index = path_.back().Pos;
  // An inner item gives way to its successor, the first item of the
  // leftmost leaf of its right subtree; its child stays.
  if (level < height_ - 1) DescendEdge(level, false);
  // Merging and borrowing work on decoded copies of the path's pages.
  edit_.clear();
  for (const TPathLevel& l : path_) {
    TLevel e;
    e.Page.No = l.No;
    e.Page.Child.resize(size_t(l.Count) + 1);
    e.Page.Items.resize(size_t(l.Count) * size_t(item_size_));
    for (int i = 0; i <= l.Count; ++i) e.Page.Child[size_t(i)] = Child(l, i);
    for (int i = 1; i <= l.Count; ++i) {
      auto it = Item(l, i);
      std::copy(it.begin(), it.end(), e.Page.Items.begin() + ptrdiff_t(i - 1) * item_size_);
    }
    e.Pos = l.Pos;
    edit_.push_back(std::move(e));
  }
  if (level < height_ - 1) {
    TPage& inner = edit_[size_t(level)].Page;
    auto succ = Item(edit_.back().Page, 1);
    std::copy(succ.begin(), succ.end(), inner.Items.begin() + ptrdiff_t(index - 1) * item_size_);
    Write(inner);
    index = 1;
  }
  if (item_count_ <= 0) Damaged("the item count " + std::to_string(item_count_) + " is below the items found");
  TPage& leaf = edit_.back().Page;
  EraseItem(leaf, index);
  Write(leaf);
  --item_count_;
  Rebalance(height_ - 1);
  WriteHeader();
  edit_.clear();
  guard.Done();
  return true;
}

// Restores "at least n items" for the page of edit_ at `level` after it lost
// one, merging with or borrowing from a neighbour under the same parent.
void TNmbBTree::Rebalance(int level) {
  const int n = order_;
  for (;; --level) {
    TPage& p = edit_[size_t(level)].Page;
    if (level == 0) {
      if (p.Count() == 0 && height_ > 1) {
        // The root lost its last separator: its only child becomes page 1.
        const int32_t only = p.Child[0];
        TPage c = Read(only, 1);
        c.No = kRootPage;
        --height_;
        Write(c);
        FreePage(only);
      }
      return;
    }
    if (p.Count() >= n) return;
    TLevel& parent = edit_[size_t(level) - 1];
    const int ci = parent.Pos;
    const bool pIsLeft = ci == 0;  // the leftmost child pairs with its right neighbour
    const int sep = pIsLeft ? 1 : ci;
    TPage nb = Read(parent.Page.Child[size_t(pIsLeft ? 1 : ci - 1)], level);
    TPage& left = pIsLeft ? p : nb;
    TPage& right = pIsLeft ? nb : p;
    if (left.Count() + right.Count() < 2 * n) {
      InsertItem(left, left.Count() + 1, right.Child[0], Item(parent.Page, sep));
      left.Items.insert(left.Items.end(), right.Items.begin(), right.Items.end());
      left.Child.insert(left.Child.end(), right.Child.begin() + 1, right.Child.end());
      Write(left);
      FreePage(right.No);
      EraseItem(parent.Page, sep);
      Write(parent.Page);
      continue;
    }
    // One item moves through the parent: the neighbour's nearest item goes
    // up, the separator comes down into the short page.
    if (pIsLeft) {
      InsertItem(left, left.Count() + 1, right.Child[0], Item(parent.Page, sep));
      auto first = Item(right, 1);
      std::copy(first.begin(), first.end(), parent.Page.Items.begin() + ptrdiff_t(sep - 1) * item_size_);
      right.Child[0] = right.Child[1];
      EraseItem(right, 1);
    } else {
      const int lc = left.Count();
      InsertItem(right, 1, right.Child[0], Item(parent.Page, sep));
      right.Child[0] = left.Child[size_t(lc)];
      auto last = Item(left, lc);
      std::copy(last.begin(), last.end(), parent.Page.Items.begin() + ptrdiff_t(sep - 1) * item_size_);
      EraseItem(left, lc);
    }
    Write(left);
    Write(right);
    Write(parent.Page);
    return;
  }
}

}  // namespace nmb
