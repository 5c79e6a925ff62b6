// Preparing the application's SQL texts (parse, name resolution and plan)
// over the application's schema with its tables open, beside SQLite's
// sqlite3_prepare_v2 of the same texts on the same schema, in one run.
//
// Each iteration prepares and frees every query text of the application's
// windows once: the engine creates a statement, sets its text, prepares it
// and deletes it; SQLite prepares and finalizes. As in the parse benchmark,
// SQLite is given abs( for year( and printf( for str(, which keeps the
// statements' shape. The tables are empty: preparing does not read rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NmbSessionApi.h"
#include "NmbStatementApi.h"
#include "NmbTypes.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

struct TTexts {
  std::vector<std::string> Ddl, Queries;
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

const TTexts& Texts() {
  static const TTexts t = [] {
    TTexts r;
    std::ifstream in(std::string(NMB_SQL_TEST_DATA) + "/app_sql.txt");
    std::string cur;
    for (std::string line; std::getline(in, line);) {
      if (line == "====") {
        std::string head = cur.substr(0, 6);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "create")
          r.Ddl.push_back(cur);
        else if (head != "drop t")
          r.Queries.push_back(cur);
        cur.clear();
      } else if (line.rfind("# ", 0) != 0) {
        cur += line + "\r\n";
      }
    }
    return r;
  }();
  return t;
}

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
    for (const std::string& sql : Texts().Ddl) {
      int32_t st = NmbStmtCreate(Sess);
      Must(NmbStmtSetSqlText(st, sql) == 0 && NmbStmtPrepare(st, 0) == 0 && NmbStmtExecute(st) >= 0, sql);
      NmbStmtDelete(st);
    }
    // A first round opens every table the texts name; they stay open in the session.
    for (const std::string& sql : Texts().Queries) Must(EnginePrepare(Sess, sql), "prepare of " + sql);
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
    for (const std::string& t : Texts().Queries) benchmark::DoNotOptimize(EnginePrepare(db.Sess, t));
  }
  state.SetItemsProcessed(state.iterations() * Texts().Queries.size());
}
BENCHMARK(BM_NimbraPrepareQueries);

void BM_SqlitePrepareQueries(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Index names are global in SQLite: the second competpts is refused there, which leaves the schema's tables alike.
  for (const std::string& t : Texts().Ddl) sqlite3_exec(db, t.c_str(), nullptr, nullptr, nullptr);
  std::vector<std::string> texts;
  for (const std::string& t : Texts().Queries) texts.push_back(Replace(Replace(t, "year(", "abs("), "str(", "printf("));
  for (const std::string& t : texts) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, t.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      state.SkipWithError((std::string("SQLite cannot prepare: ") + sqlite3_errmsg(db)).c_str());
      sqlite3_close(db);
      return;
    }
    sqlite3_finalize(st);
  }
  for (auto _ : state) {
    for (const std::string& t : texts) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, t.c_str(), -1, &st, nullptr);
      sqlite3_finalize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareQueries);

}  // namespace
