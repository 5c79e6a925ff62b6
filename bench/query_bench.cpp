// The application's list queries, beside SQLite running the same SQL over the
// same rows.
//
// 13,000 competitors and 33,000 points lines over 30 lists, generated like
// real lists (every competitor in about one list in twelve, one competitor in
// every list). Each query is prepared once and, per iteration, executed and
// read to its last row (every column of every row):
//
//   MainList:  the join of competitors and points of one list, by name
//   Filtered:  the same with nation, gender and rank filters
//   History:   one competitor across the 30 lists, through the index
//   Grouping:  competitors counted per nation and gender
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "NmbCursorApi.h"
#include "NmbSessionApi.h"
#include "NmbStatementApi.h"
#include "NmbTypes.h"
#include "bench_app_tables.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

constexpr int kCompetitors = 13000;
constexpr int kLists = 30;
// Competitor ids run up from this value. Competitor i = 0 gets it and is in every list, so the
// history query on 100000 returns 30 rows.
constexpr int kEveryList = 100000;  // the competitor of the history query

// Indexed by state.range(0), which DenseRange(0, 3) runs from 0 to 3, so the order must stay
// MainList, Filtered, History, Grouping.
const char* const kQueries[] = {
    "select * from A_competitor, A_fispoints where A_competitor.competitorid = A_fispoints.competitorid"
    " and listid = 7 order by lastname, firstname",
    "select * from A_competitor, A_fispoints where A_competitor.competitorid = A_fispoints.competitorid"
    " and listid = 7 and nationcode = 'SUI' and gender = 'M' and d1_rank <= 300 order by lastname, firstname",
    "select * from A_competitor, A_fispoints, A_listdef where A_competitor.competitorid = A_fispoints.competitorid"
    " and A_competitor.competitorid = 100000 and A_fispoints.listid = A_listdef.fisid"
    " order by A_listdef.seasoncode desc, A_listdef.listnumber",
    "select nationcode, gender, count(*) from A_competitor group by nationcode, gender",
};

// Its fisid values 1 to 30 match the listid values of Points(), which the history query joins on.
const char* kListdefSql =
    "create table A_listdef(fisid integer not null, seasoncode integer, listnumber integer, primary key (fisid))";
// Leads with competitorid, the column the history query fixes to one value.
const char* kPointsIndexSql = "create index competpts on A_fispoints (competitorid, listid)";

// Competitor i takes index (i * 13) % 8: i = 1 gives 5, USA; i = 5 gives 1, SUI. Since 13 is odd,
// the index has the parity of i, and so does the gender. Each nation therefore holds one gender,
// and the grouping query returns 8 rows.
const char* kNations[] = {"AUT", "SUI", "FRA", "ITA", "NOR", "USA", "GER", "SWE"};

struct TCompetitor {
  int Id;
  std::string Last, First, Gender, Birth, Nation;
};
struct TPoints {
  int List, Competitor, Points, Rank;
};

const std::vector<TCompetitor>& Competitors() {
  static const std::vector<TCompetitor> rows = [] {
    std::vector<TCompetitor> v;
    // 7919 shares no factor with 13000, so last names are distinct and sort unlike id order (i = 2
    // gives Last2838). Odd i are M, even i are W, and birth years run from 1970 to 2004.
    for (int i = 0; i < kCompetitors; ++i)
      v.push_back({kEveryList + i, "Last" + std::to_string((i * 7919) % kCompetitors), "First" + std::to_string(i),
                   i % 2 ? "M" : "W", std::to_string(1970 + i % 35) + "-0" + std::to_string(1 + i % 9) + "-15",
                   kNations[(i * 13) % 8]});
    return v;
  }();
  return rows;
}

const std::vector<TPoints>& Points() {
  static const std::vector<TPoints> rows = [] {
    std::vector<TPoints> v;
    // List l holds competitor 0 and each i with (i + l) % 12 == 0, ranked in id order. List 7
    // takes i = 0, 5, 17, ..., 1084 rows. Points run from 1000 to 9999.
    for (int list = 1; list <= kLists; ++list) {
      int rank = 0;
      for (int i = 0; i < kCompetitors; ++i)
        if (i == 0 || (i + list) % 12 == 0) v.push_back({list, kEveryList + i, 1000 + (i * 31) % 9000, ++rank});
    }
    return v;
  }();
  return rows;
}

// Named by pid and purpose and emptied first, so the two databases never share a directory.
std::string FreshDir(const char* what) {
  fs::path p = fs::temp_directory_path() / ("nmb_query_bench_" + std::to_string(::getpid()) + "_" + what);
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// Aborts rather than throwing, so any failed setup or query step ends the whole run, with its name
// printed on stderr.
void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "query_bench: %s failed\n", what);
    std::abort();
  }
}

// A statement run with text parameters ("" for NULL).
struct TEngineStatement {
  // Handle from NmbStmtCreate; the destructor deletes it.
  int32_t Hdl;
  // Parameters are added after the text is set and before NmbStmtPrepare.
  TEngineStatement(int16_t sess, const std::string& sql, const std::vector<std::pair<std::string, int16_t>>& params) {
    Hdl = NmbStmtCreate(sess);
    Must(Hdl > 0 && NmbStmtSetSqlText(Hdl, sql) == 0, "set text");
    for (auto& [name, type] : params) Must(NmbStmtAddParam(Hdl, name, type, 30) == 0, "add param");
    Must(NmbStmtPrepare(Hdl, 0) == 0, "prepare");
  }
  ~TEngineStatement() { NmbStmtDelete(Hdl); }
  // Sets each named value as text with its byte length, then executes.
  void Run(const std::vector<std::pair<std::string, std::string>>& values) {
    for (auto& [name, v] : values)
      Must(NmbStmtSetParamValue(Hdl, name, v, static_cast<int32_t>(v.size())) == 0, "set param");
    Must(NmbStmtExecute(Hdl) >= 0, "execute");
  }
};

// The engine's database, made once.
struct TEngineDb {
  std::string Dir = FreshDir("engine");
  int16_t Sess;
  TEngineDb() {
    Sess = NmbSessCreate(Dir);
    NmbSessCreateDatabase(Sess, dbtDirectory, Dir, tmlUnmanaged, temNone, "");
    Must(NmbSessOpenDb(Sess, Dir, "", "", 0, 40960) == 0, "open");
    // Each DDL text runs through a temporary statement that is deleted at the end of the line. The
    // points table is created before its index.
    for (std::string sql :
         {std::string(kCompetitorSql), PointsSql(), std::string(kPointsIndexSql), std::string(kListdefSql)})
      TEngineStatement(Sess, sql, {}).Run({});
    // :id appears twice, filling both competitorid and fiscode.
    TEngineStatement comp(Sess,
                          "insert into A_competitor (competitorid, sectorcode, fiscode, lastname, firstname, gender,"
                          " birthdate, nationcode) values (:id, 'AL', :id, :ln, :fn, :g, :bd, :nat)",
                          {{"id", nmbLongInt}, {"ln", 1}, {"fn", 1}, {"g", 1}, {"bd", nmbDate}, {"nat", 1}});
    for (const TCompetitor& c : Competitors())
      comp.Run({{"id", std::to_string(c.Id)},
                {"ln", c.Last},
                {"fn", c.First},
                {"g", c.Gender},
                {"bd", c.Birth},
                {"nat", c.Nation}});
    TEngineStatement pts(Sess,
                         "insert into A_fispoints (listid, competitorid, d1_fispoints, d1_rank)"
                         " values (:l, :c, :p, :r)",
                         {{"l", nmbLongInt}, {"c", nmbLongInt}, {"p", nmbLongInt}, {"r", nmbLongInt}});
    for (const TPoints& p : Points())
      pts.Run({{"l", std::to_string(p.List)},
               {"c", std::to_string(p.Competitor)},
               {"p", std::to_string(p.Points)},
               {"r", std::to_string(p.Rank)}});
    TEngineStatement lists(Sess, "insert into A_listdef values (:f, :s, :n)",
                           {{"f", nmbLongInt}, {"s", nmbLongInt}, {"n", nmbLongInt}});
    // Season is 2000 + l / 6 and number is l % 6, so l = 7 gives 2001, 1 and l = 30 gives 2005, 0.
    // The history query orders by these.
    for (int l = 1; l <= kLists; ++l)
      lists.Run({{"f", std::to_string(l)}, {"s", std::to_string(2000 + l / 6)}, {"n", std::to_string(l % 6)}});
  }
  // Closes the database and the session before removing their directory.
  ~TEngineDb() {
    NmbSessCloseDb(Sess);
    NmbSessDelete(Sess);
    fs::remove_all(Dir);
  }
};

// Built on first use and shared by all four ranges, so the loading is never timed.
TEngineDb& EngineDb() {
  static TEngineDb db;
  return db;
}

struct TSqliteDb {
  std::string Dir = FreshDir("sqlite");
  sqlite3* Db = nullptr;
  void Exec(const std::string& sql) {
    Must(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "exec");
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    Must(sqlite3_prepare_v2(Db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
    return st;
  }
  // An insert yields no row, so its step must end in SQLITE_DONE. The reset lets the same
  // statement be bound again for the next row.
  static void Done(sqlite3_stmt* st) {
    Must(sqlite3_step(st) == SQLITE_DONE, "step");
    sqlite3_reset(st);
  }
  TSqliteDb() {
    Must(sqlite3_open((Dir + "/q.db").c_str(), &Db) == SQLITE_OK, "open");
    std::string points = PointsSql();
    // 13 is the length of "recid autoinc". If that text is absent, find gives npos and replace
    // throws std::out_of_range.
    points.replace(points.find("recid autoinc"), 13, "recid integer");
    for (const std::string& sql :
         {std::string(kCompetitorSql), points, std::string(kPointsIndexSql), std::string(kListdefSql)})
      Exec(sql);
    // One transaction holds all inserts, so rows are not committed one at a time. The statements
    // are finalized before COMMIT.
    Exec("BEGIN");
    sqlite3_stmt* comp = Prepare(
        "insert into A_competitor (competitorid, sectorcode, fiscode, lastname, firstname, gender, birthdate,"
        " nationcode) values (?1, 'AL', ?1, ?2, ?3, ?4, ?5, ?6)");
    // Binding 1 fills both ?1 places. SQLITE_TRANSIENT makes SQLite copy each string before the
    // call returns.
    for (const TCompetitor& c : Competitors()) {
      sqlite3_bind_int(comp, 1, c.Id);
      sqlite3_bind_text(comp, 2, c.Last.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(comp, 3, c.First.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(comp, 4, c.Gender.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(comp, 5, c.Birth.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(comp, 6, c.Nation.c_str(), -1, SQLITE_TRANSIENT);
      Done(comp);
    }
    sqlite3_stmt* pts =
        Prepare("insert into A_fispoints (listid, competitorid, d1_fispoints, d1_rank) values (?, ?, ?, ?)");
    for (const TPoints& p : Points()) {
      sqlite3_bind_int(pts, 1, p.List);
      sqlite3_bind_int(pts, 2, p.Competitor);
      sqlite3_bind_int(pts, 3, p.Points);
      sqlite3_bind_int(pts, 4, p.Rank);
      Done(pts);
    }
    sqlite3_stmt* lists = Prepare("insert into A_listdef values (?, ?, ?)");
    for (int l = 1; l <= kLists; ++l) {
      sqlite3_bind_int(lists, 1, l);
      sqlite3_bind_int(lists, 2, 2000 + l / 6);
      sqlite3_bind_int(lists, 3, l % 6);
      Done(lists);
    }
    for (sqlite3_stmt* st : {comp, pts, lists}) sqlite3_finalize(st);
    Exec("COMMIT");
  }
  ~TSqliteDb() {
    sqlite3_close(Db);
    fs::remove_all(Dir);
  }
};

TSqliteDb& SqliteDb() {
  static TSqliteDb db;
  return db;
}

// The query is prepared once, outside the timed loop. Each iteration executes it, reads every
// record into a buffer of the cursor's record size and every field 1 to fields as text, then
// deletes the cursor.
void BM_EngineQuery(benchmark::State& state) {
  TEngineDb& db = EngineDb();
  TEngineStatement q(db.Sess, kQueries[state.range(0)], {});
  std::vector<uint8_t> buf;
  int64_t rows = 0;
  for (auto _ : state) {
    q.Run({});
    int32_t cur = NmbStmtResultCursor(q.Hdl);
    Must(cur > 0, "result cursor");
    buf.resize(static_cast<size_t>(NmbCursorGetRecordSize(cur)));
    int fields = NmbCursorGetCountFields(cur);
    std::string text;
    // Ends on a negative move result or a record number below 1.
    for (int32_t r = NmbCursorFirst(cur); r >= 0 && NmbCursorRecordNo(cur) > 0; r = NmbCursorNext(cur)) {
      NmbCursorGetRecord(cur, buf.data());
      for (int f = 1; f <= fields; ++f) NmbCursorGetRecordField(cur, buf.data(), f, text);
      ++rows;
    }
    NmbCursorDelete(cur);
  }
  // Rows per iteration: 1084 for MainList, 150 for Filtered (list 7 members with i % 24 == 5 and
  // rank at most 300), 30 for History and 8 for Grouping.
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// Prepared once. Each iteration steps to the last row reading every column as text, then resets
// the statement for the next run.
void BM_SqliteQuery(benchmark::State& state) {
  TSqliteDb& db = SqliteDb();
  sqlite3_stmt* q = db.Prepare(kQueries[state.range(0)]);
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(q); ++c) benchmark::DoNotOptimize(sqlite3_column_text(q, c));
      ++rows;
    }
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

}  // namespace

// Each benchmark runs once per query index, 0 to 3.
BENCHMARK(BM_EngineQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
