// Parsing the application's SQL texts, beside SQLite preparing the same
// statements (sqlite3_prepare_v2 on the same schema), in one run.
//
// Data definition texts are parsed by the engine only (SQLite cannot prepare
// CREATE TABLE for a table that exists). BM_ParseImportLookup is the keyed
// query an import parses once per line of a list archive.
#include <benchmark/benchmark.h>

#include <string>

#include "NmbSqlParser.h"
#include "bench_app_sql.h"

namespace {

void Parse(nmb::TSqlParser& p, const std::string& text) {
  p.SetStatementText(text);
  for (auto c = p.ParseFirstStatement(nullptr); c; c = p.ParseNextStatement(nullptr)) benchmark::DoNotOptimize(c.get());
}

void BM_NimbraParseQueries(benchmark::State& state) {
  nmb::TSqlParser p;
  for (auto _ : state) {
    for (const std::string& t : AppSqlTexts().Queries) Parse(p, t);
  }
  state.SetItemsProcessed(state.iterations() * AppSqlTexts().Queries.size());
}
BENCHMARK(BM_NimbraParseQueries);

void BM_SqlitePrepareQueries(benchmark::State& state) { SqlitePrepareQueries(state); }
BENCHMARK(BM_SqlitePrepareQueries);

void BM_NimbraParseDdl(benchmark::State& state) {
  nmb::TSqlParser p;
  for (auto _ : state) {
    for (const std::string& t : AppSqlTexts().Ddl) Parse(p, t);
  }
  state.SetItemsProcessed(state.iterations() * AppSqlTexts().Ddl.size());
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
