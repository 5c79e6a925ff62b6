// Sync contract: see NmbBTree.h. Every change goes into cached pages; the
// header in page 0 is rewritten as soon as one of its fields changes, so that
// the cached header always describes the cached pages.
#include "NmbBTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
  damaged_ = true;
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
  auto& s = *header_site_;
  const int o = header_offset_;
  s.WriteInt32(o + kHdrPageSize, page_size_);
  s.WriteInt16(o + kHdrKeySize, static_cast<int16_t>(item_size_));
  s.WriteInt16(o + kHdrTreeItemSize, static_cast<int16_t>(item_size_ + kChildSize));
  s.WriteInt16(o + kHdrHeight, static_cast<int16_t>(height_));
  s.WriteInt32(o + kHdrPageCount, page_count_);
  s.WriteInt16(o + kHdrOrder, static_cast<int16_t>(order_));
  s.WriteInt16(o + kHdrCapacity, static_cast<int16_t>(2 * order_));
  s.WriteInt32(o + kHdrFreeHead, free_head_);
  s.WriteInt16(o + kHdrReserved, 0);
  s.WriteInt32(o + kHeaderSize, static_cast<int32_t>(item_count_));
}

void TNmbBTree::New(int pageSize, void* compareParam) {
  walk_ok_ = false;
  const int order = CalcOrder(pageSize, item_size_);
  if (!IsPowerOfTwo(pageSize) || pageSize < kMinPageSize || pageSize > kMaxPageSize || header_offset_ < 0 ||
      header_offset_ + kHeaderSize + kItemCountSize > pageSize || order < 1 || 2 * order > kMaxCapacity)
    throw ENmbEngine::Fmt(49, {"PageSize"});
  if (item_size_ < 1 || item_size_ + kChildSize > 0x7FFF) throw ENmbEngine::Fmt(49, {"ItemSize"});
  Close();
  storage_.SetPageSize(pageSize);
  param_ = compareParam;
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
  if (header_offset_ < 0) throw ENmbEngine::Fmt(49, {"Offset"});
  Close();
  param_ = compareParam;
  damaged_ = false;
  free_list_checked_ = false;
  ReadHeader();
  NmbAdoptTreePageSize(storage_, *header_site_, page_size_);
  open_ = true;
}

void TNmbBTree::Close() {
  walk_ok_ = false;
  path_.clear();
  work_.reset();
  header_site_.reset();
  open_ = false;
}

void TNmbBTree::Flush() {
  RequireUsable("Flush");
  storage_.Flush();
}

void TNmbBTree::Undo() {
  walk_ok_ = false;
  if (!open_) return;
  path_.clear();
  if (work_) work_->UnloadPage();
  header_site_->UnloadPage();
  storage_.Undo();
  damaged_ = false;
  free_list_checked_ = false;
  ReadHeader();
}

void TNmbBTree::Update() {
  walk_ok_ = false;
  if (!open_) return;
  path_.clear();
  if (work_) work_->UnloadPage();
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
  if (!open_) RequireUsable("Clear");
  path_.clear();
  if (work_) work_->UnloadPage();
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

TNmbBTree::TPage TNmbBTree::Read(int32_t page, int depth) {
  CheckPageNo(page, depth == 0 ? "root page" : "child page");
  if (depth >= height_ || depth >= kMaxHeight) Damaged("page " + std::to_string(page) + " lies below the leaves");
  if (!work_) work_ = storage_.CreatePageSite();
  work_->LoadPage(page);
  const uint8_t* m = work_->Memory();
  const int count = LoadLE<uint16_t>(std::span(m + kPageCount, 2));
  const std::string at = "page " + std::to_string(page) + ": ";
  if (count > 2 * order_) Damaged(at + "item count " + std::to_string(count) + " above the capacity");
  if (count == 0 && (depth > 0 || height_ > 1)) Damaged(at + "no items");
  const bool leaf = depth == height_ - 1;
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
  for (int32_t c : p.Child) {
    if (leaf ? c != kNoChild : (c < 1 || c > page_count_ || c == kRootPage || c == page))
      Damaged(at + "child " + std::to_string(c) + " out of range");
  }
  return p;
}

void TNmbBTree::Write(const TPage& p) {
  if (!work_) work_ = storage_.CreatePageSite();
  work_->LoadPage(p.No);
  uint8_t* m = work_->Memory();
  const int t = item_size_ + kChildSize;
  StoreLE<int32_t>(std::span(m + kPageLeftmost, 4), p.Child[0]);
  StoreLE<uint16_t>(std::span(m + kPageCount, 2), static_cast<uint16_t>(p.Count()));
  for (int i = 1; i <= p.Count(); ++i) {
    uint8_t* e = m + kPageItems + size_t(i - 1) * size_t(t);
    StoreLE<int32_t>(std::span(e, 4), p.Child[size_t(i)]);
    std::memcpy(e + kChildSize, p.Items.data() + size_t(i - 1) * size_t(item_size_), size_t(item_size_));
  }
  work_->Modify();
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
    for (const TLevel& l : path_)
      if (l.Page.No == page) Damaged("free page " + std::to_string(page) + " is in use");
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

bool TNmbBTree::Descend(std::span<const uint8_t> item, uint8_t options) {
  path_.clear();
  int32_t page = kRootPage;
  for (int depth = 0; depth < height_; ++depth) {
    for (const TLevel& l : path_)
      if (l.Page.No == page) Damaged("page " + std::to_string(page) + " is its own descendant");
    TPage p = Read(page, depth);
    const int pos = SearchPage(p, item, options);
    const bool equal = pos > 0 && !Less(Item(p, pos), item, options);
    page = p.Child[size_t(pos)];
    path_.push_back({std::move(p), pos});
    if (equal) return true;
  }
  return false;
}

void TNmbBTree::DescendEdge(int level, bool rightmost) {
  path_.resize(size_t(level) + 1);
  int32_t page = path_.back().Page.Child[size_t(path_.back().Pos)];
  for (int depth = level + 1; depth < height_; ++depth) {
    for (const TLevel& l : path_)
      if (l.Page.No == page) Damaged("page " + std::to_string(page) + " is its own descendant");
    TPage p = Read(page, depth);
    const bool leaf = depth == height_ - 1;
    const int pos = rightmost ? p.Count() : (leaf ? 1 : 0);
    page = p.Child[size_t(rightmost ? p.Count() : 0)];
    path_.push_back({std::move(p), pos});
  }
}

void TNmbBTree::Copy(const TLevel& l, int i, std::vector<uint8_t>& out) const {
  auto s = Item(l.Page, i);
  out.assign(s.begin(), s.end());
}

// Both leave path_ on the item returned: truncated below its page, with Pos
// its index there (the path state Descend leaves for an equal item).
int TNmbBTree::NextFromLeaf(std::vector<uint8_t>& out) {
  TLevel& leaf = path_.back();
  if (leaf.Pos < leaf.Page.Count()) {
    ++leaf.Pos;
    Copy(leaf, leaf.Pos, out);
    return 0;
  }
  for (int l = static_cast<int>(path_.size()) - 2; l >= 0; --l) {
    TLevel& up = path_[size_t(l)];
    if (up.Pos < up.Page.Count()) {
      ++up.Pos;
      Copy(up, up.Pos, out);
      path_.resize(size_t(l) + 1);
      return 0;
    }
  }
  return 1;
}

int TNmbBTree::PrevFromLeaf(std::vector<uint8_t>& out) {
  TLevel& leaf = path_.back();
  if (leaf.Pos > 1) {
    --leaf.Pos;
    Copy(leaf, leaf.Pos, out);
    return 0;
  }
  for (int l = static_cast<int>(path_.size()) - 2; l >= 0; --l) {
    const TLevel& up = path_[size_t(l)];
    if (up.Pos > 0) {
      Copy(up, up.Pos, out);
      path_.resize(size_t(l) + 1);
      return 0;
    }
  }
  return 1;
}

// Whether path_ still ends on the item the last find returned and that item
// equals `item`. Items are unique under the full comparison (options 0), so
// the path is then exactly the one Descend(item) would build; other options
// may make several items equal and always search from the root.
bool TNmbBTree::OnWalk(std::span<const uint8_t> item, uint8_t options) {
  if (!walk_ok_) return false;
  walk_ok_ = false;
  if (options != 0 || path_.empty() || static_cast<int>(path_.size()) > height_) return false;
  const TLevel& l = path_.back();
  if (l.Pos < 1 || l.Pos > l.Page.Count()) return false;
  auto cur = Item(l.Page, l.Pos);
  if (cur.size() == item.size() && std::memcmp(cur.data(), item.data(), item.size()) == 0) return true;
  return !Less(cur, item, 0) && !Less(item, cur, 0);
}

int TNmbBTree::Find(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("Find");
  walk_ok_ = false;
  if (height_ == 0) return 1;
  if (Descend(item, options)) {
    Copy(path_.back(), path_.back().Pos, out);
    walk_ok_ = true;
    return 0;
  }
  walk_ok_ = NextFromLeaf(out) == 0;
  return walk_ok_ ? 0 : 1;
}

int TNmbBTree::FindFirst(std::vector<uint8_t>& out) {
  RequireUsable("FindFirst");
  walk_ok_ = false;
  if (height_ == 0) return 1;
  path_.clear();
  TPage root = Read(kRootPage, 0);
  if (root.Count() == 0) return 1;
  path_.push_back({std::move(root), height_ == 1 ? 1 : 0});
  DescendEdge(0, false);
  Copy(path_.back(), 1, out);
  walk_ok_ = true;
  return 0;
}

int TNmbBTree::FindLast(std::vector<uint8_t>& out) {
  RequireUsable("FindLast");
  walk_ok_ = false;
  if (height_ == 0) return 1;
  path_.clear();
  TPage root = Read(kRootPage, 0);
  if (root.Count() == 0) return 1;
  const int c = root.Count();
  path_.push_back({std::move(root), c});
  DescendEdge(0, true);
  Copy(path_.back(), path_.back().Pos, out);
  walk_ok_ = true;
  return 0;
}

int TNmbBTree::FindNext(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options) {
  RequireUsable("FindNext");
  if (!OnWalk(item, options) && (height_ == 0 || !Descend(item, options))) return -1;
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
  if (!OnWalk(item, options) && (height_ == 0 || !Descend(item, options))) return -1;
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
    if (path_[size_t(l)].Page.Count() < 2 * order_) return needed;
    ++needed;
  }
  return needed + 1;
}

bool TNmbBTree::Insert(std::span<const uint8_t> item) {
  RequireUsable("Insert");
  walk_ok_ = false;
  if (static_cast<int64_t>(item.size()) != item_size_) throw ENmbEngine::Fmt(49, {"Item"});
  if (item_count_ >= INT32_MAX) throw ENmbEngine::Fmt(171, {storage_.FileName()});
  if (height_ == 0) {
    path_.clear();
    TPage root;
    root.No = AllocPage();
    if (root.No != kRootPage) Damaged("an empty tree's first page is " + std::to_string(root.No));
    root.Child = {kNoChild};
    InsertItem(root, 1, kNoChild, item);
    Write(root);
    height_ = 1;
    ++item_count_;
    WriteHeader();
    return true;
  }
  if (Descend(item, 0)) return false;
  if (static_cast<int>(path_.size()) != height_) Damaged("the search ended above the leaves");

  // Refuse before changing anything when the splits would not get their pages.
  const int needed = PagesNeededForInsert();
  if (needed > static_cast<int>(path_.size()) && height_ >= kMaxHeight)
    throw ENmbEngine::Fmt(171, {storage_.FileName()});
  if (needed > kMaxPages - page_count_ && FreeListLength(needed) + (kMaxPages - page_count_) < needed)
    throw ENmbEngine::Fmt(171, {storage_.FileName()});
  if (needed > 0) CheckFreeList();

  const int n = order_;
  std::vector<uint8_t> up(item.begin(), item.end());
  int32_t child = kNoChild;
  for (int level = height_ - 1;; --level) {
    TPage& p = path_[size_t(level)].Page;
    const int pos = path_[size_t(level)].Pos + 1;
    if (p.Count() < 2 * n) {
      InsertItem(p, pos, child, up);
      Write(p);
      break;
    }
    // Split the 2n + 1 items: the middle one moves up, n stay on each side.
    // That is the item at n + 1 when the new one comes after it, the new item
    // itself at position n + 1, else the item at n.
    TPage all = p;
    InsertItem(all, pos, child, up);
    TPage left, right;
    left.Child.assign(all.Child.begin(), all.Child.begin() + n + 1);
    left.Items.assign(all.Items.begin(), all.Items.begin() + ptrdiff_t(n) * item_size_);
    right.Child.assign(all.Child.begin() + n + 1, all.Child.end());
    right.Items.assign(all.Items.begin() + ptrdiff_t(n + 1) * item_size_, all.Items.end());
    auto middle = Item(all, n + 1);
    up.assign(middle.begin(), middle.end());
    right.No = AllocPage();
    if (level == 0) {
      // The root stays page 1: its left half moves to a new page too.
      left.No = AllocPage();
      Write(left);
      Write(right);
      TPage root;
      root.No = kRootPage;
      root.Child = {left.No, right.No};
      root.Items = up;
      Write(root);
      ++height_;
      break;
    }
    left.No = p.No;
    Write(left);
    Write(right);
    child = right.No;
  }
  ++item_count_;
  WriteHeader();
  return true;
}

// ---------------------------------------------------------------------------
// Deletion

bool TNmbBTree::Delete(std::span<const uint8_t> item, uint8_t options) {
  RequireUsable("Delete");
  walk_ok_ = false;
  if (height_ == 0 || !Descend(item, options)) return false;
  const int level = static_cast<int>(path_.size()) - 1;
  int index = path_.back().Pos;
  if (level < height_ - 1) {
    // An inner item gives way to its successor, the first item of the
    // leftmost leaf of its right subtree; its child stays.
    DescendEdge(level, false);
    TPage& inner = path_[size_t(level)].Page;
    auto succ = Item(path_.back().Page, 1);
    std::copy(succ.begin(), succ.end(), inner.Items.begin() + ptrdiff_t(index - 1) * item_size_);
    Write(inner);
    index = 1;
  }
  if (item_count_ <= 0) Damaged("the item count " + std::to_string(item_count_) + " is below the items found");
  TPage& leaf = path_.back().Page;
  EraseItem(leaf, index);
  Write(leaf);
  --item_count_;
  Rebalance(height_ - 1);
  WriteHeader();
  return true;
}

// Restores "at least n items" for the page of path_ at `level` after it lost
// one, merging with or borrowing from a neighbour under the same parent.
void TNmbBTree::Rebalance(int level) {
  const int n = order_;
  for (;; --level) {
    TPage& p = path_[size_t(level)].Page;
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
    TLevel& parent = path_[size_t(level) - 1];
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
