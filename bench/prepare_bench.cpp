// Preparing the application's SQL texts (parse, name resolution and plan)
// over the application's schema with its tables open, beside SQLite's
// sqlite3_prepare_v2 of the same texts on the same schema, in one run.
//
// Each iteration prepares and frees every query text of the application's
// windows once: the engine creates a statement, sets its text, prepares it
// and deletes it; SQLite prepares and finalizes (bench_app_sql.h). The tables
// are empty: preparing does not read rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "NmbSessionApi.h"
#include "NmbStatementApi.h"
#include "NmbTypes.h"
#include "bench_app_sql.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "prepare_bench: %s failed\n", what.c_str());
    std::abort();
  }
}

// Prepares one text and frees the statement again; false when it does not prepare.
bool EnginePrepare(int16_t sess, const std::string& text) {
  int32_t st = NmbStmtCreate(sess);
  bool ok = st > 0 && NmbStmtSetSqlText(st, text) == 0 && NmbStmtPrepare(st, 0) == 0;
  NmbStmtDelete(st);
  return ok;
}

struct TEngineDb {
  std::string Dir;
  int16_t Sess;
  TEngineDb() {
    Dir = (fs::temp_directory_path() / ("nmb_prepare_bench_" + std::to_string(::getpid()))).string();
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Sess = NmbSessCreate(Dir);
    NmbSessCreateDatabase(Sess, dbtDirectory, Dir, tmlUnmanaged, temNone, "");
    Must(NmbSessOpenDb(Sess, Dir, "", "", 0, 40960) == 0, "open");
    for (const std::string& sql : AppSqlTexts().Ddl) {
      if (sql.rfind("drop", 0) == 0) continue;  // a new database has nothing to drop
      int32_t st = NmbStmtCreate(Sess);
      Must(NmbStmtSetSqlText(st, sql) == 0 && NmbStmtPrepare(st, 0) == 0 && NmbStmtExecute(st) >= 0, sql);
      NmbStmtDelete(st);
    }
    // A first round opens every table the texts name; they stay open in the session.
    for (const std::string& sql : AppSqlTexts().Queries) Must(EnginePrepare(Sess, sql), "prepare of " + sql);
  }
  ~TEngineDb() {
    NmbSessCloseDb(Sess);
    NmbSessDelete(Sess);
    fs::remove_all(Dir);
  }
};

void BM_NimbraPrepareQueries(benchmark::State& state) {
  static TEngineDb db;
  for (auto _ : state) {
    for (const std::string& t : AppSqlTexts().Queries) benchmark::DoNotOptimize(EnginePrepare(db.Sess, t));
  }
  state.SetItemsProcessed(state.iterations() * AppSqlTexts().Queries.size());
}
BENCHMARK(BM_NimbraPrepareQueries);

void BM_SqlitePrepareQueries(benchmark::State& state) { SqlitePrepareQueries(state); }
BENCHMARK(BM_SqlitePrepareQueries);

}  // namespace
