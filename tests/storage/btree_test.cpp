#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NmbBPlusTree.h"
#include "NmbBTree.h"
#include "NmbBTreeFormat.h"
#include "NmbEndian.h"
#include "NmbPageMan.h"
#include "NmbTreeBase.h"
#include "kxMemFileSystem.h"

using namespace nmb;
using namespace nmb::btr;

namespace {

using Bytes = std::vector<uint8_t>;
std::span<const uint8_t> Sp(const Bytes& b) { return {b.data(), b.size()}; }

// An index item as index files build them: a 4-byte record reference, then
// the key (a signed 32-bit value), padded with zeros to the item size. Items
// order by key, then by record reference.
Bytes MakeItem(int32_t key, int32_t ref, int size = 8) {
  Bytes b(size_t(size), 0);
  StoreLE<int32_t>(std::span(b.data(), 4), ref);
  StoreLE<int32_t>(std::span(b.data() + 4, 4), key);
  return b;
}
int32_t KeyOf(const Bytes& b) { return LoadLE<int32_t>(std::span(b.data() + 4, 4)); }
int32_t RefOf(const Bytes& b) { return LoadLE<int32_t>(std::span(b.data(), 4)); }

uint8_t g_lastOptions = 0;
bool ItemLess(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, void*) {
  g_lastOptions = options;
  int32_t ka = LoadLE<int32_t>(a.subspan(4, 4)), kb = LoadLE<int32_t>(b.subspan(4, 4));
  if (ka != kb) return ka < kb;
  return LoadLE<int32_t>(a.first(4)) < LoadLE<int32_t>(b.first(4));
}

using Pair = std::pair<int32_t, int32_t>;  // key, ref
Pair P(const Bytes& b) { return {KeyOf(b), RefOf(b)}; }

// One B-tree page as the format describes it, read from the storage directly.
struct RawPage {
  int32_t Leftmost = 0;
  int Count = 0;
  std::vector<int32_t> Children;  // per item
  std::vector<Bytes> Items;
};

class BTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { pm_.RegisterClient(1, 8192); }
  void TearDown() override {
    tree_.reset();
    if (storage_) storage_->Close();
    storage_.reset();
    pm_.UnregisterClient(1, 8192);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }

  void OpenStorage(bool create) {
    storage_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
    storage_->SetFileName("/t.ind");
    storage_->SetPageSize(4096);
    if (create)
      storage_->NewStorage();
    else
      storage_->Open(false, false);
  }
  void MakeTree(int pageSize, int itemSize = 8) {
    OpenStorage(true);
    item_size_ = itemSize;
    tree_ = std::make_unique<TNmbBTree>(*storage_, 6, itemSize, ItemLess);
    tree_->New(pageSize, nullptr);
  }
  // Flushes, closes and opens the file again; the tree learns its sizes from
  // the header (the constructor's item size is deliberately wrong).
  void Reopen() {
    tree_->Flush();
    tree_.reset();
    storage_->Close();
    OpenStorage(false);
    tree_ = std::make_unique<TNmbBTree>(*storage_, 6, 1, ItemLess);
    tree_->Open(nullptr);
  }
  // Closes the tree and the storage, so that raw edits go to the file.
  void CloseAll() {
    tree_->Flush();
    tree_.reset();
    storage_->Close();
  }
  void OpenTree() {
    OpenStorage(false);
    tree_ = std::make_unique<TNmbBTree>(*storage_, 6, item_size_, ItemLess);
    tree_->Open(nullptr);
  }

  bool Insert(int32_t key, int32_t ref) { return tree_->Insert(Sp(MakeItem(key, ref, item_size_))); }
  bool Delete(int32_t key, int32_t ref) { return tree_->Delete(Sp(MakeItem(key, ref, item_size_))); }

  RawPage Raw(int32_t page) {
    auto site = storage_->ReadPage(page);
    const uint8_t* m = site->Memory();
    RawPage r;
    r.Leftmost = LoadLE<int32_t>(std::span(m, 4));
    r.Count = LoadLE<uint16_t>(std::span(m + 4, 2));
    const int t = item_size_ + 4;
    for (int i = 0; i < r.Count && 6 + (i + 1) * t <= site->GetPageSize(); ++i) {
      const uint8_t* e = m + 6 + i * t;
      r.Children.push_back(LoadLE<int32_t>(std::span(e, 4)));
      r.Items.emplace_back(e + 4, e + t);
    }
    return r;
  }
  // Writes raw bytes into a storage page of the open storage.
  void Patch(int64_t page, int offset, const Bytes& bytes) {
    auto site = storage_->ReadPage(page);
    site->CopyFrom(bytes.data(), static_cast<int>(bytes.size()), offset);
    site.reset();
    storage_->Flush();
  }
  static Bytes I32(int32_t v) {
    Bytes b(4);
    StoreLE<int32_t>(std::span(b.data(), 4), v);
    return b;
  }
  static Bytes I16(int16_t v) {
    Bytes b(2);
    StoreLE<int16_t>(std::span(b.data(), 2), v);
    return b;
  }

  std::vector<Pair> All() {
    std::vector<Pair> r;
    Bytes cur;
    if (tree_->FindFirst(cur) != 0) return r;
    do r.push_back(P(cur));
    while (tree_->FindNext(Sp(Bytes(cur)), cur) == 0);
    return r;
  }

  int64_t FreeListLength() {
    int64_t n = 0;
    for (int32_t p = tree_->FreeListHead(); p != 0 && n <= tree_->TreePageCount(); ++n)
      p = -LoadLE<int32_t>(std::span(storage_->ReadPage(p)->Memory(), 4));
    return n;
  }

  // Walks the tree from the raw pages and checks every invariant of a
  // well-formed tree: counts within n .. 2n (the root 0 .. 2n), all leaves at
  // one depth, items strictly ascending inside their bounds, and every page
  // either in the tree or on the free list, once.
  void CheckStructure() {
    const int n = tree_->Order(), h = tree_->Height();
    std::vector<int> seen(size_t(tree_->TreePageCount()) + 1, 0);
    int64_t items = 0;
    std::function<void(int32_t, int, const Bytes*, const Bytes*)> walk = [&](int32_t page, int depth, const Bytes* lo,
                                                                             const Bytes* hi) {
      ASSERT_GE(page, 1);
      ASSERT_LE(page, tree_->TreePageCount());
      ASSERT_EQ(seen[size_t(page)]++, 0) << "page " << page << " reached twice";
      RawPage r = Raw(page);
      ASSERT_LE(r.Count, 2 * n);
      if (depth > 0) {
        ASSERT_GE(r.Count, n) << "page " << page;
      }
      const bool leaf = depth == h - 1;
      items += r.Count;
      for (int i = 0; i < r.Count; ++i) {
        const Bytes* left = i == 0 ? lo : &r.Items[size_t(i - 1)];
        if (left) {
          ASSERT_TRUE(ItemLess(Sp(*left), Sp(r.Items[size_t(i)]), 0, nullptr));
        }
        if (hi) {
          ASSERT_TRUE(ItemLess(Sp(r.Items[size_t(i)]), Sp(*hi), 0, nullptr));
        }
      }
      if (leaf) {
        EXPECT_EQ(r.Leftmost, 0);
        for (int32_t c : r.Children) EXPECT_EQ(c, 0);
        return;
      }
      ASSERT_GT(r.Count, 0);
      walk(r.Leftmost, depth + 1, lo, &r.Items[0]);
      for (int i = 0; i < r.Count; ++i)
        walk(r.Children[size_t(i)], depth + 1, &r.Items[size_t(i)], i + 1 < r.Count ? &r.Items[size_t(i + 1)] : hi);
    };
    if (h > 0) walk(kRootPage, 0, nullptr, nullptr);
    EXPECT_EQ(items, tree_->ItemCount());
    for (int32_t p = tree_->FreeListHead(); p != 0;) {
      ASSERT_GE(p, 1);
      ASSERT_LE(p, tree_->TreePageCount());
      ASSERT_EQ(seen[size_t(p)]++, 0) << "free page " << p << " also used";
      p = -LoadLE<int32_t>(std::span(storage_->ReadPage(p)->Memory(), 4));
    }
    for (int32_t p = 1; p <= tree_->TreePageCount(); ++p) EXPECT_EQ(seen[size_t(p)], 1) << "page " << p << " lost";
  }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
  std::unique_ptr<TNmbClientStorage> storage_;
  std::unique_ptr<TNmbBTree> tree_;
  int item_size_ = 8;
};

}  // namespace

TEST_F(BTreeTest, NewTreeIsEmptyAndHeaderMatchesTheLayout) {
  MakeTree(4096, 12);
  Bytes out;
  EXPECT_EQ(tree_->Height(), 0);
  EXPECT_EQ(tree_->FindFirst(out), 1);
  EXPECT_EQ(tree_->FindLast(out), 1);
  EXPECT_EQ(tree_->Find(Sp(MakeItem(1, 1, 12)), out), 1);
  EXPECT_EQ(tree_->FindNext(Sp(MakeItem(1, 1, 12)), out), -1);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(MakeItem(1, 1, 12))), 1);
  EXPECT_EQ(tree_->HeaderSize(), 24);
  EXPECT_EQ(tree_->Order(), ((4096 - 6) / 16) / 2);

  ASSERT_TRUE(Insert(7, 1));
  EXPECT_EQ(tree_->Height(), 1);
  EXPECT_EQ(tree_->TreePageCount(), 1);
  EXPECT_EQ(tree_->PageCount(), 2);
  Reopen();
  EXPECT_EQ(tree_->ItemSize(), 12);
  auto h = storage_->ReadPage(0);
  auto f32 = [&](int off) { return LoadLE<int32_t>(std::span(h->Memory() + 6 + off, 4)); };
  auto f16 = [&](int off) { return LoadLE<int16_t>(std::span(h->Memory() + 6 + off, 2)); };
  EXPECT_EQ(f32(0), 4096);
  EXPECT_EQ(f16(4), 12);
  EXPECT_EQ(f16(6), 16);
  EXPECT_EQ(f16(8), 1);
  EXPECT_EQ(f32(10), 1);
  EXPECT_EQ(f16(14), 127);
  EXPECT_EQ(f16(16), 254);
  EXPECT_EQ(f32(18), 0);
  EXPECT_EQ(f32(24), 1);  // the index's item count follows the header
  h.reset();
  RawPage root = Raw(1);
  EXPECT_EQ(root.Leftmost, 0);
  ASSERT_EQ(root.Count, 1);
  EXPECT_EQ(root.Children[0], 0);
  EXPECT_EQ(P(root.Items[0]), Pair(7, 1));
}

// 2n + 1 items into an empty tree of order n: the middle item goes up into
// page 1, n items stay on each side, whatever position the last one takes.
TEST_F(BTreeTest, FirstSplitKeepsRootInPageOneWithTwoLeavesOfN) {
  struct Case {
    int pageSize, itemSize, lastPos;  // lastPos: where the (2n+1)th item lands among the others
  };
  for (Case c : {Case{256, 8, 0}, Case{256, 8, 9}, Case{256, 8, 10}, Case{256, 8, 11}, Case{256, 8, 20},
                 Case{256, 36, 3}, Case{4096, 100, 0}, Case{4096, 100, 19}}) {
    SCOPED_TRACE(::testing::Message() << c.pageSize << "/" << c.itemSize << " pos " << c.lastPos);
    MakeTree(c.pageSize, c.itemSize);
    const int n = tree_->Order();
    ASSERT_EQ(n, ((c.pageSize - 6) / (c.itemSize + 4)) / 2);
    // Keys 0, 10, 20, ... leave room for the last one between any two.
    for (int i = 0; i < 2 * n; ++i) ASSERT_TRUE(Insert(i * 10, 1));
    EXPECT_EQ(tree_->Height(), 1);
    ASSERT_TRUE(Insert(c.lastPos * 10 - 5, 1));
    std::vector<int32_t> keys;
    for (int i = 0; i < 2 * n; ++i) keys.push_back(i * 10);
    keys.insert(keys.begin() + c.lastPos, c.lastPos * 10 - 5);

    EXPECT_EQ(tree_->Height(), 2);
    EXPECT_EQ(tree_->TreePageCount(), 3);
    tree_->Flush();
    RawPage root = Raw(1);
    ASSERT_EQ(root.Count, 1);
    EXPECT_EQ(KeyOf(root.Items[0]), keys[size_t(n)]);
    RawPage left = Raw(root.Leftmost), right = Raw(root.Children[0]);
    ASSERT_EQ(left.Count, n);
    ASSERT_EQ(right.Count, n);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(KeyOf(left.Items[size_t(i)]), keys[size_t(i)]);
      EXPECT_EQ(KeyOf(right.Items[size_t(i)]), keys[size_t(n + 1 + i)]);
    }
    CheckStructure();
    tree_.reset();
    storage_->Close();
    storage_.reset();
    mem_.DeleteFile("/t.ind");
  }
}

TEST_F(BTreeTest, EqualKeysOrderByRecordReferenceAndExactDuplicatesAreRefused) {
  MakeTree(256);
  for (int32_t ref : {3, 1, 2}) ASSERT_TRUE(Insert(5, ref));
  ASSERT_TRUE(Insert(4, 9));
  ASSERT_TRUE(Insert(6, 0));
  EXPECT_FALSE(Insert(5, 2));
  EXPECT_EQ(tree_->ItemCount(), 5);
  EXPECT_EQ(All(), (std::vector<Pair>{{4, 9}, {5, 1}, {5, 2}, {5, 3}, {6, 0}}));
  // A search item with reference 0 finds the first of the equal keys.
  Bytes out;
  ASSERT_EQ(tree_->Find(Sp(MakeItem(5, 0)), out, 0x40), 0);
  EXPECT_EQ(P(out), Pair(5, 1));
  EXPECT_EQ(g_lastOptions, 0x40);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(MakeItem(5, 2))), 3);
  ASSERT_EQ(tree_->FindPrev(Sp(MakeItem(5, 1)), out), 0);
  EXPECT_EQ(P(out), Pair(4, 9));
  EXPECT_EQ(tree_->FindPrev(Sp(MakeItem(4, 9)), out), 1);
  EXPECT_EQ(tree_->FindNext(Sp(MakeItem(6, 0)), out), 1);
  EXPECT_EQ(tree_->FindNext(Sp(MakeItem(5, 7)), out), -1);
  EXPECT_FALSE(Delete(5, 7));
  EXPECT_TRUE(Delete(5, 2));
  EXPECT_EQ(All(), (std::vector<Pair>{{4, 9}, {5, 1}, {5, 3}, {6, 0}}));
}

TEST_F(BTreeTest, DeletingEverythingLeavesAnEmptyRootAndFreedPagesAreReused) {
  MakeTree(256, 36);  // order 3: a deep tree from few items
  std::vector<int32_t> keys(300);
  for (int i = 0; i < 300; ++i) keys[size_t(i)] = i;
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  const std::vector<int32_t> order = keys;
  for (int32_t k : keys) ASSERT_TRUE(Insert(k, 1));
  EXPECT_GE(tree_->Height(), 4);
  const int32_t pages = tree_->TreePageCount();
  CheckStructure();
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(Delete(keys[i], 1));
    if (i % 37 == 0) CheckStructure();
  }
  EXPECT_EQ(tree_->Height(), 1);
  EXPECT_EQ(tree_->ItemCount(), 0);
  EXPECT_EQ(Raw(1).Count, 0);
  EXPECT_EQ(tree_->TreePageCount(), pages);
  EXPECT_EQ(FreeListLength(), pages - 1);
  Bytes out;
  EXPECT_EQ(tree_->FindFirst(out), 1);
  EXPECT_EQ(tree_->Find(Sp(MakeItem(0, 0, 36)), out), 1);
  CheckStructure();

  // The same insertions again build the same shape, on the freed pages only.
  Reopen();
  for (int32_t k : order) ASSERT_TRUE(Insert(k, 2));
  EXPECT_EQ(tree_->TreePageCount(), pages) << "freed pages were not reused";
  EXPECT_EQ(tree_->FreeListHead(), 0);
  CheckStructure();
  int64_t count = 0, wrong = 0;
  tree_->Check(count, wrong);
  EXPECT_EQ(count, 300);
  EXPECT_EQ(wrong, 0);

  tree_->Clear();
  EXPECT_EQ(tree_->Height(), 0);
  EXPECT_EQ(tree_->ItemCount(), 0);
  EXPECT_EQ(tree_->PageCount(), 1);
  EXPECT_EQ(storage_->GetSize(), 8192);  // one tile holds page 0
  ASSERT_TRUE(Insert(1, 1));
  EXPECT_EQ(tree_->TreePageCount(), 1);
}

// Beyond 1000 pages the position is estimated from the root; an emptied root
// must not divide by zero and the estimate stays within 1 .. count + 1.
TEST_F(BTreeTest, SequenceNumberEstimateOfLargeTrees) {
  MakeTree(256, 36);
  const int total = 5000;
  for (int i = 0; i < total; ++i) ASSERT_TRUE(Insert(i, 1));
  ASSERT_GT(tree_->TreePageCount(), kExactSequencePages);
  int64_t prev = 0;
  for (int k = -1; k <= total; k += 250) {
    int64_t s = tree_->CalcItemSequenceNo(Sp(MakeItem(k, 0, 36)));
    EXPECT_GE(s, 1);
    EXPECT_LE(s, total + 1);
    EXPECT_GE(s, prev);
    prev = s;
  }
  for (int i = 0; i < total; ++i) ASSERT_TRUE(Delete(i, 1));
  EXPECT_EQ(tree_->Height(), 1);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(MakeItem(3, 0, 36))), 1);
}

TEST_F(BTreeTest, BadArgumentsRaiseCode49AndChangeNothing) {
  OpenStorage(true);
  struct Case {
    int pageSize, itemSize;
  };
  for (Case c : {Case{128, 8}, Case{300, 8}, Case{256, 200}, Case{32 * 1024 * 1024, 8}, Case{16 * 1024 * 1024, 1}}) {
    TNmbBTree t(*storage_, 6, c.itemSize, ItemLess);
    try {
      t.New(c.pageSize, nullptr);
      ADD_FAILURE() << c.pageSize << "/" << c.itemSize << " accepted";
    } catch (const ENmbEngine& e) {
      EXPECT_EQ(e.Code(), 49);
    }
    EXPECT_FALSE(t.IsOpen());
  }
  tree_ = std::make_unique<TNmbBTree>(*storage_, 6, 8, ItemLess);
  tree_->New(256, nullptr);
  ASSERT_TRUE(Insert(1, 1));
  try {
    tree_->Insert(Sp(MakeItem(2, 2, 9)));
    ADD_FAILURE() << "an item of the wrong size was accepted";
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 49);
  }
  EXPECT_EQ(tree_->ItemCount(), 1);
}

// ---------------------------------------------------------------------------
// Damaged files: every case raises the engine's read error, never crashes or
// hangs, and the tree stays refusing until it is opened again.

namespace {
struct DamageCase {
  const char* name;
  // Applies the damage to the closed tree's file through the fixture.
  std::function<void(BTreeTest*, const RawPage& root)> apply;
  bool failsOnOpen;
};
}  // namespace

class BTreeDamageTest : public BTreeTest {
 public:
  void Build() {
    MakeTree(256, 8);  // order 10
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(Insert(i, 1));
    for (int i = 0; i < 2000; i += 3) ASSERT_TRUE(Delete(i, 1));  // some free pages
    ASSERT_GE(tree_->Height(), 3);
    tree_->Flush();
  }
  using BTreeTest::I16;
  using BTreeTest::I32;
  using BTreeTest::Patch;
  using BTreeTest::Raw;
  TNmbBTree& Tree() { return *tree_; }
};

TEST_F(BTreeDamageTest, DamagedPagesRaiseTheReadErrorWithoutCrashing) {
  const int t = 12;
  std::vector<DamageCase> cases = {
      {"count above 2n in a leaf",
       [](BTreeTest* f, const RawPage& root) {
         auto* d = static_cast<BTreeDamageTest*>(f);
         int32_t leaf = d->Raw(root.Leftmost).Leftmost;
         d->Patch(leaf, 4, BTreeTest::I16(21));
       },
       false},
      {"count 0xFFFF in the root",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(1, 4, BTreeTest::I16(-1)); }, false},
      {"child beyond the page count",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(1, 0, BTreeTest::I32(5000)); },
       false},
      {"negative child",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(1, 6, BTreeTest::I32(-3)); }, false},
      {"child pointing back to the root",
       [](BTreeTest* f, const RawPage& root) {
         static_cast<BTreeDamageTest*>(f)->Patch(root.Leftmost, 0, BTreeTest::I32(1));
       },
       false},
      {"inner child pointing to its own page",
       [](BTreeTest* f, const RawPage& root) {
         static_cast<BTreeDamageTest*>(f)->Patch(root.Leftmost, 0, BTreeTest::I32(root.Leftmost));
       },
       false},
      {"every child of the root the same page",
       [t](BTreeTest* f, const RawPage& root) {
         auto* d = static_cast<BTreeDamageTest*>(f);
         for (int i = 0; i < root.Count; ++i) d->Patch(1, 6 + i * t, BTreeTest::I32(root.Leftmost));
       },
       false},
      {"leaf with a child",
       [](BTreeTest* f, const RawPage& root) {
         auto* d = static_cast<BTreeDamageTest*>(f);
         int32_t leaf = d->Raw(root.Leftmost).Leftmost;
         d->Patch(leaf, 0, BTreeTest::I32(2));
       },
       false},
      {"height 40",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(0, 6 + 8, BTreeTest::I16(40)); },
       true},
      {"height above the page count",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(0, 6 + 10, BTreeTest::I32(2)); },
       true},
      {"page count beyond the file",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(0, 6 + 10, BTreeTest::I32(100000)); },
       true},
      {"order not matching the page size",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(0, 6 + 14, BTreeTest::I16(11)); },
       true},
      {"free-list head out of range",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(0, 6 + 18, BTreeTest::I32(-4)); },
       true},
      {"negative item count",
       [](BTreeTest* f, const RawPage&) { static_cast<BTreeDamageTest*>(f)->Patch(0, 6 + 24, BTreeTest::I32(-1)); },
       true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    CloseAll();
    OpenStorage(false);
    storage_->SetPageSize(256);
    RawPage root = Raw(1);
    c.apply(this, root);
    storage_->Close();
    OpenStorage(false);
    tree_ = std::make_unique<TNmbBTree>(*storage_, 6, 8, ItemLess);
    if (c.failsOnOpen) {
      EXPECT_THROW(tree_->Open(nullptr), ENmbBTreeDamaged);
    } else {
      ASSERT_NO_THROW(tree_->Open(nullptr));
      bool continue_with_ops = false;
      // A full walk meets every page; single operations meet the damage on
      // their path or pass it by.
      int64_t count = 0, wrong = 0;
      try {
        tree_->Check(count, wrong);
        // Pages shared between parents read fine one by one; the walk then
        // meets items out of order.
        EXPECT_GT(wrong, 0) << "Check passed";
        tree_->Undo();
        continue_with_ops = true;
      } catch (const ENmbBTreeDamaged& e) {
        EXPECT_EQ(e.Code(), nmbErrReadFile);
        EXPECT_NE(std::string(e.what()).find("/t.ind"), std::string::npos) << e.what();
      }
      Bytes out;
      if (!continue_with_ops) {
        EXPECT_TRUE(tree_->IsDamaged());
        EXPECT_THROW(tree_->FindFirst(out), ENmbBTreeDamaged);
      }
      // Reopened, every operation either works or raises the read error.
      tree_->Undo();
      for (int i = 0; i < 2000; ++i) {
        try {
          if (i % 3 == 0)
            tree_->Insert(Sp(MakeItem(i, 1)));
          else if (i % 3 == 1)
            tree_->Delete(Sp(MakeItem(i, 1)));
          else
            tree_->Find(Sp(MakeItem(i, 1)), out);
          tree_->CalcItemSequenceNo(Sp(MakeItem(i, 1)));
        } catch (const ENmbBTreeDamaged&) {
          tree_->Undo();
        }
      }
    }
    tree_.reset();
    storage_->Close();
    storage_.reset();
    mem_.DeleteFile("/t.ind");
  }
}

TEST_F(BTreeDamageTest, CyclicFreeListIsFoundBeforeAPageIsTakenTwice) {
  Build();
  ASSERT_GE(FreeListLength(), 2);
  const int32_t a = tree_->FreeListHead();
  const int32_t b = -LoadLE<int32_t>(std::span(storage_->ReadPage(a)->Memory(), 4));
  CloseAll();
  OpenStorage(false);
  storage_->SetPageSize(256);
  Patch(b, 0, I32(-a));  // a -> b -> a
  storage_->Close();
  OpenTree();
  int64_t count = 0, wrong = 0;
  EXPECT_THROW(tree_->Check(count, wrong), ENmbBTreeDamaged);
  // Insertions needing new pages meet the cycle too, never looping.
  tree_->Undo();
  bool damaged = false;
  for (int i = 0; i < 2000 && !damaged; i += 3) {
    try {
      tree_->Insert(Sp(MakeItem(i, 1)));
    } catch (const ENmbBTreeDamaged&) {
      damaged = true;
    }
  }
  EXPECT_TRUE(damaged);
}

// ---------------------------------------------------------------------------
// Randomised comparison with std::set, through the common tree interface, for
// both trees.

namespace {

struct RandomRun {
  std::function<TNmbTreeBase&()> tree;  // the tree object changes on reopening
  bool refusesDuplicates;
  std::function<bool()> exactSequence;
  std::function<void()> reopen;  // flush and open again
  std::function<void()> structure;
};

void RunRandom(RandomRun& r, int ops, int keyRange, uint32_t seed) {
  std::set<Pair> model;
  std::mt19937 rng(seed);
  auto rnd = [&](int n) { return static_cast<int>(rng() % uint32_t(n)); };
  Bytes out;
  // A walk that goes on across the other operations: each step starts from
  // the item the walk stands on, which the operations in between may have
  // deleted or moved to another page, and must match the model exactly.
  std::optional<Pair> at;
  bool backwards = false;
  Bytes step;
  auto walk = [&](int op) {
    if (!at) {
      if (model.empty()) return;
      const Pair p{rnd(keyRange), rnd(4)};
      auto it = model.lower_bound(p);
      int rc = r.tree().Find(Sp(MakeItem(p.first, p.second)), step);
      ASSERT_EQ(rc, it == model.end() ? 1 : 0) << "walk start, op " << op;
      if (rc == 0) {
        ASSERT_EQ(P(step), *it) << "walk start, op " << op;
        at = *it;
      }
      return;
    }
    const Bytes from = MakeItem(at->first, at->second);
    if (rnd(4) == 0) {
      // A search for a nearby item, as a walk by record number does.
      const Pair p{at->first + rnd(3) - 1, rnd(4)};
      auto it = model.lower_bound(p);
      int rc = r.tree().Find(Sp(MakeItem(p.first, p.second)), step);
      ASSERT_EQ(rc, it == model.end() ? 1 : 0) << "walk find, op " << op;
      if (rc == 0) ASSERT_EQ(P(step), *it) << "walk find, op " << op;
      at = rc == 0 ? std::optional<Pair>(*it) : std::nullopt;
      return;
    }
    auto it = model.find(*at);
    int rc = backwards ? r.tree().FindPrev(Sp(from), step) : r.tree().FindNext(Sp(from), step);
    if (it == model.end()) {
      ASSERT_EQ(rc, -1) << "walk from a deleted item, op " << op;
      at.reset();
      return;
    }
    const bool edge = backwards ? it == model.begin() : std::next(it) == model.end();
    ASSERT_EQ(rc, edge ? 1 : 0) << "walk step, op " << op;
    if (edge) {
      at.reset();
      backwards = !backwards;
      return;
    }
    const Pair want = backwards ? *std::prev(it) : *std::next(it);
    ASSERT_EQ(P(step), want) << "walk step, op " << op;
    at = want;
  };
  for (int op = 0; op < ops; ++op) {
    const int kind = rnd(100);
    const Pair p{rnd(keyRange), rnd(4)};
    const Bytes item = MakeItem(p.first, p.second);
    if (kind < 45) {
      const bool present = model.count(p) > 0;
      if (present && !r.refusesDuplicates) continue;
      ASSERT_EQ(r.tree().Insert(Sp(item)), !present) << "op " << op;
      model.insert(p);
    } else if (kind < 85) {
      // Delete mostly existing items.
      Pair d = p;
      if (!model.empty() && rnd(4) != 0) {
        auto it = model.lower_bound(p);
        if (it == model.end()) it = model.begin();
        d = *it;
      }
      ASSERT_EQ(r.tree().Delete(Sp(MakeItem(d.first, d.second))), model.erase(d) == 1) << "op " << op;
    } else if (kind < 97) {
      // Range scan: Find, then FindNext up to 20 times.
      auto it = model.lower_bound(p);
      int rc = r.tree().Find(Sp(item), out);
      for (int i = 0; i < 20; ++i) {
        if (it == model.end()) {
          ASSERT_EQ(rc, 1) << "op " << op;
          break;
        }
        ASSERT_EQ(rc, 0) << "op " << op;
        ASSERT_EQ(P(out), *it) << "op " << op;
        ++it;
        rc = r.tree().FindNext(Sp(Bytes(out)), out);
      }
    } else if (kind < 99) {
      // Backwards from an existing item, or -1 for an absent one.
      auto it = model.find(p);
      int rc = r.tree().FindPrev(Sp(item), out);
      if (it == model.end()) {
        ASSERT_EQ(rc, -1);
      } else if (it == model.begin()) {
        ASSERT_EQ(rc, 1);
      } else {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(P(out), *std::prev(it));
      }
      if (r.exactSequence()) {
        ASSERT_EQ(r.tree().CalcItemSequenceNo(Sp(item)), 1 + std::distance(model.begin(), model.lower_bound(p)));
      }
    } else {
      r.reopen();
    }
    ASSERT_EQ(r.tree().ItemCount(), int64_t(model.size())) << "op " << op;
    if (rnd(3) == 0) walk(op);
  }
  if (!model.empty()) {
    ASSERT_EQ(r.tree().FindFirst(out), 0);
    EXPECT_EQ(P(out), *model.begin());
    ASSERT_EQ(r.tree().FindLast(out), 0);
    EXPECT_EQ(P(out), *model.rbegin());
  }
  r.structure();
  int64_t count = -1, wrong = -1;
  r.tree().Check(count, wrong);
  EXPECT_EQ(count, int64_t(model.size()));
  EXPECT_EQ(wrong, 0);
}

}  // namespace

// Loading sorted items writes the tree bottom-up. Whatever the count (one
// leaf, a last leaf that must share with its neighbour, several inner
// levels), the result is a well-formed tree that reads back after a reopen
// and keeps well-formed under further insertions and deletions.
TEST_F(BTreeTest, LoadingSortedItemsBuildsAWellFormedTree) {
  // 256-byte pages of 8-byte items: order 10, leaves of 20 items.
  for (int count : {0, 1, 20, 21, 22, 30, 41, 62, 441, 462, 5000}) {
    SCOPED_TRACE(count);
    MakeTree(256);
    int32_t k = 0;
    auto next = [&](Bytes& item) {
      if (k == count) return false;
      item = MakeItem(2 * k, k + 1);
      ++k;
      return true;
    };
    ASSERT_EQ(tree_->LoadSorted(next), count);
    EXPECT_EQ(tree_->ItemCount(), count);
    CheckStructure();
    Reopen();
    CheckStructure();
    std::set<Pair> model;
    for (int i = 0; i < count; ++i) model.insert({2 * i, i + 1});
    for (int i = 0; i < count; i += 3) {
      ASSERT_TRUE(Insert(2 * i + 1, 7));
      model.insert({2 * i + 1, 7});
    }
    for (int i = 0; i < count; i += 4) {
      ASSERT_TRUE(Delete(2 * i, i + 1));
      model.erase({2 * i, i + 1});
    }
    CheckStructure();
    EXPECT_EQ(All(), std::vector<Pair>(model.begin(), model.end()));
    tree_.reset();
    storage_->Close();
  }
}

TEST_F(BTreeTest, LoadingSortedItemsRefusesDisorderAndTreesThatHeldItems) {
  MakeTree(256);
  // An item not above the one before it, or of another size, stops the load
  // with code 49 and leaves the tree empty and usable.
  for (int bad : {0, 1}) {
    SCOPED_TRACE(bad);
    int32_t k = 0;
    auto next = [&](Bytes& item) {
      ++k;
      if (k == 300)
        item = bad ? MakeItem(5, 1, 12) : MakeItem(10, 1);
      else
        item = MakeItem(2 * k, 1);
      return k <= 400;
    };
    try {
      tree_->LoadSorted(next);
      ADD_FAILURE() << "loaded";
    } catch (const ENmbEngine& e) {
      EXPECT_EQ(e.Code(), 49);
    }
    EXPECT_EQ(tree_->Height(), 0);
    EXPECT_EQ(tree_->ItemCount(), 0);
    EXPECT_EQ(tree_->TreePageCount(), 0);
  }
  ASSERT_TRUE(Insert(3, 1));
  CheckStructure();
  // A tree that holds or held items does not load; nothing is taken.
  bool called = false;
  auto next = [&](Bytes&) { return called = true; };
  EXPECT_EQ(tree_->LoadSorted(next), -1);
  ASSERT_TRUE(Delete(3, 1));
  EXPECT_EQ(tree_->LoadSorted(next), -1);
  EXPECT_FALSE(called);
}

// A page's checks run once per load of it; bytes of a checked page spoiled in
// the cache through another page site must still give the damage error at
// the next visit, whether that starts from the root or steps on from the
// kept path.
TEST_F(BTreeTest, PageSpoiledInTheCacheAfterItsCheckGivesTheDamageError) {
  for (bool step : {false, true}) {
    SCOPED_TRACE(step);
    MakeTree(256);  // order 10
    for (int k = 0; k < 300; ++k) ASSERT_TRUE(Insert(k, 1));
    Bytes out;
    ASSERT_EQ(tree_->Find(Sp(MakeItem(0, 1)), out), 0);  // checks the leftmost path
    int32_t leaf = Raw(kRootPage).Leftmost;
    while (Raw(leaf).Leftmost != 0) leaf = Raw(leaf).Leftmost;
    Patch(leaf, 4, I16(25));  // a count above 2n
    if (step)
      EXPECT_THROW(tree_->FindNext(Sp(Bytes(out)), out), ENmbBTreeDamaged);
    else
      EXPECT_THROW(tree_->Find(Sp(MakeItem(0, 1)), out), ENmbBTreeDamaged);
    EXPECT_TRUE(tree_->IsDamaged());
    tree_.reset();
    storage_->Close();
  }
}

TEST_F(BTreeTest, RandomOperationsMatchASetOnADeepBTree) {
  MakeTree(256, 8);  // order 10
  RandomRun r{[&]() -> TNmbTreeBase& { return *tree_; }, true,
              [&] { return tree_->TreePageCount() <= kExactSequencePages; }, [&] { Reopen(); },
              [&] { CheckStructure(); }};
  RunRandom(r, 100000, 20000, 11);
  EXPECT_GE(tree_->Height(), 4);
}

// Searches that follow each other closely start from the leaf the last one
// ended on. Mostly rising keys (each search, then a few steps forward or
// back), with jumps, insertions and deletions in between, always give what
// a search from the root gives.
TEST_F(BTreeTest, SearchesNearTheLastOneAgreeWithASet) {
  MakeTree(256, 8);  // order 10
  std::set<Pair> model;
  std::mt19937 gen(5);
  auto rnd = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  for (int k = 0; k < 6000; k += 2) {
    const int32_t ref = 1 + rnd(3);
    ASSERT_TRUE(Insert(k, ref));
    model.insert({k, ref});
  }
  ASSERT_GE(tree_->Height(), 3);
  Bytes out;
  int32_t key = 0;
  for (int op = 0; op < 20000; ++op) {
    const int kind = rnd(100);
    key = kind < 3 ? rnd(6100) : key + rnd(7) - 1;
    const Pair p{key, rnd(5)};
    if (kind >= 3 && kind < 8) {
      const bool present = model.count(p) > 0;
      ASSERT_EQ(Insert(p.first, p.second), !present) << "op " << op;
      model.insert(p);
      continue;
    }
    if (kind >= 8 && kind < 13) {
      auto it = model.lower_bound(p);
      if (it == model.end()) continue;
      const Pair d = *it;
      ASSERT_TRUE(Delete(d.first, d.second)) << "op " << op;
      model.erase(d);
      continue;
    }
    auto it = model.lower_bound(p);
    int rc = tree_->Find(Sp(MakeItem(p.first, p.second)), out);
    if (it == model.end()) {
      ASSERT_EQ(rc, 1) << "op " << op;
      continue;
    }
    ASSERT_EQ(rc, 0) << "op " << op;
    ASSERT_EQ(P(out), *it) << "op " << op;
    const bool back = rnd(4) == 0;
    for (int i = rnd(4); i > 0; --i) {
      if (back ? it == model.begin() : std::next(it) == model.end()) break;
      it = back ? std::prev(it) : std::next(it);
      rc = back ? tree_->FindPrev(Sp(Bytes(out)), out) : tree_->FindNext(Sp(Bytes(out)), out);
      ASSERT_EQ(rc, 0) << "op " << op;
      ASSERT_EQ(P(out), *it) << "op " << op;
    }
  }
  // Keys beyond either end (appends at the right edge, then at the left),
  // each looked up, checked as unique and inserted, as a table does.
  for (int i = 0; i < 3000; ++i) {
    const int32_t k = i % 2 ? 10000 + i : -i;
    for (const Pair& p : {Pair{k, 0}, Pair{k, 7}}) {
      auto it = model.lower_bound(p);
      int rc = tree_->Find(Sp(MakeItem(p.first, p.second)), out);
      ASSERT_EQ(rc, it == model.end() ? 1 : 0) << "key " << k;
      if (rc == 0) {
        ASSERT_EQ(P(out), *it) << "key " << k;
      }
      ASSERT_TRUE(Insert(p.first, p.second)) << "key " << k;
      ASSERT_FALSE(Insert(p.first, p.second)) << "key " << k;
      model.insert(p);
    }
  }
  for (int32_t k : {-2999, -1, 0, 5, 6099, 10001, 12999, 13000}) {
    auto it = model.lower_bound({k, 0});
    int rc = tree_->Find(Sp(MakeItem(k, 0)), out);
    ASSERT_EQ(rc, it == model.end() ? 1 : 0) << "key " << k;
    if (rc == 0) {
      EXPECT_EQ(P(out), *it) << "key " << k;
    }
  }
  CheckStructure();
  EXPECT_EQ(tree_->ItemCount(), int64_t(model.size()));
}

// The same run on a B+ tree, through the interface only.
TEST_F(BTreeTest, RandomOperationsMatchASetOnABPlusTreeThroughTheInterface) {
  OpenStorage(true);
  auto bp = std::make_unique<TNmbBPlusTree>(*storage_, 6, 0, ItemLess);
  std::unique_ptr<TNmbTreeBase> base = std::move(bp);
  base->New(256, nullptr);
  auto reopen = [&] {
    base->Flush();
    base.reset();
    storage_->Close();
    OpenStorage(false);
    base = std::make_unique<TNmbBPlusTree>(*storage_, 6, 0, ItemLess);
    base->Open(nullptr);
  };
  RandomRun r{[&]() -> TNmbTreeBase& { return *base; }, false, [] { return true; }, reopen, [] {}};
  RunRandom(r, 100000, 20000, 12);
  EXPECT_GE(base->Height(), 4);
  base.reset();
}
