#include <gtest/gtest.h>

#include "kxMemFileSystem.h"

using namespace nmb;

TEST(MemFileSystemTest, BehavesLikeADirectory) {
  TkxMemFileSystem fs("/base");
  EXPECT_EQ(fs.ExpandFileName("a.nmbt"), "/base/a.nmbt");
  EXPECT_EQ(fs.ExpandFileName("../x"), "/x");
  TkxHandle h = fs.CreateFile("a.nmbt");
  ASSERT_GE(h, 0);
  EXPECT_EQ(fs.FileWrite(h, "xyz", 3, 5), 3);
  EXPECT_EQ(fs.GetFileSize(h), 8);
  EXPECT_FALSE(fs.SetFileSize(h, 20));  // only shrinks, like the host system
  // Sharing: an exclusive open is refused while the file is open, and a
  // delete while it is open.
  EXPECT_LT(fs.OpenFile("a.nmbt", kxOpenRead | kxShareExclusive), 0);
  EXPECT_EQ(fs.GetLastError(), kxErrSharingViolation);
  EXPECT_FALSE(fs.DeleteFile("a.nmbt"));
  // Byte-range locks: shared reads, exclusive writes, owned per handle.
  TkxHandle h2 = fs.OpenFile("a.nmbt", kxOpenReadWrite | kxShareDenyNone);
  ASSERT_TRUE(fs.LockFile(h, false, 10, 0));
  EXPECT_TRUE(fs.LockFile(h2, false, 10, 5));
  EXPECT_FALSE(fs.LockFile(h2, true, 10, 5));
  EXPECT_EQ(fs.GetLastError(), kxErrLockViolation);
  fs.CloseFile(h);  // drops h's locks
  EXPECT_TRUE(fs.LockFile(h2, true, 10, 0));
  fs.CloseFile(h2);
  EXPECT_TRUE(fs.DeleteFile("a.nmbt"));
  EXPECT_LT(fs.CreateFile("/nodir/x"), 0);
  EXPECT_EQ(fs.GetLastError(), kxErrPathNotFound);
}

TEST(MemFileSystemTest, InjectedFaults) {
  TkxMemFileSystem fs;
  TkxHandle h = fs.CreateFile("/f");
  ASSERT_EQ(fs.FileWrite(h, "aaaa", 4, 0), 4);
  struct Case {
    const char* what;
    std::function<void()> arm;
    int error;
    const char* after;
  };
  std::vector<Case> cases = {
      {"failed write", [&] { fs.InjectWriteFault(mfFailWrite); }, kxErrIo, "aaaa"},
      {"short write", [&] { fs.InjectWriteFault(mfShortWrite); }, kxErrDiskFull, "aabb"},
      {"full disk", [&] { fs.SetDiskLimit(5); }, kxErrDiskFull, "aaaa"},
      {"second write fails", [&] { fs.InjectWriteFault(mfFailWrite, 1); }, 0, "aabbbb"},
  };
  for (const Case& c : cases) {
    fs.SetContents("/f", {'a', 'a', 'a', 'a'});
    c.arm();
    int64_t n = fs.FileWrite(h, "bbbb", 4, 2);
    EXPECT_EQ(n, c.error ? -1 : 4) << c.what;
    EXPECT_EQ(fs.GetLastError(), c.error) << c.what;
    std::vector<uint8_t> got = fs.Contents("/f");
    EXPECT_EQ(std::string(got.begin(), got.end()), c.after) << c.what;
    fs.SetDiskLimit(-1);
  }
  EXPECT_EQ(fs.FileWrite(h, "c", 1, 0), -1);  // the armed second write
  fs.SetReadFault(true);
  char b;
  EXPECT_EQ(fs.FileRead(h, &b, 1, 0), -1);
  fs.SetReadFault(false);
  // A stop: the armed write fails and so does every later change of a file,
  // until the fault is lifted.
  fs.InjectWriteFault(mfStop, 1);
  EXPECT_EQ(fs.FileWrite(h, "d", 1, 0), 1);
  EXPECT_EQ(fs.FileWrite(h, "e", 1, 1), -1);
  EXPECT_EQ(fs.FileWrite(h, "f", 1, 2), -1);
  EXPECT_FALSE(fs.SetFileSize(h, 1));
  EXPECT_EQ(fs.CreateFile("/g"), kxInvalidHandle);
  EXPECT_FALSE(fs.DeleteFile("/f"));
  std::vector<uint8_t> got = fs.Contents("/f");
  EXPECT_EQ(std::string(got.begin(), got.end()), "dabbbb");
  fs.InjectWriteFault(mfNone);
  EXPECT_EQ(fs.FileWrite(h, "e", 1, 1), 1);
  fs.CloseFile(h);
}
