// INSERT, UPDATE and DELETE run through statements against stored tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NmbAccessor.h"
#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbQuery.h"
#include "NmbSessionApi.h"
#include "NmbStatement.h"
#include "NmbStatementApi.h"
#include "TempDir.h"

using namespace nmb;

namespace {

class DmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hdl = NmbSessCreate(dir / "db");
    NmbSessCreateDatabase(hdl, dbtDirectory, dir / "db", tmlUnmanaged, temNone, "");
    ASSERT_EQ(NmbSessOpenDb(hdl, dir / "db", "", "", 0, 40960), 0);
  }
  void TearDown() override {
    NmbStmtShutdown();
    NmbSessCloseDb(hdl);
    NmbSessDelete(hdl);
  }

  TNmbLocalSession& Local() { return dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(hdl)); }
  TNmbCatalog& Catalog() { return Local().Catalog(); }
  TNmbServices& Services() { return Local().Services(); }
  TNmbLastErrorInfo Error() { return Services().LastError.Get(); }

  // Prepares and runs `sql`; the execution result, or the preparation's
  // when it fails.
  int32_t Run(const std::string& sql) {
    TNmbStatement st(Catalog(), Services());
    if (int16_t r = st.SetText(sql); r < 0) return r;
    if (int16_t r = st.Prepare(0); r < 0) return r;
    return st.Execute();
  }
  void MustRun(const std::string& sql) { ASSERT_GE(Run(sql), 0) << sql << ": " << Error().Msg; }

  // The rows of `table` in record-number order, columns joined by "|",
  // NULL as "-".
  std::vector<std::string> Rows(const std::string& table) {
    int16_t idx = Catalog().TryOpenTable(table, "", kNmbRightsWrite, true, true);
    TNmbBaseTable* t = idx > 0 ? Catalog().GetBaseTable(idx) : nullptr;
    if (!t) return {"no table " + table};
    return Rows(*t);
  }
  std::vector<std::string> Rows(TNmbBaseTable& t) {
    std::vector<std::string> out;
    TNmbAccessor acc(t, "DmlTestRead", &Catalog());
    for (int32_t r = acc.First(); r > 0; r = acc.Next()) {
      std::string row;
      for (int f = 1; f <= acc.FieldCount(); ++f) {
        bool isNull = false;
        acc.IsNull(f, isNull);
        std::string text;
        if (!isNull) acc.GetAsString(f, text);
        row += (f > 1 ? "|" : "") + (isNull ? std::string("-") : text);
      }
      out.push_back(row);
    }
    return out;
  }

  nmbtest::TempDir dir;
  int16_t hdl = 0;
};

using Rows_t = std::vector<std::string>;

}  // namespace

TEST_F(DmlTest, InsertValuesWithAndWithoutColumnList) {
  MustRun("create table T(recid autoinc, a integer, b char(10), n integer default 7, d date, primary key (recid))");
  // Without a list the values fill the columns after the AutoInc column.
  EXPECT_EQ(Run("insert into T values (1, 'x')"), 1) << Error().Msg;
  // A listed order, the default for unlisted columns, a date from a string.
  EXPECT_EQ(Run("insert into T (b, a, d) values ('y', 2, '2005-12-31')"), 1) << Error().Msg;
  EXPECT_EQ(Run("insert into T (a, n) values (null, null)"), 1) << Error().Msg;
  // A whole row: the table numbers the AutoInc column itself.
  EXPECT_EQ(Run("insert into T values (99, 4, 'z', 5, null)"), 1) << Error().Msg;
  // Two statements sum their rows; a value of another type is converted.
  EXPECT_EQ(Run("insert into T (a) values ('12'); insert into T (b) values (3)"), 2) << Error().Msg;
  EXPECT_EQ(Rows("T"),
            (Rows_t{"1|1|x|7|-", "2|2|y|7|31.12.2005", "3|-|-|-|-", "4|4|z|5|-", "5|12|-|7|-", "6|-|3|7|-"}));
}

TEST_F(DmlTest, InsertFailuresLeaveNothingBehind) {
  MustRun(
      "create table T(recid autoinc, a integer not null, b char(3), primary key (recid), unique (a), "
      "check (a < 100))");
  MustRun("insert into T (a, b) values (1, 'one')");
  struct Case {
    const char* sql;
    int32_t result;
    int code;
  };
  const Case cases[] = {
      {"insert into T values (1, 2, 'x', 3)", -64, 57},             // more values than columns
      {"insert into T (a, b) values (1)", -64, 57},                 // list and values differ
      {"insert into T (a, nope) values (1, 2)", -64, 50},           // unknown column
      {"insert into Missing values (1)", -64, 88},                  // unknown table
      {"insert into T (a) values ('abc')", -64, 0},                 // a literal the column cannot read
      {"insert into T (a) values (1)", -60, 0},                     // unique key
      {"insert into T (a) values (100)", -60, 0},                   // check
      {"insert into T (a) values (null)", -60, 0},                  // not null
      {"insert into T (a) values (cast('x' as integer))", -60, 0},  // fails while running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Services().LastError.ClearLastError();
    EXPECT_EQ(Run(c.sql), c.result);
    if (c.code) {
      EXPECT_EQ(Error().Code, c.code) << Error().Msg;
    } else {
      EXPECT_NE(Error().Code, 0);
    }
  }
  // No refused row was written, and the table takes the next row as usual.
  EXPECT_EQ(Rows("T"), (Rows_t{"1|1|one"}));
  MustRun("insert into T (a) values (2)");
  EXPECT_EQ(Rows("T").size(), 2u);
}

TEST_F(DmlTest, UpdateVisitsEachMatchingRecordOnce) {
  MustRun("create table T(k integer, s char(5), v integer); create index byk on T (k); create index bys on T (s)");
  EXPECT_EQ(Run("update T set v = 1"), 0);  // empty table
  for (int k = 1; k <= 8; ++k)
    MustRun("insert into T values (" + std::to_string(k) + ", '" + std::string(1, char('a' + k - 1)) + "', 0)");
  // The new keys match again; each record changes once all the same.
  EXPECT_EQ(Run("update T set k = k + 10 where k > 5"), 3) << Error().Msg;
  EXPECT_EQ(Run("update T set v = v + 1 where s between 'b' and 'c'"), 2) << Error().Msg;
  EXPECT_EQ(Run("update T set v = v + 1 where s = 'h' or k = 1"), 2) << Error().Msg;
  EXPECT_EQ(Run("update T set v = v + 1 where k = 99"), 0) << Error().Msg;
  // Every right side reads the record as it was: a swap.
  EXPECT_EQ(Run("update T set k = v, v = k where k = 2"), 1) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"1|a|1", "1|b|2", "3|c|1", "4|d|0", "5|e|0", "16|f|0", "17|g|0", "18|h|1"}));
  EXPECT_EQ(Run("update T set v = null"), 8);
  EXPECT_EQ(Rows("T")[0], "1|a|-");
}

TEST_F(DmlTest, IndexedConditionsFindWhatAScanFinds) {
  // The same rows in a table with indexes (one of them descending) and in
  // one without: every condition must update the same records in both.
  MustRun(
      "create table I(k integer, s char(5), d date, f float); create index ik on I (k);"
      "create index is_ on I (s); create index isd on I (s desc); create index id_ on I (d); create index if_ on I (f);"
      "create table P(k integer, s char(5), d date, f float)");
  const char* rows[] = {"1, 'ab', '2005-01-10', 1.5", "2, 'b', '2005-02-01', 2.25", "3, 'bc', '2005-03-01', 3",
                        "4, 'c', '2006-01-01', -1",   "5, null, null, null",        "6, 'B', '2004-12-31', 2.5"};
  for (const char* r : rows) {
    MustRun(std::string("insert into I values (") + r + ")");
    MustRun(std::string("insert into P values (") + r + ")");
  }
  const char* conds[] = {"k = 3",
                         "k >= 2 and k < 5",
                         "k between 2 and 4",
                         "k > 6",
                         "s = 'b'",
                         "s like 'b%'",
                         "s > 'b'",
                         "s <= 'bc'",
                         "d = '2005-02-01'",
                         "d > '2005-01-31'",
                         "d <= '2005-01-10'",
                         "f >= 2.25",
                         "f < 1.5",
                         "k = 3 or s = 'c'",
                         "k is null",
                         "s is null"};
  for (const char* c : conds) {
    SCOPED_TRACE(c);
    int32_t viaIndex = Run(std::string("update I set k = k where ") + c);
    int32_t viaScan = Run(std::string("update P set k = k where ") + c);
    EXPECT_GE(viaScan, 0) << Error().Msg;
    EXPECT_EQ(viaIndex, viaScan);
  }
}

TEST_F(DmlTest, UpdateFailureCancelsTheRecordAndKeepsEarlierOnes) {
  MustRun("create table T(a integer, b integer, unique (a))");
  MustRun("insert into T values (1, 0); insert into T values (2, 0); insert into T values (3, 0)");
  TNmbStatement st(Catalog(), Services());
  ASSERT_EQ(st.SetText("update T set b = 9, a = a + 1 where a >= 2"), 0);
  ASSERT_EQ(st.Prepare(0), 0);
  // Record of a = 2 becomes 3, which record 3 still holds.
  EXPECT_EQ(st.Execute(), -60);
  EXPECT_EQ(st.LastCommandResult(), -25);
  EXPECT_EQ(Rows("T"), (Rows_t{"1|0", "2|0", "3|0"}));
  ASSERT_EQ(st.SetText("update T set b = 9, a = a * 10 where a <> 2"), 0);
  ASSERT_EQ(st.Prepare(0), 0);
  EXPECT_EQ(st.Execute(), 2) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"10|9", "2|0", "30|9"}));
}

TEST_F(DmlTest, UnknownNamesAreRefusedWhenPrepared) {
  MustRun("create table T(a integer)");
  MustRun("insert into T values (1)");
  const std::pair<const char*, int> cases[] = {
      {"update T set nope = 1", 50},        {"update T set a = nope", 50}, {"update T set a = 1 where nope = 2", 50},
      {"delete from T where nope = 1", 50}, {"delete from Missing", 88},   {"update Missing set a = 1", 88},
  };
  for (const auto& [sql, code] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Run(sql), -64);
    EXPECT_EQ(Error().Code, code) << Error().Msg;
  }
  EXPECT_EQ(Rows("T"), (Rows_t{"1"}));
}

// One text that makes a table and then works on it: the commands on a table
// that an earlier command creates, changes or drops are set up when they run.
// A query's result table that nothing holds any more is emptied and kept
// for the next query with the same columns: none of the earlier rows show,
// a query with other columns gets a table of its own, and a kept table
// holds no base table.
TEST_F(DmlTest, ResultTablesAreKeptEmptiedForTheNextQuery) {
  MustRun(
      "create table T(a integer, b char(5)); insert into T values (1, 'x'); insert into T values (2, 'y');"
      "insert into T values (3, 'z')");
  // Runs a query; its result table and rows while the statement lives.
  const auto run = [&](const std::string& sql, int16_t& idx, std::vector<std::string>& rows) {
    TNmbStatement st(Catalog(), Services());
    ASSERT_EQ(st.SetText(sql), 0);
    ASSERT_EQ(st.Prepare(0), 0) << Error().Msg;
    ASSERT_GE(st.Execute(), 0) << sql << ": " << Error().Msg;
    auto* q = dynamic_cast<TNmbQuery*>(&st.Commands().Item(0));
    ASSERT_TRUE(q && q->ResultRelIdx() > 0);
    idx = q->ResultRelIdx();
    rows = Rows(*Catalog().GetBaseTable(idx));
  };
  int16_t first = 0, second = 0, other = 0;
  std::vector<std::string> rows;
  run("select a, b from T order by b desc", first, rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"3|z", "2|y", "1|x"}));
  run("select a, b from T where a = 2", second, rows);
  EXPECT_EQ(second, first);
  EXPECT_EQ(rows, std::vector<std::string>{"2|y"});
  run("select b from T order by b", other, rows);
  EXPECT_NE(other, first);
  EXPECT_EQ(rows, (std::vector<std::string>{"x", "y", "z"}));
  // The kept tables hold nothing of T.
  MustRun("alter table T add c integer");
  MustRun("drop table T");
}

TEST_F(DmlTest, CommandsOnATableMadeEarlierInTheSameText) {
  TNmbStatement st(Catalog(), Services());
  ASSERT_EQ(st.SetText("create table T(a integer, b char(5)); insert into T values (1, 'x');"
                       "insert into T (a) select a + 1 from T; select count(*) as n, max(a) as m from T"),
            0);
  ASSERT_EQ(st.Prepare(0), 0) << Error().Msg;
  EXPECT_EQ(st.Execute(), 2) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"1|x", "2|-"}));
  auto* q = dynamic_cast<TNmbQuery*>(&st.Commands().Item(3));
  ASSERT_TRUE(q && q->ResultRelIdx() > 0);
  EXPECT_EQ(Rows(*Catalog().GetBaseTable(q->ResultRelIdx())), Rows_t{"2|2"});

  // Prepared, `st` holds T, which another statement may not restructure.
  st.Unprepare();
  EXPECT_GE(Run("alter table T add c integer; update T set c = a * 10; insert into T (a, c) values (3, 30)"), 0)
      << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"1|x|10", "2|-|20", "3|-|30"}));

  // Executed again, a command set up late runs with the setup it has.
  ASSERT_EQ(st.SetText("update index T.*; select max(c) as m from T where c < :lim"), 0);
  ASSERT_EQ(st.AddParam("lim", nmbLongInt, 0), 0);
  ASSERT_EQ(st.Prepare(0), 0) << Error().Msg;
  for (auto [lim, expected] : {std::pair{"25", "20"}, {"99", "30"}}) {
    ASSERT_EQ(st.SetParamValue("lim", lim, 2), 0);
    EXPECT_GE(st.Execute(), 0) << Error().Msg;
    q = dynamic_cast<TNmbQuery*>(&st.Commands().Item(1));
    ASSERT_TRUE(q && q->ResultRelIdx() > 0);
    EXPECT_EQ(Rows(*Catalog().GetBaseTable(q->ResultRelIdx())), Rows_t{expected});
  }

  // A command that cannot be set up stops the text where it stands.
  EXPECT_EQ(Run("create table U(a integer); insert into U (nope) values (1); insert into T (a) values (4)"), -60);
  EXPECT_EQ(Error().Code, 50) << Error().Msg;
  EXPECT_EQ(Rows("U"), Rows_t{});
  EXPECT_EQ(Rows("T").size(), 3u);
  st.Unprepare();
  EXPECT_EQ(Run("drop table T; select a from T"), -60);
  EXPECT_EQ(Error().Code, 88) << Error().Msg;
}

TEST_F(DmlTest, UpdateOfARecordBeingEditedFails) {
  MustRun("create table T(a integer)");
  MustRun("insert into T values (1); insert into T values (2)");
  int16_t idx = Catalog().TryOpenTable("T", "", kNmbRightsWrite, true, true);
  ASSERT_GT(idx, 0);
  TNmbAccessor editor(*Catalog().GetBaseTable(idx), "Editor", &Catalog());
  ASSERT_GT(editor.GotoRecord(2), 0);
  ASSERT_EQ(editor.Edit(), 0);
  TNmbStatement st(Catalog(), Services());
  ASSERT_EQ(st.SetText("update T set a = a + 10 where a = 2"), 0);
  ASSERT_EQ(st.Prepare(0), 0);
  EXPECT_EQ(st.Execute(), -60);
  EXPECT_EQ(st.LastCommandResult(), -31);
  EXPECT_EQ(Error().Code, 105) << Error().Msg;
  editor.Cancel();
  EXPECT_EQ(Rows("T"), (Rows_t{"1", "2"}));
  EXPECT_EQ(st.Execute(), 1) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"1", "12"}));
}

TEST_F(DmlTest, DeleteWithConditionGoesFromTheHighestRecordDown) {
  MustRun("create table H(v integer, w char(3))");
  for (int v = 1; v <= 7; ++v)
    MustRun("insert into H values (" + std::to_string(v) + ", 'r" + std::to_string(v) + "')");
  // Records 3 to 7 and 1: deleting upwards would let the last record move
  // into a freed number ahead of the walk.
  EXPECT_EQ(Run("delete from H where v >= 3 or v = 1"), 6) << Error().Msg;
  EXPECT_EQ(Rows("H"), (Rows_t{"2|r2"}));
  EXPECT_EQ(Run("delete from H where v = 5"), 0);
  EXPECT_EQ(Rows("H").size(), 1u);
  // The same through an index.
  MustRun("create index byv on H (v)");
  for (int v = 10; v <= 15; ++v) MustRun("insert into H values (" + std::to_string(v) + ", 'x')");
  EXPECT_EQ(Run("delete from H where v between 11 and 13"), 3) << Error().Msg;
  EXPECT_EQ(Rows("H"), (Rows_t{"2|r2", "10|x", "15|x", "14|x"}));
}

TEST_F(DmlTest, DeleteWithoutConditionEmptiesTheTable) {
  MustRun("create table T(recid autoinc, a integer, primary key (recid))");
  MustRun("insert into T (a) values (1); insert into T (a) values (2); insert into T (a) values (3)");
  EXPECT_EQ(Run("delete from T"), 3);
  EXPECT_TRUE(Rows("T").empty());
  // Emptied as a whole: the numbering starts again.
  MustRun("insert into T (a) values (4)");
  EXPECT_EQ(Rows("T"), (Rows_t{"1|4"}));
  EXPECT_EQ(Run("delete from T"), 1);
  EXPECT_EQ(Run("delete from T"), 0);
}

TEST_F(DmlTest, DeleteWithoutConditionInATransactionGoesRowByRow) {
  MustRun("create table T(recid autoinc, a integer, primary key (recid))");
  MustRun("insert into T (a) values (1); insert into T (a) values (2)");
  ASSERT_EQ(NmbSessBeginTransaction(hdl), 0) << Error().Msg;
  EXPECT_EQ(Run("delete from T"), 2) << Error().Msg;
  EXPECT_TRUE(Rows("T").empty());
  ASSERT_EQ(NmbSessCancelTransaction(hdl), 0) << Error().Msg;
  // The deletions were undone, so they went through the transaction.
  EXPECT_EQ(Rows("T"), (Rows_t{"1|1", "2|2"}));
}

TEST_F(DmlTest, DeleteWithoutConditionKeepsParentsOfChildRows) {
  MustRun(
      "create table P(id integer not null, primary key (id));"
      "create table C(pid integer, foreign key (pid) references P (id))");
  MustRun("insert into P values (1); insert into P values (2); insert into P values (3)");
  MustRun("insert into C values (2)");
  // Row by row, the foreign key refuses the parent that has a child.
  EXPECT_EQ(Run("delete from P"), 2) << Error().Msg;
  EXPECT_EQ(Rows("P"), (Rows_t{"2"}));
  // Nothing to delete but a refused row: the statement fails.
  EXPECT_EQ(Run("delete from P"), -60);
  EXPECT_EQ(Rows("P"), (Rows_t{"2"}));
  // The child table's own foreign key does not stop emptying it.
  EXPECT_EQ(Run("delete from C"), 1) << Error().Msg;
  EXPECT_EQ(Run("delete from P"), 1) << Error().Msg;
}

TEST_F(DmlTest, PreparedOnceRunWithChangingParameters) {
  MustRun("create table T(a integer, b char(10), d date)");
  TNmbStatement ins(Catalog(), Services());
  ASSERT_EQ(ins.SetText("insert into T (a, b, d) values (:a, :b, :d)"), 0);
  ASSERT_EQ(ins.AddParam("a", nmbLongInt, 0), 0);
  ASSERT_EQ(ins.AddParam("b", nmbString, 10), 0);
  ASSERT_EQ(ins.AddParam("d", nmbDate, 0), 0);
  ASSERT_EQ(ins.Prepare(0), 0) << Error().Msg;
  const char* values[][3] = {{"1", "one", "01.01.2005"}, {"2", "two", "02.01.2005"}, {"3", "three", nullptr}};
  for (auto& v : values) {
    ASSERT_EQ(ins.SetParamValue("a", v[0], 1), 0);
    ASSERT_EQ(ins.SetParamValue("b", v[1], static_cast<int32_t>(strlen(v[1]))), 0);
    ASSERT_EQ(ins.SetParamValue("d", v[2] ? v[2] : "", v[2] ? 10 : -1), 0);
    EXPECT_EQ(ins.Execute(), 1) << Error().Msg;
  }
  TNmbStatement upd(Catalog(), Services());
  ASSERT_EQ(upd.SetText("update T set b = :b where a = :a"), 0);
  ASSERT_EQ(upd.AddParam("a", nmbLongInt, 0), 0);
  ASSERT_EQ(upd.AddParam("b", nmbString, 10), 0);
  ASSERT_EQ(upd.Prepare(0), 0) << Error().Msg;
  ASSERT_EQ(upd.SetParamValue("a", "2", 1), 0);
  ASSERT_EQ(upd.SetParamValue("b", "zwei", 4), 0);
  EXPECT_EQ(upd.Execute(), 1) << Error().Msg;
  ASSERT_EQ(upd.SetParamValue("a", "3", 1), 0);
  ASSERT_EQ(upd.SetParamValue("b", "", -1), 0);
  EXPECT_EQ(upd.Execute(), 1) << Error().Msg;
  TNmbStatement del(Catalog(), Services());
  ASSERT_EQ(del.SetText("delete from T where a = :a"), 0);
  ASSERT_EQ(del.AddParam("a", nmbLongInt, 0), 0);
  ASSERT_EQ(del.Prepare(0), 0) << Error().Msg;
  ASSERT_EQ(del.SetParamValue("a", "1", 1), 0);
  EXPECT_EQ(del.Execute(), 1) << Error().Msg;
  EXPECT_EQ(del.Execute(), 0) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"3|-|-", "2|zwei|02.01.2005"}));
}

// INSERT takes a query's rows in their own types (NULL stays NULL); UPDATE
// takes a subquery's first value, NULL when it has no row; a WHERE condition
// compares with a subquery's rows.
TEST_F(DmlTest, QuerySourcesCopyAndCompareThroughQueries) {
  MustRun("create table T(a integer, s char(10))");
  MustRun("create table U(a integer, s char(10))");
  MustRun("insert into U values (1, 'x')");
  MustRun("insert into U values (2, NULL)");
  MustRun("insert into U values (3, 'z')");
  EXPECT_EQ(Run("insert into T select a, s from U where a > 1"), 2) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"2|-", "3|z"}));
  EXPECT_EQ(Run("update T set a = (select max(a) from U)"), 2) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"3|-", "3|z"}));
  EXPECT_EQ(Run("update T set a = (select a from U where a > 100) where s = 'z'"), 1) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"3|-", "-|z"}));
  EXPECT_EQ(Run("delete from T where s in (select s from U)"), 1) << Error().Msg;
  EXPECT_EQ(Rows("T"), (Rows_t{"3|-"}));
}

// Values a column cannot take are refused with a message that shows them as
// written, and nothing is stored: a number for a boolean is 0 or 1 only, an
// integer beyond BIGINT is shown as the integer.
TEST_F(DmlTest, ValuesOutsideTheColumnTypeAreRefusedAsWritten) {
  MustRun("create table B(x boolean, y bigint, n integer)");
  struct Case {
    const char* sql;
    const char* shown;  // the value as the message must show it
  };
  const Case cases[] = {
      {"insert into B (x) values (2)", "Value 2 of type"},
      {"insert into B (x) values (-5)", "Value -5 of type"},
      {"insert into B (x) values (256)", "Value 256 of type"},
      {"insert into B (x, n) values (1 + 1, 0)", "Value 2 of type"},
      {"insert into B (y) values (9223372036854775808)", "Value 9223372036854775808 of type BigInt"},
      {"insert into B (y) values (-9223372036854775809)", "Value -9223372036854775809 of type BigInt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Services().LastError.ClearLastError();
    EXPECT_LT(Run(c.sql), 0);
    EXPECT_EQ(Error().Code, 81) << Error().Msg;
    EXPECT_NE(Error().Msg.find(c.shown), std::string::npos) << Error().Msg;
  }
  EXPECT_EQ(Rows("B"), Rows_t{});
  // 0, 1 and the boolean literals are booleans; the integer limits fit.
  MustRun("insert into B (x, n) values (0, 2)");
  MustRun("insert into B (x) values (1)");
  MustRun("insert into B (x, y) values (true, 9223372036854775807)");
  MustRun("insert into B (x, y) values (false, -9223372036854775808)");
  EXPECT_EQ(Rows("B"), (Rows_t{"False|-|2", "True|-|-", "True|9223372036854775807|-", "False|-9223372036854775808|-"}));
  // A column's value is checked as the row is written.
  Services().LastError.ClearLastError();
  EXPECT_LT(Run("update B set x = n"), 0);
  EXPECT_EQ(Error().Code, 81) << Error().Msg;
  EXPECT_EQ(Rows("B").front(), "False|-|2");
}

// A text literal longer than any text column cannot be a result column: it
// is refused under the statement's name for the column, not the name of a
// file of the engine's own.
TEST_F(DmlTest, AHugeLiteralIsRefusedUnderItsColumnName) {
  MustRun("create table T(a integer)");
  MustRun("insert into T values (1)");
  const std::string big(10 << 20, 'x');
  for (auto [sql, column] : {std::pair<std::string, std::string>{"select '" + big + "' as big from T", "big"},
                             {"select a, '" + big + "' from T", "EXPR"}}) {
    Services().LastError.ClearLastError();
    EXPECT_LT(Run(sql), 0);
    const std::string msg = Error().Msg;
    EXPECT_NE(msg.find("column " + column + ":"), std::string::npos) << msg.substr(0, 300);
    EXPECT_EQ(msg.find(".nmbt"), std::string::npos) << msg.substr(0, 300);
    EXPECT_EQ(msg.find("SimpleResultSet"), std::string::npos) << msg.substr(0, 300);
  }
  // A literal that fits a text column is a result as usual.
  EXPECT_GE(Run("select '" + std::string(30000, 'y') + "' as fits from T"), 0) << Error().Msg;
}
