// The in-memory helpers of the index layer: the sorter (nesting, spilling to
// the private directory and cleaning up), the bookmark list and the bit array.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "NmbBitArray.h"
#include "NmbBookmarkList.h"
#include "NmbEndian.h"
#include "NmbSorter.h"
#include "kxFileSystem.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

// Views the string's characters as bytes in place, so the span is only valid while that string
// lives.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Byte-wise lexicographic order, so a prefix sorts before any longer key that starts with it, e.g.
// "app" before "apple".
bool LessBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Reads elements until FromSort returns a negative value, and turns each one back into a string.
std::vector<std::string> Drain(TNmbSorter& s) {
  std::vector<std::string> out;
  std::vector<uint8_t> b;
  while (s.FromSort(b) >= 0) out.emplace_back(b.begin(), b.end());
  return out;
}

// Uses a directory named after the process id and the test, so concurrent runs do not share one;
// removing it before creating it clears anything left by an earlier run.
class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nmb_sort_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs_ = std::make_unique<TkxOSFileSystem>(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts only the entries directly inside the directory, which is where the spill files are
  // expected to be.
  size_t FilesInDir() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

  fs::path dir_;
  std::unique_ptr<TkxOSFileSystem> fs_;
};

TEST(Sorter, SortsAndSignalsTheEnd) {
  TNmbSorter s;
  for (const char* w : {"pear", "apple", "fig", "apple", "banana"}) s.ToSort(Bytes(w));
  s.SortStart(LessBytes);
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"apple", "apple", "banana", "fig", "pear"}));
  // Once drained, the sorter reports the end through SortError as well, and any further FromSort
  // keeps returning -1.
  EXPECT_TRUE(s.SortError());
  std::vector<uint8_t> b;
  EXPECT_EQ(s.FromSort(b), -1);
}

TEST(Sorter, EqualElementsAreAllKept) {
  // Elements compare by their first byte only; the second tells them apart.
  // None is lost or duplicated.
  TNmbSorter s;
  std::vector<std::string> in;
  // The first byte cycles over 'a'..'c' and the second over 50 digits-and-signs, so the pattern
  // repeats every 150: i = 0 and i = 150 both give "a0". These real duplicates must both come out.
  for (int i = 0; i < 200; ++i) in.push_back(std::string(1, char('a' + i % 3)) + char('0' + i % 50));
  for (auto& e : in) s.ToSort(Bytes(e));
  s.SortStart([](auto a, auto b) { return a[0] < b[0]; });
  std::vector<std::string> got = Drain(s);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a[0] < b[0]; }));
  // Sorting both sides as whole strings compares them as multisets, whatever order the sorter gave
  // elements that share a first byte.
  std::sort(got.begin(), got.end());
  std::sort(in.begin(), in.end());
  EXPECT_EQ(got, in);
}

TEST(Sorter, WideStringsRoundTrip) {
  TNmbSorter s;
  for (std::u16string w : {u"zeta", u"", u"\u00e4lpha", u"beta"}) s.WStrToSort(w);
  s.SortStart([](auto a, auto b) {
    // Skips the first two bytes of each stored element and reads the rest as UTF-16 units. For
    // example, "beta" is stored in 10 bytes and gives (10 - 2) / 2 = 4 units.
    std::u16string x((a.size() - 2) / 2, 0), y((b.size() - 2) / 2, 0);
    std::memcpy(x.data(), a.data() + 2, x.size() * 2);
    std::memcpy(y.data(), b.data() + 2, y.size() * 2);
    return x < y;
  });
  std::u16string w;
  std::vector<std::u16string> got;
  while (s.WStrFromSort(w) >= 0) got.push_back(w);
  // This is code-unit order: U+00E4 is above 'z', so the umlaut word sorts last, and the empty
  // string sorts first.
  EXPECT_EQ(got, (std::vector<std::u16string>{u"", u"beta", u"zeta", u"\u00e4lpha"}));
}

TEST(Sorter, NestedSortLeavesTheOuterOneIntact) {
  TNmbSorter s;
  s.ToSort(Bytes("c"));
  s.ToSort(Bytes("a"));
  // Starts a nested sort. The new level begins empty, while "c" and "a" stay with the outer one.
  s.InitSort();
  EXPECT_EQ(s.Count(), 0u);
  s.ToSort(Bytes("y"));
  s.ToSort(Bytes("x"));
  s.SortStart(LessBytes);
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"x", "y"}));
  // Ending the nested sort returns to depth 0, and the outer sort goes on accepting elements ("b")
  // and sorts all three together.
  s.ExitSort();
  EXPECT_EQ(s.NestingDepth(), 0);
  s.ToSort(Bytes("b"));
  s.SortStart(LessBytes);
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PrivateDir, SpillsRunsAndMergesThemAndRemovesTheFiles) {
  std::mt19937 rng(7);
  std::vector<std::string> in;
  for (int i = 0; i < 5000; ++i) in.push_back(std::to_string(rng() % 100000));
  {
    // With a limit of 4096 given along with a file system, 5000 keys of up to five digits cannot
    // stay in memory and are spilled as runs.
    TNmbSorter s(fs_.get(), 4096);
    // The order is set before any element is added, so it is in place when runs spill; SortStart
    // then takes no comparator.
    s.SetOrder(LessBytes);
    for (auto& e : in) s.ToSort(Bytes(e));
    EXPECT_GT(s.SpillCount(), 5u);
    // There is one file in the private directory per spilled run.
    EXPECT_EQ(FilesInDir(), s.SpillCount());
    s.SortStart();
    std::vector<std::string> want = in;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Drain(s), want);
    s.ClearSort();
    EXPECT_EQ(FilesInDir(), 0u);
    // Spill again and leave it to the destructor.
    s.SetOrder(LessBytes);
    for (auto& e : in) s.ToSort(Bytes(e));
    // These spill files are left for the destructor, which must remove them when the block ends.
    EXPECT_GT(FilesInDir(), 0u);
  }
  EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(PrivateDir, SpillFilesAreRemovedWhenTheOrderThrows) {
  int calls = 0;
  auto throwing = [&](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Fails after 3000 comparisons, i.e. during spilling or merging, so the exception unwinds a
    // sorter that still has runs on disk.
    if (++calls > 3000) throw std::runtime_error("comparison failed");
    return LessBytes(a, b);
  };
  EXPECT_THROW(
      {
        TNmbSorter s(fs_.get(), 2048);
        s.SetOrder(throwing);
        for (int i = 0; i < 3000; ++i) s.ToSort(Bytes(std::to_string(i * 7919 % 3001)));
        s.SortStart();
        Drain(s);
      },
      std::runtime_error);
  EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(PrivateDir, NestedSortSpillsDoNotMix) {
  // The keys "o1000" to "o1399" with a limit of 1024 make the outer level spill before the nested
  // sort begins.
  TNmbSorter s(fs_.get(), 1024);
  s.SetOrder(LessBytes);
  for (int i = 0; i < 400; ++i) s.ToSort(Bytes("o" + std::to_string(1000 + i)));
  size_t outer = s.SpillCount();
  EXPECT_GT(outer, 0u);
  s.InitSort();
  s.SetOrder(LessBytes);
  // The inner keys arrive descending from "i1999" to "i1600", so a correct inner merge yields
  // "i1600" first.
  for (int i = 0; i < 400; ++i) s.ToSort(Bytes("i" + std::to_string(1999 - i)));
  s.SortStart();
  auto inner = Drain(s);
  ASSERT_EQ(inner.size(), 400u);
  EXPECT_EQ(inner.front(), "i1600");
  s.ExitSort();
  // After ExitSort only the outer level's runs remain on disk: the inner level's files are gone
  // and none were shared.
  EXPECT_EQ(FilesInDir(), outer);
  s.SortStart();
  auto got = Drain(s);
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.front(), "o1000");
  EXPECT_EQ(got.back(), "o1399");
}

// ---- Bookmark list ----

struct BookmarkCase {
  const char* name;
  std::function<void(TNmbBookmarkList&)> act;
  // Expected contents read through operator[], where a deleted slot reads 0. first and last are
  // the expected FindFirst and FindLast, or -1 when no live entry remains.
  std::vector<int32_t> entries;  // with holes as 0
  int first, last;
};

TEST(BookmarkList, Operations) {
  auto fill = [](TNmbBookmarkList& l, std::initializer_list<int32_t> v) {
    for (int32_t r : v) l.Add(r);
  };
  std::vector<BookmarkCase> cases = {
      {"add",
       [&](auto& l) {
         fill(l, {5, 3, 9});
       },
       {5, 3, 9},
       0,
       2},
      {"delete middle leaves a hole",
       [&](auto& l) {
         fill(l, {5, 3, 9});
         l.Delete(1);
       },
       {5, 0, 9},
       0,
       2},
      {"delete last trims trailing holes",
       [&](auto& l) {
         fill(l, {5, 3, 9});
         l.Delete(1);
         // Deleting the last index also trims the hole before it, so Count falls from 3 to 1.
         l.Delete(2);
       },
       {5},
       0,
       0},
      {"delete first: FindFirst skips the hole",
       [&](auto& l) {
         fill(l, {5, 3, 9});
         l.Delete(0);
       },
       {0, 3, 9},
       1,
       2},
      {"compress",
       [&](auto& l) {
         fill(l, {5, 3, 9, 4});
         l.Delete(0);
         l.Delete(2);
         // Compress removes the holes and keeps the survivors in order: {5, 3, 9, 4} minus indexes
         // 0 and 2 gives {3, 4}.
         l.Compress();
       },
       {3, 4},
       0,
       1},
      {"flip removes a present record",
       [&](auto& l) {
         fill(l, {5, 3, 9});
         // Flip takes a record value, not an index; a value already present leaves a hole at its
         // position.
         l.Flip(3);
       },
       {5, 0, 9},
       0,
       2},
      {"flip adds a missing record",
       [&](auto& l) {
         fill(l, {5, 3});
         l.Flip(8);
       },
       {5, 3, 8},
       0,
       2},
      {"sort drops holes",
       [&](auto& l) {
         fill(l, {9, 2, 7, 2, 1, 8});
         l.Delete(2);
         // Delete(2) removes the value 7. Sort drops the hole and keeps both copies of 2.
         l.Sort();
       },
       {1, 2, 2, 8, 9},
       0,
       4},
      {"all deleted",
       [&](auto& l) {
         fill(l, {5});
         l.Delete(0);
       },
       {},
       -1,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNmbBookmarkList l;
    c.act(l);
    std::vector<int32_t> got;
    // Count includes holes, so deleted slots appear here as 0.
    for (int i = 0; i < l.Count(); ++i) got.push_back(l[i]);
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(l.FindFirst(), c.first);
    EXPECT_EQ(l.FindLast(), c.last);
  }
}

TEST(BookmarkList, NavigationAndSequenceSkipHoles) {
  TNmbBookmarkList l;
  for (int32_t r : {10, 20, 30, 40, 50}) l.Add(r);
  l.Delete(1);
  l.Delete(3);
  // With holes at indexes 1 and 3, stepping goes 0, 2, 4 and then -1.
  EXPECT_EQ(l.FindNext(0), 2);
  EXPECT_EQ(l.FindNext(2), 4);
  EXPECT_EQ(l.FindNext(4), -1);
  EXPECT_EQ(l.FindPrev(4), 2);
  EXPECT_EQ(l.FindPrev(0), -1);
  // FindSequence gives the 1-based position of an index among live entries: index 4 is the third
  // live one. A hole gives -1.
  EXPECT_EQ(l.FindSequence(4), 3);
  EXPECT_EQ(l.FindSequence(1), -1);
  EXPECT_EQ(l.Find(30), 2);
  EXPECT_EQ(l.Find(20), -1);
  // A hole reads as 0 but is not found as the value 0.
  EXPECT_EQ(l.Find(0), -1);
}

TEST(BookmarkList, CapacityStartsAt1024AndDoubles) {
  TNmbBookmarkList l;
  l.Add(1);
  EXPECT_EQ(l.Capacity(), 1024u);
  // The 1025th element exceeds the first 1024 slots and doubles the capacity.
  for (int i = 2; i <= 1025; ++i) l.Add(i);
  EXPECT_EQ(l.Capacity(), 2048u);
}

TEST(BookmarkList, SortLargeRandomAndSortedInputs) {
  for (int pattern = 0; pattern < 3; ++pattern) {
    TNmbBookmarkList l;
    std::vector<int32_t> want;
    std::mt19937 rng(pattern);
    for (int i = 0; i < 20000; ++i) {
      // The three patterns are random values with many duplicates (1..5000), ascending, and
      // descending. All values stay at 1 or above.
      int32_t r = pattern == 0 ? int32_t(rng() % 5000 + 1) : pattern == 1 ? i + 1 : 20000 - i;
      l.Add(r);
      want.push_back(r);
    }
    l.Sort();
    std::sort(want.begin(), want.end());
    std::vector<int32_t> got;
    for (int i = 0; i < l.Count(); ++i) got.push_back(l[i]);
    EXPECT_EQ(got, want) << "pattern " << pattern;
  }
}

TEST(BookmarkList, BitArrayConversions) {
  TNmbBitArray bits(100);
  // Record r maps to bit r - 1, so record 100 sets bit 99, the last of the 100.
  for (int r : {3, 7, 64, 65, 100}) bits.SetBit(r - 1);
  TNmbBookmarkList l;
  l.CopyFromBitArray(bits);
  std::vector<int32_t> got;
  for (int i = 0; i < l.Count(); ++i) got.push_back(l[i]);
  EXPECT_EQ(got, (std::vector<int32_t>{3, 7, 64, 65, 100}));

  TNmbBookmarkList m;
  for (int32_t r : {100, 5, 7, 200, 3}) m.Add(r);
  // Keeps entries whose bit is set, in list order. 5 has no bit set, and 200 lies beyond the
  // array's 100 bits.
  m.IntersectWithBitArray(bits);
  got.clear();
  for (int i = 0; i < m.Count(); ++i) got.push_back(m[i]);
  EXPECT_EQ(got, (std::vector<int32_t>{100, 7, 3}));

  TNmbBitArray back;
  m.CopyToBitArray(back);
  // The rebuilt array is sized by the largest record in the list, 100.
  EXPECT_EQ(back.Size(), 100);
  EXPECT_EQ(back.nBits(), 3);
  EXPECT_TRUE(back.TestBit(99) && back.TestBit(6) && back.TestBit(2));
}

// ---- Bit array ----

TEST(BitArray, SingleBitsAndBounds) {
  TNmbBitArray b(130);
  b.SetBit(0);
  b.SetBit(63);
  b.SetBit(64);
  b.SetBit(129);
  // Indexes outside 0..129 are ignored, so only 0, 63, 64 and 129 count.
  b.SetBit(130);  // outside: ignored
  b.SetBit(-1);
  EXPECT_EQ(b.nBits(), 4);
  EXPECT_FALSE(b.TestBit(130));
  b.ResetBit(63);
  EXPECT_FALSE(b.TestBit(63));
  EXPECT_TRUE(b.TestBit(64));
  b.Fill();
  EXPECT_EQ(b.nBits(), 130);
  // Inversion works only within the array's size: 130 set bits become 0, not some larger count.
  b.InvertBits();
  EXPECT_EQ(b.nBits(), 0);
  b.InvertBits();
  EXPECT_EQ(b.nBits(), 130);
  b.Clear();
  EXPECT_EQ(b.nBits(), 0);
  b.SetBit(5);
  // Shrinking to 3 drops bit 5, so growing back to 10 adds only clear bits.
  b.SetSize(3);
  b.SetSize(10);
  EXPECT_EQ(b.nBits(), 0) << "bits cut off by shrinking do not come back";
}

TEST(BitArray, SetOperationsTable) {
  // a = {1, 2, 70}, b = {2, 3} with b shorter (size 10) than a (size 100).
  struct Case {
    const char* name;
    void (TNmbBitArray::*op)(const TNmbBitArray&);
    std::vector<int> want;  // set bits, or -1 followed by the count for large results
  };
  std::vector<Case> cases = {
      {"and", &TNmbBitArray::And, {2}},
      {"or", &TNmbBitArray::Or, {1, 2, 3, 70}},
      {"and not", &TNmbBitArray::AndNot, {1, 70}},
      {"or not", &TNmbBitArray::OrNot, {-1, 99}},  // everything but bit 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNmbBitArray a(100), b(10);
    for (int i : {1, 2, 70}) a.SetBit(i);
    for (int i : {2, 3}) b.SetBit(i);
    (a.*c.op)(b);
    // A leading -1 switches from listing the bits to checking the count and two sample bits.
    if (!c.want.empty() && c.want[0] == -1) {
      EXPECT_EQ(a.nBits(), c.want[1]);
      EXPECT_FALSE(a.TestBit(3));
      EXPECT_TRUE(a.TestBit(99));
      continue;
    }
    std::vector<int> got;
    for (int i = 0; i < a.Size(); ++i)
      if (a.TestBit(i)) got.push_back(i);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
