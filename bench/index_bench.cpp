// Index throughput beside SQLite doing the same work.
//
//   insert:  1,000,000 keys in random order into a new index and flushed:
//            integer keys (B-tree index) and 30-character string keys (B+ tree
//            index, level 6). SQLite inserts (key, record) rows into a
//            WITHOUT ROWID table whose primary key is (key, record): an index
//            B-tree of the same items, one prepared statement, one transaction.
//   lookup:  1,000,000 point lookups of existing keys in random order (the
//            first item not below key + record 0); SQLite SELECTs with
//            key = ? LIMIT 1.
//   scan:    1,000 range scans of 1,000 keys each from random start keys;
//            SQLite SELECTs key >= ? ORDER BY key LIMIT 1000.
//   build:   an index built by sorting over 1,000,000 records of a filled
//            table; SQLite runs CREATE INDEX over a table of the same rows.
// Neither side syncs to disk (SQLite runs with synchronous=OFF). Strings
// compare under the engine's own collation (case-insensitive, accent rules);
// SQLite compares them bytewise.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NmbEndian.h"
#include "NmbIndexFile.h"
#include "NmbTypes.h"
#include "kxFileSystem.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

// Keys run from 0 to kKeys - 1 in every benchmark here.
constexpr int kKeys = 1000000;
constexpr int kScans = 1000;
// With kScans scans, one pass reads at most 1,000,000 rows.
constexpr int kScanLength = 1000;

// Created once per process; the atexit handler rebuilds the path because a function given to
// std::atexit cannot capture, and the error_code overload keeps a failed removal from throwing at
// exit.
fs::path Dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("nmb_index_bench_" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("nmb_index_bench_" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return d;
}

// Columns are nullable with a null byte; Size comes from NmbStoredColumnSize for the type and
// maximum length.
TNmbStoredColumn Col(int type, const char* name, int maxLength = 0) {
  TNmbStoredColumn c;
  c.Type = static_cast<int16_t>(type);
  c.Name = name;
  c.Options = kNmbColNullable | kNmbColNullByte;
  c.MaxLength = static_cast<int16_t>(maxLength);
  c.Size = static_cast<int16_t>(NmbStoredColumnSize(type, maxLength, 0, true));
  return c;
}

// Keys 0 .. kKeys-1 in a random order, and the 30-character strings of them.
const std::vector<int>& Order() {
  // A fixed seed gives every benchmark and both engines the same permutation.
  static std::vector<int> v = [] {
    std::vector<int> o(kKeys);
    for (int i = 0; i < kKeys; ++i) o[i] = i;
    std::shuffle(o.begin(), o.end(), std::mt19937(42));
    return o;
  }();
  return v;
}

// Deterministic per key: k is mixed into a 64-bit state, each character takes the state modulo 26
// as a letter, and the state then advances by a multiply-add wrapping modulo 2^64.
std::string StringKey(int k) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz";
  std::string s(30, 'a');
  uint64_t x = uint64_t(k) * 2654435761u + 12345;
  for (int i = 0; i < 30; ++i) {
    s[i] = alphabet[x % 26];
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return s;
}

// A single-column index on storage registered as client 1; Index holds a reference to Storage, so
// the destructor drops Index before Storage and only then unregisters the client.
struct TEngineIndex {
  TkxOSFileSystem Fs{Dir().string()};
  TNmbStoredSchema Schema;
  std::unique_ptr<TNmbClientStorage> Storage;
  std::unique_ptr<TNmbIndexFile> Index;
  bool Strings;
  explicit TEngineIndex(bool strings, const std::string& file) : Strings(strings) {
    TNmbPageManager::Instance().RegisterClient(1, 256 * 1024);
    Schema.Columns = {strings ? Col(nmbString, "k", 30) : Col(nmbLongInt, "k")};
    Storage = std::make_unique<TNmbClientStorage>(TNmbPageManager::Instance(), nullptr, 1, &Fs);
    Storage->SetFileName((Dir() / file).string());
    Index = std::make_unique<TNmbIndexFile>(*Storage, 6);
    Index->SetIndexDefinition(NmbParseSortSpecification("k", Schema, 6), &Schema);
    // The page size is derived from the schema's capacity before the storage is created.
    Index->NewStorage(Index->CalcPageSizeForCapacity(Schema.Capacity));
  }
  ~TEngineIndex() {
    Index.reset();
    Storage.reset();
    TNmbPageManager::Instance().UnregisterClient(1, 256 * 1024);
  }
  // A record image holding only the key column, used both to insert and to probe.
  std::vector<uint8_t> Record(int k) const {
    std::vector<uint8_t> rec(static_cast<size_t>(Schema.Columns[0].Size));
    const TNmbDataType* t = NmbStoredColumnType(Schema.Columns[0], 6);
    TNmbDataValue v;
    if (Strings)
      t->SetAnsiString(v, StringKey(k));
    else
      t->SetInteger(v, k);
    t->WriteField(v, rec, 0, rec.size());
    return rec;
  }
  void Fill() {
    // Each item carries record number k + 1, so key 0 gets 1, which lookups check. Items arrive in
    // Order(), not key order; in NmbInsert the final Flush is timed too.
    for (int k : Order()) Index->Add_Index(Index->Keys().BuildItem(Record(k), k + 1));
    Index->Flush();
  }
};

struct TSqlite {
  sqlite3* Db = nullptr;
  // Removing the file first gives each construction an empty database; a negative cache_size is in
  // KiB, here 262,144 KiB = 256 MiB. Return codes are not checked in this struct.
  explicit TSqlite(const std::string& file) {
    fs::remove(Dir() / file);
    sqlite3_open((Dir() / file).string().c_str(), &Db);
    sqlite3_exec(Db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(Db, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr);
  }
  ~TSqlite() { sqlite3_close(Db); }
  void Exec(const char* sql) { sqlite3_exec(Db, sql, nullptr, nullptr, nullptr); }
  void Fill(bool strings, const char* table) {
    // Keyed on (k, r) with r = k + 1, matching the engine's items.
    Exec((std::string("CREATE TABLE ") + table +
          (strings ? "(k TEXT, r INTEGER, PRIMARY KEY(k, r)) WITHOUT ROWID"
                   : "(k INTEGER, r INTEGER, PRIMARY KEY(k, r)) WITHOUT ROWID"))
             .c_str());
    Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Db, (std::string("INSERT INTO ") + table + " VALUES(?,?)").c_str(), -1, &st, nullptr);
    for (int k : Order()) {
      if (strings) {
        std::string s = StringKey(k);
        // SQLITE_TRANSIENT makes SQLite copy the text, as s is destroyed at the end of each pass.
        sqlite3_bind_text(st, 1, s.data(), 30, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int(st, 1, k);
      }
      sqlite3_bind_int(st, 2, k + 1);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  }
};

void NmbInsert(benchmark::State& state, bool strings) {
  for (auto _ : state) {
    // Construction, fill and destruction are all inside the timed loop, so creating and closing
    // the file count.
    TEngineIndex ix(strings, strings ? "ins_s.nmbi" : "ins_i.nmbi");
    ix.Fill();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void SqliteInsert(benchmark::State& state, bool strings) {
  for (auto _ : state) {
    TSqlite db(strings ? "ins_s.db" : "ins_i.db");
    db.Fill(strings, "t");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Filled indexes shared by the lookup and scan benchmarks (built untimed).
TEngineIndex& FilledEngine(bool strings) {
  // Indexed by the bool (0 integers, 1 strings); built on first use, before the caller's timed
  // loop, and kept until the program exits.
  static std::unique_ptr<TEngineIndex> ix[2];
  if (!ix[strings]) {
    ix[strings] = std::make_unique<TEngineIndex>(strings, strings ? "q_s.nmbi" : "q_i.nmbi");
    ix[strings]->Fill();
  }
  return *ix[strings];
}
TSqlite& FilledSqlite(bool strings) {
  static std::unique_ptr<TSqlite> db[2];
  if (!db[strings]) {
    db[strings] = std::make_unique<TSqlite>(strings ? "q_s.db" : "q_i.db");
    db[strings]->Fill(strings, "t");
  }
  return *db[strings];
}

void NmbLookup(benchmark::State& state, bool strings) {
  TEngineIndex& ix = FilledEngine(strings);
  std::vector<uint8_t> found;
  int64_t hits = 0;
  for (auto _ : state) {
    for (int k : Order()) {
      // Record number 0 makes the probe find the first item not below the key; a hit needs the
      // found item's first four bytes, read little-endian, to equal k + 1.
      auto probe = ix.Index->Keys().BuildItem(ix.Record(k), 0);
      if (ix.Index->Suche_Index(probe, found) == 0 && LoadLE<int32_t>(found) == k + 1) ++hits;
    }
  }
  // Every probe must hit in every iteration, else the run is reported as an error.
  if (hits != state.iterations() * kKeys) state.SkipWithError("lookup missed a key");
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void SqliteLookup(benchmark::State& state, bool strings) {
  TSqlite& db = FilledSqlite(strings);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.Db, "SELECT r FROM t WHERE k = ? LIMIT 1", -1, &st, nullptr);
  int64_t hits = 0;
  for (auto _ : state) {
    // One transaction spans each pass of lookups.
    db.Exec("BEGIN");
    for (int k : Order()) {
      std::string s;
      if (strings) {
        s = StringKey(k);
        // SQLITE_STATIC points into s, which lives through step and reset; the next pass rebinds
        // before stepping.
        sqlite3_bind_text(st, 1, s.data(), 30, SQLITE_STATIC);
      } else {
        sqlite3_bind_int(st, 1, k);
      }
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == k + 1) ++hits;
      sqlite3_reset(st);
    }
    db.Exec("COMMIT");
  }
  sqlite3_finalize(st);
  if (hits != state.iterations() * kKeys) state.SkipWithError("lookup missed a key");
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void NmbScan(benchmark::State& state, bool strings) {
  TEngineIndex& ix = FilledEngine(strings);
  std::vector<uint8_t> item, next;
  int64_t rows = 0;
  for (auto _ : state) {
    for (int s = 0; s < kScans; ++s) {
      // Scans start at the first kScans keys of Order(), the same starts SqliteScan uses.
      int k = Order()[s];
      auto probe = ix.Index->Keys().BuildItem(ix.Record(k), 0);
      int rc = ix.Index->Suche_Index(probe, item);
      // A scan ends after kScanLength items or on a nonzero result, such as reaching the index's
      // end; the n + 1 test avoids fetching past the last item counted, and swap keeps the newest
      // item in item while reusing the other buffer.
      for (int n = 0; rc == 0 && n < kScanLength; ++n) {
        ++rows;
        if (n + 1 < kScanLength) rc = ix.Index->Naechster_Index(item, next), item.swap(next);
      }
    }
  }
  // rows counts items actually read, since scans may end early.
  state.SetItemsProcessed(rows);
}

void SqliteScan(benchmark::State& state, bool strings) {
  TSqlite& db = FilledSqlite(strings);
  sqlite3_stmt* st = nullptr;
  // SQLite compares strings bytewise and the engine by its collation, so string scans can visit
  // different keys.
  sqlite3_prepare_v2(db.Db, "SELECT k, r FROM t WHERE k >= ? ORDER BY k LIMIT 1000", -1, &st, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    db.Exec("BEGIN");
    for (int s = 0; s < kScans; ++s) {
      int k = Order()[s];
      std::string str;
      if (strings) {
        str = StringKey(k);
        sqlite3_bind_text(st, 1, str.data(), 30, SQLITE_STATIC);
      } else {
        sqlite3_bind_int(st, 1, k);
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        // DoNotOptimize keeps reading r from being dropped.
        benchmark::DoNotOptimize(sqlite3_column_int(st, 1));
        ++rows;
      }
      sqlite3_reset(st);
    }
    db.Exec("COMMIT");
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(rows);
}

void NmbBuildBySort(benchmark::State& state) {
  // The filled table: the records' key fields in record order.
  std::vector<std::vector<uint8_t>> records;
  {
    TEngineIndex proto(false, "proto.nmbi");
    // records[r] holds key Order()[r]; proto only builds these images and is destroyed,
    // unregistering client 1, before the timed loop.
    for (int r = 0; r < kKeys; ++r) records.push_back(proto.Record(Order()[r]));
  }
  TkxOSFileSystem priv(Dir().string());
  for (auto _ : state) {
    TEngineIndex ix(false, "build.nmbi");
    ix.Index->BuildBySort(
        kKeys, nullptr,
        [&](int64_t i, uint8_t* out) { return ix.Index->Keys().BuildItem(records[i], int32_t(i + 1), out); }, &priv,
        size_t(64) << 20);
    ix.Index->Flush();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void SqliteCreateIndex(benchmark::State& state) {
  for (auto _ : state) {
    // Creating and filling the table is untimed; CREATE INDEX and closing the database at the end
    // of the pass are timed.
    state.PauseTiming();
    TSqlite db("build.db");
    db.Exec("CREATE TABLE t(k INTEGER)");
    db.Exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.Db, "INSERT INTO t VALUES(?)", -1, &st, nullptr);
    for (int k : Order()) {
      sqlite3_bind_int(st, 1, k);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    db.Exec("COMMIT");
    state.ResumeTiming();
    db.Exec("CREATE INDEX ik ON t(k)");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

}  // namespace

// Each capture passes the bool strings and names the run by its suffix; lookup and scan runs build
// their shared filled indexes untimed on first use.
BENCHMARK_CAPTURE(NmbInsert, Int, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(SqliteInsert, Int, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(NmbInsert, String30, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(SqliteInsert, String30, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(NmbLookup, Int, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(SqliteLookup, Int, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(NmbLookup, String30, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(SqliteLookup, String30, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(NmbScan, Int, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(SqliteScan, Int, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(NmbScan, String30, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(SqliteScan, String30, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NmbBuildBySort)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SqliteCreateIndex)->Unit(benchmark::kMillisecond)->Iterations(1);
