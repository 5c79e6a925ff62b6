// The redo log: entries written before the change, read back from the last,
// torn tails skipped, damage reported, ownership between sessions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "NmbError.h"
#include "NmbRedoLog.h"
#include "kxMemFileSystem.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

constexpr int kRecSize = 12;
const std::string kTable = "/db/orders";
const std::string kLog = kTable + ".nmbr";

std::vector<uint8_t> Record(uint8_t fill) { return std::vector<uint8_t>(kRecSize, fill); }

TNmbBlobData Memo(int field, std::string s) {
  TNmbBlobData d;
  d.FieldNo = field;
  d.AnsiData = std::move(s);
  return d;
}
TNmbBlobData Wide(int field, std::u16string s) {
  TNmbBlobData d;
  d.FieldNo = field;
  d.WideData = std::move(s);
  d.IsWide = true;
  return d;
}

class RedoLogTest : public ::testing::Test {
 protected:
  void SetUp() override { mem_.ForcePath("/db"); }
  TkxMemFileSystem mem_;
};

// Writes: insert 7; update 3 with memo column 2 and wide memo column 5 (and
// one value without a column, not logged); delete 4 with an empty memo.
// Returns the end of each record entry (not of its blob entries).
std::vector<int64_t> WriteSample(TNmbRedoLog& log) {
  std::vector<int64_t> ends;
  EXPECT_EQ(log.NewFile(), 0);
  EXPECT_EQ(log.LogInsert(7), 0);
  ends.push_back(log.Position());
  int64_t start = log.Position();
  std::vector<uint8_t> r = Record(0xAA);
  EXPECT_EQ(log.LogUpdate(3, r.data(), {Memo(2, "old text"), Memo(0, "ignored"), Wide(5, u"\u00e9t\u00e9")}), 0);
  ends.push_back(start + 5 + kRecSize + 4);
  start = log.Position();
  std::vector<uint8_t> d = Record(0xDD);
  EXPECT_EQ(log.LogDelete(4, d.data(), {Memo(1, "")}), 0);
  ends.push_back(start + 5 + kRecSize + 4);
  return ends;
}

}  // namespace

TEST_F(RedoLogTest, ReadsBackInReverseWithTheBlobValues) {
  TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
  WriteSample(w);
  std::vector<uint8_t> bytes = mem_.Contents(kLog);
  // Header, then the insert entry: kind 0, number 7, length 5.
  ASSERT_GE(bytes.size(), 17u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 17),
            (std::vector<uint8_t>{0xB0, 0xC0, 0xD0, 0xE0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0}));
  // insert 9 + update 21 + memo 17 + wide 15 + delete 21 + empty memo 9
  EXPECT_EQ(bytes.size(), 8u + 9 + 21 + 17 + 15 + 21 + 9);
  w.Close();

  TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
  ASSERT_EQ(r.Open(), 0);
  EXPECT_EQ(r.SkippedTailBytes(), 0);
  ASSERT_TRUE(r.ReadPriorAction());
  EXPECT_EQ(r.LastActionKind(), takDelete);
  EXPECT_EQ(r.LastActionRecordNo(), 4);
  EXPECT_EQ(r.LastActionRecBuffer(), Record(0xDD));
  ASSERT_EQ(r.LastActionBlobs().size(), 1u);
  EXPECT_EQ(r.LastActionBlobs()[0].FieldNo, 1);
  EXPECT_EQ(r.LastActionBlobs()[0].AnsiData, "");

  ASSERT_TRUE(r.ReadPriorAction());
  EXPECT_EQ(r.LastActionKind(), takUpdate);
  EXPECT_EQ(r.LastActionRecordNo(), 3);
  EXPECT_EQ(r.LastActionRecBuffer(), Record(0xAA));
  const TNmbBlobDataList& b = r.LastActionBlobs();
  ASSERT_EQ(b.size(), 5u);  // grows to the highest column
  EXPECT_EQ(b[1].FieldNo, 2);
  EXPECT_EQ(b[1].AnsiData, "old text");
  EXPECT_FALSE(b[1].IsWide);
  EXPECT_EQ(b[4].FieldNo, 5);
  EXPECT_TRUE(b[4].IsWide);
  EXPECT_EQ(b[4].WideData, u"\u00e9t\u00e9");
  EXPECT_EQ(b[0].FieldNo, 0);  // no value for column 1

  ASSERT_TRUE(r.ReadPriorAction());
  EXPECT_EQ(r.LastActionKind(), takInsert);
  EXPECT_EQ(r.LastActionRecordNo(), 7);
  EXPECT_TRUE(r.LastActionBlobs().empty());
  EXPECT_FALSE(r.ReadPriorAction());
  EXPECT_FALSE(r.ReadPriorAction());
  EXPECT_EQ(r.Erase(), 0);
  EXPECT_FALSE(mem_.FileExists(kLog));
}

TEST_F(RedoLogTest, LogCutAtEveryByteReadsBackOnlyWholeEntries) {
  std::vector<int64_t> ends;
  {
    TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
    ends = WriteSample(w);
  }
  const std::vector<uint8_t> full = mem_.Contents(kLog);
  const int32_t numbers[] = {7, 3, 4};
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    mem_.SetContents(kLog, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
    TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
    int rc = r.Open();
    if (cut < 8) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    int whole = 0;
    while (whole < 3 && ends[static_cast<size_t>(whole)] <= static_cast<int64_t>(cut)) ++whole;
    for (int i = whole - 1; i >= 0; --i) {
      ASSERT_TRUE(r.ReadPriorAction());
      EXPECT_EQ(r.LastActionRecordNo(), numbers[i]);
    }
    EXPECT_FALSE(r.ReadPriorAction());
    EXPECT_EQ(r.Position() + r.SkippedTailBytes() >= 8, true);
  }
}

TEST_F(RedoLogTest, TornBlobGroupKeepsItsWholeEntries) {
  // Cut inside the wide memo of the update: the update and its first memo
  // are whole and read back; the wide memo is not.
  {
    TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
    WriteSample(w);
  }
  std::vector<uint8_t> b = mem_.Contents(kLog);
  b.resize(8 + 9 + 21 + 17 + 10);
  mem_.SetContents(kLog, b);
  TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
  ASSERT_EQ(r.Open(), 0);
  EXPECT_EQ(r.SkippedTailBytes(), 10);
  ASSERT_TRUE(r.ReadPriorAction());
  EXPECT_EQ(r.LastActionKind(), takUpdate);
  ASSERT_EQ(r.LastActionBlobs().size(), 2u);
  EXPECT_EQ(r.LastActionBlobs()[1].AnsiData, "old text");
}

TEST_F(RedoLogTest, BadFilesAreRefusedOrReportedNotFollowed) {
  {
    TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
    WriteSample(w);
  }
  const std::vector<uint8_t> good = mem_.Contents(kLog);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int open;      // result of Open
    int readable;  // record entries read back before false
  };
  const size_t last = good.size();
  const Case cases[] = {
      {"wrong magic", [](auto& b) { b[0] = 0; }, -1, 0},
      {"header length not 0", [](auto& b) { b[4] = 1; }, -1, 0},
      // Damage in the last entry (the delete's memo) ends the chain there: what
      // chains back to the header stays, the rest is skipped as a torn tail.
      {"last length huge", [&](auto& b) { b[last - 1] = 0x7F; }, 0, 3},
      {"last length negative", [&](auto& b) { b[last - 1] = 0x80; }, 0, 3},
      {"column above 1000", [&](auto& b) { b[last - 9 + 1] = 0xE9, b[last - 9 + 2] = 0x03; }, 0, 3},
      {"unknown kind", [&](auto& b) { b[last - 9] = 9; }, 0, 3},
      {"delete image length off", [&](auto& b) { b[last - 9 - 4] = 5 + kRecSize + 1; }, 0, 2},
      {"insert with record 0", [](auto& b) { b[9] = 0; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    c.spoil(b);
    mem_.SetContents(kLog, b);
    TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
    ASSERT_EQ(r.Open(), c.open);
    int n = 0;
    while (c.open == 0 && r.ReadPriorAction()) ++n;
    EXPECT_EQ(n, c.readable);
    if (c.open == 0) EXPECT_EQ(r.SkippedTailBytes() > 0, true);
  }

  // A log that changes under the reader is reported, not followed.
  mem_.SetContents(kLog, good);
  TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
  ASSERT_EQ(r.Open(), 0);
  std::vector<uint8_t> b = good;
  b[last - 4] = 0xF0;  // the last trailing length points before the file
  mem_.SetContents(kLog, b);
  try {
    r.ReadPriorAction();
    ADD_FAILURE() << "damage not reported";
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 52);
  }
  r.Close();
  // A record size other than the one written: every update entry misfits.
  mem_.SetContents(kLog, good);
  TNmbRedoLog other(&mem_, kTable, 6, false, kRecSize + 1);
  ASSERT_EQ(other.Open(), 0);
  int n = 0;
  while (other.ReadPriorAction()) ++n;
  EXPECT_EQ(n, 1);  // the insert before the first update
}

TEST_F(RedoLogTest, OneOwnerAtATimeAndNoOverwrite) {
  TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
  ASSERT_EQ(w.NewFile(), 0);
  ASSERT_EQ(w.LogInsert(1), 0);
  TNmbRedoLog other(&mem_, kTable, 6, false, kRecSize);
  EXPECT_EQ(other.Open(), -nmbErrFileInUse);  // the writer is alive
  EXPECT_EQ(other.NewFile(), -nmbErrAlreadyExists);
  w.Close();
  EXPECT_EQ(other.NewFile(), -nmbErrAlreadyExists);  // never overwritten: recover first
  ASSERT_EQ(other.Open(), 0);
  EXPECT_EQ(w.Open(), -nmbErrFileInUse);
  ASSERT_TRUE(other.ReadPriorAction());
  EXPECT_EQ(other.Erase(), 0);
  EXPECT_EQ(other.Open(), -nmbErrFileNotFound);
  EXPECT_EQ(w.NewFile(), 0);
}

TEST_F(RedoLogTest, FailedWriteFailsTheLoggingAndLeavesTheLogWhole) {
  for (TkxMemFault fault : {mfFailWrite, mfShortWrite}) {
    SCOPED_TRACE(fault == mfFailWrite ? "failed write" : "short write");
    TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
    ASSERT_EQ(w.NewFile(), 0);
    ASSERT_EQ(w.LogInsert(1), 0);
    size_t before = mem_.Contents(kLog).size();
    mem_.InjectWriteFault(fault);
    std::vector<uint8_t> rec = Record(1);
    EXPECT_EQ(w.LogUpdate(2, rec.data(), {Memo(1, std::string(100, 'x'))}), -nmbErrWriteFile);
    EXPECT_EQ(mem_.Contents(kLog).size(), before);  // cut back
    EXPECT_EQ(w.LogDelete(3, rec.data(), {}), 0);   // the log goes on
    w.Close();
    TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
    ASSERT_EQ(r.Open(), 0);
    ASSERT_TRUE(r.ReadPriorAction());
    EXPECT_EQ(r.LastActionRecordNo(), 3);
    ASSERT_TRUE(r.ReadPriorAction());
    EXPECT_EQ(r.LastActionRecordNo(), 1);
    EXPECT_FALSE(r.ReadPriorAction());
    ASSERT_EQ(r.Erase(), 0);
  }
}

TEST_F(RedoLogTest, AppendingAfterReadingBackGoesToTheEnd) {
  // Found by fuzzing: an entry appended after reading back overwrote the
  // entries read, from the read position on.
  {
    TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
    WriteSample(w);
  }
  std::vector<uint8_t> b = mem_.Contents(kLog);
  b.resize(b.size() - 3);  // with a torn tail
  mem_.SetContents(kLog, b);
  TNmbRedoLog r(&mem_, kTable, 6, false, kRecSize);
  ASSERT_EQ(r.Open(), 0);
  while (r.ReadPriorAction()) {
  }
  std::vector<uint8_t> rec = Record(5);
  ASSERT_EQ(r.LogUpdate(5, rec.data(), {}), 0);
  r.Close();
  ASSERT_EQ(r.Open(), 0);
  EXPECT_EQ(r.SkippedTailBytes(), 0);
  const int32_t expected[] = {5, 4, 3, 7};
  for (int32_t no : expected) {
    ASSERT_TRUE(r.ReadPriorAction());
    EXPECT_EQ(r.LastActionRecordNo(), no);
  }
  EXPECT_FALSE(r.ReadPriorAction());
}

// A buffered log writes its entries in batches. Reading back after any
// number of entries, written or still pending, gives all of them; a batch
// whose write fails drops only the entry that made it (its change is not
// made), and the next read writes the rest first.
TEST_F(RedoLogTest, BufferedEntriesReadBackWrittenOrPending) {
  constexpr int kRec = 1000;  // about 300 entries fill a batch
  auto check = [&](TNmbRedoLog& log, std::vector<int32_t> want) {
    for (auto it = want.rbegin(); it != want.rend(); ++it) {
      ASSERT_TRUE(log.ReadPriorAction());
      ASSERT_EQ(log.LastActionRecordNo(), *it);
      if (log.LastActionKind() == takUpdate) ASSERT_EQ(log.LastActionRecBuffer()[0], uint8_t(*it % 251));
    }
    EXPECT_FALSE(log.ReadPriorAction());
  };
  for (int n : {0, 5, 300, 700}) {
    SCOPED_TRACE(std::to_string(n) + " entries");
    TNmbRedoLog w(&mem_, kTable, 6, false, kRec);
    ASSERT_EQ(w.NewFile(), 0);
    w.SetBuffered(true);
    std::vector<int32_t> want;
    for (int i = 1; i <= n; ++i) {
      std::vector<uint8_t> rec(kRec, uint8_t(i % 251));
      ASSERT_EQ(i % 2 ? w.LogUpdate(i, rec.data(), {}) : w.LogInsert(i), 0);
      want.push_back(i);
    }
    EXPECT_LT(mem_.Contents(kLog).size(), size_t(8 + n * 10 + 400 * kRec));  // not every entry written yet
    check(w, want);
    ASSERT_EQ(w.Erase(), 0);
  }
  TNmbRedoLog w(&mem_, kTable, 6, false, kRec);
  ASSERT_EQ(w.NewFile(), 0);
  w.SetBuffered(true);
  std::vector<int32_t> want;
  int failed = 0;
  for (int i = 1; i <= 400; ++i) {
    if (i == 150) mem_.InjectWriteFault(mfFailWrite);  // the next batch write fails
    std::vector<uint8_t> rec(kRec, uint8_t(i % 251));
    int rc = w.LogUpdate(i, rec.data(), {});
    if (rc < 0) {
      EXPECT_EQ(rc, -nmbErrWriteFile);
      ++failed;
      mem_.InjectWriteFault(mfNone);
      continue;
    }
    want.push_back(i);
  }
  EXPECT_EQ(failed, 1);
  mem_.InjectWriteFault(mfFailWrite);
  EXPECT_THROW(w.ReadPriorAction(), ENmbEngine);  // pending entries it cannot write
  mem_.InjectWriteFault(mfNone);
  check(w, want);
  ASSERT_EQ(w.Erase(), 0);
}

TEST_F(RedoLogTest, OutOfRangeNumbersAreRefusedBeforeWriting) {
  TNmbRedoLog w(&mem_, kTable, 6, false, kRecSize);
  ASSERT_EQ(w.NewFile(), 0);
  std::vector<uint8_t> rec = Record(1);
  EXPECT_EQ(w.LogInsert(0), -43);
  EXPECT_EQ(w.LogUpdate(-5, rec.data(), {}), -43);
  EXPECT_EQ(w.LogUpdate(5, rec.data(), {Memo(1001, "x")}), -43);
  EXPECT_EQ(mem_.Contents(kLog).size(), 8u);
}

TEST(RedoLogProcessTest, EntriesOfAKilledWriterSurviveAndAreReadable) {
  fs::path dir = fs::temp_directory_path() / ("nmbredo_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TkxOSFileSystem cfs(dir.string());
    TNmbRedoLog w(&cfs, "orders", 6, false, kRecSize);
    std::vector<uint8_t> rec = Record(0x42);
    bool ok = w.NewFile() == 0 && w.LogInsert(9) == 0 && w.LogUpdate(2, rec.data(), {Memo(3, "memo")}) == 0;
    char c = ok ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  TkxOSFileSystem pfs(dir.string());
  TNmbRedoLog r(&pfs, "orders", 6, false, kRecSize);
  EXPECT_EQ(r.Open(), -nmbErrFileInUse);  // still alive
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(r.Open(), 0);
  ASSERT_TRUE(r.ReadPriorAction());
  EXPECT_EQ(r.LastActionKind(), takUpdate);
  EXPECT_EQ(r.LastActionRecBuffer(), Record(0x42));
  ASSERT_EQ(r.LastActionBlobs().size(), 3u);
  EXPECT_EQ(r.LastActionBlobs()[2].AnsiData, "memo");
  ASSERT_TRUE(r.ReadPriorAction());
  EXPECT_EQ(r.LastActionRecordNo(), 9);
  EXPECT_FALSE(r.ReadPriorAction());
  EXPECT_EQ(r.Erase(), 0);
  EXPECT_FALSE(fs::exists(dir / "orders.nmbr"));
  fs::remove_all(dir);
}
