// TNmbTreeBase: what an index file needs from its tree. Two trees implement
// it: TNmbBTree (fixed-size items in every page) and TNmbBPlusTree
// (variable-size items in slotted leaves). The index file chooses one by the
// magic in its header page and from then on talks to it only through this
// interface.
//
// Items are opaque bytes to the trees; they are ordered solely by the
// comparison the owner hands in (TNmbTreeLess). Two items are equal when
// neither is less than the other.
//
// Results of the find operations:
//   0  an item was found and copied into `out`;
//   1  there is no such item (empty tree, or no further item);
//  -1  the given item does not exist (FindNext, FindPrev).
// Damage found while reading a page raises an engine error (each tree has its
// own exception type derived from ENmbEngine) and sets IsDamaged().
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nmb {

class TNmbClientStorage;
class TNmbStoragePageSite;

// Hands out the next item into `item`; false when there are no more.
using TNmbTreeSource = std::function<bool(std::vector<uint8_t>& item)>;

// "a is less than b". `options` is the byte a search passes through (OR-ed
// into string comparison options by index owners), `param` the owner's
// parameter given at New/Open. A plain function: it runs for every item a
// search passes, and a call through a type-erased wrapper costs as much as
// the comparison of an integer key.
using TNmbTreeLess = bool (*)(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, void* param);

// Not thread-safe: a tree belongs to one client storage and one caller.
class TNmbTreeBase {
 public:
  virtual ~TNmbTreeBase() = default;

  // Writes an empty tree header with the given page size and switches the
  // storage to it. Bad arguments raise engine code 49.
  virtual void New(int pageSize, void* compareParam) = 0;
  // Reads and checks the header; switches the storage to the tree's page
  // size. A bad header raises the tree's damage error.
  virtual void Open(void* compareParam) = 0;
  // Releases the pages the tree holds; unflushed changes stay in the cache.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  virtual void Flush() = 0;
  // Gives up unflushed changes of the storage and re-reads the header.
  virtual void Undo() = 0;
  // Forgets cached pages of the current path and re-reads the header.
  virtual void Update() = 0;
  virtual void UpdateDir() = 0;
  // Reads every tree page once, to warm the cache.
  virtual void Preload() = 0;
  // Empties the tree and cuts the storage back to the header page(s).
  virtual void Clear() = 0;

  // Inserts `item`; true when it was inserted. The B-tree refuses an item
  // equal to an existing one (false, nothing changes); the B+ tree places it
  // after its equals.
  virtual bool Insert(std::span<const uint8_t> item) = 0;
  // Deletes an item equal to `item`; false when there is none.
  virtual bool Delete(std::span<const uint8_t> item, uint8_t options = 0) = 0;

  // The first item not less than `item`.
  virtual int Find(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0) = 0;
  virtual int FindFirst(std::vector<uint8_t>& out) = 0;
  virtual int FindLast(std::vector<uint8_t>& out) = 0;
  // The item after / before one equal to `item`; -1 when none is equal.
  virtual int FindNext(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0) = 0;
  virtual int FindPrev(std::span<const uint8_t> item, std::vector<uint8_t>& out, uint8_t options = 0) = 0;
  // 1-based position of the first item not less than `item` (ItemCount() + 1
  // when every item is less). A large B-tree answers an estimate.
  virtual int64_t CalcItemSequenceNo(std::span<const uint8_t> item, uint8_t options = 0) = 0;
  // Walks the whole tree in order: `itemCount` items, of which
  // `wrongSortCount` are not greater than their predecessor.
  virtual void Check(int64_t& itemCount, int64_t& wrongSortCount) = 0;
  // Fills a tree that has never held an item (Height() 0, no pages) from
  // `next`, whose items must ascend strictly, by writing its pages bottom-up
  // instead of inserting item by item; returns the items loaded. A tree that
  // cannot load this way answers -1 without calling `next`, and the owner
  // inserts the items one by one. An item out of order or of the wrong size
  // raises engine code 49 and leaves the tree empty.
  virtual int64_t LoadSorted(const TNmbTreeSource& next) { return -1; }

  virtual bool IsEmpty() const = 0;
  virtual int64_t ItemCount() const = 0;
  virtual int Height() const = 0;
  // Tree pages + 1 (the header page): in an index file, whose tree pages
  // start at storage page 1, the page count the owner cuts the file to.
  virtual int32_t PageCount() const = 0;
  virtual int GetPageSize() const = 0;
  // Where the tree header lies in page 0, and its size.
  virtual int Offset() const = 0;
  virtual int HeaderSize() const = 0;
  // Whether a check failed since the last New/Open/Undo/Update.
  virtual bool IsDamaged() const = 0;

 protected:
  TNmbTreeBase() = default;
  TNmbTreeBase(const TNmbTreeBase&) = default;
  TNmbTreeBase& operator=(const TNmbTreeBase&) = default;
};

// Switches `storage` to the page size a tree's header gives, reloading the
// header page `headerSite` holds. Both trees read their header with the page
// size the storage was opened with and adopt their own on Open.
void NmbAdoptTreePageSize(TNmbClientStorage& storage, TNmbStoragePageSite& headerSite, int pageSize);

}  // namespace nmb
