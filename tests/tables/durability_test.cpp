// Durability across processes and deaths: a writer killed in the middle of
// a transaction is never read by the sessions around it, and a transaction
// over two tables that dies at any change of a file is committed in both
// or in neither.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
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
// to the table file and is killed. Sessions that opened the table after the
// kill, sessions that held it open (one that may write, one that only
// reads), and sessions that were waiting for its lock when it was killed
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
  enum TMode { mdOpenedAfter, mdHolding, mdWaiting };
  for (TMode mode : {mdOpenedAfter, mdHolding, mdWaiting}) {
    SCOPED_TRACE(mode == mdOpenedAfter ? "opened after the kill" : mode == mdHolding ? "holding the table" : "waiting");
    auto sv = Services();
    std::unique_ptr<TNmbBaseTable> reader, writer;
    if (mode != mdOpenedAfter) {
      reader = Open(*sv, 0);
      writer = Open(*sv, kNmbRightsWrite);
      ASSERT_TRUE(Read(*reader) == committed);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      auto csv = Services();
      auto t = Open(*csv, kNmbRightsWrite);
      csv->IsolationLevel = tilReadCommited;
      for (int i = 0; i < 300; ++i) Append(*t, {"lost " + std::to_string(i), std::string(700, 'x')});
      if (t->DeleteRecord(nullptr, 2) < 0 || t->Flush() != 0) _exit(2);  // its pages reach the table file
      // It holds the write lock until it dies.
      if (write(ready[1], "r", 1) != 1) _exit(3);
      pause();
      _exit(4);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::vector<std::string> seenWaiting;
    std::thread waiter;
    if (mode == mdWaiting) waiter = std::thread([&] { seenWaiting = Read(*reader); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    if (mode == mdWaiting) {
      waiter.join();
      EXPECT_TRUE(seenWaiting == committed) << seenWaiting.size() << " rows";
    } else {
      ASSERT_TRUE(std::filesystem::exists(dir_ / "t.nmbj"));
    }
    if (mode == mdOpenedAfter) reader = Open(*sv, 0);
    EXPECT_TRUE(Read(*reader) == committed);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "t.nmbj"));
    if (mode == mdOpenedAfter) writer = Open(*sv, kNmbRightsWrite);
    EXPECT_TRUE(Read(*writer) == committed);
    EXPECT_EQ(Severe(*writer), "");
    auto lateServices = Services();
    auto late = Open(*lateServices, 0);
    EXPECT_TRUE(Read(*late) == committed);
  }
}

// A session that only read the table, and closes while another process has
// grown its files since (a shell that gave up waiting for the lock, say),
// leaves the other process's files as they are.
TEST_F(DeadWriterTest, AReaderClosingLeavesAnotherWritersFilesAlone) {
  {
    auto sv = Services();
    TNmbBaseTable c(*sv, 1);
    ASSERT_EQ(c.CreateFiles(dir_ / "t.nmbt", NotesSchema(), 1000, 1, {ByName()}), 0) << sv->LastError.Get().Msg;
    auto t = Open(*sv, kNmbRightsWrite);
    for (int i = 1; i <= 5; ++i) Append(*t, {"row " + std::to_string(i), "short"});
  }
  auto sv = Services();
  auto reader = Open(*sv, 0);
  auto writer = Open(*sv, kNmbRightsWrite);
  ASSERT_EQ(Read(*reader).size(), 5u);
  std::vector<std::string> all;
  pid_t pid = fork();
  if (pid == 0) {
    auto csv = Services();
    auto t = Open(*csv, kNmbRightsWrite);
    for (int i = 6; i <= 400; ++i) Append(*t, {"row " + std::to_string(i), std::string(900, 'm')});
    _exit(t->Close() == 0 ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto sizes = [&] {
    std::vector<uintmax_t> out;
    for (const char* f : {"t.nmbt", "t.nmbm", "t!byname.nmbi"}) out.push_back(std::filesystem::file_size(dir_ / f));
    return out;
  };
  std::vector<uintmax_t> grown = sizes();
  {
    // Another session of this process that opens the table now reads what
    // the other process wrote, not what this process still caches.
    auto fresh = Open(*sv, 0);
    EXPECT_EQ(Read(*fresh).size(), 400u);
    EXPECT_EQ(Severe(*fresh), "");
  }
  EXPECT_EQ(reader->Close(), 0);
  EXPECT_EQ(writer->Close(), 0);
  EXPECT_EQ(sizes(), grown);
  auto check = Open(*sv, kNmbRightsWrite);
  EXPECT_EQ(Read(*check).size(), 400u);
  EXPECT_EQ(Severe(*check), "");
}

// A writer killed while it made its journal and its redo log leaves them
// shorter than their headers: a session that only reads drops them and
// reads the table.
TEST_F(DeadWriterTest, FilesCutOffWhileTheyWereMadeAreDropped) {
  std::vector<std::string> rows;
  {
    auto sv = Services();
    TNmbBaseTable c(*sv, 1);
    ASSERT_EQ(c.CreateFiles(dir_ / "t.nmbt", NotesSchema(), 1000, 1, {ByName()}), 0) << sv->LastError.Get().Msg;
    auto t = Open(*sv, kNmbRightsWrite);
    for (int i = 1; i <= 5; ++i) Append(*t, {"row " + std::to_string(i), "note"});
    rows = Read(*t);
  }
  WriteFile(dir_ / "t.nmbj", "NMBJ");
  WriteFile(dir_ / "t.nmbr", std::string("\xB0\xC0\xD0", 3));
  auto sv = Services();
  auto reader = Open(*sv, 0);
  EXPECT_TRUE(Read(*reader) == rows) << sv->LastError.Get().Msg;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.nmbj"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.nmbr"));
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

namespace {

// Reads of the start of a table file come back torn (zeros where a header
// is being rewritten) a given number of times, as while another process
// writes the header.
class TTornFs : public TkxMemFileSystem {
 public:
  using TkxMemFileSystem::TkxMemFileSystem;
  void TearNext(int reads) { torn_ = reads; }
  TkxHandle OpenFile(const std::string& path, int mode) override {
    TkxHandle h = TkxMemFileSystem::OpenFile(path, mode);
    if (h >= 0 && path.size() > 5 && path.compare(path.size() - 5, 5, ".nmbt") == 0) tables_.insert(h);
    return h;
  }
  int64_t FileRead(TkxHandle h, void* buffer, int64_t count, int64_t position) override {
    int64_t n = TkxMemFileSystem::FileRead(h, buffer, count, position);
    if (n > 8 && position == 0 && tables_.count(h) && torn_ > 0) {
      --torn_;
      std::memset(static_cast<uint8_t*>(buffer) + 4, 0, static_cast<size_t>(std::min<int64_t>(n, 64) - 4));
    }
    return n;
  }

 private:
  int torn_ = 0;
  std::set<TkxHandle> tables_;
};

}  // namespace

// A table whose header is read while another process rewrites it opens
// once the header reads whole again; one that stays wrong is corrupt.
TEST(TornHeader, IsReadAgainAndOnlyADamagedOneIsReported) {
  auto fs = std::make_shared<TTornFs>("/db");
  fs->ForcePath("/db");
  MemSession s(fs, 85);
  ASSERT_EQ(s.Cat().CreateTable("T", NotesSchema(), temDefault, "", 1000, {}, rfmAll), 0) << s.Err().Get().Msg;
  fs->TearNext(3);
  int16_t idx = s.Cat().OpenTable("T", "", kNmbRightsWrite, true, false);
  ASSERT_GT(idx, 0) << s.Err().Get().Msg;
  s.Cat().CloseRelation(idx, false, true);
  fs->TearNext(1 << 20);
  EXPECT_LT(s.Cat().OpenTable("T", "", kNmbRightsWrite, true, false), 0);
  EXPECT_EQ(s.Err().Get().Code, nmbErrHeaderCorrupt) << s.Err().Get().Msg;
}
