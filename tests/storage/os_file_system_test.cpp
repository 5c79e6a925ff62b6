/*
 * Tests the host file system against a fresh folder on disk: path expansion, positioned reads and
 * writes, gathered writes, sharing modes, byte-range locks, handle-to-path identity, mask
 * searches, folder creation and copying, and renaming as one step. A fixture gives every test its
 * own folder and a file system rooted there, so relative names land inside it and the folder is
 * removed afterwards. Two tests fork child processes, each with its own file system object, to see
 * locks and renames as another process sees them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kxFileSystem.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

class OSFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // folders; removing first clears what an aborted earlier run left behind.
    dir_ = fs::temp_directory_path() / ("kxfs_" + std::to_string(::getpid()) + "_" +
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

TEST_F(OSFileSystemTest, PathsResolveAgainstBase) {
  const std::string base = dir_.string();
  EXPECT_EQ(fsys_->ExpandFileName("a.nmbt"), base + "/a.nmbt");
  EXPECT_EQ(fsys_->ExpandFileName("./a.nmbt"), base + "/a.nmbt");
  // "../" is resolved against the base, giving a name in the base's parent folder.
  EXPECT_EQ(fsys_->ExpandFileName("../a.nmbt"), dir_.parent_path().string() + "/a.nmbt");
  EXPECT_EQ(fsys_->ExpandFileName("/abs/b"), "/abs/b");
}

TEST_F(OSFileSystemTest, ReadWriteSizeAndShrinkOnly) {
  TkxHandle h = fsys_->CreateFile("f.bin");
  ASSERT_GE(h, 0);
  const char data[] = "0123456789";
  // Writing at offset 100 of an empty file leaves a 100-byte gap before the data, so the size
  // becomes 100 + 10 = 110.
  EXPECT_EQ(fsys_->FileWrite(h, data, 10, 100), 10);
  EXPECT_EQ(fsys_->GetFileSize(h), 110);
  char buf[10] = {};
  EXPECT_EQ(fsys_->FileRead(h, buf, 10, 100), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // Of the 110-byte file only bytes 105..109 remain, so a 10-byte read returns 5.
  EXPECT_EQ(fsys_->FileRead(h, buf, 10, 105), 5);  // short at the end of file
  EXPECT_FALSE(fsys_->SetFileSize(h, 200));        // never grows
  EXPECT_TRUE(fsys_->SetFileSize(h, 50));
  EXPECT_EQ(fsys_->GetFileSize(h), 50);
  EXPECT_TRUE(fsys_->CloseFile(h));
  EXPECT_EQ(fsys_->FileRead(-1, buf, 1, 0), -1);
  EXPECT_EQ(fsys_->GetLastError(), kxErrInvalidHandle);
  EXPECT_EQ(fsys_->GetLastError(), 0);  // read and cleared
}

// More pieces than one system call takes, empty ones among them: the file
// holds their concatenation, and the host system's result matches the
// piece-by-piece writing every other file system does.
TEST_F(OSFileSystemTest, GatheredWritesHoldTheConcatenation) {
  std::vector<std::string> parts;
  std::vector<TkxFileSystem::TkxPiece> pieces;
  std::string all;
  // Every seventh piece is empty and the rest are 1 to 13 letters long; parts is filled completely
  // before pieces takes pointers into its strings, so no later growth can move them.
  for (int i = 0; i < 3000; ++i) parts.push_back(i % 7 == 0 ? "" : std::string(size_t(1 + i % 13), char('a' + i % 26)));
  for (const std::string& p : parts) {
    pieces.push_back({p.data(), static_cast<int64_t>(p.size())});
    all += p;
  }
  for (bool gathered : {true, false}) {
    TkxHandle h = fsys_->CreateFile(gathered ? "g.bin" : "p.bin");
    ASSERT_GE(h, 0);
    const int64_t n =
        gathered ? fsys_->FileWriteGather(h, pieces, 5) : fsys_->TkxFileSystem::FileWriteGather(h, pieces, 5);
    EXPECT_EQ(n, static_cast<int64_t>(all.size()));
    std::string back(all.size(), '\0');
    EXPECT_EQ(fsys_->FileRead(h, back.data(), static_cast<int64_t>(back.size()), 5), n);
    EXPECT_EQ(back, all);
    // The data starts at offset 5 of a new file, so the size is 5 plus the bytes written.
    EXPECT_EQ(fsys_->GetFileSize(h), 5 + n);
    EXPECT_TRUE(fsys_->CloseFile(h));
  }
  EXPECT_EQ(fsys_->FileWriteGather(-1, pieces, 0), -1);
  EXPECT_EQ(fsys_->GetLastError(), kxErrInvalidHandle);
}

TEST_F(OSFileSystemTest, ExclusiveUseIsEnforcedPerHandle) {
  TkxHandle h = fsys_->CreateFile("t.nmbt");
  ASSERT_GE(h, 0);
  fsys_->CloseFile(h);

  TkxHandle shared1 = fsys_->OpenFile("t.nmbt", kxOpenReadWrite | kxShareDenyNone);
  TkxHandle shared2 = fsys_->OpenFile("t.nmbt", kxOpenRead | kxShareDenyNone);
  ASSERT_GE(shared1, 0);
  ASSERT_GE(shared2, 0);
  // Two shared handles are open, so an exclusive open, a delete and a rename are all refused.
  EXPECT_LT(fsys_->OpenFile("t.nmbt", kxOpenReadWrite | kxShareExclusive), 0);
  EXPECT_EQ(fsys_->GetLastError(), kxErrSharingViolation);
  EXPECT_FALSE(fsys_->DeleteFile("t.nmbt"));
  EXPECT_EQ(fsys_->GetLastError(), kxErrSharingViolation);
  EXPECT_FALSE(fsys_->RenameFile("t.nmbt", "u.nmbt"));
  fsys_->CloseFile(shared1);
  fsys_->CloseFile(shared2);

  TkxHandle excl = fsys_->OpenFile("t.nmbt", kxOpenReadWrite | kxShareExclusive);
  ASSERT_GE(excl, 0);
  // While the exclusive handle is open even a shared read open is refused.
  EXPECT_LT(fsys_->OpenFile("t.nmbt", kxOpenRead | kxShareDenyNone), 0);
  fsys_->CloseFile(excl);
  EXPECT_TRUE(fsys_->RenameFile("t.nmbt", "u.nmbt"));
  EXPECT_TRUE(fsys_->FileExists("u.nmbt"));
  EXPECT_TRUE(fsys_->DeleteFile("u.nmbt"));
  EXPECT_FALSE(fsys_->FileExists("u.nmbt"));
}

TEST_F(OSFileSystemTest, ByteRangeLocksExcludeOtherProcesses) {
  TkxHandle h = fsys_->CreateFile("l.nmbl");
  ASSERT_GE(h, 0);
  ASSERT_TRUE(fsys_->LockFile(h, true, 11, 10));
  // A second handle in this process is refused too: locks belong to handles.
  TkxHandle h2 = fsys_->OpenFile("l.nmbl", kxOpenReadWrite | kxShareDenyNone);
  ASSERT_GE(h2, 0);
  EXPECT_FALSE(fsys_->LockFile(h2, true, 11, 10));
  EXPECT_EQ(fsys_->GetLastError(), kxErrLockViolation);
  // A different range is free to a second handle even while h holds its range.
  EXPECT_TRUE(fsys_->LockFile(h2, true, 12, 11));
  pid_t pid = ::fork();
  // The child builds its own file system object, so any refusal it meets comes from locks held in
  // the parent process; _exit keeps the child from running the rest of the test program.
  if (pid == 0) {
    TkxOSFileSystem child(dir_.string());
    TkxHandle c = child.OpenFile("l.nmbl", kxOpenReadWrite | kxShareDenyNone);
    // A shared request on the range h holds exclusively must fail, while the test expects the
    // other range to be free.
    bool refused = c >= 0 && !child.LockFile(c, false, 11, 10);
    bool free = c >= 0 && child.LockFile(c, true, 20, 12);
    ::_exit(refused && free ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once h releases its range, the second handle can take it.
  EXPECT_TRUE(fsys_->UnlockFile(h, true, 11, 10));
  EXPECT_TRUE(fsys_->LockFile(h2, true, 11, 10));
  fsys_->CloseFile(h);
  fsys_->CloseFile(h2);
}

TEST_F(OSFileSystemTest, PathNamesHandleTellsWhetherThePathStillNamesTheOpenFile) {
  TkxHandle h = fsys_->CreateFile("a.nmbl");
  ASSERT_GE(h, 0);
  EXPECT_EQ(fsys_->PathNamesHandle(h, "a.nmbl"), 1);
  EXPECT_EQ(fsys_->PathNamesHandle(h, dir_.string() + "/a.nmbl"), 1);  // by its full name too
  TkxHandle other = fsys_->CreateFile("b.nmbl");
  ASSERT_GE(other, 0);
  EXPECT_EQ(fsys_->PathNamesHandle(h, "b.nmbl"), 0);
  fsys_->CloseFile(other);
  // Deleted under the handle, then a new file under the same name.
  fs::remove(dir_ / "a.nmbl");
  // After the file is removed the path names nothing, so the handle no longer matches it.
  EXPECT_EQ(fsys_->PathNamesHandle(h, "a.nmbl"), 0);
  std::ofstream(dir_ / "a.nmbl") << "new";
  // A new file under the same name is a different file from the one the handle still holds open.
  EXPECT_EQ(fsys_->PathNamesHandle(h, "a.nmbl"), 0);
  fsys_->CloseFile(h);
  // An invalid handle gives -1, apart from the 0 of a mere mismatch.
  EXPECT_EQ(fsys_->PathNamesHandle(kxInvalidHandle, "a.nmbl"), -1);
}

TEST_F(OSFileSystemTest, FindMatchesMasksIgnoringCase) {
  // Each file is created and closed at once, leaving four empty files.
  for (const char* n : {"A.nmbt", "b.DAT", "c.txt", "sys_x.nmbt"}) fsys_->CloseFile(fsys_->CreateFile(n));
  ASSERT_TRUE(fsys_->CreateDir("sub"));
  std::set<std::string> names;
  TkxFindFileRec rec;
  for (bool ok = fsys_->FindFirstFile("*.*", 0, rec); ok; ok = fsys_->FindNextFile(rec)) names.insert(rec.Name);
  fsys_->FindFileClose(rec);
  // The folder "sub" is not listed when no directory attribute is asked for.
  EXPECT_EQ(names, (std::set<std::string>{"A.nmbt", "b.DAT", "c.txt", "sys_x.nmbt"}));

  names.clear();
  // The mask "*.dat" matches "b.DAT" regardless of case and excludes "sub" even with the directory
  // attribute set.
  for (bool ok = fsys_->FindFirstFile("*.dat", kxAttrDirectory, rec); ok; ok = fsys_->FindNextFile(rec))
    names.insert(rec.Name);
  EXPECT_EQ(names, (std::set<std::string>{"b.DAT"}));
  EXPECT_TRUE(fsys_->DirectoryExists("sub"));
  EXPECT_FALSE(fsys_->FindFirstFile("nothing*", 0, rec));
  // A search with no match returns false and leaves kxErrFileNotFound for GetLastError.
  EXPECT_EQ(fsys_->GetLastError(), kxErrFileNotFound);

  EXPECT_TRUE(kxMatchesMask("anything", "*.*"));
  // "?" stands for one character and "*" for any run, and case is ignored, so "nmblog?_0*.TXT"
  // matches "NmbLog1_01.txt".
  EXPECT_TRUE(kxMatchesMask("NmbLog1_01.txt", "nmblog?_0*.TXT"));
  EXPECT_FALSE(kxMatchesMask("a.nmbi", "*.nmbt"));
}

TEST_F(OSFileSystemTest, ForcePathAndCopy) {
  // ForcePath creates each missing level of the path.
  ASSERT_TRUE(fsys_->ForcePath("x/y/z"));
  EXPECT_TRUE(fsys_->DirectoryExists("x/y/z"));
  TkxHandle h = fsys_->CreateFile("x/src.bin");
  std::string data(10000, 'q');
  fsys_->FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0);
  fsys_->CloseFile(h);
  // Copying into a folder keeps the source's file name there.
  EXPECT_TRUE(fsys_->CopyFile("x/src.bin", "x/y/z"));
  EXPECT_EQ(fs::file_size(dir_ / "x/y/z/src.bin"), 10000u);
  EXPECT_FALSE(fsys_->RemoveDir("x/y"));  // not empty
}

// A name that is taken by something other than a folder is not a folder,
// also when it is a link to nothing (mkdir then says "exists").
TEST_F(OSFileSystemTest, ForcePathRefusesWhatIsNotAFolder) {
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // The link points nowhere, so neither it nor a path below it can be made a folder.
  EXPECT_FALSE(fsys_->ForcePath("dangling"));
  EXPECT_FALSE(fsys_->ForcePath("dangling/sub"));
  { std::ofstream(dir_ / "plain") << "x"; }
  EXPECT_FALSE(fsys_->ForcePath("plain"));
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "tofolder");
  // A link to a real folder counts as a folder, and the new level is created inside its target.
  EXPECT_TRUE(fsys_->ForcePath("tofolder/sub"));
  EXPECT_TRUE(fs::is_directory(dir_ / "real/sub"));
}

// Renaming onto a free name is one step: of several processes renaming their
// own files onto one name at the same moment, exactly one succeeds and the
// name holds its file (lock files are made this way).
TEST_F(OSFileSystemTest, RenameOntoAFreeNameHasOneWinner) {
  constexpr int kProcesses = 6, kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string target = "target" + std::to_string(round);
    // The pipe is a start gate: each child blocks in read until every write end is closed, which
    // happens only after all children exist and the parent has closed its own ends.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcesses; ++k) {
      const std::string mine = target + "." + std::to_string(k);
      // Each source file holds its child's index, so the target's contents later name the winner.
      std::ofstream(dir_ / mine) << k;
      pid_t p = ::fork();
      ASSERT_GE(p, 0);
      if (p == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start when the pipe closes
        TkxOSFileSystem fsys(dir_.string());
        ::_exit(fsys.RenameFile(mine, target) ? 0 : 1);
      }
      kids.push_back(p);
    }
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0, winner = -1;
    for (int k = 0; k < kProcesses; ++k) {
      int status = 0;
      ::waitpid(kids[static_cast<size_t>(k)], &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++winners;
        winner = k;
      }
    }
    // Exactly one of the six renames onto the free name may succeed in every round.
    ASSERT_EQ(winners, 1) << "round " << round;
    std::ifstream in(dir_ / target);
    int held = -1;
    in >> held;
    // The target must hold the winner's index, not another child's.
    EXPECT_EQ(held, winner) << "round " << round;
  }
}
