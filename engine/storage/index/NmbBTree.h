// TNmbBTree: the classic B-tree of index files. Every page, inner or leaf,
// holds up to 2n fixed-size tree items (a child page number and an index
// item); an item is stored once, in whichever page the splits left it. The
// tree orders items only through the comparison its owner hands in; equal
// items are refused, so owners make items unique by ending the order with the
// record reference. Layout in NmbBTreeFormat.h and docs/storage/index/btree.md.
//
// Sync contract: the tree writes only into cached pages of its storage (page 0
// for the header and the item count, pages 1 .. n for the tree). Nothing
// reaches the operating system until the owner calls Flush, which writes every
// modified tile with the header page's tile last; UpdateDir then makes the
// file's directory entry durable. A kill -9 before Flush leaves the file as of
// the previous Flush; a power loss during Flush can leave any mix of old and
// new tiles, which the checks on reading report as damage rather than follow.
//
// Invariants of a well-formed tree (checked as pages are read):
//  1. Height 0 <=> no tree pages; otherwise the root is page 1 and every page
//     number stored lies in 1 .. n.
//  2. Every page holds at most 2n items; every page but the root at least 1
//     (n after every completed operation).
//  3. Leaves (all at depth height - 1) have only zero children; inner pages
//     have count + 1 children, none zero.
//  4. Items of a page ascend; the subtree of child i lies between items i and
//     i + 1.
//  5. The free pages form a list through their first 4 bytes (negated page
//     numbers) of at most n pages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "NmbBTreeFormat.h"
#include "NmbError.h"
#include "NmbPageMan.h"
#include "NmbTreeBase.h"

namespace nmb {

// A B-tree page or header value that fails its check. The message is the
// engine's read error for the storage's file, followed by what was wrong;
// owners report it under their own "Error while reading from index".
class ENmbBTreeDamaged : public ENmbEngine {
 public:
  ENmbBTreeDamaged(const std::string& fileName, const std::string& detail);
  std::string Detail;
};

class TNmbBTree : public TNmbTreeBase {
 public:
  // `itemSize` is the index item size (record reference + key) a New tree
  // gets; Open takes the size stored in the header (ItemSize()).
  // REQUIRES: `storage` is open and outlives the tree; headerOffset >= 0.
  TNmbBTree(TNmbClientStorage& storage, int headerOffset, int itemSize, TNmbTreeLess less);
  ~TNmbBTree() override;
  TNmbBTree(const TNmbBTree&) = delete;
  TNmbBTree& operator=(const TNmbBTree&) = delete;
  // The search options (bits) under which a search item never compares
  // equal to two different items, so that a search may start from the leaf
  // the previous one ended on. Without them only options 0 do.
  void SetSingleMatchOptions(uint8_t options) { single_match_options_ = options; }

  // Writes an empty tree header (height 0, no pages, no free pages, 0 items)
  // and cuts the storage to page 0. Raises engine code 49 when the page size
  // is not a power of two in 256 .. 16 MiB, leaves an order of 0 or a
  // capacity beyond the 2-byte count, or the header does not fit page 0.
  void New(int pageSize, void* compareParam) override;
  void Open(void* compareParam) override;
  void Close() override;
  bool IsOpen() const override { return open_; }

  void Flush() override;
  void Undo() override;
  void Update() override;
  void UpdateDir() override;
  void Preload() override;
  void Clear() override;

  // REQUIRES: item.size() == ItemSize() (else engine code 49). False when an
  // equal item exists. Raises engine code 171 when the tree would need more
  // than kMaxPages pages or a height above 31; the tree is then unchanged.
  bool Insert(std::span<const uint8_t> item) override;
  bool Delete(std::span<const uint8_t> item, uint8_t options = 0) override;

  int Find(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0) override;
  int FindFirst(std::vector<uint8_t>& out) override;
  int FindLast(std::vector<uint8_t>& out) override;
  int FindNext(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0) override;
  int FindPrev(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0) override;
  // Exact while the tree has at most 1000 pages; beyond that an estimate from
  // the position in the root, within 1 .. ItemCount() + 1.
  int64_t CalcItemSequenceNo(std::span<const uint8_t> item, uint8_t options = 0) override;
  void Check(int64_t& itemCount, int64_t& wrongSortCount) override;
  // Leaves hold 2n items each, and the inner levels are built from the
  // separators between them with every page between n and 2n items: the
  // tree of a file built by sorting is full and shallow. Page 1 is the root;
  // the other pages follow in the order they are written.
  int64_t LoadSorted(const TNmbTreeSource& next) override;

  bool IsEmpty() const override { return item_count_ == 0; }
  int64_t ItemCount() const override { return item_count_; }
  int Height() const override { return height_; }
  int32_t PageCount() const override { return page_count_ + 1; }
  // Pages 1 .. n in use by the tree, free pages included (the header field).
  int32_t TreePageCount() const { return page_count_; }
  int32_t FreeListHead() const { return free_head_; }
  int GetPageSize() const override { return page_size_; }
  int Offset() const override { return header_offset_; }
  int HeaderSize() const override { return btr::kHeaderSize; }
  bool IsDamaged() const override { return damaged_; }
  int ItemSize() const { return item_size_; }
  int TreeItemSize() const { return item_size_ + btr::kChildSize; }
  int Order() const { return order_; }
  // ((pageSize - 6) div (itemSize + 4)) div 2; 0 when nothing fits.
  static int CalcOrder(int pageSize, int itemSize);

 private:
  // A tree page decoded into memory, for deletion and whole-tree walks.
  // Child[0] is the leftmost child, Child[i] the child right of item i
  // (1-based).
  struct TPage {
    int32_t No = 0;
    std::vector<int32_t> Child;
    std::vector<uint8_t> Items;  // Count() items of ItemSize bytes
    int Count() const { return static_cast<int>(Child.size()) - 1; }
  };
  struct TLevel {
    TPage Page;
    int Pos = 0;  // the child descended into; on the found level the found item
  };
  // One level of the search path: the page as its level's page site holds
  // it loaded. Searches read items in place; only deletion decodes pages.
  struct TPathLevel {
    int32_t No = 0;
    int Pos = 0;  // the child descended into; on the found level the found item
    int Count = 0;
    const uint8_t* Mem = nullptr;  // the page's bytes while the site keeps it loaded
    uint64_t Stamp = 0;            // the site's load stamp when it was loaded
  };
  // A page that passed its checks, as loaded then: while the same load of it
  // is visited again at the same depth and height, the checks still hold,
  // since the tree writes only well-formed pages.
  struct TChecked {
    int32_t No = 0;
    int16_t Depth = -1;
    int16_t Height = -1;
    uint64_t Stamp = 0;
  };
  // Slots of checked_: one per tree page up to this many, then shared.
  static constexpr size_t kMaxCheckedSlots = size_t(1) << 16;

  std::span<const uint8_t> Item(const TPage& p, int i) const;
  void InsertItem(TPage& p, int i, int32_t child, std::span<const uint8_t> item) const;
  void EraseItem(TPage& p, int i) const;
  std::span<const uint8_t> Item(const TPathLevel& l, int i) const {
    return {l.Mem + btr::kPageItems + size_t(i - 1) * size_t(TreeItemSize()) + btr::kChildSize, size_t(item_size_)};
  }
  int32_t Child(const TPathLevel& l, int i) const;

  void RequireUsable(const char* action) const;
  [[noreturn]] void Damaged(const std::string& detail);
  void ReadHeader();
  void WriteHeader();
  void CheckPageNo(int32_t page, const char* what);
  // The checks of a page's count and children at `depth` (0 = root).
  void CheckPage(const uint8_t* m, int32_t page, int depth);
  // Reads and checks page `page` at `depth` into a decoded copy.
  TPage Read(int32_t page, int depth);
  // Loads page `page` at `depth` into the page site of that depth, checking
  // it unless this load of it was checked before.
  TPathLevel LoadLevel(int32_t page, int depth);
  TNmbStoragePageSite& Site(int depth) {
    if (size_t(depth) < sites_.size() && sites_[size_t(depth)]) return *sites_[size_t(depth)];
    return NewSite(depth);
  }
  TNmbStoragePageSite& NewSite(int depth);
  void UnloadSites();
  void ForgetChecks();
  // The page of path depth `depth`, checked when loaded and since written by
  // the tree alone, stays checked under the stamp its writes gave it.
  void KeepChecked(int depth);
  void Write(const TPage& p);
  // Writes page `no`: the leftmost child, then `count` tree items as they
  // lie on a page (child + index item each).
  void WritePage(int32_t no, int32_t leftmost, const uint8_t* treeItems, int count, bool fresh = false);
  int32_t AllocPage();
  void FreePage(int32_t page);
  void CheckFreeList();
  int64_t FreeListLength(int64_t atMost);

  bool Less(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options) const {
    return less_(a, b, options, param_);
  }
  // Index of the last item not greater than `item` (0 when none).
  int SearchPage(const TPage& p, std::span<const uint8_t> item, uint8_t options);
  int SearchPage(const TPathLevel& l, std::span<const uint8_t> item, uint8_t options);
  // The same within [lo, hi], where the result is known to lie.
  int SearchPage(const TPathLevel& l, std::span<const uint8_t> item, uint8_t options, int lo, int hi);
  // Fills path_ from the root; true when an equal item was found, on level
  // path_.size() - 1 at Pos.
  bool Descend(std::span<const uint8_t> item, uint8_t options);
  // Extends path_ below `level` along the leftmost / rightmost children.
  void DescendEdge(int level, bool rightmost);
  // A search for `item` within the leaf of path_ when path_ is a full path
  // left by the last search and the item lies inside that leaf: sets the
  // leaf's Pos and `equal` as Descend would. False when a search must start
  // from the root.
  bool FindInLeaf(std::span<const uint8_t> item, uint8_t options, bool& equal);
  // Sets path_full_ when a search or step ends: path_ then runs from the
  // root along the children it took, down to a leaf unless it ended on an
  // inner item (or a step left the leaf upwards).
  struct TPathMark {
    TNmbBTree& T;
    explicit TPathMark(TNmbBTree& t) : T(t) {}
    ~TPathMark() { T.path_full_ = !T.damaged_ && !T.path_.empty() && T.path_.size() == size_t(T.height_); }
  };
  // From a leaf position "after item Pos": the next item along the path.
  int NextFromLeaf(std::vector<uint8_t>& out);
  int PrevFromLeaf(std::vector<uint8_t>& out);
  void Copy(const TPathLevel& l, int i, std::vector<uint8_t>& out) const;
  // Clears walk_ok_; true when the path may be used for a step from `item`
  // in direction `dir` (+1 next, -1 previous).
  bool OnWalk(std::span<const uint8_t> item, uint8_t options, int dir);
  // Whether every page of path_ from depth `from` on (up to `to`, not
  // included) is still loaded as the path saw it.
  bool PathCurrent(size_t from = 0, size_t to = SIZE_MAX);

  int PagesNeededForInsert() const;
  // Inserts tree item (child, item) at position `pos` of the non-full page
  // of path level `level`, in place.
  void InsertInPlace(int level, int pos, int32_t child, std::span<const uint8_t> item);
  void Rebalance(int level);
  // Whole-tree walks read every page once; a page reached more often than
  // the tree has pages means shared or cyclic children, which would make the
  // walk explode, and is damage.
  void Visit();
  int64_t CountSubtree(int32_t page, int depth);
  void Walk(int32_t page, int depth, std::vector<uint8_t>& prev, int64_t& count, int64_t& wrong);

  TNmbClientStorage& storage_;
  const int header_offset_;
  int item_size_;
  TNmbTreeLess less_;
  void* param_ = nullptr;

  bool open_ = false;
  bool damaged_ = false;
  bool free_list_checked_ = false;
  int page_size_ = 0;
  int order_ = 0;
  int height_ = 0;
  int32_t page_count_ = 0;
  int32_t free_head_ = btr::kFreeListEnd;
  int64_t item_count_ = 0;
  int64_t visits_left_ = 0;

  std::unique_ptr<TNmbStoragePageSite> header_site_;
  std::unique_ptr<TNmbStoragePageSite> work_;
  std::vector<std::unique_ptr<TNmbStoragePageSite>> sites_;  // one per depth of the path
  std::vector<TPathLevel> path_;                             // path_[0] is the root
  std::vector<TLevel> edit_;                                 // the path decoded, while a deletion rebalances
  std::vector<TChecked> checked_;                            // by page number mod its size, a power of two
  std::vector<uint8_t> split_, up_;                          // insertion buffers, kept to spare allocations
  // path_ ends on the item the last find returned (Pos its index in the last
  // page) and no operation has changed the tree or the path since. Cleared
  // by every other operation and by damage.
  bool walk_ok_ = false;
  // path_ runs from the root to a leaf along the children a search for any
  // item of that leaf takes. Cleared by every operation that changes the
  // tree and by damage.
  bool path_full_ = false;
  uint8_t single_match_options_ = 0;
  int leaf_misses_ = 0;      // searches in a row that could not start in the last leaf
  uint32_t leaf_skips_ = 0;  // searches that did not try, counted while misses last
};

}  // namespace nmb
