// Data-definition statements run against a database: ALTER TABLE keeps every
// row and value through the column map the statement implies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbRecordValues.h"
#include "NmbSessionApi.h"
#include "NmbSqlExecute.h"
#include "TempDir.h"
#include "TestDatabase.h"

using namespace nmb;

namespace {

class Db : public nmbtest::TTestDatabase {
 public:
  using TTestDatabase::TTestDatabase;
  int32_t Run(const std::string& sql) { return NmbSqlExecuteText(Catalog(), Services(), sql); }
  std::string Error() { return LastError().Msg; }
  TNmbBaseTable& Table(const std::string& name) {
    TNmbBaseTable* t = FindTable(name);
    EXPECT_NE(t, nullptr) << Error();
    return *t;
  }
};

std::vector<std::string> Rows(TNmbBaseTable& t) {
  std::vector<std::string> rows;
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
    EXPECT_GE(t.ReadRecord(n, rec.data()), 0);
    std::string row;
    for (int c = 0; c < t.Schema().Columns.GetCount(); ++c)
      row += (c ? "|" : "") + NmbGetFieldText(t, rec.data(), c).value_or("NULL");
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace

TEST(SqlDdlExecution, AlterTableKeepsEveryRowAndValue) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_EQ(db.Run("create table T(recid autoinc, Name char(20) not null, Born date, Pts float default null, "
                   "primary key (recid))"),
            0)
      << db.Error();
  ASSERT_EQ(db.Run("create index byname on T (Name)"), 0) << db.Error();
  TNmbBaseTable& t = db.Table("T");
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int i = 0; i < 30; ++i) {
    ASSERT_GE(t.InitRecord(rec.data(), true), 0);
    TNmbPendingBlobs blobs;
    NmbSetFieldText(t, rec.data(), 1, "name" + std::to_string(i), blobs);
    NmbSetFieldText(t, rec.data(), 2,
                    i % 3 ? std::optional<std::string>("2001-02-" + std::to_string(10 + i % 18)) : std::nullopt, blobs);
    NmbSetFieldText(t, rec.data(), 3, std::to_string(i) + ".5", blobs);
    ASSERT_GT(t.AppendRecord(rec.data(), blobs), 0) << db.Error();
  }
  std::vector<std::string> before = Rows(t);

  // Add a column: every old value stays, the new one is NULL.
  ASSERT_EQ(db.Run("alter table T add Nation char(3)"), 0) << db.Error();
  std::vector<std::string> added = Rows(db.Table("t"));
  ASSERT_EQ(added.size(), 30u);
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(added[i], before[i] + "|NULL");

  // Drop one, rename another, widen a third (it keeps its name): the rest
  // stays as it was.
  ASSERT_EQ(db.Run("alter table T drop Pts, rename Born to Birthday, modify Name Other char(40) not null"), 0)
      << db.Error();
  std::vector<std::string> after = Rows(db.Table("T"));
  ASSERT_EQ(after.size(), 30u);
  for (size_t i = 0; i < after.size(); ++i) {
    std::string expect = before[i].substr(0, before[i].rfind('|')) + "|NULL";
    EXPECT_EQ(after[i], expect);
  }
  TNmbBaseTable& t2 = db.Table("T");
  EXPECT_EQ(t2.Schema().Columns.Find("Birthday"), 2);
  EXPECT_EQ(t2.Schema().Columns.Find("Pts"), -1);
  EXPECT_EQ(t2.Schema().Columns.GetColumnDef(1).Name, "Name");
  EXPECT_EQ(t2.Schema().Columns.GetColumnDef(1).Size, 41);
  EXPECT_GE(t2.FindIndex("byname"), 0);

  // An unknown column: code 14, result -60, nothing changed.
  EXPECT_EQ(db.Run("alter table T drop Nothing"), -60);
  EXPECT_EQ(db.Local().Services().LastError.Get().Code, 14);
  EXPECT_EQ(Rows(db.Table("T")), after);

  // DROP INDEX and UPDATE INDEX of a name the table lacks: code 36, -16.
  EXPECT_EQ(db.Run("drop index T.nothing"), -16);
  EXPECT_EQ(db.Run("update index T.byname"), 0) << db.Error();
  EXPECT_EQ(db.Run("drop index T.byname"), 0) << db.Error();
  EXPECT_EQ(db.Table("T").FindIndex("byname"), -1);
  EXPECT_EQ(db.Run("drop table T"), 0) << db.Error();
  EXPECT_FALSE(db.Local().Catalog().ExistsTable("T"));
}

// DROP INDEX while another process holds the table, and so the index file,
// open: the drop succeeds and the index is gone for both (the other one lets
// go of it at its next statement). The file that could not be deleted at
// once goes with the next open of the table once no one holds it.
TEST(SqlDdlExecution, DropIndexWhileAnotherProcessHoldsTheIndexFile) {
  nmbtest::TempDir dir;
  std::string loc = dir / "db";
  std::string file = loc + "/T!byv.nmbi";
  {
    Db a(loc);
    ASSERT_EQ(a.Run("create table T(id autoinc, v integer, primary key (id))"), 0) << a.Error();
    ASSERT_EQ(a.Run("create index byv on T (v)"), 0) << a.Error();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(a.Run("insert into T(v) values (" + std::to_string(i) + ")"), 1);
  }
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other process: holds T with its index open until told to go on.
    char c = 0;
    int ok = 0;
    {
      Db b(loc, false);
      ok = b.Run("insert into T(v) values (50)") == 1 && b.Table("T").FindIndex("byv") >= 0;
      c = static_cast<char>(ok);
      if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) _exit(2);
      ok = b.Run("insert into T(v) values (51)") == 1 && b.Table("T").FindIndex("byv") < 0;
    }
    _exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  {
    Db a(loc, false);
    EXPECT_EQ(a.Run("drop index T.byv"), 0) << a.Error();
    EXPECT_EQ(a.Table("T").FindIndex("byv"), -1);
    ASSERT_EQ(write(down[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(a.Local().Catalog().RemoveTable("T"), 0);
    ASSERT_EQ(a.Run("insert into T(v) values (52)"), 1) << a.Error();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(a.Table("T").FindIndex("byv"), -1);
    EXPECT_EQ(Rows(a.Table("T")).size(), 8u);
    ASSERT_EQ(a.Run("create index byv on T (v)"), 0) << a.Error();
  }
}

// Tables whose names begin with "~" are the engine's own.
TEST(SqlDdlExecution, CreateTableRefusesAnEngineName) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  EXPECT_LT(db.Run("create table \"~T\"(id autoinc, primary key (id))"), 0);
  EXPECT_EQ(db.Local().Services().LastError.Get().Code, 173);
}
