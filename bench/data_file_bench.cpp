// Heap and B+ data file throughput beside SQLite doing the same work.
//
//   append: 1,000,000 records of six columns (four integers, a 30-character
//           string, a date) appended to a new heap file and flushed to the
//           operating system; SQLite inserts the same rows into a table
//           without indexes with one prepared statement in one transaction.
//           The B+ data file gets the same rows with the first column a
//           record id (ids 1..n from the file's counter), each inserted into
//           its tree.
//   read:   every record read back in order and each field decoded; SQLite
//           reads them with one SELECT and fetches each column. The B+ data
//           file walks its records in id order.
// Neither side syncs to disk (SQLite runs with synchronous=OFF): both leave
// the data with the operating system, which survives a killed process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "NmbBPlusDataFile.h"
#include "NmbHeapDataFile.h"
#include "NmbTypes.h"

using namespace nmb;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 1000000;

fs::path Dir() {
  static fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("nmb_data_file_bench_" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("nmb_data_file_bench_" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  return d;
}

TNmbStoredColumn Col(int type, const char* name, int maxLength = 0) {
  TNmbStoredColumn c;
  c.Type = static_cast<int16_t>(type);
  c.Name = name;
  bool nullByte = NmbTypeHasNullByte(type);
  c.Options = kNmbColNullable | (nullByte ? kNmbColNullByte : 0);
  c.MaxLength = static_cast<int16_t>(maxLength);
  c.Size = static_cast<int16_t>(NmbStoredColumnSize(type, maxLength, 0, nullByte));
  return c;
}

struct TTable {
  TNmbStoredSchema Schema;
  std::vector<const TNmbDataType*> Types;
  std::vector<size_t> Offsets;
  // The B+ table's first column is its record id (4 bytes, no null indicator).
  explicit TTable(bool bplus = false) {
    TNmbStoredColumn id = bplus ? Col(nmbRecordId, "_XXX") : Col(nmbLongInt, "id");
    if (bplus) id.Options = 0;
    Schema.Columns = {id,
                      Col(nmbLongInt, "qty"),
                      Col(nmbInt64, "total"),
                      Col(nmbInt16, "kind"),
                      Col(nmbString, "name", 30),
                      Col(nmbDate, "day")};
    size_t at = 0;
    for (const auto& c : Schema.Columns) {
      Types.push_back(NmbStoredColumnType(c, 6));
      Offsets.push_back(at);
      at += static_cast<size_t>(c.Size);
    }
  }
  size_t RecordSize() const { return Offsets.back() + static_cast<size_t>(Schema.Columns.back().Size); }
};

TTable& Table() {
  static TTable t;
  return t;
}

TTable& BPlusTable() {
  static TTable t(true);
  return t;
}

// Row i: (i, i % 1000, i * 37, i % 7, a 30-character name, a date).
std::string Name(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "customer-%020d-x", i);
  return b;
}
int32_t Day(int i) { return (2000 + i % 25) * 512 + (1 + i % 12) * 32 + 1 + i % 28; }

struct TSession {
  TSession() { TNmbPageManager::Instance().RegisterClient(1, 40960); }
};

void FillRecord(int i, std::vector<uint8_t>& rec, TTable& t = Table()) {
  TNmbDataValue v;
  t.Types[0]->SetInteger(v, i);
  t.Types[0]->WriteField(v, rec, t.Offsets[0], static_cast<size_t>(t.Schema.Columns[0].Size));
  t.Types[1]->SetInteger(v, i % 1000);
  t.Types[1]->WriteField(v, rec, t.Offsets[1], 5);
  t.Types[2]->SetInteger(v, int64_t(i) * 37);
  t.Types[2]->WriteField(v, rec, t.Offsets[2], 9);
  t.Types[3]->SetInteger(v, i % 7);
  t.Types[3]->WriteField(v, rec, t.Offsets[3], 3);
  std::string name = Name(i);
  TNmbDataValue s;
  t.Types[4]->SetAnsiStringRef(s, name);
  t.Types[4]->WriteField(s, rec, t.Offsets[4], 32);
  TNmbDataValue d;
  t.Types[5]->SetDate(d, Day(i));
  t.Types[5]->WriteField(d, rec, t.Offsets[5], 4);
}

void BuildHeap(const std::string& name) {
  static TSession session;
  TkxOSFileSystem os(Dir().string());
  os.DeleteFile(name);
  TNmbLastError err;
  TNmbHeapDataFile f(err, &os, 1, name);
  if (f.NewFile(6, nmbEncNone, Table().Schema, {}, 1) < 0) throw std::runtime_error(err.Get().Msg);
  std::vector<uint8_t> rec(Table().RecordSize());
  for (int i = 1; i <= kRows; ++i) {
    FillRecord(i, rec);
    if (f.InsertRecord(rec.data()) != i) throw std::runtime_error(err.Get().Msg);
  }
  if (f.Flush() < 0) throw std::runtime_error(err.Get().Msg);
}

void BM_HeapAppend(benchmark::State& state) {
  for (auto _ : state) BuildHeap("append.nmbt");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Opens `name` as a `TFile` and reads every record in file order, decoding
// every field as an application would.
template <typename TFile>
void ReadAllRecords(benchmark::State& state, const std::string& name, TTable& t) {
  for (auto _ : state) {
    TkxOSFileSystem os(Dir().string());
    TNmbLastError err;
    TFile f(err, &os, 1, name);
    TNmbStoredSchema s;
    if (f.Open(true, false, "", s) < 0) throw std::runtime_error(err.Get().Msg);
    std::vector<uint8_t> rec(t.RecordSize());
    int64_t sum = 0;
    size_t chars = 0;
    int rows = 0;
    for (int32_t n = f.GetFirstRecordNo(); n != kNmbNoRecord; n = f.GetNextRecordNo(n), ++rows) {
      f.ReadRecord(n, rec.data());
      TNmbDataValue v;
      for (int c = 0; c < 4; ++c) {
        t.Types[c]->ReadField(rec, t.Offsets[c], static_cast<size_t>(t.Schema.Columns[c].Size), v);
        sum += t.Types[c]->GetInteger(v);
      }
      t.Types[4]->ReadField(rec, t.Offsets[4], 32, v);
      chars += t.Types[4]->GetPAnsiChar(v).size();
      t.Types[5]->ReadField(rec, t.Offsets[5], 4, v);
      sum += t.Types[5]->GetDate(v);
    }
    if (rows != kRows || f.RecordCount() != kRows) throw std::runtime_error("lost records");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_HeapReadAll(benchmark::State& state) {
  BuildHeap("read.nmbt");
  ReadAllRecords<TNmbHeapDataFile>(state, "read.nmbt", Table());
}

void BuildBPlus(const std::string& name) {
  static TSession session;
  TkxOSFileSystem os(Dir().string());
  os.DeleteFile(name);
  TNmbLastError err;
  TNmbBPlusDataFile f(err, &os, 1, name);
  TTable& t = BPlusTable();
  if (f.NewFile(6, nmbEncNone, t.Schema, {}, 1) < 0) throw std::runtime_error(err.Get().Msg);
  std::vector<uint8_t> rec(t.RecordSize());
  for (int i = 1; i <= kRows; ++i) {
    int32_t id = f.ObtainNewRecordId();
    FillRecord(id, rec, t);
    if (f.InsertRecord(rec.data()) != i) throw std::runtime_error(err.Get().Msg);
  }
  if (f.Flush() < 0) throw std::runtime_error(err.Get().Msg);
}

void BM_BPlusAppend(benchmark::State& state) {
  for (auto _ : state) BuildBPlus("append.bp.nmbt");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BPlusReadAll(benchmark::State& state) {
  BuildBPlus("read.bp.nmbt");
  ReadAllRecords<TNmbBPlusDataFile>(state, "read.bp.nmbt", BPlusTable());
}

sqlite3* OpenSqlite(const std::string& file, bool fresh) {
  std::string path = (Dir() / file).string();
  if (fresh) fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  return db;
}

void BuildSqlite(const std::string& file) {
  sqlite3* db = OpenSqlite(file, true);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER, qty INTEGER, total INTEGER, kind INTEGER, name TEXT, day INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?)", -1, &st, nullptr);
  for (int i = 1; i <= kRows; ++i) {
    std::string name = Name(i);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_int(st, 2, i % 1000);
    sqlite3_bind_int64(st, 3, int64_t(i) * 37);
    sqlite3_bind_int(st, 4, i % 7);
    sqlite3_bind_text(st, 5, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 6, Day(i));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_SqliteInsert(benchmark::State& state) {
  for (auto _ : state) BuildSqlite("append.db");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteSelectAll(benchmark::State& state) {
  BuildSqlite("read.db");
  for (auto _ : state) {
    sqlite3* db = OpenSqlite("read.db", false);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, qty, total, kind, name, day FROM t", -1, &st, nullptr);
    int64_t sum = 0;
    size_t chars = 0;
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) sum += sqlite3_column_int64(st, c);
      sqlite3_column_text(st, 4);
      chars += static_cast<size_t>(sqlite3_column_bytes(st, 4));
      sum += sqlite3_column_int(st, 5);
      ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rows != kRows) throw std::runtime_error("lost rows");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_HeapAppend)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BPlusAppend)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HeapReadAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BPlusReadAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SqliteSelectAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);
