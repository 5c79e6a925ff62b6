// TNmbSorter: sorts byte strings (elements) with a caller-supplied order and
// hands them back in that order. Elements are collected by ToSort /
// WStrToSort, sorted by SortStart with a stable merge sort on the element
// table, and read back by FromSort / WStrFromSort.
//
// Spilling: when a sort buffer limit and a spill file system (the private
// directory) are given and the order is known in advance (SetOrder), a full
// buffer is sorted and written to a temporary file as one run; SortStart
// then merges the runs with what is left in memory. Run files belong to the
// sorter: ClearSort, ExitSort, the destructor and every failure path remove
// them, exceptions included.
//
// InitSort / ExitSort save and restore the whole state on the sorter's own
// stack, so that a sort can run while another one is being filled or read.
//
// Not thread-safe: one sorter belongs to one caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nmb {

class TkxFileSystem;

// "a is less than b".
using TNmbSortLess = std::function<bool(std::span<const uint8_t> a, std::span<const uint8_t> b)>;

class TNmbSorter {
 public:
  static constexpr size_t kDefaultBufferLimit = size_t(64) << 20;

  // `spillFs` (may be null: never spill) is the private directory's file
  // system; `bufferLimit` the bytes of elements kept in memory before a run
  // is spilled.
  explicit TNmbSorter(TkxFileSystem* spillFs = nullptr, size_t bufferLimit = kDefaultBufferLimit);
  ~TNmbSorter();
  TNmbSorter(const TNmbSorter&) = delete;
  TNmbSorter& operator=(const TNmbSorter&) = delete;

  // Saves the current sort and starts an empty one / drops the current sort
  // and restores the saved one. ExitSort without InitSort only clears.
  void InitSort();
  void ExitSort();
  // Frees the elements and removes the run files of the current sort.
  void ClearSort();

  // The order, known before filling: lets a full buffer spill.
  void SetOrder(TNmbSortLess less);
  void ToSort(std::span<const uint8_t> element);
  // A wide string as a 2-byte count followed by its UTF-16LE units.
  void WStrToSort(std::u16string_view s);
  // Sorts with `less` (null: the order given to SetOrder). Spilled runs are
  // merged while reading.
  void SortStart(TNmbSortLess less = nullptr);
  // The next element into `out` and its size; -1 at the end (or after a
  // failure), which sets SortError().
  int FromSort(std::vector<uint8_t>& out);
  int WStrFromSort(std::u16string& out);

  bool SortError() const { return cur_.Error; }
  const std::string& ErrorText() const { return cur_.ErrorText; }
  size_t Count() const { return cur_.Total; }
  // Runs written to temporary files by the current sort.
  size_t SpillCount() const { return cur_.Runs.size(); }
  int NestingDepth() const { return static_cast<int>(stack_.size()); }

  class TRunFile;

 private:
  struct TElem {
    size_t Offset;
    uint32_t Size;
  };
  struct TState {
    std::vector<uint8_t> Data;
    std::vector<TElem> Elems;
    std::vector<int32_t> Next;
    int32_t Head = -1;
    TNmbSortLess Less;
    std::vector<std::unique_ptr<TRunFile>> Runs;
    size_t Total = 0;
    bool Sorted = false;
    bool Error = false;
    std::string ErrorText;
    // Merge state: the current head of each source (runs, then memory).
    std::vector<std::vector<uint8_t>> Heads;
    std::vector<bool> HasHead;
    int32_t MemPos = -1;
  };

  std::span<const uint8_t> Elem(const TState& s, int32_t i) const {
    return {s.Data.data() + s.Elems[i].Offset, s.Elems[i].Size};
  }
  void SortMemory();
  void SpillRun();
  bool NextFromSource(size_t source);

  TkxFileSystem* fs_;
  size_t limit_;
  TState cur_;
  std::vector<TState> stack_;
};

}  // namespace nmb
