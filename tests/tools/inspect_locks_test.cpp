// The lock file and redo log inspectors of the developers' tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "NmbEndian.h"
#include "NmbLockFile.h"
#include "NmbRedoLog.h"
#include "NmbTool.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

class InspectLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test's name, and is removed first so nothing
    // left from an earlier run is read.
    dir_ = fs::temp_directory_path() / ("nmbinspect_" + std::to_string(::getpid()) + "_" +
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

TEST_F(InspectLocksTest, LockFileShowsSlotsAndWhoIsAlive) {
  TNmbLockFile a(fsys_.get());
  a.SetSessionId(1);
  a.SetSessionName("alpha");
  // Session 1 logs in to table t and takes a table write lock and the lock on record 12, which
  // fill slot 0 and the header counts below.
  a.LogIn("t", 6, false);
  ASSERT_TRUE(a.LockTable(tltNone, tltWrite, true));
  ASSERT_TRUE(a.LockRecord(12));
  {
    // A slot left by a session that is gone: nobody holds its vital sign.
    std::fstream f(dir_ / "t.nmbl", std::ios::in | std::ios::out | std::ios::binary);
    // A second slot is encoded by hand for session 77, written over the file's second slot, and
    // the header's item count is raised to 2 so the inspector reads it.
    uint8_t slot[56] = {};
    TNmbLockSlot s;
    s.SessionId = 77;
    s.SessionName = "ghost";
    s.TableLock = tltRead;
    NmbEncodeLockSlot(s, slot);
    slot[55] = 255;
    f.seekp(86);
    f.write(reinterpret_cast<char*>(slot), 56);
    int16_t items = 2;
    f.seekp(26);
    f.write(reinterpret_cast<char*>(&items), 2);
  }
  std::ostringstream out, err;
  EXPECT_EQ(InspectLockFile((dir_ / "t.nmbl").string(), out, err), 0) << err.str();
  // The one write lock and record 12 come from the live session; the ghost slot shows as dead with
  // its read lock.
  EXPECT_EQ(out.str(),
            "version\tchange_count\tindex_count\tread_locks\tupgrade_locks\twrite_locks\tlock_waiters\twrite_waiters\t"
            "item_count\tsession_count\n"
            "7\t0\t0\t0\t0\t1\t0\t0\t2\t1\n"
            "\n"
            "slot\tsession_id\tname\talive\tlock\tdesired\tedit_record\n"
            "0\t1\talpha\talive\twrite\tnone\t12\n"
            "1\t77\tghost\tdead\tread\tnone\t0\n");
  // The probe left nothing held: the next check removes the dead slot.
  EXPECT_TRUE(a.CheckSessions());
}

TEST_F(InspectLocksTest, DamagedLockFileGivesTheEngineMessage) {
  // Thirty bytes of text are no valid lock file header.
  std::ofstream(dir_ / "bad.nmbl", std::ios::binary) << std::string(30, 'x');
  std::ostringstream out, err;
  EXPECT_EQ(InspectLockFile((dir_ / "bad.nmbl").string(), out, err), 1);
  EXPECT_NE(err.str().find("is either invalid or is not compatible"), std::string::npos) << err.str();
  // A missing file also exits 1; the streams are not cleared, so only the status is checked.
  EXPECT_EQ(InspectLockFile((dir_ / "missing.nmbl").string(), out, err), 1);
}

TEST_F(InspectLocksTest, RedoLogListsEntriesFromTheLast) {
  {
    // The record size 4 matches `rec` and the size given to the inspector.
    TNmbRedoLog w(fsys_.get(), "t", 6, false, 4);
    ASSERT_EQ(w.NewFile(), 0);
    uint8_t rec[4] = {1, 2, 3, 4};
    ASSERT_EQ(w.LogInsert(3), 0);
    // The update carries two column entries: column 2 with the 3-byte text abc, and wide column 4,
    // whose two characters take 4 bytes.
    ASSERT_EQ(w.LogUpdate(1, rec, {TNmbBlobData{2, "abc", {}, false}, TNmbBlobData{4, "", u"xy", true}}), 0);
    ASSERT_EQ(w.LogDelete(2, rec, {}), 0);
  }
  std::ostringstream out, err;
  EXPECT_EQ(InspectRedoLog((dir_ / "t.nmbr").string(), 4, out, err), 0) << err.str();
  // Entries are listed from the last written; each one's column entries follow it without an
  // offset, and the insert has no payload.
  EXPECT_EQ(out.str(),
            "offset\tkind\tnumber\tpayload_length\n"
            "55\tdelete\t2\t4\n"
            "17\tupdate\t1\t4\n"
            "\tblob\t2\t3\n"
            "\twidememo\t4\t4\n"
            "8\tinsert\t3\t0\n");
  EXPECT_EQ(err.str(), "");

  // Cut inside the last entry: the tail is named, the rest listed.
  fs::resize_file(dir_ / "t.nmbr", fs::file_size(dir_ / "t.nmbr") - 3);
  std::ostringstream out2, err2;
  EXPECT_EQ(InspectRedoLog((dir_ / "t.nmbr").string(), 4, out2, err2), 0);
  EXPECT_NE(err2.str().find("torn tail"), std::string::npos);
  EXPECT_EQ(out2.str().find("delete"), std::string::npos);

  std::ofstream(dir_ / "bad.nmbr", std::ios::binary) << "nonsense";
  std::ostringstream out3, err3;
  // A file of text is refused at open, exit 1.
  EXPECT_EQ(InspectRedoLog((dir_ / "bad.nmbr").string(), 4, out3, err3), 1);
  EXPECT_NE(err3.str().find("Cannot open file"), std::string::npos) << err3.str();
}
