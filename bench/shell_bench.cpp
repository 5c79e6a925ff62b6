// The whole process of the engine's shell opening a database and running one
// query, beside the sqlite3 shell doing the same, in one run:
//
//   nimbradb DIR "select count(*) from T"     (a directory database)
//   sqlite3 FILE "select count(*) from T"
//
// T holds 11,000 rows like a points list's. The two shells run in turn, one
// of each per iteration, so that both see the same warm caches; the figures
// to compare are the medians of each shell's runs and their ratio (the
// benchmark's counters). Every run must exit 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "NmbSessionApi.h"
#include "NmbStatementApi.h"
#include "NmbTypes.h"

extern char** environ;

using namespace nmb;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 11000;
const char* kCreate =
    "create table T(id integer not null, listid integer not null, lastname char(30), firstname char(30),"
    " nation char(3), points integer, primary key (id))";
const char* kQuery = "select count(*) from T";

void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "shell_bench: %s failed\n", what.c_str());
    std::abort();
  }
}

std::string Insert(int i) {
  return "insert into T values (" + std::to_string(i) + ", 7, 'Last" + std::to_string(i * 7919 % kRows) + "', 'First" +
         std::to_string(i) + "', 'SUI', " + std::to_string(1000 + i * 31 % 9000) + ")";
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  Must(f != nullptr, command);
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

struct TDatabases {
  fs::path Dir = fs::temp_directory_path() / ("nmb_shell_bench_" + std::to_string(::getpid()));
  std::string EngineDir = (Dir / "engine").string();
  std::string SqliteFile = (Dir / "t.db").string();

  TDatabases() {
    fs::remove_all(Dir);
    fs::create_directories(EngineDir);
    int16_t sess = NmbSessCreate(EngineDir);
    NmbSessCreateDatabase(sess, dbtDirectory, EngineDir, tmlUnmanaged, temNone, "");
    Must(NmbSessOpenDb(sess, EngineDir, "", "", 0, 40960) == 0, "open");
    auto run = [&](const std::string& sql) {
      int32_t st = NmbStmtCreate(sess);
      Must(NmbStmtSetSqlText(st, sql) == 0 && NmbStmtPrepare(st, 0) == 0 && NmbStmtExecute(st) >= 0, sql);
      NmbStmtDelete(st);
    };
    run(kCreate);
    Must(NmbSessBeginTransaction(sess) == 0, "begin");
    for (int i = 0; i < kRows; ++i) run(Insert(i));
    Must(NmbSessEndTransaction(sess) == 0, "commit");
    NmbSessCloseDb(sess);
    NmbSessDelete(sess);

    sqlite3* db = nullptr;
    Must(sqlite3_open(SqliteFile.c_str(), &db) == SQLITE_OK, "sqlite open");
    auto exec = [&](const std::string& sql) {
      Must(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    };
    exec(kCreate);
    exec("BEGIN");
    for (int i = 0; i < kRows; ++i) exec(Insert(i));
    exec("COMMIT");
    sqlite3_close(db);
    Must(Output(std::string(NMB_SHELL) + " " + EngineDir + " '" + kQuery + "'").find("11000") != std::string::npos,
         "the engine shell's count");
    Must(Output(std::string(NMB_SQLITE3_SHELL) + " " + SqliteFile + " '" + kQuery + "'") == "11000\n",
         "the sqlite3 shell's count");
  }
  ~TDatabases() { fs::remove_all(Dir); }
};

TDatabases& Databases() {
  static TDatabases d;
  return d;
}

// Runs a program with its output sent to /dev/null; the seconds from start to its exit.
double RunSeconds(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Must(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0, "spawn of " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  Must(WIFEXITED(status) && WEXITSTATUS(status) == 0, args[0] + " exit 0");
  return std::chrono::duration<double>(end - start).count();
}

std::vector<std::string> EngineShell() { return {NMB_SHELL, Databases().EngineDir, kQuery}; }
std::vector<std::string> SqliteShell() { return {NMB_SQLITE3_SHELL, Databases().SqliteFile, kQuery}; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each iteration runs both shells, in turns, and times each. The counters
// are the medians over all runs, in milliseconds, and their ratio (the
// engine's shell over the sqlite3 shell); the iteration time is the pair's.
void BM_ShellStartUp(benchmark::State& state) {
  std::vector<double> engine, sqlite;
  for (auto _ : state) {
    engine.push_back(RunSeconds(EngineShell()));
    sqlite.push_back(RunSeconds(SqliteShell()));
  }
  const double e = Median(engine), q = Median(sqlite);
  state.counters["nimbradb_ms"] = e * 1000;
  state.counters["sqlite3_ms"] = q * 1000;
  state.counters["ratio"] = e / q;
}
BENCHMARK(BM_ShellStartUp)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace
