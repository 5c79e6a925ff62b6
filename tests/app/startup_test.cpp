#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "NmbSession.h"
#include "TempDir.h"
#include "olmfolders.h"
#include "umainlogic.h"

using namespace olm;
using nmbtest::TempDir;

namespace {

const char* kControl = "NimbraDB database control file for directory-based database";

}  // namespace

TEST(Startup, FreshProfileThenSectorChanges) {
  TempDir home;
  olmstate() = TOlmState{};
  TOlmMainLogic logic;
  std::vector<std::string> created;
  logic.creertables = [&](const std::string& code) { created.push_back(code); };
  int reselects = 0;
  logic.reselect = [&] {
    ++reselects;
    return std::pair<int, int>{0, 0};
  };
  logic.startup(home.Path());

  const std::string data = home / "OLMDATA/DATA";
  EXPECT_EQ(olmstate().repdata, data);
  EXPECT_EQ(nmbtest::ReadFile(data + "/DATA.nmbd"), kControl);
  for (const char* s : {"AL", "CC", "FS", "MA", "SB", "SS", "TM", "GS"})
    EXPECT_EQ(nmbtest::ReadFile(data + "/" + s + "/" + s + ".nmbd"), kControl) << s;
  EXPECT_EQ(created, (std::vector<std::string>{"AL", "CC", "FS", "MA", "SB", "SS", "TM", "GS"}));
  // Start-up ends with one sector change, nothing chosen: AL.
  EXPECT_EQ(olmstate().codesec, "AL");
  EXPECT_EQ(reselects, 1);
  EXPECT_EQ(olmstate().idliste, 0);
  EXPECT_EQ(olmstate().noliste, 0);
  EXPECT_TRUE(logic.devuruvuvo().Connected());
  EXPECT_EQ(logic.Pistorae().Location(), data + "/AL");
  EXPECT_TRUE(logic.comparisonvisible());

  logic.reselect = [&] { return std::pair<int, int>{2742, 3}; };
  logic.changesector("CC - Cross country");
  EXPECT_EQ(olmstate().codesec, "CC");
  EXPECT_EQ(logic.Pistorae().Location(), data + "/CC");
  EXPECT_TRUE(logic.Pistorae().Connected());
  EXPECT_FALSE(logic.comparisonvisible());
  EXPECT_EQ(olmstate().idliste, 2742);
  EXPECT_EQ(olmstate().noliste, 3);
  logic.changesector("AL - Alpine skiing");
  EXPECT_TRUE(logic.comparisonvisible());

  // The import re-points Pistorae to codesec, which it may have changed.
  olmstate().codesec = "GS";
  logic.reconnectsector();
  EXPECT_EQ(logic.Pistorae().Location(), data + "/GS");
  EXPECT_TRUE(logic.Pistorae().Connected());
}

TEST(Startup, SectorFolderThatIsAFileStopsStartup) {
  TempDir home;
  olmstate() = TOlmState{};
  std::filesystem::create_directories(home / "OLMDATA/DATA");
  nmbtest::WriteFile(home / "OLMDATA/DATA/SB", "not a folder");
  TOlmMainLogic logic;
  std::vector<std::string> created;
  logic.creertables = [&](const std::string& code) { created.push_back(code); };
  try {
    logic.startup(home.Path());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    const std::string sb = home / "OLMDATA/DATA/SB";
    EXPECT_EQ(std::string(e.what()), "Creating database \"" + sb +
                                         "\": File already exists, directory not found or no write access. \"" + sb +
                                         "\" is not a directory");
  }
  EXPECT_EQ(created, (std::vector<std::string>{"AL", "CC", "FS", "MA"}));
  EXPECT_FALSE(logic.Pistorae().Connected());
  EXPECT_EQ(nmbtest::ReadFile(home / "OLMDATA/DATA/SB"), "not a folder");
}

TEST(Profile, HomeFolderRules) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(basedirect(), "/some/home");
  std::string longHome = "/" + std::string(600, 'h');  // never cut
  ::setenv("HOME", longHome.c_str(), 1);
  EXPECT_EQ(basedirect(), longHome);
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(basedirect().front(), '/');  // the password database's folder
  if (saved)
    ::setenv("HOME", keep.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(olmDataFolder("/h"), "/h/OLMDATA/DATA");
  EXPECT_EQ(olmDownloadFolder("/h"), "/h/OLMDATA/DOWNLOAD");
  EXPECT_EQ(olmWorkFolder("/h"), "/h/temp");
}
