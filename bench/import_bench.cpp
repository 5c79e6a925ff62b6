// The list import's work at the table layer, beside SQLite doing the same.
//
// 13,650 competitor lines (13,000 competitors, 650 of them twice) and 34,650
// points lines (33,000 keys, 1,650 twice) go into the application's two
// tables A_competitor (primary key competitorid) and A_fispoints (record id,
// index competpts over competitorid and listid). Each line is a keyed lookup,
// then a replace of the row found or an append.
//
//   /0: no transaction (the engine's plain mode; SQLite in autocommit mode)
//   /1: all lines inside one transaction
//
// Neither side syncs to disk (SQLite runs with synchronous=OFF).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "NmbCatalog.h"
#include "NmbDataValue.h"
#include "NmbLocSess.h"
#include "NmbSessionApi.h"
#include "NmbSqlExecute.h"
#include "NmbTypes.h"
#include "bench_app_tables.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

// Each i with i % 20 == 0 (0, 20, ..., 12,980: 650 values) adds one repeat line in Competitors().
constexpr int kCompetitors = 13000;
// Point i gets competitor 100000 + i % 13,000 and list 1 + i / 13,000, so i = 0..32,999 covers
// lists 1 to 3 with no key twice; i = 26,005 gives competitor 100005, list 3.
constexpr int kPoints = 33000;

struct TCompetitorLine {
  int Id;
  std::string Last, First, Nation;
};
struct TPointsLine {
  int Competitor, List, Points, Rank;
};

// Built once on first call and kept for the program's life, so both benchmarks read the same lines
// and may bind their strings by reference. The repeat after line i carries the Id of line i / 2,
// already in the vector because i / 2 <= i, so every repeat replaces a row: i = 40 repeats Id
// 100020.
const std::vector<TCompetitorLine>& Competitors() {
  static const std::vector<TCompetitorLine> lines = [] {
    std::vector<TCompetitorLine> v;
    for (int i = 0; i < kCompetitors; ++i) {
      // Nation is SUI when i is a multiple of 3, AUT otherwise.
      v.push_back({100000 + i, "Last" + std::to_string(i), "First" + std::to_string(i), i % 3 ? "AUT" : "SUI"});
      if (i % 20 == 0) v.push_back({100000 + i / 2, "Again" + std::to_string(i), "Twice", "FRA"});
    }
    return v;
  }();
  return lines;
}

// As in Competitors(), the repeat after line i reuses the key of the earlier line i / 2, so each
// repeat replaces a row: i = 26,000 gives competitor 100000, list 2.
const std::vector<TPointsLine>& Points() {
  static const std::vector<TPointsLine> lines = [] {
    std::vector<TPointsLine> v;
    for (int i = 0; i < kPoints; ++i) {
      v.push_back({100000 + i % kCompetitors, 1 + i / kCompetitors, 1000 + i % 9000, 1 + i % 500});
      if (i % 20 == 0) v.push_back({100000 + (i / 2) % kCompetitors, 1 + (i / 2) / kCompetitors, 7, 7});
    }
    return v;
  }();
  return lines;
}

// The process id and a counter name a new directory per call, so iterations and benchmarks never
// share files; remove_all clears leftovers under that name first.
std::string FreshDir(const char* what) {
  static int n = 0;
  fs::path p =
      fs::temp_directory_path() / ("nmb_import_bench_" + std::to_string(::getpid()) + "_" + what + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// Typed field writes into a record image.
struct TFields {
  // Held by reference: the table must outlive this object, as it does within each iteration.
  TNmbBaseTable& T;
  // The column's data type encodes the value at the column's Position and Size in the image, so
  // rec must hold a full record.
  void Int(std::vector<uint8_t>& rec, int col, int64_t v) const {
    const TNmbColumnDef& c = T.Schema().Columns.GetColumnDef(col);
    TNmbDataValue x;
    c.DataType->SetInteger(x, v);
    c.DataType->WriteField(x, rec, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
  }
  void Str(std::vector<uint8_t>& rec, int col, const std::string& v) const {
    const TNmbColumnDef& c = T.Schema().Columns.GetColumnDef(col);
    // By reference, as SQLite's side binds its texts (SQLITE_STATIC): the
    // line's string outlives the value.
    TNmbDataValue x;
    c.DataType->SetAnsiStringRef(x, v);
    c.DataType->WriteField(x, rec, static_cast<size_t>(c.Position), static_cast<size_t>(c.Size));
  }
};

// One keyed line: the row of the key is replaced, else a row is appended.
template <class Fill>
void Upsert(TNmbBaseTable& t, int index, std::vector<uint8_t>& rec, std::vector<uint8_t>& orig, bool preset,
            Fill&& fill) {
  // This first image exists only so LookupKey can search the given index for the line's key.
  t.InitRecord(rec.data(), false);
  fill(rec);
  int32_t found = t.LookupKey(index, rec.data());
  // A positive result is used as the existing row's record number; zero or less means the key is
  // absent.
  if (found > 0) {
    // Starting from the stored row keeps columns that fill never writes; ReplaceRecord gets both
    // the new and the old image.
    t.ReadRecord(found, orig.data());
    rec = orig;
    fill(rec);
    // A failed write aborts the run rather than timing a partial import.
    if (t.ReplaceRecord(rec.data(), orig.data(), {}, found) < 0) std::abort();
  } else {
    // Re-initialised with preset (true for points, false for competitors), so an appended row may
    // start from other defaults than the lookup image.
    t.InitRecord(rec.data(), preset);
    fill(rec);
    if (t.AppendRecord(rec.data(), {}) < 0) std::abort();
  }
}

// Session, tables and index are set up with timing paused; only the loops, transaction and flushes
// are timed.
void BM_EngineImport(benchmark::State& state) {
  bool transaction = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string loc = FreshDir("engine");
    int16_t hdl = NmbSessCreate(loc);
    NmbSessCreateDatabase(hdl, dbtDirectory, loc, tmlUnmanaged, temNone, "");
    if (NmbSessOpenDb(hdl, loc, "", "", 0, 40960) != 0) std::abort();
    // dynamic_cast to a reference throws std::bad_cast if the handle's session is not a
    // TNmbLocalSession.
    auto& s = dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(hdl));
    TNmbCatalog& c = s.Catalog();
    // competpts exists before the import, so every points append or replace also maintains it.
    if (NmbSqlExecuteText(c, s.Services(), kCompetitorSql) < 0 || NmbSqlExecuteText(c, s.Services(), PointsSql()) < 0 ||
        NmbSqlExecuteText(c, s.Services(), "CREATE INDEX competpts ON A_fispoints (competitorid,listid)") < 0)
      std::abort();
    TNmbBaseTable& comp = *c.GetBaseTable(c.FindRltnIdx("A_competitor"));
    TNmbBaseTable& pts = *c.GetBaseTable(c.FindRltnIdx("A_fispoints"));
    int compKey = comp.FindIndex("sys_Primary");
    int ptsKey = pts.FindIndex("competpts");
    // One buffer pair per table, each one record long, reused for every line.
    std::vector<uint8_t> crec(static_cast<size_t>(comp.GetRecordSize())), corig(crec.size());
    std::vector<uint8_t> prec(static_cast<size_t>(pts.GetRecordSize())), porig(prec.size());
    TFields cf{comp}, pf{pts};
    state.ResumeTiming();

    // In /1 all lines share one transaction committed by EndTransaction(true); /0 starts none.
    if (transaction && c.BeginTransaction() < 0) std::abort();
    for (const TCompetitorLine& l : Competitors())
      Upsert(comp, compKey, crec, corig, false, [&](std::vector<uint8_t>& r) {
        cf.Int(r, 0, l.Id);
        cf.Str(r, 1, "AL");
        cf.Int(r, 2, l.Id - 50000);
        cf.Str(r, 3, l.Last);
        cf.Str(r, 4, l.First);
        cf.Str(r, 7, l.Nation);
      });
    for (const TPointsLine& l : Points())
      Upsert(pts, ptsKey, prec, porig, true, [&](std::vector<uint8_t>& r) {
        pf.Int(r, 1, l.List);
        pf.Int(r, 2, l.Competitor);
        pf.Int(r, 3, l.Points);
        pf.Int(r, 5, l.Rank);
      });
    if (transaction && c.EndTransaction(true) < 0) std::abort();
    // Flushes are timed in both modes, so writing back dirty pages counts.
    if (comp.Flush() < 0 || pts.Flush() < 0) std::abort();

    state.PauseTiming();
    NmbSessCloseDb(hdl);
    NmbSessDelete(hdl);
    fs::remove_all(loc);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Competitors().size() + Points().size()));
}

void Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  return st;
}

// The reset lets the prepared statement be rebound for the next line; every parameter is bound
// again before each use.
void Run(sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_reset(st);
}

void BM_SqliteImport(benchmark::State& state) {
  bool transaction = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = FreshDir("sqlite");
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/import.db").c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA synchronous=OFF");
    Exec(db, kCompetitorSql);
    std::string points = PointsSql();
    // Both texts are 13 characters, so exactly that text is swapped; if absent, at is npos and
    // replace throws std::out_of_range.
    size_t at = points.find("recid autoinc");
    points.replace(at, 13, "recid integer");
    Exec(db, points);
    Exec(db, "CREATE INDEX competpts ON A_fispoints (competitorid,listid)");
    sqlite3_stmt* findC = Prepare(db, "SELECT rowid FROM A_competitor WHERE competitorid=?");
    sqlite3_stmt* updC = Prepare(
        db, "UPDATE A_competitor SET Sectorcode=?, Fiscode=?, Lastname=?, Firstname=?, Nationcode=? WHERE rowid=?");
    sqlite3_stmt* insC = Prepare(db,
                                 "INSERT INTO A_competitor(competitorid, Sectorcode, Fiscode, Lastname, Firstname,"
                                 " Nationcode) VALUES (?,?,?,?,?,?)");
    sqlite3_stmt* findP = Prepare(db, "SELECT rowid FROM A_fispoints WHERE competitorid=? AND listid=?");
    sqlite3_stmt* updP = Prepare(db, "UPDATE A_fispoints SET d1_Fispoints=?, d1_Rank=? WHERE rowid=?");
    sqlite3_stmt* insP = Prepare(db,
                                 "INSERT INTO A_fispoints(listid, competitorid, d1_Fispoints, d1_Rank)"
                                 " VALUES (?,?,?,?)");
    state.ResumeTiming();

    if (transaction) Exec(db, "BEGIN");
    for (const TCompetitorLine& l : Competitors()) {
      sqlite3_bind_int(findC, 1, l.Id);
      // A rowid of 0 means not found; SQLite's automatic rowids start at 1.
      int64_t rowid = sqlite3_step(findC) == SQLITE_ROW ? sqlite3_column_int64(findC, 0) : 0;
      sqlite3_reset(findC);
      // b is the parameter number: the insert binds Id as ?1 and the rest as ?2 to ?6; the update
      // binds the same values as ?1 to ?5 and the rowid as ?6.
      sqlite3_stmt* st = rowid ? updC : insC;
      int b = 1;
      if (!rowid) sqlite3_bind_int(st, b++, l.Id);
      // SQLITE_STATIC suffices: the literal and the lines' strings live until the program ends.
      sqlite3_bind_text(st, b++, "AL", 2, SQLITE_STATIC);
      sqlite3_bind_int(st, b++, l.Id - 50000);
      sqlite3_bind_text(st, b++, l.Last.c_str(), static_cast<int>(l.Last.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b++, l.First.c_str(), static_cast<int>(l.First.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, b++, l.Nation.c_str(), static_cast<int>(l.Nation.size()), SQLITE_STATIC);
      if (rowid) sqlite3_bind_int64(st, b++, rowid);
      Run(st);
    }
    for (const TPointsLine& l : Points()) {
      sqlite3_bind_int(findP, 1, l.Competitor);
      sqlite3_bind_int(findP, 2, l.List);
      int64_t rowid = sqlite3_step(findP) == SQLITE_ROW ? sqlite3_column_int64(findP, 0) : 0;
      sqlite3_reset(findP);
      if (rowid) {
        sqlite3_bind_int(updP, 1, l.Points);
        sqlite3_bind_int(updP, 2, l.Rank);
        sqlite3_bind_int64(updP, 3, rowid);
        Run(updP);
      } else {
        sqlite3_bind_int(insP, 1, l.List);
        sqlite3_bind_int(insP, 2, l.Competitor);
        sqlite3_bind_int(insP, 3, l.Points);
        sqlite3_bind_int(insP, 4, l.Rank);
        Run(insP);
      }
    }
    if (transaction) Exec(db, "COMMIT");

    state.PauseTiming();
    // Statements are finalized first, since sqlite3_close returns SQLITE_BUSY while any remain.
    for (sqlite3_stmt* st : {findC, updC, insC, findP, updP, insP}) sqlite3_finalize(st);
    sqlite3_close(db);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Competitors().size() + Points().size()));
}

}  // namespace

// Each benchmark runs one iteration per argument; state.range(0) is 0 or 1.
BENCHMARK(BM_EngineImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
