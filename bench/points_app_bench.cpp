// The points list's reselect on a list of the real size (13,000
// competitors, 30 lists of about 11,000 points rows), beside SQLite in the
// same run.
//
//   Engine: the window's SQL text for nation, gender and birth-year filters
//           sorted by last name, the query reopened, its RecordCount read
//           and the first 50 rows fetched through the grid's model (the
//           screen a user sees first).
//   SQLite: the same SQL text run to its last row, with `year` registered.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "bench_app_data.h"
#include "olmgrid.h"
#include "upointslogic.h"

using namespace nmb::components;
namespace fs = std::filesystem;

namespace {

olm::TOlmPointsFilter Filter() {
  olm::TOlmPointsFilter f;
  f.idliste = 7;
  f.nation = "AUT";
  f.gender = olm::ogLadies;
  f.minan = "1980";
  f.maxan = "1995";
  f.cletri = "Lastname,firstname";
  return f;
}

std::string Sql() {
  std::string s;
  for (const std::string& l : olm::olmPointsSql(Filter())) s += l + "\n";
  return s;
}

struct TEngineDb {
  std::string Dir = appdata::FreshDir("points_engine");
  TNmbDatabase Db;
  TEngineDb() {
    Db.SetDatabaseName("Pistorae");
    Db.SetLocation(Dir);
    Db.CreateDatabase();
    Db.SetConnected(true);
    appdata::LoadEngine(Db.Handle(), true);
  }
  ~TEngineDb() {
    Db.SetConnected(false);
    fs::remove_all(Dir);
  }
};

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "points_app_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

void BM_EngineReselect(benchmark::State& state) {
  App();
  static TEngineDb db;
  TNmbQuery q;
  q.SetDatabaseName("Pistorae");
  q.RequestLive = true;
  q.RequestStable = true;
  TDataSource source;
  source.SetDataSet(&q);
  olm::TOlmDataSetModel model;
  model.setFetchSize(50);
  model.setDataSource(&source);
  int rows = 0;
  for (auto _ : state) {
    q.Close();
    q.SetSQL(olm::olmPointsSql(Filter()));
    q.Open();
    rows = q.RecordCount();
    if (model.canFetchMore({})) model.fetchMore({});
    appdata::Must(model.rowCount() == std::min(rows, 50), "first screen");
  }
  model.setDataSource(nullptr);
  source.SetDataSet(nullptr);
  state.counters["rows"] = rows;
}

void Year(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  if (!t) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int(ctx, std::atoi(reinterpret_cast<const char*>(t)));
}

void BM_SqliteReselect(benchmark::State& state) {
  static struct TDb {
    std::string Dir = appdata::FreshDir("points_sqlite");
    sqlite3* Db = nullptr;
    TDb() {
      appdata::Must(sqlite3_open((Dir + "/q.db").c_str(), &Db) == SQLITE_OK, "open");
      appdata::LoadSqlite(Db, true);
      appdata::Must(sqlite3_create_function(Db, "year", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Year, nullptr,
                                            nullptr) == SQLITE_OK,
                    "year");
    }
  } db;
  const std::string sql = Sql();
  int rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    appdata::Must(sqlite3_prepare_v2(db.Db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
    const int n = sqlite3_column_count(st);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = rows;
}

}  // namespace

BENCHMARK(BM_EngineReselect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReselect)->Unit(benchmark::kMillisecond);
