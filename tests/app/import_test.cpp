// The import of list archives and one-file lists, driven without a window
// over archives the tests make.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "NmbDataSet.h"
#include "OlmArchives.h"
#include "TempDir.h"
#include "TestErrors.h"
#include "olmarchive.h"
#include "olmtext.h"
#include "ucreaficlogic.h"
#include "uloadlogic.h"
#include "umainlogic.h"

using namespace olm;
using namespace olmtest;
using nmb::components::TNmbQuery;
using nmbtest::TempDir;
namespace fs = std::filesystem;

namespace {

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.Path().c_str(), 1);
    logic = std::make_unique<TOlmMainLogic>(state);
    logic->startup(home.Path());
    imp =
        std::make_unique<TOlmImport>(state, "Pistorae", [this](const std::string& code) { logic->changesector(code); });
  }
  void TearDown() override {
    // The import is reset first because its callback captures this and calls into logic.
    imp.reset();
    logic.reset();
  }

  // Writes the archive into the temporary home and returns its full path for Run.
  std::string Zip(const std::string& name, const std::vector<TMember>& members) {
    const std::string path = home / name;
    WriteZip(path, members);
    return path;
  }
  std::string Archive(const TSyntheticList& l, const std::string& name = "AL1919.zip", TMemberStyle style = {},
                      bool lowercase = true) {
    // Members sit under a folder such as ALFP1919F/AL1919; lowercase is passed on to ListMembers.
    return Zip(name, ListMembers(l, l.sector + "FP1919F/" + l.sector + "1919", style, lowercase));
  }
  TOlmImportResult Run(const std::string& path) {
    TOlmImportView view;
    // Runs with a plain view whose pump does nothing.
    return imp->run(path, view);
  }

  // Every row of a table of a sector, as sorted tab-separated lines,
  // without the row numbers the engine gives.
  std::vector<std::string> Rows(const std::string& sector, const std::string& table, const std::string& columns = "*",
                                const std::string& where = "") {
    nmb::components::TNmbDatabase db;
    // Opens a separate connection named "Check" plus the sector on that sector's data folder, so
    // the rows are read back the way the import stored them.
    db.SetDatabaseName("Check" + sector);
    db.SetLocation(state.repdata + "/" + sector);
    db.SetConnected(true);
    TNmbQuery q;
    q.SetDatabaseName("Check" + sector);
    // The where text goes in as the second part of the SQL, so an empty where reads the whole
    // table.
    q.SetSQL({"select " + columns + " from " + table, where});
    q.Open();
    std::vector<std::string> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      std::string line;
      for (int i = 0; i < q.FieldCount(); ++i) {
        // The engine's row numbers differ between runs, so recid is left out, matched in any
        // letter case.
        if (olmSameName(q.Fields(i).FieldName(), "recid")) continue;
        // NULL is shown as "<null>" and each field ends in a tab, so every expected line ends with
        // "\t".
        line += (q.Fields(i).IsNull() ? std::string("<null>") : q.Fields(i).AsString()) + "\t";
      }
      rows.push_back(line);
    }
    q.Close();
    TNmbQuery report;
    report.SetDatabaseName("Check" + sector);
    // Check writes any problems it finds with the table into report; an empty report means the
    // table is consistent.
    db.Check(table, report);
    EXPECT_TRUE(report.IsEmpty()) << table << " of " << sector << " does not check clean";
    report.Close();
    // Sorting makes the result independent of the order in which rows were stored, so two imports
    // can be compared as a whole.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::map<std::string, std::vector<std::string>> All(const std::string& sector) {
    std::map<std::string, std::vector<std::string>> all;
    // Compares the three tables an import writes: list definitions, competitors and points.
    for (const char* t : {"A_listdef", "A_competitor", "A_fispoints"}) all[t] = Rows(sector, t);
    return all;
  }
  // The one points row of a competitor, named columns only.
  std::string Points(const std::string& sector, const std::string& competitor, const std::string& columns) {
    const auto rows = Rows(sector, "A_fispoints", columns, "where competitorid=" + competitor);
    // A competitor's disciplines share one points row; an empty string stands in when none is
    // found, so the caller's comparison fails instead of crashing.
    EXPECT_EQ(rows.size(), 1u) << competitor;
    return rows.empty() ? "" : rows[0];
  }

  TempDir home;
  TOlmState state;
  std::unique_ptr<TOlmMainLogic> logic;
  std::unique_ptr<TOlmImport> imp;
};

TEST_F(Import, TwiceGivesOneRowEachAndTheArchivesValues) {
  TSyntheticList l = MakeList("AL", 40, 1234, 7);
  TMemberStyle style;
  // The members start with a byte order mark, which must not end up in the first field.
  style.bom = true;
  const std::string path = Archive(l, "AL1919.zip", style);
  TOlmImportResult r = Run(path);
  EXPECT_EQ(r.message, "Your database has been updated");
  EXPECT_EQ(r.sector, "AL");
  EXPECT_EQ(r.competitors, 40);
  EXPECT_EQ(r.points, static_cast<int>(l.points.size()));
  EXPECT_TRUE(imp->termine);
  const auto first = All("AL");
  // One list row: sector, season, number, name, the five dates, and 1234 last.
  EXPECT_EQ(first.at("A_listdef"),
            std::vector<std::string>{"AL\t2025\t7\t7th FIS points list 2024/25\t21.11.2024\t10.12.2024\t15.11.2023\t"
                                     "15.11.2024\t20.11.2024\t1234\t"});
  EXPECT_EQ(first.at("A_competitor").size(), 40u);
  EXPECT_EQ(first.at("A_fispoints").size(), 40u);

  // The first competitor's row holds the archive's values.
  const TCompetitorRow& c = l.competitors[0];
  EXPECT_EQ(Rows("AL", "A_competitor", "fiscode,lastname,firstname,gender,nationcode,skiclub",
                 "where competitorid=" + c.competitorid)[0],
            c.fiscode + "\t" + c.lastname + "\t" + c.firstname + "\t" + c.gender + "\t" + c.nationcode + "\t" +
                c.skiclub + "\t");
  for (const TPointsRow& p : l.points) {
    if (p.competitorid != c.competitorid) continue;
    // olmDisciplineSlot counts from 0 and the columns from 1, so slot 0 is read from the d1_
    // columns.
    const std::string d = "d" + std::to_string(olmDisciplineSlot("AL", p.discipline) + 1) + "_";
    const int32_t h = *olmReadPoints(p.points);
    const bool ranked = !p.rank.empty();
    EXPECT_EQ(
        Points("AL", c.competitorid, d + "fispoints," + d + "fispointsstr," + d + "rank"),
        (ranked ? std::to_string(h) : "<null>") + "\t" + olmPointsText(h) + "\t" + (ranked ? p.rank : "<null>") + "\t")
        << p.discipline;
  }

  // Again: the same rows, updated in place. A working folder that a killed
  // import left an hour ago goes; a fresh one (another import) stays.
  fs::create_directories(home / "temp/olmimport-old1/x");
  fs::create_directories(home / "temp/olmimport-new1");
  // Dates the old folder two hours back, past the one-hour limit, while the new one keeps the
  // current time.
  fs::last_write_time(home / "temp/olmimport-old1", fs::file_time_type::clock::now() - std::chrono::hours(2));
  r = Run(path);
  EXPECT_FALSE(fs::exists(home / "temp/olmimport-old1"));
  EXPECT_TRUE(fs::exists(home / "temp/olmimport-new1"));
  fs::remove(home / "temp/olmimport-new1");
  EXPECT_EQ(r.competitors, 40);
  // The second import matches the first row for row, so nothing is duplicated.
  EXPECT_EQ(All("AL"), first);
  // The working folder is gone again.
  EXPECT_TRUE(fs::is_empty(home / "temp"));
}

// Slot mapping per sector: each sector's disciplines go to their slots, and
// only AL keeps integer points. The list lands in its own sector's database
// whatever sector is current.
TEST_F(Import, EverySectorFillsItsSlotsInItsOwnDatabase) {
  // The filled columns expected per sector, numbered from 1; FS has a sixth slot, CC and TM only
  // two.
  const std::map<std::string, std::vector<int>> slots = {
      {"AL", {1, 2, 3, 4, 5}},    {"GS", {1, 2, 3, 4, 5}}, {"MA", {1, 2, 3, 4, 5}}, {"SB", {1, 2, 3, 4, 5}},
      {"FS", {1, 2, 3, 4, 5, 6}}, {"CC", {1, 2}},          {"SS", {1, 2, 3}},       {"TM", {1, 2}}};
  TMemberStyle positional;
  // A positional layout with plain line feeds and names not in lower case; this differs from the
  // first test's archive.
  positional.layout = TLayout::Positional;
  positional.crlf = false;
  int listid = 3000;
  for (const auto& [sector, expected] : slots) {
    SCOPED_TRACE(sector);
    TSyntheticList l = MakeList(sector, 3, ++listid, 3);
    // Every line gets a rank, so a NULL integer can only come from the sector rule.
    for (TPointsRow& p : l.points) p.rank = "4";
    // Going back to AL before each run makes the import itself move to the list's sector.
    logic->changesector("AL");
    Run(Archive(l, sector + "1919.zip", positional, false));
    EXPECT_EQ(state.codesec, sector);
    std::string filled;
    for (int k = 1; k <= 6; ++k) {
      const std::string d = "d" + std::to_string(k) + "_";
      const std::string row = Points(sector, l.competitors[0].competitorid, d + "fispointsstr," + d + "fispoints");
      // rfind at position 0 tests the prefix: a row starting with "<null>" has no points text, so
      // the slot is empty.
      if (row.rfind("<null>", 0) != 0) {
        filled += std::to_string(k);
        // A filled slot has no NULL at all only in AL; other sectors keep the text and leave the
        // integer NULL.
        EXPECT_EQ(row.find("<null>") == std::string::npos, sector == "AL") << row;
      }
    }
    std::string want;
    for (int k : expected) want += std::to_string(k);
    EXPECT_EQ(filled, want);
    if (sector != "AL") {
      // For any other sector, nothing was written into AL's database.
      EXPECT_TRUE(Rows("AL", "A_listdef", "*", "where fisid=" + std::to_string(listid)).empty());
    }
  }
}

TEST_F(Import, PointsRankAndDisciplineValues) {
  TSyntheticList l = MakeList("AL", 1, 1234, 1, 0);
  const struct {
    std::string discipline, points, rank, penalty;
    int slot;
    std::string want;  // d_fispoints, d_fispointsstr, d_rank, d_penalty
  } cases[] = {
      {"DH", "12.5", "3", "*", 1, "1250\t12.50\t3\t*\t"},
      {"SL", "7", "1", "", 2, "700\t7.00\t1\t\t"},
      {"GS", " 12.345 ", "2", "", 3, "1235\t12.35\t2\t\t"},
      {"SG", "", "5", "", 4, "<null>\t<null>\t<null>\t\t"},
      {"SC", "680.26", "0", "+", 5, "<null>\t680.26\t<null>\t+\t"},
  };
  for (const auto& c : cases)
    l.points.push_back({"1234", l.competitors[0].competitorid, c.discipline, c.points, c.rank, c.penalty});
  // An unknown discipline has no slot, yet its line is neither skipped nor nulled and adds no row.
  l.points.push_back({"1234", l.competitors[0].competitorid, "XX", "1", "1", ""});  // no slot: still a row
  const TOlmImportResult r = Run(Archive(l));
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_TRUE(r.nulled.empty());
  for (const auto& c : cases) {
    const std::string d = "d" + std::to_string(c.slot) + "_";
    EXPECT_EQ(Points("AL", l.competitors[0].competitorid,
                     d + "fispoints," + d + "fispointsstr," + d + "rank," + d + "penalty"),
              c.want)
        << c.discipline;
  }
  // All six lines belong to one competitor, so they fill a single row.
  EXPECT_EQ(Rows("AL", "A_fispoints").size(), 1u);
}

// The quirks of real members: stray line breaks and tabs, blank lines,
// Windows-1252 text, three date forms, bad keys and bad optional values.
TEST_F(Import, QuirksOfRealMembers) {
  TSyntheticList l = MakeList("AL", 6, 1234, 5, 1);
  l.header.validfrom = "21.11.2024";
  // A day-first dashed date is stored in the dotted form.
  l.header.validto = "10-12-2024";
  l.competitors[0].lastname = "Müller";
  l.competitors[1].birthdate = "1970-00-00";                    // stored as NULL, counted
  l.competitors[2].competitorid = "1;delete from A_fispoints";  // skipped
  l.competitors[3].skiclub = "SC Line\r\nBreak";                // joined with the next line
  l.competitors[4].competitorid = " +100004 ";                  // a clean integer
  l.competitors[5].birthdate = "   ";                           // NULL, not counted
  l.points[0].competitorid = "1e3";                             // skipped
  l.points[1].points = "abc";                                   // NULL, counted
  TMemberStyle style;
  style.cp1252 = true;
  std::vector<TMember> members = ListMembers(l, "AL1919", style, false);
  // A stray tab in one points line, a line broken too far and blank lines.
  std::string& pts = members[2].data;
  const size_t third = pts.find(l.points[2].competitorid);
  pts.insert(pts.find('\t', third), "\tstray");
  // Blank lines at the end are neither skipped nor counted.
  pts += "\r\n\r\n";
  std::string& com = members[1].data;
  com += "1234\t999\r\n1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\t17\r\n";
  const TOlmImportResult r = Run(Zip("AL1919.zip", members));

  // Six competitors minus the one with the bad key leaves five.
  EXPECT_EQ(r.competitors, 5);
  EXPECT_EQ(r.points, 4);
  EXPECT_EQ(r.skipped,
            (std::vector<std::string>{"AL1919COM.CSV: line 4", "AL1919COM.CSV: line 9", "AL1919COM.CSV: line 10",
                                      "AL1919PTS.CSV: line 2", "AL1919PTS.CSV: line 4"}));
  EXPECT_EQ(r.nulled, (std::vector<std::string>{"AL1919COM.CSV: line 3", "AL1919PTS.CSV: line 3"}));
  EXPECT_NE(r.message.find("5 lines were skipped (AL1919COM.CSV: line 4; AL1919COM.CSV: line 9;"), std::string::npos)
      << r.message;
  EXPECT_NE(r.message.find("2 lines were read with a value stored as NULL"), std::string::npos) << r.message;
  EXPECT_EQ(Rows("AL", "A_listdef", "validfrom,validto")[0], "21.11.2024\t10.12.2024\t");
  // The Windows-1252 member is decoded, so the umlaut arrives as UTF-8.
  EXPECT_EQ(Rows("AL", "A_competitor", "lastname", "where competitorid=100000")[0], "Müller\t");
  EXPECT_EQ(Rows("AL", "A_competitor", "birthdate", "where competitorid=100001")[0], "<null>\t");
  // The line break inside the club name becomes one space when the two lines are joined.
  EXPECT_EQ(Rows("AL", "A_competitor", "skiclub", "where competitorid=100003")[0], "SC Line Break\t");
  // " +100004 " is trimmed and its plus sign dropped, so the row is found under 100004.
  EXPECT_EQ(Rows("AL", "A_competitor", "fiscode", "where competitorid=100004")[0], l.competitors[4].fiscode + "\t");
  EXPECT_EQ(Rows("AL", "A_competitor", "birthdate", "where competitorid=100005")[0], "<null>\t");
  EXPECT_EQ(Points("AL", "100001", "d1_fispointsstr,d1_rank"), "<null>\t<null>\t");
}

TEST_F(Import, BaseListByFileNameUnderItsSeason) {
  TSyntheticList l = MakeList("AL", 5, 4321, 2);
  std::vector<TMember> members = ListMembers(l, "AL", {}, false);
  // Removes the first member, the header; the file name alone must give the list.
  members.erase(members.begin());  // a base list needs no header member
  fs::create_directories(home / "Databases");
  const std::string path = home / "Databases/ALbase25.zip";
  WriteZip(path, members);
  // Imported twice, yet the list row below stays single.
  for (int run = 0; run < 2; ++run) Run(path);
  EXPECT_EQ(Rows("AL", "A_listdef"),
            std::vector<std::string>{"AL\t2025\t0\tBase list for season 2025\t01.07.2024\t30.06.2025\t01.07.2023\t"
                                     "30.06.2024\t20.06.2024\t2025\t"});
  const auto points = Rows("AL", "A_fispoints", "listid");
  EXPECT_EQ(points, std::vector<std::string>(5, "2025\t"));

  // A folder named like a base list makes no base list: without a header
  // member the archive is refused.
  fs::create_directories(home / "BASE99");
  WriteZip(home / "BASE99/AL1919.zip", members);
  EXPECT_NE(nmbtest::MessageOf([&] { Run(home / "BASE99/AL1919.zip"); }).find("holds no header member"),
            std::string::npos);
  int season = 0;
  // "XX" is not a season number, so the name is no base list.
  EXPECT_FALSE(olmIsBaseName("/x/ALBASEXX.zip", season));
  // Letter case, underscores, other folders and text around the name do not matter, and the two
  // digits 07 give season 2007.
  EXPECT_TRUE(olmIsBaseName("/x/y/al_Base07_fis.zip", season));
  EXPECT_EQ(season, 2007);
}

// Archives that are refused whole: a clear message, nothing written, no
// file left behind or written outside the working folder.
TEST_F(Import, HostileArchivesChangeNothing) {
  const TSyntheticList l = MakeList("AL", 3, 1234, 9);
  // Imports an existing list first so each case can show it stays untouched.
  Run(Archive(l, "AL0001.zip"));  // a list already there must stay as it is
  const auto before = All("AL");
  auto members = [&] { return ListMembers(l, "AL1919", {}, false); };
  auto with = [&](const std::function<void(std::vector<TMember>&)>& change) {
    std::vector<TMember> m = members();
    change(m);
    return m;
  };
  const struct {
    const char* what;
    std::vector<TMember> archive;  // empty: the file is written as `raw`
    std::string raw;
    const char* message;
  } cases[] = {
      {"zip slip", with([](auto& m) { m[0].name = "../AL1919HDR.CSV"; }), "", "points outside its folder"},
      {"absolute name", with([](auto& m) {
         m.push_back({"/tmp/ALevil.txt", "x"});
       }),
       "", "points outside its folder"},
      {"zip bomb", with([](auto& m) {
         // Ten MiB of zero bytes compress far beyond the 200 to 1 limit.
         m.push_back({"filler.txt", std::string(10 << 20, '\0')});
       }),
       "", "packed more than 200 to 1"},
      {"html page", {}, "<html><body>Not found</body></html>", "is not a readable list archive"},
      {"empty file", {}, "", "is not a readable list archive"},
      {"no points member", with([](auto& m) { m.pop_back(); }), "", "holds no points member"},
      {"two points members", with([](auto& m) {
         // A second points member, in another folder.
         m.push_back({"x/AL22PTS.CSV", m[2].data});
       }),
       "", "holds two points members"},
      {"too many members", with([](auto& m) {
         // Fourteen extra members take the archive over the allowed count.
         for (int i = 0; i < 14; ++i) m.push_back({"readme" + std::to_string(i) + ".txt", "x"});
       }),
       "", "more than a list has"},
      {"two sectors", with([](auto& m) { m[1].name = "CC1919COM.CSV"; }), "", "members of two sectors"},
      {"no sector", with([](auto& m) {
         // Every member's two-letter sector prefix is replaced by XX.
         for (auto& x : m) x.name = "XX" + x.name.substr(2);
       }),
       "", "names no sector"},
      {"bad list id", with([](auto& m) {
         m[0].data = HeaderMember(
             [] {
               THeaderRow h = MakeList("AL", 1, 1, 1).header;
               h.listid = "1;delete from A_fispoints";
               return h;
             }(),
             {});
       }),
       "", "list identifier \"1;delete from A_fispoints\""},
      {"bad header date", with([](auto& m) {
         m[0].data = HeaderMember(
             [] {
               THeaderRow h = MakeList("AL", 1, 1, 1).header;
               h.validto = "2024-02-30";
               return h;
             }(),
             {});
       }),
       "", "valid-to date \"2024-02-30\""},
      {"10 MB line", with([](auto& m) {
         std::string line;
         uint32_t x = 1;
         for (int i = 0; i < (10 << 20); ++i, x = x * 1103515245 + 12345)
           line += static_cast<char>('a' + (x >> 16) % 26);
         m[1].data += line + "\r\n";
       }),
       "", "is longer than 65536 characters"},
      {"heading without key",
       with([](auto& m) { m[1].data.replace(m[1].data.find("Competitorid"), 12, "Competitor"); }), "",
       "names no column Competitorid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = home / "AL1919.zip";
    if (c.archive.empty())
      nmbtest::WriteFile(path, c.raw);
    else
      WriteZip(path, c.archive);
    const std::string message = nmbtest::MessageOf([&] { Run(path); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_TRUE(imp->termine);
    // Each refused archive leaves the tables, the working folder and the home folder as they were.
    EXPECT_EQ(All("AL"), before);
    EXPECT_TRUE(fs::is_empty(home / "temp"));
    EXPECT_FALSE(fs::exists(home / "AL1919HDR.CSV"));
  }
  // The absolute member name was not written out either.
  EXPECT_FALSE(fs::exists("/tmp/ALevil.txt"));
}

TEST_F(Import, InterruptionStopsAfterTheRecordAndLeavesItClosable) {
  const TSyntheticList l = MakeList("AL", 30, 1234, 4);
  struct TStopper : TOlmImportView {
    TOlmImport* imp = nullptr;
    int calls = 0;
    void pump() override {
      // The flag is set on the third pump; the import ends the record it is on and then stops.
      if (++calls == 3) imp->interrompre = true;
    }
  } view;
  view.imp = imp.get();
  // Zero lets the view be pumped without waiting, so the third call comes before all 30
  // competitors are done.
  imp->pumpinterval = 0;
  const TOlmImportResult r = imp->run(Archive(l), view);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.message, "Update process has been interrupted by user");
  EXPECT_TRUE(imp->termine);
  EXPECT_LT(r.competitors, 30);
  // The stored rows match the reported count: no half-written record is left.
  EXPECT_EQ(Rows("AL", "A_competitor").size(), static_cast<size_t>(r.competitors));
}

TEST_F(Import, OneFileListAsCommaSeparatedText) {
  TSyntheticList l = MakeList("AL", 12, 5678, 6);
  l.header.listname = "22nd FIS points list 2024/25";
  const std::string path = home / "AL22.csv";
  nmbtest::WriteFile(path, OneFileCsv(l));
  for (int run = 0; run < 2; ++run) {
    const TOlmImportResult r = Run(path);
    EXPECT_EQ(r.competitors, 12);
    EXPECT_TRUE(r.skipped.empty());
  }
  // From the name "22nd … 2024/25" the list gets number 22 and season 2025; all five dates are the
  // same, with 5678 last.
  EXPECT_EQ(Rows("AL", "A_listdef"),
            std::vector<std::string>{"AL\t2025\t22\t22nd FIS points list 2024/25\t20.11.2024\t20.11.2024\t"
                                     "20.11.2024\t20.11.2024\t20.11.2024\t5678\t"});
  EXPECT_EQ(Rows("AL", "A_competitor").size(), 12u);
  EXPECT_EQ(Rows("AL", "A_fispoints").size(), 12u);
  // Quoted club names come through whole.
  for (const TCompetitorRow& c : l.competitors)
    EXPECT_EQ(Rows("AL", "A_competitor", "skiclub", "where competitorid=" + c.competitorid)[0], c.skiclub + "\t");
  // Each discipline's points, rank and penalty land in its slot.
  const std::string& who = l.competitors[1].competitorid;
  for (const TPointsRow& p : l.points) {
    if (p.competitorid != who) continue;
    const std::string d = "d" + std::to_string(olmDisciplineSlot("AL", p.discipline) + 1) + "_";
    EXPECT_EQ(
        Points("AL", who, d + "fispointsstr," + d + "rank," + d + "penalty"),
        olmPointsText(*olmReadPoints(p.points)) + "\t" + (p.rank.empty() ? "<null>" : p.rank) + "\t" + p.penalty + "\t")
        << p.discipline;
  }

  // A name that gives no season and number is refused.
  l.header.listname = "Some list";
  nmbtest::WriteFile(path, OneFileCsv(l));
  // Without a number and season in the name there is no list to file the data under, so the file
  // is refused.
  EXPECT_NE(nmbtest::MessageOf([&] { Run(path); }).find("gives no list number and season"), std::string::npos);
}

TEST(ImportText, CleanIntegersPointsAndDates) {
  // Blanks around the number are trimmed, and the largest 32-bit value still reads.
  EXPECT_EQ(olmCleanInt(" -12 "), -12);
  EXPECT_EQ(olmCleanInt("2147483647"), 2147483647);
  // Empty text, exponents, overflow past 2147483647, trailing text, a lone sign, inner blanks and
  // hex are all refused.
  for (const char* bad : {"", " ", "1e3", "2147483648", "12a", "1;delete", "+", "1 2", "0x10"})
    EXPECT_FALSE(olmCleanInt(bad)) << bad;
  const struct {
    const char* text;
    std::optional<int32_t> hundredths;
  } points[] = {{"680.26", 68026},     {"12.5", 1250}, {"7", 700},  {" 12.5 ", 1250}, {"12.345", 1235},
                {"12.344", 1234},      {".5", 50},     {"", {}},    {"abc", {}},      {"1.2.3", {}},
                {"99999.99", 9999999}, {"100000", {}}, {"12,5", {}}};
  for (const auto& p : points) EXPECT_EQ(olmReadPoints(p.text), p.hundredths) << p.text;
  EXPECT_EQ(olmPointsText(1250), "12.50");
  EXPECT_EQ(olmPointsText(5), "0.05");
  // ISO, dotted and day-first dashed dates read to the same day.
  EXPECT_EQ(olmReadDate("2024-02-29"), olmReadDate("29.02.2024"));
  EXPECT_EQ(olmReadDate(" 29-02-2024 "), olmReadDate("29.02.2024"));
  // Impossible calendar days, slashes, empty text and short forms are refused.
  for (const char* bad : {"2023-02-29", "1970-00-00", "31.04.2024", "2024/01/01", "", "24-1-1"})
    EXPECT_FALSE(olmReadDate(bad)) << bad;
  // A UTF-8 byte order mark is dropped and the rest is kept as UTF-8.
  EXPECT_EQ(olmDecodeText("\xEF\xBB\xBFM\xC3\xBCller"), "Müller");
  // Text that is not valid UTF-8 is read as Windows-1252, where 0xFC is ü and 0x80 is €.
  EXPECT_EQ(olmDecodeText("M\xFCller \x80"), "Müller €");
}

}  // namespace
