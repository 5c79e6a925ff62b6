// Statements: text to commands, parameters, prepare and execute under table
// locks, and the operations by statement handle.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "NmbCatalog.h"
#include "NmbCursorApi.h"
#include "NmbLocSess.h"
#include "NmbQuery.h"
#include "NmbSessionApi.h"
#include "NmbSqlExecute.h"
#include "NmbSqlParser.h"
#include "NmbSqlTreeWalk.h"
#include "NmbStatement.h"
#include "NmbStatementApi.h"
#include "NmbTypeString.h"
#include "TempDir.h"
#include "TestDatabase.h"

using namespace nmb;

namespace {

class Db : public nmbtest::TTestDatabase {
 public:
  using TTestDatabase::TTestDatabase;
  TNmbLastErrorInfo Error() { return LastError(); }
  TNmbBaseTable* Table(const std::string& name) { return FindTable(name); }
};

class StatementTest : public ::testing::Test {
 protected:
  void TearDown() override { NmbStmtShutdown(); }
  nmbtest::TempDir dir;
};

// A command that stands for a query or write command: it reports the tables
// it reads and writes, and records what it sees when it runs.
class TProbeCommand : public TNmbDmlCommand {
 public:
  TProbeCommand(TNmbCatalog& c, TNmbServices& s, const std::string& sql, int32_t result)
      : TNmbDmlCommand(c, s, Parse(c, sql)), Result(result) {}

  int16_t ReadIdx = 0, WriteIdx = 0;
  int32_t Result;
  int Runs = 0, Unprepares = 0;
  bool ThrowAtInit = false;
  std::function<void(TProbeCommand&)> OnExecute;

  int32_t InitExecution() override {
    if (ThrowAtInit) throw std::runtime_error("probe failure");
    return TNmbDmlCommand::InitExecution();
  }
  int32_t Execute() override {
    ++Runs;
    if (OnExecute) OnExecute(*this);
    return Result;
  }
  void Unprepare() override {
    ++Unprepares;
    TNmbDmlCommand::Unprepare();
  }
  void GetTouchedTables(TNmbTouchedTables& t) const override {
    TNmbTouchedTables::Add(t.Read, ReadIdx);
    TNmbTouchedTables::Add(t.Written, WriteIdx);
  }

 private:
  static std::unique_ptr<TNmbSqlCommand> Parse(TNmbCatalog& c, const std::string& sql) {
    TSqlParser p;
    p.SetStatementText(sql);
    return p.ParseFirstStatement(&c);
  }
};

}  // namespace

TEST_F(StatementTest, SyntaxErrorKeepsRowAndColumn) {
  Db db(dir / "db");
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_GT(st, 0);
  EXPECT_EQ(NmbStmtSetSqlText(st, "create table A(a integer);\n  create tabel B(b integer)"), -59);
  int32_t row = -1, col = -1;
  EXPECT_EQ(NmbStmtGetErrorPos(st, row, col), 0);
  EXPECT_EQ(row, 2);
  EXPECT_EQ(col, 10);
  EXPECT_EQ(db.Error().Code, 56) << db.Error().Msg;
  // Nothing of the text is kept: preparing and running do nothing.
  EXPECT_EQ(NmbStmtPrepare(st, 0), 0);
  EXPECT_EQ(NmbStmtExecute(st), 0);
  EXPECT_EQ(db.Table("A"), nullptr);
  // A correct text clears the position.
  EXPECT_EQ(NmbStmtSetSqlText(st, "create table A(a integer)"), 0);
  NmbStmtGetErrorPos(st, row, col);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);
}

TEST_F(StatementTest, DdlTextOfSeveralStatementsRunsInOrder) {
  Db db(dir / "db");
  int32_t st = NmbStmtCreate(db.Hdl());
  // The index and the new column need the table the first statement makes:
  // setup finds nothing yet, execution does.
  ASSERT_EQ(NmbStmtSetSqlText(st,
                              "create table T(recid autoinc, Name char(20) not null, primary key (recid));\n"
                              "create index byname on T (Name);\n"
                              "alter table T add Nation char(3)"),
            0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error().Msg;
  ASSERT_EQ(NmbStmtExecute(st), 0) << db.Error().Msg;
  TNmbBaseTable* t = db.Table("T");
  ASSERT_NE(t, nullptr);
  EXPECT_GE(t->FindIndex("byname"), 0);
  EXPECT_EQ(t->Schema().Columns.Find("Nation"), 2);

  // Prepared statements run again; this time the table exists, so the first
  // command fails with the catalog's reason and the rest does not run.
  EXPECT_EQ(NmbStmtExecute(st), -60);
  EXPECT_NE(db.Error().Msg.find("\"T\""), std::string::npos) << db.Error().Msg;

  // Commands that fail keep their reason: an unknown column in ALTER.
  ASSERT_EQ(NmbStmtSetSqlText(st, "alter table T drop Missing; drop table T"), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0);
  EXPECT_EQ(NmbStmtExecute(st), -60);
  EXPECT_EQ(db.Error().Code, 14);
  EXPECT_NE(db.Table("T"), nullptr);

  ASSERT_EQ(NmbStmtSetSqlText(st, "drop index T.byname; drop table T"), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 1), 0);
  EXPECT_EQ(NmbStmtExecute(st), 0) << db.Error().Msg;
  EXPECT_EQ(db.Table("T"), nullptr);
}

TEST_F(StatementTest, ExecuteNeedsPrepare) {
  Db db(dir / "db");
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(NmbStmtSetSqlText(st, "create table T(a integer)"), 0);
  EXPECT_EQ(NmbStmtExecute(st), -46);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0);
  ASSERT_EQ(NmbStmtUnprepare(st), 0);
  EXPECT_EQ(NmbStmtExecute(st), -46);
  // A new text drops the prepared state too.
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0);
  ASSERT_EQ(NmbStmtSetSqlText(st, "create table U(a integer)"), 0);
  EXPECT_EQ(NmbStmtExecute(st), -46);
  EXPECT_EQ(db.Table("T"), nullptr);
}

// A statement whose preparation fails runs none of its commands, not even the
// ones before the failing one.
TEST_F(StatementTest, APrepareFailureRunsNothing) {
  Db db(dir / "db");
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(NmbStmtSetSqlText(st, "create table Y(a integer)"), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0);
  ASSERT_EQ(NmbStmtExecute(st), 0);
  ASSERT_EQ(NmbStmtSetSqlText(st, "create table X(a integer); select a from Y union select a, a from Y"), 0);
  EXPECT_EQ(NmbStmtPrepare(st, 0), -64);
  EXPECT_EQ(db.Error().Code, 57);
  EXPECT_EQ(NmbStmtExecute(st), -46);
  EXPECT_EQ(db.Table("X"), nullptr);
  EXPECT_EQ(NmbStmtResultCursor(st), 0);
}

TEST_F(StatementTest, ParameterDeclarationsAndValues) {
  Db db(dir / "db");
  TNmbStatement st(db.Catalog(), db.Services());
  struct Case {
    const char* name;
    int16_t code;
    int32_t spec;
    const char* value;
    int32_t length;
    int16_t result;
    int errorCode;      // recorded engine code when the result is negative
    int typeCode;       // column type of the parameter afterwards (-1: none)
    int32_t maxLength;  // for string types; 0: unlimited
    const char* text;   // the value afterwards as text ("NULL" for null)
  };
  const Case cases[] = {
      {"s0", nmbString, 0, "abc", 3, 0, 0, nmbString, 255, "abc"},
      {"s40000", nmbString, 40000, "x", 1, 0, 0, nmbMemo, 0, "x"},
      {"s5", nmbString, 5, "abcde", 5, 0, 0, nmbString, 5, "abcde"},
      {"s5long", nmbString, 5, "abcdef", 6, -100, 43, nmbString, 5, "NULL"},
      {"memo", nmbMemo, 0, "long text", 9, 0, 0, nmbString, 0, "long text"},
      {"w0", nmbWideString, 0, "\xc3\xa9t\xc3\xa9", 5, 0, 0, nmbWideString, 255, "\xc3\xa9t\xc3\xa9"},
      {"w20000", nmbWideString, 20000, "x", 1, 0, 0, nmbWideMemo, 0, "x"},
      {"int", nmbLongInt, 0, "42", 2, 0, 0, nmbLongInt, 0, "42"},
      {"intbad", nmbLongInt, 0, "4x2", 3, -43, 44, nmbLongInt, 0, "NULL"},
      {"date", nmbDate, 0, "31.12.2005", 10, 0, 0, nmbDate, 0, "31.12.2005"},
      {"nulled", nmbLongInt, 0, "", -1, 0, 0, nmbLongInt, 0, "NULL"},
      {"untypednull", 0, 0, "", -1, 0, 0, nmbNullType, 0, "NULL"},
      {"untyped", 157, 0, "17", 2, 0, 0, nmbInt64, 0, "17"},
      {"unk_int", -99, 0, "12", 2, 0, 0, nmbInt64, 0, "12"},
      {"unk_float", -99, 0, "1.5", 3, 0, 0, nmbFloat, 0, "1.5"},
      {"unk_date", -99, 0, "31.12.2005", 10, 0, 0, nmbDate, 0, "31.12.2005"},
      {"unk_time", -99, 0, "12:30", 5, 0, 0, nmbTime, 0, "12:30:00.000"},
      {"unk_text", -99, 0, "hello", 5, 0, 0, nmbWideString, 0, "hello"},
      {"blob", nmbBlob, 0, "a\0b", 3, 0, 0, nmbBlob, 0, nullptr},
      {"blobempty", 22, 0, "abc", 0, 0, 0, nmbBlob, 0, "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(st.AddParam(c.name, c.code, c.spec), 0);
    db.Services().LastError.ClearLastError();
    std::string_view value(c.value, c.length > 0 ? size_t(c.length) : std::char_traits<char>::length(c.value));
    EXPECT_EQ(st.SetParamValue(c.name, value, c.length), c.result) << db.Error().Msg;
    if (c.result < 0) {
      EXPECT_EQ(db.Error().Code, c.errorCode) << db.Error().Msg;
    }
    TNmbSqlVariable* v = st.Parameters().Find(c.name);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->DataType(), nullptr);
    EXPECT_EQ(v->DataType()->ColumnType(), c.typeCode);
    if (auto* s = dynamic_cast<const TNmbStringType*>(v->DataType())) {
      EXPECT_EQ(s->IsUnlimited() ? 0 : s->MaxLength(), c.maxLength);
    }
    if (!c.text) {
      EXPECT_EQ(v->DataType()->GetBytes(v->Value()), (std::vector<uint8_t>{'a', 0, 'b'}));
      continue;
    }
    const bool isNull = v->DataType()->IsNull(v->Value());
    EXPECT_EQ(isNull ? std::string("NULL") : v->DataType()->ConvertToString(v->Value()), c.text);
  }

  // A conversion failure names the text and the type.
  ASSERT_EQ(st.SetParamValue("intbad", "4x2", 3), -43);
  EXPECT_EQ(db.Error().Msg.rfind("Type mismatch: \"4x2\"->", 0), 0u) << db.Error().Msg;
  // Unknown names are refused with code 50.
  EXPECT_EQ(st.SetParamValue("nothere", "1", 1), -43);
  EXPECT_EQ(db.Error().Code, 50);
  // The declared length binds, not the current value's: a longer value later is whole.
  ASSERT_EQ(st.SetParamValue("s5", "ab", 2), 0);
  ASSERT_EQ(st.SetParamValue("s5", "abcd", 4), 0);
  EXPECT_EQ(st.Parameters().Find("s5")->DataType()->ConvertToString(st.Parameters().Find("s5")->Value()), "abcd");
  // A second declaration keeps the first; clearing keeps the declarations.
  ASSERT_EQ(st.AddParam("int", nmbString, 10), 0);
  EXPECT_EQ(st.Parameters().Find("int")->DataType()->ColumnType(), nmbLongInt);
  ASSERT_EQ(st.ClearParams(), 0);
  for (int i = 0; i < st.Parameters().Count(); ++i) {
    TNmbSqlVariable& v = st.Parameters().Item(i);
    EXPECT_TRUE(v.DataType()->IsNull(v.Value())) << v.Name();
  }
  EXPECT_EQ(st.Parameters().Find("int")->DataType()->ColumnType(), nmbLongInt);
}

TEST_F(StatementTest, ParametersReachTheCommandsAtEachExecution) {
  Db db(dir / "db");
  TNmbStatement st(db.Catalog(), db.Services());
  auto probe = std::make_unique<TProbeCommand>(db.Catalog(), db.Services(), "select * from T where a = :p", 0);
  TProbeCommand& cmd = *probe;
  st.Commands().Add(std::move(probe));
  ASSERT_EQ(st.AddParam("p", nmbLongInt, 0), 0);
  ASSERT_EQ(st.Prepare(0), 0);
  ASSERT_NE(cmd.Parameters().Find("P"), nullptr);
  EXPECT_EQ(cmd.Parameters().Find("P")->DataType()->ColumnType(), nmbLongInt);
  std::vector<std::string> seen;
  cmd.OnExecute = [&](TProbeCommand& c) {
    const TNmbSqlVariable& v = *c.Parameters().Find("p");
    seen.push_back(v.DataType()->IsNull(v.Value()) ? "NULL" : v.DataType()->ConvertToString(v.Value()));
  };
  ASSERT_EQ(st.SetParamValue("p", "5", 1), 0);
  ASSERT_EQ(st.Execute(), 0);
  ASSERT_EQ(st.SetParamValue("p", "6", 1), 0);
  ASSERT_EQ(st.Execute(), 0);
  ASSERT_EQ(st.ClearParams(), 0);
  ASSERT_EQ(st.Execute(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"5", "6", "NULL"}));
}

TEST_F(StatementTest, PrepareUnpreparesOnAnyFailure) {
  Db db(dir / "db");
  TNmbStatement st(db.Catalog(), db.Services());
  auto a = std::make_unique<TProbeCommand>(db.Catalog(), db.Services(), "select * from T", 0);
  auto b = std::make_unique<TProbeCommand>(db.Catalog(), db.Services(), "select * from T", 0);
  TProbeCommand& first = *a;
  TProbeCommand& second = *b;
  second.ThrowAtInit = true;
  st.Commands().Add(std::move(a));
  st.Commands().Add(std::move(b));
  EXPECT_THROW(st.Prepare(0), std::runtime_error);
  EXPECT_FALSE(st.Prepared());
  EXPECT_EQ(first.Context(), nullptr);
  EXPECT_GE(first.Unprepares, 1);
  EXPECT_EQ(st.Execute(), -46);
  second.ThrowAtInit = false;
  ASSERT_EQ(st.Prepare(0), 0);
  EXPECT_NE(first.Context(), nullptr);
}

TEST_F(StatementTest, ExecutionLocksItsTablesAndSumsResults) {
  Db db(dir / "db");
  ASSERT_EQ(NmbStmtCreate(db.Hdl()), 1);
  {
    TNmbStatement ddl(db.Catalog(), db.Services());
    ASSERT_EQ(ddl.SetText("create table W(a integer); create table R(a integer)"), 0);
    ASSERT_EQ(ddl.Prepare(0), 0);
    ASSERT_EQ(ddl.Execute(), 0) << db.Error().Msg;
  }
  TNmbBaseTable* w = db.Table("W");
  TNmbBaseTable* r = db.Table("R");
  ASSERT_TRUE(w && r);

  TNmbStatement st(db.Catalog(), db.Services());
  auto writer = std::make_unique<TProbeCommand>(db.Catalog(), db.Services(), "select * from W", 2);
  auto reader = std::make_unique<TProbeCommand>(db.Catalog(), db.Services(), "select * from R", 3);
  writer->WriteIdx = w->RelIdx();
  reader->ReadIdx = r->RelIdx();
  TProbeCommand& wc = *writer;
  int writeLocks = -1, readLocks = -1;
  wc.OnExecute = [&](TProbeCommand&) {
    writeLocks = w->CountWriteLocks();
    readLocks = r->CountReadLocks();
  };
  st.Commands().Add(std::move(writer));
  st.Commands().Add(std::move(reader));
  ASSERT_EQ(st.Prepare(0), 0);
  EXPECT_EQ(st.Execute(), 5);
  EXPECT_EQ(writeLocks, 1);
  EXPECT_EQ(readLocks, 1);
  EXPECT_EQ(w->CountWriteLocks(), 0);
  EXPECT_EQ(r->CountReadLocks(), 0);

  // Another session writes R: the read lock cannot be had, the write lock
  // already taken on W is given back and nothing runs.
  Db other(dir / "db", false);
  TNmbBaseTable* r2 = other.Table("R");
  ASSERT_NE(r2, nullptr);
  ASSERT_EQ(r2->BeginWrite(true), 0);
  const int runs = wc.Runs;
  EXPECT_EQ(st.Execute(), -47);
  EXPECT_EQ(wc.Runs, runs);
  EXPECT_EQ(w->CountWriteLocks(), 0);
  TNmbBaseTable* w2 = other.Table("W");
  ASSERT_NE(w2, nullptr);
  // The physical lock goes with the session's unlock thread once idle.
  int16_t got = -1;
  for (int i = 0; i < 200 && got < 0; ++i) {
    got = w2->BeginWrite(false);
    if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got, 0) << other.Error().Msg;
  w2->EndWrite();
  r2->EndWrite();
  EXPECT_EQ(st.Execute(), 5);

  // A failing command stops the list: -60, its own result kept.
  wc.Result = -25;
  EXPECT_EQ(st.Execute(), -60);
  EXPECT_EQ(st.LastCommandResult(), -25);
  EXPECT_EQ(w->CountWriteLocks(), 0);
}

TEST_F(StatementTest, HandlesNamingNoStatement) {
  Db db(dir / "db");
  EXPECT_EQ(NmbStmtCreate(99), -105);
  EXPECT_EQ(NmbStmtCreate(0), -105);
  int32_t a = NmbStmtCreate(db.Hdl());
  int32_t b = NmbStmtCreate(db.Hdl());
  int32_t c = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(std::vector<int32_t>({a, b, c}), std::vector<int32_t>({1, 2, 3}));
  ASSERT_EQ(NmbStmtDelete(b), 0);
  // The lowest empty slot is reused.
  EXPECT_EQ(NmbStmtCreate(db.Hdl()), 2);
  ASSERT_EQ(NmbStmtDelete(c), 0);

  int32_t row, col;
  const std::vector<std::pair<const char*, std::function<int32_t(int32_t)>>> ops = {
      {"delete", [](int32_t h) { return NmbStmtDelete(h); }},
      {"text", [](int32_t h) { return NmbStmtSetSqlText(h, "create table T(a integer)"); }},
      {"add param", [](int32_t h) { return NmbStmtAddParam(h, "p", nmbLongInt, 0); }},
      {"clear params", [](int32_t h) { return NmbStmtClearParams(h); }},
      {"param value", [](int32_t h) { return NmbStmtSetParamValue(h, "p", "1", 1); }},
      {"prepare", [](int32_t h) { return NmbStmtPrepare(h, 0); }},
      {"execute", [](int32_t h) { return NmbStmtExecute(h); }},
      {"error pos", [&](int32_t h) { return NmbStmtGetErrorPos(h, row, col); }},
      {"result cursor", [](int32_t h) { return NmbStmtResultCursor(h); }},
      {"unprepare", [](int32_t h) { return NmbStmtUnprepare(h); }},
  };
  for (int32_t bad : {0, -1, c, 1000}) {
    for (const auto& [name, op] : ops) EXPECT_EQ(op(bad), -104) << name << " on handle " << bad;
  }

  // Deleting a session frees its statements; so does closing its database.
  {
    Db second(dir / "db2");
    int32_t s = NmbStmtCreate(second.Hdl());
    ASSERT_GT(s, 0);
    NmbSessCloseDb(second.Hdl());
    for (const auto& [name, op] : ops) EXPECT_EQ(op(s), -104) << name;
  }
  Db third(dir / "db3");
  int32_t s = NmbStmtCreate(third.Hdl());
  ASSERT_GT(s, 0);
  int before = NmbStmtCount();
  NmbSessDelete(third.Hdl());
  EXPECT_EQ(NmbStmtCount(), before - 1);
  EXPECT_EQ(NmbStmtPrepare(s, 0), -104);
  third.ForgetSession();
}

namespace {

// T(id, name) with rows 1 'a' and 2 'b', U(id, v) with rows 1 'x' and 2 'y'.
void MakeTandU(Db& db) {
  ASSERT_EQ(NmbSqlExecuteText(db.Catalog(), db.Services(),
                              "create table T(id integer, name char(10), primary key (id));\n"
                              "create table U(id integer, v char(10));\n"
                              "insert into T values (1, 'a'); insert into T values (2, 'b');\n"
                              "insert into U values (1, 'x'); insert into U values (2, 'y')"),
            4)
      << db.Error().Msg;
}

// The texts of field `field` of the rows of statement `st`'s result cursor,
// each followed by a blank; the cursor is deleted again.
std::string ResultTexts(int32_t st, int field) {
  int32_t cur = NmbStmtResultCursor(st);
  if (cur <= 0) return "no cursor " + std::to_string(cur);
  std::string got;
  std::vector<uint8_t> buf(static_cast<size_t>(NmbCursorGetRecordSize(cur)));
  for (int32_t r = NmbCursorFirst(cur); r >= 0 && NmbCursorRecordNo(cur) > 0; r = NmbCursorNext(cur)) {
    std::string text;
    if (NmbCursorGetRecord(cur, buf.data()) < 0 || NmbCursorGetRecordField(cur, buf.data(), field, text) < 0)
      text = "?";
    got += text + " ";
  }
  NmbCursorDelete(cur);
  return got;
}

// The names of T in id order, read by a statement of their own.
std::string NamesOfT(Db& db) {
  int32_t st = NmbStmtCreate(db.Hdl());
  std::string got = NmbStmtSetSqlText(st, "select name from T order by id") == 0 && NmbStmtPrepare(st, 0) == 0 &&
                            NmbStmtExecute(st) >= 0
                        ? ResultTexts(st, 1)
                        : "error " + db.Error().Msg;
  NmbStmtDelete(st);
  return got;
}

}  // namespace

// A prepared statement holds the tables its commands read and write: a sweep
// of the session's unneeded tables before each execution closes none of them
// (it used to close them under the prepared commands, which then read freed
// memory), and each execution works with the value of its parameter, in a
// subquery too (whose rows were once kept from the first execution on).
TEST_F(StatementTest, APreparedStatementKeepsItsTablesThroughASweep) {
  struct Case {
    const char* sql;
    int32_t kind;
    int field;          // of the result, for a query; 0: the names of T are shown
    const char* shown;  // after the execution with :p = 1, then with :p = 2
  };
  const Case cases[] = {
      {"select name from T where id = :p", 0, 1, "a |b |"},
      {"select * from T where id = :p", 2, 2, "a |b |"},  // a view of T
      {"select T.name, U.v from T join U on U.id = T.id where U.id = :p", 0, 2, "x |y |"},
      {"select name from T where id in (select id from U where id = :p)", 0, 1, "a |b |"},
      {"update T set name = (select v from U where U.id = :p) where id = :p", 0, 0, "x b |x y |"},
      {"insert into T (id, name) select id + 10, v from U where id = :p", 0, 0, "a b x |a b x y |"},
      {"delete from T where id in (select id from U where id = :p)", 0, 0, "b ||"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Db db(dir / ("db" + std::to_string(++n)));
    MakeTandU(db);
    int32_t st = NmbStmtCreate(db.Hdl());
    ASSERT_EQ(NmbStmtSetSqlText(st, c.sql), 0);
    ASSERT_EQ(NmbStmtAddParam(st, "p", nmbLongInt, 0), 0);
    ASSERT_EQ(NmbStmtPrepare(st, c.kind), 0) << db.Error().Msg;
    std::string shown;
    for (const char* p : {"1", "2"}) {
      ASSERT_EQ(NmbSessCloseUnneededTables(db.Hdl()), 0);
      ASSERT_EQ(NmbStmtSetParamValue(st, "p", p, 1), 0);
      ASSERT_GE(NmbStmtExecute(st), 0) << db.Error().Msg;
      shown += (c.field ? ResultTexts(st, c.field) : NamesOfT(db)) + "|";
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(NmbStmtDelete(st), 0);
  }
}

// A table a prepared statement holds is in use for everything else of the
// session: dropping, restructuring, renaming or removing it is refused with
// code 175 and leaves it as it was. Unprepared, the statement lets go of it.
TEST_F(StatementTest, ATableAPreparedStatementHoldsIsInUse) {
  Db db(dir / "db");
  MakeTandU(db);
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(NmbStmtSetSqlText(st, "select name from T where id = :p"), 0);
  ASSERT_EQ(NmbStmtAddParam(st, "p", nmbLongInt, 0), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error().Msg;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> attempts = {
      {"drop", [&] { return NmbSqlExecuteText(db.Catalog(), db.Services(), "drop table T"); }},
      {"alter", [&] { return NmbSqlExecuteText(db.Catalog(), db.Services(), "alter table T add c integer"); }},
      {"rename", [&] { return int32_t(NmbSessRenameTable(db.Hdl(), "T", "T2", "")); }},
      {"remove", [&] { return int32_t(NmbSessRemoveTable(db.Hdl(), "T")); }},
  };
  for (const auto& [name, attempt] : attempts) {
    SCOPED_TRACE(name);
    db.Services().LastError.ClearLastError();
    EXPECT_LT(attempt(), 0);
    EXPECT_EQ(db.Error().Code, 175) << db.Error().Msg;
  }
  ASSERT_EQ(NmbStmtSetParamValue(st, "p", "2", 1), 0);
  ASSERT_EQ(NmbStmtExecute(st), 1) << db.Error().Msg;
  EXPECT_EQ(ResultTexts(st, 1), "b ");
  TNmbBaseTable* t = db.Table("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Schema().Columns.GetCount(), 2);
  ASSERT_EQ(NmbStmtUnprepare(st), 0);
  EXPECT_EQ(NmbSqlExecuteText(db.Catalog(), db.Services(), "drop table T"), 0) << db.Error().Msg;
  EXPECT_EQ(NmbStmtDelete(st), 0);
}

// The tables a statement's own commands drop, restructure or make again are
// let go of by its other commands just before, and those commands are set up
// anew when they next run: the text runs again and again.
TEST_F(StatementTest, AStatementRestructuresTheTablesItUsesItself) {
  struct Case {
    const char* sql;
    int32_t first, second;  // the results of two executions
  };
  const Case cases[] = {
      {"select name from T where id = 1; drop table T; create table T(id integer, name char(10))", 0, 0},
      {"create table X(a integer); insert into X values (1); drop table X", 1, 1},
      {"update T set name = 'c' where id = 1; alter table T add c integer; update T set c = id; "
       "alter table T drop c",
       3, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Db db(dir / ("db" + std::to_string(++n)));
    MakeTandU(db);
    int32_t st = NmbStmtCreate(db.Hdl());
    ASSERT_EQ(NmbStmtSetSqlText(st, c.sql), 0);
    ASSERT_EQ(NmbStmtPrepare(st, 2), 0) << db.Error().Msg;
    EXPECT_EQ(NmbStmtExecute(st), c.first) << db.Error().Msg;
    EXPECT_EQ(NmbStmtExecute(st), c.second) << db.Error().Msg;
    EXPECT_EQ(NmbStmtDelete(st), 0);
  }
}

namespace {

// A query command that prepares and runs, standing for the query layer's.
class TProbeQuery : public TNmbQuery {
 public:
  TProbeQuery(TNmbCatalog& c, TNmbServices& s, bool correlated, int16_t result)
      : TNmbQuery(c, s, std::make_unique<TNmbSqlQuery>()), Correlated(correlated), Result(result) {}
  int32_t Split() override { return 0; }
  bool IsCorrelated() const override { return Correlated; }
  int16_t ResultRelIdx() const override { return Result; }
  int ResultIndexNo() const override { return 3; }
  int32_t Execute() override { return ++Runs; }

  bool Correlated;
  int16_t Result;
  int Runs = 0;

 protected:
  int32_t BeforeSetupTables() override { return 0; }
};

}  // namespace

TEST_F(StatementTest, QueryCommandsGetTheCursorKindAndGiveTheResultCursor) {
  Db db(dir / "db");
  TNmbStatement st(db.Catalog(), db.Services());
  EXPECT_EQ(st.ResultCursor(db.Hdl()), 0);
  auto outer = std::make_unique<TProbeQuery>(db.Catalog(), db.Services(), false, 7);
  auto inner = std::make_unique<TProbeQuery>(db.Catalog(), db.Services(), true, 0);
  TProbeQuery& o = *outer;
  TProbeQuery& i = *inner;
  st.Commands().Add(std::move(outer));
  st.Commands().Add(std::move(inner));
  for (auto [kind, expected] : {std::pair{1, tctKeySet}, {2, tctLiveResult}, {9, tctLiveResult}, {0, tctStatic}}) {
    ASSERT_EQ(st.Prepare(kind), 0);
    EXPECT_EQ(o.RequestedCursorType(), expected) << kind;
    EXPECT_EQ(i.RequestedCursorType(), expected) << kind;
  }
  // The correlated query is its parent's to run.
  EXPECT_EQ(st.Execute(), 1);
  EXPECT_EQ(i.Runs, 0);

  // The result cursor is made on the last query's result, and only while
  // the query has one.
  EXPECT_EQ(st.ResultCursor(db.Hdl()), 0);
  i.Result = 9;
  EXPECT_EQ(st.ResultCursor(db.Hdl()), -17);  // no relation is open at that index
  auto cursorLayer = NmbResultCursorMaker();
  std::string tag;
  int32_t rltn = 0;
  int index = 0;
  const std::vector<int32_t> unset;
  const std::vector<int32_t>* rows = &unset;
  NmbResultCursorMaker() = [&](int16_t, int32_t r, const std::string& t, int ix, const std::vector<int32_t>* v) {
    rltn = r;
    tag = t;
    index = ix;
    rows = v;
    return 42;
  };
  EXPECT_EQ(st.ResultCursor(db.Hdl()), 42);
  NmbResultCursorMaker() = cursorLayer;
  EXPECT_EQ(rltn, db.Catalog().CalcRltnHdl(9));
  EXPECT_EQ(tag, "ResultTable");
  EXPECT_EQ(index, 3);
  EXPECT_EQ(rows, nullptr);  // a result table, not a view
}

TEST(SqlTreeWalk, TablesAndParametersOfAStatement) {
  struct Case {
    const char* sql;
    std::vector<std::string> tables;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"select a.x from A join b on A.x = b.y where A.z in (select z from C where c.w = :P1) and A.k = :p1",
       {"A", "b", "C"},
       {"P1"}},
      {"insert into T (a, b) select x, :v from S group by x having count(*) > :n", {"T", "S"}, {"v", "n"}},
      {"update U set a = (select max(b) from V), c = case when d = :k then 1 else 2 end", {"U", "V"}, {"k"}},
      {"delete from D where exists (select * from E where E.d = D.id)", {"D", "E"}, {}},
      {"create index i on X (a)", {"X"}, {}},
      {"select * from t1 union select * from T1", {"t1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TSqlParser p;
    p.SetStatementText(c.sql);
    auto cmd = p.ParseFirstStatement(nullptr);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(NmbGetTableList(*cmd), c.tables);
    EXPECT_EQ(NmbGetParameterNames(*cmd), c.params);
  }
}
