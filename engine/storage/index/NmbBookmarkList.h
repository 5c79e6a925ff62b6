// TNmbBookmarkList: a growable list of record numbers (bookmarks). Deleting
// an entry leaves a hole (0) and trims holes at the end; Compress closes the
// holes. Record numbers are positive, so 0 never names a record.
// Positions are 0-based. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nmb {

class TNmbBitArray;

class TNmbBookmarkList {
 public:
  static constexpr size_t kInitialCapacity = 1024;

  // Entries including holes.
  int Count() const { return static_cast<int>(items_.size()); }
  size_t Capacity() const { return items_.capacity(); }
  int32_t operator[](int i) const { return items_.at(i); }

  // REQUIRES: rec > 0.
  void Add(int32_t rec);
  // Marks position `i` as a hole; holes at the end are dropped.
  void Delete(int i);
  void Clear() { items_.clear(); }
  void Compress();

  // Position of `rec`, or -1.
  int Find(int32_t rec) const;
  // Live entries only; -1 when there is none.
  int FindFirst() const;
  int FindLast() const;
  int FindNext(int i) const;
  int FindPrev(int i) const;
  // 1-based rank of position `i` among live entries; -1 for a hole or outside.
  int FindSequence(int i) const;
  // Removes `rec` when present, else adds it.
  void Flip(int32_t rec);
  // Ascending; holes end up at the front and are then dropped.
  void Sort();

  // The list becomes the set bits of `bits` in ascending order.
  void CopyFromBitArray(const TNmbBitArray& bits);
  // `bits` becomes the set of live entries (sized to hold the largest).
  void CopyToBitArray(TNmbBitArray& bits) const;
  // Keeps only entries whose bit is set; the list is compressed.
  void IntersectWithBitArray(const TNmbBitArray& bits);

 private:
  void TrimTail();
  void QuickSort(int lo, int hi);

  std::vector<int32_t> items_;
};

}  // namespace nmb
