// TNmbBitArray: a set of record numbers as bits; bit i stands for record
// number i + 1. Bits beyond the size read as clear and are ignored by every
// operation. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nmb {

class TNmbBitArray {
 public:
  explicit TNmbBitArray(int64_t size = 0) { SetSize(size); }

  int64_t Size() const { return size_; }
  // Keeps the bits below the new size; new bits are clear.
  void SetSize(int64_t size);

  // Bits outside 0 .. Size() - 1 are ignored (Set/Reset) or clear (Test).
  void SetBit(int64_t i);
  void ResetBit(int64_t i);
  bool TestBit(int64_t i) const;
  void Fill();
  void Clear();
  void InvertBits();
  // Number of set bits.
  int64_t nBits() const;

  // this := this op other, bit by bit over this array's size; bits beyond
  // `other`'s size count as clear there.
  void And(const TNmbBitArray& other);
  void Or(const TNmbBitArray& other);
  void AndNot(const TNmbBitArray& other);
  void OrNot(const TNmbBitArray& other);

 private:
  uint64_t Word(const TNmbBitArray& a, size_t w) const { return w < a.words_.size() ? a.words_[w] : 0; }
  void MaskTail();

  int64_t size_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace nmb
