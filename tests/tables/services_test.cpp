/*
 * Tests TNmbServices: its values after construction, how it picks a private folder and refuses
 * folders that are not a real directory of this user with mode 0700, how log files are named and
 * rotated, how the log level is clamped, and which lines reach the log at each level. Each test
 * works inside a TempDir, and TmpDirOverride points TMPDIR there so any fallback folder is also
 * made inside it. Log file names come from the private folder and StationNo, so SetPrivateDir and
 * StationNo are set before SetLogLevel opens the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "NmbServices.h"
#include "TempDir.h"

using namespace nmb;
using nmbtest::TempDir;

TEST(Services, InitialValues) {
  TNmbServices s(3);
  EXPECT_GE(s.StationNo, 1u);
  EXPECT_LE(s.StationNo, 2147483646u);
  // IdName is the decimal text of the station number the constructor picked.
  EXPECT_EQ(s.IdName, std::to_string(s.StationNo));
  EXPECT_EQ(s.DecimalChar, ',');
  EXPECT_TRUE(s.AutoCreateIndexes);
  EXPECT_EQ(s.DefaultBlobBlockSize, 512);
  EXPECT_EQ(s.DefaultIndexPageSize, 4096);
  EXPECT_EQ(s.IsolationLevel, tilNone);
  ASSERT_FALSE(s.PrivateDir().empty());
  EXPECT_EQ(s.PrivateDir().back(), '/');
  EXPECT_TRUE(std::filesystem::is_directory(s.PrivateDir()));
  // Masking with perms::all keeps sticky, setuid and setgid bits out of the comparison, so only an
  // exact rwx mode of 0700 passes.
  EXPECT_EQ(std::filesystem::status(s.PrivateDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Services, LogRotationAndLevels) {
  TempDir tmp;
  TNmbServices s(1);
  s.SetPrivateDir(tmp / "priv");
  // A trailing slash is appended to the folder given.
  EXPECT_EQ(s.PrivateDir(), tmp / "priv/");
  s.StationNo = 7;
  // Five older logs: 05 goes, 01..04 move up.
  for (int n = 1; n <= 5; ++n) nmbtest::WriteFile(s.LogFileName(n), "old " + std::to_string(n));
  // Station 7 and n = 1 give "NmbLog7_01.txt": the station number, then n as two digits.
  EXPECT_EQ(s.LogFileName(1), tmp / "priv/NmbLog7_01.txt");

  // Raising the level from 0 opens the log, and that rotates the older files first; 9 is clamped
  // to 4.
  s.SetLogLevel(9);
  EXPECT_EQ(s.LogLevel(), 4);
  // After rotation file n holds what file n - 1 held, e.g. _05 now reads "old 4".
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(nmbtest::ReadFile(s.LogFileName(n)), "old " + std::to_string(n - 1));
  s.SetLogLevel(1);                     // still open: no new rotation
  s.LastError.SetLastError(88, {"T"});  // level 2: not written at level 1
  s.Log(1, "Catalog", "level one line");
  s.SetLogLevel(2);
  s.LastError.SetLastError(88, {"U"});
  s.LastError.SetLastError(19, std::span<const TNmbArg>{});  // never logged
  // A negative level is clamped to 0, which closes the log and writes the closing line checked
  // below.
  s.SetLogLevel(-3);
  EXPECT_EQ(s.LogLevel(), 0);

  std::string log = nmbtest::ReadFile(s.LogFileName(1));
  EXPECT_NE(log.find("Services             NimbraDB log file opened"), std::string::npos) << log;
  EXPECT_NE(log.find("level one line"), std::string::npos);
  EXPECT_EQ(log.find("\"T\""), std::string::npos);
  // The argument "U" is quoted into the message text of code 88.
  EXPECT_NE(log.find(" 2 Error 88             Table \"U\" not found"), std::string::npos) << log;
  EXPECT_EQ(log.find("Record not found"), std::string::npos);
  EXPECT_NE(log.find("NimbraDB log file closed"), std::string::npos);
}

TEST(Services, UnwritableLogRecordsCode3) {
  TempDir tmp;
  TNmbServices s(1);
  // The folder is accepted first; only afterwards is its parent replaced by a regular file, so the
  // later log open fails.
  s.SetPrivateDir(tmp / "missing-parent/priv");
  std::filesystem::remove_all(tmp / "missing-parent");
  nmbtest::WriteFile(tmp / "missing-parent", "a file where the folder should be");
  s.SetLogLevel(1);
  EXPECT_EQ(s.LastError.Get().Code, 3);
  s.Log(1, "x", "y");  // no log file: nothing happens
}

namespace {

// True when `dir` (ending with "/") is a real directory of this user with mode 0700.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st;
  // lstat does not follow links, so a symlink fails S_ISDIR; the 07777 mask keeps a sticky 01777
  // folder from counting as 0700.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

void MakeFolder(const std::string& path, mode_t mode) {
  // mkdir's mode is reduced by the umask, so the exact mode is set afterwards with chmod.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // not subject to the umask
}

// Points the system's temporary directory at `dir` for one scope.
struct TmpDirOverride {
  explicit TmpDirOverride(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved = old;
    // Whether TMPDIR was set decides if the destructor restores the saved value or unsets it.
    had = std::getenv("TMPDIR") != nullptr;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirOverride() {
    if (had)
      ::setenv("TMPDIR", saved.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::string saved;
  bool had = false;
};

}  // namespace

TEST(Services, PrivateDirMustBeOursAndClosed) {
  TempDir tmp;
  TmpDirOverride over(tmp.Path());  // fresh folders are made in the test's own folder
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    bool used;
  };
  // `used` tells whether SetPrivateDir keeps the given path or has to choose another folder.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, true},
      {"mine", [](const std::string& p) { MakeFolder(p, 0700); }, true},
      {"open", [](const std::string& p) { MakeFolder(p, 0777); }, false},
      {"group", [](const std::string& p) { MakeFolder(p, 0750); }, false},
      {"sticky", [](const std::string& p) { MakeFolder(p, 01777); }, false},
      {"link",
       [&](const std::string& p) {
         MakeFolder(p + "-target", 0700);
         ASSERT_EQ(::symlink((p + "-target").c_str(), p.c_str()), 0);
       },
       false},
      {"foreign",
       [&](const std::string& p) {
         MakeFolder(p, 0700);
         // Only root can give a folder away; other users test the mode alone.
         if (root) {
           // Hands the folder to another uid, so the owner check refuses it.
           ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         }
       },
       !root},
  };
  for (const Case& c : cases) {
    std::string path = tmp / c.name;
    c.prepare(path);
    TNmbServices s(1);
    s.SetPrivateDir(path);
    if (c.used) {
      EXPECT_EQ(s.PrivateDir(), path + "/") << c.name;
    } else {
      // A refused folder is replaced by another one that still ends with '/' and must pass
      // IsPrivateFolder.
      EXPECT_NE(s.PrivateDir(), path + "/") << c.name;
      EXPECT_EQ(s.PrivateDir().back(), '/');
    }
    EXPECT_TRUE(IsPrivateFolder(s.PrivateDir())) << c.name << ": " << s.PrivateDir();
    // Logs go to the folder actually in use, never into the refused one.
    s.SetLogLevel(1);
    EXPECT_TRUE(std::filesystem::exists(s.LogFileName(1))) << c.name;
    if (!c.used) {
      // The refused folder must not get a log file of the same name.
      EXPECT_FALSE(std::filesystem::exists(path + "/" + kxExtractFileName(s.LogFileName(1)))) << c.name;
    }
    // Level 0 closes the log before the next case.
    s.SetLogLevel(0);
  }
}

TEST(Services, DefaultPrivateDirPreparedByAnotherUserIsNotUsed) {
  TempDir tmp;
  TmpDirOverride over(tmp.Path());
  std::string expected = tmp / ("nimbradb-" + std::to_string(::getuid()));
  // The default is TMPDIR/nimbradb-<real uid>/, made private if it is missing.
  EXPECT_EQ(NmbDefaultPrivateDir(), expected + "/");
  EXPECT_TRUE(IsPrivateFolder(expected + "/"));

  std::filesystem::remove_all(expected);
  // A world-writable folder now holds the expected name, so the default has to be refused and
  // another folder chosen.
  MakeFolder(expected, 0777);
  std::string chosen = NmbDefaultPrivateDir();
  EXPECT_NE(chosen, expected + "/");
  EXPECT_TRUE(IsPrivateFolder(chosen)) << chosen;
  EXPECT_EQ(chosen.rfind(tmp.Path() + "/", 0), 0u) << chosen;  // still below the temporary directory
  // The refused folder is left at mode 0777, untouched.
  EXPECT_EQ(std::filesystem::status(expected).permissions(), std::filesystem::perms::all);  // left as found
}
