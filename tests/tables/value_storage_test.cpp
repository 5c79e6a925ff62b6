// A table's memo, blob and wide-memo values through transactions, the check
// of their chains and the death of a writer in the middle of a flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "NmbBaseTable.h"
#include "NmbDataValue.h"
#include "NmbEndian.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "TempDir.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

constexpr int16_t kSess = 43;
constexpr int kNote = 3;  // column numbers (1-based) of the values
constexpr int kWide = 4;
constexpr int kPic = 5;

// id RecordId, code LongInt (primary key), note Memo, wide WideMemo, pic Blob.
std::unique_ptr<TNmbTableSchema> NotesSchema() {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  EXPECT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "code", nmbLongInt, "", "", 0, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "note", nmbMemo, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "wide", nmbWideMemo, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "pic", nmbBlob, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddKey(err, "", true, "code"), 0) << err.Get().Msg;
  return s;
}

std::string WideBytes(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) {
    s.push_back(static_cast<char>(c & 0xFF));
    s.push_back(static_cast<char>(c >> 8));
  }
  return s;
}

TNmbBlobData Ansi(int fieldNo, std::string v) {
  TNmbBlobData b;
  b.FieldNo = fieldNo;
  b.AnsiData = std::move(v);
  return b;
}

TNmbBlobData Wide(int fieldNo, std::u16string v) {
  TNmbBlobData b;
  b.FieldNo = fieldNo;
  b.IsWide = true;
  b.WideData = std::move(v);
  return b;
}

// The tables live in an in-memory file system, /db/t.nmbt.
class ValueStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TNmbPageManager::Instance().RegisterClient(kSess, 8192);
    UseFiles(NewFiles());
  }
  void TearDown() override {
    t_.reset();
    TNmbPageManager::Instance().UnregisterClient(kSess, 8192);
  }

  static std::shared_ptr<TkxMemFileSystem> NewFiles() {
    auto mem = std::make_shared<TkxMemFileSystem>();
    mem->ForcePath("/db");
    return mem;
  }
  void UseFiles(std::shared_ptr<TkxMemFileSystem> mem) {
    mem_ = std::move(mem);
    sv_ = std::make_unique<TNmbServices>(kSess);
    sv_->OSFileSystem = sv_->DataFileSystem = mem_;
    sv_->SetPrivateDir(priv_.Path());
  }
  void Create() {
    TNmbBaseTable c(*sv_, 1);
    ASSERT_EQ(c.CreateFiles("/db/t.nmbt", NotesSchema(), 1000, 1, {}), 0) << sv_->LastError.Get().Msg;
  }
  std::unique_ptr<TNmbBaseTable> Open() {
    auto t = std::make_unique<TNmbBaseTable>(*sv_, 1);
    t->SetFileName("/db/t.nmbt");
    t->SetRights(kNmbRightsWrite);
    EXPECT_EQ(t->Open(false), 0) << sv_->LastError.Get().Msg;
    EXPECT_EQ(t->Setup(false), 0) << sv_->LastError.Get().Msg;
    return t;
  }

  std::vector<uint8_t> NewRec(int32_t code) {
    std::vector<uint8_t> r(static_cast<size_t>(t_->GetRecordSize()));
    EXPECT_EQ(t_->InitRecord(r.data(), true), 0) << sv_->LastError.Get().Msg;
    auto& c = t_->Schema().Columns.GetColumnDef(1);
    TNmbDataValue v;
    c.DataType->SetInteger(v, code);
    c.DataType->WriteField(v, r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
    return r;
  }
  std::vector<uint8_t> Read(int32_t recNo) {
    std::vector<uint8_t> r(static_cast<size_t>(t_->GetRecordSize()));
    EXPECT_EQ(t_->ReadRecord(recNo, r.data()), 0) << sv_->LastError.Get().Msg;
    return r;
  }
  int64_t Code(const std::vector<uint8_t>& r) {
    auto& c = t_->Schema().Columns.GetColumnDef(1);
    TNmbDataValue v;
    c.DataType->ReadField(r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size), v);
    return c.DataType->GetInteger(v);
  }
  // The stored bytes of column `col` of record `recNo` (wide text as UTF-16LE).
  std::string Value(int32_t recNo, int col) {
    std::string v;
    auto r = Read(recNo);
    EXPECT_EQ(t_->ReadBlobValue(r.data(), col, v), 0) << sv_->LastError.Get().Msg;
    return v;
  }
  void Replace(int32_t recNo, const TNmbPendingBlobs& blobs) {
    auto r = Read(recNo);
    auto o = r;
    ASSERT_EQ(t_->ReplaceRecord(r.data(), o.data(), blobs, recNo), 0) << sv_->LastError.Get().Msg;
  }
  std::string Findings() {
    std::string s;
    EXPECT_EQ(t_->Check([&](const TNmbCheckRow& r) { s += r.ObjectName + ": " + r.Description + "\n"; }), 0);
    return s;
  }

  nmbtest::TempDir priv_;
  std::shared_ptr<TkxMemFileSystem> mem_;
  std::unique_ptr<TNmbServices> sv_;
  std::unique_ptr<TNmbBaseTable> t_;
};

// (kind, number) of every entry of a redo log, from the first.
std::vector<std::pair<int, int32_t>> LogEntries(const std::vector<uint8_t>& log) {
  std::vector<std::pair<int, int32_t>> out;
  auto i32 = [&](size_t at) { return LoadLE<int32_t>(std::span<const uint8_t>(log.data() + at, 4)); };
  size_t end = log.size();
  while (end > 8) {
    int32_t len = i32(end - 4);
    if (len < 5 || static_cast<size_t>(len) + 4 + 8 > end) {
      ADD_FAILURE() << "log entry ending at " << end << " has length " << len;
      break;
    }
    size_t start = end - 4 - static_cast<size_t>(len);
    out.insert(out.begin(), {log[start], i32(start + 1)});
    end = start;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Transactions.

// The before-values of an update or delete are logged whatever write comes
// first in the transaction, wide text as wide entries, and a rollback gives
// each value back. The wide value is large enough that its entries reach the
// log file at once.
TEST_F(ValueStorageTest, RollbackGivesBackTheValuesOfAnUpdateOrDeleteWhateverCameFirst) {
  const std::string oldNote = "old note " + std::string(600, 'n');
  const std::u16string oldWide = u"alt \u00e9\u4e2d " + std::u16string(140000, u'\u00fc');
  const std::string oldPic = "\x01\x02" + std::string(900, 'p');
  struct TCase {
    const char* Name;
    bool InsertFirst;
    bool Delete;
    std::vector<std::pair<int, int32_t>> Log;  // the entries of the change to record 1
  };
  const TCase cases[] = {
      {"update as the first write", false, false, {{1, 1}, {3, kNote}, {4, kWide}, {3, kPic}}},
      {"update after an insert", true, false, {{0, 3}, {1, 1}, {3, kNote}, {4, kWide}, {3, kPic}}},
      {"delete as the first write", false, true, {{2, 1}, {3, kNote}, {4, kWide}, {3, kPic}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UseFiles(NewFiles());
    Create();
    t_ = Open();
    ASSERT_EQ(t_->AppendRecord(NewRec(1).data(), {Ansi(kNote, oldNote), Wide(kWide, oldWide), Ansi(kPic, oldPic)}), 1);
    ASSERT_EQ(t_->AppendRecord(NewRec(2).data(), {Ansi(kNote, "second")}), 2);
    ASSERT_EQ(t_->Flush(), 0);

    sv_->IsolationLevel = tilReadCommited;
    if (c.InsertFirst) ASSERT_EQ(t_->AppendRecord(NewRec(3).data(), {Ansi(kNote, "third")}), 3);
    if (c.Delete)
      ASSERT_EQ(t_->DeleteRecord(nullptr, 1), 0) << sv_->LastError.Get().Msg;
    else
      Replace(1, {Ansi(kNote, "new"), Wide(kWide, u"neu"), Ansi(kPic, "")});
    EXPECT_EQ(LogEntries(mem_->Contents("/db/t.nmbr")), c.Log);
    sv_->IsolationLevel = tilNone;
    ASSERT_EQ(t_->UndoModifications(), 0) << sv_->LastError.Get().Msg;
    while (t_->CountWriteLocks() > 0) t_->EndWrite();

    ASSERT_EQ(t_->RecordCount(), 2);
    int32_t one = Code(Read(1)) == 1 ? 1 : 2;
    // Compared whole, not printed: the values are long.
    EXPECT_TRUE(Value(one, kNote) == oldNote) << "note";
    EXPECT_TRUE(Value(one, kWide) == WideBytes(oldWide)) << "wide";
    EXPECT_TRUE(Value(one, kPic) == oldPic) << "pic";
    EXPECT_EQ(Value(3 - one, kNote), "second");
    EXPECT_EQ(Findings(), "");
    t_.reset();
  }
}

// A replaced value's chain that no record on disk can name after a kill is
// freed before the new value is written, which takes its blocks. Inside a
// transaction (the journal puts back what a kill cuts short) that is every
// chain: replacing a value again and again leaves the files as large as the
// first value made them. Outside one, the chain on disk is freed only after
// the next flush, but the chains written since are replaced in place: the
// files grow by one value, whatever the number of replacements.
TEST_F(ValueStorageTest, ReplacedValuesReuseTheirBlocksWhereNoRecordOnDiskNamesThem) {
  auto note = [](int i) { return std::to_string(100 + i) + std::string(2000, 'n'); };              // 8 memo blocks
  auto pic = [](int i) { return "\x01\x02" + std::to_string(100 + i) + std::string(3000, 'p'); };  // 6 blob blocks
  auto lastBlock = [&](const char* file) {
    std::vector<uint8_t> b = mem_->Contents(file);
    return b.size() >= 8 ? LoadLE<int32_t>(std::span<const uint8_t>(b.data() + 4, 4)) : -1;
  };
  for (bool inTransaction : {true, false}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
    UseFiles(NewFiles());
    Create();
    t_ = Open();
    ASSERT_EQ(t_->AppendRecord(NewRec(1).data(), {Ansi(kNote, note(0)), Ansi(kPic, pic(0))}), 1);
    ASSERT_EQ(t_->Flush(), 0);
    const int32_t memoLast = lastBlock("/db/t.nmbm"), blobLast = lastBlock("/db/t.nmbb");
    ASSERT_EQ(memoLast, 8);
    ASSERT_EQ(blobLast, 6);
    if (inTransaction) sv_->IsolationLevel = tilReadCommited;
    for (int i = 1; i <= 20; ++i) {
      Replace(1, {Ansi(kNote, note(i)), Ansi(kPic, pic(i))});
      // A transaction flushes the values after each change.
      if (inTransaction) {
        EXPECT_EQ(lastBlock("/db/t.nmbm"), memoLast) << "replacement " << i;
        EXPECT_EQ(lastBlock("/db/t.nmbb"), blobLast) << "replacement " << i;
      }
    }
    if (inTransaction) {
      ASSERT_EQ(t_->CommitModifications(), 0) << sv_->LastError.Get().Msg;
      sv_->IsolationLevel = tilNone;
      while (t_->CountWriteLocks() > 0) t_->EndWrite();
    }
    ASSERT_EQ(t_->Flush(), 0);
    EXPECT_EQ(lastBlock("/db/t.nmbm"), inTransaction ? memoLast : 2 * memoLast);
    EXPECT_EQ(lastBlock("/db/t.nmbb"), inTransaction ? blobLast : 2 * blobLast);
    EXPECT_TRUE(Value(1, kNote) == note(20));
    EXPECT_TRUE(Value(1, kPic) == pic(20));
    EXPECT_EQ(Findings(), "");
    t_.reset();
  }
}

// ---------------------------------------------------------------------------
// The check follows every chain.

// Two rows with 700-character notes (blocks 1-3 and 4-6 of the memo file)
// and a 1000-byte picture in row 1 (blocks 1-2 of the blob file); each case
// damages the files on disk as a crash or a bad disk could, and the check
// names the record and the column whose value no longer reads back whole.
TEST_F(ValueStorageTest, TheCheckFollowsEveryChainAndReportsWhereItBreaks) {
  auto put32 = [](std::vector<uint8_t>& f, size_t at, int32_t v) {
    StoreLE<int32_t>(std::span<uint8_t>(f.data() + at, 4), v);
  };
  struct TCase {
    const char* Name;
    const char* File;
    std::function<void(std::vector<uint8_t>&)> Damage;
    std::string Findings;
  };
  const TCase cases[] = {
      {"middle block zeroed", "/db/t.nmbm", [](auto& f) { std::fill(f.begin() + 512, f.begin() + 768, 0); },
       "Memo: Record 1, field note - Invalid block in chain.\nMemo: Unused block not in freelist\n"},
      {"chain ends before the text", "/db/t.nmbm", [&](auto& f) { put32(f, 512, -1); },
       "Memo: Record 1, field note - Chain length does not match the value's length.\n"
       "Memo: Unused block not in freelist\n"},
      {"chain runs into another value", "/db/t.nmbm", [&](auto& f) { put32(f, 5 * 256, 2); },
       "Memo: Record 2, field note - Block is used twice.\nMemo: Unused block not in freelist\n"},
      {"chain block on the free list", "/db/t.nmbm", [&](auto& f) { put32(f, 0, 2); },
       "Memo: Record 1, field note - Chain contains unused block.\n"},
      {"blob size beyond its chain", "/db/t.nmbb", [&](auto& f) { put32(f, 512 + 4, 2000); },
       "Blob: Record 1, field pic - Chain length does not match the value's length.\n"},
      {"sound files", "/db/t.nmbm", [](auto&) {}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UseFiles(NewFiles());
    Create();
    t_ = Open();
    ASSERT_EQ(
        t_->AppendRecord(NewRec(1).data(), {Ansi(kNote, std::string(700, 'a')), Ansi(kPic, std::string(1000, 'p'))}),
        1);
    ASSERT_EQ(t_->AppendRecord(NewRec(2).data(), {Ansi(kNote, std::string(700, 'b'))}), 2);
    t_.reset();
    std::vector<uint8_t> f = mem_->Contents(c.File);
    ASSERT_GE(f.size(), 7u * 256);
    c.Damage(f);
    mem_->SetContents(c.File, f);
    t_ = Open();
    EXPECT_EQ(Findings(), c.Findings);
    t_.reset();
  }
}

// ---------------------------------------------------------------------------
// A writer killed in the middle of a flush.

// Plain updates (no transaction) of memo and blob values that grow, shrink,
// vanish and come back, flushed, with the process killed at every write of
// the flush: the k-th write and every later change of a file fail (mfStop)
// and the files stay as they are. At the next open the dead writer's mark of
// changes in flight starts the recovery. Then every chain is sound, every
// row holds its value from before or after the update, and further updates
// of single rows keep each row's own values.
TEST_F(ValueStorageTest, AKillAnywhereInAFlushOfPlainUpdatesLeavesEveryChainSound) {
  constexpr int kRows = 24;
  auto note = [](int row, int round, int len) {
    return std::to_string(row) + "/" + std::to_string(round) + ":" + std::string(static_cast<size_t>(len), 'a' + row);
  };
  // Note lengths up to ten blocks, some empty; round 0 is appended, round 1
  // updated and flushed before the cut, round 2 is the update the kill cuts
  // short.
  auto length = [](int row, int round) {
    return (row + 2 * round) % 7 == 0 ? 0 : (row * 37 + round * 101) * 53 % 2600;
  };
  auto values = [&](int row, int round) {
    int len = length(row, round);
    TNmbPendingBlobs b{Ansi(kNote, len ? note(row, round, len) : ""),
                       Ansi(kPic, len ? note(row, round, len * 2 % 1700) : "")};
    return b;
  };
  auto holds = [&](int32_t recNo, int row, int round) {
    int len = length(row, round);
    return Value(recNo, kNote) == (len ? note(row, round, len) : "") &&
           Value(recNo, kPic) == (len ? note(row, round, len * 2 % 1700) : "");
  };
  int rc = -1, cuts = 0;
  for (int cut = 0; rc != 0; ++cut) {
    SCOPED_TRACE("cut at write " + std::to_string(cut));
    ASSERT_LT(cut, 2000) << "the flush never completed";
    UseFiles(NewFiles());
    Create();
    auto after = NewFiles();
    {
      t_ = Open();
      for (int row = 1; row <= kRows; ++row) ASSERT_EQ(t_->AppendRecord(NewRec(row).data(), values(row, 0)), row);
      ASSERT_EQ(t_->Flush(), 0);
      for (int row = 1; row <= kRows; ++row) Replace(row, values(row, 1));
      ASSERT_EQ(t_->Flush(), 0);
      for (int i = 0; i < kRows; ++i) Replace(i * 5 % kRows + 1, values(i * 5 % kRows + 1, 2));
      // Rows again: their values of this round are freed within it.
      for (int row = 1; row <= kRows; row += 5) Replace(row, values(row, 2));
      mem_->InjectWriteFault(mfStop, cut);
      rc = t_->Flush();
      // The process ends here: the files stay as they are now.
      TkxFindFileRec f;
      for (bool ok = mem_->FindFirstFile("/db/*", 0, f); ok; ok = mem_->FindNextFile(f))
        after->SetContents("/db/" + f.Name, mem_->Contents("/db/" + f.Name));
      mem_->FindFileClose(f);
      mem_->InjectWriteFault(mfNone);
      t_.reset();
    }
    ++cuts;
    UseFiles(after);
    t_ = Open();
    EXPECT_EQ(Findings(), "");
    ASSERT_EQ(t_->RecordCount(), kRows);
    for (int32_t n = 1; n <= kRows; ++n) {
      int row = static_cast<int>(Code(Read(n)));
      EXPECT_TRUE(holds(n, row, 1) || holds(n, row, 2)) << "row " << row;
    }
    // Single-row updates after the recovery: each row keeps its own values.
    for (int round = 0; round < 3; ++round)
      for (int32_t n = 1; n <= kRows; ++n) {
        Replace(n, values(static_cast<int>(Code(Read(n))), round));
        ASSERT_EQ(t_->Flush(), 0);
      }
    for (int32_t n = 1; n <= kRows; ++n) EXPECT_TRUE(holds(n, static_cast<int>(Code(Read(n))), 2)) << "record " << n;
    EXPECT_EQ(Findings(), "");
    t_.reset();
    if (HasFailure()) break;
  }
  RecordProperty("kill_points", cuts);
  std::printf("kill points covered: %d\n", cuts);
}

}  // namespace
