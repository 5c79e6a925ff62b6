/*
 * Creates the tables of a sector database by running CREATE TABLE statements built as lists of
 * lines. It also maps a sector's discipline code to a zero-based slot among six codes. creertables
 * makes the list, competitor and points tables, and the simulation table only for AL. Each goes
 * through make, which does nothing for a table whose file exists and adds an index only after
 * making its table. creersector makes the sector table the same way but ignores a failing
 * statement.
 */
#include "ucreaficlogic.h"

#include <filesystem>
#include <string_view>

#include "NmbDataSet.h"
#include "NmbText.h"

namespace olm {

// GS and MA are found inside the AL row and share its codes; the first row holding the sector
// decides, and a code unknown there gives -1 without trying later rows.
int olmDisciplineSlot(const std::string& sector, const std::string& code) {
  struct TSlots {
    const char* sectors;
    const char* codes[6];
  };
  // AC and SC both go to slot 5 where they are known.
  static const TSlots kSlots[] = {
      {"AL GS MA", {"DH", "SL", "GS", "SG", "AC", nullptr}}, {"SB", {"PAR", "HP", "SBX", "BA", "SS", nullptr}},
      {"FS", {"MO", "HP", "SX", "AE", "SS", "BA"}},          {"CC", {"DI", "SP", nullptr, nullptr, nullptr, nullptr}},
      {"SS", {"0", "1", "2", nullptr, nullptr, nullptr}},    {"TM", {"CL", "SP", nullptr, nullptr, nullptr, nullptr}},
  };
  if (sector.size() != 2) return -1;
  for (const TSlots& s : kSlots) {
    if (std::string_view(s.sectors).find(sector) == std::string_view::npos) continue;
    for (int k = 0; k < 6; ++k)
      if (s.codes[k] && code == s.codes[k]) return k;
    // SC takes slot 4 only where slot 4 is AC, the AL, GS and MA row; in SB or FS it gives -1.
    if (code == "SC" && s.codes[4] && std::string_view(s.codes[4]) == "AC") return 4;
    return -1;
  }
  return -1;
}

using nmb::components::TNmbDatabase;
using nmb::components::TNmbQuery;

namespace {

// The four columns of discipline slots `from` to `to` of a points table.
void slotlines(std::vector<std::string>& l, const std::string& prefix, int from, int to, const char* rankName) {
  // Prefix d with slots 1 to 2 adds d1_Fispoints, d1_Fispointsstr, d1_Rank, d1_Penalty, then the
  // d2 columns; every line ends in a comma, so the caller must add the primary key line to close
  // the statement.
  for (int k = from; k <= to; ++k) {
    const std::string p = prefix + std::to_string(k) + "_";
    l.push_back(p + "Fispoints integer default null,");
    // char(8) is the column width that olmReadPoints checks the points text against.
    l.push_back(p + "Fispointsstr char(8) default null,");
    l.push_back(p + "Rank integer default null,");
    l.push_back(p + "Penalty char(2) default null,");
    if (rankName) l.push_back(p + rankName + " integer default null,");
  }
}

// Runs the lines as one statement on a new query bound to db's name; an error of ExecSQL goes to
// the caller.
void run(TNmbDatabase& db, const std::vector<std::string>& lines) {
  TNmbQuery q;
  q.SetDatabaseName(db.DatabaseName());
  q.Close();
  q.ClearSQL();
  for (const std::string& line : lines) q.AddSQL(line);
  q.ExecSQL();
}

}  // namespace

std::vector<std::string> TOlmSchema::listdeflines() {
  return {"create table A_listdef(",
          "recid autoinc ,",
          "Sectorcode char(3) not null,",
          "Seasoncode integer not null,",
          "Listnumber integer not null,",
          "Listname char(50) default null,",
          "Validfrom date not null,",
          "Validto date not null,",
          "Startracedate date not null,",
          "Endracedate date not null,",
          "Calculationdate date not null,",
          "Fisid integer not null,",
          "Primary key (recid))"};
}

std::vector<std::string> TOlmSchema::competitorlines() {
  return {"create table A_competitor(",       "Competitorid integer  not null,",
          "Sectorcode char(3) not null,",     "Fiscode integer not null,",
          "Lastname char(30) default null,",  "Firstname char(30) default null,",
          "Gender char(1) default null,",     "Birthdate date default null,",
          "Nationcode char(5) default null,", "Nationalcode char(15) default null,",
          "Skiclub char(35) default null,",   "Association char(5) default null,",
          "status char(5) default null,",     "statusnextlist char(5) default null,",
          "Primary key (competitorid))"};
}

std::vector<std::string> TOlmSchema::fispointslines() {
  std::vector<std::string> l{"create table A_fispoints(", "recid autoinc ,", "listid integer not null,",
                             "competitorid integer not null,"};
  // Six slots of four columns each: 24 slot columns.
  slotlines(l, "d", 1, 6, nullptr);
  l.push_back("Primary key (recid))");
  return l;
}

std::vector<std::string> TOlmSchema::simbaselines() {
  std::vector<std::string> l{"create table A_simbase(",         "recid autoinc ,",
                             "competitorid integer not null,",  "Fiscode integer not null,",
                             "Lastname char(30) default null,", "Firstname char(30) default null,",
                             "Gender char(1) default null,",    "Birthdate date default null,",
                             "Nationcode char(5) default null,"};
  // Two sets of five slots, d and od, each slot with five columns including its own rank column:
  // 50 slot columns.
  slotlines(l, "d", 1, 5, "vs_o_Rank");
  slotlines(l, "od", 1, 5, "vs_n_Rank");
  l.push_back("Primary key (recid))");
  return l;
}

std::vector<std::string> TOlmSchema::sectorlines() {
  return {"create table A_sector(",          "recid autoinc ,",
          "Sectorcode char(3) not null,",    "Description char(30)  default '',",
          "Iocsector char(3)  default '',",  "Fispoints integer default 0,",
          "Displayorder integer default 0,", "Others integer default 0,",
          "Lastupdate timestamp,",           "Primary key (recid))"};
}

std::vector<std::string> TOlmSchema::stat1lines() {
  std::vector<std::string> l{"create table A_stat1(", "recid autoinc ,", "Nationcode char(3) not null,"};
  // Six count columns, d1_count to d6_count, each defaulting to '---'.
  for (int k = 1; k <= 6; ++k) l.push_back("d" + std::to_string(k) + "_count char(18) default '---',");
  l.push_back("gender char(1),");
  l.push_back("maj integer default 0,");
  l.push_back("Primary key (recid))");
  return l;
}

bool TOlmSchema::tableexists(const std::string& dir, const std::string& name) {
  std::error_code ec;
  const std::string file = name + ".nmbt";
  // Tries the exact file name first, then compares each name in the folder with NmbSameText; file
  // system errors count as no table, never as a throw.
  if (std::filesystem::exists(dir + "/" + file, ec)) return true;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (nmb::NmbSameText(it->path().filename().string(), file)) return true;
  return false;
}

void TOlmSchema::make(TNmbDatabase& db, const std::string& table, const std::vector<std::string>& lines,
                      const std::string& index) {
  // Without a connection, or when the table exists, nothing runs, so a repeated call does nothing.
  if (!db.Connected() || tableexists(db.Location(), table)) return;
  try {
    run(db, lines);
  } catch (const std::exception&) {
    // Another program starting at the same time made it first: done.
    if (tableexists(db.Location(), table)) return;
    // Rethrows only when the table is still missing after the failure.
    throw;
  }
  // The index is made only by the call that created the table.
  if (!index.empty()) run(db, {index});
}

void TOlmSchema::creerlistdef(TNmbDatabase& db) { make(db, "A_listdef", listdeflines(), ""); }
void TOlmSchema::creercompetitor(TNmbDatabase& db) { make(db, "A_competitor", competitorlines(), ""); }
void TOlmSchema::creersimbase(TNmbDatabase& db) {
  make(db, "A_simbase", simbaselines(), "CREATE INDEX competpts ON A_simbase (competitorid)");
}
void TOlmSchema::creerfispoints(TNmbDatabase& db) {
  make(db, "A_fispoints", fispointslines(), "CREATE INDEX competpts ON A_fispoints (competitorid,listid)");
}

// Runs in this order; a throw from one leaves the later tables unmade.
void TOlmSchema::creertables(TNmbDatabase& db, const std::string& code) {
  creerlistdef(db);
  creercompetitor(db);
  if (code == "AL") creersimbase(db);
  creerfispoints(db);
}

void TOlmSchema::creersector(TNmbDatabase& db) {
  // Unlike make, a failure here is neither checked again nor rethrown, and no index is made.
  if (!db.Connected() || tableexists(db.Location(), "A_sector")) return;
  try {
    run(db, sectorlines());
  } catch (const std::exception&) {
    // An error of this statement is ignored.
  }
}

}  // namespace olm
