#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "NmbPageMan.h"
#include "compound_test_util.h"
#include "kxCompoundFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

class XorCipher : public TNmbCipher {
 public:
  explicit XorCipher(uint8_t key) : key_(key) {}
  void EncryptBlock(uint8_t* b, size_t n) override {
    for (size_t i = 0; i < n; ++i) b[i] ^= key_;
  }
  void DecryptBlock(uint8_t* b, size_t n) override { EncryptBlock(b, n); }
  bool SameAs(const TNmbCipher& o) const override {
    auto* x = dynamic_cast<const XorCipher*>(&o);
    return x && x->key_ == key_;
  }

 private:
  uint8_t key_;
};

class PageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pm_.RegisterClient(1, 4096);
    std::vector<uint8_t> bytes(4 * 8192);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 8192 + 1);
    mem_.SetContents("/t.nmbt", bytes);
  }
  void TearDown() override {
    pm_.UnregisterClient(1, 4096);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }
  std::unique_ptr<TNmbClientStorage> Client(int pageSize, std::shared_ptr<TNmbCipher> cipher = nullptr) {
    auto c = std::make_unique<TNmbClientStorage>(pm_, cipher, 1, &mem_);
    c->SetFileName("/t.nmbt");
    c->SetPageSize(pageSize);
    return c;
  }
  std::vector<uint8_t> File() { return mem_.Contents("/t.nmbt"); }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
  TkxMemFileSystem mem_;
};

}  // namespace

TEST_F(PageManagerTest, SmallPagesShareATileAndFlushWritesTheTile) {
  auto c = Client(4096);
  c->Open(false, false);
  EXPECT_EQ(c->PageCount(), 8);
  auto p2 = c->ReadPage(2), p3 = c->ReadPage(3);
  EXPECT_EQ(p2->ReadInt8(0), 2);  // pages 2 and 3 lie in tile 1
  EXPECT_EQ(p3->ReadInt8(4095), 2);
  p3->WriteInt32(100, 0x11223344);
  int before = mem_.WriteCount();
  c->Flush();
  EXPECT_EQ(mem_.WriteCount() - before, 1);  // one write: the whole tile 1
  std::vector<uint8_t> f = File();
  int32_t v;
  std::memcpy(&v, f.data() + 8192 + 4096 + 100, 4);
  EXPECT_EQ(v, 0x11223344);
  EXPECT_EQ(f[8192 + 4096 + 99], 2);
  EXPECT_THROW(c->ReadPage(8), ENmbPageManager);
  p2.reset();
  p3.reset();
  c->Close();
}

TEST_F(PageManagerTest, LargePagesAndStraddlingPagesStayInsideTheirTiles) {
  struct Case {
    int pageSize;
    int64_t page;
    int offset;
  };
  // A 16384-byte page is two tiles in one buffer; a 3000-byte page 2 covers
  // bytes 6000..8999 across the tile boundary.
  for (Case k : {Case{16384, 1, 8190}, Case{3000, 2, 2190}, Case{512, 17, 508}}) {
    auto c = Client(k.pageSize);
    c->Open(false, false);
    auto site = c->ReadPage(k.page);
    site->WriteInt32(k.offset, 0x55667788);
    site->WriteWPAnsiString(0, "abc");
    EXPECT_EQ(site->ReadInt32(k.offset), 0x55667788);
    EXPECT_THROW(site->WriteInt32(k.pageSize - 3, 1), ENmbPageManager);  // never past the page
    c->Flush();
    std::vector<uint8_t> f = File();
    int64_t at = k.page * k.pageSize + k.offset;
    int32_t v;
    std::memcpy(&v, f.data() + at, 4);
    EXPECT_EQ(v, 0x55667788) << k.pageSize;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data() + k.page * k.pageSize + 2), 3), "abc");
    // Raw memory of a straddling page is a copy written back by Modify.
    std::memcpy(site->GetAddress(10), "xy", 2);
    site->Modify();
    auto again = c->CreatePageSite();
    again->LoadPage(k.page);
    EXPECT_EQ(again->ReadInt8(10), 'x');
    site.reset();
    again.reset();
    c->Undo();
    c->Close();
  }
}

// A page's stamp tells a site whether the page may have changed since it
// looked: every write through any site, a write to a page sharing one of its
// tiles, and a reload change it, and it never takes a value it had, also
// beyond a block of stamps and for a page that straddles two tiles.
TEST_F(PageManagerTest, APagesStampChangesWithEveryWriteOrReloadAndNeverRepeats) {
  for (int pageSize : {4096, 6000}) {
    SCOPED_TRACE(pageSize);
    auto c = Client(pageSize);
    c->Open(false, false);
    auto a = c->ReadPage(1), b = c->ReadPage(1);
    auto neighbour = c->ReadPage(pageSize == 4096 ? 0 : 2);  // shares a tile with page 1
    std::set<uint64_t> seen{a->LoadStamp()};
    auto changed = [&] {
      const uint64_t s = a->LoadStamp();
      EXPECT_EQ(s, b->LoadStamp());
      return seen.insert(s).second;
    };
    for (int i = 0; i < 70000; ++i) {
      b->WriteInt8(i % 100, static_cast<int8_t>(i));
      ASSERT_TRUE(changed()) << i;
    }
    neighbour->WriteInt8(10, 1);
    EXPECT_TRUE(changed());
    c->Undo();  // every tile is read again
    EXPECT_TRUE(changed());
    b->WriteInt8(0, 1);
    EXPECT_TRUE(changed());
    a.reset();
    b.reset();
    neighbour.reset();
    c->Close();
  }
}

TEST_F(PageManagerTest, UndoRestoresDiskContentsEvenForLoadedSites) {
  auto c = Client(4096);
  c->Open(false, false);
  auto site = c->ReadPage(0);
  site->WriteInt8(0, 99);
  auto other = c->NewPage(9);  // beyond the end: created zeroed
  EXPECT_EQ(other->ReadInt8(0), 0);
  EXPECT_EQ(c->PageCount(), 10);
  c->Undo();
  EXPECT_EQ(site->ReadInt8(0), 1);  // re-read from the file
  EXPECT_EQ(c->PageCount(), 8);
  site.reset();
  other.reset();
  c->Close();
  EXPECT_EQ(File().size(), 4u * 8192);
}

TEST_F(PageManagerTest, LoweringThePageCountTruncatesOnFlush) {
  auto c = Client(4096);
  c->Open(false, false);
  c->SetPageCount(3);  // 3 pages = 2 tiles
  c->Flush();
  EXPECT_EQ(File().size(), 2u * 8192);
  auto site = c->NewPage(6);
  site->WriteInt8(1, 7);
  c->Flush();
  EXPECT_EQ(File().size(), 4u * 8192);
  EXPECT_EQ(File()[3 * 8192 + 1], 7);
  site.reset();
  c->Close();
}

// Another process grows or shrinks the file while this one only reads it:
// neither a flush nor the close may set the file back to the size seen at
// open, which would cut away the other process's writes.
TEST_F(PageManagerTest, AFlushWithoutChangesLeavesAnotherWritersFileSizeAlone) {
  auto c = Client(4096);
  c->Open(false, false);
  auto site = c->ReadPage(1);
  EXPECT_EQ(site->ReadInt8(0), 1);
  site.reset();
  // The other writer appends two tiles through its own handle.
  std::vector<uint8_t> grown = File();
  grown.resize(6u * 8192, 9);
  mem_.SetContents("/t.nmbt", grown);
  c->Flush();
  EXPECT_EQ(File().size(), 6u * 8192);
  c->Close();
  EXPECT_EQ(File(), grown);
}

TEST_F(PageManagerTest, SharingExclusivityAndEncryption) {
  auto a = Client(4096), b = Client(4096);
  a->Open(false, false);
  b->Open(false, false);
  EXPECT_EQ(pm_.StorageCount(), 1);
  auto sa = a->ReadPage(1);
  sa->WriteInt16(0, 1234);
  auto sb = b->ReadPage(1);
  EXPECT_EQ(sb->ReadInt16(0), 1234);  // seen before it is flushed
  auto x = Client(4096);
  EXPECT_THROW(x->Open(false, true), ENmbPageManager);
  auto enc = Client(4096, std::make_shared<XorCipher>(0x5a));
  try {
    enc->Open(false, false);
    ADD_FAILURE();
  } catch (const ENmbPageManager& e) {
    EXPECT_EQ(e.Reason, "Wrong encryption");
  }
  sa.reset();
  sb.reset();
  a->Undo();
  a->Close();
  b->Close();
  // An encrypted storage writes ciphertext and reads plaintext.
  enc->Open(false, false);
  auto se = enc->ReadPage(0);
  se->WriteInt8(0, 0x10);
  enc->Flush();
  EXPECT_EQ(File()[0], 0x10 ^ 0x5a);
  EXPECT_EQ(se->ReadInt8(0), 0x10);
  se.reset();
  enc->Close();
  auto missing = std::make_unique<TNmbClientStorage>(pm_, nullptr, 1, &mem_);
  missing->SetFileName("/none");
  EXPECT_THROW(missing->Open(false, false), ENmbStorageNotFound);
}

TEST_F(PageManagerTest, OverTheLimitWithEveryTileModifiedLoadingSucceeds) {
  pm_.UnregisterClient(1, 4096);
  pm_.RegisterClient(1, 8);  // one tile
  auto c = Client(8192);
  c->Open(false, false);
  std::vector<std::unique_ptr<TNmbStoragePageSite>> sites;
  for (int p = 0; p < 4; ++p) {
    sites.push_back(c->ReadPage(p));
    sites.back()->WriteInt8(0, static_cast<int8_t>(40 + p));
  }
  EXPECT_GT(pm_.CacheSize(), pm_.CacheLimit());
  c->Flush();
  for (int p = 0; p < 4; ++p) EXPECT_EQ(File()[p * 8192], 40 + p);
  sites.clear();
  c->Close();
  pm_.UnregisterClient(1, 8);
  pm_.RegisterClient(1, 4096);
}

// A flush writes the span of the sectors written since the last one; the
// file then holds exactly what the cache holds, at sector edges, across a
// straddling page and over a new tile that replaced stale bytes of the file.
TEST_F(PageManagerTest, FlushedFileEqualsTheCacheWhateverWasWritten) {
  auto c = Client(3000);  // pages straddle the 8192-byte tiles
  c->Open(false, false);
  std::vector<uint8_t> want = File();
  auto put = [&](TNmbStoragePageSite& site, int64_t page, int offset, uint8_t v) {
    site.WriteInt8(offset, static_cast<int8_t>(v));
    want[static_cast<size_t>(page * 3000 + offset)] = v;
  };
  struct TWrite {
    int64_t page;
    int offset;
  };
  const TWrite writes[][3] = {
      {{0, 0}, {0, 511}, {0, 2999}},   // first byte, a sector's end, the page's end
      {{1, 0}, {1, 512}, {2, 2000}},   // page 1 lies in tile 0; page 2 straddles tiles 0 and 1
      {{2, 2191}, {2, 2192}, {9, 5}},  // both sides of the tile edge at 8192
  };
  uint8_t v = 0x80;
  for (const auto& round : writes) {
    for (const TWrite& w : round) {
      auto site = c->ReadPage(w.page);
      put(*site, w.page, w.offset, v++);
    }
    c->Flush();
    ASSERT_EQ(File(), want);
  }
  {
    // One write over several sectors and across the tile edge.
    auto site = c->ReadPage(2);
    std::vector<uint8_t> run(1500);
    for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 7 + 1);
    site->CopyFrom(run.data(), static_cast<int>(run.size()), 1000);
    std::copy(run.begin(), run.end(), want.begin() + 2 * 3000 + 1000);
    c->Flush();
    ASSERT_EQ(File(), want);
  }
  // The page count cut to one tile and a new tile made where the file still
  // holds old bytes: the flush writes that tile whole.
  c->SetPageCount(2);
  auto site = c->NewPage(6);  // bytes 18000.. in tile 2
  site->WriteInt8(10, 42);
  c->Flush();
  std::vector<uint8_t> file = File();
  ASSERT_EQ(file.size(), 3u * 8192);
  EXPECT_EQ(file[18010], 42);
  for (size_t i = 2 * 8192; i < file.size(); ++i)
    if (i != 18010) {
      ASSERT_EQ(file[i], 0) << i;
    }
  site.reset();
  c->Close();
}

TEST_F(PageManagerTest, FailedFlushKeepsTilesModified) {
  auto c = Client(8192);
  c->Open(false, false);
  auto s = c->ReadPage(2);
  s->WriteInt8(0, 77);
  mem_.InjectWriteFault(mfFailWrite);
  EXPECT_THROW(c->Flush(), ENmbPageManager);
  EXPECT_EQ(File()[2 * 8192], 3);
  c->Flush();  // retried
  EXPECT_EQ(File()[2 * 8192], 77);
  s.reset();
  c->Close();
}

// A page manager storage inside a compound file held in memory.
class PageManagerCompoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TkxCompoundFileIntf::NewFile("/db.nmbd", 8192, mem_.get());
    cf_.Open("/db.nmbd", false, false);
  }
  // A client storage of 4096-byte pages on "/t.nmbt" in the compound file.
  std::unique_ptr<TNmbClientStorage> Client() {
    auto c = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, &cf_);
    c->SetFileName("/t.nmbt");
    c->SetPageSize(4096);
    return c;
  }

  std::shared_ptr<TkxMemFileSystem> mem_ = std::make_shared<TkxMemFileSystem>("/");
  TkxCompoundFileIntf cf_{mem_};
};

TEST_F(PageManagerCompoundTest, StorageInsideACompoundFile) {
  {
    auto c = Client();
    c->NewStorage();
    auto s = c->NewPage(5);
    s->WriteWPAnsiString(0, "stored");
    c->Flush();
    c->UpdateDir();
    s.reset();
    c->Close();
    c->Open(true, false);
    EXPECT_EQ(c->PageCount(), 6);
    EXPECT_EQ(c->ReadPage(5)->ReadWPAnsiString(0), "stored");
    c->Close();
  }
  cf_.Close();
  int findings = 0;
  TkxCompoundFileIntf checker(mem_);
  checker.SetFileName("/db.nmbd");
  EXPECT_EQ(checker.PerformCheck([&](void*, const std::string&, const std::string&) { ++findings; }, nullptr), 0);
}

TEST_F(PageManagerCompoundTest, FailedBackgroundCommitReachesUpdateDir) {
  {
    auto c = Client();
    c->NewStorage();
    auto s = c->NewPage(3);
    s->WriteWPAnsiString(0, "first");
    c->Flush();
    c->UpdateDir();
    mem_->InjectWriteFault(mfFailWrite);
    s->WriteWPAnsiString(0, "second");
    c->Flush();  // into the compound file's cache: reported as written
    ASSERT_TRUE(nmbtest::WaitForRelease(cf_));
    mem_->InjectWriteFault(mfNone);
    EXPECT_ANY_THROW(c->UpdateDir());
    s.reset();
    try {
      c->Close();
    } catch (...) {
    }
  }
  EXPECT_THROW(cf_.Close(), EkxCompoundFile);
}

TEST_F(PageManagerTest, SiteOutlivingTheLastCloseFailsCleanly) {
  auto c = Client(4096);
  c->Open(false, false);
  auto site = c->ReadPage(0);
  site->WriteInt32(0, 7);
  c->Close();  // the storage goes while the site still holds its tile
  EXPECT_THROW(site->ReadInt32(0), ENmbPageManager);
  EXPECT_THROW(site->WriteInt32(0, 8), ENmbPageManager);
  site.reset();             // lets go of the detached tile
  EXPECT_EQ(File()[0], 1);  // the unflushed write went with the storage
}

TEST_F(PageManagerTest, OneUnitSizePerStorage) {
  auto a = Client(16384);
  a->Open(false, false);
  auto s0 = a->ReadPage(0);
  s0->WriteInt32(8192, 222);
  auto b = Client(16384);
  b->Open(false, false);
  // 8192-byte pages over cached 16384-byte units would overlap them.
  EXPECT_THROW(b->SetPageSize(8192), ENmbPageManager);
  EXPECT_EQ(b->ReadPage(0)->ReadInt32(8192), 222);
  s0.reset();
  a->Flush();
  int32_t v;
  std::memcpy(&v, File().data() + 8192, 4);
  EXPECT_EQ(v, 222);
}

TEST_F(PageManagerTest, PageNumbersAreBounded) {
  auto c = Client(4096);
  c->Open(false, false);
  auto site = c->CreatePageSite();
  EXPECT_THROW(site->InitPage(int64_t(1) << 62), ENmbPageManager);
  EXPECT_THROW(site->InitPage(-1), ENmbPageManager);
  site->InitPage(10);  // beyond the end: allowed, the file grows on flush
  site.reset();
  c->Undo();
}

// A file opened read-only first and read-write later: the read-write client
// writes through to the file, and the read-only client stays read-only.
TEST_F(PageManagerTest, ReadWriteOpenAfterAReadOnlyOneWrites) {
  auto ro = Client(8192);
  ro->Open(true, false);
  auto before = ro->ReadPage(1);  // a tile cached while the storage was read-only
  EXPECT_EQ(before->ReadInt8(0), 2);
  auto rw = Client(8192);
  rw->Open(false, false);
  EXPECT_FALSE(rw->ReadOnly());
  EXPECT_TRUE(ro->ReadOnly());
  rw->ReadPage(1)->WriteInt32(4, 0x11223344);
  rw->Flush();
  std::vector<uint8_t> f = File();
  int32_t v;
  std::memcpy(&v, f.data() + 8192 + 4, 4);
  EXPECT_EQ(v, 0x11223344);
  EXPECT_EQ(before->ReadInt32(4), 0x11223344);
  // Writes through the read-only client are refused, not dropped at a flush.
  EXPECT_THROW(before->WriteInt32(8, 7), ENmbPageManager);
  EXPECT_THROW(ro->ReadPage(2)->WriteInt8(0, 9), ENmbPageManager);
  ro->Flush();
  EXPECT_EQ(File(), f);
  before.reset();
  ro->Close();
  rw->Close();
}

// Tile buffers: blocks are shared by buffers of one size, a freed buffer is
// handed out again before a block is added, and the blocks whose buffers are
// all freed are kept for the next blocks needed, of any size, instead of
// being mapped anew.
TEST(TileMemoryTest, BlocksAreSharedReusedAndKept) {
  if (!NmbTileMemoryUsesBlocks()) GTEST_SKIP() << "tile buffers come from the heap in this build";
  const size_t before = NmbTileChunkCount();
  const size_t size = 3 * 8192;  // a size no other test uses: blocks of their own
  const size_t perBlock = kNmbTileChunkSize / size;
  std::vector<TNmbTileBuffer> bufs;
  for (size_t i = 0; i < 2 * perBlock + 1; ++i) {
    bufs.push_back(NmbTakeTileBuffer(size));
    std::memset(bufs.back().get(), 0xAB, size);
  }
  const size_t held = NmbTileChunkCount();
  EXPECT_LE(held, before + 3);  // kept blocks serve first
  // Every buffer lies inside its own block and apart from the others.
  std::vector<uint8_t*> starts;
  for (auto& b : bufs) starts.push_back(b.get());
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); ++i)
    if (starts[i] < starts[i - 1] + size) ADD_FAILURE() << "buffers overlap";
  for (uint8_t* p : starts) EXPECT_LE(reinterpret_cast<uintptr_t>(p) % kNmbTileChunkSize + size, kNmbTileChunkSize);

  uint8_t* freed = bufs[5].get();
  bufs[5].reset();
  TNmbTileBuffer again = NmbTakeTileBuffer(size);
  EXPECT_EQ(again.get(), freed);
  EXPECT_EQ(again[0], 0xAB);  // handed out again as it was
  EXPECT_EQ(NmbTileChunkCount(), held);

  again.reset();
  bufs.clear();
  EXPECT_EQ(NmbTileChunkCount(), held);  // kept, not given back
  // Buffers of another size fill kept blocks: two blocks' worth.
  for (size_t i = 0; i < 2 * (kNmbTileChunkSize / (2 * 8192)); ++i) bufs.push_back(NmbTakeTileBuffer(2 * 8192));
  EXPECT_LE(NmbTileChunkCount(), held);
  bufs.clear();
  // Large buffers come from the heap.
  TNmbTileBuffer big = NmbTakeTileBuffer(kNmbTileChunkMaxBuffer + 8192);
  big[kNmbTileChunkMaxBuffer] = 1;
  EXPECT_LE(NmbTileChunkCount(), held);
}
