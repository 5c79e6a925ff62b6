// TNmbBPlusTree: a B+ tree of variable-size items in slotted pages of a page
// storage. Index files keep their string indexes in it and B+ data files their
// records; the tree orders items only through the comparison its owner hands
// in and knows nothing of columns. The page and header layout is in
// NmbBPlusTreeFormat.h and docs/storage/data/bplus-tree.md.
//
// Sync contract: the tree writes only into cached pages of its storage (page 0
// for the header, its own pages for everything else). Nothing reaches the
// operating system until the owner calls Flush, which writes every modified
// tile of the storage with the header page's tile last; UpdateDir then makes
// the file's directory entry durable. A kill -9 before Flush leaves the file as
// of the previous Flush; a power loss during Flush can leave any mix of old and
// new tiles, which the checks on reading report as damage rather than follow.
//
// Invariants of a well-formed tree (checked as pages are read):
//  1. Height 0 <=> item count 0; then the root field is not significant.
//  2. Every inner and leaf page number lies in 1 .. page count - 1.
//  3. For an inner item (k, c) and the next one (k', c'): every item in the
//     subtree of c is >= k and <= k'. Equal items are allowed and may lie on
//     both sides of a separator; searches for "first item not less" therefore
//     descend left of an equal separator and step right.
//  4. All leaves lie at depth height - 1 and are linked both ways in key order.
//  5. The freed pages form a list through their first 4 bytes; every page in
//     it is below the page count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "NmbBPlusTreeFormat.h"
#include "NmbError.h"
#include "NmbPageMan.h"
#include "NmbTreeBase.h"

namespace nmb {

// A tree page or header value that fails its check. The message is the
// engine's read error for the storage's file, followed by what was wrong;
// owners that report damage under their own code catch this type.
class ENmbBPlusTreeDamaged : public ENmbEngine {
 public:
  ENmbBPlusTreeDamaged(const std::string& fileName, const std::string& detail);
  std::string Detail;
};

// "a is less than b". Both spans are keys (a leaf item without its value);
// the same comparison type as every index tree's.
using TNmbBPlusLess = TNmbTreeLess;

// Not thread-safe: a tree belongs to one client storage and one caller.
class TNmbBPlusTree : public TNmbTreeBase {
 public:
  // REQUIRES: `storage` is open and outlives the tree; headerOffset >= 0;
  // valueSize >= 0.
  TNmbBPlusTree(TNmbClientStorage& storage, int headerOffset, int valueSize, TNmbBPlusLess less);
  ~TNmbBPlusTree() override;
  TNmbBPlusTree(const TNmbBPlusTree&) = delete;
  TNmbBPlusTree& operator=(const TNmbBPlusTree&) = delete;

  // Writes a new empty tree header (page count 1, height 0, root 0, no freed
  // pages, 0 items), sets the storage's page size to `pageSize` and cuts the
  // storage to `firstPage` pages. `firstPage` is the storage page of tree
  // page 1. REQUIRES: pageSize a power of two in 256 .. 65536, firstPage >= 1,
  // headerOffset + 22 <= pageSize. Bad arguments raise engine code 49.
  void New(int pageSize, void* compareParam, int32_t firstPage);
  void New(int pageSize, void* compareParam) override { New(pageSize, compareParam, 1); }
  // Reads and checks the header; switches the storage to the tree's page size.
  // A bad header raises ENmbBPlusTreeDamaged.
  void Open(void* compareParam, int32_t firstPage);
  void Open(void* compareParam) override { Open(compareParam, 1); }
  // Releases the pages the tree holds. Unflushed changes stay in the cache
  // (the owner flushes or undoes them).
  void Close() override;
  bool IsOpen() const override { return open_; }

  void Flush() override;
  // Gives up unflushed changes of the storage and re-reads the header.
  void Undo() override;
  // Forgets the pages of the current path and re-reads the header (after the
  // owner invalidated the storage because another process changed it).
  void Update() override;
  void UpdateDir() override;
  // Reads every tree page once, to warm the cache.
  void Preload() override;
  // Empties the tree and cuts the storage to `firstPage` pages.
  void Clear() override;

  // Inserts `item` = key followed by ValueSize() value bytes. An item equal
  // to existing ones is placed after them. A key longer than MaxKeySize()
  // raises engine code 11 and changes nothing. Always true: equal items are
  // all kept.
  // REQUIRES: item.size() > ValueSize().
  bool Insert(std::span<const uint8_t> item) override;
  // The same unless an item with an equal key exists: then false and nothing
  // changes. One descent serves both the search and the insertion as long as
  // the insertion point is not the start of a leaf.
  bool InsertUnique(std::span<const uint8_t> item);
  // Deletes the first item whose key equals `key`; false when there is none.
  bool Delete(std::span<const uint8_t> key, uint8_t options = 0) override;

  // The find operations copy the whole item found (key + value) into `out`
  // and return 0, or return 1 when there is no such item.
  // The first item not less than `key`.
  int Find(std::span<const uint8_t> key, std::vector<uint8_t>& out, uint8_t options = 0) override;
  int FindFirst(std::vector<uint8_t>& out) override;
  int FindLast(std::vector<uint8_t>& out) override;
  // The first item greater than `key` / the last item less than `key`;
  // -1 when no item equals `key`. Equal items are thus visited once.
  int FindNext(std::span<const uint8_t> key, std::vector<uint8_t>& out, uint8_t options = 0) override;
  int FindPrev(std::span<const uint8_t> key, std::vector<uint8_t>& out, uint8_t options = 0) override;
  // 1-based position of the first item not less than `key`, counted along
  // the leaf chain; ItemCount() + 1 when every item is less.
  int64_t CalcItemSequenceNo(std::span<const uint8_t> key, uint8_t options = 0) override;
  // Walks the leaf chain in order, counting the items and those not greater
  // than their predecessor.
  void Check(int64_t& itemCount, int64_t& wrongSortCount) override;

  bool IsEmpty() const override { return height_ == 0; }
  int Height() const override { return height_; }
  int64_t ItemCount() const override { return item_count_; }
  // Tree pages + 1, as stored in the header.
  int32_t PageCount() const override { return page_count_; }
  // Pages of the storage up to the tree's last page: FirstPage() - 1 + PageCount().
  int64_t StoragePageCount() const { return int64_t(first_page_) - 1 + page_count_; }
  int32_t RootPage() const { return root_; }
  int32_t FreedListHead() const { return freed_head_; }
  int32_t FirstPage() const { return first_page_; }
  int GetPageSize() const override { return page_size_; }
  int Offset() const override { return header_offset_; }
  int ValueSize() const { return value_size_; }
  int HeaderSize() const override { return bpt::kHeaderSize; }
  static constexpr int CalcPageSize() { return bpt::kDefaultPageSize; }
  // Longest key Insert accepts: leaf and inner items with their slots take
  // at most a third of a page's item area, so that a split always yields two
  // pages that fit.
  int MaxKeySize() const;
  // Whether a check failed since the last New/Open/Undo/Update. While it is
  // set every operation but those and Close raises the damage error again.
  bool IsDamaged() const override { return damaged_; }
  // Grows with every operation that may change the items or the pages read
  // (Insert, Delete, Clear, Undo, Update, New, Open, Close) and with damage:
  // an owner may keep an item it found while the count stays the same.
  uint64_t ChangeCount() const { return changes_; }

 private:
  struct TLevel {
    int32_t Page = 0;
    int Pos = 0;  // inner: child index 0 .. count; leaf: 1-based item index
  };
  class TNode;

  void RequireUsable(const char* action) const;
  [[noreturn]] void Damaged(const std::string& detail);
  void ReadHeader();
  void WriteHeader();
  int64_t StoragePage(int32_t page) const { return int64_t(first_page_) - 1 + page; }
  void CheckPageNo(int32_t page, const char* what);
  // Loads and checks a page; the checks run once per load of the page from
  // the file (see checked_).
  TNode Load(TNmbStoragePageSite& site, int32_t page, bool leaf);
  void ForgetChecks();
  TNmbStoragePageSite& Site(int level);
  void UnloadAll();
  bool IsLeafLevel(int level) const { return level == height_ - 1; }

  int32_t AllocPage(TNmbStoragePageSite& site);
  void FreePage(int32_t page);

  enum class TSeek { FirstNotLess, FirstGreater };
  // Descends from the root, filling path_; the leaf position follows `seek`.
  void Descend(std::span<const uint8_t> key, uint8_t options, TSeek seek);
  void DescendEdge(bool rightmost);
  void DescendFrom(int level, bool rightmost);
  // Moves the leaf position past the end / before the start onto the
  // neighbouring leaf along the path; false when there is none.
  bool StepRight();
  bool StepLeft();
  // Leaf at path_ positioned on an item; moves forward over empty leaves.
  bool SettleForward();
  bool SettleBackward();
  // A page of the current path as the last descent loaded it.
  TNode At(int level);
  // Damage when `page` already lies on the path above `level`.
  void CheckNotOnPath(int32_t page, int level);
  void CopyCurrent(std::vector<uint8_t>& out);
  bool CurrentKeyEquals(std::span<const uint8_t> key, uint8_t options);
  // Shortcuts for walks (see walk_ok_). Each clears walk_ok_ first and sets
  // it again only on success; false means "search from the root instead".
  bool OnWalk();
  bool WalkLeaf(int dir);
  void SettleWalk(int pos, std::vector<uint8_t>& out);
  bool FindInLeaf(std::span<const uint8_t> key, uint8_t options, std::vector<uint8_t>& out);
  bool StepInLeaf(std::span<const uint8_t> key, uint8_t options, int dir, std::vector<uint8_t>& out);

  bool InsertItem(std::span<const uint8_t> item, bool unique);
  void InsertInto(int level, int index, std::span<const uint8_t> entry);
  void SplitAndInsert(int level, int index, std::vector<uint8_t> entry);
  void AfterLeafDelete();
  void AfterInnerDelete(int level);
  bool MergeLeaves(int level);
  bool MergeInner(int level);

  TNmbClientStorage& storage_;
  const int header_offset_;
  const int value_size_;
  TNmbBPlusLess less_;
  void* param_ = nullptr;

  bool open_ = false;
  bool damaged_ = false;
  int32_t first_page_ = 1;
  int page_size_ = 0;
  int32_t page_count_ = 1;
  int height_ = 0;
  int32_t root_ = bpt::kNoRoot;
  int32_t freed_head_ = bpt::kFreedListEnd;
  int64_t item_count_ = 0;

  std::unique_ptr<TNmbStoragePageSite> header_site_;
  std::vector<std::unique_ptr<TNmbStoragePageSite>> level_sites_;  // one per level of the path
  std::unique_ptr<TNmbStoragePageSite> work_, work2_;
  std::vector<TLevel> path_;  // path_[0] is the root
  // The leaf position of path_ is the item the last find returned, and no
  // operation has changed the tree or moved the path since. Cleared by every
  // other operation and by damage.
  bool walk_ok_ = false;
  uint64_t changes_ = 0;
  // Pages that passed their checks, as loaded then (page, load stamp, kind),
  // by page number modulo the table's size, which grows with the tree up to
  // kMaxCheckedSlots. While the same load of a page is visited as the same
  // kind, the checks still hold: the tree writes only well-formed pages. An
  // operation that stops half-way, damage, undo and reopening forget them.
  struct TChecked {
    int32_t Page = 0;
    bool Leaf = false;
    uint64_t Stamp = 0;
  };
  static constexpr size_t kMaxCheckedSlots = size_t(1) << 16;
  std::vector<TChecked> checked_;
  bool split_ = false;  // the current insertion split a page
};

}  // namespace nmb
