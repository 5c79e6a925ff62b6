// The history query and the statistics computation on lists of the real
// size (13,000 competitors, 30 lists of about 11,000 points rows), beside
// SQLite doing the same work in the same run.
//
//   History:    the window's five-line query for one competitor, opened
//               through TNmbQuery and walked with every field read as text;
//               SQLite prepares, steps and reads every column of the text.
//   Statistics: one computation for one list (A_stat1 dropped and made, a
//               row per nation and gender, per slot the count query and an
//               UPDATE per row of it, the pairs without a count deleted),
//               through the program's own function; SQLite runs the same
//               statement texts through sqlite3_exec and a prepared count
//               query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "bench_app_data.h"
#include "ucreaficlogic.h"
#include "udetcompetlogic.h"
#include "ustatlogic.h"

using namespace nmb::components;
namespace fs = std::filesystem;

namespace {

// Competitor index 5003: 5003*7 leaves 12 modulo 13, so the generator skips it in lists 12, 13, 25
// and 26, leaving 26 of the 30 lists.
constexpr int kCompetitor = appdata::kFirstId + 5003;
constexpr int kList = 7;

// Ends every line with a newline, so SQL kept as lines becomes one text that sqlite3 can prepare.
std::string Text(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The list definitions: list k of season 2000 + k / 6.
std::vector<std::string> ListInserts() {
  std::vector<std::string> v;
  // List k gets season 2000 + k/6, list number k%6 and fisid k: k=7 gives season 2001, number 1.
  // Fisids 1 to 30 thus match the list numbers of the generated points rows.
  for (int k = 1; k <= appdata::kLists; ++k)
    v.push_back(
        "insert into A_listdef (sectorcode, seasoncode, listnumber, listname, validfrom, validto, "
        "startracedate, endracedate, calculationdate, fisid) values ('AL', " +
        std::to_string(2000 + k / 6) + ", " + std::to_string(k % 6) + ", 'List " + std::to_string(k) +
        "', '2024-07-01', '2024-07-01', '2024-07-01', '2024-07-01', '2024-07-01', " + std::to_string(k) + ")");
  return v;
}

olm::TOlmStatParams Params(olm::TOlmStatKind kind) {
  olm::TOlmStatParams p;
  p.idliste = kList;
  p.sector = "AL";
  p.kind = kind;
  p.x = kind == olm::skRank ? 1 : 0;
  p.y = kind == olm::skRank ? 100 : 50;
  return p;
}

// Builds the engine database once in a fresh directory: the generated tables and rows, then
// A_listdef from the schema lines and one insert per list.
struct TEngineDb {
  std::string Dir = appdata::FreshDir("analysis_engine");
  TNmbDatabase Db;
  TEngineDb() {
    Db.SetDatabaseName("Pistorae");
    Db.SetLocation(Dir);
    Db.CreateDatabase();
    Db.SetConnected(true);
    appdata::LoadEngine(Db.Handle(), true);
    TNmbQuery q;
    q.SetDatabaseName("Pistorae");
    q.SetSQL(olm::TOlmSchema::listdeflines());
    q.ExecSQL();
    for (const std::string& s : ListInserts()) {
      // The query is closed before its text is replaced, so one query object runs every insert in
      // turn.
      q.Close();
      q.SetSQL({s});
      q.ExecSQL();
    }
  }
  ~TEngineDb() {
    Db.SetConnected(false);
    fs::remove_all(Dir);
  }
};

TEngineDb& Engine() {
  // A function-local static: built on the first call and shared by both engine benchmarks. At exit
  // it disconnects and removes the directory.
  static TEngineDb db;
  return db;
}

struct TSqliteDb {
  std::string Dir = appdata::FreshDir("analysis_sqlite");
  sqlite3* Db = nullptr;
  TSqliteDb() {
    appdata::Must(sqlite3_open((Dir + "/q.db").c_str(), &Db) == SQLITE_OK, "open");
    appdata::LoadSqlite(Db, true);
    std::string listdef = Text(olm::TOlmSchema::listdeflines());
    // SQLite has no autoinc, so the 13 characters "recid autoinc" become "recid integer". The text
    // must contain them, since replace at npos throws.
    listdef.replace(listdef.find("recid autoinc"), 13, "recid integer");
    appdata::SqliteExec(Db, listdef);
    for (const std::string& s : ListInserts()) appdata::SqliteExec(Db, s);
  }
  ~TSqliteDb() {
    sqlite3_close(Db);
    fs::remove_all(Dir);
  }
};

TSqliteDb& Sqlite() {
  static TSqliteDb db;
  return db;
}

void BM_EngineHistory(benchmark::State& state) {
  // Called for its side effect only: the database exists before timing starts, and the query
  // reaches it by the name "Pistorae".
  Engine();
  TNmbQuery q;
  q.SetDatabaseName("Pistorae");
  int rows = 0;
  for (auto _ : state) {
    // Every iteration sets the text, opens and walks again, so each timed pass covers the whole
    // query.
    q.Close();
    q.SetSQL(olm::olmHistorySql(kCompetitor));
    q.Open();
    rows = 0;
    for (q.First(); !q.Eof(); q.Next()) {
      // Each field is read as text, matching SQLite's sqlite3_column_text on every column below.
      for (int c = 0; c < q.FieldCount(); ++c) benchmark::DoNotOptimize(q.Fields(c).AsString());
      ++rows;
    }
  }
  appdata::Must(rows == 26, "history rows");
  state.counters["rows"] = rows;
}

void BM_SqliteHistory(benchmark::State& state) {
  TSqliteDb& db = Sqlite();
  const std::string sql = Text(olm::olmHistorySql(kCompetitor));
  int rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // Prepared inside the loop, so prepare costs are timed as the engine's Open is.
    appdata::Must(sqlite3_prepare_v2(db.Db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
    const int n = sqlite3_column_count(st);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  appdata::Must(rows == 26, "history rows");
  state.counters["rows"] = rows;
}

// Counts the rows of the display query after the last computation; it runs outside the timing
// loop.
int EngineStatRows() {
  TNmbQuery q;
  q.SetDatabaseName("Pistorae");
  q.SetSQL(olm::olmStatDisplaySql(olm::ogAll));
  q.Open();
  return q.RecordCount();
}

void BM_EngineStatistics(benchmark::State& state) {
  TEngineDb& db = Engine();
  const olm::TOlmStatParams p = Params(static_cast<olm::TOlmStatKind>(state.range(0)));
  // Each iteration recomputes the whole statistics table for list 7.
  for (auto _ : state) olm::olmStatCompute(db.Db, p);
  state.counters["pairs"] = EngineStatRows();
}

void BM_SqliteStatistics(benchmark::State& state) {
  TSqliteDb& db = Sqlite();
  const olm::TOlmStatParams p = Params(static_cast<olm::TOlmStatKind>(state.range(0)));
  std::string create = Text(olm::TOlmSchema::stat1lines());
  create.replace(create.find("recid autoinc"), 13, "recid integer");
  for (auto _ : state) {
    appdata::SqliteExec(db.Db, "drop table if exists A_stat1");
    appdata::SqliteExec(db.Db, create);
    appdata::SqliteExec(db.Db,
                        "INSERT INTO [A_stat1]\n(nationcode,gender)\nSELECT nationcode,gender from "
                        "A_competitor\ngroup by nationcode,gender\n");
    for (int slot : olm::olmStatSlots(p.sector)) {
      sqlite3_stmt* st = nullptr;
      appdata::Must(
          sqlite3_prepare_v2(db.Db, Text(olm::olmStatSlotSql(p, slot)).c_str(), -1, &st, nullptr) == SQLITE_OK,
          "prepare");
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Copies column c of the current count row; the update takes column 2 first, then columns
        // 0 and 1.
        const auto text = [&](int c) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))); };
        // The update runs while the count statement is still stepping through its rows.
        appdata::SqliteExec(db.Db, Text(olm::olmStatUpdateSql(slot, text(2), text(0), text(1))));
      }
      sqlite3_finalize(st);
    }
    appdata::SqliteExec(db.Db, "delete from A_stat1\nwhere maj=0\n");
  }
  sqlite3_stmt* st = nullptr;
  // Counted once after the loop, like EngineStatRows, so the pairs counter of both peers can be
  // compared.
  sqlite3_prepare_v2(db.Db, "select count(*) from A_stat1 where maj=1", -1, &st, nullptr);
  sqlite3_step(st);
  state.counters["pairs"] = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
}

}  // namespace

BENCHMARK(BM_EngineHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteHistory)->Unit(benchmark::kMicrosecond);
// Each Arg passes a statistics kind as range(0), cast back in Params' caller, so each benchmark
// runs once per kind.
BENCHMARK(BM_EngineStatistics)->Arg(olm::skRank)->Arg(olm::skPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteStatistics)->Arg(olm::skRank)->Arg(olm::skPoints)->Unit(benchmark::kMillisecond);
