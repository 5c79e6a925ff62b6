// The lock file protocol: sessions on one table through their own handles,
// in one process (in-memory file system) and across processes (real files,
// children killed with SIGKILL).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbLockFile.h"
#include "kxMemFileSystem.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

const std::string kBase = "/db/orders";
const std::string kLock = kBase + ".nmbl";
const std::string kMove = kBase + ".nmbv";

std::unique_ptr<TNmbLockFile> Session(TkxFileSystem* fsys, int64_t id, const std::string& base = kBase) {
  auto s = std::make_unique<TNmbLockFile>(fsys);
  s->SetSessionId(id);
  s->SetSessionName("S" + std::to_string(id));
  s->SetWaitRounds(4000, 500);
  s->LogIn(base, 6, false);
  return s;
}

int EngineCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const ENmbEngine& e) {
    return e.Code();
  }
  return 0;
}

TNmbLockHeader HeaderOf(TkxMemFileSystem& m) {
  std::vector<uint8_t> b = m.Contents(kLock);
  EXPECT_GE(b.size(), 30u);
  return b.size() >= 30 ? NmbDecodeLockHeader(b.data()) : TNmbLockHeader{};
}

class LockFileMemTest : public ::testing::Test {
 protected:
  void SetUp() override { mem_.ForcePath("/db"); }
  TkxMemFileSystem mem_;
};

}  // namespace

TEST_F(LockFileMemTest, SlotsGrowTheFileAndTheLastSessionRemovesBothFiles) {
  auto a = Session(&mem_, 11);
  EXPECT_EQ(mem_.Contents(kLock).size(), 86u);  // header + slot 0
  EXPECT_TRUE(mem_.FileExists(kMove));
  auto b = Session(&mem_, 12);
  EXPECT_EQ(mem_.Contents(kLock).size(), 142u);
  EXPECT_EQ(a->SlotNo(), 0);
  EXPECT_EQ(b->SlotNo(), 1);
  std::vector<uint8_t> bytes = mem_.Contents(kLock);
  TNmbLockHeader h = NmbDecodeLockHeader(bytes.data());
  EXPECT_EQ(h.Tag, 0x834BCF55u);
  EXPECT_EQ(h.Version, 7);
  EXPECT_EQ(h.ItemCount, 2);
  EXPECT_EQ(h.SessionCount, 2);
  TNmbLockSlot s1 = NmbDecodeLockSlot(bytes.data() + 86);
  EXPECT_EQ(s1.SessionId, 12);
  EXPECT_EQ(s1.SessionName, "S12");
  EXPECT_EQ(bytes[86 + 55], 255);  // vital sign

  a->LogOut();
  EXPECT_TRUE(mem_.FileExists(kLock));
  EXPECT_EQ(HeaderOf(mem_).SessionCount, 1);
  // A freed slot is taken again before the file grows.
  auto c = Session(&mem_, 13);
  EXPECT_EQ(c->SlotNo(), 0);
  EXPECT_EQ(mem_.Contents(kLock).size(), 142u);
  c.reset();  // the destructor logs out too
  b->LogOut();
  EXPECT_FALSE(mem_.FileExists(kLock));
  EXPECT_FALSE(mem_.FileExists(kMove));
}

TEST_F(LockFileMemTest, NewLockFileIsTheHeaderAlone) {
  // The header is written (1 write), then the slot write fails: what was
  // created stays as it was made.
  mem_.InjectWriteFault(mfFailWrite, 1);
  TNmbLockFile a(&mem_);
  a.SetSessionId(1);
  EXPECT_EQ(EngineCode([&] { a.LogIn(kBase, 6, false); }), 3);
  std::vector<uint8_t> expected = {0x55, 0xCF, 0x4B, 0x83, 7, 0};
  expected.resize(30, 0);
  EXPECT_EQ(mem_.Contents(kLock), expected);
  TkxFindFileRec rec;
  ASSERT_TRUE(mem_.FindFirstFile("/db/*", 0, rec));
  EXPECT_EQ(rec.Pending.size(), 1u);  // no file under a private name is left
  auto b = Session(&mem_, 2);
  EXPECT_EQ(b->SlotNo(), 0);
}

TEST_F(LockFileMemTest, InvalidOrDamagedLockFilesAreRefusedWith185) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"wrong tag", [](auto& b) { b[0] ^= 1; }},
      {"version 6", [](auto& b) { b[4] = 6; }},
      {"version 8", [](auto& b) { b[4] = 8; }},
      {"header cut short", [](auto& b) { b.resize(20); }},
      {"empty file", [](auto& b) { b.clear(); }},
      {"negative item count", [](auto& b) { b[27] = 0x80; }},
      {"two write locks", [](auto& b) { b[20] = 2; }},
      {"negative change count", [](auto& b) { b[13] = 0x80; }},
      {"slot with lock 9", [](auto& b) { b[30 + 49] = 9; }},
      {"slot name of 200 bytes", [](auto& b) { b[30 + 8] = 200; }},
      {"negative edit record", [](auto& b) { b[30 + 54] = 0x80; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid file with one dead session in slot 0.
    std::vector<uint8_t> b(86, 0);
    TNmbLockHeader h;
    h.ItemCount = 1;
    h.SessionCount = 1;
    NmbEncodeLockHeader(h, b.data());
    TNmbLockSlot s;
    s.SessionId = 99;
    NmbEncodeLockSlot(s, b.data() + 30);
    c.spoil(b);
    mem_.SetContents(kLock, b);
    std::vector<uint8_t> before = mem_.Contents(kLock);
    TNmbLockFile f(&mem_);
    f.SetSessionId(1);
    EXPECT_EQ(EngineCode([&] { f.LogIn(kBase, 6, false); }), 185);
    EXPECT_FALSE(f.LoggedIn());
    EXPECT_EQ(mem_.Contents(kLock), before);  // nothing written to a bad file
    mem_.DeleteFile(kLock);
  }
}

TEST_F(LockFileMemTest, ShortFileKeepsItsWholeSlots) {
  // The header claims 5 slots, the file holds one whole free slot and a piece.
  std::vector<uint8_t> b(86 + 20, 0);
  TNmbLockHeader h;
  h.ItemCount = 5;
  NmbEncodeLockHeader(h, b.data());
  mem_.SetContents(kLock, b);
  auto a = Session(&mem_, 1);
  EXPECT_EQ(a->SlotNo(), 0);
  EXPECT_EQ(HeaderOf(mem_).ItemCount, 1);
  EXPECT_EQ(mem_.Contents(kLock).size(), 86u);
}

TEST_F(LockFileMemTest, WaitingWriterKeepsNewReadersOut) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  auto c = Session(&mem_, 3);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(b->LockTable(tltNone, tltWrite, true));
  std::atomic<bool> got{false};
  std::thread writer([&] { got = b->LockTable(tltNone, tltWrite, false); });
  // Wait until the writer is registered as waiting.
  for (int i = 0; i < 2000 && c->ReadLockWaiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(HeaderOf(mem_).WriteWaiters, 1);
  EXPECT_FALSE(c->LockTable(tltNone, tltRead, true));  // the third reader is refused
  EXPECT_FALSE(got);
  a->UnlockTable(tltRead, tltNone);
  writer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(b->TableLock(), tltWrite);
  TNmbLockHeader h = HeaderOf(mem_);
  EXPECT_EQ(h.WriteLocks, 1);
  EXPECT_EQ(h.LockWaiters, 0);
  EXPECT_EQ(h.WriteWaiters, 0);
  EXPECT_FALSE(c->LockTable(tltNone, tltRead, true));
  b->UnlockTable(tltWrite, tltNone);
  EXPECT_TRUE(c->LockTable(tltNone, tltRead, true));
  EXPECT_EQ(HeaderOf(mem_).ReadLocks, 1);
}

TEST_F(LockFileMemTest, RaisingAReadLock) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));
  EXPECT_FALSE(a->LockTable(tltRead, tltWrite, true));  // b still reads
  EXPECT_EQ(a->TableLock(), tltRead);
  EXPECT_TRUE(a->LockTable(tltRead, tltUpgrade, true));   // beside a reader
  EXPECT_FALSE(b->LockTable(tltRead, tltUpgrade, true));  // one upgrade lock only
  TNmbLockHeader h = HeaderOf(mem_);
  EXPECT_EQ(h.ReadLocks, 1);
  EXPECT_EQ(h.UpgradeLocks, 1);
  EXPECT_FALSE(a->LockTable(tltUpgrade, tltWrite, true));
  b->UnlockTable(tltRead, tltNone);
  EXPECT_TRUE(a->LockTable(tltUpgrade, tltWrite, true));  // alone now
  h = HeaderOf(mem_);
  EXPECT_EQ(h.UpgradeLocks, 0);
  EXPECT_EQ(h.WriteLocks, 1);
  EXPECT_EQ(h.ReadLocks, 0);
  // A read lock alone may go straight to write.
  a->UnlockTable(tltWrite, tltRead);
  EXPECT_TRUE(a->LockTable(tltRead, tltWrite, true));
  // Lowering is UnlockTable's: refused at once, even with waiting.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a->LockTable(tltWrite, tltRead, false));
  EXPECT_FALSE(a->LockTable(tltWrite, tltNone, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(a->TableLock(), tltWrite);
}

TEST_F(LockFileMemTest, ReleasingAWriteOrUpgradeLockIsAChangeForOthersOnly) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  EXPECT_FALSE(a->CheckUpdate());
  EXPECT_FALSE(b->CheckUpdate());
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  a->UnlockTable(tltWrite, tltNone);
  EXPECT_EQ(HeaderOf(mem_).ChangeCount, 1);
  EXPECT_FALSE(a->CheckUpdate());
  EXPECT_TRUE(b->CheckUpdate());
  b->SetSessionChangeCount(b->TableChangeCount());  // as the table layer does
  EXPECT_FALSE(b->CheckUpdate());
  // Releasing a read lock changes nothing; an upgrade lock counts.
  ASSERT_TRUE(b->LockTable(tltNone, tltRead, true));
  b->UnlockTable(tltRead, tltNone);
  EXPECT_FALSE(a->CheckUpdate());
  ASSERT_TRUE(b->LockTable(tltNone, tltUpgrade, true));
  b->UnlockTable(tltUpgrade, tltNone);
  EXPECT_EQ(HeaderOf(mem_).ChangeCount, 2);
  EXPECT_TRUE(a->CheckUpdate());
  EXPECT_FALSE(b->CheckUpdate());
}

TEST_F(LockFileMemTest, EditLocks) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  EXPECT_TRUE(a->LockRecord(5));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2));  // after one retry
  EXPECT_TRUE(b->LockRecord(6));
  EXPECT_EQ(b->GetLockedRecord(), 6);
  // A record moves: its edit lock moves with it.
  a->SwitchRecordLock(5, 9);
  EXPECT_EQ(a->GetLockedRecord(), 9);
  EXPECT_TRUE(b->LockRecord(5));
  EXPECT_FALSE(b->LockRecord(9));
  // A write lock of another session keeps edit locks out; its holder may take them.
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(b->LockRecord(20));
  EXPECT_TRUE(a->LockRecord(20));
  a->UnlockRecord(20);
  EXPECT_EQ(a->GetLockedRecord(), 0);
  a->UnlockTable(tltWrite, tltNone);
  EXPECT_TRUE(b->LockRecord(20));
}

// Under its write lock a session keeps its own edit lock in memory (nobody
// else may take one then) and writes it at its next entry or when the write
// lock goes; the edit locks other sessions held before still refuse it.
TEST_F(LockFileMemTest, EditLocksUnderTheWriteLockStillConflict) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  ASSERT_TRUE(b->LockRecord(7));
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_TRUE(a->LockRecord(8));
  EXPECT_FALSE(a->LockRecord(7));  // b's, taken before the write lock
  b->UnlockRecord(7);
  EXPECT_TRUE(a->LockRecord(7));  // given up meanwhile
  a->UnlockRecord(7);
  EXPECT_TRUE(a->LockRecord(9));
  EXPECT_EQ(a->GetLockedRecord(), 9);
  // An entry of a's own writes the edit lock instead of reading it back.
  a->ReadLockWaiters();
  EXPECT_EQ(a->GetLockedRecord(), 9);
  TNmbTableUsage u;
  b->GetLockInfo(u);
  ASSERT_EQ(u.Entries.size(), 2u);
  EXPECT_EQ(u.Entries[0].EditRecord, 9);
  a->UnlockRecord(9);
  EXPECT_TRUE(a->LockRecord(10));
  // The write lock goes: the edit lock it kept is in the file for b.
  a->UnlockTable(tltWrite, tltNone);
  EXPECT_FALSE(b->LockRecord(10));
  EXPECT_TRUE(b->LockRecord(9));
  // Under b's write lock now, a's edit lock on 10 still refuses b.
  b->UnlockRecord(9);
  ASSERT_TRUE(b->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(b->LockRecord(10));
  EXPECT_TRUE(b->LockRecord(11));
  a->UnlockRecord(10);
  EXPECT_TRUE(b->LockRecord(10));
}

// A change another session made before this one took the write lock is
// still reported under it; this session's own release is not.
TEST_F(LockFileMemTest, ChangesBeforeTheWriteLockAreReportedUnderIt) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_FALSE(a->CheckUpdate());
  a->UnlockTable(tltWrite, tltNone);
  ASSERT_TRUE(b->LockTable(tltNone, tltWrite, true));
  EXPECT_TRUE(b->CheckUpdate());
  b->SetSessionChangeCount(b->TableChangeCount());  // taken notice of
  EXPECT_FALSE(b->CheckUpdate());
  b->UnlockTable(tltWrite, tltNone);
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  EXPECT_TRUE(a->CheckUpdate());
}

TEST_F(LockFileMemTest, RecordMovesAreReplayedByOtherSessionsOnly) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  a->AddRecordMove(10, 3);
  a->AddRecordMove(11, 4);
  int32_t from = 0, to = 0;
  EXPECT_FALSE(a->ReadRecordMove(from, to));
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(from, 10);
  EXPECT_EQ(to, 3);
  ASSERT_TRUE(b->ReadRecordMove(from, to));
  EXPECT_EQ(from, 11);
  EXPECT_FALSE(b->ReadRecordMove(from, to));
  auto c = Session(&mem_, 3);  // joins after the moves
  EXPECT_FALSE(c->ReadRecordMove(from, to));
  EXPECT_EQ(mem_.Contents(kMove), (std::vector<uint8_t>{3, 0, 0, 0, 10, 0, 0, 0, 4, 0, 0, 0, 11, 0, 0, 0}));

  // A torn append is not read; a number not above 0 is damage.
  std::vector<uint8_t> m = mem_.Contents(kMove);
  m.insert(m.end(), {7, 0, 0});
  mem_.SetContents(kMove, m);
  EXPECT_FALSE(c->ReadRecordMove(from, to));
  m.resize(16);
  m.insert(m.end(), {0, 0, 0, 0, 5, 0, 0, 0});
  mem_.SetContents(kMove, m);
  EXPECT_EQ(EngineCode([&] { c->ReadRecordMove(from, to); }), 52);
}

TEST_F(LockFileMemTest, ExclusiveUseHoldsEveryoneElseOff) {
  auto a = Session(&mem_, 1);
  ASSERT_TRUE(a->LockExclusive());
  EXPECT_TRUE(a->LockTable(tltNone, tltWrite, false));  // nested under the exclusive hold
  a->UnlockTable(tltWrite, tltNone);
  TNmbLockFile b(&mem_);
  b.SetSessionId(2);
  b.SetWaitRounds(10, 20);  // the header-lock wait is bounded
  EXPECT_EQ(EngineCode([&] { b.LogIn(kBase, 6, false); }), 104);
  a->UnlockExclusive();
  b.LogIn(kBase, 6, false);
  EXPECT_FALSE(a->LockExclusive());
  EXPECT_FALSE(a->HoldsExclusive());
}

TEST_F(LockFileMemTest, WaitEndedByAnErrorTakesItsMarkBack) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  auto c = Session(&mem_, 3);
  b->SetWaitRounds(4000, 5);
  ASSERT_TRUE(a->LockTable(tltNone, tltRead, true));
  int code = 0;
  std::thread writer([&] { code = EngineCode([&] { b->LockTable(tltNone, tltWrite, false); }); });
  for (int i = 0; i < 2000 && HeaderOf(mem_).WriteWaiters == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A stuck handle holds the header lock: the writer's wait for it runs out.
  TkxHandle stuck = mem_.OpenFile(kLock, kxOpenReadWrite | kxShareDenyNone);
  ASSERT_GE(stuck, 0);
  for (int i = 0; i < 1000 && !mem_.LockFile(stuck, true, 4, 0); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  writer.join();
  EXPECT_EQ(code, 104);
  EXPECT_EQ(b->TableLock(), tltNone);
  mem_.CloseFile(stuck);
  a->UnlockTable(tltRead, tltNone);
  b->ReadLockWaiters();  // the writer's next access clears its mark
  TNmbLockHeader h = HeaderOf(mem_);
  EXPECT_EQ(h.WriteWaiters, 0);
  EXPECT_EQ(h.LockWaiters, 0);
  EXPECT_TRUE(c->LockTable(tltNone, tltRead, true));
}

TEST_F(LockFileMemTest, FailedWriteIsAnEngineErrorAndTakesNoLock) {
  auto a = Session(&mem_, 1);
  auto b = Session(&mem_, 2);
  mem_.InjectWriteFault(mfFailWrite);
  EXPECT_EQ(EngineCode([&] { a->LockTable(tltNone, tltWrite, true); }), 3);
  EXPECT_EQ(a->TableLock(), tltNone);
  EXPECT_EQ(HeaderOf(mem_).WriteLocks, 0);
  EXPECT_TRUE(b->LockTable(tltNone, tltWrite, true));  // nothing is left held
}

TEST_F(LockFileMemTest, LockInfoReportsEverySlot) {
  auto a = Session(&mem_, 0x100000007LL);
  auto b = Session(&mem_, 2);
  auto c = Session(&mem_, 3);
  c->LogOut();
  ASSERT_TRUE(a->LockTable(tltNone, tltWrite, true));
  ASSERT_TRUE(b->LockRecord(4) == false);  // a holds the write lock
  ASSERT_TRUE(a->LockRecord(4));
  a->WriteIndexCount(3);
  TNmbTableUsage u;
  b->GetLockInfo(u);
  EXPECT_EQ(u.ItemCount, 3);
  EXPECT_EQ(u.UserCount, 2);
  EXPECT_EQ(u.WriteLocks, 1);
  EXPECT_EQ(b->TableIndexCount(), 3);
  ASSERT_EQ(u.Entries.size(), 3u);
  EXPECT_EQ(u.Entries[0].SessionId, 7);  // low 32 bits
  EXPECT_EQ(u.Entries[0].Lock, -1);
  EXPECT_EQ(u.Entries[0].EditRecord, 4);
  EXPECT_TRUE(u.Entries[1].InUse);
  EXPECT_FALSE(u.Entries[2].InUse);
}

TEST_F(LockFileMemTest, DeadSlotInTheFileIsRemovedAtLoginAndRaisesOnHijack) {
  // A slot whose vital-sign byte nobody holds, with a write lock and a wait.
  std::vector<uint8_t> b(86, 0);
  TNmbLockHeader h;
  h.ItemCount = 1;
  h.SessionCount = 1;
  h.WriteLocks = 1;
  h.LockWaiters = 1;
  NmbEncodeLockHeader(h, b.data());
  TNmbLockSlot s;
  s.SessionId = 77;
  s.TableLock = tltWrite;
  s.DesiredLock = tltRead;
  s.EditRecord = 8;
  NmbEncodeLockSlot(s, b.data() + 30);
  b[85] = 255;
  mem_.SetContents(kLock, b);
  int hijacks = 0;
  TNmbLockFile a(&mem_);
  a.SetSessionId(1);
  a.SetOnHijack([&](TNmbLockFile&) { ++hijacks; });
  a.LogIn(kBase, 6, false);
  EXPECT_EQ(hijacks, 1);
  EXPECT_EQ(a.SlotNo(), 0);  // the freed slot is taken
  TNmbLockHeader now = HeaderOf(mem_);
  EXPECT_EQ(now.WriteLocks, 0);
  EXPECT_EQ(now.LockWaiters, 0);
  EXPECT_EQ(now.SessionCount, 1);
  EXPECT_TRUE(a.LockRecord(8));
}

// ---- several processes, real files ----

namespace {

class LockFileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nmblock_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fsys_ = std::make_unique<TkxOSFileSystem>(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<TkxOSFileSystem> fsys_;
};

}  // namespace

TEST_F(LockFileProcessTest, KilledWriterIsRemovedByTheNextSessionCheck) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TkxOSFileSystem cfs(dir_.string());
    TNmbLockFile f(&cfs);
    f.SetSessionId(500);
    f.LogIn("orders", 6, false);
    bool ok = f.LockTable(tltNone, tltWrite, true) && f.LockRecord(3);
    char c = ok ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  int hijacks = 0;
  TNmbLockFile b(fsys_.get());
  b.SetSessionId(600);
  b.SetOnHijack([&](TNmbLockFile& f) {
    ++hijacks;
    EXPECT_EQ(&f, &b);
  });
  b.SetWaitRounds(50, 500);
  b.LogIn("orders", 6, false);  // the writer is alive: nothing removed
  EXPECT_EQ(hijacks, 0);
  EXPECT_FALSE(b.LockTable(tltNone, tltRead, true));

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.LockTable(tltNone, tltWrite, false));  // after the wait, the check frees it
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(hijacks, 1);
  EXPECT_TRUE(b.LockRecord(3));
  TNmbTableUsage u;
  b.GetLockInfo(u);
  EXPECT_EQ(u.UserCount, 1);
  EXPECT_EQ(u.WriteLocks, 1);
  EXPECT_EQ(u.WaitCount, 0);
  EXPECT_FALSE(u.Entries[0].InUse);  // the dead slot, zeroed
}

TEST_F(LockFileProcessTest, TwoProcessesNeverHoldTheWriteLockTogether) {
  const std::string counter = (dir_ / "counter").string();
  { std::ofstream(counter, std::ios::binary).write("\0\0\0\0\0\0\0\0", 8); }
  constexpr int kRounds = 150;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      TkxOSFileSystem cfs(dir_.string());
      int code = 0;
      {
        TNmbLockFile f(&cfs);
        f.SetSessionId(1000 + k);
        f.LogIn("orders", 6, false);
        FILE* cf = std::fopen(counter.c_str(), "r+b");
        for (int i = 0; i < kRounds && code == 0; ++i) {
          if (!f.LockTable(tltNone, tltWrite, false)) {
            code = 3;
            break;
          }
          // Bytes 0-3: holders inside; 4-7: total entries.
          int32_t v[2];
          std::fseek(cf, 0, SEEK_SET);
          if (std::fread(v, 4, 2, cf) != 2) code = 4;
          if (v[0] != 0) code = 5;
          v[0] = 1;
          std::fseek(cf, 0, SEEK_SET);
          std::fwrite(v, 4, 2, cf);
          std::fflush(cf);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          v[0] = 0;
          ++v[1];
          std::fseek(cf, 0, SEEK_SET);
          std::fwrite(v, 4, 2, cf);
          std::fflush(cf);
          f.UnlockTable(tltWrite, tltNone);
        }
        std::fclose(cf);
      }
      ::_exit(code);
    }
    kids.push_back(p);
  }
  for (pid_t p : kids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::ifstream in(counter, std::ios::binary);
  int32_t v[2] = {-1, -1};
  in.read(reinterpret_cast<char*>(v), 8);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 2 * kRounds);
  EXPECT_FALSE(fs::exists(dir_ / "orders.nmbl"));  // both left
  EXPECT_FALSE(fs::exists(dir_ / "orders.nmbv"));
}

TEST_F(LockFileProcessTest, ReplacedLockFileIsNoticed) {
  TNmbLockFile a(fsys_.get());
  a.SetSessionId(1);
  a.LogIn("orders", 6, false);
  // Somebody deletes the file under the session and another one appears.
  fs::remove(dir_ / "orders.nmbl");
  TNmbLockFile b(fsys_.get());
  b.SetSessionId(2);
  b.LogIn("orders", 6, false);
  EXPECT_EQ(b.SlotNo(), 0);  // a new file
  EXPECT_EQ(EngineCode([&] { a.LockTable(tltNone, tltRead, true); }), 109);
  EXPECT_TRUE(b.LockTable(tltNone, tltWrite, true));
}

TEST_F(LockFileProcessTest, LockFileInMissingDirectoryIsCreatedWithIt) {
  TNmbLockFile a(fsys_.get());
  a.SetSessionId(1);
  a.LogIn("sub/dir/orders", 5, true);
  EXPECT_TRUE(fs::exists(dir_ / "sub/dir/orders.rnt"));
  EXPECT_TRUE(fs::exists(dir_ / "sub/dir/orders.rmv"));
  EXPECT_EQ(fs::file_size(dir_ / "sub/dir/orders.rnt"), 86u);
  a.LogOut();
  EXPECT_FALSE(fs::exists(dir_ / "sub/dir/orders.rnt"));
  // Nothing of the private name used while creating is left behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "sub/dir"));
}
