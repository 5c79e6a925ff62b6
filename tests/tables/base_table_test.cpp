// The base table: files of a new table, open and set-up, record operations
// with index upkeep, memo and blob values, record ids, checks, transactions,
// sharing between processes and foreign keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "NmbBaseTable.h"
#include "NmbDataValue.h"
#include "NmbEndian.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "TempDir.h"
#include "kxCompoundFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;

namespace {

constexpr int16_t kSess = 41;

TNmbNewIndexDef ByName() {
  TNmbNewIndexDef d;
  d.Name = "byname";
  d.Spec = "name";
  return d;
}

// id RecordId, code LongInt (primary key), name String 30, note Memo, pic Blob.
std::unique_ptr<TNmbTableSchema> PeopleSchema(bool withBlobs = true) {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  EXPECT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "code", nmbLongInt, "", "", 0, 0), 0) << err.Get().Msg;
  EXPECT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0) << err.Get().Msg;
  if (withBlobs) {
    EXPECT_EQ(s->AddColumn(err, "note", nmbMemo, "", "", cdoNullable, 0), 0) << err.Get().Msg;
    EXPECT_EQ(s->AddColumn(err, "pic", nmbBlob, "", "", cdoNullable, 0), 0) << err.Get().Msg;
  }
  EXPECT_EQ(s->AddKey(err, "", true, "code"), 0) << err.Get().Msg;
  return s;
}

class BaseTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TNmbPageManager::Instance().RegisterClient(kSess, 8192);
    InitServices();
  }
  void TearDown() override { TNmbPageManager::Instance().UnregisterClient(kSess, 8192); }

  void InitServices() {
    sv_ = std::make_unique<TNmbServices>(kSess);
    sv_->OSFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
    sv_->DataFileSystem = sv_->OSFileSystem;
    sv_->LockFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
    sv_->SetPrivateDir(dir_ / "priv");
    sv_->DrawStationNo();
  }

  std::string Path(const std::string& name = "people.nmbt") { return dir_ / name; }

  void Create(std::unique_ptr<TNmbTableSchema> s, const std::vector<TNmbNewIndexDef>& ix = {ByName()},
              const std::string& name = "people.nmbt") {
    TNmbBaseTable t(*sv_, 1);
    ASSERT_EQ(t.CreateFiles(Path(name), std::move(s), 1000, 1, ix), 0) << sv_->LastError.Get().Msg;
  }

  std::unique_ptr<TNmbBaseTable> Open(uint16_t rights = kNmbRightsWrite, const std::string& name = "people.nmbt") {
    auto t = std::make_unique<TNmbBaseTable>(*sv_, 1);
    t->SetFileName(Path(name));
    t->SetRights(rights);
    EXPECT_EQ(t->Open(false), 0) << sv_->LastError.Get().Msg;
    EXPECT_EQ(t->Setup(false), 0) << sv_->LastError.Get().Msg;
    return t;
  }

  // A new record with the given code and name (record id drawn).
  std::vector<uint8_t> Rec(TNmbBaseTable& t, int32_t code, const std::string& name) {
    std::vector<uint8_t> r(static_cast<size_t>(t.GetRecordSize()));
    EXPECT_EQ(t.InitRecord(r.data(), true), 0) << sv_->LastError.Get().Msg;
    SetInt(t, r, 1, code);
    SetStr(t, r, 2, name);
    return r;
  }
  static void SetInt(TNmbBaseTable& t, std::vector<uint8_t>& r, int col, int64_t x) {
    auto& c = t.Schema().Columns.GetColumnDef(col);
    TNmbDataValue v;
    c.DataType->SetInteger(v, x);
    c.DataType->WriteField(v, r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
  }
  static void SetStr(TNmbBaseTable& t, std::vector<uint8_t>& r, int col, const std::string& x) {
    auto& c = t.Schema().Columns.GetColumnDef(col);
    TNmbDataValue v;
    c.DataType->SetAnsiString(v, x);
    c.DataType->WriteField(v, r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
  }
  static int64_t Int(TNmbBaseTable& t, const std::vector<uint8_t>& r, int col) {
    auto& c = t.Schema().Columns.GetColumnDef(col);
    TNmbDataValue v;
    c.DataType->ReadField(r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size), v);
    return c.DataType->GetInteger(v);
  }
  std::vector<uint8_t> Read(TNmbBaseTable& t, int32_t recNo) {
    std::vector<uint8_t> r(static_cast<size_t>(t.GetRecordSize()));
    EXPECT_EQ(t.ReadRecord(recNo, r.data()), 0) << sv_->LastError.Get().Msg;
    return r;
  }
  // The codes of all records in record-number order.
  std::vector<int64_t> Codes(TNmbBaseTable& t) {
    std::vector<int64_t> out;
    for (int32_t n = t.GetFirstRecordNo(); n >= 0; n = t.GetNextRecordNo(n)) out.push_back(Int(t, Read(t, n), 1));
    return out;
  }
  std::vector<TNmbCheckRow> CheckRows(TNmbBaseTable& t) {
    std::vector<TNmbCheckRow> rows;
    EXPECT_EQ(t.Check([&](const TNmbCheckRow& r) { rows.push_back(r); }), 0);
    return rows;
  }
  static std::string Describe(const std::vector<TNmbCheckRow>& rows) {
    std::string s;
    for (auto& r : rows) s += r.ObjectName + ": " + r.Description + "\n";
    return s;
  }
  int Code() const { return sv_->LastError.Get().Code; }
  // The files of the in-memory file system `fs` take the place of the
  // directory's, without lock files.
  void UseMemFiles(std::shared_ptr<TkxMemFileSystem> fs) {
    sv_->OSFileSystem = sv_->DataFileSystem = fs;
    sv_->LockFileSystem.reset();
  }
  // The table /db/t.nmbt of the in-memory file system in use.
  std::unique_ptr<TNmbBaseTable> OpenMem(uint16_t rights = kNmbRightsWrite) {
    auto t = std::make_unique<TNmbBaseTable>(*sv_, 1);
    t->SetFileName("/db/t.nmbt");
    t->SetRights(rights);
    EXPECT_EQ(t->Open(false), 0) << sv_->LastError.Get().Msg;
    EXPECT_EQ(t->Setup(false), 0) << sv_->LastError.Get().Msg;
    return t;
  }
  // The files of /db as they are now, as a process that ends here leaves them.
  static void CopyDb(TkxMemFileSystem& from, TkxMemFileSystem& to) {
    TkxFindFileRec f;
    for (bool ok = from.FindFirstFile("/db/*", 0, f); ok; ok = from.FindNextFile(f))
      to.SetContents("/db/" + f.Name, from.Contents("/db/" + f.Name));
    from.FindFileClose(f);
  }

  nmbtest::TempDir dir_;
  std::unique_ptr<TNmbServices> sv_;
};

// ---------------------------------------------------------------------------

TEST_F(BaseTableTest, CreateWritesEveryFileAndOpenRegistersTheIndexes) {
  Create(PeopleSchema());
  for (auto f : {"people.nmbt", "people!byname.nmbi", "people!sys_Primary.nmbi", "people!sys_Inr.nmbi", "people.nmbm",
                 "people.nmbb"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / f)) << f;
  auto t = Open();
  EXPECT_EQ(t->Name(), "people");
  EXPECT_EQ(t->IndexCount(), 3);
  EXPECT_GE(t->FindIndex("byname"), 0);
  EXPECT_TRUE(t->IndexIsPrimary(t->FindIndex("sys_Primary")));
  EXPECT_EQ(t->IndexName(t->RecordIdIndexNo()), "sys_Inr");
  EXPECT_EQ(t->IdIndexNo(), t->FindIndex("sys_Primary"));
  std::vector<std::string> files = t->GetFileNames();
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files.front(), Path());
  EXPECT_EQ(files[4], Path("people.nmbm"));
  EXPECT_EQ(files[5], Path("people.nmbb"));
  EXPECT_EQ(t->Close(), 0);
  EXPECT_FALSE(t->GetActive());

  // Old levels and missing files.
  TNmbBaseTable old(*sv_, 2);
  auto s3 = std::make_unique<TNmbTableSchema>(3);
  EXPECT_EQ(old.CreateFiles(Path("old.dat"), std::move(s3), 10, 1, {}), -117);
  TNmbBaseTable missing(*sv_, 3);
  missing.SetFileName(Path("none.nmbt"));
  EXPECT_EQ(missing.Open(false), -37);
}

TEST_F(BaseTableTest, AppendReplaceDeleteKeepIndexesAndUniqueKeys) {
  Create(PeopleSchema(false));
  auto t = Open();
  for (int i = 1; i <= 5; ++i) {
    auto r = Rec(*t, i * 10, "n" + std::to_string(i));
    ASSERT_EQ(t->AppendRecord(r.data(), {}), i) << sv_->LastError.Get().Msg;
  }
  // A duplicate key is refused and no index changes.
  auto dup = Rec(*t, 30, "dup");
  EXPECT_EQ(t->AppendRecord(dup.data(), {}), -30);
  EXPECT_NE(sv_->LastError.Get().Msg.find("code"), std::string::npos) << sv_->LastError.Get().Msg;
  for (int i = 0; i < t->IndexCount(); ++i) EXPECT_EQ(t->OpenIndex(i)->ItemCount(), 5) << t->IndexName(i);

  // Replacing with the own key succeeds; with another's key fails.
  auto r2 = Read(*t, 2);
  auto orig = r2;
  SetStr(*t, r2, 2, "renamed");
  EXPECT_EQ(t->ReplaceRecord(r2.data(), orig.data(), {}, 2), 0) << sv_->LastError.Get().Msg;
  SetInt(*t, r2, 1, 40);
  EXPECT_EQ(t->ReplaceRecord(r2.data(), orig.data(), {}, 2), -30);
  EXPECT_EQ(Int(*t, Read(*t, 2), 1), 20);

  // Deleting record 3 of 5 moves record 5 into 3.
  EXPECT_EQ(t->DeleteRecord(nullptr, 3), 0) << sv_->LastError.Get().Msg;
  EXPECT_EQ(Codes(*t), (std::vector<int64_t>{10, 20, 50, 40}));
  EXPECT_EQ(t->RecordCount(), 4);
  // Record numbers outside 1 to the count.
  std::vector<uint8_t> buf(static_cast<size_t>(t->GetRecordSize()));
  for (int32_t bad : {0, -1, 5, INT32_MAX}) {
    EXPECT_EQ(t->ReadRecord(bad, buf.data()), -19) << bad;
    EXPECT_EQ(t->DeleteRecord(nullptr, bad), -19) << bad;
    EXPECT_EQ(t->ReplaceRecord(buf.data(), buf.data(), {}, bad), -19) << bad;
  }
  // The freed key can be used again, the moved record keeps its keys.
  auto again = Rec(*t, 30, "again");
  EXPECT_EQ(t->AppendRecord(again.data(), {}), 5);
  auto moved = Rec(*t, 50, "x");
  EXPECT_EQ(t->AppendRecord(moved.data(), {}), -30);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
  EXPECT_EQ(t->Close(), 0);

  // Everything is there after reopening.
  t = Open();
  EXPECT_EQ(Codes(*t), (std::vector<int64_t>{10, 20, 50, 40, 30}));
  EXPECT_TRUE(CheckRows(*t).empty());
  EXPECT_EQ(t->ClearDat(), 5);
  EXPECT_EQ(t->RecordCount(), 0);
  EXPECT_EQ(t->ReadNextRecordId(), 1);
  EXPECT_TRUE(CheckRows(*t).empty());
}

TEST_F(BaseTableTest, MemoAndBlobValuesAreWrittenReplacedAndFreed) {
  Create(PeopleSchema());
  auto t = Open();
  std::string big(5000, 'b');
  auto r = Rec(*t, 1, "a");
  TNmbPendingBlobs blobs(2);
  blobs[0].FieldNo = 4;
  blobs[0].AnsiData = "first note";
  blobs[1].FieldNo = 5;
  blobs[1].AnsiData = big;
  ASSERT_EQ(t->AppendRecord(r.data(), blobs), 1) << sv_->LastError.Get().Msg;
  auto back = Read(*t, 1);
  std::string v;
  EXPECT_EQ(t->ReadBlobValue(back.data(), 4, v), 0);
  EXPECT_EQ(v, "first note");
  EXPECT_EQ(t->ReadBlobValue(back.data(), 5, v), 0);
  EXPECT_EQ(v, big);

  // Replacing frees the old chain: no unused block is left behind.
  TNmbPendingBlobs repl(1);
  repl[0].FieldNo = 5;
  repl[0].AnsiData = "small";
  auto orig = back;
  ASSERT_EQ(t->ReplaceRecord(back.data(), orig.data(), repl, 1), 0) << sv_->LastError.Get().Msg;
  back = Read(*t, 1);
  EXPECT_EQ(t->ReadBlobValue(back.data(), 5, v), 0);
  EXPECT_EQ(v, "small");
  EXPECT_EQ(t->ReadBlobValue(back.data(), 4, v), 0);
  EXPECT_EQ(v, "first note");
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));

  // A failed replace (duplicate key) leaves the old value readable and frees
  // the new chain.
  auto r2 = Rec(*t, 2, "b");
  ASSERT_EQ(t->AppendRecord(r2.data(), {}), 2);
  auto bad = Read(*t, 2);
  SetInt(*t, bad, 1, 1);
  EXPECT_EQ(t->ReplaceRecord(bad.data(), bad.data(), blobs, 2), -30);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));

  EXPECT_EQ(t->DeleteRecord(nullptr, 1), 0);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
}

TEST_F(BaseTableTest, RecordIds) {
  Create(PeopleSchema(false));
  auto t = Open();
  auto a = Rec(*t, 1, "a");
  auto b = Rec(*t, 2, "b");
  EXPECT_EQ(Int(*t, a, 0), 1);
  EXPECT_EQ(Int(*t, b, 0), 2);
  // Only the last id drawn is given back.
  EXPECT_EQ(t->CancelAutoNum(1), 0);
  EXPECT_EQ(t->ReadNextRecordId(), 3);
  EXPECT_EQ(t->CancelAutoNum(2), 0);
  EXPECT_EQ(t->ReadNextRecordId(), 2);
  // An explicit id beyond the counter moves it on.
  SetInt(*t, a, 0, 100);
  EXPECT_EQ(t->AdjustRecordId(a.data()), 0);
  EXPECT_EQ(t->ReadNextRecordId(), 101);
  ASSERT_EQ(t->AppendRecord(a.data(), {}), 1);
  EXPECT_EQ(t->SetNextRecordId(7), 0);
  EXPECT_EQ(t->RecalcAutoInc(), 0);
  EXPECT_EQ(t->ReadNextRecordId(), 101);
  // The counter stops below the largest id.
  EXPECT_EQ(t->SetNextRecordId(INT32_MAX), 0);
  std::vector<uint8_t> r(static_cast<size_t>(t->GetRecordSize()));
  EXPECT_EQ(t->InitRecord(r.data(), true), -171);
  EXPECT_EQ(t->ReadNextRecordId(), INT32_MAX);
  // Without the append right.
  t->SetRights(kNmbRightEdit);
  EXPECT_EQ(t->SetAutoNum(r.data()), -160);
}

TEST_F(BaseTableTest, UserIndexesAreCreatedDeletedAndRebuilt) {
  Create(PeopleSchema(false), {});
  auto t = Open();
  for (int i = 1; i <= 50; ++i) {
    auto r = Rec(*t, i, i % 2 ? "odd" : "even");
    ASSERT_EQ(t->AppendRecord(r.data(), {}), i);
  }
  // A unique index over duplicate values is refused and leaves no file.
  EXPECT_EQ(t->CreateUserIndex("uname", "name", true), -30);
  EXPECT_EQ(t->FindIndex("uname"), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "people!uname.nmbi"));
  ASSERT_EQ(t->CreateUserIndex("byname", "name, -code", false), 0) << sv_->LastError.Get().Msg;
  int no = t->FindIndex("byname");
  ASSERT_GE(no, 0);
  EXPECT_EQ(t->OpenIndex(no)->ItemCount(), 50);
  EXPECT_EQ(t->IndexSpec(no, true), "name, -code");
  EXPECT_EQ(t->RegenIndex(), 0);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
  t->Close();

  // Reopened: the index is known by name; a lost system index is rebuilt.
  std::filesystem::remove(dir_ / "people!sys_Primary.nmbi");
  t = Open();
  EXPECT_GE(t->FindIndex("byname"), 0);
  EXPECT_EQ(t->OpenIndex(t->FindIndex("sys_Primary"))->ItemCount(), 50);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
  EXPECT_EQ(t->DeleteIndex("byname"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "people!byname.nmbi"));
  t->Close();
  t = Open();
  EXPECT_EQ(t->FindIndex("byname"), -1);
}

// A user index whose file is damaged stays closed; no record may change
// while one of its keys could not be kept (code 95), and nothing is written.
TEST_F(BaseTableTest, ChangesNeedEveryIndexOpen) {
  Create(PeopleSchema(false));
  {
    auto t = Open();
    for (int i = 1; i <= 3; ++i) {
      auto r = Rec(*t, i, "n");
      ASSERT_EQ(t->AppendRecord(r.data(), {}), i);
    }
  }
  nmbtest::WriteFile(dir_ / "people!byname.nmbi", std::string(8192, 'x'));
  auto t = Open();
  auto r = Rec(*t, 9, "n");
  EXPECT_EQ(t->AppendRecord(r.data(), {}), -95);
  EXPECT_EQ(t->DeleteRecord(nullptr, 1), -95);
  auto r2 = Read(*t, 2);
  EXPECT_EQ(t->ReplaceRecord(r2.data(), r2.data(), {}, 2), -95);
  EXPECT_EQ(t->RecordCount(), 3);
  EXPECT_EQ(t->OpenIndex(t->FindIndex("sys_Primary"))->ItemCount(), 3);
  // Deleting the broken index lets the table change again.
  EXPECT_EQ(t->DeleteIndex("byname"), 0);
  EXPECT_EQ(t->DeleteRecord(nullptr, 1), 0);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
}

TEST_F(BaseTableTest, RenameMovesEveryFile) {
  Create(PeopleSchema());
  auto t = Open();
  auto r = Rec(*t, 1, "n");
  ASSERT_EQ(t->AppendRecord(r.data(), {}), 1);
  ASSERT_EQ(t->Rename("staff"), 0) << sv_->LastError.Get().Msg;
  EXPECT_EQ(t->Name(), "staff");
  EXPECT_TRUE(t->GetActive());
  EXPECT_EQ(t->RecordCount(), 1);
  for (auto f :
       {"staff.nmbt", "staff!byname.nmbi", "staff!sys_Primary.nmbi", "staff!sys_Inr.nmbi", "staff.nmbm", "staff.nmbb"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / f)) << f;
  for (auto f : {"people.nmbt", "people!byname.nmbi", "people.nmbm"})
    EXPECT_FALSE(std::filesystem::exists(dir_ / f)) << f;
  EXPECT_TRUE(CheckRows(*t).empty());
}

TEST_F(BaseTableTest, CheckReportsDamagedIndexesAndStops) {
  Create(PeopleSchema(false));
  auto t = Open();
  for (int i = 1; i <= 20; ++i) {
    auto r = Rec(*t, i, "n");
    ASSERT_EQ(t->AppendRecord(r.data(), {}), i);
  }
  // Take one key out of "byname" behind the table's back.
  TNmbIndexFile* ix = t->OpenIndex(t->FindIndex("byname"));
  ASSERT_NE(ix, nullptr);
  std::vector<uint8_t> first;
  ASSERT_EQ(ix->Erster_Index(first), 0);
  ASSERT_TRUE(ix->Loesche_Index(first));
  auto rows = CheckRows(*t);
  std::set<std::string> texts;
  for (auto& r : rows) {
    EXPECT_EQ(r.TableName, "people");
    EXPECT_EQ(r.ObjectName, "byname");
    EXPECT_EQ(r.ObjectType, tcoIndex);
    texts.insert(r.Description + "/" + std::to_string(r.Severity));
  }
  EXPECT_EQ(texts,
            (std::set<std::string>{"Index has wrong number of items/2", "Index does not include all table records/1"}));
  // A delete needs every key: the rebuilt index makes it whole again.
  EXPECT_EQ(t->RebuildIndex("byname"), 0);
  EXPECT_TRUE(CheckRows(*t).empty());
  // The progress callback stops the check after its first step.
  std::vector<TNmbCheckRow> stop;
  EXPECT_EQ(t->Check([&](const TNmbCheckRow& r) { stop.push_back(r); }, [](int, int) { return 1; }), 0);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].Description, "user terminated table analysis");
  EXPECT_EQ(stop[0].Severity, 0);
}

// An index on a nullable char(250) has items of 256 bytes and so pages of
// 16384 bytes: it is created, opened again, takes records, finds them and
// checks clean.
TEST_F(BaseTableTest, IndexOnAWideCharColumnWorksAcrossReopening) {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  ASSERT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0) << err.Get().Msg;
  ASSERT_EQ(s->AddColumn(err, "code", nmbLongInt, "", "", 0, 0), 0) << err.Get().Msg;
  ASSERT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 250), 0) << err.Get().Msg;
  ASSERT_EQ(s->AddKey(err, "", true, "code"), 0) << err.Get().Msg;
  Create(std::move(s), {ByName()});
  auto name = [](int i) { return std::string(200, 'n') + std::to_string(1000 + (i * 37) % 400); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto t = Open();
    int ix = t->FindIndex("byname");
    ASSERT_GE(ix, 0);
    TNmbIndexFile* f = t->OpenIndex(ix);
    ASSERT_NE(f, nullptr) << sv_->LastError.Get().Msg;
    EXPECT_EQ(f->Tree().GetPageSize(), 16384);
    for (int i = round * 200 + 1; i <= round * 200 + 200; ++i) {
      auto r = Rec(*t, i, name(i));
      ASSERT_GT(t->AppendRecord(r.data(), {}), 0) << sv_->LastError.Get().Msg;
    }
    EXPECT_EQ(f->ItemCount(), (round + 1) * 200);
    auto probe = Rec(*t, 0, name(150));
    int32_t found = t->LookupKey(ix, probe.data());
    ASSERT_GT(found, 0) << sv_->LastError.Get().Msg;
    EXPECT_EQ(Int(*t, Read(*t, found), 1), 150);
    EXPECT_EQ(Describe(CheckRows(*t)), "");
    EXPECT_EQ(t->Close(), 0);
  }
}

TEST_F(BaseTableTest, SingleFileDatabase) {
  std::string host = dir_ / "db.nmbd";
  TkxCompoundFileIntf::NewFile(host);
  auto cf = std::make_shared<TkxCompoundFileIntf>();
  cf->SetFileName(host);
  ASSERT_TRUE(cf->Open());
  sv_->DataFileSystem = cf;
  {
    TNmbBaseTable c(*sv_, 1);
    ASSERT_EQ(c.CreateFiles("/people.nmbt", PeopleSchema(), 100, 1, {ByName()}), 0) << sv_->LastError.Get().Msg;
    EXPECT_TRUE(cf->FileExists("/people!byname.nmbi"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "people.nmbt"));
  }
  for (int round = 0; round < 2; ++round) {
    TNmbBaseTable t(*sv_, 1);
    t.SetFileName("/people.nmbt");
    t.SetRights(kNmbRightsWrite);
    ASSERT_EQ(t.Open(false), 0) << sv_->LastError.Get().Msg;
    ASSERT_EQ(t.Setup(false), 0) << sv_->LastError.Get().Msg;
    EXPECT_EQ(t.FileSystem(), cf.get());
    EXPECT_EQ(t.RecordCount(), round * 3);
    for (int i = 1; i <= 3; ++i) {
      auto r = Rec(t, round * 10 + i, "x");
      ASSERT_EQ(t.AppendRecord(r.data(), {}), round * 3 + i) << sv_->LastError.Get().Msg;
    }
    EXPECT_TRUE(CheckRows(t).empty());
    EXPECT_EQ(t.Close(), 0);
  }
  // The lock file lies beside the host file while the table is open.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db!people.nmbl"));
  sv_->DataFileSystem.reset();
  cf->Close();
}

TEST_F(BaseTableTest, BPlusTableKeysRecordsById) {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  ASSERT_EQ(s->AddColumn(err, "_XXX", nmbRecordId, "", "", 0, 1), 0);
  ASSERT_EQ(s->AddColumn(err, "code", nmbLongInt, "", "", 0, 0), 0);
  ASSERT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0);
  ASSERT_EQ(s->AddKey(err, "", true, "code"), 0);
  Create(std::move(s), {ByName()}, "bp.nmbt");
  auto t = Open(kNmbRightsWrite, "bp.nmbt");
  for (int i = 1; i <= 5; ++i) {
    auto r = Rec(*t, i * 10, "n");
    ASSERT_EQ(t->AppendRecord(r.data(), {}), i) << sv_->LastError.Get().Msg;
  }
  EXPECT_EQ(t->DeleteRecord(nullptr, 3), 0) << sv_->LastError.Get().Msg;
  EXPECT_EQ(Codes(*t), (std::vector<int64_t>{10, 20, 40, 50}));
  std::vector<uint8_t> buf(static_cast<size_t>(t->GetRecordSize()));
  EXPECT_EQ(t->ReadRecord(3, buf.data()), -19);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
}

TEST_F(BaseTableTest, UndoModificationsRestoresTheTable) {
  Create(PeopleSchema());
  auto t = Open();
  for (int i = 1; i <= 4; ++i) {
    auto r = Rec(*t, i, "keep");
    TNmbPendingBlobs b(1);
    b[0].FieldNo = 4;
    b[0].AnsiData = "note " + std::to_string(i);
    ASSERT_EQ(t->AppendRecord(r.data(), b), i);
  }
  sv_->IsolationLevel = tilReadCommited;
  auto r = Rec(*t, 9, "new");
  ASSERT_EQ(t->AppendRecord(r.data(), {}), 5);
  EXPECT_TRUE(t->HasRedoLog());
  auto r2 = Read(*t, 2);
  auto o2 = r2;
  SetStr(*t, r2, 2, "changed");
  TNmbPendingBlobs nb(1);
  nb[0].FieldNo = 4;
  nb[0].AnsiData = "changed note";
  ASSERT_EQ(t->ReplaceRecord(r2.data(), o2.data(), nb, 2), 0);
  ASSERT_EQ(t->DeleteRecord(nullptr, 1), 0);
  ASSERT_EQ(t->DeleteRecord(nullptr, 3), 0);
  sv_->IsolationLevel = tilNone;
  ASSERT_EQ(t->UndoModifications(), 0) << sv_->LastError.Get().Msg;
  while (t->CountWriteLocks() > 0) t->EndWrite();
  EXPECT_FALSE(t->HasRedoLog());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "people.nmbr"));
  EXPECT_EQ(Codes(*t), (std::vector<int64_t>{1, 2, 3, 4}));
  for (int n = 1; n <= 4; ++n) {
    std::string v;
    auto rec = Read(*t, n);
    EXPECT_EQ(t->ReadBlobValue(rec.data(), 4, v), 0);
    EXPECT_EQ(v, "note " + std::to_string(Int(*t, rec, 1)));
  }
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));

  // Committed changes stay.
  sv_->IsolationLevel = tilReadCommited;
  auto c = Rec(*t, 20, "committed");
  ASSERT_EQ(t->AppendRecord(c.data(), {}), 5);
  sv_->IsolationLevel = tilNone;
  EXPECT_EQ(t->CommitModifications(), 0);
  while (t->CountWriteLocks() > 0) t->EndWrite();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "people.nmbr"));
  EXPECT_EQ(t->RecordCount(), 5);
}

// ---------------------------------------------------------------------------
// Several processes.

// Runs `f` in a child process; its exit code (or 100 + signal).
template <typename F>
int InChild(F&& f) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = f();
    } catch (...) {
      rc = 99;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(BaseTableTest, TwoProcessesAppendingKeepEveryRow) {
  Create(PeopleSchema(false));
  constexpr int kEach = 300;
  auto work = [&](int base) {
    InitServices();
    auto t = Open();
    for (int i = 0; i < kEach; ++i) {
      auto r = Rec(*t, base + i, "p");
      if (t->AppendRecord(r.data(), {}) <= 0) {
        std::fprintf(stderr, "append %d: %s count %d id %d\n", i, sv_->LastError.Get().Msg.c_str(), t->RecordCount(),
                     (int)Int(*t, r, 0));
        return 2;
      }
      // What the session's unlock thread does between statements.
      t->CheckDeferredUnlock(UINT64_MAX);
    }
    return t->Close() == 0 ? 0 : 3;
  };
  pid_t a = fork();
  if (a == 0) _exit(work(100000));
  pid_t b = fork();
  if (b == 0) _exit(work(200000));
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
  auto t = Open();
  EXPECT_EQ(t->RecordCount(), 2 * kEach);
  std::set<int64_t> codes, ids;
  for (int32_t n = 1; n <= t->RecordCount(); ++n) {
    auto r = Read(*t, n);
    codes.insert(Int(*t, r, 1));
    ids.insert(Int(*t, r, 0));
  }
  EXPECT_EQ(codes.size(), size_t(2 * kEach));
  EXPECT_EQ(ids.size(), size_t(2 * kEach));
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
}

TEST_F(BaseTableTest, KilledTransactionIsRolledBackAtTheNextOpen) {
  Create(PeopleSchema());
  int rc = InChild([&] {
    InitServices();
    auto t = Open();
    for (int i = 1; i <= 10; ++i) {
      auto r = Rec(*t, i, "committed");
      if (t->AppendRecord(r.data(), {}) != i) return 2;
    }
    if (t->Flush() != 0) return 3;
    sv_->IsolationLevel = tilReadCommited;
    for (int i = 11; i <= 20; ++i) {
      auto r = Rec(*t, i, "lost");
      TNmbPendingBlobs b(1);
      b[0].FieldNo = 4;
      b[0].AnsiData = std::string(700, 'x');
      if (t->AppendRecord(r.data(), b) != i) return 4;
    }
    auto r = Read(*t, 2);
    auto o = r;
    SetStr(*t, r, 2, "lost");
    if (t->ReplaceRecord(r.data(), o.data(), {}, 2) != 0) return 5;
    if (t->DeleteRecord(nullptr, 1) != 0) return 6;
    raise(SIGKILL);
    return 7;
  });
  ASSERT_EQ(rc, 100 + SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "people.nmbr"));
  auto t = Open();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "people.nmbr"));
  std::vector<int64_t> codes = Codes(*t);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (int32_t n = 1; n <= t->RecordCount(); ++n) {
    auto r = Read(*t, n);
    auto& c = t->Schema().Columns.GetColumnDef(2);
    TNmbDataValue v;
    c.DataType->ReadField(r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size), v);
    EXPECT_EQ(c.DataType->GetAnsiString(v), "committed");
  }
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
}

// A transaction far larger than the page cache: index pages are written out
// while it runs, so at the kill the index files hold any mix of old and new
// pages. The next open undoes the records and rebuilds the indexes.
TEST_F(BaseTableTest, KilledLargeTransactionIsRolledBackWhateverItsIndexFilesHold) {
  {
    TNmbBaseTable t(*sv_, 1);
    ASSERT_EQ(t.CreateFiles(Path("people.nmbt"), PeopleSchema(false), 100000, 1, {ByName()}), 0)
        << sv_->LastError.Get().Msg;
  }
  constexpr int kCommitted = 500, kLost = 6000;
  int rc = InChild([&] {
    // A cache of 64 KB: the transaction's pages cannot all stay in it.
    TNmbPageManager::Instance().UnregisterClient(kSess, 8192 - 64);
    InitServices();
    auto t = Open();
    for (int i = 1; i <= kCommitted; ++i) {
      auto r = Rec(*t, i, "committed " + std::to_string(i));
      if (t->AppendRecord(r.data(), {}) != i) return 2;
    }
    if (t->Flush() != 0) return 3;
    sv_->IsolationLevel = tilReadCommited;
    for (int i = kCommitted + 1; i <= kCommitted + kLost; ++i) {
      auto r = Rec(*t, (i * 7919) % 100000 + 100000, "lost " + std::to_string(i * 31 % 977));
      if (t->AppendRecord(r.data(), {}) != i) return 4;
    }
    // Part of the transaction reaches the files.
    if (t->Flush() != 0) return 8;
    for (int n = 1; n <= kCommitted; n += 3) {
      auto r = Read(*t, n);
      auto o = r;
      SetStr(*t, r, 2, "changed");
      if (t->ReplaceRecord(r.data(), o.data(), {}, n) != 0) return 5;
    }
    for (int n = 2; n <= kCommitted; n += 50)
      if (t->DeleteRecord(nullptr, n) != 0) return 6;
    raise(SIGKILL);
    return 7;
  });
  ASSERT_EQ(rc, 100 + SIGKILL);
  auto t = Open();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "people.nmbr"));
  std::vector<int64_t> codes = Codes(*t);
  std::sort(codes.begin(), codes.end());
  std::vector<int64_t> want;
  for (int i = 1; i <= kCommitted; ++i) want.push_back(i);
  EXPECT_EQ(codes, want);
  for (int32_t n = 1; n <= t->RecordCount(); ++n) {
    auto r = Read(*t, n);
    auto& c = t->Schema().Columns.GetColumnDef(2);
    TNmbDataValue v;
    c.DataType->ReadField(r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size), v);
    EXPECT_EQ(c.DataType->GetAnsiString(v).rfind("committed ", 0), 0u) << n;
  }
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
}

TEST_F(BaseTableTest, DeadWriterDoesNotBlockOthers) {
  Create(PeopleSchema(false));
  // Open before the writer dies: its lock wait runs out, the session check
  // removes the dead slot, and the log the writer left is recovered before
  // this session makes its own.
  auto early = Open();
  int rc = InChild([&] {
    InitServices();
    auto t = Open();
    if (t->BeginWrite(true) != 0) return 2;
    raise(SIGKILL);
    return 3;
  });
  ASSERT_EQ(rc, 100 + SIGKILL);
  ASSERT_EQ(early->BeginWrite(true), 0) << sv_->LastError.Get().Msg;
  early->EndWrite();
  early.reset();
  auto t = Open();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(t->BeginWrite(true), 0) << sv_->LastError.Get().Msg;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  t->EndWrite();
  auto r = Rec(*t, 1, "after");
  EXPECT_EQ(t->AppendRecord(r.data(), {}), 1);
}

TEST_F(BaseTableTest, OtherSessionSeesAppendsAndMoves) {
  Create(PeopleSchema(false));
  auto a = Open();
  TNmbServices sv2(kSess);
  sv2.OSFileSystem = sv_->OSFileSystem;
  sv2.DataFileSystem = sv_->DataFileSystem;
  sv2.LockFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
  sv2.DrawStationNo();
  TNmbBaseTable b(sv2, 1);
  b.SetFileName(Path());
  b.SetRights(kNmbRightsWrite);
  ASSERT_EQ(b.Open(false), 0);
  ASSERT_EQ(b.Setup(false), 0);
  struct TMoves : TNmbTableListener {
    std::vector<std::pair<int32_t, int32_t>> Moves;
    void RecordMoved(int32_t f, int32_t t) override { Moves.emplace_back(f, t); }
  } moves;
  b.AddListener(&moves);
  for (int i = 1; i <= 5; ++i) {
    auto r = Rec(*a, i, "a");
    ASSERT_EQ(a->AppendRecord(r.data(), {}), i);
  }
  ASSERT_EQ(a->DeleteRecord(nullptr, 2), 0);
  a->CheckDeferredUnlock(UINT64_MAX);
  // Editing the former last record: the lock replays the move first, so
  // the number is found to be gone.
  EXPECT_EQ(b.CheckEdit(5, nullptr), -19);
  EXPECT_EQ(b.CheckUpdate(), 0);
  EXPECT_EQ(b.RecordCount(), 4);
  EXPECT_EQ(moves.Moves, (std::vector<std::pair<int32_t, int32_t>>{{5, 2}}));
  // Both sessions asking for the same edit lock.
  EXPECT_EQ(a->CheckEdit(3, nullptr), 0);
  EXPECT_EQ(b.CheckEdit(3, nullptr), -105);
  EXPECT_EQ(a->EndEdit(3), 0);
  EXPECT_EQ(b.CheckEdit(3, nullptr), 0);
  b.EndEdit(3);
  b.RemoveListener(&moves);
  b.Close();
}

// ---------------------------------------------------------------------------
// Foreign keys.

class TResolver : public TNmbRelationResolver {
 public:
  std::vector<TNmbBaseTable*> Tables;  // relation index = position + 1
  int16_t FindOrOpenRelation(const std::string& name, uint16_t) override {
    for (size_t i = 0; i < Tables.size(); ++i)
      if (NmbSameText(Tables[i]->Name(), name)) return static_cast<int16_t>(i + 1);
    return -184;
  }
  TNmbBaseTable* GetBaseTable(int16_t idx) override {
    return idx >= 1 && idx <= static_cast<int16_t>(Tables.size()) ? Tables[static_cast<size_t>(idx - 1)] : nullptr;
  }
  std::vector<int16_t> ActiveRelations() override {
    std::vector<int16_t> out;
    for (size_t i = 0; i < Tables.size(); ++i) out.push_back(static_cast<int16_t>(i + 1));
    return out;
  }
};

TEST_F(BaseTableTest, ForeignKeysChildAndParentSide) {
  Create(PeopleSchema(false));
  for (auto action : {traNone, traCascade, traSetNull}) {
    SCOPED_TRACE(action);
    std::string childName = "orders" + std::to_string(action) + ".nmbt";
    auto cs = std::make_unique<TNmbTableSchema>(6);
    TNmbLastError err;
    ASSERT_EQ(cs->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
    ASSERT_EQ(cs->AddColumn(err, "person", nmbLongInt, "", "", cdoNullable, 0), 0);
    ASSERT_EQ(cs->AddColumn(err, "what", nmbString, "", "", cdoNullable, 20), 0);
    cs->ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>("fkp", "person", "people", "code", traNone, action));
    Create(std::move(cs), {}, childName);

    TResolver res;
    auto parent = Open();
    parent->SetRelIdx(1);
    parent->SetResolver(&res);
    res.Tables.push_back(parent.get());
    auto child = std::make_unique<TNmbBaseTable>(*sv_, 2);
    child->SetFileName(Path(childName));
    child->SetRights(kNmbRightsWrite);
    child->SetResolver(&res);
    ASSERT_EQ(child->Open(false), 0);
    ASSERT_EQ(child->Setup(false), 0) << sv_->LastError.Get().Msg;
    res.Tables.push_back(child.get());

    parent->ClearDat();
    for (int i = 1; i <= 2; ++i) {
      auto p = Rec(*parent, i, "p");
      ASSERT_EQ(parent->AppendRecord(p.data(), {}), i);
    }
    std::vector<uint8_t> o(static_cast<size_t>(child->GetRecordSize()));
    child->InitRecord(o.data(), true);
    SetInt(*child, o, 1, 7);
    EXPECT_EQ(child->AppendRecord(o.data(), {}), -179);
    child->InitRecord(o.data(), true);  // person NULL: no parent needed
    EXPECT_EQ(child->AppendRecord(o.data(), {}), 1) << sv_->LastError.Get().Msg;
    child->InitRecord(o.data(), true);
    SetInt(*child, o, 1, 1);
    EXPECT_EQ(child->AppendRecord(o.data(), {}), 2);
    EXPECT_EQ(child->AppendRecord(o.data(), {}), 3);

    int rc = parent->DeleteRecord(nullptr, 1);
    if (action == traNone) {
      EXPECT_EQ(rc, -180);
      EXPECT_EQ(child->RecordCount(), 3);
      EXPECT_EQ(parent->RecordCount(), 2);
    } else if (action == traCascade) {
      EXPECT_EQ(rc, 0) << sv_->LastError.Get().Msg;
      EXPECT_EQ(child->RecordCount(), 1);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(child->RecordCount(), 3);
    }
    child->Close();
    parent->Close();
  }
}

// A process killed while a flush writes the table's files leaves them
// disagreeing (index pages newer than the data, or the reverse). The kill is
// modelled by a write that fails at the k-th write of the flush, for every k
// up to a whole flush, and by keeping the files exactly as they are at that
// moment. The next writer finds the mark of changes in flight and rebuilds
// the indexes: the table checks clean and holds the rows of the last whole
// flush or of this one.
TEST_F(BaseTableTest, AFlushCutShortAnywhereIsRepairedAtTheNextOpen) {
  std::vector<int64_t> flushed, all;
  for (int i = 1; i <= 80; ++i) (i <= 40 ? flushed : all).push_back(i);
  all.insert(all.begin(), flushed.begin(), flushed.end());
  int rc = -1;
  for (int cut = 0; rc != 0; ++cut) {
    SCOPED_TRACE("cut at write " + std::to_string(cut));
    ASSERT_LT(cut, 1000) << "the flush never completed";
    auto mem = std::make_shared<TkxMemFileSystem>();
    mem->ForcePath("/db");
    UseMemFiles(mem);
    {
      TNmbBaseTable c(*sv_, 1);
      ASSERT_EQ(c.CreateFiles("/db/t.nmbt", PeopleSchema(false), 1000, 1, {ByName()}), 0) << sv_->LastError.Get().Msg;
    }
    auto after = std::make_shared<TkxMemFileSystem>();
    after->ForcePath("/db");
    {
      auto t = OpenMem();
      for (int i = 1; i <= 80; ++i) {
        ASSERT_EQ(t->AppendRecord(Rec(*t, i, "name " + std::to_string(100 - i)).data(), {}), i);
        if (i == 40) ASSERT_EQ(t->Flush(), 0);
      }
      mem->InjectWriteFault(mfFailWrite, cut);
      rc = t->Flush();
      // The process ends here: the files stay as they are now.
      CopyDb(*mem, *after);
    }
    UseMemFiles(after);
    auto t = OpenMem();
    EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
    std::vector<int64_t> codes = Codes(*t);
    EXPECT_TRUE(codes == flushed || codes == all) << codes.size() << " rows";
  }
}

// The end of a transaction cut short by the death of its process at any
// write: for every k, the k-th write and every later change of a file fail
// (mfStop), and the files stay as they are at that moment. The transaction appended rows, replaced and deleted
// committed ones (with memo values) and flushed once on its way, so the
// files hold some of its pages. Whether it was ending by a commit or by a
// close, which takes it back, the next open finds exactly the committed
// rows, unless the commit went through whole.
TEST_F(BaseTableTest, ATransactionsEndCutShortAnywhereLeavesTheCommittedRows) {
  auto note = [&](TNmbBaseTable& t, const std::vector<uint8_t>& r) {
    std::string v;
    EXPECT_EQ(t.ReadBlobValue(r.data(), 4, v), 0) << sv_->LastError.Get().Msg;
    return v;
  };
  constexpr int kCommitted = 120;
  for (bool commit : {true, false}) {
    int rc = -1;
    for (int cut = 0; rc != 0; ++cut) {
      SCOPED_TRACE(std::string(commit ? "commit" : "close") + ", cut at write " + std::to_string(cut));
      ASSERT_LT(cut, 1000) << "the transaction never ended";
      auto mem = std::make_shared<TkxMemFileSystem>();
      mem->ForcePath("/db");
      UseMemFiles(mem);
      {
        TNmbBaseTable c(*sv_, 1);
        ASSERT_EQ(c.CreateFiles("/db/t.nmbt", PeopleSchema(), 1000, 1, {ByName()}), 0) << sv_->LastError.Get().Msg;
      }
      auto after = std::make_shared<TkxMemFileSystem>();
      after->ForcePath("/db");
      {
        auto t = OpenMem();
        for (int i = 1; i <= kCommitted; ++i) {
          TNmbPendingBlobs b(1);
          b[0].FieldNo = 4;
          b[0].AnsiData = "note " + std::to_string(i) + std::string(i % 7 * 90, '.');
          ASSERT_EQ(t->AppendRecord(Rec(*t, i, "name " + std::to_string(i)).data(), b), i);
        }
        ASSERT_EQ(t->Flush(), 0);
        sv_->IsolationLevel = tilReadCommited;
        for (int i = 1; i <= 60; ++i) {
          ASSERT_EQ(t->AppendRecord(Rec(*t, 1000 + i, "new").data(), {}), kCommitted + i);
          if (i == 30) ASSERT_EQ(t->Flush(), 0);
        }
        for (int n = 1; n <= kCommitted; n += 4) {
          auto r = Read(*t, n);
          auto o = r;
          SetStr(*t, r, 2, "changed");
          TNmbPendingBlobs b(1);
          b[0].FieldNo = 4;
          b[0].AnsiData = std::string(500, 'c');
          ASSERT_EQ(t->ReplaceRecord(r.data(), o.data(), b, n), 0) << sv_->LastError.Get().Msg;
        }
        for (int n = 3; n <= kCommitted; n += 9) ASSERT_EQ(t->DeleteRecord(nullptr, n), 0);
        mem->InjectWriteFault(mfStop, cut);
        rc = commit ? t->CommitModifications() : t->Close();
        // The process ends here: the files stay as they are now.
        CopyDb(*mem, *after);
        mem->InjectWriteFault(mfNone);
      }
      sv_->IsolationLevel = tilNone;
      UseMemFiles(after);
      auto t = OpenMem();
      EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
      std::vector<int64_t> codes = Codes(*t);
      bool committed = commit && rc == 0;
      EXPECT_EQ(codes.size(), size_t(committed ? kCommitted + 60 - 14 : kCommitted));
      if (committed) continue;
      std::sort(codes.begin(), codes.end());
      for (int i = 1; i <= kCommitted && i <= static_cast<int>(codes.size()); ++i) ASSERT_EQ(codes[i - 1], i);
      for (int32_t n = 1; n <= t->RecordCount(); ++n) {
        auto r = Read(*t, n);
        int64_t code = Int(*t, r, 1);
        EXPECT_EQ(note(*t, r), "note " + std::to_string(code) + std::string(code % 7 * 90, '.')) << code;
      }
    }
  }
}

// A transaction far larger than the cache does not keep all its pages: the
// table flushes now and then (the journal keeps what that overwrites), and
// the cache stays near its limit, also without the lock file's occasional
// flushes. A rollback still gives the committed rows back.
TEST_F(BaseTableTest, ALongTransactionKeepsTheCacheNearItsLimit) {
  auto mem = std::make_shared<TkxMemFileSystem>();
  mem->ForcePath("/db");
  UseMemFiles(mem);
  {
    TNmbBaseTable c(*sv_, 1);
    ASSERT_EQ(c.CreateFiles("/db/t.nmbt", PeopleSchema(false), 100000, 1, {ByName()}), 0) << sv_->LastError.Get().Msg;
  }
  auto& pm = TNmbPageManager::Instance();
  pm.UnregisterClient(kSess, 8192 - 256);  // a cache of 256 KB for this session
  auto t = OpenMem();
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(t->AppendRecord(Rec(*t, i, "committed").data(), {}), i);
  ASSERT_EQ(t->Flush(), 0);
  sv_->IsolationLevel = tilReadCommited;
  int64_t most = 0;
  for (int i = 101; i <= 30000; ++i) {
    ASSERT_EQ(t->AppendRecord(Rec(*t, (i * 7919) % 100000 + 100000, "transaction " + std::to_string(i)).data(), {}), i);
    most = std::max(most, pm.CacheSize());
  }
  EXPECT_GT(int64_t(t->RecordCount()) * t->GetRecordSize(), 4 * pm.CacheLimit());  // the records alone
  EXPECT_LT(most, 2 * pm.CacheLimit());
  sv_->IsolationLevel = tilNone;
  ASSERT_EQ(t->UndoModifications(), 0) << sv_->LastError.Get().Msg;
  while (t->CountWriteLocks() > 0) t->EndWrite();
  EXPECT_EQ(t->RecordCount(), 100);
  EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
  t.reset();
  pm.RegisterClient(kSess, 8192 - 256);
}

// With deep flush a transaction is undone or kept whole across a power loss
// (every file loses what was not synced): during the transaction, after one
// of its flushes, and after its commit.
TEST_F(BaseTableTest, WithDeepFlushAPowerLossKeepsOnlyCommittedTransactions) {
  for (int lossAt : {0, 1, 2}) {
    SCOPED_TRACE("power loss at " + std::to_string(lossAt));
    auto mem = std::make_shared<TkxMemFileSystem>();
    mem->ForcePath("/db");
    UseMemFiles(mem);
    {
      TNmbBaseTable c(*sv_, 1);
      ASSERT_EQ(c.CreateFiles("/db/t.nmbt", PeopleSchema(), 1000, 1, {ByName()}), 0) << sv_->LastError.Get().Msg;
    }
    {
      auto t = OpenMem(kNmbRightsWrite | kNmbRightDeepFlush);
      for (int i = 1; i <= 50; ++i) {
        TNmbPendingBlobs b(1);
        b[0].FieldNo = 4;
        b[0].AnsiData = std::string(300, 'a');
        ASSERT_EQ(t->AppendRecord(Rec(*t, i, "kept").data(), b), i);
      }
      ASSERT_EQ(t->Flush(), 0);
      sv_->IsolationLevel = tilReadCommited;
      for (int i = 51; i <= 100; ++i) ASSERT_EQ(t->AppendRecord(Rec(*t, i, "new").data(), {}), i);
      for (int n = 1; n <= 50; n += 5) {
        auto r = Read(*t, n);
        auto o = r;
        SetStr(*t, r, 2, "changed");
        ASSERT_EQ(t->ReplaceRecord(r.data(), o.data(), {}, n), 0);
      }
      if (lossAt >= 1) ASSERT_EQ(t->Flush(), 0);
      for (int n = 2; n <= 50; n += 7) ASSERT_EQ(t->DeleteRecord(nullptr, n), 0);
      if (lossAt == 2) ASSERT_EQ(t->CommitModifications(), 0);
      mem->SimulatePowerLoss();
      // The process is gone with the power: nothing more reaches the files.
      mem->InjectWriteFault(mfFailWrite);
      mem->SetDiskLimit(0);
    }
    mem->InjectWriteFault(mfNone);
    mem->SetDiskLimit(-1);
    sv_->IsolationLevel = tilNone;
    auto t = OpenMem(kNmbRightsWrite | kNmbRightDeepFlush);
    EXPECT_TRUE(CheckRows(*t).empty()) << Describe(CheckRows(*t));
    std::vector<int64_t> codes = Codes(*t);
    if (lossAt == 2) {
      EXPECT_EQ(codes.size(), 93u);
      continue;
    }
    std::sort(codes.begin(), codes.end());
    std::vector<int64_t> want;
    for (int i = 1; i <= 50; ++i) want.push_back(i);
    EXPECT_EQ(codes, want);
    for (int32_t n = 1; n <= t->RecordCount(); ++n) {
      auto& c = t->Schema().Columns.GetColumnDef(2);
      TNmbDataValue v;
      auto r = Read(*t, n);
      c.DataType->ReadField(r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size), v);
      EXPECT_EQ(c.DataType->GetAnsiString(v), "kept");
    }
  }
}

}  // namespace

namespace {

// A failed flush is reported by Flush, by the next write lock (once) and by
// Close, never taken for success; a later successful flush clears it.
TEST(BaseTableFlush, WriteErrorIsKeptUntilAFlushSucceeds) {
  TNmbPageManager::Instance().RegisterClient(kSess, 8192);
  auto mem = std::make_shared<TkxMemFileSystem>();
  nmbtest::TempDir priv;
  TNmbServices sv(kSess);
  sv.OSFileSystem = mem;
  sv.DataFileSystem = mem;
  mem->ForcePath("/db");
  sv.SetPrivateDir(priv.Path());
  {
    TNmbBaseTable c(sv, 1);
    ASSERT_EQ(c.CreateFiles("/db/t.nmbt", PeopleSchema(false), 100, 1, {}), 0) << sv.LastError.Get().Msg;
  }
  TNmbBaseTable t(sv, 1);
  t.SetFileName("/db/t.nmbt");
  t.SetRights(kNmbRightsWrite);
  ASSERT_EQ(t.Open(false), 0) << sv.LastError.Get().Msg;
  ASSERT_EQ(t.Setup(false), 0) << sv.LastError.Get().Msg;
  std::vector<uint8_t> r(static_cast<size_t>(t.GetRecordSize()));
  int code = 0;
  auto next = [&] {
    EXPECT_EQ(t.InitRecord(r.data(), true), 0);
    auto& c = t.Schema().Columns.GetColumnDef(1);
    TNmbDataValue v;
    c.DataType->SetInteger(v, ++code);
    c.DataType->WriteField(v, r, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
    return r.data();
  };
  ASSERT_EQ(t.AppendRecord(next(), {}), 1);
  // Under a write lock the caller holds, changes wait in the cache for a
  // flush or the lock's end.
  ASSERT_EQ(t.BeginWrite(true), 0);
  ASSERT_EQ(t.AppendRecord(next(), {}), 2);
  mem->InjectWriteFault(mfFailWrite);
  EXPECT_EQ(t.Flush(), -3);
  EXPECT_EQ(t.BeginWrite(true), -3);
  EXPECT_EQ(t.BeginWrite(true), 0);  // reported once
  t.EndWrite();
  EXPECT_EQ(t.EndWrite(), 0);  // the last lock's end writes what the failed flush left
  // A change made without a lock of the caller's is written before it
  // returns: a failed write fails it, and a later flush that succeeds
  // clears the error.
  std::vector<uint8_t> orig(r.size());
  ASSERT_EQ(t.ReadRecord(1, orig.data()), 0);
  mem->InjectWriteFault(mfFailWrite);
  EXPECT_EQ(t.ReplaceRecord(next(), orig.data(), {}, 1), -3);
  EXPECT_EQ(t.Flush(), 0);
  EXPECT_EQ(t.BeginWrite(true), 0);
  t.EndWrite();
  ASSERT_EQ(t.BeginWrite(true), 0);
  EXPECT_EQ(t.AppendRecord(next(), {}), 3);
  mem->InjectWriteFault(mfFailWrite);
  EXPECT_EQ(t.Close(), -3);
  mem->InjectWriteFault(mfNone);
  TNmbPageManager::Instance().UnregisterClient(kSess, 8192);
}

}  // namespace
