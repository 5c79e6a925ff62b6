// The data sets as the application uses them, beside SQLite doing the same
// work through its C interface in the same run.
//
//   ListWalk: the points-list query of the browser (its set-up text, live
//             and stable) opened through a query data set and walked to the
//             end reading every field, against prepare/step/column over the
//             same SQL.
//   Upsert:   the import's upsert of 13,000 competitors, each a live keyed
//             query opened, Edit or Insert, fields set, Post; against SQLite
//             preparing each line's literal SELECT and then UPDATE or INSERT
//             in autocommit mode with synchronous=OFF. Arg 0 writes into empty
//             tables, arg 1 over filled ones.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "bench_app_data.h"

using namespace nmb::components;
namespace fs = std::filesystem;

namespace {

// The engine query adds these lines one at a time with AddSQL, and ListSql joins the same lines
// for SQLite, so both sides run identical text.
const char* const kListLines[] = {"select * from A_competitor,A_fispoints",
                                  "where A_competitor.competitorid=A_fispoints.competitorid", "and listid=7",
                                  "order by lastname, firstname"};

// Ends every line with a newline so that clauses on adjacent lines stay separated, for example
// "A_fispoints" and "where" do not run together.
std::string ListSql() {
  std::string s;
  for (const char* l : kListLines) s += std::string(l) + "\n";
  return s;
}

// An engine database of the real size, made once.
struct TEngineDb {
  // The member initializer runs before the constructor body, so Dir already holds its path when
  // SetLocation uses it.
  std::string Dir = appdata::FreshDir("dataset_engine");
  TNmbDatabase Db;
  // Name, location, create, connect and load must run in this order. Queries reach this database
  // through the name "Pistorae", and the second LoadEngine argument asks for filled tables, as in
  // EngineTemplate.
  TEngineDb() {
    Db.SetDatabaseName("Pistorae");
    Db.SetLocation(Dir);
    Db.CreateDatabase();
    Db.SetConnected(true);
    appdata::LoadEngine(Db.Handle(), true);
  }
  // Disconnects before removing the directory, so the database's files are no longer in use when
  // they are deleted.
  ~TEngineDb() {
    Db.SetConnected(false);
    fs::remove_all(Dir);
  }
};

// Function-local static: the database is built on the first call and torn down at program exit.
// BM_EngineListWalk calls this before its timed loop, so the build is not timed.
TEngineDb& EngineDb() {
  static TEngineDb db;
  return db;
}

// The SQLite counterpart of TEngineDb. It holds the same filled tables in q.db and is removed in
// the destructor.
struct TSqliteDb {
  std::string Dir = appdata::FreshDir("dataset_sqlite");
  sqlite3* Db = nullptr;
  TSqliteDb() {
    appdata::Must(sqlite3_open((Dir + "/q.db").c_str(), &Db) == SQLITE_OK, "open");
    appdata::LoadSqlite(Db, true);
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

// Each iteration opens a fresh query, reads every field of every row and closes it, so Open is
// timed along with the walk. rows accumulates over all iterations: 10 iterations of R rows each
// give 10R, and the counter reports R.
void BM_EngineListWalk(benchmark::State& state) {
  EngineDb();
  int64_t rows = 0;
  for (auto _ : state) {
    TNmbQuery q;
    q.SetDatabaseName("Pistorae");
    for (const char* l : kListLines) q.AddSQL(l);
    q.RequestLive = true;
    q.RequestStable = true;
    q.Open();
    // Read once after Open, because the number of fields is fixed for the life of the open query.
    const int n = q.FieldCount();
    for (; !q.Eof(); q.Next()) {
      for (int f = 0; f < n; ++f) benchmark::DoNotOptimize(q.Fields(f).Value());
      ++rows;
    }
    q.Close();
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// Prepares inside the loop so that SQL compilation is timed, like the engine's Open. Each column
// is fetched by its stored type, and NULL or blob columns fall to default and are not read.
void BM_SqliteListWalk(benchmark::State& state) {
  sqlite3* db = SqliteDb().Db;
  const std::string sql = ListSql();
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    appdata::Must(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
    const int n = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
            break;
          case SQLITE_FLOAT:
            benchmark::DoNotOptimize(sqlite3_column_double(st, c));
            break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            break;
          default:
            break;
        }
      }
      ++rows;
    }
    sqlite3_finalize(st);
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// One competitor upserted as the import does it.
void EngineUpsert(const appdata::TCompetitor& c, int round) {
  TNmbQuery q;
  // "Upsert" is the name BM_EngineUpsert gives the database connected for each run.
  q.SetDatabaseName("Upsert");
  q.AddSQL("select * from A_competitor");
  q.AddSQL("where competitorid=" + std::to_string(c.Id));
  q.Open();
  if (q.Eof())
    q.Insert();
  else
    q.Edit();
  q.FieldByName("competitorid").SetAsInteger(c.Id);
  q.FieldByName("sectorcode").SetAsString("AL");
  q.FieldByName("fiscode").SetAsString(c.Fiscode);
  q.FieldByName("lastname").SetAsString(round ? c.Last + "x" : c.Last);
  q.FieldByName("firstname").SetAsString(c.First);
  q.FieldByName("gender").SetAsString(c.Gender);
  q.FieldByName("birthdate").SetAsString(c.Birth);
  q.FieldByName("nationcode").SetAsString(c.Nation);
  q.FieldByName("skiclub").SetAsString(c.Club);
  q.Post();
  q.Close();
}

// A database made once per kind (empty or filled tables); each run works
// on a copy of it.
std::string EngineTemplate(bool fill) {
  // One cached directory per kind, indexed by fill (false 0, true 1). An empty string means the
  // template is not built yet.
  static std::string dirs[2];
  std::string& dir = dirs[fill];
  if (dir.empty()) {
    dir = appdata::FreshDir(fill ? "upsert_engine_filled" : "upsert_engine_empty");
    TNmbDatabase db;
    db.SetDatabaseName("Template");
    db.SetLocation(dir);
    db.CreateDatabase();
    db.SetConnected(true);
    appdata::LoadEngine(db.Handle(), fill);
  }
  return dir;
}

std::string SqliteTemplate(bool fill) {
  static std::string dirs[2];
  std::string& dir = dirs[fill];
  if (dir.empty()) {
    dir = appdata::FreshDir(fill ? "upsert_sqlite_filled" : "upsert_sqlite_empty");
    sqlite3* db = nullptr;
    appdata::Must(sqlite3_open((dir + "/u.db").c_str(), &db) == SQLITE_OK, "open");
    appdata::LoadSqlite(db, fill);
    sqlite3_close(db);
  }
  return dir;
}

// Removes the target first so the recursive copy meets no existing files, which fs::copy without
// an overwrite option reports as an error.
void CopyDir(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Arg 1 selects the filled template. Copying, connecting, disconnecting and removal all run with
// the timer paused, so only the 13,000 upserts are measured.
void BM_EngineUpsert(benchmark::State& state) {
  const std::string source = EngineTemplate(state.range(0) == 1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = appdata::FreshDir("upsert_engine");
    CopyDir(source, dir);
    auto db = std::make_unique<TNmbDatabase>();
    db->SetDatabaseName("Upsert");
    db->SetLocation(dir);
    db->SetConnected(true);
    state.ResumeTiming();
    for (const appdata::TCompetitor& c : appdata::Competitors()) EngineUpsert(c, 1);
    state.PauseTiming();
    // Destroys the database before its directory is removed.
    db.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows"] = appdata::kCompetitors;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Mirrors BM_EngineUpsert step for step. A fresh copy of the template is opened with
// synchronous=OFF outside the timer, and each competitor gets its own literal SELECT and then its
// own literal UPDATE or INSERT.
void BM_SqliteUpsert(benchmark::State& state) {
  const std::string source = SqliteTemplate(state.range(0) == 1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = appdata::FreshDir("upsert_sqlite");
    CopyDir(source, dir);
    sqlite3* db = nullptr;
    appdata::Must(sqlite3_open((dir + "/u.db").c_str(), &db) == SQLITE_OK, "open");
    appdata::SqliteExec(db, "PRAGMA synchronous=OFF");
    state.ResumeTiming();
    for (const appdata::TCompetitor& c : appdata::Competitors()) {
      // Each line's own literal texts, prepared as they come.
      const std::string id = std::to_string(c.Id);
      sqlite3_stmt* st = nullptr;
      const std::string sel = "select * from A_competitor where competitorid=" + id;
      appdata::Must(sqlite3_prepare_v2(db, sel.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
      // One step is enough: a returned row means the competitor exists, and the choice between
      // update and insert follows from that.
      const bool found = sqlite3_step(st) == SQLITE_ROW;
      sqlite3_finalize(st);
      const std::string last = Quoted(c.Last + "x");
      std::string write =
          found ? "update A_competitor set sectorcode='AL', fiscode=" + c.Fiscode + ", lastname=" + last +
                      ", firstname=" + Quoted(c.First) + ", gender=" + Quoted(c.Gender) +
                      ", birthdate=" + Quoted(c.Birth) + ", nationcode=" + Quoted(c.Nation) +
                      ", skiclub=" + Quoted(c.Club) + " where competitorid=" + id
                : "insert into A_competitor (competitorid, sectorcode, fiscode, lastname, firstname, gender, "
                  "birthdate, nationcode, skiclub) values (" +
                      id + ", 'AL', " + c.Fiscode + ", " + last + ", " + Quoted(c.First) + ", " + Quoted(c.Gender) +
                      ", " + Quoted(c.Birth) + ", " + Quoted(c.Nation) + ", " + Quoted(c.Club) + ")";
      appdata::Must(sqlite3_prepare_v2(db, write.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
      // A write statement must finish in one step with SQLITE_DONE; anything else stops the run
      // through Must.
      appdata::Must(sqlite3_step(st) == SQLITE_DONE, "step");
      sqlite3_finalize(st);
    }
    state.PauseTiming();
    sqlite3_close(db);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows"] = appdata::kCompetitors;
}

}  // namespace

BENCHMARK(BM_EngineListWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteListWalk)->Unit(benchmark::kMillisecond);
// Both upsert benchmarks run once for empty tables (0) and once for filled ones (1), with exactly
// 3 iterations each.
BENCHMARK(BM_EngineUpsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteUpsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
