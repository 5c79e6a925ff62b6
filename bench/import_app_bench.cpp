// The import of a points list of the real size (13,000 competitors, 33,000
// points lines) through the program's own path, beside SQLite running the
// same per-line statements in the same run.
//
//   Engine: the headless import (pistora --import): the archive checked and
//           extracted, its members read, and every line upserted through a
//           live keyed query (open, Edit or Insert, fields set, Post).
//   SQLite: the same member files read and split; every line's literal
//           keyed SELECT prepared with sqlite3_prepare_v2 and stepped, then
//           its literal UPDATE or INSERT, in autocommit mode with
//           synchronous=OFF, with the same indexes.
// Arg 0 imports into empty tables, arg 1 imports the same list again.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OlmArchives.h"
#include "bench_app_data.h"
#include "bench_app_tables.h"
#include "olmtext.h"
#include "ucreaficlogic.h"
#include "uloadlogic.h"
#include "umainlogic.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCompetitors = 13000;
constexpr size_t kPointsLines = 33000;

// The archive and its three member files, made once.
struct TSource {
  // Members initialize in declaration order, so dir is set before zip is built from it.
  std::string dir = appdata::FreshDir("import_app_source");
  std::string zip = dir + "/AL1919.zip";
  std::string members[3];
  TSource() {
    olmtest::TSyntheticList l = olmtest::MakeList("AL", kCompetitors, 1234, 42, 3);
    // Sets the list to exactly 33,000 points lines so the counts checked after each import match
    // kPointsLines.
    l.points.resize(kPointsLines);
    const auto m = olmtest::ListMembers(l, "ALFP1919F/AL1919", {}, true);
    olmtest::WriteZip(zip, m);
    for (int i = 0; i < 3; ++i) {
      // Writes each member next to the archive under the part of its name after the first '/';
      // "a/b" is stored as dir + "/b". If a name has no '/', find returns npos, npos + 1 wraps to
      // 0, and the whole name is used.
      members[i] = dir + "/" + m[static_cast<size_t>(i)].name.substr(m[static_cast<size_t>(i)].name.find('/') + 1);
      std::ofstream(members[i], std::ios::binary) << m[static_cast<size_t>(i)].data;
    }
  }
};

// Built on the first call; BM_EngineImport calls it before timing so archive creation is not
// measured.
const TSource& Source() {
  static TSource s;
  return s;
}

void CopyDir(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// ---- The engine through the program. ----

// Runs the headless import of the archive with HOME at `home`.
void ProgramImport(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  // Sets HOME before start-up so the program's profile lives under home. The import's sector
  // callback forwards to this same logic object, and the result counts must match the generated
  // list.
  olm::TOlmState state;
  olm::TOlmMainLogic logic(state);
  logic.startup(home);
  olm::TOlmImport import(state, "Pistorae", [&](const std::string& code) { logic.changesector(code); });
  olm::TOlmImportView view;
  const olm::TOlmImportResult r = import.run(Source().zip, view);
  appdata::Must(r.competitors == kCompetitors && r.points == static_cast<int>(kPointsLines), "import counts");
}

// A profile after start-up, empty or with the list imported once.
std::string EngineTemplate(bool filled) {
  // The filled template runs the full import once; the empty one only runs start-up to create the
  // profile. Each directory is built once and cached in dirs.
  static std::string dirs[2];
  std::string& dir = dirs[filled];
  if (dir.empty()) {
    dir = appdata::FreshDir(filled ? "import_app_engine_filled" : "import_app_engine_empty");
    if (filled) {
      ProgramImport(dir);
    } else {
      ::setenv("HOME", dir.c_str(), 1);
      olm::TOlmState state;
      olm::TOlmMainLogic logic(state);
      logic.startup(dir);
    }
  }
  return dir;
}

// Per iteration, the profile copy, HOME, state, logic and import object are all prepared with the
// timer paused, so only import.run is measured. The count check and the teardown also run paused.
void BM_EngineImport(benchmark::State& state) {
  const std::string source = EngineTemplate(state.range(0) == 1);
  Source();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string home = appdata::FreshDir("import_app_engine");
    CopyDir(source, home);
    ::setenv("HOME", home.c_str(), 1);
    auto st = std::make_unique<olm::TOlmState>();
    auto logic = std::make_unique<olm::TOlmMainLogic>(*st);
    logic->startup(home);
    olm::TOlmImport import(*st, "Pistorae", [&](const std::string& code) { logic->changesector(code); });
    olm::TOlmImportView view;
    state.ResumeTiming();
    const olm::TOlmImportResult r = import.run(Source().zip, view);
    state.PauseTiming();
    appdata::Must(r.competitors == kCompetitors && r.points == static_cast<int>(kPointsLines), "import counts");
    // Destroys the logic before its home directory is removed.
    logic.reset();
    fs::remove_all(home);
    state.ResumeTiming();
  }
  // Per-run line count: competitors plus points lines plus one, matching the single
  // list-definition row the SQLite side writes from the first member.
  state.counters["lines"] = static_cast<double>(kCompetitors + kPointsLines + 1);
}

// ---- SQLite doing the same per-line statements. ----

std::string ReadAll(const std::string& path) {
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A member's records as fields by heading name.
struct TRows {
  // Maps each lower-cased heading to its field index, and rows holds each record's fields in
  // heading order.
  std::map<std::string, size_t> at;
  std::vector<std::vector<std::string>> rows;
  // Returns a static empty string for an unknown heading or a row too short for it, so the
  // returned reference always stays valid.
  const std::string& get(const std::vector<std::string>& r, const char* name) const {
    static const std::string empty;
    const auto it = at.find(name);
    return it == at.end() || it->second >= r.size() ? empty : r[it->second];
  }
};

// Headings are lower-cased so that lookups with lower-case names match whatever case the file
// uses. emplace keeps the first index when a heading repeats.
TRows ReadMember(const std::string& path) {
  const olm::TOlmMember m = olm::olmSplitMember(olm::olmDecodeText(ReadAll(path)), path);
  TRows t;
  for (size_t i = 0; i < m.heading.size(); ++i) {
    std::string h = m.heading[i];
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t.at.emplace(h, i);
  }
  for (const olm::TOlmRecord& r : m.records) t.rows.push_back(r.fields);
  return t;
}

// Doubles embedded single quotes, so O'Neil becomes 'O''Neil'.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// An empty date becomes the unquoted keyword NULL rather than an empty string.
std::string SqlDate(const std::string& s) { return s.empty() ? "NULL" : Quoted(s); }

// Prepares and steps once; true means the query returned at least one row.
bool Found(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  appdata::Must(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

// Runs a write that must finish in one step with SQLITE_DONE.
void Run(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  appdata::Must(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
  appdata::Must(sqlite3_step(st) == SQLITE_DONE, "step");
  sqlite3_finalize(st);
}

// Processes the three members in order: the list definition (member 0), the competitors (1), then
// the points lines (2). Each row is a literal keyed SELECT followed by a literal UPDATE or INSERT.
void SqliteImport(sqlite3* db) {
  const TSource& s = Source();
  {
    const TRows h = ReadMember(s.members[0]);
    // Uses only the first record; at() throws if the member has none.
    const auto& r = h.rows.at(0);
    // The id, season code and list number go into the SQL unquoted, as numbers, while the name and
    // dates are quoted or NULL.
    const std::string id = h.get(r, "listid");
    const std::string values =
        "sectorcode='AL', seasoncode=" + h.get(r, "seasoncode") + ", listnumber=" + h.get(r, "listnumber") +
        ", listname=" + Quoted(h.get(r, "listname")) + ", calculationdate=" + SqlDate(h.get(r, "calculationdate")) +
        ", startracedate=" + SqlDate(h.get(r, "startracedate")) + ", endracedate=" + SqlDate(h.get(r, "endracedate")) +
        ", validfrom=" + SqlDate(h.get(r, "validfrom")) + ", validto=" + SqlDate(h.get(r, "validto"));
    if (Found(db, "select * from A_listdef where fisid=" + id))
      Run(db, "update A_listdef set " + values + " where fisid=" + id);
    else
      Run(db,
          "insert into A_listdef (fisid, sectorcode, seasoncode, listnumber, listname, calculationdate, "
          "startracedate, endracedate, validfrom, validto) values (" +
              id + ", 'AL', " + h.get(r, "seasoncode") + ", " + h.get(r, "listnumber") + ", " +
              Quoted(h.get(r, "listname")) + ", " + SqlDate(h.get(r, "calculationdate")) + ", " +
              SqlDate(h.get(r, "startracedate")) + ", " + SqlDate(h.get(r, "endracedate")) + ", " +
              SqlDate(h.get(r, "validfrom")) + ", " + SqlDate(h.get(r, "validto")) + ")");
  }
  {
    const TRows c = ReadMember(s.members[1]);
    // These text columns are each quoted and added to both the UPDATE's set list and the INSERT's
    // name and value lists. statusnextlist is taken from the member's status_old field.
    static const char* const kCols[] = {"sectorcode",   "lastname", "firstname",   "gender", "nationcode",
                                        "nationalcode", "skiclub",  "association", "status"};
    for (const auto& r : c.rows) {
      const std::string id = c.get(r, "competitorid");
      std::string set = "fiscode=" + c.get(r, "fiscode") + ", birthdate=" + SqlDate(c.get(r, "birthdate")) +
                        ", statusnextlist=" + Quoted(c.get(r, "status_old"));
      std::string names = "competitorid, fiscode, birthdate, statusnextlist",
                  values = id + ", " + c.get(r, "fiscode") + ", " + SqlDate(c.get(r, "birthdate")) + ", " +
                           Quoted(c.get(r, "status_old"));
      for (const char* col : kCols) {
        set += std::string(", ") + col + "=" + Quoted(c.get(r, col));
        names += std::string(", ") + col;
        values += ", " + Quoted(c.get(r, col));
      }
      if (Found(db, "select * from A_competitor where competitorid=" + id))
        Run(db, "update A_competitor set " + set + " where competitorid=" + id);
      else
        Run(db, "insert into A_competitor (" + names + ") values (" + values + ")");
    }
  }
  {
    const TRows p = ReadMember(s.members[2]);
    for (const auto& r : p.rows) {
      const std::string comp = p.get(r, "competitorid"), list = p.get(r, "listid");
      const int slot = olm::olmDisciplineSlot("AL", p.get(r, "disciplinecode"));
      // Maps the discipline to one of the d1_ to d6_ column groups that PointsSql creates; slot 2
      // gives the prefix "d3_".
      const std::string d = "d" + std::to_string(slot + 1) + "_";
      const std::string rank = p.get(r, "position");
      const std::optional<int32_t> h = olm::olmReadPoints(p.get(r, "fispoints"));
      const std::string text = h ? Quoted(olm::olmPointsText(*h)) : "NULL";
      // Numeric points are written only when the points text parses and a position is present, and
      // otherwise NULL. The text form is written whenever the points parse.
      const std::string ipoints = h && !rank.empty() ? std::to_string(*h) : "NULL";
      const std::string irank = rank.empty() ? "NULL" : rank;
      const std::string penalty = Quoted(p.get(r, "penalty"));
      // Keys on competitor and list together, the same pair the competpts index covers.
      const std::string key = " where competitorid=" + comp + " and listid=" + list;
      if (Found(db, "select * from A_fispoints" + key))
        Run(db, "update A_fispoints set " + d + "fispoints=" + ipoints + ", " + d + "fispointsstr=" + text + ", " + d +
                    "rank=" + irank + ", " + d + "penalty=" + penalty + key);
      else
        Run(db, "insert into A_fispoints (listid, competitorid, " + d + "fispoints, " + d + "fispointsstr, " + d +
                    "rank, " + d + "penalty) values (" + list + ", " + comp + ", " + ipoints + ", " + text + ", " +
                    irank + ", " + penalty + ")");
    }
  }
}

sqlite3* OpenSqlite(const std::string& dir) {
  sqlite3* db = nullptr;
  appdata::Must(sqlite3_open((dir + "/import.db").c_str(), &db) == SQLITE_OK, "open");
  appdata::SqliteExec(db, "PRAGMA synchronous=OFF");
  return db;
}

std::string SqliteTemplate(bool filled) {
  static std::string dirs[2];
  std::string& dir = dirs[filled];
  if (dir.empty()) {
    dir = appdata::FreshDir(filled ? "import_app_sqlite_filled" : "import_app_sqlite_empty");
    sqlite3* db = OpenSqlite(dir);
    std::string points = PointsSql();
    // 13 is the length of "recid autoinc", which is replaced by "recid integer".
    points.replace(points.find("recid autoinc"), 13, "recid integer");
    appdata::SqliteExec(db,
                        "create table A_listdef(recid integer, Sectorcode char(3) not null, Seasoncode integer not "
                        "null, Listnumber integer not null, Listname char(50) default null, Validfrom date not null, "
                        "Validto date not null, Startracedate date not null, Endracedate date not null, "
                        "Calculationdate date not null, Fisid integer not null, Primary key (recid))");
    appdata::SqliteExec(db, kCompetitorSql);
    appdata::SqliteExec(db, points);
    // Gives the keyed points SELECT and UPDATE an index on (competitorid, listid).
    appdata::SqliteExec(db, "create index competpts on A_fispoints (competitorid, listid)");
    // The filled template runs the import once, so arg 1 imports the same list again over existing
    // rows.
    if (filled) SqliteImport(db);
    sqlite3_close(db);
  }
  return dir;
}

// Like BM_EngineImport, it copies a template and opens the copy with the timer paused, then times
// only SqliteImport.
void BM_SqliteImport(benchmark::State& state) {
  const std::string source = SqliteTemplate(state.range(0) == 1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = appdata::FreshDir("import_app_sqlite");
    CopyDir(source, dir);
    sqlite3* db = OpenSqlite(dir);
    state.ResumeTiming();
    SqliteImport(db);
    state.PauseTiming();
    sqlite3_close(db);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(kCompetitors + kPointsLines + 1);
}

}  // namespace

BENCHMARK(BM_EngineImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
