// InspectIndexFile over the index seeds of the fuzz corpus (written by the
// index file itself) and over damaged copies of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "NmbTool.h"

namespace {

namespace fs = std::filesystem;

class InspectIndexTest : public ::testing::Test {
 protected:
  // The process id in the name keeps concurrent runs apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nmb_inspect_index_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Copy(const char* seed, const char* name) {
    fs::path to = dir_ / name;
    // The seed is copied under a table!index name; the inspector prints the part after the '!' as
    // the index name, byage.
    fs::copy_file(fs::path(NMB_INDEX_SEEDS) / seed, to, fs::copy_options::overwrite_existing);
    return to;
  }
  int Run(const fs::path& p, bool keys) {
    out_.str("");
    err_.str("");
    // Both streams are emptied first so each check sees only this run's output.
    return InspectIndexFile(p.string(), keys, out_, err_);
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(InspectIndexTest, HeaderAndKeysInOrder) {
  ASSERT_EQ(Run(Copy("btree_small", "people!byage.nmbi"), true), 0) << err_.str();
  std::string s = out_.str();
  EXPECT_NE(s.find("index\tbyage\n"), std::string::npos) << s;
  EXPECT_NE(s.find("tree\tB-tree\n"), std::string::npos) << s;
  EXPECT_NE(s.find("definition\t-3, 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("items\t5\n"), std::string::npos) << s;
  // Ages i % 17 descending for records 1..5: 5, 4, 3, 2, 1.
  EXPECT_NE(s.find("5\t5\t5\n4\t4\t4\n3\t3\t3\n2\t2\t2\n1\t1\t1\n"), std::string::npos) << s;

  ASSERT_EQ(Run(Copy("bplus_small", "people!byname.nmbi"), true), 0) << err_.str();
  EXPECT_NE(out_.str().find("tree\tB+ tree\n"), std::string::npos) << out_.str();
  // In the B+ tree seed, record 1 holds the key k37.
  EXPECT_NE(out_.str().find("1\tk37\t1\n"), std::string::npos) << out_.str();
}

TEST_F(InspectIndexTest, DamagedHeaderGivesTheEngineMessage) {
  fs::path p = Copy("btree_small", "people!byage.nmbi");
  {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    // Two zero bytes are written into the stored definition, naming column 0, which the inspector
    // must refuse.
    f.seekp(6 + 24 + 9);
    f.put(0).put(0);  // column 0
  }
  EXPECT_EQ(Run(p, false), 1);
  // The message names the index from the file name.
  EXPECT_EQ(err_.str(), "Inconsistent definition for index \"byage\"\n");
}

}  // namespace
