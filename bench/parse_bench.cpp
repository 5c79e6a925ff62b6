// Parsing the application's SQL texts, beside SQLite preparing the same
// statements (sqlite3_prepare_v2 on the same schema), in one run.
//
// SQLite lacks two of the engine's functions; for it year( is written abs(
// and str( is written printf(, which leaves the statements' shape unchanged.
// Data definition texts are parsed by the engine only (SQLite cannot prepare
// CREATE TABLE for a table that exists). BM_ParseImportLookup is the keyed
// query an import parses once per line of a list archive.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "NmbSqlParser.h"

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
        (head == "create" || head == "drop t" ? r.Ddl : r.Queries).push_back(cur);
        cur.clear();
      } else if (line.rfind("# ", 0) != 0) {
        cur += line + "\r\n";
      }
    }
    return r;
  }();
  return t;
}

void Parse(nmb::TSqlParser& p, const std::string& text) {
  p.SetStatementText(text);
  for (auto c = p.ParseFirstStatement(nullptr); c; c = p.ParseNextStatement(nullptr)) benchmark::DoNotOptimize(c.get());
}

void BM_NimbraParseQueries(benchmark::State& state) {
  nmb::TSqlParser p;
  for (auto _ : state) {
    for (const std::string& t : Texts().Queries) Parse(p, t);
  }
  state.SetItemsProcessed(state.iterations() * Texts().Queries.size());
}
BENCHMARK(BM_NimbraParseQueries);

void BM_SqlitePrepareQueries(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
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

void BM_NimbraParseDdl(benchmark::State& state) {
  nmb::TSqlParser p;
  for (auto _ : state) {
    for (const std::string& t : Texts().Ddl) Parse(p, t);
  }
  state.SetItemsProcessed(state.iterations() * Texts().Ddl.size());
}
BENCHMARK(BM_NimbraParseDdl);

void BM_ParseImportLookup(benchmark::State& state) {
  nmb::TSqlParser p;
  const std::string text = "select * from A_fispoints\r\nwhere competitorid=180322\r\nand listid=7012";
  for (auto _ : state) Parse(p, text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseImportLookup);

}  // namespace
