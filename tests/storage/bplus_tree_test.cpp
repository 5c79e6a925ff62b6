#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "NmbBPlusTree.h"
#include "NmbBPlusTreeFormat.h"
#include "NmbEndian.h"
#include "NmbPageMan.h"
#include "kxMemFileSystem.h"

using namespace nmb;
using namespace nmb::bpt;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::span<const uint8_t> Sp(const Bytes& b) { return {b.data(), b.size()}; }

// Keys compare as unsigned bytes, shorter first on a common prefix (the
// order of std::string). The options byte must reach the comparison.
uint8_t g_lastOptions = 0;
bool ByteLess(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t options, void* param) {
  g_lastOptions = options;
  if (param) ++*static_cast<int*>(param);
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// A 40-byte key that sorts by n.
std::string Key40(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08d", n);
  return std::string(buf) + std::string(32, 'x');
}

// One tree page as the format describes it, read from the storage directly.
struct RawPage {
  int Count = 0;
  int32_t Link0 = 0, Link1 = 0;  // inner: leftmost child; leaf: prev, next
  std::vector<Bytes> Items;      // whole items
  bool SlotsOk = true;
};

class BPlusTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { pm_.RegisterClient(1, 4096); }
  void TearDown() override {
    tree_.reset();
    if (storage_) storage_->Close();
    storage_.reset();
    pm_.UnregisterClient(1, 4096);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }

  void OpenStorage(bool create) {
    storage_ = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
    storage_->SetFileName("/t.nmbi");
    storage_->SetPageSize(4096);
    if (create)
      storage_->NewStorage();
    else
      storage_->Open(false, false);
  }
  void MakeTree(int pageSize, int headerOffset = 6, int valueSize = 0, int32_t firstPage = 1) {
    OpenStorage(true);
    offset_ = headerOffset;
    first_ = firstPage;
    tree_ = std::make_unique<TNmbBPlusTree>(*storage_, headerOffset, valueSize, ByteLess);
    tree_->New(pageSize, nullptr, firstPage);
  }
  void Reopen() {
    tree_->Flush();
    int valueSize = tree_->ValueSize();
    tree_.reset();
    storage_->Close();
    OpenStorage(false);
    tree_ = std::make_unique<TNmbBPlusTree>(*storage_, offset_, valueSize, ByteLess);
    tree_->Open(nullptr, first_);
  }

  void Insert(const std::string& k) { tree_->Insert(Sp(B(k))); }
  bool Delete(const std::string& k) { return tree_->Delete(Sp(B(k))); }

  RawPage Raw(int32_t page, bool leaf) {
    auto site = storage_->ReadPage(int64_t(first_) - 1 + page);
    const int ps = site->GetPageSize();
    const uint8_t* p = site->Memory();
    RawPage r;
    r.Count = LoadLE<uint16_t>(std::span(p + ps - 2, 2));
    r.Link0 = LoadLE<int32_t>(std::span(p, 4));
    r.Link1 = leaf ? LoadLE<int32_t>(std::span(p + 4, 4)) : 0;
    int start = leaf ? kLeafItemStart : kInnerItemStart, prev = start;
    int limit = ps - 2 - 2 * r.Count;
    for (int i = 1; i <= r.Count; ++i) {
      int end = LoadLE<uint16_t>(std::span(p + ps - 2 - 2 * i, 2));
      if (end <= prev || end > limit) {
        r.SlotsOk = false;
        break;
      }
      r.Items.emplace_back(p + prev, p + end);
      prev = end;
    }
    return r;
  }
  int Fill(const RawPage& r, bool leaf, int ps) {
    int used = leaf ? kLeafItemStart : kInnerItemStart;
    for (auto& i : r.Items) used += static_cast<int>(i.size());
    return (used + 2 * r.Count + 2) * 100 / ps;
  }
  static int32_t ChildOf(const Bytes& innerItem) {
    return LoadLE<int32_t>(std::span(innerItem.data() + innerItem.size() - 4, 4));
  }
  static Bytes KeyOf(const Bytes& innerItem) { return Bytes(innerItem.begin(), innerItem.end() - 4); }

  // Walks the whole tree from the header and checks the format's invariants:
  // slots ascending inside the item area, keys ordered within and across
  // pages and within the separators' bounds, all leaves at one depth and
  // linked both ways in order, every page either in the tree or on the freed
  // list (none twice), and the header's item count. Returns the items in
  // leaf order.
  std::vector<Bytes> CheckStructure() {
    std::vector<Bytes> items;
    auto hdr = storage_->ReadPage(0);
    const int32_t pageCount = hdr->ReadInt32(offset_ + kHdrPageCount);
    const int height = hdr->ReadInt16(offset_ + kHdrHeight);
    const int32_t root = hdr->ReadInt32(offset_ + kHdrRoot);
    const int32_t freed = hdr->ReadInt32(offset_ + kHdrFreedHead);
    const int32_t ps = hdr->ReadInt32(offset_ + kHdrPageSize);
    const int32_t count = hdr->ReadInt32(offset_ + kHdrItemCount);
    EXPECT_EQ(pageCount, tree_->PageCount());
    EXPECT_EQ(height, tree_->Height());
    EXPECT_EQ(ps, tree_->GetPageSize());
    EXPECT_EQ(count, tree_->ItemCount());
    if (pageCount > 1) {
      EXPECT_GE(storage_->PageCount(), tree_->StoragePageCount());
    }
    std::set<int32_t> seen;
    std::vector<std::pair<int32_t, RawPage>> leaves;
    const int vs = tree_->ValueSize();
    auto keyOf = [&](const Bytes& leafItem) { return Bytes(leafItem.begin(), leafItem.end() - vs); };
    std::function<void(int32_t, int, const Bytes*, const Bytes*)> walk = [&](int32_t page, int depth, const Bytes* lo,
                                                                             const Bytes* hi) {
      ASSERT_TRUE(page >= 1 && page < pageCount) << "page " << page;
      ASSERT_TRUE(seen.insert(page).second) << "page " << page << " reached twice";
      const bool leaf = depth == height - 1;
      RawPage r = Raw(page, leaf);
      ASSERT_TRUE(r.SlotsOk) << "page " << page;
      std::vector<Bytes> keys;
      for (auto& it : r.Items) keys.push_back(leaf ? keyOf(it) : KeyOf(it));
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) {
          EXPECT_FALSE(keys[i] < keys[i - 1]) << "page " << page << " item " << i;
        }
        if (lo) {
          EXPECT_FALSE(keys[i] < *lo) << "page " << page << " item " << i << " below its separator";
        }
        if (hi) {
          EXPECT_FALSE(*hi < keys[i]) << "page " << page << " item " << i << " above the next separator";
        }
      }
      if (leaf) {
        leaves.emplace_back(page, r);
        for (auto& it : r.Items) items.push_back(it);
        return;
      }
      walk(r.Link0, depth + 1, lo, keys.empty() ? hi : &keys[0]);
      for (size_t i = 0; i < keys.size(); ++i)
        walk(ChildOf(r.Items[i]), depth + 1, &keys[i], i + 1 < keys.size() ? &keys[i + 1] : hi);
    };
    if (height > 0) walk(root, 0, nullptr, nullptr);
    for (size_t i = 0; i < leaves.size(); ++i) {
      EXPECT_EQ(leaves[i].second.Link0, i == 0 ? kNoLeaf : leaves[i - 1].first) << "prev of leaf " << leaves[i].first;
      EXPECT_EQ(leaves[i].second.Link1, i + 1 == leaves.size() ? kNoLeaf : leaves[i + 1].first)
          << "next of leaf " << leaves[i].first;
    }
    for (size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(keyOf(items[i]) < keyOf(items[i - 1])) << "item " << i;
    EXPECT_EQ(static_cast<int64_t>(items.size()), count);
    // Every page below the page count is in the tree or on the freed list.
    int32_t f = freed;
    for (int steps = 0; f != kFreedListEnd; ++steps) {
      if (steps >= pageCount || f < 1 || f >= pageCount) {
        ADD_FAILURE() << "freed list broken at " << f;
        break;
      }
      EXPECT_TRUE(seen.insert(f).second) << "freed page " << f << " also in use or listed twice";
      auto site = storage_->ReadPage(int64_t(first_) - 1 + f);
      f = site->ReadInt32(kFreedNext);
    }
    EXPECT_EQ(static_cast<int32_t>(seen.size()), pageCount - 1) << "pages neither in the tree nor freed";
    return items;
  }

  std::vector<std::string> Leaf(int32_t page) {
    std::vector<std::string> out;
    for (auto& i : Raw(page, true).Items) out.push_back(S(i));
    return out;
  }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
  std::unique_ptr<TNmbClientStorage> storage_;
  std::unique_ptr<TNmbBPlusTree> tree_;
  int offset_ = 6;
  int32_t first_ = 1;
};

}  // namespace

TEST_F(BPlusTreeTest, NewTreeIsEmptyAndFirstInsertionMakesPageOneALeafRoot) {
  MakeTree(4096);
  EXPECT_EQ(tree_->PageCount(), 1);
  EXPECT_EQ(tree_->Height(), 0);
  EXPECT_EQ(tree_->ItemCount(), 0);
  EXPECT_TRUE(tree_->IsEmpty());
  EXPECT_EQ(tree_->HeaderSize(), 22);
  Bytes out;
  EXPECT_EQ(tree_->FindFirst(out), 1);
  EXPECT_EQ(tree_->FindLast(out), 1);
  EXPECT_EQ(tree_->Find(Sp(B("a")), out), 1);
  EXPECT_EQ(tree_->FindNext(Sp(B("a")), out), -1);
  EXPECT_FALSE(Delete("a"));

  Insert("hello");
  EXPECT_EQ(tree_->Height(), 1);
  EXPECT_EQ(tree_->PageCount(), 2);
  EXPECT_EQ(tree_->RootPage(), 1);
  EXPECT_EQ(tree_->ItemCount(), 1);
  RawPage r = Raw(1, true);
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(r.Link0, kNoLeaf);
  EXPECT_EQ(r.Link1, kNoLeaf);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(S(r.Items[0]), "hello");
  CheckStructure();
}

TEST_F(BPlusTreeTest, DeletingTheOnlyItemEmptiesTheTreeAndShrinksTheStorage) {
  MakeTree(8192);
  Insert("only");
  EXPECT_EQ(storage_->PageCount(), 2);
  EXPECT_TRUE(Delete("only"));
  EXPECT_EQ(tree_->Height(), 0);
  EXPECT_EQ(tree_->RootPage(), kNoRoot);
  EXPECT_EQ(tree_->ItemCount(), 0);
  EXPECT_EQ(tree_->PageCount(), 1);
  EXPECT_EQ(storage_->PageCount(), 1);
  Reopen();
  EXPECT_EQ(mem_.Contents("/t.nmbi").size(), 8192u);
  EXPECT_EQ(tree_->Height(), 0);
  CheckStructure();
}

TEST_F(BPlusTreeTest, LeafSplitLinksBothLeavesAndPromotesTheRightLeafsFirstKey) {
  MakeTree(512);
  // 40-byte keys: 11 fit a 512-byte leaf; the 12th splits it 6/6.
  for (int n = 1; n <= 12; ++n) Insert(Key40(n));
  ASSERT_EQ(tree_->Height(), 2);
  RawPage root = Raw(tree_->RootPage(), false);
  ASSERT_EQ(root.Count, 1);
  int32_t left = root.Link0, right = ChildOf(root.Items[0]);
  RawPage l = Raw(left, true), r = Raw(right, true);
  EXPECT_EQ(l.Link1, right);
  EXPECT_EQ(r.Link0, left);
  EXPECT_EQ(l.Link0, kNoLeaf);
  EXPECT_EQ(r.Link1, kNoLeaf);
  EXPECT_EQ(l.Count + r.Count, 12);
  EXPECT_GE(l.Count, 5);
  EXPECT_GE(r.Count, 5);
  EXPECT_EQ(KeyOf(root.Items[0]), r.Items[0]);
  CheckStructure();
}

// Orders that put equal prefixes, exact duplicates and the split boundary
// under stress; every item must stay findable and in order.
TEST_F(BPlusTreeTest, SplitsKeepEveryItemFindableForAwkwardKeyOrders) {
  struct Case {
    const char* name;
    std::function<std::string(int)> key;
  };
  const Case cases[] = {
      {"ascending", [](int i) { return Key40(i); }},
      {"descending", [](int i) { return Key40(100000 - i); }},
      {"long common prefix, last byte differs",
       [](int i) { return std::string(90, 'p') + char('A' + i % 50) + char('A' + i / 50); }},
      {"prefixes of each other", [](int i) { return std::string(1 + i % 120, 'q') + std::string(i / 120, 'r'); }},
      {"runs of exact duplicates", [](int i) { return Key40(i / 7); }},
      {"alternating ends", [](int i) { return Key40(i % 2 ? i : 100000 - i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTree(512);
    std::multiset<std::string> expect;
    for (int i = 0; i < 1500; ++i) {
      std::string k = c.key(i);
      Insert(k);
      expect.insert(k);
    }
    EXPECT_GE(tree_->Height(), 3);
    std::vector<Bytes> items = CheckStructure();
    std::vector<std::string> got;
    for (auto& b : items) got.push_back(S(b));
    EXPECT_EQ(got, std::vector<std::string>(expect.begin(), expect.end()));
    Bytes out;
    for (const std::string& k : expect) {
      ASSERT_EQ(tree_->Find(Sp(B(k)), out), 0);
      ASSERT_EQ(S(out), k);
    }
    // Deleting every copy of every key empties the tree again.
    for (const std::string& k : expect) ASSERT_TRUE(Delete(k)) << k;
    EXPECT_EQ(tree_->ItemCount(), 0);
    EXPECT_EQ(tree_->Height(), 0);
    CheckStructure();
    tree_.reset();
    storage_->Close();
  }
}

// InsertUnique refuses a key that is there, wherever its copies lie (also at
// the end of the leaf before the insertion point, where equal items on both
// sides of a separator put them), and otherwise inserts like Insert.
TEST_F(BPlusTreeTest, InsertUniqueRefusesKeysThatAreThere) {
  MakeTree(512);  // 11 keys of 40 bytes per leaf
  std::multiset<std::string> model;
  std::mt19937 rng(5);
  for (int op = 0; op < 6000; ++op) {
    const std::string k = Key40(static_cast<int>(rng() % 300));
    const unsigned what = rng() % 10;
    if (what < 6) {
      ASSERT_EQ(tree_->InsertUnique(Sp(B(k))), model.count(k) == 0) << "op " << op;
      if (model.count(k) == 0) model.insert(k);
    } else if (what < 8) {
      Insert(k);  // copies of a key, which InsertUnique must then refuse
      model.insert(k);
    } else {
      ASSERT_EQ(Delete(k), model.count(k) > 0) << "op " << op;
      if (model.count(k) > 0) model.erase(model.find(k));
    }
  }
  std::vector<std::string> got;
  for (auto& b : CheckStructure()) got.push_back(S(b));
  EXPECT_EQ(got, std::vector<std::string>(model.begin(), model.end()));
}

// Three leaves of six 40-byte keys (10..60, 70..120, 130..180) in 512-byte
// pages: 11 items fit a leaf; 4 items are 34 % fill, 3 items 26 %.
TEST_F(BPlusTreeTest, LeafBelowThirtyPercentMergesWithTheSiblingItFits) {
  struct Case {
    const char* name;
    std::vector<int> inserts, deletes;
    std::vector<int> leafCounts;  // leaf sizes afterwards, left to right
  };
  const Case cases[] = {
      {"34 % stays", {}, {70, 80}, {6, 4, 6}},
      {"26 % merges with its right sibling", {}, {70, 80, 90}, {6, 9}},
      {"right sibling full: merges with its left one", {181, 182, 183, 184, 185}, {70, 80, 90}, {9, 11}},
      {"neither fits: stays underfull", {11, 12, 13, 14, 15, 181, 182, 183, 184, 185}, {70, 80, 90}, {11, 3, 11}},
      {"emptied beside full siblings: always merges",
       {11, 12, 13, 14, 15, 181, 182, 183, 184, 185},
       {70, 80, 90, 100, 110, 120},
       {11, 11}},
      {"rightmost leaf merges to the left", {}, {160, 170, 180}, {6, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTree(512);
    for (int n = 10; n <= 180; n += 10) Insert(Key40(n));
    for (int n : c.inserts) Insert(Key40(n));
    ASSERT_EQ(tree_->Height(), 2);
    ASSERT_EQ(Raw(tree_->RootPage(), false).Count, 2);
    for (int n : c.deletes) ASSERT_TRUE(Delete(Key40(n)));
    CheckStructure();
    RawPage root = Raw(tree_->RootPage(), false);
    std::vector<int> counts{Raw(root.Link0, true).Count};
    for (auto& it : root.Items) counts.push_back(Raw(ChildOf(it), true).Count);
    EXPECT_EQ(counts, c.leafCounts);
    EXPECT_EQ(tree_->ItemCount(), 18 + static_cast<int64_t>(c.inserts.size() - c.deletes.size()));
    tree_.reset();
    storage_->Close();
  }
}

// Ascending 40-byte keys until the root splits: the root then has two inner
// children, the left with 6 keys, the right with 5 (46 % fill); every leaf
// holds 6 items. Emptying half a leaf under the right inner page merges that
// leaf, which takes a separator from the inner page.
TEST_F(BPlusTreeTest, InnerPageBelowFiftyPercentMergesWhenItFits) {
  struct Case {
    const char* name;
    int extraLeft, extraRight;  // items added under the left / right inner page first
    int heightAfter;
    int rightKeysAfter;  // keys of the right inner page when it survives
  };
  const Case cases[] = {
      {"4 keys (37 %) merge into the left page: root collapses", 0, 0, 2, -1},
      {"7 keys drop to 6 (55 %): no merge", 0, 12, 3, 6},
      {"left page too full: stays underfull", 12, 0, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTree(512);
    int n = 0;
    while (tree_->Height() < 3) Insert(Key40((++n) * 1000));
    RawPage root = Raw(tree_->RootPage(), false);
    ASSERT_EQ(root.Count, 1);
    ASSERT_EQ(Raw(root.Link0, false).Count, 6);
    int32_t rightInner = ChildOf(root.Items[0]);
    ASSERT_EQ(Raw(rightInner, false).Count, 5);
    // Two leaves' worth of keys into the first leaf of each side adds one
    // separator per 6 items.
    auto addUnder = [&](int32_t inner, int count) {
      RawPage in = Raw(inner, false);
      std::string first = S(Raw(in.Link0, true).Items[0]);
      int base = std::stoi(first.substr(0, 8));
      for (int i = 1; i <= count; ++i) Insert(Key40(base + i));
    };
    addUnder(root.Link0, c.extraLeft);
    addUnder(rightInner, c.extraRight);
    ASSERT_EQ(tree_->Height(), 3);
    int rightKeysBefore = Raw(rightInner, false).Count;
    // The second leaf under the right inner page: delete 3 of its items.
    int32_t leaf = ChildOf(Raw(rightInner, false).Items[0]);
    std::vector<std::string> keys = Leaf(leaf);
    ASSERT_GE(keys.size(), 6u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Delete(keys[static_cast<size_t>(i)]));
    CheckStructure();
    EXPECT_EQ(tree_->Height(), c.heightAfter);
    if (c.rightKeysAfter >= 0) {
      EXPECT_EQ(Raw(rightInner, false).Count, c.rightKeysAfter);
      EXPECT_EQ(rightKeysBefore - 1, c.rightKeysAfter);
    }
    tree_.reset();
    storage_->Close();
  }
}

TEST_F(BPlusTreeTest, FreedPagesGoOnTheListOrShrinkTheStorageAndAreReused) {
  MakeTree(512);
  for (int n = 10; n <= 180; n += 10) Insert(Key40(n));
  // Pages: 1 first leaf, 2 second leaf, 3 root, 4 third leaf.
  ASSERT_EQ(tree_->PageCount(), 5);
  RawPage root = Raw(3, false);
  ASSERT_EQ(root.Link0, 1);
  ASSERT_EQ(ChildOf(root.Items[0]), 2);
  ASSERT_EQ(ChildOf(root.Items[1]), 4);

  // The last page (third leaf) merges into the second: the storage shrinks.
  for (int n : {160, 170, 180}) ASSERT_TRUE(Delete(Key40(n)));
  EXPECT_EQ(tree_->PageCount(), 4);
  EXPECT_EQ(tree_->FreedListHead(), kFreedListEnd);
  // The second leaf merges into the first: page 2 is not the last, so it
  // goes on the freed list.
  for (int n : {70, 80, 90, 100, 110, 120, 130}) ASSERT_TRUE(Delete(Key40(n)));
  EXPECT_EQ(tree_->Height(), 1);  // the root lost its last key and was freed too
  EXPECT_EQ(tree_->RootPage(), 1);
  EXPECT_EQ(tree_->PageCount(), 3);  // page 3 (old root) was last: shrunk
  EXPECT_EQ(tree_->FreedListHead(), 2);
  CheckStructure();

  // The next split takes page 2 from the list; the one after it grows the storage.
  for (int n = 200; tree_->Height() < 2; n += 10) Insert(Key40(n));
  EXPECT_EQ(tree_->FreedListHead(), kFreedListEnd);
  EXPECT_EQ(tree_->PageCount(), 4);  // page 2 reused, page 3 appended for the root
  CheckStructure();
}

// A leaf without items (a file from a writer that leaves them, or a leaf
// under an inner page that could not merge) is passed over by every search.
TEST_F(BPlusTreeTest, EmptyLeafIsSteppedOver) {
  MakeTree(512);
  for (int n = 10; n <= 180; n += 10) Insert(Key40(n));
  ASSERT_EQ(ChildOf(Raw(3, false).Items[0]), 2);  // the middle leaf: 70 .. 120
  storage_->ReadPage(2)->WriteInt16(512 - 2, 0);
  storage_->ReadPage(0)->WriteInt32(offset_ + kHdrItemCount, 12);
  tree_->Update();
  Bytes out;
  ASSERT_EQ(tree_->Find(Sp(B(Key40(75))), out), 0);
  EXPECT_EQ(S(out), Key40(130));
  ASSERT_EQ(tree_->FindNext(Sp(B(Key40(60))), out), 0);
  EXPECT_EQ(S(out), Key40(130));
  ASSERT_EQ(tree_->FindPrev(Sp(B(Key40(130))), out), 0);
  EXPECT_EQ(S(out), Key40(60));
  EXPECT_EQ(tree_->FindNext(Sp(B(Key40(70))), out), -1);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(B(Key40(130)))), 7);
  // The right neighbour falling below 30 % merges into the empty leaf.
  for (int n : {130, 140, 150}) ASSERT_TRUE(Delete(Key40(n)));
  EXPECT_EQ(Raw(tree_->RootPage(), false).Count, 1);
  EXPECT_EQ(Leaf(2), (std::vector<std::string>{Key40(160), Key40(170), Key40(180)}));
  Insert(Key40(75));
  ASSERT_EQ(tree_->Find(Sp(B(Key40(71))), out), 0);
  EXPECT_EQ(S(out), Key40(75));
  CheckStructure();
}

TEST_F(BPlusTreeTest, TreeThatKeepsChangingDoesNotGrow) {
  MakeTree(512);
  std::mt19937 rng(7);
  std::vector<int> live;
  for (int i = 0; i < 600; ++i) {
    live.push_back(i);
    Insert(Key40(i));
  }
  const int32_t pages = tree_->PageCount();
  for (int round = 0; round < 20; ++round) {
    std::shuffle(live.begin(), live.end(), rng);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(Delete(Key40(live[static_cast<size_t>(i)])));
    for (int i = 0; i < 400; ++i) Insert(Key40(live[static_cast<size_t>(i)]));
  }
  EXPECT_LE(tree_->PageCount(), pages * 2);
  EXPECT_EQ(tree_->ItemCount(), 600);
  CheckStructure();
}

TEST_F(BPlusTreeTest, ItemLargerThanAThirdOfThePageIsRefusedAndChangesNothing) {
  MakeTree(512);
  for (int n = 1; n <= 30; ++n) Insert(Key40(n));
  const int max = tree_->MaxKeySize();
  EXPECT_GT(max, 100);
  EXPECT_LT(max, 512 / 3);
  Insert(std::string(static_cast<size_t>(max), 'm'));
  try {
    Insert(std::string(static_cast<size_t>(max) + 1, 'n'));
    FAIL() << "no error";
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 11);
  }
  EXPECT_EQ(tree_->ItemCount(), 31);
  // Keys of the largest size in a row still split into pages that fit.
  for (int i = 0; i < 40; ++i) Insert(std::string(static_cast<size_t>(max - 1), 'a') + char('a' + i % 26));
  CheckStructure();
}

TEST_F(BPlusTreeTest, IterationAndSequenceNumbers) {
  MakeTree(512, 6, 4);  // 4-byte values after each key
  for (int n = 1; n <= 300; ++n) {
    Bytes item = B(Key40(n * 2));
    int32_t v = n;
    item.resize(item.size() + 4);
    std::memcpy(item.data() + 40, &v, 4);
    tree_->Insert(Sp(item));
  }
  Bytes out;
  ASSERT_EQ(tree_->FindFirst(out), 0);
  EXPECT_EQ(S(Bytes(out.begin(), out.begin() + 40)), Key40(2));
  ASSERT_EQ(out.size(), 44u);
  EXPECT_EQ(LoadLE<int32_t>(std::span<const uint8_t>(out).subspan(40)), 1);
  ASSERT_EQ(tree_->FindLast(out), 0);
  EXPECT_EQ(S(Bytes(out.begin(), out.begin() + 40)), Key40(600));

  // Forward and backward walks visit every item once.
  int seen = 0;
  Bytes key = B(Key40(2));
  while (tree_->FindNext(Sp(key), out) == 0) {
    key.assign(out.begin(), out.begin() + 40);
    ++seen;
  }
  EXPECT_EQ(seen, 299);
  EXPECT_EQ(tree_->FindPrev(Sp(B(Key40(2))), out), 1);
  EXPECT_EQ(tree_->FindNext(Sp(B(Key40(600))), out), 1);
  EXPECT_EQ(tree_->FindNext(Sp(B(Key40(3))), out), -1);  // not in the tree
  EXPECT_EQ(tree_->FindPrev(Sp(B(Key40(3))), out), -1);
  ASSERT_EQ(tree_->FindPrev(Sp(B(Key40(100))), out), 0);
  EXPECT_EQ(S(Bytes(out.begin(), out.begin() + 40)), Key40(98));

  // Find gives the first item not less; sequence numbers count from 1.
  ASSERT_EQ(tree_->Find(Sp(B(Key40(99))), out), 0);
  EXPECT_EQ(S(Bytes(out.begin(), out.begin() + 40)), Key40(100));
  EXPECT_EQ(tree_->Find(Sp(B(Key40(601))), out), 1);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(B(Key40(2)))), 1);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(B(Key40(100)))), 50);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(B(Key40(99)))), 50);
  EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(B(Key40(601)))), 301);

  // The options byte and the owner's parameter reach the comparison.
  int calls = 0;
  tree_->Open(&calls);
  tree_->Find(Sp(B(Key40(50))), out, 0x5A);
  EXPECT_EQ(g_lastOptions, 0x5A);
  EXPECT_GT(calls, 0);
}

TEST_F(BPlusTreeTest, FlushedTreeReopensWithTheSameItemsAndUndoReturnsToIt) {
  MakeTree(1024);
  for (int n = 0; n < 3000; ++n) Insert(Key40(n * 7 % 3001));
  std::vector<Bytes> before = CheckStructure();
  Reopen();
  EXPECT_EQ(tree_->ItemCount(), 3000);
  EXPECT_EQ(CheckStructure(), before);

  for (int n = 0; n < 1000; ++n) ASSERT_TRUE(Delete(Key40(n * 7 % 3001)));
  for (int n = 0; n < 500; ++n) Insert("new" + std::to_string(n));
  tree_->Undo();
  EXPECT_EQ(tree_->ItemCount(), 3000);
  EXPECT_EQ(CheckStructure(), before);
}

TEST_F(BPlusTreeTest, ClearCutsTheStorageAndTheTreeStaysUsable) {
  MakeTree(4096, 11, 0, 4);
  for (int n = 0; n < 2000; ++n) Insert(Key40(n));
  EXPECT_GT(storage_->PageCount(), 20);
  tree_->Clear();
  EXPECT_EQ(tree_->ItemCount(), 0);
  EXPECT_EQ(tree_->Height(), 0);
  EXPECT_EQ(tree_->PageCount(), 1);
  EXPECT_EQ(tree_->FreedListHead(), kFreedListEnd);
  EXPECT_EQ(storage_->PageCount(), 4);
  Insert("again");
  EXPECT_EQ(tree_->PageCount(), 2);
  CheckStructure();
}

// A B+ data file keeps its schema in the pages before the tree: tree page n
// lies in storage page first + n - 1, and nothing of the owner's is touched.
TEST_F(BPlusTreeTest, TreePagesStartAtTheOwnersFirstPage) {
  MakeTree(4096, 11, 0, 5);
  for (int p = 1; p < 5; ++p) {
    auto site = storage_->NewPage(p);
    for (int o = 0; o < 4096; o += 4) site->WriteInt32(o, 1000 * p + o);
  }
  auto zero = storage_->ReadPage(0);
  zero->WriteInt32(0, 0x0BADF00D);
  zero->WriteInt32(33, 0x12345678);
  zero.reset();
  for (int n = 0; n < 2000; ++n) Insert(Key40(n));
  Reopen();
  EXPECT_EQ(storage_->PageCount(), tree_->StoragePageCount() + (tree_->StoragePageCount() % 2));
  RawPage first = Raw(1, true);  // storage page 5
  EXPECT_TRUE(first.SlotsOk);
  EXPECT_EQ(S(first.Items.at(0)), Key40(0));
  zero = storage_->ReadPage(0);
  EXPECT_EQ(zero->ReadInt32(0), 0x0BADF00D);
  EXPECT_EQ(zero->ReadInt32(33), 0x12345678);
  for (int p = 1; p < 5; ++p) {
    auto site = storage_->ReadPage(p);
    for (int o = 0; o < 4096; o += 4) ASSERT_EQ(site->ReadInt32(o), 1000 * p + o) << p << ":" << o;
  }
  for (int n = 0; n < 2000; ++n) ASSERT_TRUE(Delete(Key40(n)));
  CheckStructure();
  EXPECT_GE(storage_->PageCount(), 5);
}

// Random operations against std::map, with variable key sizes and values.
class BPlusTreeRandomTest : public BPlusTreeTest,
                            public ::testing::WithParamInterface<std::tuple<int, int, int32_t>> {};

TEST_P(BPlusTreeRandomTest, AgreesWithAMapOverManyOperations) {
  auto [pageSize, valueSize, firstPage] = GetParam();
  MakeTree(pageSize, 6, valueSize, firstPage);
  std::mt19937 rng(12345 + pageSize);
  std::map<std::string, std::string> model;
  const int maxKey = std::min(tree_->MaxKeySize(), 120);
  auto randomKey = [&] {
    std::uniform_int_distribution<int> len(1, maxKey), ch(0, 3), tail(0, 255);
    int n = len(rng);
    std::string k;
    // Few distinct leading bytes: many keys share long prefixes.
    for (int i = 0; i < n; ++i) k += i < 6 ? char('a' + ch(rng)) : char(tail(rng));
    return k;
  };
  auto value = [&](const std::string& k) {
    std::string v(static_cast<size_t>(valueSize), '\0');
    for (int i = 0; i < valueSize; ++i) v[static_cast<size_t>(i)] = static_cast<char>(k.size() * 31 + i);
    return v;
  };
  auto existing = [&](const std::string& probe) {
    auto it = model.lower_bound(probe);
    if (it == model.end()) it = model.begin();
    return it->first;
  };
  int64_t inserted = 0, deleted = 0;
  Bytes out;
  const int kOps = 100000;
  for (int op = 0; op < kOps; ++op) {
    // Grow for the first 60 %, then shrink towards empty.
    const int insertShare = op < kOps * 6 / 10 ? 55 : 25;
    int dice = static_cast<int>(rng() % 100);
    std::string k = randomKey();
    if (dice < insertShare) {
      if (!model.count(k)) {
        std::string v = value(k);
        tree_->Insert(Sp(B(k + v)));
        model[k] = v;
        ++inserted;
      }
    } else if (model.empty()) {
      // Nothing to delete or walk from.
    } else if (dice < 75) {
      std::string victim = existing(k);
      ASSERT_TRUE(Delete(victim)) << op;
      model.erase(victim);
      ++deleted;
    } else if (dice < 80) {
      bool gone = Delete(k);
      ASSERT_EQ(gone, model.erase(k) == 1) << op;
      deleted += gone;
    } else if (dice < 90) {
      auto it = model.lower_bound(k);
      int rc = tree_->Find(Sp(B(k)), out);
      ASSERT_EQ(rc, it == model.end() ? 1 : 0) << op;
      if (rc == 0) {
        ASSERT_EQ(S(out), it->first + it->second) << op;
      }
    } else {
      std::string at = existing(k);
      auto it = model.find(at);
      if (dice < 95) {
        int rc = tree_->FindNext(Sp(B(at)), out);
        ++it;
        ASSERT_EQ(rc, it == model.end() ? 1 : 0) << op;
        if (rc == 0) {
          ASSERT_EQ(S(out), it->first + it->second) << op;
        }
      } else {
        int rc = tree_->FindPrev(Sp(B(at)), out);
        ASSERT_EQ(rc, it == model.begin() ? 1 : 0) << op;
        if (rc == 0) {
          ASSERT_EQ(S(out), std::prev(it)->first + std::prev(it)->second) << op;
        }
      }
    }
    ASSERT_EQ(tree_->ItemCount(), inserted - deleted) << op;
    if (op % 25000 == 0) CheckStructure();
  }
  ASSERT_EQ(tree_->ItemCount(), static_cast<int64_t>(model.size()));
  std::vector<Bytes> items = CheckStructure();
  ASSERT_EQ(items.size(), model.size());
  auto it = model.begin();
  for (size_t i = 0; i < items.size(); ++i, ++it) ASSERT_EQ(S(items[i]), it->first + it->second) << i;
  // A full walk each way through the path, not the leaf links.
  size_t forward = 0;
  if (tree_->FindFirst(out) == 0) {
    ++forward;
    Bytes key(out.begin(), out.end() - valueSize);
    while (tree_->FindNext(Sp(key), out) == 0) {
      key.assign(out.begin(), out.end() - valueSize);
      ++forward;
    }
  }
  EXPECT_EQ(forward, model.size());
  if (!model.empty()) {
    ASSERT_EQ(tree_->FindLast(out), 0);
    EXPECT_EQ(S(out), model.rbegin()->first + model.rbegin()->second);
    auto mid = std::next(model.begin(), static_cast<long>(model.size() / 2));
    EXPECT_EQ(tree_->CalcItemSequenceNo(Sp(B(mid->first))), static_cast<int64_t>(model.size() / 2) + 1);
  }
  Reopen();
  EXPECT_EQ(CheckStructure(), items);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BPlusTreeRandomTest,
                         ::testing::Values(std::make_tuple(512, 0, 1), std::make_tuple(4096, 4, 3)));

// A walk keeps its leaf between steps; bytes of that leaf spoiled in the
// cache after the leaf was checked must give the damage error at the next
// step, never a read outside the page or a wrong item.
TEST_F(BPlusTreeTest, LeafSpoiledDuringAWalkGivesTheDamageError) {
  const std::function<void(TNmbStoragePageSite&)> spoils[] = {
      [](TNmbStoragePageSite& s) { s.WriteInt16(512 - 2, 300); },          // item count beyond the page
      [](TNmbStoragePageSite& s) { s.WriteInt16(512 - 2 - 2 * 4, 600); },  // slot of item 4 beyond the page
      [](TNmbStoragePageSite& s) { s.WriteInt16(512 - 2 - 2 * 4, 2); },    // slot of item 4 before item 3
      [](TNmbStoragePageSite& s) { s.WriteInt16(512 - 2 - 2 * 3, 0xFFFF); },
  };
  for (size_t c = 0; c < std::size(spoils); ++c) {
    SCOPED_TRACE(c);
    MakeTree(512);
    for (int n = 0; n < 400; ++n) Insert(Key40(n));
    Bytes out;
    ASSERT_EQ(tree_->FindFirst(out), 0);
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(tree_->FindNext(Sp(Bytes(out)), out), 0);
    ASSERT_EQ(S(out), Key40(2));
    auto r = Raw(tree_->RootPage(), false);
    auto leaf = storage_->ReadPage(int64_t(first_) - 1 + Raw(r.Link0, false).Link0);
    spoils[c](*leaf);
    leaf.reset();
    EXPECT_THROW(tree_->FindNext(Sp(Bytes(out)), out), ENmbBPlusTreeDamaged);
    EXPECT_TRUE(tree_->IsDamaged());
    tree_.reset();
    storage_->Close();
  }
}

// Damaged files: every check gives the engine's read error for the file and
// nothing crashes or reads outside a page.
TEST_F(BPlusTreeTest, DamagedPagesGiveTheReadErrorAndNoCrash) {
  struct Case {
    const char* name;
    bool atOpen;  // the header check fails when opening
    std::function<void()> damage;
  };
  auto header = [&](int field, int size, int32_t v) {
    auto s = storage_->ReadPage(0);
    if (size == 2)
      s->WriteInt16(offset_ + field, static_cast<int16_t>(v));
    else
      s->WriteInt32(offset_ + field, v);
  };
  auto rootPage = [&]() { return storage_->ReadPage(tree_->RootPage()); };
  auto firstLeaf = [&]() {
    auto r = Raw(tree_->RootPage(), false);
    auto c = Raw(r.Link0, false);
    return storage_->ReadPage(c.Link0);
  };
  const Case cases[] = {
      {"height 32", true, [&] { header(kHdrHeight, 2, 32); }},
      {"page count too small for the height", true, [&] { header(kHdrPageCount, 4, 3); }},
      {"height 31 for a tree of 3", false, [&] { header(kHdrHeight, 2, 31); }},
      {"height 2 for a tree of 3", false, [&] { header(kHdrHeight, 2, 2); }},
      {"height 4 for a tree of 3", false, [&] { header(kHdrHeight, 2, 4); }},
      {"root 0", true, [&] { header(kHdrRoot, 4, 0); }},
      {"root beyond the pages", true, [&] { header(kHdrRoot, 4, 100000); }},
      {"page size 1000", true, [&] { header(kHdrPageSize, 4, 1000); }},
      {"page count beyond the file", true, [&] { header(kHdrPageCount, 4, 1 << 20); }},
      {"negative item count", true, [&] { header(kHdrItemCount, 4, -5); }},
      {"freed-list head out of range", true, [&] { header(kHdrFreedHead, 4, -3); }},
      {"freed-list link out of range", false,
       [&] {
         // Page 2 onto the freed list whose link points far away.
         header(kHdrFreedHead, 4, 2);
         storage_->ReadPage(2)->WriteInt32(kFreedNext, 99999);
       }},
      {"freed list naming itself", false,
       [&] {
         header(kHdrFreedHead, 4, 2);
         storage_->ReadPage(2)->WriteInt32(kFreedNext, 2);
       }},
      {"freed list naming a page of the path", false, [&] { header(kHdrFreedHead, 4, tree_->RootPage()); }},
      {"slot beyond the item area", false, [&] { rootPage()->WriteInt16(512 - 2 - 2, 500); }},
      {"slots descending", false,
       [&] {
         auto s = firstLeaf();
         s->WriteInt16(512 - 2 - 4, 9);
       }},
      {"item count larger than the page", false, [&] { firstLeaf()->WriteInt16(512 - 2, 300); }},
      {"child number 0", false, [&] { rootPage()->WriteInt32(kInnerLeftmost, 0); }},
      {"child number beyond the pages", false, [&] { rootPage()->WriteInt32(kInnerLeftmost, 77777); }},
      {"child pointing at the root", false, [&] { rootPage()->WriteInt32(kInnerLeftmost, tree_->RootPage()); }},
      {"leaf link out of range", false, [&] { firstLeaf()->WriteInt32(kLeafNext, -9); }},
      {"leaf chain in a cycle", false,
       [&] {
         auto s = firstLeaf();
         s->WriteInt32(kLeafNext, static_cast<int32_t>(s->PageNo()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTree(512);
    for (int n = 0; n < 400; ++n) Insert(Key40(n));
    ASSERT_EQ(tree_->Height(), 3);
    tree_->Flush();
    c.damage();
    storage_->Flush();
    tree_.reset();
    tree_ = std::make_unique<TNmbBPlusTree>(*storage_, offset_, 0, ByteLess);
    int damaged = 0;
    auto attempt = [&](const std::function<void()>& f) {
      try {
        f();
      } catch (const ENmbBPlusTreeDamaged& e) {
        EXPECT_EQ(e.Code(), nmbErrReadFile);
        EXPECT_NE(std::string(e.what()).find("/t.nmbi"), std::string::npos);
        EXPECT_FALSE(e.Detail.empty());
        ++damaged;
      }
    };
    attempt([&] { tree_->Open(nullptr); });
    if (c.atOpen) {
      EXPECT_EQ(damaged, 1);
      EXPECT_TRUE(tree_->IsDamaged());
    } else {
      ASSERT_EQ(damaged, 0);
      Bytes out;
      attempt([&] {
        for (int n = 0; n < 400; ++n) tree_->Find(Sp(B(Key40(n))), out);
      });
      tree_->Update();
      attempt([&] {
        Bytes key;
        if (tree_->FindFirst(out) != 0) return;
        for (int n = 0; n < 1000 && tree_->FindNext(Sp(out), out) == 0; ++n) {
        }
      });
      tree_->Update();
      attempt([&] { tree_->CalcItemSequenceNo(Sp(B(Key40(399)))); });
      tree_->Update();
      attempt([&] {
        for (int n = 400; n < 800; ++n) Insert(Key40(n));
      });
      tree_->Update();
      attempt([&] {
        for (int n = 0; n < 400; ++n) Delete(Key40(n));
      });
      EXPECT_GE(damaged, 1);
    }
    tree_.reset();
    storage_->Close();
  }
}
