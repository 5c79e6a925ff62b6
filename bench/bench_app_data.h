// Generated rows of a sector's database at its real size, loaded into the
// engine and into SQLite alike: 13,000 competitors and 30 lists of about
// 11,000 points rows each (every competitor in 11 lists of 13, all six
// discipline slots filled).
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "NmbSessionApi.h"
#include "NmbStatementApi.h"
#include "NmbTypes.h"
#include "bench_app_tables.h"

namespace appdata {

constexpr int kCompetitors = 13000;
constexpr int kLists = 30;
constexpr int kFirstId = 100000;

struct TCompetitor {
  int Id;
  std::string Fiscode, Last, First, Gender, Birth, Nation, Club;
};

struct TPoints {
  int List, Competitor;
  int Points[6];
  int Rank[6];
};

inline const char* const kNations[] = {"AUT", "SUI", "FRA", "ITA", "NOR", "USA", "GER", "SWE", "CAN", "SLO"};

inline const std::vector<TCompetitor>& Competitors() {
  // Built on the first call and kept for the process, so both databases are loaded from identical
  // rows.
  static const std::vector<TCompetitor> rows = [] {
    std::vector<TCompetitor> v;
    v.reserve(kCompetitors);
    // 7919 shares no factor with 13000, so the last names are all distinct. For i=1: Last7919,
    // gender M, born 1971-02-15, nation (13%10)=3, ITA. Even i get L. Months run 1 to 9 behind
    // "-0", so dates keep two-digit months.
    for (int i = 0; i < kCompetitors; ++i)
      v.push_back({kFirstId + i, std::to_string(500000 + i), "Last" + std::to_string((i * 7919) % kCompetitors),
                   "First" + std::to_string(i % 997), i % 2 ? "M" : "L",
                   std::to_string(1970 + i % 35) + "-0" + std::to_string(1 + i % 9) + "-15", kNations[(i * 13) % 10],
                   "Club " + std::to_string(i % 300)});
    return v;
  }();
  return rows;
}

inline const std::vector<TPoints>& Points() {
  static const std::vector<TPoints> rows = [] {
    std::vector<TPoints> v;
    v.reserve(static_cast<size_t>(kLists) * 11000);
    for (int list = 1; list <= kLists; ++list) {
      // Ranks restart at each list and count only the competitors kept, so each list ranks from 1
      // upward.
      int rank = 0;
      for (int i = 0; i < kCompetitors; ++i) {
        // Because 7 and 13 share no factor, exactly 2 of every 13 consecutive indexes are skipped.
        // That leaves exactly 11,000 of 13,000 per list, which is what the reserve assumes.
        if ((i * 7 + list) % 13 >= 11) continue;
        TPoints p{list, kFirstId + i, {}, {}};
        ++rank;
        for (int d = 0; d < 6; ++d) {
          // Points lie between 1000 and 99999; i=0, d=0, list 1 gives 1001.
          p.Points[d] = 1000 + (i * 31 + d * 977 + list) % 99000;
          // Ranks lie between 1 and 11000, each slot shifted by 101: rank 1 gives 2 in slot 0 and
          // 103 in slot 1.
          p.Rank[d] = (rank + d * 101) % 11000 + 1;
        }
        v.push_back(p);
      }
    }
    return v;
  }();
  return rows;
}

inline std::string FreshDir(const std::string& what) {
  namespace fs = std::filesystem;
  // The process id and the label keep concurrent runs and the two databases apart. Any leftover
  // directory is wiped first.
  fs::path p = fs::temp_directory_path() / ("nmb_bench_" + std::to_string(::getpid()) + "_" + what);
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

inline void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    // Aborts, so a failed setup never produces timings.
    std::abort();
  }
}

inline std::string PointsText(int p) {
  char b[16];
  // Hundredths as text with two decimals: 1001 gives "10.01".
  std::snprintf(b, sizeof b, "%d.%02d", p / 100, p % 100);
  return b;
}

// The insert of one points row with every slot, for both peers.
inline std::string PointsInsert(const char* placeholder) {
  std::string cols = "listid, competitorid";
  // ":p" yields :p1 to :p26 and "?" yields ?1 to ?26: two ids plus four per slot for six slots.
  // Per slot the order is points, text, rank, penalty, which the binders below follow.
  std::string vals = std::string(placeholder) + "1, " + placeholder + "2";
  int n = 2;
  for (int d = 1; d <= 6; ++d) {
    std::string p = "d" + std::to_string(d) + "_";
    cols += ", " + p + "fispoints, " + p + "fispointsstr, " + p + "rank, " + p + "penalty";
    for (int k = 0; k < 4; ++k) vals += ", " + std::string(placeholder) + std::to_string(++n);
  }
  return "insert into A_fispoints (" + cols + ") values (" + vals + ")";
}

// Creates the tables in an open engine session; with `fill`, loads the rows.
inline void LoadEngine(int16_t sess, bool fill) {
  // Creates one statement, declares each parameter with size 40 and prepares once. It then
  // executes once per row, or once with no rows, and deletes the statement.
  auto run = [&](const std::string& sql, const std::vector<std::pair<std::string, int16_t>>& params,
                 const std::vector<std::vector<std::string>>& rows) {
    int32_t h = nmb::NmbStmtCreate(sess);
    Must(h > 0 && nmb::NmbStmtSetSqlText(h, sql) == 0, "set text");
    for (auto& [name, type] : params) Must(nmb::NmbStmtAddParam(h, name, type, 40) == 0, "add param");
    Must(nmb::NmbStmtPrepare(h, 0) == 0, "prepare");
    auto execute = [&] {
      // A negative result is a failure: the session's last error is printed with the statement and
      // the run aborts.
      if (nmb::NmbStmtExecute(h) >= 0) return;
      int16_t code = 0;
      std::string msg;
      nmb::NmbSessGetLastError(sess, code, msg);
      std::fprintf(stderr, "bench: %s: %s\n", sql.c_str(), msg.c_str());
      std::abort();
    };
    if (rows.empty()) execute();
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i)
        Must(nmb::NmbStmtSetParamValue(h, params[i].first, r[i], static_cast<int32_t>(r[i].size())) == 0, "param");
      execute();
    }
    nmb::NmbStmtDelete(h);
  };
  // Tables and indexes come before the rows, so both loads pay the index upkeep.
  run(kCompetitorSql, {}, {});
  run(PointsSql(), {}, {});
  run("create index competpts on A_fispoints (competitorid, listid)", {}, {});
  run("create index listpts on A_fispoints (listid)", {}, {});
  if (!fill) return;
  std::vector<std::vector<std::string>> comps;
  for (const TCompetitor& c : Competitors())
    comps.push_back({std::to_string(c.Id), c.Fiscode, c.Last, c.First, c.Gender, c.Birth, c.Nation, c.Club});
  run("insert into A_competitor (competitorid, sectorcode, fiscode, lastname, firstname, gender, birthdate, "
      "nationcode, skiclub) values (:p1, 'AL', :p2, :p3, :p4, :p5, :p6, :p7, :p8)",
      {{"p1", nmb::nmbLongInt},
       {"p2", nmb::nmbLongInt},
       {"p3", 1},
       {"p4", 1},
       {"p5", 1},
       {"p6", nmb::nmbDate},
       {"p7", 1},
       {"p8", 1}},
      comps);
  std::vector<std::pair<std::string, int16_t>> pparams;
  for (int i = 1; i <= 26; ++i) {
    // Points and rank give k 0 and 2: i=3 gives 0 and i=5 gives 2. The ids p1 and p2 are taken by
    // i<=2, because (1-3)%4 is -2 in C++.
    const int k = (i - 3) % 4;  // per slot: points, text, rank, penalty
    pparams.push_back({"p" + std::to_string(i), i <= 2 || k == 0 || k == 2 ? nmb::nmbLongInt : int16_t{1}});
  }
  std::vector<std::vector<std::string>> pts;
  pts.reserve(Points().size());
  for (const TPoints& p : Points()) {
    std::vector<std::string> r{std::to_string(p.List), std::to_string(p.Competitor)};
    for (int d = 0; d < 6; ++d) {
      r.push_back(std::to_string(p.Points[d]));
      r.push_back(PointsText(p.Points[d]));
      r.push_back(std::to_string(p.Rank[d]));
      // Only the sixth slot gets the penalty text "*"; the others get an empty text.
      r.push_back(d == 5 ? "*" : "");
    }
    pts.push_back(std::move(r));
  }
  // 330,000 rows, one execution of the prepared insert each.
  run(PointsInsert(":p"), pparams, pts);
}

inline void SqliteExec(sqlite3* db, const std::string& sql) {
  Must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite exec");
}

// The same tables in SQLite; with `fill`, the same rows.
inline void LoadSqlite(sqlite3* db, bool fill) {
  std::string points = PointsSql();
  // SQLite has no autoinc, so the column is swapped for "recid integer" as in the benchmarks.
  points.replace(points.find("recid autoinc"), 13, "recid integer");
  SqliteExec(db, kCompetitorSql);
  SqliteExec(db, points);
  SqliteExec(db, "create index competpts on A_fispoints (competitorid, listid)");
  SqliteExec(db, "create index listpts on A_fispoints (listid)");
  if (!fill) return;
  // All inserts run in one transaction, so SQLite does not commit per row.
  SqliteExec(db, "BEGIN");
  sqlite3_stmt* comp = nullptr;
  Must(sqlite3_prepare_v2(db,
                          "insert into A_competitor (competitorid, sectorcode, fiscode, lastname, firstname, gender, "
                          "birthdate, nationcode, skiclub) values (?1, 'AL', ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                          -1, &comp, nullptr) == SQLITE_OK,
       "prepare");
  for (const TCompetitor& c : Competitors()) {
    sqlite3_bind_int(comp, 1, c.Id);
    // The fiscode is bound as an integer, as the engine declares p2 a long integer.
    sqlite3_bind_int(comp, 2, std::atoi(c.Fiscode.c_str()));
    int i = 3;
    for (const std::string* s : {&c.Last, &c.First, &c.Gender, &c.Birth, &c.Nation, &c.Club})
      sqlite3_bind_text(comp, i++, s->c_str(), -1, SQLITE_TRANSIENT);
    Must(sqlite3_step(comp) == SQLITE_DONE, "step");
    // Reset lets the one prepared statement take the next row's bindings.
    sqlite3_reset(comp);
  }
  sqlite3_finalize(comp);
  sqlite3_stmt* pts = nullptr;
  Must(sqlite3_prepare_v2(db, PointsInsert("?").c_str(), -1, &pts, nullptr) == SQLITE_OK, "prepare");
  for (const TPoints& p : Points()) {
    sqlite3_bind_int(pts, 1, p.List);
    sqlite3_bind_int(pts, 2, p.Competitor);
    for (int d = 0; d < 6; ++d) {
      // Slot d starts at parameter 3 + 4d, the order PointsInsert declares.
      sqlite3_bind_int(pts, 3 + d * 4, p.Points[d]);
      sqlite3_bind_text(pts, 4 + d * 4, PointsText(p.Points[d]).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(pts, 5 + d * 4, p.Rank[d]);
      sqlite3_bind_text(pts, 6 + d * 4, d == 5 ? "*" : "", -1, SQLITE_TRANSIENT);
    }
    Must(sqlite3_step(pts) == SQLITE_DONE, "step");
    sqlite3_reset(pts);
  }
  sqlite3_finalize(pts);
  SqliteExec(db, "COMMIT");
}

}  // namespace appdata
