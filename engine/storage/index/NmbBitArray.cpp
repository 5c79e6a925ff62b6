/*
 * Holds a set of size_ bits in 64-bit words, bit i in word i / 64 at position i % 64. Every
 * operation that could set bits past size_ ends with MaskTail, so the unused high bits of the last
 * word stay clear and nBits counts only real bits.
 */
#include "NmbBitArray.h"

#include <bit>

namespace nmb {

void TNmbBitArray::SetSize(int64_t size) {
  size_ = size < 0 ? 0 : size;
  // Words added by a resize are zero; after a shrink, MaskTail clears the kept bits past the new
  // size.
  words_.resize(static_cast<size_t>((size_ + 63) / 64), 0);
  MaskTail();
}

void TNmbBitArray::MaskTail() {
  // With size_ 70, for example, 70 % 64 is 6, so the mask 0x3F keeps bits 0 to 5 of the last word.
  if (size_ % 64 != 0 && !words_.empty()) words_.back() &= (uint64_t(1) << (size_ % 64)) - 1;
}

void TNmbBitArray::SetBit(int64_t i) {
  if (i >= 0 && i < size_) words_[i / 64] |= uint64_t(1) << (i % 64);
}

void TNmbBitArray::ResetBit(int64_t i) {
  if (i >= 0 && i < size_) words_[i / 64] &= ~(uint64_t(1) << (i % 64));
}

bool TNmbBitArray::TestBit(int64_t i) const { return i >= 0 && i < size_ && (words_[i / 64] >> (i % 64)) & 1; }

void TNmbBitArray::Fill() {
  for (uint64_t& w : words_) w = ~uint64_t(0);
  MaskTail();
}

void TNmbBitArray::Clear() {
  for (uint64_t& w : words_) w = 0;
}

void TNmbBitArray::InvertBits() {
  for (uint64_t& w : words_) w = ~w;
  MaskTail();
}

int64_t TNmbBitArray::nBits() const {
  int64_t n = 0;
  for (uint64_t w : words_) n += std::popcount(w);
  return n;
}

void TNmbBitArray::And(const TNmbBitArray& o) {
  // And and AndNot can only clear bits, so they need no MaskTail.
  for (size_t w = 0; w < words_.size(); ++w) words_[w] &= Word(o, w);
}

void TNmbBitArray::Or(const TNmbBitArray& o) {
  for (size_t w = 0; w < words_.size(); ++w) words_[w] |= Word(o, w);
  MaskTail();
}

void TNmbBitArray::AndNot(const TNmbBitArray& o) {
  for (size_t w = 0; w < words_.size(); ++w) words_[w] &= ~Word(o, w);
}

void TNmbBitArray::OrNot(const TNmbBitArray& o) {
  for (size_t w = 0; w < words_.size(); ++w) {
    uint64_t other = Word(o, w);
    // Bits of `o` beyond its size are clear, so their complement is set.
    if (static_cast<int64_t>(w * 64 + 64) > o.size_) {
      // With o.size_ 70 and w 1, valid is 6 and the mask 0x3F keeps o's bits 64 to 69.
      int64_t valid = o.size_ - static_cast<int64_t>(w * 64);
      uint64_t mask = valid <= 0 ? 0 : (uint64_t(1) << valid) - 1;
      other &= mask;
    }
    words_[w] |= ~other;
  }
  MaskTail();
}

}  // namespace nmb
