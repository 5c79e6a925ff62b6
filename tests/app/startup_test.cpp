/*
 * Tests start-up of the main logic on a temporary home folder. A fresh profile gets a data folder
 * with a control file, one sub-database per sector code, and the tables each sector needs.
 * Start-up ends by choosing AL, and later sector changes re-point Pistorae and pick that sector's
 * newest list. A second start keeps the existing files and rows. A sector whose folder cannot be
 * made is recorded as a failure while the others still work. The schema helpers and the
 * home-folder rules are tested on their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "NmbDataSet.h"
#include "NmbSession.h"
#include "OlmLists.h"
#include "TempDir.h"
#include "olmfolders.h"
#include "ucreaficlogic.h"
#include "umainlogic.h"

using namespace olm;
using nmbtest::AddList;
using namespace nmb::components;
using nmbtest::TempDir;

namespace {

// The exact contents every created database control file must hold; the tests compare whole files
// against it.
const char* kControl = "NimbraDB database control file for directory-based database";

}  // namespace

TEST(Startup, FreshProfileThenSectorChanges) {
  TempDir home;
  TOlmState state;
  TOlmMainLogic logic(state);
  std::vector<std::string> created;
  // Records each sector code whose tables are made and still calls the real
  // TOlmSchema::creertables, so the test checks both the order and the resulting table files.
  logic.creertables = [&](const std::string& code) {
    created.push_back(code);
    TOlmSchema::creertables(logic.Pistorae(), code);
  };
  int repointed = 0;
  logic.onrepointed = [&] { ++repointed; };
  logic.startup(home.Path());

  const std::string data = home / "OLMDATA/DATA";
  EXPECT_EQ(state.repdata, data);
  EXPECT_EQ(nmbtest::ReadFile(data + "/DATA.nmbd"), kControl);
  // Each of the eight sector codes gets its own subfolder, with a control file named after the
  // code.
  for (const char* s : {"AL", "CC", "FS", "MA", "SB", "SS", "TM", "GS"}) {
    EXPECT_EQ(nmbtest::ReadFile(data + "/" + s + "/" + s + ".nmbd"), kControl) << s;
    for (const char* t : {"A_listdef", "A_competitor", "A_fispoints"})
      EXPECT_TRUE(TOlmSchema::tableexists(data + "/" + s, t)) << s << " " << t;
    // A_simbase exists only in the AL folder, so the expected value is true for "AL" alone.
    EXPECT_EQ(TOlmSchema::tableexists(data + "/" + s, "A_simbase"), std::string(s) == "AL") << s;
  }
  EXPECT_TRUE(TOlmSchema::tableexists(data, "A_sector"));
  EXPECT_TRUE(logic.Sector().Active());
  EXPECT_EQ(created, (std::vector<std::string>{"AL", "CC", "FS", "MA", "SB", "SS", "TM", "GS"}));
  // Start-up ends with one sector change, nothing chosen: AL, no list yet.
  EXPECT_EQ(state.codesec, "AL");
  // onrepointed fires once during start-up, for the final change to AL.
  EXPECT_EQ(repointed, 1);
  EXPECT_EQ(state.idliste, 0);
  EXPECT_EQ(state.noliste, 0);
  EXPECT_TRUE(logic.liste().Active());
  EXPECT_TRUE(logic.devuruvuvo().Connected());
  EXPECT_EQ(logic.Pistorae().Location(), data + "/AL");
  EXPECT_TRUE(logic.comparisonvisible());

  // The most recent list is the first row: newest season, highest number.
  logic.changesector("CC - Cross country");
  // AddList writes through Pistorae's current database name, so the first change to CC must come
  // before it; the second change below re-reads the lists.
  AddList(logic.Pistorae().DatabaseName(), 2024, 2024, 0, "Base list for season 2024");
  AddList(logic.Pistorae().DatabaseName(), 2742, 2025, 3, "3rd list");
  AddList(logic.Pistorae().DatabaseName(), 2741, 2025, 2, "2nd list");
  logic.changesector("CC - Cross country");
  EXPECT_EQ(state.codesec, "CC");
  EXPECT_EQ(logic.Pistorae().Location(), data + "/CC");
  EXPECT_FALSE(logic.comparisonvisible());
  // Season 2025 sorts before 2024, and within 2025 number 3 sorts before 2, so 2742 is chosen and
  // becomes the first row.
  EXPECT_EQ(state.idliste, 2742);
  EXPECT_EQ(state.noliste, 3);
  std::vector<int> order;
  for (logic.liste().First(); !logic.liste().Eof(); logic.liste().Next())
    order.push_back(logic.liste().FieldByName("fisid").AsInteger());
  EXPECT_EQ(order, (std::vector<int>{2742, 2741, 2024}));
  // A base list reads "Base" as its number.
  logic.liste().Last();
  // currentlist(true) on the last row also writes that row's id and number into state, as the
  // checks that follow show.
  TOlmListChoice base = logic.currentlist(true);
  EXPECT_EQ(base.pno, "Base");
  EXPECT_EQ(base.pseason, "2024");
  EXPECT_EQ(state.idliste, 2024);
  EXPECT_EQ(state.noliste, 0);
  logic.changesector("AL - Alpine skiing");
  EXPECT_TRUE(logic.comparisonvisible());
  // AL has no lists, so returning to it resets idliste to 0.
  EXPECT_EQ(state.idliste, 0);

  // The import re-points Pistorae to codesec, which it may have changed.
  state.codesec = "GS";
  logic.reconnectsector();
  EXPECT_EQ(logic.Pistorae().Location(), data + "/GS");
  EXPECT_TRUE(logic.Pistorae().Connected());
}

TEST(Startup, ASecondStartMakesNothingAndKeepsTheRows) {
  TempDir home;
  {
    TOlmState state;
    TOlmMainLogic logic(state);
    logic.startup(home.Path());
    logic.changesector("CC - Cross country");
    AddList(logic.Pistorae().DatabaseName(), 2742, 2025, 3, "3rd list");
  }
  const std::string listdef = home / "OLMDATA/DATA/CC/A_listdef.nmbt";
  // The stamp is taken after the first session is gone; an unchanged stamp after the second start
  // shows the table file was not rewritten.
  const auto stamp = std::filesystem::last_write_time(listdef);
  TOlmState state2;
  TOlmMainLogic again(state2);
  again.startup(home.Path());
  again.changesector("CC - Cross country");
  EXPECT_EQ(state2.idliste, 2742);
  EXPECT_EQ(again.liste().RecordCount(), 1);
  EXPECT_EQ(std::filesystem::last_write_time(listdef), stamp);
}

TEST(Startup, ASectorThatFailsLeavesTheOthersWorking) {
  TempDir home;
  TOlmState state;
  std::filesystem::create_directories(home / "OLMDATA/DATA");
  // A plain file at SB's path makes the creation of SB's database fail.
  nmbtest::WriteFile(home / "OLMDATA/DATA/SB", "not a folder");
  TOlmMainLogic logic(state);
  std::vector<std::string> created;
  logic.creertables = [&](const std::string& code) {
    created.push_back(code);
    TOlmSchema::creertables(logic.Pistorae(), code);
  };
  const std::string sb = home / "OLMDATA/DATA/SB";
  const std::string message = "Creating database \"" + sb +
                              "\": File already exists, directory not found or no write access. \"" + sb +
                              "\" is not a directory";
  try {
    // Start-up throws only after the remaining sectors are done: GS, which follows SB, is still
    // created.
    logic.startup(home.Path());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  EXPECT_EQ(created, (std::vector<std::string>{"AL", "CC", "FS", "MA", "SS", "TM", "GS"}));
  ASSERT_EQ(logic.failures().count("SB"), 1u);
  EXPECT_TRUE(logic.Pistorae().Connected());  // AL is usable
  // The blocking file is left as it was, not replaced.
  EXPECT_EQ(nmbtest::ReadFile(sb), "not a folder");
  // Choosing the failed sector says why again; another sector still works.
  try {
    // The failure is kept, so choosing SB rethrows the same message instead of retrying silently.
    logic.changesector("SB - Snowboard");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  logic.changesector("TM - Telemark");
  EXPECT_TRUE(logic.liste().Active());
}

TEST(Schema, ATableIsFoundInAnyCaseAndMadeOnlyWhenMissing) {
  TempDir dir;
  TNmbDatabase db;
  db.SetDatabaseName("Pistorae");
  db.SetLocation(dir.Path());
  db.CreateDatabase();
  db.SetConnected(true);
  TOlmSchema::creertables(db, "CC");
  EXPECT_FALSE(TOlmSchema::tableexists(dir.Path(), "A_simbase"));
  // A table file of another case counts: nothing is made over it.
  std::filesystem::rename(dir / "A_fispoints.nmbt", dir / "A_FISPOINTS.nmbt");
  // The name lookup ignores case on both sides: a lower-case name finds the upper-case file.
  EXPECT_TRUE(TOlmSchema::tableexists(dir.Path(), "a_fispoints"));
  TOlmSchema::creerfispoints(db);
  EXPECT_FALSE(std::filesystem::exists(dir / "A_fispoints.nmbt"));
  // The text of the points table: slot columns in order, the index.
  const std::vector<std::string> lines = TOlmSchema::fispointslines();
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[1], "recid autoinc ,");
  EXPECT_EQ(lines[4], "d1_Fispoints integer default null,");
  EXPECT_EQ(lines[27], "d6_Penalty char(2) default null,");
  EXPECT_EQ(TOlmSchema::simbaselines().size(), 60u);
  EXPECT_EQ(TOlmSchema::simbaselines()[13], "d1_vs_o_Rank integer default null,");
}

TEST(Profile, HomeFolderRules) {
  const char* saved = std::getenv("HOME");
  // HOME is saved here and restored below, so later tests see the original value.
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
  // Each folder helper appends a fixed sub-path to the home it is given, so the restored HOME does
  // not affect these checks.
  EXPECT_EQ(olmDataFolder("/h"), "/h/OLMDATA/DATA");
  EXPECT_EQ(olmDownloadFolder("/h"), "/h/OLMDATA/DOWNLOAD");
  EXPECT_EQ(olmWorkFolder("/h"), "/h/temp");
}
