// Durability across processes and deaths: a writer killed in the middle of
// a transaction is never read by the sessions around it, and a transaction
// over two tables that dies at any change of a file is committed in both
// or in neither.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MemCatalog.h"
#include "NmbBaseTable.h"
#include "NmbPageMan.h"
#include "NmbServices.h"
#include "TempDir.h"

using namespace nmb;
using namespace nmbtest;

namespace {

constexpr int16_t kSess = 43;

std::unique_ptr<TNmbTableSchema> NotesSchema() {
  auto s = std::make_unique<TNmbTableSchema>(6);
  TNmbLastError err;
  EXPECT_EQ(s->AddColumn(err, "id", nmbRecordId, "", "", 0, 1), 0);
  EXPECT_EQ(s->AddColumn(err, "name", nmbString, "", "", cdoNullable, 30), 0);
  EXPECT_EQ(s->AddColumn(err, "note", nmbMemo, "", "", cdoNullable, 0), 0);
  EXPECT_EQ(s->AddKey(err, "", true, "id"), 0);
  return s;
}

TNmbNewIndexDef ByName() {
  TNmbNewIndexDef d;
  d.Name = "byname";
  d.Spec = "name";
  return d;
}

// Runs `f` in a child process: its exit code, or 100 + the signal that
// ended it.
template <class F>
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

class DeadWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { TNmbPageManager::Instance().RegisterClient(kSess, 8192); }
  void TearDown() override { TNmbPageManager::Instance().UnregisterClient(kSess, 8192); }

  std::unique_ptr<TNmbServices> Services() {
    auto sv = std::make_unique<TNmbServices>(kSess);
    sv->OSFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
    sv->DataFileSystem = sv->OSFileSystem;
    sv->LockFileSystem = std::make_shared<TkxOSFileSystem>(dir_.Path());
    sv->SetPrivateDir(dir_ / "priv");
    sv->DrawStationNo();
    return sv;
  }
  std::unique_ptr<TNmbBaseTable> Open(TNmbServices& sv, uint16_t rights) {
    auto t = std::make_unique<TNmbBaseTable>(sv, 1);
    t->SetFileName(dir_ / "t.nmbt");
    t->SetRights(rights);
    EXPECT_EQ(t->Open(false), 0) << sv.LastError.Get().Msg;
    EXPECT_EQ(t->Setup(false), 0) << sv.LastError.Get().Msg;
    return t;
  }
  // The table's rows read under a read lock, as any reader takes them.
  static std::vector<std::string> Read(TNmbBaseTable& t) {
    EXPECT_EQ(t.BeginRead(true), 0) << t.Services().LastError.Get().Msg;
    std::vector<std::string> rows = Rows(t);
    t.EndRead();
    t.CheckDeferredUnlock(UINT64_MAX / 2);  // as the session's unlock thread does after a while
    return rows;
  }

  TempDir dir_;
};

// A writer in a transaction appends and changes rows, writes some of them
// to the table file and is killed. Sessions that had the table open (one
// that may write, one that only reads) and sessions that open it afterwards
// all read exactly the committed rows, and the table checks clean.
TEST_F(DeadWriterTest, AKilledWritersTransactionIsNeverRead) {
  std::vector<std::string> committed;
  {
    auto sv = Services();
    TNmbBaseTable c(*sv, 1);
    ASSERT_EQ(c.CreateFiles(dir_ / "t.nmbt", NotesSchema(), 1000, 1, {ByName()}), 0) << sv->LastError.Get().Msg;
    auto t = Open(*sv, kNmbRightsWrite);
    for (int i = 1; i <= 20; ++i) Append(*t, {"row " + std::to_string(i), std::string(i * 40, 'n')});
    committed = Read(*t);
  }
  for (bool openBefore : {true, false}) {
    SCOPED_TRACE(openBefore ? "readers opened before the kill" : "readers opened after the kill");
    auto sv = Services();
    std::unique_ptr<TNmbBaseTable> reader, writer;
    if (openBefore) {
      reader = Open(*sv, 0);
      writer = Open(*sv, kNmbRightsWrite);
      ASSERT_EQ(Read(*reader), committed);
    }
    int rc = InChild([&] {
      auto csv = Services();
      auto t = Open(*csv, kNmbRightsWrite);
      csv->IsolationLevel = tilReadCommited;
      for (int i = 0; i < 300; ++i) Append(*t, {"lost " + std::to_string(i), std::string(700, 'x')});
      std::vector<uint8_t> rec(static_cast<size_t>(t->GetRecordSize()));
      if (t->ReadRecord(1, rec.data()) < 0 || t->DeleteRecord(nullptr, 2) < 0) return 2;
      if (t->Flush() != 0) return 3;  // the transaction's pages reach the table file
      raise(SIGKILL);
      return 4;
    });
    ASSERT_EQ(rc, 100 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(dir_ / "t.nmbj"));
    if (!openBefore) reader = Open(*sv, 0);
    EXPECT_TRUE(Read(*reader) == committed);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "t.nmbj"));
    if (!openBefore) writer = Open(*sv, kNmbRightsWrite);
    EXPECT_TRUE(Read(*writer) == committed);
    EXPECT_EQ(Severe(*writer), "");
    auto lateServices = Services();
    auto late = Open(*lateServices, 0);
    EXPECT_TRUE(Read(*late) == committed);
  }
}

// A transaction over two tables whose process dies at any change of a file
// during the commit: the next session finds both tables committed or both
// as they were, checking clean, and no journal, log or commit record left.
TEST(TwoTableCommit, DyingAtAnyChangeIsAllOrNothing) {
  constexpr int16_t kHdl = 81;
  int points = 0;
  std::vector<std::string> beforeA, beforeB, afterA, afterB;
  for (int k = 0;; ++k) {
    SCOPED_TRACE("dies at change " + std::to_string(k));
    ASSERT_LT(k, 500) << "the commit never ended";
    auto fs = std::make_shared<TDyingFs>("/db");
    fs->ForcePath("/db");
    int16_t rc = -1;
    {
      MemSession s(fs, kHdl);
      TNmbCatalog& c = s.Cat();
      for (const char* name : {"A", "B"}) {
        ASSERT_EQ(c.CreateTable(name, NotesSchema(), temDefault, "", 1000, {}, rfmAll), 0) << s.Err().Get().Msg;
        int16_t idx = c.OpenTable(name, "", kNmbRightsWrite, true, false);
        ASSERT_GT(idx, 0) << s.Err().Get().Msg;
        TNmbBaseTable& t = *c.GetBaseTable(idx);
        ASSERT_EQ(t.CreateUserIndex("byname", "name", false), 0) << s.Err().Get().Msg;
        for (int i = 0; i < 5; ++i) Append(t, {std::string(name) + " old " + std::to_string(i), "memo"});
        ASSERT_EQ(t.Flush(), 0);
      }
      TNmbBaseTable& a = *c.GetBaseTable(c.FindRltnIdx("A"));
      TNmbBaseTable& b = *c.GetBaseTable(c.FindRltnIdx("B"));
      if (k == 0) beforeA = Rows(a), beforeB = Rows(b);
      ASSERT_EQ(c.BeginTransaction(), 0);
      for (int i = 0; i < 4; ++i) {
        Append(a, {"A new " + std::to_string(i), std::string(300, 'a')});
        Append(b, {"B new " + std::to_string(i), std::string(300, 'b')});
      }
      ASSERT_EQ(b.DeleteRecord(nullptr, 1), 0) << s.Err().Get().Msg;
      if (k == 0) {
        afterA = Rows(a), afterB = Rows(b);
        ASSERT_NE(afterA, beforeA);
      }
      fs->DieAtChange(k);
      rc = c.EndTransaction(true);
    }
    bool died = fs->Dead();
    auto after = MemCopy(*fs);
    MemSession s(after, kHdl + 1);
    TNmbCatalog& c = s.Cat();
    int16_t ia = c.OpenTable("A", "", kNmbRightsWrite, true, false),
            ib = c.OpenTable("B", "", kNmbRightsWrite, true, false);
    ASSERT_GT(ia, 0) << s.Err().Get().Msg;
    ASSERT_GT(ib, 0) << s.Err().Get().Msg;
    TNmbBaseTable& a = *c.GetBaseTable(ia);
    TNmbBaseTable& b = *c.GetBaseTable(ib);
    std::vector<std::string> ra = Rows(a), rb = Rows(b);
    bool committedA = ra == afterA, committedB = rb == afterB;
    EXPECT_TRUE(committedA || ra == beforeA);
    EXPECT_TRUE(committedB || rb == beforeB);
    EXPECT_EQ(committedA, committedB);
    if (!died) EXPECT_TRUE(committedA && rc == 0);
    if (rc == 0) EXPECT_TRUE(committedA);
    EXPECT_EQ(Severe(a), "");
    EXPECT_EQ(Severe(b), "");
    for (const std::string& f : MemFiles(*after)) {
      std::string ext = f.substr(f.rfind('.'));
      EXPECT_TRUE(ext != ".nmbj" && ext != ".nmbr" && ext != ".nmbc") << f;
    }
    if (!died) break;
    ++points;
  }
  EXPECT_GT(points, 10);
  std::printf("two-table commit: %d kill points\n", points);
}

}  // namespace
