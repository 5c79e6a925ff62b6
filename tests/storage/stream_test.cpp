/*
 * Tests the block stream and the plain sequential stream over the in-memory file system. Two
 * block-stream handles on one file show that byte-range locks and truncation made through one
 * handle are seen by the other. The sequential stream is checked for seeking from the end and for
 * the exceptions its constructor throws.
 */
#include <gtest/gtest.h>

#include "NmbStream.h"
#include "kxMemFileSystem.h"

using namespace nmb;

TEST(StreamTest, BlocksLocksAndErrors) {
  TkxMemFileSystem mem;
  TkxFileSystemNmbStream a(&mem), b(&mem);
  EXPECT_EQ(a.Reset("/missing", kxOpenReadWrite), -nmbStreamOpenFailed);
  ASSERT_EQ(a.Rewrite("/f.nmbl", kxOpenReadWrite | kxShareDenyNone, 0), 0);
  ASSERT_EQ(a.WriteNBytes(5, "hello", false, 10), 0);
  // Writing 5 bytes at offset 10 makes the size 15, so the unwritten gap before the offset counts
  // toward the size.
  EXPECT_EQ(a.Size(), 15);
  char buf[5];
  EXPECT_EQ(a.ReadNBytes(5, buf, false, 10), 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Reading 5 bytes at offset 12 would need bytes up to 17, past the size of 15.
  EXPECT_EQ(a.ReadNBytes(5, buf, false, 12), -nmbStreamReadFailed);  // past the end
  // A failed write reports and keeps the handle (and its locks).
  ASSERT_EQ(a.LockRange(100, 1), 0);
  mem.InjectWriteFault(mfShortWrite);
  EXPECT_EQ(a.WriteNBytes(4, "abcd", false, 0), -nmbStreamWriteFailed);
  EXPECT_GE(a.Handle(), 0);
  ASSERT_EQ(b.Reset("/f.nmbl", kxOpenReadWrite | kxShareDenyNone), 0);
  EXPECT_EQ(b.IsRangeLocked(100, 1), 1);
  // Testing a range one holds keeps the lock.
  EXPECT_EQ(a.IsRangeLocked(100, 1), 0);
  EXPECT_EQ(b.IsRangeLocked(100, 1), 1);
  EXPECT_EQ(b.LockRange(100, 1), -nmbStreamRegionLocked);
  EXPECT_EQ(b.Lock(), -nmbStreamRegionLocked);
  EXPECT_EQ(a.UnlockRange(100, 1), 0);
  EXPECT_EQ(b.Lock(), 0);
  EXPECT_EQ(a.Cut(3), 0);
  // The cut made through one handle is seen by the other, since both opened the same file.
  EXPECT_EQ(b.Size(), 3);

  TkxFileSystemStream s(&mem, "/g", kxStreamCreate);
  s.Write("abcdef", 6);
  s.Seek(-2, soEnd);
  char two[2];
  EXPECT_EQ(s.Read(two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "ef");
  EXPECT_THROW(TkxFileSystemStream(&mem, "/nope", kxOpenRead), EkxFOpenError);
  EXPECT_THROW(TkxFileSystemStream(&mem, "/no/dir/x", kxStreamCreate), EkxFCreateError);
}
