// The journal of a transaction's files: the old bytes of every tile a flush
// overwrites or cuts away are kept first, and putting the journal back gives
// the files as they were at the start, wherever the writes stopped; a damaged
// journal changes no file.
#include <gtest/gtest.h>

#include <cstring>

#include "NmbCommitRecord.h"
#include "NmbError.h"
#include "NmbJournal.h"
#include "NmbPageMan.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

constexpr int kTile = kNmbTileSize;

// A file of `tiles` tiles, tile i filled with `base` + i.
std::vector<uint8_t> Pattern(int tiles, uint8_t base) {
  std::vector<uint8_t> b(static_cast<size_t>(tiles) * kTile);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(base + i / kTile);
  return b;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { pm_.RegisterClient(1, 4096); }
  void TearDown() override {
    pm_.UnregisterClient(1, 4096);
    EXPECT_EQ(pm_.StorageCount(), 0);
  }
  static std::unique_ptr<TNmbClientStorage> Client(TkxMemFileSystem& fs, const std::string& name) {
    auto c = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, &fs);
    c->SetFileName(name);
    c->SetPageSize(kTile);
    c->Open(false, false);
    return c;
  }
  static void Fill(TNmbClientStorage& c, int64_t page, int at, int count, uint8_t v) {
    auto site = c.NewPage(page);
    std::vector<uint8_t> b(static_cast<size_t>(count), v);
    site->CopyFrom(b.data(), count, at);
  }
  // Copies every file of `from` into a new file system.
  static std::unique_ptr<TkxMemFileSystem> Copy(TkxMemFileSystem& from) {
    auto to = std::make_unique<TkxMemFileSystem>();
    for (const char* f : {"/t.nmbt", "/t.nmbm", "/t.nmbj"})
      if (from.FileExists(f)) to->SetContents(f, from.Contents(f));
    return to;
  }
  // Puts the journal of `fs` back over its two files.
  static void Restore(TkxMemFileSystem& fs) {
    auto t = Client(fs, "/t.nmbt"), m = Client(fs, "/t.nmbm");
    TNmbJournal j(&fs, "/t", 6, false, false);
    ASSERT_EQ(j.Open(), 0);
    j.Restore([&](int role) { return role == 0 ? t.get() : role == 1 ? m.get() : nullptr; });
    ASSERT_EQ(j.Erase(), 0);
  }
  // Two files and their journal; then a first flush of changes to both.
  void Start(TkxMemFileSystem& fs, TNmbJournal& j, std::unique_ptr<TNmbClientStorage>& t,
             std::unique_ptr<TNmbClientStorage>& m) {
    fs.SetContents("/t.nmbt", Pattern(5, 1));
    fs.SetContents("/t.nmbm", Pattern(2, 100));
    t = Client(fs, "/t.nmbt");
    m = Client(fs, "/t.nmbm");
    ASSERT_EQ(j.NewFile(), 0);
    j.Attach(0, *t);
    j.Attach(1, *m);
    Fill(*t, 1, 100, 50, 0xEE);
    Fill(*t, 3, 8000, 192, 0xEE);
    Fill(*t, 6, 0, 10, 0xEE);  // beyond the end
    t->Flush();
    Fill(*m, 0, 0, kTile, 0xEE);
    m->Flush();
  }

  TNmbPageManager& pm_ = TNmbPageManager::Instance();
};

// FNV-1a, as the journal hashes its records.
uint32_t Hash(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

// For every k, the k-th write of a second round of flushes fails (that round
// overwrites a tile again, writes others, cuts the file below its start
// size), and the files stay as they are at that moment.
TEST_F(JournalTest, PuttingItBackGivesTheFilesOfTheStartWhereverTheWritesStopped) {
  bool done = false;
  for (int cut = 0; !done; ++cut) {
    SCOPED_TRACE("cut at write " + std::to_string(cut));
    ASSERT_LT(cut, 100);
    TkxMemFileSystem fs;
    TNmbJournal j(&fs, "/t", 6, false, false);
    std::unique_ptr<TNmbClientStorage> t, m;
    Start(fs, j, t, m);
    fs.InjectWriteFault(mfFailWrite, cut);
    try {
      Fill(*t, 1, 4000, 300, 0xDD);
      Fill(*t, 4, 0, kTile, 0xDD);
      t->Flush();
      t->SetPageCount(2);  // tile 2, never written, goes too
      t->Flush();
      Fill(*m, 1, 10, 10, 0xDD);
      m->Flush();
      done = true;
    } catch (const ENmbPageManager&) {
    }
    fs.InjectWriteFault(mfNone);
    auto after = Copy(fs);  // the process ends here
    j.Close();
    t.reset();
    m.reset();
    Restore(*after);
    EXPECT_EQ(after->Contents("/t.nmbt"), Pattern(5, 1));
    EXPECT_EQ(after->Contents("/t.nmbm"), Pattern(2, 100));
    EXPECT_FALSE(after->FileExists("/t.nmbj"));
  }
}

// A journal cut anywhere in its last record restores the records before it;
// one damaged before its end, or holding a tile outside its file, changes no
// file; one with another magic is not taken for a journal.
TEST_F(JournalTest, DamagedJournalsChangeNoFile) {
  TkxMemFileSystem fs;
  std::vector<uint8_t> journal, files, memo;
  {
    TNmbJournal j(&fs, "/t", 6, false, false);
    std::unique_ptr<TNmbClientStorage> t, m;
    Start(fs, j, t, m);
    j.Close();
    journal = fs.Contents("/t.nmbj");
    files = fs.Contents("/t.nmbt");
    memo = fs.Contents("/t.nmbm");
  }
  // Header 8; file records of 18 bytes (roles 0 and 1); tile records of
  // 18 + 8192 bytes: tiles 1 and 3 of the table file, then tile 0 of memo.
  constexpr size_t kFileRec = 18, kTileRec = 18 + kTile;
  ASSERT_EQ(journal.size(), 8 + 2 * kFileRec + 3 * kTileRec);
  auto restoreFrom = [&](const std::vector<uint8_t>& bytes) {
    TkxMemFileSystem copy;
    copy.SetContents("/t.nmbt", files);
    copy.SetContents("/t.nmbm", memo);
    copy.SetContents("/t.nmbj", bytes);
    auto t = Client(copy, "/t.nmbt"), m = Client(copy, "/t.nmbm");
    TNmbJournal j(&copy, "/t", 6, false, false);
    if (int rc = j.Open(); rc < 0) return std::make_pair(rc, std::vector<uint8_t>());
    int code = 0;
    try {
      j.Restore([&](int role) { return role == 0 ? t.get() : role == 1 ? m.get() : nullptr; });
    } catch (const ENmbEngine& e) {
      code = e.Code();
    }
    j.Close();
    t.reset();
    m.reset();
    return std::make_pair(code, copy.Contents("/t.nmbt"));
  };
  const size_t lastStart = journal.size() - kTileRec;
  std::vector<uint8_t> original = Pattern(5, 1);
  // Whole: the table file of the start (its memo file too, not checked here).
  EXPECT_EQ(restoreFrom(journal), std::make_pair(0, original));
  // Cut inside the last record, or its hash wrong: the table file's tiles
  // come back all the same (the memo tile's record is the one lost).
  for (size_t cut : {lastStart + 1, lastStart + 20, journal.size() - 1}) {
    std::vector<uint8_t> b(journal.begin(), journal.begin() + static_cast<long>(cut));
    EXPECT_EQ(restoreFrom(b), std::make_pair(0, original)) << cut;
  }
  std::vector<uint8_t> lastWrong = journal;
  lastWrong.back() ^= 1;
  EXPECT_EQ(restoreFrom(lastWrong).first, 0);
  // A wrong hash before the last record, a tile beyond the file's start
  // size (with a right hash), an unknown kind: 52, nothing written.
  std::vector<uint8_t> midWrong = journal;
  midWrong[8 + 2 * kFileRec + 100] ^= 1;
  EXPECT_EQ(restoreFrom(midWrong), std::make_pair(52, files));
  for (auto [offset, value] : {std::pair<size_t, uint8_t>{2, 9}, {0, 7}}) {
    std::vector<uint8_t> b = journal;
    size_t rec = 8 + 2 * kFileRec + kTileRec;  // the second tile record
    b[rec + offset] = value;                   // tile 9 of a 5-tile file, or kind 7
    uint32_t h = Hash(b.data() + rec, kTileRec - 4);
    std::memcpy(b.data() + rec + kTileRec - 4, &h, 4);
    EXPECT_EQ(restoreFrom(b), std::make_pair(52, files)) << offset;
  }
  std::vector<uint8_t> otherMagic = journal;
  otherMagic[0] ^= 1;
  EXPECT_EQ(restoreFrom(otherMagic).first, -nmbErrCannotOpenFile);
}

// A commit record reads back whole; one cut short, changed in a byte or of
// another transaction commits nothing, and a failed write leaves nothing.
TEST(CommitRecordTest, ReadsBackWholeAndRefusesAnythingElse) {
  TkxMemFileSystem fs("/db");
  fs.ForcePath("/db");
  const std::string path = NmbCommitRecordName("/db/", 0x1234);
  EXPECT_EQ(path, "/db/txn-0000000000001234.nmbc");
  TNmbCommitRecord rec;
  rec.TransactionId = 0x1234;
  rec.Journals = {"/db/A.nmbj", "/db/B.nmbj"};
  ASSERT_EQ(NmbWriteCommitRecord(fs, path, rec, true), 0);
  EXPECT_FALSE(fs.FileExists(path + ".tmp"));
  TNmbCommitRecord back;
  ASSERT_TRUE(NmbReadCommitRecord(fs, path, back));
  EXPECT_EQ(back.TransactionId, rec.TransactionId);
  EXPECT_EQ(back.Journals, rec.Journals);
  EXPECT_TRUE(NmbCommitRecordCommits(fs, path, 0x1234, "/db/B.nmbj"));
  EXPECT_FALSE(NmbCommitRecordCommits(fs, path, 0x1235, "/db/B.nmbj"));
  EXPECT_FALSE(NmbCommitRecordCommits(fs, path, 0x1234, "/db/C.nmbj"));
  const std::vector<uint8_t> whole = fs.Contents(path);
  for (size_t cut : {size_t(0), size_t(10), whole.size() - 1}) {
    fs.SetContents(path, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_FALSE(NmbCommitRecordCommits(fs, path, 0x1234, "/db/A.nmbj")) << cut;
  }
  std::vector<uint8_t> changed = whole;
  changed[22] ^= 1;
  fs.SetContents(path, changed);
  EXPECT_FALSE(NmbCommitRecordCommits(fs, path, 0x1234, "/db/A.nmbj"));
  fs.DeleteFile(path);
  fs.InjectWriteFault(mfFailWrite);
  EXPECT_LT(NmbWriteCommitRecord(fs, path, rec, false), 0);
  EXPECT_FALSE(fs.FileExists(path));
  EXPECT_FALSE(fs.FileExists(path + ".tmp"));
}
