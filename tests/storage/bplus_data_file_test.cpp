#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>

#include "NmbBPlusDataFile.h"
#include "NmbEndian.h"
#include "NmbHeapDataFile.h"
#include "NmbTypes.h"
#include "TempDir.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

TNmbStoredColumn Col(int type, std::string name, uint32_t options = 0, int maxLength = 0) {
  TNmbStoredColumn c;
  c.Type = static_cast<int16_t>(type);
  c.Name = std::move(name);
  c.Options = options;
  c.MaxLength = static_cast<int16_t>(maxLength);
  c.Size = static_cast<int16_t>(NmbStoredColumnSize(type, maxLength, 0, (options & kNmbColNullByte) != 0));
  return c;
}

// _XXX (RecordId), n (LongInt with null indicator), text (String of `length`).
TNmbStoredSchema Schema(int length = 30) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbRecordId, "_XXX"), Col(nmbLongInt, "n", kNmbColNullable | kNmbColNullByte),
               Col(nmbString, "text", 0, length)};
  return s;
}

int RecordSizeOf(const TNmbStoredSchema& s) {
  int n = 0;
  for (const auto& c : s.Columns) n += c.Size;
  return n;
}

// A record with id `id` whose other bytes follow from `id` and `version`.
std::vector<uint8_t> Rec(int32_t id, int size, int version = 0) {
  std::vector<uint8_t> r(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>(id * 13 + version * 101 + i);
  StoreLE<int32_t>(r, id);
  return r;
}

std::vector<int32_t> Forward(TNmbDataFile& f, size_t cap) {
  std::vector<int32_t> ids;
  for (int32_t n = f.GetFirstRecordNo(); n != kNmbNoRecord && ids.size() <= cap; n = f.GetNextRecordNo(n))
    ids.push_back(n);
  return ids;
}

std::vector<int32_t> Backward(TNmbDataFile& f, size_t cap) {
  std::vector<int32_t> ids;
  for (int32_t n = f.GetLastRecordNo(); n != kNmbNoRecord && ids.size() <= cap; n = f.GetPrevRecordNo(n))
    ids.push_back(n);
  return ids;
}

class BPlusDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { pm_.RegisterClient(1, 4096); }
  void TearDown() override {
    pm_.UnregisterClient(1, 4096);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }
  std::unique_ptr<TNmbBPlusDataFile> File() { return std::make_unique<TNmbBPlusDataFile>(err_, &mem_, 1, "/t.nmbt"); }
  // A new file with records 1..records (ids from the file's counter), flushed.
  std::unique_ptr<TNmbBPlusDataFile> Make(const TNmbStoredSchema& s, int records) {
    auto f = File();
    EXPECT_EQ(f->NewFile(6, nmbEncNone, s, {"sys_Inr", "bytext"}, 1), 0) << err_.Get().Msg;
    for (int i = 1; i <= records; ++i) {
      int32_t id = f->ObtainNewRecordId();
      EXPECT_EQ(id, i);
      EXPECT_EQ(f->InsertRecord(Rec(id, f->RecordSize()).data()), id) << err_.Get().Msg;
    }
    EXPECT_EQ(f->Flush(), 0);
    return f;
  }
  std::vector<uint8_t> Read(TNmbDataFile& f, int32_t id) {
    std::vector<uint8_t> r(static_cast<size_t>(f.RecordSize()));
    EXPECT_EQ(f.ReadRecord(id, r.data()), 0) << "id " << id << ": " << err_.Get().Msg;
    return r;
  }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
  TNmbLastError err_;
};

}  // namespace

// Records of 1000 bytes put four in a leaf, so 3000 records need a tree of
// three levels; every operation is checked against a plain model of the ids.
TEST_F(BPlusDataFileTest, RecordsKeyedByIdSurviveUpdatesDeletesAndReopen) {
  const TNmbStoredSchema s = Schema(990);
  const int size = RecordSizeOf(s);
  ASSERT_LE(size, kNmbBPlusMaxRecordSize);
  constexpr int kCount = 3000;
  std::vector<int32_t> model;
  {
    auto f = Make(s, kCount);
    ASSERT_EQ(f->RecordCount(), kCount);
    ASSERT_GE(f->Tree()->Height(), 3);
    for (int i = 1; i <= kCount; ++i) model.push_back(i);

    std::mt19937 rng(7);
    std::vector<int32_t> shuffled = model;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (int32_t id : shuffled) ASSERT_EQ(Read(*f, id), Rec(id, size)) << id;
    EXPECT_EQ(Forward(*f, kCount), model);
    std::vector<int32_t> back(model.rbegin(), model.rend());
    EXPECT_EQ(Backward(*f, kCount), back);

    for (int32_t id = 5; id <= kCount; id += 97) ASSERT_EQ(f->WriteRecord(id, Rec(id, size, 1).data()), 0);
    // A block in the middle and every seventh id elsewhere.
    for (int32_t id = 1000; id <= 2200; ++id) ASSERT_EQ(f->DeleteRecord(id), 0) << id;
    for (int32_t id = 3; id <= kCount; id += 7)
      if (id < 1000 || id > 2200) ASSERT_EQ(f->DeleteRecord(id), 0) << id;
    std::erase_if(model, [](int32_t id) { return (id >= 1000 && id <= 2200) || id % 7 == 3; });
    EXPECT_EQ(f->RecordCount(), static_cast<int64_t>(model.size()));
    // 999 and 2202 are the ids on both sides of the deleted block.
    EXPECT_EQ(f->GetNextRecordNo(999), 2202);
    EXPECT_EQ(f->GetPrevRecordNo(2202), 999);
    EXPECT_EQ(f->GetNextRecordNo(1500), 2202);  // from an id deleted meanwhile
    EXPECT_EQ(f->GetPrevRecordNo(1500), 999);
    std::vector<uint8_t> r(static_cast<size_t>(size));
    EXPECT_EQ(f->ReadRecord(1500, r.data()), -19);
    EXPECT_EQ(f->DeleteRecord(1500), -19);
    EXPECT_EQ(f->WriteRecord(1500, Rec(1500, size).data()), -19);
    ASSERT_EQ(f->Flush(), 0);
  }
  auto f = File();
  TNmbStoredSchema back;
  ASSERT_EQ(f->Open(false, false, "", back), 0) << err_.Get().Msg;
  EXPECT_EQ(back.Columns, s.Columns);
  EXPECT_EQ(f->IndexNames(), (std::vector<std::string>{"sys_Inr", "bytext"}));
  EXPECT_EQ(f->NextRecordId(), kCount + 1);
  EXPECT_EQ(f->RecordCount(), static_cast<int64_t>(model.size()));
  EXPECT_EQ(Forward(*f, kCount), model);
  EXPECT_EQ(Backward(*f, kCount), std::vector<int32_t>(model.rbegin(), model.rend()));
  for (int32_t id : model) ASSERT_EQ(Read(*f, id), Rec(id, size, (id - 5) % 97 == 0 ? 1 : 0)) << id;
  // Deleting everything leaves an empty tree that walks to nothing.
  for (int32_t id : model) ASSERT_EQ(f->DeleteRecord(id), 0);
  EXPECT_EQ(f->RecordCount(), 0);
  EXPECT_EQ(f->GetFirstRecordNo(), kNmbNoRecord);
  EXPECT_EQ(f->GetLastRecordNo(), kNmbNoRecord);
  EXPECT_EQ(f->Tree()->Height(), 0);
}

// Walks by record number in both directions, each step followed by a read,
// with records near the walk inserted, rewritten and deleted between the
// steps (the one the walk stands on included): every step and read must
// match a model of the records.
TEST_F(BPlusDataFileTest, WalksStayExactWhileRecordsChangeAroundThem) {
  const TNmbStoredSchema s = Schema(40);
  const int size = RecordSizeOf(s);
  constexpr int kCount = 3000;
  auto f = Make(s, kCount);
  std::map<int32_t, int> model;  // id -> version
  for (int32_t id = 1; id <= kCount; ++id) model[id] = 0;
  std::mt19937 rng(31);
  auto rnd = [&](int n) { return static_cast<int>(rng() % uint32_t(n)); };
  std::vector<uint8_t> r(static_cast<size_t>(size));
  int steps = 0;
  for (int walk = 0; walk < 12; ++walk) {
    const bool forward = walk % 2 == 0;
    int32_t cur = forward ? f->GetFirstRecordNo() : f->GetLastRecordNo();
    ASSERT_EQ(cur, forward ? model.begin()->first : model.rbegin()->first);
    while (cur != kNmbNoRecord) {
      ++steps;
      const int32_t near = std::clamp(cur + rnd(9) - 4, 1, kCount);
      switch (rnd(6)) {
        case 0:
          if (!model.count(near)) {
            ASSERT_EQ(f->InsertRecord(Rec(near, size, 2).data()), near);
            model[near] = 2;
          }
          break;
        case 1:
          if (model.count(near) && model.size() > 1) {
            ASSERT_EQ(f->DeleteRecord(near), 0);
            model.erase(near);
          }
          break;
        case 2:
          if (model.count(near)) {
            ASSERT_EQ(f->WriteRecord(near, Rec(near, size, 3).data()), 0);
            model[near] = 3;
          }
          break;
        default:
          break;  // most steps follow another step directly
      }
      auto it = forward ? model.upper_bound(cur) : model.lower_bound(cur);
      const bool atEdge = forward ? it == model.end() : it == model.begin();
      const int32_t want = atEdge ? kNmbNoRecord : (forward ? it->first : std::prev(it)->first);
      cur = forward ? f->GetNextRecordNo(cur) : f->GetPrevRecordNo(cur);
      ASSERT_EQ(cur, want) << "walk " << walk << ", step " << steps;
      if (cur != kNmbNoRecord) {
        ASSERT_EQ(f->ReadRecord(cur, r.data()), 0);
        ASSERT_EQ(r, Rec(cur, size, model[cur])) << cur;
      }
    }
  }
  EXPECT_EQ(f->RecordCount(), static_cast<int64_t>(model.size()));
  EXPECT_GT(steps, 10000);
}

// The tree's pages begin at the storage page right after the padded schema
// block: with a block of 20000 bytes the block ends at 4539 + L = 32768, so
// tree page 1 is storage page 8, and the block stays intact under records.
TEST_F(BPlusDataFileTest, TreePagesLieAfterTheSchemaBlock) {
  for (size_t blockSize : {size_t(0), size_t(20000)}) {
    TNmbStoredSchema s = Schema();
    if (blockSize) {
      s.Checks.push_back({"big", ""});
      size_t base = NmbWriteSchemaBlock(s, 6, NmbNewCheckString()).size();
      s.Checks[0].Condition = std::string((blockSize - base) / 2, 'x');
      ASSERT_NEAR(double(NmbWriteSchemaBlock(s, 6, NmbNewCheckString()).size()), double(blockSize), 1.0);
    }
    const int64_t first = blockSize ? 32768 : 16384;  // ((4539 + S + 16384) div 8192) * 8192
    mem_.DeleteFile("/t.nmbt");
    auto f = Make(s, 0);
    EXPECT_EQ(f->FirstRecordOffset(), first);
    EXPECT_EQ(f->Tree()->FirstPage(), first / 4096);
    const std::vector<uint8_t> empty = mem_.Contents("/t.nmbt");
    ASSERT_EQ(empty.size(), static_cast<size_t>(first));
    EXPECT_EQ(LoadLE<int32_t>(std::span(empty).subspan(4535)), first - 4539);  // L
    for (int32_t id = 1; id <= 300; ++id) ASSERT_EQ(f->InsertRecord(Rec(id, f->RecordSize()).data()), id);
    ASSERT_EQ(f->Flush(), 0);
    const std::vector<uint8_t> full = mem_.Contents("/t.nmbt");
    ASSERT_GT(full.size(), empty.size());
    // Everything from the index names to the end of the block is as created.
    EXPECT_TRUE(std::equal(empty.begin() + 33, empty.end(), full.begin() + 33));
    // The first leaf is tree page 1 and holds record 1 at its item start.
    EXPECT_EQ(LoadLE<int32_t>(std::span(full).subspan(static_cast<size_t>(first) + 8)), 1);
    f.reset();
    auto g = File();
    TNmbStoredSchema back;
    ASSERT_EQ(g->Open(true, false, "", back), 0) << err_.Get().Msg;
    EXPECT_EQ(back.Checks, s.Checks);
    EXPECT_EQ(Forward(*g, 300).size(), 300u);
  }
}

TEST_F(BPlusDataFileTest, FirstPageFieldsLieWhereTheLayoutPutsThem) {
  auto f = Make(Schema(), 2);
  f.reset();
  const std::vector<uint8_t> b = mem_.Contents("/t.nmbt");
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0xE2, 0x5B, 0x31, 0x01}));
  EXPECT_EQ(LoadLE<int16_t>(std::span(b).subspan(4)), 6);
  EXPECT_EQ(LoadLE<int32_t>(std::span(b).subspan(6)), 3);  // next record id
  EXPECT_EQ(b[10], nmbEncNone);
  EXPECT_EQ(LoadLE<int32_t>(std::span(b).subspan(11 + 0)), 2);      // tree pages + 1
  EXPECT_EQ(LoadLE<int16_t>(std::span(b).subspan(11 + 4)), 1);      // height
  EXPECT_EQ(LoadLE<int32_t>(std::span(b).subspan(11 + 6)), 1);      // root
  EXPECT_EQ(LoadLE<int32_t>(std::span(b).subspan(11 + 14)), 4096);  // page size
  EXPECT_EQ(LoadLE<int32_t>(std::span(b).subspan(11 + 18)), 2);     // items
  EXPECT_EQ(LoadLE<int16_t>(std::span(b).subspan(33)), 2);          // index names
  EXPECT_EQ(LoadLE<int16_t>(std::span(b).subspan(35)), 7);          // "sys_Inr"
}

// The counter gives 1..n, stops at 2147483647 with 171 as in the heap file,
// and the record of the largest id is stored and walked like any other.
TEST_F(BPlusDataFileTest, RecordIdsComeFromTheCounterAndStopAtTheLimit) {
  auto f = Make(Schema(), 5);
  EXPECT_EQ(Forward(*f, 10), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(f->SetNextRecordId(2147483646), 0);
  int32_t last = f->ObtainNewRecordId();
  ASSERT_EQ(last, 2147483646);
  ASSERT_EQ(f->InsertRecord(Rec(last, f->RecordSize()).data()), last);
  EXPECT_EQ(f->ObtainNewRecordId(), -171);
  EXPECT_EQ(err_.Get().Msg.find("The maximimum capacity for"), 0u) << err_.Get().Msg;
  EXPECT_EQ(f->NextRecordId(), 2147483647);
  EXPECT_EQ(f->GetNextRecordNo(last), kNmbNoRecord);
  EXPECT_EQ(f->GetNextRecordNo(2147483647), kNmbNoRecord);
  EXPECT_EQ(f->GetLastRecordNo(), last);
  EXPECT_EQ(f->GetPrevRecordNo(2147483647), last);
  EXPECT_EQ(f->GetPrevRecordNo(last), 5);
  ASSERT_EQ(f->Flush(), 0);
  f.reset();
  const std::vector<uint8_t> bytes = mem_.Contents("/t.nmbt");
  EXPECT_EQ(LoadLE<int32_t>(std::span(bytes).subspan(6)), 2147483647);

  // The heap file stops at the same limit with the same message.
  TkxMemFileSystem other;
  TNmbHeapDataFile h(err_, &other, 1, "/h.nmbt");
  ASSERT_EQ(h.NewFile(6, nmbEncNone, Schema(), {}, 2147483647), 0);
  EXPECT_EQ(h.ObtainNewRecordId(), -171);
  EXPECT_EQ(err_.Get().Msg.find("The maximimum capacity for"), 0u);
}

TEST_F(BPlusDataFileTest, RecordsWithBadIdsAreRefused) {
  auto f = Make(Schema(), 3);
  const int size = f->RecordSize();
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t rc;
  };
  const std::vector<Case> cases = {
      {"insert a taken id", [&] { return f->InsertRecord(Rec(2, size).data()); }, -30},
      {"insert a negative id", [&] { return f->InsertRecord(Rec(-4, size).data()); }, -43},
      {"write under another id", [&] { return f->WriteRecord(2, Rec(3, size).data()); }, -49},
      {"write a missing id", [&] { return f->WriteRecord(9, Rec(9, size).data()); }, -19},
      {"delete a missing id", [&] { return f->DeleteRecord(9); }, -19},
      {"delete a negative id", [&] { return f->DeleteRecord(-19); }, -19},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.rc) << c.what << ": " << err_.Get().Msg;
  EXPECT_EQ(f->RecordCount(), 3);
  for (int32_t id = 1; id <= 3; ++id) EXPECT_EQ(Read(*f, id), Rec(id, size)) << id;
}

TEST_F(BPlusDataFileTest, UndoClearAndTruncate) {
  auto f = Make(Schema(200), 100);
  for (int32_t id = 101; id <= 400; ++id) ASSERT_EQ(f->InsertRecord(Rec(id, f->RecordSize()).data()), id);
  ASSERT_EQ(f->ObtainNewRecordId(), 101);
  f->Undo();
  EXPECT_EQ(f->RecordCount(), 100);
  EXPECT_EQ(f->NextRecordId(), 101);
  EXPECT_EQ(Forward(*f, 500).size(), 100u);
  ASSERT_EQ(f->Clear(), 0);
  EXPECT_EQ(f->RecordCount(), 0);
  ASSERT_EQ(f->Truncate(), 0);
  ASSERT_EQ(f->Flush(), 0);
  EXPECT_EQ(f->StorageSize(), f->FirstRecordOffset());  // the schema block stays, the tree pages go
  ASSERT_EQ(f->InsertRecord(Rec(7, f->RecordSize()).data()), 7);
  EXPECT_EQ(Forward(*f, 5), std::vector<int32_t>{7});
}

TEST_F(BPlusDataFileTest, CreationIsRefusedForWhatTheFileCannotHold) {
  TNmbStoredSchema notFirst = Schema();
  std::swap(notFirst.Columns[0], notFirst.Columns[1]);
  TNmbStoredSchema tooLong = Schema(kNmbBPlusMaxRecordSize);  // 4 + 5 + (max + 2) bytes
  struct Case {
    const char* what;
    int level;
    uint8_t encryption;
    TNmbStoredSchema schema;
    int rc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"level 5", 5, nmbEncNone, Schema(), -117,
       "\"/t.nmbt\" uses a feature that is not supported by tables of this level: B+ data file"},
      {"cipher", 6, nmbEncRijndael, Schema(), -187, "This feature is not supported: Rijndael encryption"},
      {"record id not first", 6, nmbEncNone, notFirst, -135, "First column must be a record id"},
      {"record too long", 6, nmbEncNone, tooLong, -135, ""},
  };
  for (const Case& c : cases) {
    TNmbBPlusDataFile f(err_, &mem_, 1, "/t.nmbt");
    EXPECT_EQ(f.NewFile(c.level, c.encryption, c.schema, {}, 1), c.rc) << c.what;
    if (!c.message.empty()) EXPECT_EQ(err_.Get().Msg, c.message) << c.what;
    EXPECT_FALSE(mem_.FileExists("/t.nmbt")) << c.what;
  }
}

// The choice of class and the tree agree: the longest record a table chosen
// as B+ can have is inserted, and one byte more makes the table a heap table.
TEST_F(BPlusDataFileTest, ATableChosenAsBPlusNeverHasARecordTheTreeRefuses) {
  TNmbStoredSchema s;
  s.Columns = {Col(nmbRecordId, "_XXX"), Col(nmbString, "s", 0, kNmbBPlusMaxRecordSize - 4 - 2)};
  ASSERT_EQ(RecordSizeOf(s), kNmbBPlusMaxRecordSize);
  ASSERT_EQ(NmbChooseDataFileClass(6, s), dfcBPlus);
  auto f = Make(s, 50);  // enough for splits of leaves holding two records each
  EXPECT_EQ(f->RecordCount(), 50);
  EXPECT_EQ(f->Tree()->MaxKeySize(), kNmbBPlusMaxRecordSize);
  s.Columns[1] = Col(nmbString, "s", 0, kNmbBPlusMaxRecordSize - 4 - 2 + 1);
  EXPECT_EQ(NmbChooseDataFileClass(6, s), dfcHeap);
}

TEST_F(BPlusDataFileTest, DamagedFirstPageAndTreeHeaderAreRefused) {
  Make(Schema(), 3).reset();
  const std::vector<uint8_t> good = mem_.Contents("/t.nmbt");
  const std::string corrupt = "Table is of an unknown version (level > 6) or table file header is corrupt";
  const std::string damaged = "Error while reading from file \"/t.nmbt\": B+ tree damaged: ";
  auto put16 = [](int at, int16_t v) {
    return [=](std::vector<uint8_t>& b) { StoreLE<int16_t>(std::span(b).subspan(at), v); };
  };
  auto put32 = [](int at, int32_t v) {
    return [=](std::vector<uint8_t>& b) { StoreLE<int32_t>(std::span(b).subspan(at), v); };
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int rc;
    std::string message;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"heap magic", put32(0, static_cast<int32_t>(kNmbDataMagic)), -124, "Old version of table file."},
      {"level 5", put16(4, 5), -134, corrupt},
      {"negative next id", put32(6, -1), -134, corrupt},
      {"cipher", [](auto& b) { b[10] = nmbEncBlowfish; }, -187, "This feature is not supported: Blowfish encryption"},
      {"tree page size 8192", put32(11 + 14, 8192), -134, corrupt},
      {"tree page count beyond the file", put32(11, 1000), -2, damaged + "page count 1000"},
      {"tree page count 0", put32(11, 0), -2, damaged + "page count 0"},
      {"root out of range", put32(11 + 6, 7), -2, damaged + "root page 7"},
      {"height without items", put32(11 + 18, 0), -2, damaged + "item count 0"},
      {"height 40", put16(11 + 4, 40), -2, damaged + "height 40"},
      {"51 index names", put16(33, 51), -134, corrupt},
      {"negative schema length", put32(4535, -1), -134, corrupt},
      {"schema beyond the file", put32(4535, 1 << 30), -134, corrupt},
      {"schema end not on a page", put32(4535, 16384 - 4539 - 8), -134, corrupt},
      {"short file", [](auto& b) { b.resize(20); }, -134, corrupt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    mem_.SetContents("/t.nmbt", b);
    auto f = File();
    TNmbStoredSchema s;
    EXPECT_EQ(f->Open(false, false, "", s), c.rc) << c.what << ": " << err_.Get().Msg;
    EXPECT_EQ(err_.Get().Msg.rfind(c.message, 0), 0u) << c.what << ": " << err_.Get().Msg;
    EXPECT_FALSE(f->IsOpen()) << c.what;
  }
}

// A damaged leaf is found when the walk or a read reaches it: the error is
// recorded, the walk ends, nothing is read outside the page.
TEST_F(BPlusDataFileTest, DamagedTreePagesEndTheWalkWithTheReadError) {
  Make(Schema(990), 40).reset();  // four records a leaf: a root over a dozen leaves
  const std::vector<uint8_t> good = mem_.Contents("/t.nmbt");
  const size_t leaf = 16384;  // tree page 1, the first leaf
  // The leaf after the first one: its first record gets id 1, which the walk
  // would otherwise return again after the first leaf's records.
  const int32_t second = LoadLE<int32_t>(std::span(good).subspan(leaf + 4));
  ASSERT_GT(second, 1);
  const size_t secondAt = 16384 + static_cast<size_t>(second - 1) * 4096;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const std::vector<Case> cases = {
      {"item count beyond the page", [&](auto& b) { StoreLE<int16_t>(std::span(b).subspan(leaf + 4094), 5000); }},
      {"slot beyond the page", [&](auto& b) { StoreLE<int16_t>(std::span(b).subspan(leaf + 4092), 9000); }},
      {"next leaf out of range", [&](auto& b) { StoreLE<int32_t>(std::span(b).subspan(leaf + 4), 99); }},
      {"record ids out of order", [&](auto& b) { StoreLE<int32_t>(std::span(b).subspan(secondAt + 8), 1); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    mem_.SetContents("/t.nmbt", b);
    auto f = File();
    TNmbStoredSchema s;
    ASSERT_EQ(f->Open(false, false, "", s), 0) << c.what << ": " << err_.Get().Msg;
    err_.ClearLastError();
    std::vector<int32_t> ids = Forward(*f, 40);
    EXPECT_LT(ids.size(), 40u) << c.what;
    EXPECT_EQ(err_.Get().Code, 2) << c.what << ": " << err_.Get().Msg;
    EXPECT_EQ(err_.Get().Msg.rfind("Error while reading from file \"/t.nmbt\": B+ tree damaged: ", 0), 0u)
        << err_.Get().Msg;
    // Reads after the damage fail with an error or succeed, within the buffer.
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordSize()));
    for (int32_t id = 1; id <= 40; ++id) EXPECT_LE(f->ReadRecord(id, r.data()), 0);
  }
}

// A child process inserts, flushes, inserts and rewrites more without a
// flush and is killed; the parent finds exactly the flushed records.
TEST_F(BPlusDataFileTest, FlushedRecordsSurviveAKilledProcess) {
  nmbtest::TempDir dir;
  const int size = RecordSizeOf(Schema());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TkxOSFileSystem os(dir.Path());
    TNmbLastError err;
    TNmbBPlusDataFile f(err, &os, 1, "k.nmbt");
    if (f.NewFile(6, nmbEncNone, Schema(), {}, 1) != 0) ::_exit(3);
    for (int i = 1; i <= 500; ++i)
      if (f.InsertRecord(Rec(f.ObtainNewRecordId(), size).data()) != i) ::_exit(4);
    if (f.Flush() != 0) ::_exit(5);
    for (int i = 501; i <= 900; ++i) f.InsertRecord(Rec(f.ObtainNewRecordId(), size).data());
    for (int i = 1; i <= 100; ++i) f.DeleteRecord(i);
    f.WriteRecord(300, Rec(300, size, 1).data());
    ::kill(::getpid(), SIGKILL);
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  TkxOSFileSystem os(dir.Path());
  TNmbBPlusDataFile f(err_, &os, 1, "k.nmbt");
  TNmbStoredSchema s;
  ASSERT_EQ(f.Open(false, false, "", s), 0) << err_.Get().Msg;
  EXPECT_EQ(f.NextRecordId(), 501);
  ASSERT_EQ(f.RecordCount(), 500);
  std::vector<int32_t> want(500);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(Forward(f, 500), want);
  for (int32_t id = 1; id <= 500; ++id) ASSERT_EQ(Read(f, id), Rec(id, size)) << id;
}

// A second file object on the same file sees another writer's records and
// counter only after Invalidate re-reads the tree header and the next id.
TEST_F(BPlusDataFileTest, InvalidateShowsAnotherWritersRecords) {
  auto writer = Make(Schema(), 3);
  auto reader = File();
  TNmbStoredSchema s;
  ASSERT_EQ(reader->Open(false, false, "", s), 0) << err_.Get().Msg;
  ASSERT_EQ(reader->RecordCount(), 3);
  for (int i = 4; i <= 200; ++i)
    ASSERT_EQ(writer->InsertRecord(Rec(writer->ObtainNewRecordId(), writer->RecordSize()).data()), i);
  ASSERT_EQ(writer->DeleteRecord(2), 0);
  ASSERT_EQ(writer->Flush(), 0);
  EXPECT_EQ(reader->RecordCount(), 3);
  ASSERT_EQ(reader->Invalidate(), 0) << err_.Get().Msg;
  EXPECT_EQ(reader->RecordCount(), 199);
  EXPECT_EQ(reader->NextRecordId(), 201);
  std::vector<int32_t> want{1};
  for (int32_t id = 3; id <= 200; ++id) want.push_back(id);
  EXPECT_EQ(Forward(*reader, 300), want);
  EXPECT_EQ(Read(*reader, 200), Rec(200, reader->RecordSize()));
}
