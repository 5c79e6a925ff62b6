// The application's SQL texts (tests/sql/data/app_sql.txt) for the parse and
// prepare benchmarks, and SQLite preparing the queries among them.
//
// SQLite lacks two of the engine's functions; for it year( is written abs(
// and str( is written printf(, which leaves the statements' shape unchanged.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct TAppSqlTexts {
  std::vector<std::string> Ddl;      // CREATE and DROP TABLE texts, in file order
  std::vector<std::string> Queries;  // every other text
};

[[maybe_unused]] const TAppSqlTexts& AppSqlTexts() {
  static const TAppSqlTexts t = [] {
    TAppSqlTexts r;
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

[[maybe_unused]] std::string ForSqlite(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"year(", "abs("}, {"str(", "printf("}})
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// SQLite preparing and finalizing every query text per iteration, over the
// application's schema in memory.
[[maybe_unused]] void SqlitePrepareQueries(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Index names are global in SQLite: a second index of the same name is
  // refused there, which leaves the schema's tables alike.
  for (const std::string& t : AppSqlTexts().Ddl) sqlite3_exec(db, t.c_str(), nullptr, nullptr, nullptr);
  std::vector<std::string> texts;
  for (const std::string& t : AppSqlTexts().Queries) texts.push_back(ForSqlite(t));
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

}  // namespace
