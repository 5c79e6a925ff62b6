/*
 * Keeps record numbers in a vector where 0 marks a hole left by Delete. The Find* scans skip
 * holes, Compress and Sort remove them, and the bit-array conversions map record r to bit r - 1.
 * Positions stay stable across Delete except at the tail, which TrimTail cuts.
 */
#include "NmbBookmarkList.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include "NmbBitArray.h"

namespace nmb {

void TNmbBookmarkList::Add(int32_t rec) {
  // Growth is explicit: the first full push reserves 1024 slots and each later one doubles the
  // capacity, so Capacity() runs 1024, 2048, 4096.
  if (items_.size() == items_.capacity())
    items_.reserve(items_.capacity() < kInitialCapacity ? kInitialCapacity : items_.capacity() * 2);
  items_.push_back(rec);
}

void TNmbBookmarkList::Delete(int i) {
  if (i < 0 || i >= Count()) return;
  items_[i] = 0;
  // Deleting the last entry also drops the holes before it: [5, 0, 7] with Delete(2) becomes [5].
  TrimTail();
}

void TNmbBookmarkList::TrimTail() {
  while (!items_.empty() && items_.back() == 0) items_.pop_back();
}

void TNmbBookmarkList::Compress() { std::erase(items_, 0); }

int TNmbBookmarkList::Find(int32_t rec) const {
  // 0 is the hole marker, so it is never reported as a found record.
  if (rec == 0) return -1;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == rec) return static_cast<int>(i);
  return -1;
}

int TNmbBookmarkList::FindFirst() const { return FindNext(-1); }
int TNmbBookmarkList::FindLast() const { return FindPrev(Count()); }

int TNmbBookmarkList::FindNext(int i) const {
  for (int k = std::max(i + 1, 0); k < Count(); ++k)
    if (items_[k] != 0) return k;
  return -1;
}

int TNmbBookmarkList::FindPrev(int i) const {
  for (int k = std::min(i - 1, Count() - 1); k >= 0; --k)
    if (items_[k] != 0) return k;
  return -1;
}

int TNmbBookmarkList::FindSequence(int i) const {
  if (i < 0 || i >= Count() || items_[i] == 0) return -1;
  int n = 0;
  // Counts the live entries up to and including `i`: for [5, 0, 7], position 2 has rank 2.
  for (int k = 0; k <= i; ++k)
    if (items_[k] != 0) ++n;
  return n;
}

void TNmbBookmarkList::Flip(int32_t rec) {
  int i = Find(rec);
  if (i >= 0)
    Delete(i);
  else
    Add(rec);
}

void TNmbBookmarkList::QuickSort(int lo, int hi) {
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    // Median of first, middle and last as the pivot.
    int32_t a = items_[lo], b = items_[mid], c = items_[hi];
    int32_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    int i = lo, j = hi;
    while (i <= j) {
      while (items_[i] < pivot) ++i;
      while (items_[j] > pivot) --j;
      if (i <= j) std::swap(items_[i++], items_[j--]);
    }
    // Recurse into the smaller part, loop on the larger: the depth stays logarithmic.
    if (j - lo < hi - i) {
      QuickSort(lo, j);
      lo = i;
    } else {
      QuickSort(i, hi);
      hi = j;
    }
  }
}

void TNmbBookmarkList::Sort() {
  // Records are positive and holes are 0, so the holes sort to the front and Compress drops them
  // in one pass.
  if (items_.size() > 1) QuickSort(0, Count() - 1);
  Compress();
}

void TNmbBookmarkList::CopyFromBitArray(const TNmbBitArray& bits) {
  items_.clear();
  for (int64_t i = 0; i < bits.Size() && i < INT32_MAX; ++i)
    if (bits.TestBit(i)) Add(static_cast<int32_t>(i + 1));
}

void TNmbBookmarkList::CopyToBitArray(TNmbBitArray& bits) const {
  int32_t top = 0;
  // The array is sized to the largest entry: [3, 0, 9] gives size 9 with bits 2 and 8 set, and an
  // empty list gives size 0.
  for (int32_t r : items_) top = std::max(top, r);
  bits.SetSize(top);
  bits.Clear();
  for (int32_t r : items_)
    if (r > 0) bits.SetBit(r - 1);
}

void TNmbBookmarkList::IntersectWithBitArray(const TNmbBitArray& bits) {
  for (int32_t& r : items_)
    if (r > 0 && !bits.TestBit(r - 1)) r = 0;
  Compress();
}

}  // namespace nmb
