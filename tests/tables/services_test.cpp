#include <gtest/gtest.h>

#include <filesystem>

#include "NmbServices.h"
#include "TempDir.h"

using namespace nmb;
using nmbtest::TempDir;

TEST(Services, InitialValues) {
  TNmbServices s(3);
  EXPECT_GE(s.StationNo, 1u);
  EXPECT_LE(s.StationNo, 2147483646u);
  EXPECT_EQ(s.IdName, std::to_string(s.StationNo));
  EXPECT_EQ(s.DecimalChar, ',');
  EXPECT_TRUE(s.AutoCreateIndexes);
  EXPECT_EQ(s.DefaultBlobBlockSize, 512);
  EXPECT_EQ(s.DefaultIndexPageSize, 4096);
  EXPECT_EQ(s.IsolationLevel, tilNone);
  ASSERT_FALSE(s.PrivateDir().empty());
  EXPECT_EQ(s.PrivateDir().back(), '/');
  EXPECT_TRUE(std::filesystem::is_directory(s.PrivateDir()));
  EXPECT_EQ(std::filesystem::status(s.PrivateDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Services, LogRotationAndLevels) {
  TempDir tmp;
  TNmbServices s(1);
  s.SetPrivateDir(tmp / "priv");
  EXPECT_EQ(s.PrivateDir(), tmp / "priv/");
  s.StationNo = 7;
  // Five older logs: 05 goes, 01..04 move up.
  for (int n = 1; n <= 5; ++n) nmbtest::WriteFile(s.LogFileName(n), "old " + std::to_string(n));
  EXPECT_EQ(s.LogFileName(1), tmp / "priv/NmbLog7_01.txt");

  s.SetLogLevel(9);
  EXPECT_EQ(s.LogLevel(), 4);
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(nmbtest::ReadFile(s.LogFileName(n)), "old " + std::to_string(n - 1));
  s.SetLogLevel(1);                     // still open: no new rotation
  s.LastError.SetLastError(88, {"T"});  // level 2: not written at level 1
  s.Log(1, "Catalog", "level one line");
  s.SetLogLevel(2);
  s.LastError.SetLastError(88, {"U"});
  s.LastError.SetLastError(19, std::span<const TNmbArg>{});  // never logged
  s.SetLogLevel(-3);
  EXPECT_EQ(s.LogLevel(), 0);

  std::string log = nmbtest::ReadFile(s.LogFileName(1));
  EXPECT_NE(log.find("Services             NimbraDB log file opened"), std::string::npos) << log;
  EXPECT_NE(log.find("level one line"), std::string::npos);
  EXPECT_EQ(log.find("\"T\""), std::string::npos);
  EXPECT_NE(log.find(" 2 Error 88             Table \"U\" not found"), std::string::npos) << log;
  EXPECT_EQ(log.find("Record not found"), std::string::npos);
  EXPECT_NE(log.find("NimbraDB log file closed"), std::string::npos);
}

TEST(Services, UnwritableLogRecordsCode3) {
  TempDir tmp;
  TNmbServices s(1);
  s.SetPrivateDir(tmp / "missing-parent/priv");
  std::filesystem::remove_all(tmp / "missing-parent");
  nmbtest::WriteFile(tmp / "missing-parent", "a file where the folder should be");
  s.SetLogLevel(1);
  EXPECT_EQ(s.LastError.Get().Code, 3);
  s.Log(1, "x", "y");  // no log file: nothing happens
}
