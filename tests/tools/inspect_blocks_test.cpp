/*
 * Tests InspectBlockFile on memo and blob files written through the engine's own memo and blob
 * file classes in a temporary directory. Each test writes values, flushes and ends the file object
 * in an inner block so its bytes are on disk, then runs the inspector and compares its stdout text
 * whole. The damage test patches single 32-bit words in place to break a chain, the block size or
 * the free list, and expects exit 1 with the engine's message and nothing on stdout.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "NmbBlobFile.h"
#include "NmbMemoFile.h"
#include "NmbTool.h"
#include "kxFileSystem.h"

using namespace nmb;

namespace {

class InspectBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs of the test binary out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("nmb_inspect_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    fs_ = std::make_unique<TkxOSFileSystem>(dir_.string());
  }
  void TearDown() override {
    // The file system object is released before its directory is removed.
    fs_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<TNmbClientStorage> Storage(const std::string& name) {
    // Each block file gets its own client storage over the shared page manager, rooted at the test
    // directory's file system.
    auto c = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, fs_.get());
    c->SetFileName((dir_ / name).string());
    return c;
  }
  int Run(const std::string& name, bool chains) {
    // Both streams are emptied first because the tests compare whole strings, which would
    // otherwise hold the output of earlier runs.
    out_.str("");
    err_.str("");
    return InspectBlockFile((dir_ / name).string(), chains, out_, err_);
  }
  void Patch(const std::string& name, int64_t at, int32_t v) {
    // Opening with in|out keeps the existing bytes; only the four bytes at `at` change.
    std::fstream f(dir_ / name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(&v), 4);
  }

  std::filesystem::path dir_;
  std::unique_ptr<TkxOSFileSystem> fs_;
  std::ostringstream out_, err_;
};

}  // namespace

TEST_F(InspectBlocksTest, PrintsHeaderFreeListAndChains) {
  {
    TNmbMemoFile memo(Storage("t.nmbm"));
    ASSERT_EQ(memo.NewFile(), 0);
    ASSERT_EQ(memo.WriteString(0, "short"), 1);
    ASSERT_EQ(memo.WriteString(0, std::string(600, 'a')), 2);  // 2, 3, 4
    ASSERT_EQ(memo.WriteString(0, "gone"), 5);
    ASSERT_EQ(memo.FreeBlocks(5), 0);
    ASSERT_EQ(memo.Flush(), 0);
  }
  EXPECT_EQ(Run("t.nmbm", false), 0) << err_.str();
  // Freed block 5 stays the last block and heads a one-block free list, hence 5, 5 and 1.
  EXPECT_EQ(out_.str(), "block size\tlast block\tnext block\tfree blocks\n256\t5\t5\t1\n");
  EXPECT_EQ(Run("t.nmbm", true), 0) << err_.str();
  // Only the live chains are listed: block 1 alone and blocks 2 to 4; the freed block is not.
  EXPECT_EQ(out_.str(),
            "block size\tlast block\tnext block\tfree blocks\n256\t5\t5\t1\n"
            "first block\tblocks\n1\t1\n2\t3\n");
  {
    TNmbBlobFile blob(Storage("t.blb"));
    // The block size is set before NewFile, and the header line below shows it as 3000.
    blob.SetBlockSize(3000);
    ASSERT_EQ(blob.NewFile(), 0);
    ASSERT_EQ(blob.WriteString(0, std::string(7000, 'b')), 1);  // 3 blocks straddling tiles
    ASSERT_EQ(blob.WriteString(0, "x"), 4);
    ASSERT_EQ(blob.Flush(), 0);
  }
  EXPECT_EQ(Run("t.blb", true), 0) << err_.str();
  // With no free block, the next block is one past the last, 5.
  EXPECT_EQ(out_.str(),
            "block size\tlast block\tnext block\tfree blocks\n3000\t4\t5\t0\n"
            "first block\tblocks\n1\t3\n4\t1\n");
}

TEST_F(InspectBlocksTest, DamageAndWrongFilesFailWithTheEngineMessage) {
  {
    TNmbBlobFile blob(Storage("items.nmbb"));
    ASSERT_EQ(blob.NewFile(), 0);
    ASSERT_EQ(blob.WriteString(0, std::string(1200, 'c')), 1);  // 1 -> 2 -> 3
    ASSERT_EQ(blob.Flush(), 0);
  }
  const std::string damaged = "Blob storage of table \"items\" is damaged. Try to repair the table\n";
  EXPECT_EQ(Run("items.nmbb", true), 0);
  // Block 2 now points back to block 1, so the chain never ends; without chains only the header
  // and free list are read, and they pass.
  Patch("items.nmbb", 2 * 512, 1);  // 1 -> 2 -> 1: a circle with no first block
  EXPECT_EQ(Run("items.nmbb", false), 0) << "the header and free list are sound";
  EXPECT_EQ(Run("items.nmbb", true), 1);
  EXPECT_EQ(err_.str(), damaged);
  EXPECT_EQ(out_.str(), "");
  // The header word at offset 8 is the block size, so even the run without chains fails.
  Patch("items.nmbb", 8, 70000);  // block size out of range
  EXPECT_EQ(Run("items.nmbb", false), 1);
  EXPECT_EQ(err_.str(), damaged);

  {
    TNmbMemoFile memo(Storage("notes.mmo"));
    ASSERT_EQ(memo.NewFile(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(memo.WriteString(0, "v"), i + 1);
    // Freeing 2 and then 1 leaves the free list 1 -> 2, so the next block is 1 and only block 3's
    // chain remains.
    ASSERT_EQ(memo.FreeBlocks(2), 0);
    ASSERT_EQ(memo.FreeBlocks(1), 0);
    ASSERT_EQ(memo.Flush(), 0);
  }
  EXPECT_EQ(Run("notes.mmo", true), 0);
  EXPECT_EQ(out_.str(), "block size\tlast block\tnext block\tfree blocks\n256\t3\t1\t2\nfirst block\tblocks\n3\t1\n");
  // The free list now loops, and that run fails without chains because the free list is always
  // walked.
  Patch("notes.mmo", 2 * 256, 1);  // free list 1 -> 2 -> 1
  EXPECT_EQ(Run("notes.mmo", false), 1);
  EXPECT_EQ(err_.str(), "Memo storage of tables \"notes\" is damaged. Try to repair the table\n");

  // A missing memo file and a missing blob file give different engine messages; a table file is
  // refused as no memo.
  EXPECT_EQ(Run("missing.nmbm", false), 1);
  EXPECT_EQ(err_.str(), "Cannot open memo file \"" + (dir_ / "missing.nmbm").string() + "\"\n");
  EXPECT_EQ(Run("missing.nmbb", false), 1);
  EXPECT_EQ(err_.str(), "Cannot open blob storage of table \"missing\"\n");
  EXPECT_EQ(Run("table.nmbt", false), 1);
  EXPECT_NE(err_.str().find("is not a memo"), std::string::npos);
}
