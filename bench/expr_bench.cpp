// The filter of the points-list window over 100,000 in-memory competitors,
// beside SQLite running the same filter over a table of the same rows (a
// full scan, no index), in one run:
//
//   nationcode IN ('AUT','SUI','FRA') AND gender = 'M' AND rank <= 30
//   AND year(birthdate) >= 2000
//
// The engine evaluates the prepared condition over record images bound one
// after the other to the expression context. SQLite keeps the birth date as
// 'yyyy-mm-dd' text and gets year() as a native function that reads the
// first four digits, the cheapest form it can have. Both count the rows that
// pass and must agree.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "NmbDefinitions.h"
#include "NmbError.h"
#include "NmbSqlCondition.h"
#include "NmbTypeDates.h"

namespace {

constexpr int kRows = 100000;
// One text serves both sides: the engine prepares it as a TNmbSqlCondition, and SQLite appends it
// to its count query.
const char* const kFilter =
    "nationcode IN ('AUT','SUI','FRA') AND gender = 'M' AND rank <= 30 AND year(birthdate) >= 2000";
// Twenty codes, drawn by next() % 20; only the first three pass the IN list.
const char* const kNations[] = {"AUT", "SUI", "FRA", "ITA", "GER", "NOR", "SWE", "USA", "CAN", "SLO",
                                "CZE", "SVK", "POL", "FIN", "JPN", "ESP", "AND", "GBR", "CRO", "BUL"};

struct TRow {
  std::string Nation, Gender;
  int Rank;  // 0: NULL
  int Year, Month, Day;
};

// A fixed-seed linear congruential generator makes the same 100,000 rows on every run for both
// benchmarks. The order of the draws fixes the data; for example, a non-NULL rank draws twice. The
// ranges are rank 1..300, year 1970..2009 and day 1..28, so every date is valid.
const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> r;
    uint32_t x = 12345;
    auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 8) & 0xFFFFFF; };
    for (int i = 0; i < kRows; ++i) {
      TRow row;
      row.Nation = kNations[next() % 20];
      row.Gender = next() % 2 ? "M" : "L";
      row.Rank = next() % 10 == 0 ? 0 : static_cast<int>(next() % 300) + 1;
      row.Year = 1970 + static_cast<int>(next() % 40);
      row.Month = 1 + static_cast<int>(next() % 12);
      row.Day = 1 + static_cast<int>(next() % 28);
      r.push_back(row);
    }
    return r;
  }();
  return rows;
}

// Evaluates the filter directly in C++. A NULL rank (0) is excluded because "rank <= 30" is not
// true for NULL, so the AND is not true either.
int ExpectedCount() {
  int n = 0;
  for (const TRow& r : Rows())
    if ((r.Nation == "AUT" || r.Nation == "SUI" || r.Nation == "FRA") && r.Gender == "M" && r.Rank != 0 &&
        r.Rank <= 30 && r.Year >= 2000)
      ++n;
  return n;
}

void BM_NimbraExpressionFilter(benchmark::State& state) {
  using namespace nmb;
  TNmbTableSchema schema(6);
  TNmbLastError err;
  schema.AddColumn(err, "Competitorid", nmbLongInt, "", "", 0, 0);
  schema.AddColumn(err, "Lastname", nmbString, "", "", cdoNullable, 30);
  schema.AddColumn(err, "Gender", nmbString, "", "", cdoNullable, 1);
  schema.AddColumn(err, "Birthdate", nmbDate, "", "", cdoNullable, 0);
  schema.AddColumn(err, "Nationcode", nmbString, "", "", cdoNullable, 5);
  schema.AddColumn(err, "Rank", nmbInt16, "", "", cdoNullable, 0);
  // Records are laid out back to back at a stride of size bytes, so record i starts at size * i.
  const size_t size = static_cast<size_t>(schema.Columns.RecordSize());
  std::vector<uint8_t> records(size * kRows, 0);
  for (int i = 0; i < kRows; ++i) {
    const TRow& r = Rows()[static_cast<size_t>(i)];
    std::span<uint8_t> rec(records.data() + size * static_cast<size_t>(i), size);
    // Looks up column c, lets set fill a value through the column's type, then writes it at the
    // column's position and size within the current record.
    auto put = [&](int c, auto&& set) {
      const TNmbColumnDef& d = schema.Columns.GetColumnDef(c);
      TNmbDataValue v;
      set(d.DataType, v);
      d.DataType->WriteField(v, rec, static_cast<size_t>(d.Position), static_cast<size_t>(d.Size));
    };
    put(0, [&](auto t, auto& v) { t->SetInteger(v, i + 1); });
    put(1, [&](auto t, auto& v) { t->SetAnsiString(v, "Name" + std::to_string(i)); });
    put(2, [&](auto t, auto& v) { t->SetAnsiString(v, r.Gender); });
    put(3, [&](auto t, auto& v) { t->SetDate(v, NmbPackDate(r.Year, r.Month, r.Day)); });
    put(4, [&](auto t, auto& v) { t->SetAnsiString(v, r.Nation); });
    put(5, [&](auto t, auto& v) {
      if (r.Rank)
        t->SetInteger(v, r.Rank);
      else
        t->SetNull(v);
    });
  }
  // Registers the schema as the context's first table under alias "c"; the filter names its
  // columns without a qualifier.
  TNmbExprContext ctx;
  ctx.AddTable("A_competitor", "c", schema);
  TNmbSqlCondition cond(kFilter);
  // Prepared once outside the loop, so only binding and Evaluate are timed.
  cond.Prepare(ctx);
  int count = 0;
  for (auto _ : state) {
    count = 0;
    for (int i = 0; i < kRows; ++i) {
      ctx.SetRecord(0, records.data() + size * static_cast<size_t>(i));
      // Evaluate returns a three-valued result, and only tbvTrue is counted, so NULL-rank rows
      // never add to count.
      count += cond.Evaluate() == tbvTrue;
    }
    benchmark::DoNotOptimize(count);
  }
  // Checks the count from the last iteration against the plain C++ evaluation.
  if (count != ExpectedCount()) state.SkipWithError("wrong count");
  state.counters["rows"] = count;
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_NimbraExpressionFilter)->Unit(benchmark::kMillisecond);

// Reads the first four characters as digits, for example "2003-05-17" gives 2*1000 + 0*100 + 0*10
// + 3 = 2003. A NULL argument gives NULL, so that row fails the ">= 2000" test.
void SqliteYear(sqlite3_context* c, int, sqlite3_value** argv) {
  const unsigned char* s = sqlite3_value_text(argv[0]);
  if (!s) {
    sqlite3_result_null(c);
    return;
  }
  sqlite3_result_int(c, (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0'));
}

void BM_SqliteExpressionFilter(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Registers year as a one-argument deterministic UTF-8 function so the filter text can call it
  // unchanged.
  sqlite3_create_function(db, "year", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, SqliteYear, nullptr, nullptr);
  sqlite3_exec(db,
               "create table A_competitor(competitorid integer, lastname text, gender text, birthdate text, "
               "nationcode text, rank integer)",
               nullptr, nullptr, nullptr);
  // All 100,000 inserts share one transaction and one prepared statement, which is reset after
  // each step.
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "insert into A_competitor values (?,?,?,?,?,?)", -1, &ins, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const TRow& r = Rows()[static_cast<size_t>(i)];
    char date[16];
    // Stores the date as 'yyyy-mm-dd' text, for example 2003, 5, 17 gives "2003-05-17", the form
    // SqliteYear reads.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", r.Year, r.Month, r.Day);
    std::string name = "Name" + std::to_string(i);
    sqlite3_bind_int(ins, 1, i + 1);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, r.Gender.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, date, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, r.Nation.c_str(), -1, SQLITE_TRANSIENT);
    if (r.Rank)
      sqlite3_bind_int(ins, 6, r.Rank);
    else
      sqlite3_bind_null(ins, 6);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("select count(*) from A_competitor where ") + kFilter;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  int count = 0;
  // Each iteration steps once to get the single count row, and reset rewinds the statement for the
  // next full scan.
  for (auto _ : state) {
    sqlite3_step(st);
    count = sqlite3_column_int(st, 0);
    sqlite3_reset(st);
    benchmark::DoNotOptimize(count);
  }
  if (count != ExpectedCount()) state.SkipWithError("wrong count");
  state.counters["rows"] = count;
  state.SetItemsProcessed(state.iterations() * kRows);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteExpressionFilter)->Unit(benchmark::kMillisecond);

}  // namespace
