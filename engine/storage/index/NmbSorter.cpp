/*
 * Collects byte-string elements into one contiguous Data buffer with an (offset, size) table and
 * sorts that table with the caller's order. When a spill file system and an order are both set,
 * each full buffer is sorted and written as a run file of length-prefixed records. SortStart sorts
 * what is left in memory and reads the first record of every run; each FromSort call then compares
 * every run head with the next in-memory element and returns the smallest, which makes a k-way
 * merge. All of this lives in cur_, which InitSort and ExitSort push onto and pop off stack_, so
 * run files stay with the state that owns them.
 */
#include "NmbSorter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "NmbEndian.h"
#include "kxFileSystem.h"

namespace nmb {

// One spilled run: [u32 size][bytes] records in order. The file is removed
// when the object goes, on every path.
class TNmbSorter::TRunFile {
 public:
  // Names combine the process id with a counter shared by every TRunFile in the process, so
  // sorters in this process and in others pick different names. A name that already exists is
  // skipped, and after 100 failed names the constructor throws without leaving a file behind.
  TRunFile(TkxFileSystem& fs) : fs_(fs) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100 && h_ == kxInvalidHandle; ++attempt) {
      path_ = "nmbsort_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".tmp";
      if (fs_.FileExists(path_)) continue;
      h_ = fs_.CreateFile(path_);
    }
    if (h_ == kxInvalidHandle) throw std::runtime_error("cannot create a sort file in the private directory");
  }
  // The file is closed first and then deleted by path, so a run is removed whether it was fully
  // written, partly written or already read.
  ~TRunFile() {
    if (h_ != kxInvalidHandle) fs_.CloseFile(h_);
    fs_.DeleteFile(path_);
  }
  TRunFile(const TRunFile&) = delete;
  TRunFile& operator=(const TRunFile&) = delete;

  // Bytes collect in buf_ and are written at write_pos_ once at least kChunk (64 KiB) have
  // gathered, so one record may be split across two writes.
  void Append(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    if (buf_.size() >= kChunk) FlushBuf();
  }
  // Must run once, after the last Append and before any Read. It fixes size_ to the bytes written
  // and empties buf_. Because buf_pos_ is 0 and buf_.size() is now 0 as well, the first Read sees
  // an empty buffer and refills from offset 0.
  void FinishWriting() {
    FlushBuf();
    size_ = write_pos_;
    buf_.clear();
    buf_.shrink_to_fit();
  }
  // Reads `n` bytes into `out`; false at the end or when the file is short.
  bool Read(void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (buf_pos_ == buf_.size()) {
        if (read_pos_ >= size_) return false;
        // Each refill reads at most kChunk bytes. For example, with size_ 100000 the first refill
        // reads 65536 bytes and the second reads 34464.
        size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size_ - read_pos_));
        buf_.resize(want);
        if (fs_.FileRead(h_, buf_.data(), static_cast<int64_t>(want), read_pos_) != static_cast<int64_t>(want))
          return false;
        read_pos_ += static_cast<int64_t>(want);
        buf_pos_ = 0;
      }
      size_t take = std::min(n, buf_.size() - buf_pos_);
      std::memcpy(p, buf_.data() + buf_pos_, take);
      buf_pos_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  // True once every byte of the file has been read from disk and handed out of buf_.
  bool AtEnd() const { return buf_pos_ == buf_.size() && read_pos_ >= size_; }
  int64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  static constexpr size_t kChunk = 1 << 16;
  void FlushBuf() {
    if (buf_.empty()) return;
    if (fs_.FileWrite(h_, buf_.data(), static_cast<int64_t>(buf_.size()), write_pos_) !=
        static_cast<int64_t>(buf_.size()))
      throw std::runtime_error("cannot write a sort file in the private directory");
    write_pos_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
  }

  TkxFileSystem& fs_;
  std::string path_;
  TkxHandle h_ = kxInvalidHandle;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0;
  int64_t write_pos_ = 0, read_pos_ = 0, size_ = 0;
};

TNmbSorter::TNmbSorter(TkxFileSystem* spillFs, size_t bufferLimit) : fs_(spillFs), limit_(bufferLimit) {}

TNmbSorter::~TNmbSorter() = default;

// The current state, with its run files, moves onto stack_ and an empty state replaces it. The
// order set by SetOrder is not carried into the new state.
void TNmbSorter::InitSort() {
  stack_.push_back(std::move(cur_));
  cur_ = TState();
}

// ClearSort destroys the current state first, which deletes its run files through ~TRunFile. The
// saved state then comes back exactly as it was pushed.
void TNmbSorter::ExitSort() {
  ClearSort();
  if (!stack_.empty()) {
    cur_ = std::move(stack_.back());
    stack_.pop_back();
  }
}

void TNmbSorter::ClearSort() { cur_ = TState(); }

void TNmbSorter::SetOrder(TNmbSortLess less) { cur_.Less = std::move(less); }

// Only offsets into Data are stored, so entries stay valid when Data reallocates. The size checked
// against limit_ is the element bytes plus the table. Spilling needs both a spill file system and
// an order that is already set. Total counts every element, spilled or not.
void TNmbSorter::ToSort(std::span<const uint8_t> element) {
  if (element.size() > UINT32_MAX) throw std::length_error("sort element too large");
  cur_.Elems.push_back({cur_.Data.size(), static_cast<uint32_t>(element.size())});
  cur_.Data.insert(cur_.Data.end(), element.begin(), element.end());
  ++cur_.Total;
  if (fs_ && cur_.Less && cur_.Data.size() + cur_.Elems.size() * sizeof(TElem) >= limit_) SpillRun();
}

// Strings longer than 65535 units are cut to 65535 so that the count fits in 16 bits. For example,
// u"ab" becomes 6 bytes: the count 2, then the 4 bytes of its two units.
void TNmbSorter::WStrToSort(std::u16string_view s) {
  size_t n = std::min<size_t>(s.size(), 65535);
  std::vector<uint8_t> b(2 + 2 * n);
  StoreLE<uint16_t>(b, static_cast<uint16_t>(n));
  std::memcpy(b.data() + 2, s.data(), 2 * n);
  ToSort(b);
}

// A stable merge sort over the element table, which keeps the elements'
// bytes where they are and moves only their (offset, size) entries: far
// fewer cache misses than following a linked list through them. Equal
// elements keep the order they were given in.
void TNmbSorter::SortMemory() {
  const TNmbSortLess& less = cur_.Less;
  const uint8_t* data = cur_.Data.data();
  std::stable_sort(cur_.Elems.begin(), cur_.Elems.end(), [&](const TElem& a, const TElem& b) {
    return less(std::span<const uint8_t>(data + a.Offset, a.Size), std::span<const uint8_t>(data + b.Offset, b.Size));
  });
  // After sorting, Next links position i to i+1 and Head is 0, which gives SpillRun and FromSort a
  // list in table order. An empty table leaves Head at -1.
  const size_t n = cur_.Elems.size();
  cur_.Next.assign(n, -1);
  for (size_t i = 0; i + 1 < n; ++i) cur_.Next[i] = static_cast<int32_t>(i + 1);
  cur_.Head = n ? 0 : -1;
}

// Called from ToSort when the buffer is full. The sorted elements are written as length-prefixed
// records, the run joins Runs, and the memory buffer starts again empty while Total keeps
// counting.
void TNmbSorter::SpillRun() {
  SortMemory();
  auto run = std::make_unique<TRunFile>(*fs_);
  uint8_t len[4];
  for (int32_t e = cur_.Head; e >= 0; e = cur_.Next[e]) {
    std::span<const uint8_t> b = Elem(cur_, e);
    StoreLE<uint32_t>(len, static_cast<uint32_t>(b.size()));
    run->Append(len);
    run->Append(b);
  }
  run->FinishWriting();
  cur_.Runs.push_back(std::move(run));
  cur_.Data.clear();
  cur_.Elems.clear();
  cur_.Next.clear();
  cur_.Head = -1;
}

// An order passed here replaces one given to SetOrder, and with neither the call throws. The first
// record of each run is loaded into Heads before any FromSort. A run that cannot be read leaves
// its HasHead false and sets Error.
void TNmbSorter::SortStart(TNmbSortLess less) {
  if (less) cur_.Less = std::move(less);
  if (!cur_.Less) throw std::invalid_argument("SortStart without an order");
  SortMemory();
  cur_.MemPos = cur_.Head;
  cur_.Heads.assign(cur_.Runs.size(), {});
  cur_.HasHead.assign(cur_.Runs.size(), false);
  for (size_t r = 0; r < cur_.Runs.size(); ++r) NextFromSource(r);
  cur_.Sorted = true;
}

// Replaces source r's head with the run's next record. At a clean end it returns false with
// HasHead false. When the length or the bytes cannot be read, it returns false and also sets Error
// and ErrorText.
bool TNmbSorter::NextFromSource(size_t r) {
  TRunFile& f = *cur_.Runs[r];
  cur_.HasHead[r] = false;
  if (f.AtEnd()) return false;
  uint8_t len[4];
  if (!f.Read(len, 4)) {
    cur_.Error = true;
    cur_.ErrorText = "sort file " + f.Path() + " is short";
    return false;
  }
  uint32_t n = LoadLE<uint32_t>(len);
  // A length beyond the file is damage, not something to allocate.
  if (n > static_cast<uint64_t>(f.Size())) {
    cur_.Error = true;
    cur_.ErrorText = "sort file " + f.Path() + " is damaged";
    return false;
  }
  cur_.Heads[r].resize(n);
  if (n && !f.Read(cur_.Heads[r].data(), n)) {
    cur_.Error = true;
    cur_.ErrorText = "sort file " + f.Path() + " is short";
    return false;
  }
  cur_.HasHead[r] = true;
  return true;
}

// Once Error is set, every later call returns -1, including calls made after the normal end of the
// data.
int TNmbSorter::FromSort(std::vector<uint8_t>& out) {
  if (!cur_.Sorted || cur_.Error) {
    cur_.Error = true;
    return -1;
  }
  // The smallest head among the runs (earlier runs first on ties) and memory (last).
  int best = -1;
  // Example: heads run0 "b" and run1 "a", with "a" next in memory. Only a strictly smaller head
  // replaces best, so best is run1. The memory "a" is not less than "a", so run1's "a" is returned
  // and run1 is refilled.
  for (size_t r = 0; r < cur_.Runs.size(); ++r) {
    if (!cur_.HasHead[r]) continue;
    if (best < 0 || cur_.Less(cur_.Heads[r], cur_.Heads[best])) best = static_cast<int>(r);
  }
  bool fromMemory = false;
  if (cur_.MemPos >= 0 && (best < 0 || cur_.Less(Elem(cur_, cur_.MemPos), cur_.Heads[best]))) fromMemory = true;
  if (fromMemory) {
    std::span<const uint8_t> b = Elem(cur_, cur_.MemPos);
    out.assign(b.begin(), b.end());
    cur_.MemPos = cur_.Next[cur_.MemPos];
    return static_cast<int>(out.size());
  }
  if (best < 0) {
    cur_.Error = true;  // the end: callers see the sort error set
    return -1;
  }
  // The swap hands the head's buffer to the caller without copying. NextFromSource then resizes
  // that slot, which now holds out's old contents, for the run's next record.
  out.swap(cur_.Heads[best]);
  NextFromSource(best);
  if (cur_.Error) return -1;
  return static_cast<int>(out.size());
}

// Decodes the layout written by WStrToSort. The count is capped by the bytes actually present, so
// a 5-byte record that claims 10 units yields (5 - 2) / 2 = 1 unit.
int TNmbSorter::WStrFromSort(std::u16string& out) {
  std::vector<uint8_t> b;
  if (FromSort(b) < 0) return -1;
  if (b.size() < 2) {
    cur_.Error = true;
    return -1;
  }
  size_t n = std::min<size_t>(LoadLE<uint16_t>(b), (b.size() - 2) / 2);
  out.resize(n);
  std::memcpy(out.data(), b.data() + 2, 2 * n);
  return static_cast<int>(n);
}

}  // namespace nmb
