// Queries run against a small database, case by case from a script file
// (data/queries.sql, whose head describes the format): each query's result
// rows, in result order, or the engine code it fails with.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "NmbCatalog.h"
#include "NmbCursorApi.h"
#include "NmbLocSess.h"
#include "NmbQuery.h"
#include "NmbRecordValues.h"
#include "NmbSessionApi.h"
#include "NmbSqlExecute.h"
#include "NmbStatement.h"
#include "NmbStatementApi.h"
#include "NmbTypeString.h"
#include "TempDir.h"
#include "TestDatabase.h"
#include "sql_test_util.h"

using namespace nmb;

namespace {

struct TBlock {
  int Line = 0;
  std::string Kind;  // "statement", "rows", "query"
  std::string Arg;   // the table of "rows"
  std::vector<std::string> Body;
  std::vector<std::string> Expect;
  bool HasExpect = false;
};

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

std::vector<TBlock> LoadScript(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<TBlock> blocks;
  std::string line;
  int no = 0;
  TBlock* cur = nullptr;
  while (std::getline(in, line)) {
    ++no;
    if (line.rfind("#", 0) == 0 && (!cur || cur->Kind != "rows")) continue;
    if (line == "----") {
      cur = nullptr;
      continue;
    }
    if (!cur) {
      if (line.empty()) continue;
      blocks.emplace_back();
      cur = &blocks.back();
      cur->Line = no;
      size_t sp = line.find(' ');
      cur->Kind = line.substr(0, sp);
      if (sp != std::string::npos) cur->Arg = line.substr(sp + 1);
      continue;
    }
    if (line == "expect") {
      cur->HasExpect = true;
      continue;
    }
    (cur->HasExpect ? cur->Expect : cur->Body).push_back(line);
  }
  return blocks;
}

class Db : public nmbtest::TTestDatabase {
 public:
  using TTestDatabase::TTestDatabase;
  std::string Error() { return LastError().Msg; }
};

// Appends the rows of a "rows" block: a header of column names, then
// tab-separated values, "NULL" for NULL.
void LoadRows(Db& db, const TBlock& b) {
  int16_t idx = db.Catalog().TryOpenTable(b.Arg, "", kNmbRightsWrite, false, true);
  ASSERT_GT(idx, 0) << b.Arg << ": " << db.Error();
  TNmbBaseTable& t = *db.Catalog().GetBaseTable(idx);
  std::vector<int> cols;
  for (const std::string& name : Split(b.Body.at(0), '\t')) {
    cols.push_back(t.Schema().Columns.Find(name));
    ASSERT_GE(cols.back(), 0) << b.Arg << "." << name;
  }
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (size_t i = 1; i < b.Body.size(); ++i) {
    std::vector<std::string> values = Split(b.Body[i], '\t');
    ASSERT_EQ(values.size(), cols.size()) << "line " << b.Line + i;
    ASSERT_GE(t.InitRecord(rec.data(), true), 0);
    TNmbPendingBlobs blobs;
    for (size_t c = 0; c < cols.size(); ++c)
      NmbSetFieldText(t, rec.data(), cols[c],
                      values[c] == "NULL" ? std::nullopt : std::optional<std::string>(values[c]), blobs);
    ASSERT_GT(t.AppendRecord(rec.data(), blobs), 0) << db.Error();
  }
}

// Runs a query and gives its result as lines: the column names, then one
// line per row ("NULL" for NULL), or "error CODE: message".
std::vector<std::string> RunQuery(Db& db, const std::string& sql) {
  TNmbStatement st(db.Catalog(), db.Services());
  auto error = [&] {
    const auto& e = db.Services().LastError.Get();
    return std::vector<std::string>{"error " + std::to_string(e.Code) + ": " + e.Msg};
  };
  if (st.SetText(sql) < 0 || st.Prepare(0) < 0 || st.Execute() < 0) return error();
  auto* q = dynamic_cast<TNmbQuery*>(&st.Commands().Item(st.Commands().Count() - 1));
  if (!q || q->ResultRelIdx() <= 0) return {"no result"};
  TNmbBaseTable& t = *db.Catalog().GetBaseTable(q->ResultRelIdx());
  std::vector<std::string> lines;
  std::string header;
  for (int c = 0; c < t.Schema().Columns.GetCount(); ++c)
    header += (c ? "\t" : "") + t.Schema().Columns.GetColumnDef(c).Name;
  lines.push_back(header);
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
    EXPECT_GE(t.ReadRecord(n, rec.data()), 0);
    std::string row;
    for (int c = 0; c < t.Schema().Columns.GetCount(); ++c)
      row += (c ? "\t" : "") + NmbGetFieldText(t, rec.data(), c).value_or("NULL");
    lines.push_back(row);
  }
  return lines;
}

// Table T(a integer, b char(5)) holding `rows` (tab-separated a and b).
void MakeTableT(Db& db, const std::vector<std::string>& rows) {
  ASSERT_EQ(NmbSqlExecuteText(db.Catalog(), db.Services(), "create table T(a integer, b char(5))"), 0);
  TBlock b;
  b.Arg = "T";
  b.Body = {"a\tb"};
  b.Body.insert(b.Body.end(), rows.begin(), rows.end());
  LoadRows(db, b);
}

// The texts of column `field` of every row of cursor `cur`, each followed
// by a blank.
std::string ColumnTexts(int32_t cur, int field) {
  std::string got;
  std::vector<uint8_t> buf(static_cast<size_t>(NmbCursorGetRecordSize(cur)));
  for (int32_t r = NmbCursorFirst(cur); r >= 0 && NmbCursorRecordNo(cur) > 0; r = NmbCursorNext(cur)) {
    EXPECT_GE(NmbCursorGetRecord(cur, buf.data()), 0);
    std::string text;
    NmbCursorGetRecordField(cur, buf.data(), field, text);
    got += text + " ";
  }
  return got;
}

// A statement of `sql` on `db`, prepared.
int32_t Prepared(Db& db, const std::string& sql) {
  int32_t st = NmbStmtCreate(db.Hdl());
  EXPECT_EQ(NmbStmtSetSqlText(st, sql), 0);
  EXPECT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error();
  return st;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(QueryScript, EveryCaseGivesItsExpectedRows) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  int cases = 0;
  for (const TBlock& b : LoadScript(std::string(NMB_SQL_TEST_DATA) + "/queries.sql")) {
    std::string sql;
    for (const std::string& l : b.Body) sql += l + "\n";
    if (b.Kind == "statement") {
      ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(), sql), 0) << "line " << b.Line << ": " << db.Error();
    } else if (b.Kind == "rows") {
      LoadRows(db, b);
    } else if (b.Kind == "query") {
      ASSERT_TRUE(b.HasExpect) << "line " << b.Line;
      std::vector<std::string> got = RunQuery(db, sql);
      // An expected error names only the code; the message follows it.
      if (b.Expect.size() == 1 && b.Expect[0].rfind("error ", 0) == 0 && got.size() == 1 &&
          got[0].rfind(b.Expect[0] + ":", 0) == 0)
        got = b.Expect;
      EXPECT_EQ(Joined(got), Joined(b.Expect)) << "query at line " << b.Line << ":\n" << sql;
      ++cases;
    } else {
      FAIL() << "line " << b.Line << ": unknown block " << b.Kind;
    }
  }
  EXPECT_GT(cases, 0);
}

// Through the statement handle: a parameterised query executed twice gives
// each time the rows of the current value, read through the result cursor.
TEST(QueryStatement, ResultCursorReadsTheRowsOfEachExecution) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  MakeTableT(db, {"1\tx", "2\ty", "3\tz", "2\tw"});
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_GT(st, 0);
  ASSERT_EQ(NmbStmtSetSqlText(st, "select b from T where a = :p order by b"), 0);
  ASSERT_EQ(NmbStmtAddParam(st, "p", nmbLongInt, 0), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error();
  for (auto [value, expected] : {std::pair{"2", "w y "}, {"3", "z "}, {"9", ""}}) {
    ASSERT_EQ(NmbStmtSetParamValue(st, "p", value, 1), 0);
    ASSERT_GE(NmbStmtExecute(st), 0) << db.Error();
    int32_t cur = NmbStmtResultCursor(st);
    ASSERT_GT(cur, 0) << db.Error();
    EXPECT_EQ(ColumnTexts(cur, 1), expected) << "p = " << value;
    NmbCursorDelete(cur);
  }
  EXPECT_EQ(NmbStmtDelete(st), 0);
}

// The same table changed by the same statements in the engine and in SQLite:
// after a third of the rows is deleted and another third updated (NULLs
// included), the same queries give the same rows.
TEST(QueryStatement, AfterDeletingAndUpdatingThirdsTheRowsAgreeWithSqlite) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "lite.db").c_str(), &lite), SQLITE_OK);
  auto both = [&](const std::string& sql) {
    TNmbStatement st(db.Catalog(), db.Services());
    ASSERT_EQ(st.SetText(sql), 0) << sql;
    ASSERT_EQ(st.Prepare(0), 0) << sql << ": " << db.Error();
    ASSERT_GE(st.Execute(), 0) << sql << ": " << db.Error();
    ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(lite);
  };
  auto liteRows = [&](const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(lite);
    while (q && sqlite3_step(q) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(q); ++c) {
        const unsigned char* v = sqlite3_column_text(q, c);
        row += (c ? "\t" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL"));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(q);
    return rows;
  };
  both(
      "create table P(id integer not null, grp integer, nation char(3), pts integer, name char(20), "
      "primary key (id))");
  both("create index bynation on P (nation, pts)");
  const char* nations[] = {"AUT", "SUI", "FRA", "ITA", "NOR"};
  for (int id = 1; id <= 300; ++id) {
    std::string pts = id % 11 == 0 ? "NULL" : std::to_string((id * 37) % 900);
    both("insert into P (id, grp, nation, pts, name) values (" + std::to_string(id) + ", " + std::to_string(id % 3) +
         ", '" + nations[(id * 7) % 5] + "', " + pts + ", 'name " + std::to_string(id) + "')");
  }
  both("delete from P where grp = 0");
  both("update P set pts = pts + 1000, nation = 'XYZ' where grp = 1 and id > 50");
  // The same rows again in a table the engine keeps in a B+ tree data file.
  both("create table Q(\"_XXX\" autoinc, id integer not null, nation char(3), pts integer)");
  both("insert into Q (id, nation, pts) select id, nation, pts from P");
  for (const char* sql :
       {"select id, nation, pts, name from P order by id",
        "select nation, count(*), sum(pts), min(pts), max(pts) from P group by nation order by nation",
        "select id, pts from P where nation = 'AUT' and pts > 300 order by pts desc, id",
        "select id from P where pts is null order by id",
        "select nation, count(*) from P where pts between 100 and 1500 group by nation "
        "having count(*) > 5 order by nation",
        "select id, nation, pts from Q where pts > 300 and nation <> 'XYZ' order by id",
        "select P.id, Q.pts from P, Q where P.id = Q.id and Q.nation = 'AUT' order by P.id"}) {
    SCOPED_TRACE(sql);
    std::vector<std::string> mine = RunQuery(db, sql);
    ASSERT_FALSE(mine.empty());
    ASSERT_EQ(mine[0].rfind("error", 0), std::string::npos) << mine[0];
    mine.erase(mine.begin());  // the column names
    std::vector<std::string> theirs = liteRows(sql);
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(mine, theirs);
  }
  sqlite3_close(lite);
}

// Columns drawn from a record id or a link: a simple query over one table
// keeps their types and stores their values (the result draws no ids of its
// own); anywhere else a record id is a nullable integer and a link a nullable
// link. Each column as "type[?] value value ...", "?" for nullable.
TEST(QueryStatement, RecordIdAndLinkColumnsKeepTheirValues) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(),
                              "create table P(id autoinc, name char(5), primary key (id));"
                              "create table C(cid autoinc, parent link(P), primary key (cid));"
                              "insert into P (name) values ('a'); insert into P (name) values ('b');"
                              "insert into P (name) values ('c'); delete from P where name = 'a';"
                              "insert into C (parent) values (3); insert into C (parent) values (2)"),
            0)
      << db.Error();
  struct Case {
    const char* sql;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"select id, name from P order by id desc", {"RecordId 3 2", "String? c b"}},
      {"select name, id, id as again from P order by name", {"String? b c", "RecordId 2 3", "LongInt 2 3"}},
      {"select * from C", {"RecordId 1 2", "Link? 3 2"}},
      {"select p.id, c.parent from P p, C c where p.id = c.parent order by 1", {"LongInt? 2 3", "Link? 2 3"}},
      {"select distinct parent from C", {"Link? 2 3"}},
      {"select id from P union select parent from C order by 1", {"LongInt? 2 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TNmbStatement st(db.Catalog(), db.Services());
    ASSERT_EQ(st.SetText(c.sql), 0);
    ASSERT_EQ(st.Prepare(0), 0) << db.Error();
    ASSERT_GE(st.Execute(), 0) << db.Error();
    auto* q = dynamic_cast<TNmbQuery*>(&st.Commands().Item(0));
    ASSERT_TRUE(q && q->ResultRelIdx() > 0);
    TNmbBaseTable& t = *db.Catalog().GetBaseTable(q->ResultRelIdx());
    std::vector<std::string> got;
    for (int col = 0; col < t.Schema().Columns.GetCount(); ++col) {
      const TNmbColumnDef& d = t.Schema().Columns.GetColumnDef(col);
      got.push_back(std::string(NmbColumnTypeName(d.GetColumnType())) + (d.GetNullable() ? "?" : ""));
    }
    std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
    for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
      ASSERT_GE(t.ReadRecord(n, rec.data()), 0);
      for (size_t col = 0; col < got.size(); ++col)
        got[col] += " " + NmbGetFieldText(t, rec.data(), static_cast<int>(col)).value_or("NULL");
    }
    EXPECT_EQ(got, c.columns);
  }
}

// The import's keyed lookup: one statement prepared once and executed 10,000
// times with a changing key finds the right row every time.
TEST(QueryStatement, AKeyedLookupPreparedOnceFindsTheRightRowTenThousandTimes) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_EQ(NmbSqlExecuteText(db.Catalog(), db.Services(),
                              "create table C(id integer not null, name char(20), primary key (id))"),
            0);
  TBlock rows;
  rows.Arg = "C";
  rows.Body = {"id\tname"};
  for (int i = 0; i < 2000; ++i) rows.Body.push_back(std::to_string(1000 + 7 * i) + "\tn" + std::to_string(i));
  LoadRows(db, rows);
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(NmbStmtSetSqlText(st, "select name from C where id = :id"), 0);
  ASSERT_EQ(NmbStmtAddParam(st, "id", nmbLongInt, 0), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error();
  std::vector<uint8_t> buf;
  int wrong = 0;
  for (int n = 0; n < 10000; ++n) {
    int i = (n * 7919) % 2100;  // every 21st key is not there
    std::string key = std::to_string(1000 + 7 * i);
    ASSERT_EQ(NmbStmtSetParamValue(st, "id", key, static_cast<int32_t>(key.size())), 0);
    ASSERT_GE(NmbStmtExecute(st), 0) << db.Error();
    int32_t cur = NmbStmtResultCursor(st);
    ASSERT_GT(cur, 0) << db.Error();
    std::string got = "(none)";
    if (NmbCursorFirst(cur) > 0 && NmbCursorRecordNo(cur) > 0) {
      buf.resize(static_cast<size_t>(NmbCursorGetRecordSize(cur)));
      ASSERT_GE(NmbCursorGetRecord(cur, buf.data()), 0);
      NmbCursorGetRecordField(cur, buf.data(), 1, got);
    }
    if (got != (i < 2000 ? "n" + std::to_string(i) : "(none)")) ++wrong;
    NmbCursorDelete(cur);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);
}

// Executing again refills the result only when no cursor reads it any more:
// a cursor kept open goes on reading the rows of its own execution.
TEST(QueryStatement, ACursorKeptOpenKeepsTheRowsOfItsExecution) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  MakeTableT(db, {"1\tx", "2\ty", "2\tw"});
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(NmbStmtSetSqlText(st, "select b from T where a = :p order by b"), 0);
  ASSERT_EQ(NmbStmtAddParam(st, "p", nmbLongInt, 0), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error();
  auto run = [&](const char* value) {
    EXPECT_EQ(NmbStmtSetParamValue(st, "p", value, 1), 0);
    EXPECT_GE(NmbStmtExecute(st), 0) << db.Error();
    return NmbStmtResultCursor(st);
  };
  int32_t first = run("2");
  ASSERT_GT(first, 0);
  int32_t second = run("1");
  ASSERT_GT(second, 0);
  EXPECT_EQ(ColumnTexts(first, 1), "w y ");
  EXPECT_EQ(ColumnTexts(second, 1), "x ");
  EXPECT_EQ(NmbCursorDelete(first), 0);
  EXPECT_EQ(NmbCursorDelete(second), 0);
  int32_t third = run("2");
  EXPECT_EQ(ColumnTexts(third, 1), "w y ");
  EXPECT_EQ(NmbCursorDelete(third), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);
}

// Joins run as planned loops give the rows plain nested loops give: tables
// taken in another order than written, a temporary index made for a join
// that no index serves (none when the session forbids it), and an index
// dropped between two executions of a prepared statement.
TEST(QueryStatement, PlannedJoinsGiveTheRowsOfPlainLoops) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  auto exec = [&](const std::string& sql) {
    ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(), sql), 0) << sql << ": " << db.Error();
  };
  // P: 50 people, Q and R: 2000 values each for a person id from 0 to 59
  // (ids 50 to 59 have no person); no index anywhere.
  exec("create table P(id integer, name char(10))");
  exec("create table Q(pid integer, v integer)");
  exec("create table R(pid integer, v integer)");
  TBlock p, q;
  p.Arg = "P";
  p.Body = {"id\tname"};
  for (int i = 0; i < 50; ++i) p.Body.push_back(std::to_string(i) + "\tn" + std::to_string(i));
  q.Body = {"pid\tv"};
  for (int i = 0; i < 2000; ++i) q.Body.push_back(std::to_string((i * 7) % 60) + "\t" + std::to_string(i));
  LoadRows(db, p);
  for (const char* name : {"Q", "R"}) {
    q.Arg = name;
    LoadRows(db, q);
  }
  // What the plain loops give: one line per pair, ordered by v.
  std::string expected;
  for (int i = 0; i < 2000; ++i)
    if ((i * 7) % 60 < 50 && i % 3 == 0) expected += "n" + std::to_string((i * 7) % 60) + "/" + std::to_string(i) + " ";
  auto rows = [&](int32_t st) {
    EXPECT_GE(NmbStmtExecute(st), 0) << db.Error();
    int32_t cur = NmbStmtResultCursor(st);
    std::string names = ColumnTexts(cur, 1), values = ColumnTexts(cur, 2), got;
    NmbCursorDelete(cur);
    std::istringstream a(names), b(values);
    for (std::string x, y; a >> x && b >> y;) got += x + "/" + y + " ";
    return got;
  };
  // The tables held with write rights: an index may be made on them.
  for (const char* table : {"P", "Q", "R"}) ASSERT_NE(db.FindTable(table), nullptr);
  // Reading a table once costs less than building an index for it.
  int32_t once = Prepared(db, "select v from Q where v = 21");
  ASSERT_GE(NmbStmtExecute(once), 0) << db.Error();
  int32_t cur = NmbStmtResultCursor(once);
  EXPECT_EQ(ColumnTexts(cur, 1), "21 ");
  EXPECT_EQ(NmbCursorDelete(cur), 0);
  EXPECT_EQ(NmbStmtDelete(once), 0);
  EXPECT_LT(db.FindTable("Q")->FindIndex("tmpJoin1"), 0);
  for (const char* table : {"Q", "R"}) {
    db.Services().AutoCreateIndexes = std::string(table) == "Q";
    int32_t st = Prepared(
        db, std::string("select name, v from ") + table + " x, P where x.pid = P.id and x.v mod 3 = 0 order by v");
    EXPECT_EQ(rows(st), expected) << table;
    EXPECT_EQ(NmbStmtDelete(st), 0);
    // With the flag, one of the two tables got an index for the join.
    TNmbBaseTable* t = db.FindTable(table);
    TNmbBaseTable* people = db.FindTable("P");
    ASSERT_TRUE(t && people);
    bool made = t->FindIndex("tmpJoin1") >= 0 || people->FindIndex("tmpJoin1") >= 0;
    if (std::string(table) == "Q") EXPECT_TRUE(made);
    if (std::string(table) == "R") EXPECT_LT(t->FindIndex("tmpJoin1"), 0);
  }
  // An index the plan reads goes away between two executions.
  db.Services().AutoCreateIndexes = true;
  exec("create index byperson on R (pid)");
  int32_t st = Prepared(db, "select name, v from P, R where R.pid = P.id and R.v mod 3 = 0 order by v");
  EXPECT_EQ(rows(st), expected);
  exec("drop index R.byperson");
  exec("create index byvalue on R (v)");
  EXPECT_EQ(rows(st), expected);
  EXPECT_EQ(NmbStmtDelete(st), 0);
}

// A loop whose conditions read only a record's leading fields reads those
// first; a record that passes is read whole before its other fields are used,
// also when an earlier outer row had read it in part and rejected it.
TEST(QueryStatement, ARecordReadInPartIsReadWholeWhenItPasses) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  db.Services().AutoCreateIndexes = false;
  for (const char* sql : {"create table S(x integer, note char(100))", "create table L(a integer, tail char(200))"})
    ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(), sql), 0) << db.Error();
  TBlock s, l;
  s.Arg = "S";
  s.Body = {"x\tnote", "1\tone", "2\ttwo"};
  l.Arg = "L";
  l.Body = {"a\ttail", "2\tsecond", "5\tfifth", "6\tsixth"};
  LoadRows(db, s);
  LoadRows(db, l);
  for (const char* sql : {"select note, tail from S, L where L.a = S.x", "select note, tail from L, S where L.a = S.x",
                          "select note, tail from S, L where L.a = S.x and L.a < 6"}) {
    int32_t st = Prepared(db, sql);
    ASSERT_GE(NmbStmtExecute(st), 0) << db.Error();
    int32_t cur = NmbStmtResultCursor(st);
    EXPECT_EQ(ColumnTexts(cur, 1) + "| " + ColumnTexts(cur, 2), "two | second ") << sql;
    EXPECT_EQ(NmbCursorDelete(cur), 0);
    EXPECT_EQ(NmbStmtDelete(st), 0);
  }
}

// An index level bound by an integer of another width: a value the column
// cannot hold finds nothing, one it can finds its rows.
TEST(QueryStatement, IntegerKeysOfAnotherWidthBoundAnIndex) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  for (const char* sql : {"create table K(k smallint, name char(10), primary key (k))", "create table V(x integer)"})
    ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(), sql), 0) << db.Error();
  TBlock k, v;
  k.Arg = "K";
  k.Body = {"k\tname", "5\tfive", "-1\tminus", "32767\ttop", "-32768\tbottom"};
  // Enough other rows that the join reads K through its index.
  for (int i = 100; i < 600; ++i) k.Body.push_back(std::to_string(i) + "\tn" + std::to_string(i));
  v.Arg = "V";
  v.Body = {"x", "5", "100000", "-1", "-98304", "32767", "-32768", "NULL"};
  LoadRows(db, k);
  LoadRows(db, v);
  int32_t st = Prepared(db, "select x, name from V, K where K.k = V.x order by x");
  ASSERT_GE(NmbStmtExecute(st), 0) << db.Error();
  int32_t cur = NmbStmtResultCursor(st);
  EXPECT_EQ(ColumnTexts(cur, 1) + "| " + ColumnTexts(cur, 2), "-32768 -1 5 32767 | bottom minus five top ");
  EXPECT_EQ(NmbCursorDelete(cur), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);
}

// A result closed with its last cursor is no longer the query's: a table
// that takes its catalog slot afterwards is neither emptied by the next
// execution nor deleted with the statement.
TEST(QueryStatement, ATableInTheSlotOfAClosedResultIsLeftAlone) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  MakeTableT(db, {"1\tx", "2\ty"});
  ASSERT_EQ(NmbSqlExecuteText(db.Catalog(), db.Services(), "create table U(c integer)"), 0);
  TBlock u;
  u.Arg = "U";
  u.Body = {"c", "7", "8"};
  LoadRows(db, u);
  db.Catalog().CloseUnneededTables(false, false);
  auto rows = [&](int32_t st) {
    EXPECT_GE(NmbStmtExecute(st), 0) << db.Error();
    int32_t cur = NmbStmtResultCursor(st);
    std::string got = ColumnTexts(cur, 1);
    EXPECT_EQ(NmbCursorDelete(cur), 0);
    return got;
  };
  int32_t q = Prepared(db, "select b from T order by b");
  EXPECT_EQ(rows(q), "x y ");  // its result is closed with the cursor
  int32_t other = Prepared(db, "select c from U order by c");
  EXPECT_EQ(rows(q), "x y ");
  EXPECT_EQ(NmbStmtDelete(q), 0);
  EXPECT_EQ(rows(other), "7 8 ");
  EXPECT_EQ(NmbStmtDelete(other), 0);
  db.Catalog().CloseUnneededTables(false, false);
  int32_t again = Prepared(db, "select c from U order by c");
  EXPECT_EQ(rows(again), "7 8 ");
  EXPECT_EQ(NmbStmtDelete(again), 0);
}

// A result cursor stays readable after its statement is unprepared and
// deleted: the cursor keeps the result alive.
TEST(QueryStatement, AResultCursorOutlivesItsStatement) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  MakeTableT(db, {"1\tx", "2\ty", "3\tz"});
  int32_t st = NmbStmtCreate(db.Hdl());
  ASSERT_EQ(NmbStmtSetSqlText(st, "select b from T where a >= 2 order by b"), 0);
  ASSERT_EQ(NmbStmtPrepare(st, 0), 0) << db.Error();
  ASSERT_GE(NmbStmtExecute(st), 0) << db.Error();
  int32_t cur = NmbStmtResultCursor(st);
  ASSERT_GT(cur, 0) << db.Error();
  EXPECT_EQ(NmbStmtUnprepare(st), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);
  EXPECT_EQ(ColumnTexts(cur, 1), "y z ");
  EXPECT_EQ(NmbCursorDelete(cur), 0);
}

// Every query the application builds prepares and runs over its own tables
// (empty: this checks names, types and grouping, not rows).
TEST(QueryStatement, EveryApplicationQueryRuns) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  auto texts = nmb::test::LoadAppTexts();
  for (const auto& t : texts)
    if (t.Name.rfind("schema", 0) == 0)
      ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(), nmb::test::JoinLines(t.Lines, "\n")), 0)
          << t.Name << ": " << db.Error();
  int queries = 0;
  for (const auto& t : texts) {
    std::string sql = nmb::test::JoinLines(t.Lines, "\n");
    size_t start = sql.find_first_not_of(" \n");
    if (start == std::string::npos || (sql.compare(start, 6, "select") != 0 && sql.compare(start, 6, "Select") != 0))
      continue;
    std::vector<std::string> got = RunQuery(db, sql);
    EXPECT_NE(got.at(0).rfind("error", 0), 0u) << t.Name << ": " << got[0];
    ++queries;
  }
  EXPECT_GE(queries, 40);
}

// EXCHANGE and FILLSTR give the type of their text, NTIMES a String of
// length 255: as result columns (they were refused as texts without a
// length), each "type length".
TEST(QueryStatement, TextFunctionsGiveTheTypesOfTheFunctionTable) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_GE(NmbSqlExecuteText(db.Catalog(), db.Services(), "create table F(s char(7)); insert into F values ('abc')"),
            0)
      << db.Error();
  std::vector<std::string> lines =
      RunQuery(db, "select exchange(s, 'b', 'x'), fillstr(s, '*', 5), ntimes(s, 2), exchange('abc', 'b', 'x') from F");
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  EXPECT_EQ(lines[1], "axc\tabc**\tabcabc\taxc");
  TNmbStatement st(db.Catalog(), db.Services());
  ASSERT_EQ(st.SetText("select exchange(s, 'b', 'x'), fillstr(s, '*', 5), ntimes(s, 2), fillstr('ab', '*', 5) from F"),
            0);
  ASSERT_EQ(st.Prepare(0), 0) << db.Error();
  ASSERT_GE(st.Execute(), 0) << db.Error();
  auto* q = dynamic_cast<TNmbQuery*>(&st.Commands().Item(0));
  ASSERT_TRUE(q && q->ResultRelIdx() > 0);
  const TNmbColumnDefs& cols = db.Catalog().GetBaseTable(q->ResultRelIdx())->Schema().Columns;
  std::vector<std::string> got;
  for (int c = 0; c < cols.GetCount(); ++c) {
    const TNmbDataType* t = cols.GetColumnDef(c).DataType;
    auto* s = dynamic_cast<const TNmbStringType*>(t);
    got.push_back(std::string(NmbColumnTypeName(t->ColumnType())) + " " + (s ? std::to_string(s->MaxLength()) : "-"));
  }
  // A literal's type is as long as its text: FILLSTR lengthens it to a
  // fixed length to fill to.
  EXPECT_EQ(got, (std::vector<std::string>{"String 7", "String 7", "String 255", "String 5"}));
}

// A condition of 20,000 OR terms is prepared and gives its rows (when each
// term was compared with every other, this took minutes in the sanitizer
// build); the NULL-safe rewrite of `a = b OR (a IS NULL AND b IS NULL)`
// still applies among them.
TEST(QueryStatement, AConditionOfManyOrTermsIsPreparedAndGivesItsRows) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  MakeTableT(db, {"1\tx", "2\ty", "NULL\tz", "7\tw"});
  std::string sql = "select b from T where (a = a or (a is null and a is null))";
  for (int i = 0; i < 20000; ++i) sql += " or b = 'n" + std::to_string(i) + "'";
  sql += " order by b";
  EXPECT_EQ(Joined(RunQuery(db, sql)), "b\nw\nx\ny\nz\n");
}
