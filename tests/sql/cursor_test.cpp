// Cursors over stored tables through their handles: walking, filters,
// selection, order and range, editing seen by a second cursor, export,
// blobs, and the codes of bad handles.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "NmbCursorApi.h"
#include "NmbLocSess.h"
#include "NmbRelationApi.h"
#include "NmbSessionApi.h"
#include "NmbSqlExecute.h"
#include "NmbStatementApi.h"
#include "TempDir.h"

using namespace nmb;

namespace {

struct Row {
  int Id;
  std::string Name;
  std::string Nation;
  int Pts;
};

// Ten competitors; ids 1 to 10, names in an order unlike the ids.
const std::vector<Row> kRows = {
    {1, "Moser", "AUT", 120}, {2, "Berg", "NOR", 80},    {3, "Keller", "SUI", 55}, {4, "Aalto", "FIN", 200},
    {5, "Zeller", "AUT", 30}, {6, "Huber", "AUT", 95},   {7, "Dahl", "NOR", 150},  {8, "Frei", "SUI", 10},
    {9, "Lund", "NOR", 75},   {10, "Cortez", "ESP", 60},
};

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = dir_ / "db";
    sess_ = NmbSessCreate(location_);
    ASSERT_GT(sess_, 0);
    ASSERT_EQ(NmbSessCreateDatabase(sess_, dbtDirectory, location_, tmlUnmanaged, temNone, ""), 0);
    ASSERT_EQ(NmbSessOpenDb(sess_, location_, "", "", 0, 40960), 0);
    ASSERT_EQ(Run("create table T(Id integer, Name char(20), Nation char(3), Pts integer, Note longvarchar, Pic "
                  "longvarbinary)"),
              0)
        << Error();
    ASSERT_EQ(Run("create index byname on T (Name)"), 0) << Error();
    ASSERT_EQ(Run("create index bynation on T (Nation, Pts)"), 0) << Error();
    ASSERT_EQ(Run("create table U(Seq autoinc, Name char(20), Pts char(10), Id integer)"), 0) << Error();
    rltn_ = Open("T");
    ASSERT_GT(rltn_, 0) << Error();
    cur_ = NmbCursorCreate(sess_, rltn_, "test");
    ASSERT_GT(cur_, 0) << Error();
    for (const Row& r : kRows) AddRow(cur_, r);
  }
  void TearDown() override {
    NmbCursorShutdown();
    NmbSessCloseDb(sess_);
    NmbSessDelete(sess_);
  }

  // The relation handle of a table, opened when the statements left it closed.
  int32_t Open(const std::string& name) {
    int32_t h = NmbSessFindRltnHdl(sess_, name);
    return h > 0 ? h : NmbSessOpenTable(sess_, name, "", kNmbRightsWrite, true, false);
  }
  TNmbLocalSession& Local() { return dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(sess_)); }
  int32_t Run(const std::string& sql) { return NmbSqlExecuteText(Local().Catalog(), Local().Services(), sql); }
  std::string Error() { return Local().Services().LastError.Get().Msg; }
  int16_t ErrorCode() { return Local().Services().LastError.Get().Code; }

  // Sets columns of the record being appended or edited.
  void Set(int32_t c, const std::map<std::string, std::string>& values) {
    std::vector<uint8_t> buf(static_cast<size_t>(NmbCursorGetRecordSize(c)));
    ASSERT_GE(NmbCursorGetRecord(c, buf.data()), 0);
    for (const auto& [name, text] : values) ASSERT_EQ(NmbCursorSetFieldAsString(c, buf.data(), name, text), 0) << name;
    ASSERT_EQ(NmbCursorSetRecord(c, buf.data()), 0) << Error();
  }
  void AddRow(int32_t c, const Row& r) {
    ASSERT_EQ(NmbCursorAppend(c), 0) << Error();
    Set(c, {{"Id", std::to_string(r.Id)}, {"Name", r.Name}, {"Nation", r.Nation}, {"Pts", std::to_string(r.Pts)}});
    ASSERT_EQ(NmbCursorAppendConfirm(c), 0) << Error();
  }
  std::string Field(int32_t c, const std::string& name) {
    std::vector<uint8_t> buf(static_cast<size_t>(NmbCursorGetRecordSize(c)));
    EXPECT_GE(NmbCursorGetRecord(c, buf.data()), 0) << Error();
    int n = NmbCursorGetCountFields(c);
    for (int f = 1; f <= n; ++f) {
      std::string fname;
      NmbCursorGetFieldName(c, f, fname);
      if (fname == name) {
        std::string text;
        NmbCursorGetRecordField(c, buf.data(), f, text);
        return text;
      }
    }
    ADD_FAILURE() << "no column " << name;
    return {};
  }
  // The values of one column along the cursor's whole order.
  std::vector<std::string> Walk(int32_t c, const std::string& column = "Name") {
    std::vector<std::string> out;
    for (int32_t rc = NmbCursorFirst(c); rc == 1 || rc == 0; rc = NmbCursorNext(c)) out.push_back(Field(c, column));
    return out;
  }
  std::vector<std::string> NamesOf(const std::vector<int32_t>& recNos) {
    int32_t c = NmbCursorCreate(sess_, rltn_, "names");
    std::vector<std::string> out;
    for (int32_t r : recNos) {
      EXPECT_EQ(NmbCursorSetRecordNo(c, r), r);
      out.push_back(Field(c, "Name"));
    }
    NmbCursorDelete(c);
    return out;
  }
  std::vector<std::string> Marks(int32_t c) {
    std::vector<int32_t> marks;
    NmbCursorGetMarks(c, marks);
    return NamesOf(marks);
  }
  // A table without memo columns, whose plain SELECTs give views: five
  // people and an index on their full names. Its relation handle.
  int32_t MakePeople() {
    EXPECT_EQ(Run("create table C(Id integer not null, Surname char(20), Given char(20), primary key (Id))"), 0)
        << Error();
    EXPECT_EQ(Run("create index byfull on C (Surname, Given)"), 0) << Error();
    for (const char* values :
         {"1, 'Lund', 'Ola'", "2, 'Berg', 'Karl'", "3, 'Moser', 'Tim'", "4, 'Berg', 'Anna'", "5, 'Dahl', 'Eva'"})
      EXPECT_EQ(Run(std::string("insert into C values (") + values + ")"), 1) << Error();
    return Open("C");
  }
  // A statement of `sql` prepared as cursor kind `kind` (0 static, 2 live)
  // and executed; what the execution answered goes to `executed`.
  int32_t Statement(const std::string& sql, int32_t kind, int32_t* executed = nullptr) {
    int32_t st = NmbStmtCreate(sess_);
    EXPECT_EQ(NmbStmtSetSqlText(st, sql), 0) << sql;
    EXPECT_EQ(NmbStmtPrepare(st, kind), 0) << sql << ": " << Error();
    int32_t r = NmbStmtExecute(st);
    EXPECT_GE(r, 0) << sql << ": " << Error();
    if (executed) *executed = r;
    return st;
  }
  std::set<std::string> PrivateFiles() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Local().Services().PrivateDir()))
      names.insert(e.path().filename().string());
    return names;
  }

  nmbtest::TempDir dir_;
  std::string location_;
  int16_t sess_ = 0;
  int32_t rltn_ = 0;
  int32_t cur_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(CursorTest, WalksFiltersLocatesAndEditsAndASecondCursorSeesTheChange) {
  EXPECT_EQ(NmbCursorRowCount(cur_), 10);
  EXPECT_EQ(Walk(cur_),
            (Names{"Moser", "Berg", "Keller", "Aalto", "Zeller", "Huber", "Dahl", "Frei", "Lund", "Cortez"}));
  EXPECT_EQ(NmbCursorLast(cur_), 1);
  EXPECT_EQ(Field(cur_, "Name"), "Cortez");
  EXPECT_EQ(NmbCursorNext(cur_), -11);

  // An incremental filter in force hides the other nations.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Nation = 'NOR'", tcsSql, false, kNmbFilterIncremental), 0) << Error();
  EXPECT_EQ(Walk(cur_), (Names{"Berg", "Dahl", "Lund"}));
  // A hidden record cannot be made current; the cursor stays where it was.
  ASSERT_EQ(NmbCursorFirst(cur_), 1);
  EXPECT_EQ(NmbCursorSetRecordNo(cur_, 1), -11);
  EXPECT_EQ(Field(cur_, "Name"), "Berg");

  // Locate in the cursor's order; mode 4 only tells.
  EXPECT_EQ(NmbCursorLocate(cur_, "Name = 'Lund'", tcsSql, kNmbLocateTest), 1);
  EXPECT_EQ(Field(cur_, "Name"), "Berg");
  EXPECT_EQ(NmbCursorLocate(cur_, "Pts > 100", tcsSql, kNmbLocateMove), 1);
  EXPECT_EQ(Field(cur_, "Name"), "Dahl");
  EXPECT_EQ(NmbCursorLocate(cur_, "Name = 'Moser'", tcsSql, kNmbLocateMove), 0);  // filtered away
  EXPECT_EQ(NmbCursorLocate(cur_, "Name = ", tcsSql, kNmbLocateMove), -44);
  EXPECT_EQ(NmbCursorLocate(cur_, "Nope = 1", tcsSql, kNmbLocateMove), -44);

  // Edit the current record; a second cursor on the relation sees the value.
  int32_t other = NmbCursorCreate(sess_, rltn_, "other");
  ASSERT_GT(other, 0);
  ASSERT_EQ(NmbCursorEdit(cur_), 0) << Error();
  Set(cur_, {{"Pts", "151"}});
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();
  EXPECT_EQ(NmbCursorLocate(other, "Name = 'Dahl'", tcsSql, kNmbLocateMove), 1);
  EXPECT_EQ(Field(other, "Pts"), "151");

  // An edit that the filter rejects moves the cursor to a visible neighbour.
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  Set(cur_, {{"Nation", "SWE"}});
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();
  EXPECT_EQ(Field(cur_, "Name"), "Lund");
  EXPECT_EQ(Walk(cur_), (Names{"Berg", "Lund"}));
  EXPECT_EQ(Walk(other).size(), 10u);

  // Confirming or cancelling outside the state gives -57.
  EXPECT_EQ(NmbCursorAppendConfirm(cur_), -57);
  EXPECT_EQ(NmbCursorEditConfirm(cur_), -57);
  EXPECT_EQ(NmbCursorAppendCancel(cur_), -57);

  // Deleting through one cursor: the other no longer finds the record.
  ASSERT_EQ(NmbCursorLocate(cur_, "Name = 'Berg'", tcsSql, kNmbLocateMove), 1);
  ASSERT_EQ(NmbCursorDeleteRecord(cur_), 0) << Error();
  EXPECT_EQ(NmbCursorLocate(other, "Name = 'Berg'", tcsSql, kNmbLocateMove), 0);
  EXPECT_EQ(NmbCursorRowCount(other), 9);
}

// A live result over one table writes through to it: an edit, an append
// (which gets the table's values back, such as an automatic number) and a
// deletion change the stored records, also after the table moved a record
// into a freed number; a refusal there leaves the result as it was; a row
// whose record another cursor deleted is refused, never written elsewhere.
// Results of joins, static results and copies with memo columns are
// read-only; a view of every column takes memo columns along.
TEST_F(CursorTest, ALiveResultWritesThroughToItsTable) {
  auto query = [&](const std::string& sql, int32_t kind, int32_t& st) {
    st = NmbStmtCreate(sess_);
    EXPECT_EQ(NmbStmtSetSqlText(st, sql), 0);
    EXPECT_EQ(NmbStmtPrepare(st, kind), 0) << Error();
    EXPECT_GE(NmbStmtExecute(st), 0) << Error();
    return NmbStmtResultCursor(st);
  };
  // What the stored table holds, read by a cursor on it.
  auto stored = [&](const std::string& name, const std::string& column) {
    int32_t c = NmbCursorCreate(sess_, rltn_, "check");
    std::string got =
        NmbCursorLocate(c, "Name = '" + name + "'", tcsSql, kNmbLocateMove) == 1 ? Field(c, column) : "(none)";
    NmbCursorDelete(c);
    return got;
  };
  // Edits the points of the row of `name` through cursor `c`: the result of
  // the confirmation (a refused edit is cancelled).
  auto editPts = [&](int32_t c, const std::string& name, const std::string& pts) {
    EXPECT_EQ(NmbCursorLocate(c, "Name = '" + name + "'", tcsSql, kNmbLocateMove), 1) << name;
    EXPECT_EQ(NmbCursorEdit(c), 0) << Error();
    Set(c, {{"Pts", pts}});
    int32_t rc = NmbCursorEditConfirm(c);
    if (rc < 0) EXPECT_EQ(NmbCursorEditCancel(c), 0);
    return rc;
  };
  ASSERT_EQ(Run("create unique index byid on T (Id)"), 0) << Error();
  int32_t st = 0;
  int32_t live = query("select Id, Name, Pts from T where Nation = 'AUT' order by Name", 2, st);
  ASSERT_GT(live, 0) << Error();
  EXPECT_EQ(NmbCursorCanModify(live), 1);
  EXPECT_EQ(NmbCursorRowCount(live), 3);  // Huber, Moser, Zeller
  ASSERT_EQ(NmbCursorFirst(live), 1);
  ASSERT_EQ(Field(live, "Name"), "Huber");
  ASSERT_EQ(editPts(live, "Huber", "99"), 0) << Error();
  EXPECT_EQ(stored("Huber", "Pts"), "99");

  // Deleting Moser (record 1) moves the table's last record into number 1;
  // an edit of Zeller afterwards still reaches Zeller.
  ASSERT_EQ(NmbCursorLocate(live, "Name = 'Moser'", tcsSql, kNmbLocateMove), 1);
  ASSERT_EQ(NmbCursorDeleteRecord(live), 0) << Error();
  EXPECT_EQ(stored("Moser", "Pts"), "(none)");
  EXPECT_EQ(NmbCursorRowCount(cur_), 9);
  ASSERT_EQ(editPts(live, "Zeller", "31"), 0) << Error();
  EXPECT_EQ(stored("Zeller", "Pts"), "31");
  EXPECT_EQ(stored("Cortez", "Pts"), "60");

  // An append lands in the table; a duplicate id is refused there and
  // leaves both as they were.
  ASSERT_EQ(NmbCursorAppend(live), 0) << Error();
  Set(live, {{"Id", "11"}, {"Name", "Gruber"}, {"Pts", "7"}});
  ASSERT_EQ(NmbCursorAppendConfirm(live), 0) << Error();
  EXPECT_EQ(stored("Gruber", "Pts"), "7");
  ASSERT_EQ(NmbCursorAppend(live), 0) << Error();
  Set(live, {{"Id", "11"}, {"Name", "Twin"}, {"Pts", "1"}});
  EXPECT_LT(NmbCursorAppendConfirm(live), 0);
  EXPECT_EQ(NmbCursorAppendCancel(live), 0);
  EXPECT_EQ(stored("Twin", "Pts"), "(none)");
  EXPECT_EQ(NmbCursorRowCount(live), 3);
  EXPECT_EQ(NmbCursorRowCount(cur_), 10);

  // Another cursor deletes Huber's record; the table's last record moves into
  // its number. Huber's row can no longer be written, and Gruber's row (whose
  // record may have moved) still reaches Gruber.
  ASSERT_EQ(NmbCursorLocate(cur_, "Name = 'Huber'", tcsSql, kNmbLocateMove), 1);
  ASSERT_EQ(NmbCursorDeleteRecord(cur_), 0) << Error();
  EXPECT_LT(editPts(live, "Huber", "1000"), 0);
  ASSERT_EQ(editPts(live, "Gruber", "8"), 0) << Error();
  EXPECT_EQ(stored("Gruber", "Pts"), "8");
  for (const char* name : {"Cortez", "Lund", "Frei", "Dahl", "Aalto"}) EXPECT_NE(stored(name, "Pts"), "1000") << name;
  EXPECT_EQ(NmbCursorRowCount(cur_), 9);
  EXPECT_EQ(NmbCursorDelete(live), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);

  // Executing a live query again refills its result from the table and
  // leaves the table as it is.
  int32_t again = query("select Name, Pts from T where Nation = 'NOR'", 2, st);
  ASSERT_GT(again, 0) << Error();
  EXPECT_EQ(NmbCursorDelete(again), 0);
  ASSERT_GE(NmbStmtExecute(st), 0) << Error();
  again = NmbStmtResultCursor(st);
  EXPECT_EQ(NmbCursorRowCount(again), 3);
  EXPECT_EQ(NmbCursorRowCount(cur_), 9);
  ASSERT_EQ(editPts(again, "Lund", "76"), 0) << Error();
  EXPECT_EQ(stored("Lund", "Pts"), "76");
  EXPECT_EQ(NmbCursorDelete(again), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);

  // An automatic number drawn by the table comes back into the row.
  ASSERT_GE(Run("insert into U (Name, Pts, Id) values ('a', '1', 1)"), 0) << Error();
  int32_t withSeq = query("select * from U", 2, st);
  ASSERT_GT(withSeq, 0) << Error();
  ASSERT_EQ(NmbCursorAppend(withSeq), 0) << Error();
  Set(withSeq, {{"Name", "b"}, {"Id", "2"}});
  ASSERT_EQ(NmbCursorAppendConfirm(withSeq), 0) << Error();
  EXPECT_EQ(Field(withSeq, "Seq"), "2");
  EXPECT_EQ(NmbCursorDelete(withSeq), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);

  // Read-only results: a join, a static result, a copy of memo columns.
  for (auto [sql, kind] :
       std::vector<std::pair<std::string, int32_t>>{{"select T.Name, U.Name from T, U where T.Id = U.Id", 2},
                                                    {"select Id, Name from T", 0},
                                                    {"select Name, Note from T", 2}}) {
    int32_t ro = query(sql, kind, st);
    ASSERT_GT(ro, 0) << sql << ": " << Error();
    EXPECT_EQ(NmbCursorCanModify(ro), 0) << sql;
    EXPECT_LT(NmbCursorAppend(ro), 0) << sql;
    EXPECT_EQ(NmbCursorDelete(ro), 0);
    EXPECT_EQ(NmbStmtDelete(st), 0);
  }
  int32_t view = query("select * from T where Id = 2", 2, st);
  EXPECT_EQ(NmbCursorCanModify(view), 1);
  ASSERT_EQ(NmbCursorFirst(view), 1);
  ASSERT_EQ(NmbCursorEdit(view), 0) << Error();
  Set(view, {{"Note", "memo through a view"}});
  ASSERT_EQ(NmbCursorEditConfirm(view), 0) << Error();
  EXPECT_EQ(stored("Berg", "Note"), "memo through a view");
  EXPECT_EQ(NmbCursorDelete(view), 0);
  EXPECT_EQ(NmbStmtDelete(st), 0);
  EXPECT_EQ(NmbCursorRowCount(cur_), 9);
  // A live result left open: closing the database disposes of it and of the
  // table it listens to.
  EXPECT_GT(query("select Name from T", 2, st), 0) << Error();
}

// What executing a SELECT answers is the number of rows of its result, for
// each kind of result; a text that also writes answers with the rows written.
TEST_F(CursorTest, ExecutingASelectGivesTheNumberOfItsRows) {
  MakePeople();
  struct Case {
    const char* sql;
    int32_t kind;
    int32_t rows;
  };
  const Case cases[] = {
      {"select * from C", 0, 5},                                          // static
      {"select * from C where Surname = 'Berg'", 2, 2},                   // live view
      {"select Id, Surname from C where Id > 1 order by Surname", 2, 4},  // live copy
      {"select Surname, count(*) from C group by Surname", 2, 4},         // read-only values
      {"select * from C where Id > 9", 2, 0},
      {"insert into C values (6, 'Aalto', 'Ari'); select * from C", 0, 1},
  };
  for (const Case& c : cases) {
    int32_t executed = -1;
    int32_t st = Statement(c.sql, c.kind, &executed);
    EXPECT_EQ(executed, c.rows) << c.sql;
    EXPECT_EQ(NmbStmtDelete(st), 0);
  }
}

// A live result keeps its table open for as long as its cursor lives: the
// statement unprepared and deleted, a sweep of unneeded tables leaves the
// table, and an edit through the cursor reaches it. For a view of the table
// as for a copy of some of its columns.
TEST_F(CursorTest, ALiveResultKeepsItsTableAfterItsStatementWent) {
  MakePeople();
  for (auto [sql, value] :
       {std::pair{"select * from C where Id = 1", "OlaView"}, {"select Id, Given from C where Id = 1", "OlaCopy"}}) {
    SCOPED_TRACE(sql);
    int32_t st = Statement(sql, 2);
    int32_t live = NmbStmtResultCursor(st);
    ASSERT_GT(live, 0) << Error();
    EXPECT_EQ(NmbStmtUnprepare(st), 0);
    EXPECT_EQ(NmbStmtDelete(st), 0);
    EXPECT_EQ(NmbSessCloseUnneededTables(sess_), 0);
    ASSERT_EQ(NmbCursorFirst(live), 1);
    ASSERT_EQ(NmbCursorEdit(live), 0) << Error();
    std::vector<uint8_t> buf(static_cast<size_t>(NmbCursorGetRecordSize(live)));
    ASSERT_GE(NmbCursorGetRecord(live, buf.data()), 0);
    ASSERT_EQ(NmbCursorSetFieldAsString(live, buf.data(), "Given", value), 0);
    ASSERT_EQ(NmbCursorSetRecord(live, buf.data()), 0);
    EXPECT_EQ(NmbCursorEditConfirm(live), 0) << Error();
    EXPECT_EQ(NmbCursorDelete(live), 0);
    int32_t check = Statement("select Given from C where Id = 1", 0);
    int32_t fresh = NmbStmtResultCursor(check);
    ASSERT_EQ(NmbCursorFirst(fresh), 1);
    EXPECT_EQ(Field(fresh, "Given"), value);
    NmbCursorDelete(fresh);
    NmbStmtDelete(check);
  }
}

// A live SELECT of every column of one table is a view of the table: no file
// is made for it (a copy of some columns makes one), and its cursor shows
// the result's records in the result's order, takes the records appended
// through it and loses those deleted elsewhere; without a WHERE it is the
// whole table.
TEST_F(CursorTest, ALiveViewOfOneTableMakesNoFileAndShowsTheResultsRecords) {
  int32_t people = MakePeople();
  Local().Services().SetPrivateDir(dir_ / "private");  // this test's own
  std::set<std::string> before = PrivateFiles();
  int32_t st = Statement("select * from C where Id = 2", 2);
  int32_t view = NmbStmtResultCursor(st);
  ASSERT_GT(view, 0) << Error();
  EXPECT_EQ(PrivateFiles(), before);
  EXPECT_EQ(NmbCursorGetRelationHandle(view), people);
  EXPECT_EQ(Walk(view, "Given"), (Names{"Karl"}));
  NmbCursorDelete(view);
  NmbStmtDelete(st);
  int32_t copy = Statement("select Id, Surname from C where Id = 2", 2);
  EXPECT_NE(PrivateFiles(), before);
  NmbStmtDelete(copy);

  st = Statement("select * from C where Id > 1 order by Given desc", 2);
  // A record deleted between the execution and the cursor is not in it (the
  // table's last record moves into its number).
  int32_t other = NmbCursorCreate(sess_, people, "other");
  ASSERT_EQ(NmbCursorLocate(other, "Given = 'Anna'", tcsSql, kNmbLocateMove), 1);
  ASSERT_EQ(NmbCursorDeleteRecord(other), 0) << Error();
  view = NmbStmtResultCursor(st);
  ASSERT_GT(view, 0) << Error();
  EXPECT_EQ(NmbCursorRowCount(view), 3);
  EXPECT_EQ(Walk(view, "Given"), (Names{"Tim", "Karl", "Eva"}));
  // Its own filters look at its records only.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(view, "Surname <> 'Berg'", tcsSql, false, kNmbFilterStatic), 0) << Error();
  EXPECT_EQ(Walk(view, "Given"), (Names{"Tim", "Eva"}));
  ASSERT_EQ(NmbCursorSetUserSqlFilter(view, "", tcsSql, false, kNmbFilterStatic), 0);
  ASSERT_EQ(NmbCursorAppend(view), 0) << Error();
  Set(view, {{"Id", "7"}, {"Surname", "Frei"}, {"Given", "Zoe"}});
  ASSERT_EQ(NmbCursorAppendConfirm(view), 0) << Error();
  EXPECT_EQ(Walk(view, "Given"), (Names{"Tim", "Karl", "Eva", "Zoe"}));
  ASSERT_EQ(NmbCursorLocate(other, "Given = 'Karl'", tcsSql, kNmbLocateMove), 1);
  ASSERT_EQ(NmbCursorDeleteRecord(other), 0) << Error();
  EXPECT_EQ(Walk(view, "Given"), (Names{"Tim", "Eva", "Zoe"}));
  EXPECT_EQ(NmbCursorRowCount(view), 3);
  EXPECT_EQ(NmbCursorRowCount(other), 4);

  // Without WHERE, TOP or ORDER BY the view is the whole table, as it
  // stands: a record appended elsewhere is in it.
  int32_t whole = Statement("select * from C", 2);
  int32_t all = NmbStmtResultCursor(whole);
  EXPECT_EQ(NmbCursorRowCount(all), 4);
  ASSERT_EQ(NmbCursorAppend(other), 0) << Error();
  Set(other, {{"Id", "8"}, {"Surname", "Gruber"}, {"Given", "Ida"}});
  ASSERT_EQ(NmbCursorAppendConfirm(other), 0) << Error();
  EXPECT_EQ(NmbCursorRowCount(all), 5);
  EXPECT_EQ(NmbCursorRowCount(view), 3);
  NmbCursorDelete(all);
  NmbStmtDelete(whole);
  NmbCursorDelete(other);
  NmbCursorDelete(view);
  NmbStmtDelete(st);
}

// Key search on the cursor's index (Surname, Given): exact and nearest, by the
// whole key or its first column; a miss leaves the position; without an
// index walk the search is refused with -16.
TEST_F(CursorTest, FindKeySearchesTheCursorsIndex) {
  int32_t people = MakePeople();
  int32_t c = NmbCursorCreate(sess_, people, "keys");
  ASSERT_EQ(NmbCursorSetIndex(c, "byfull", false), 0) << Error();
  std::vector<uint8_t> key(static_cast<size_t>(NmbCursorGetRecordSize(c)));
  auto find = [&](const std::string& last, const char* first, int fieldCount, bool exact) {
    std::fill(key.begin(), key.end(), 0);
    NmbCursorSetFieldAsString(c, key.data(), "Surname", last);
    NmbCursorSetFieldAsString(c, key.data(), "Given",
                              first ? std::optional<std::string>(first) : std::optional<std::string>());
    return NmbCursorFindKey(c, key.data(), fieldCount, exact);
  };
  struct Case {
    const char* last;
    const char* first;
    int fieldCount;
    bool exact;
    int32_t rc;
    const char* at;  // Given of the current record afterwards
  };
  const Case cases[] = {
      {"Dahl", "Eva", 0, true, 1, "Eva"},    {"Dahl", "Zoe", 0, true, 0, "Anna"},
      {"Berg", "Zoe", 1, true, 1, "Anna"},   {"Carl", nullptr, 1, true, 0, "Anna"},
      {"Carl", nullptr, 1, false, 1, "Eva"}, {"Berg", "Bob", 0, false, 1, "Karl"},
      {"Lund", "Ola", 2, false, 1, "Ola"},   {"Zeller", nullptr, 1, false, 1, "Tim"},
      {"Moser", "Tom", 0, false, 1, "Tim"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.last) + "," + (k.first ? k.first : "NULL") + " fields " + std::to_string(k.fieldCount) +
                 (k.exact ? " exact" : " nearest"));
    ASSERT_EQ(NmbCursorFirst(c), 1);  // Berg, Anna
    EXPECT_EQ(find(k.last, k.first, k.fieldCount, k.exact), k.rc) << Error();
    EXPECT_EQ(Field(c, "Given"), k.at);
  }
  // The cursor's filter is part of its order: a hidden record is passed.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(c, "Given <> 'Eva'", tcsSql, false, kNmbFilterIncremental), 0);
  EXPECT_EQ(find("Dahl", nullptr, 1, false), 1);
  EXPECT_EQ(Field(c, "Given"), "Ola");
  EXPECT_EQ(find("Dahl", nullptr, 1, true), 0);
  EXPECT_EQ(find("Dahl", nullptr, 3, true), -100);  // the index has two columns
  EXPECT_EQ(ErrorCode(), 49);
  EXPECT_EQ(NmbCursorFindKey(c, nullptr, 1, true), -100);
  EXPECT_EQ(ErrorCode(), 49);
  // No index: record-number order, or a list in its place.
  int32_t plain = NmbCursorCreate(sess_, people, "plain");
  EXPECT_EQ(NmbCursorFindKey(plain, key.data(), 1, true), -16);
  EXPECT_EQ(ErrorCode(), 6);
  ASSERT_EQ(NmbCursorSetIndex(plain, "byfull", false), 0);
  ASSERT_EQ(NmbCursorSetUserSqlFilter(plain, "Id > 1", tcsSql, false, kNmbFilterStatic), 0);
  EXPECT_EQ(NmbCursorFindKey(plain, key.data(), 1, true), -16);
  NmbCursorDelete(plain);
  NmbCursorDelete(c);
}

// A check of one table (opened for it when it is not open) or of every open
// one goes into a temporary table that a query or a cursor reaches by name:
// empty for a sound table, the damage of an index otherwise.
TEST_F(CursorTest, CheckTableReportsIntoATableReachedByName) {
  std::string report;
  int32_t sound = NmbSessCheckTable(sess_, "T", {}, report);
  ASSERT_GT(sound, 0) << Error();
  EXPECT_EQ(report.rfind("CheckResults", 0), 0u) << report;
  EXPECT_EQ(NmbSessFindRltnHdl(sess_, report), sound);
  int32_t rows = -1;
  NmbStmtDelete(Statement("select * from " + report, 0, &rows));
  EXPECT_EQ(rows, 0);

  // Take one key out of "byname" behind the table's back.
  TNmbBaseTable& t = *Local().Catalog().GetBaseTable(Local().Catalog().FindRltnIdx("T"));
  TNmbIndexFile* byname = t.OpenIndex(t.FindIndex("byname"));
  ASSERT_NE(byname, nullptr);
  std::vector<uint8_t> item;
  ASSERT_EQ(byname->Erster_Index(item), 0);
  ASSERT_TRUE(byname->Loesche_Index(item));
  int32_t damaged = NmbSessCheckTable(sess_, "", {}, report);
  ASSERT_GT(damaged, 0) << Error();
  NmbStmtDelete(Statement("select * from " + report + " where Severity = 2", 0, &rows));
  EXPECT_EQ(rows, 1);
  int32_t c = NmbCursorCreate(sess_, NmbSessFindRltnHdl(sess_, report), "check");
  ASSERT_GT(c, 0) << Error();
  std::set<std::string> found;
  for (int32_t rc = NmbCursorFirst(c); rc == 1 || rc == 0; rc = NmbCursorNext(c))
    found.insert(Field(c, "TableName") + " " + Field(c, "ObjectName") + " " + Field(c, "Severity") + " " +
                 Field(c, "Description"));
  EXPECT_TRUE(found.count("T byname 2 Index has wrong number of items")) << ::testing::PrintToString(found);
  // The report goes with the last cursor on it.
  NmbCursorDelete(c);
  EXPECT_EQ(NmbSessFindRltnHdl(sess_, report), 0);

  // A table that is not open is opened for the check and closed after it.
  ASSERT_EQ(NmbSessRemoveTable(sess_, "U"), 0);
  EXPECT_GT(NmbSessCheckTable(sess_, "U", {}, report), 0) << Error();
  EXPECT_EQ(NmbSessFindRltnHdl(sess_, "U"), 0);
  EXPECT_EQ(NmbSessCheckTable(sess_, "Nope", {}, report), -1);
  EXPECT_EQ(report, "");
  EXPECT_EQ(ErrorCode(), nmbErrFileNotFound);
}

// Another session's append reaches this session's open table when it
// registers the modifications: it counts the table as changed once, and a
// cursor with a static filter on it sees the record at its next refresh.
TEST_F(CursorTest, RegisterModificationsReadsWhatAnotherSessionChanged) {
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts > 0", tcsSql, false, kNmbFilterStatic), 0) << Error();
  ASSERT_EQ(NmbCursorRowCount(cur_), 10);
  int16_t other = NmbSessCreate(location_);
  ASSERT_EQ(NmbSessOpenDb(other, location_, "", "", 0, 40960), 0);
  auto& b = dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(other));
  EXPECT_EQ(NmbSqlExecuteText(b.Catalog(), b.Services(), "insert into T (Id, Name, Pts) values (11, 'Nova', 5)"), 1)
      << b.Services().LastError.Get().Msg;
  NmbSessCloseDb(other);
  NmbSessDelete(other);
  EXPECT_EQ(NmbSessRegisterModifications(sess_), 1) << Error();
  EXPECT_EQ(NmbCursorRefresh(cur_, false), 1);
  EXPECT_EQ(NmbCursorRowCount(cur_), 11);
  EXPECT_EQ(NmbSessRegisterModifications(sess_), 0);
}

TEST_F(CursorTest, SetIndexAndSortOrderChooseTheOrderAndARangeLimitsIt) {
  ASSERT_EQ(NmbCursorSetIndex(cur_, "byname", false), 0) << Error();
  EXPECT_EQ(Walk(cur_),
            (Names{"Aalto", "Berg", "Cortez", "Dahl", "Frei", "Huber", "Keller", "Lund", "Moser", "Zeller"}));
  ASSERT_EQ(NmbCursorSetIndex(cur_, "byname", true), 0);
  EXPECT_EQ(Walk(cur_).front(), "Zeller");
  EXPECT_EQ(NmbCursorSetIndex(cur_, "nosuch", false), -16);

  // A column list finds the index with that exact order...
  ASSERT_EQ(NmbCursorSetSortOrder(cur_, "Nation, Pts"), 0) << Error();
  EXPECT_EQ(Walk(cur_),
            (Names{"Zeller", "Huber", "Moser", "Cortez", "Aalto", "Lund", "Berg", "Dahl", "Frei", "Keller"}));
  std::string indexes;
  NmbRltnGetIndexNames(rltn_, indexes, 1000);
  // ... or makes one, once.
  ASSERT_EQ(NmbCursorSetSortOrder(cur_, "-Pts"), 0) << Error();
  EXPECT_EQ(Walk(cur_, "Pts").front(), "200");
  std::string more;
  NmbRltnGetIndexNames(rltn_, more, 1000);
  EXPECT_NE(more, indexes);
  ASSERT_EQ(NmbCursorSetSortOrder(cur_, ""), 0);
  ASSERT_EQ(NmbCursorSetSortOrder(cur_, "-Pts"), 0);
  std::string same;
  NmbRltnGetIndexNames(rltn_, same, 1000);
  EXPECT_EQ(same, more);
  EXPECT_EQ(NmbCursorSetSortOrder(cur_, "Nope"), -18);
  ASSERT_EQ(NmbCursorSetSortOrder(cur_, ""), 0);
  EXPECT_EQ(Walk(cur_).front(), "Moser");  // physical order again

  // A range needs index order.
  std::vector<uint8_t> lo(static_cast<size_t>(NmbCursorGetRecordSize(cur_))), hi(lo.size());
  EXPECT_EQ(NmbCursorSetUserRange(cur_, lo.data(), hi.data(), 0, 0), -15);

  // Nation = 'NOR' from the first level of the two (Nation, Pts).
  ASSERT_EQ(NmbCursorSetIndex(cur_, "bynation", false), 0);
  ASSERT_EQ(NmbCursorFirst(cur_), 1);
  ASSERT_GE(NmbCursorGetRecord(cur_, lo.data()), 0);
  ASSERT_EQ(NmbCursorSetFieldAsString(cur_, lo.data(), "Nation", std::string("NOR")), 0);
  hi = lo;
  ASSERT_EQ(NmbCursorSetUserRange(cur_, lo.data(), hi.data(), 1, 1), 0) << Error();
  EXPECT_EQ(Field(cur_, "Name"), "Lund");
  EXPECT_EQ(Walk(cur_), (Names{"Lund", "Berg", "Dahl"}));
  EXPECT_EQ(NmbCursorRowCount(cur_), 3);
  // Both levels: NOR with 80 to 150 points.
  ASSERT_EQ(NmbCursorSetFieldAsString(cur_, lo.data(), "Pts", std::string("80")), 0);
  ASSERT_EQ(NmbCursorSetFieldAsString(cur_, hi.data(), "Pts", std::string("150")), 0);
  ASSERT_EQ(NmbCursorSetUserRange(cur_, lo.data(), hi.data(), 0, 0), 0) << Error();
  EXPECT_EQ(Walk(cur_), (Names{"Berg", "Dahl"}));
  ASSERT_EQ(NmbCursorClearUserRange(cur_), 0);
  EXPECT_EQ(Walk(cur_).size(), 10u);

  // Order comparisons follow the index (0 before, 1 equal, 2 after).
  EXPECT_EQ(NmbCursorCompareBookmarks(cur_, "byname", 4, 1), 0);  // Aalto before Moser
  EXPECT_EQ(NmbCursorCompareBookmarks(cur_, "byname", 1, 1), 1);
  EXPECT_EQ(NmbCursorCompareBookmarks(cur_, "", 4, 1), 2);  // bynation: FIN after AUT
  EXPECT_EQ(NmbCursorCompareBookmarks(cur_, "nosuch", 4, 1), -16);
}

TEST_F(CursorTest, UserSqlFilterStaticIncrementalAddIntersectRemove) {
  auto sorted = [](Names n) {
    std::sort(n.begin(), n.end());
    return n;
  };
  // Static user filter: the selection is collected at once.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Nation = 'AUT'", tcsSql, true, kNmbFilterStatic), 0) << Error();
  EXPECT_EQ(Marks(cur_), (Names{"Moser", "Zeller", "Huber"}));
  // Add and intersect and remove work on the selection.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts >= 150", tcsSql, true, kNmbFilterAdd), 0);
  EXPECT_EQ(sorted(Marks(cur_)), (Names{"Aalto", "Dahl", "Huber", "Moser", "Zeller"}));
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts > 50", tcsSql, true, kNmbFilterIntersect), 0);
  EXPECT_EQ(sorted(Marks(cur_)), (Names{"Aalto", "Dahl", "Huber", "Moser"}));
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Name like 'M%'", tcsSql, true, kNmbFilterRemove), 0);
  EXPECT_EQ(sorted(Marks(cur_)), (Names{"Aalto", "Dahl", "Huber"}));
  EXPECT_EQ(NmbCursorCountMarks(cur_), 3);
  // Nothing is in force until activated; then only the selection is seen.
  EXPECT_EQ(Walk(cur_).size(), 10u);
  ASSERT_EQ(NmbCursorActivateFilter(cur_), 0);
  EXPECT_EQ(Walk(cur_), (Names{"Aalto", "Huber", "Dahl"}));
  EXPECT_EQ(NmbCursorCountMarks(cur_), 0);
  ASSERT_EQ(NmbCursorDeactivateFilter(cur_), 0);
  EXPECT_EQ(Walk(cur_).size(), 10u);
  EXPECT_EQ(NmbCursorCountMarks(cur_), 3);  // back on the user side

  // An incremental user filter turns into its selection before an add.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Nation = 'SUI'", tcsSql, true, kNmbFilterIncremental), 0);
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Nation = 'ESP'", tcsSql, true, kNmbFilterAdd), 0);
  EXPECT_EQ(sorted(Marks(cur_)), (Names{"Cortez", "Frei", "Keller"}));

  // A static filter in force, in index order, with a post it rejects.
  ASSERT_EQ(NmbCursorSetIndex(cur_, "byname", false), 0);
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts >= 75", tcsSql, false, kNmbFilterStatic), 0);
  EXPECT_EQ(Walk(cur_), (Names{"Aalto", "Berg", "Dahl", "Huber", "Lund", "Moser"}));
  ASSERT_EQ(NmbCursorLocate(cur_, "Name = 'Huber'", tcsSql, kNmbLocateMove), 1);
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  Set(cur_, {{"Pts", "5"}});
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();
  EXPECT_EQ(Field(cur_, "Name"), "Lund");  // the next visible record
  // So does an appended record the condition rejects.
  AddRow(cur_, {12, "Eriksen", "DEN", 1});
  EXPECT_EQ(Field(cur_, "Name"), "Lund");
  // An appended record the condition accepts joins the list in its place.
  AddRow(cur_, {11, "Baker", "GBR", 99});
  EXPECT_EQ(Walk(cur_), (Names{"Aalto", "Baker", "Berg", "Dahl", "Lund", "Moser"}));
  // An empty condition clears the filter in force.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "", tcsSql, false, kNmbFilterStatic), 0);
  EXPECT_EQ(Walk(cur_).size(), 12u);

  // Wrong texts and modes.
  EXPECT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts >", tcsSql, true, kNmbFilterStatic), -44);
  EXPECT_EQ(ErrorCode(), 25);
  EXPECT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts > 1", tcsProcedure, true, kNmbFilterStatic), -44);
  EXPECT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts > 1", tcsSql, true, 9), -44);
}

TEST_F(CursorTest, MarksAndGotoMark) {
  EXPECT_EQ(NmbCursorGotoMark(cur_, 1, true), -11);  // empty selection
  for (int32_t r : {7, 2, 9}) ASSERT_EQ(NmbCursorAddMark(cur_, r), 0);
  EXPECT_EQ(NmbCursorAddMark(cur_, 11), -100);
  EXPECT_EQ(ErrorCode(), 19);
  EXPECT_EQ(NmbCursorAddMark(cur_, 0), -100);
  EXPECT_EQ(NmbCursorIsMarked(cur_, 7), 1);
  EXPECT_EQ(NmbCursorToggleMark(cur_, 7), 0);
  EXPECT_EQ(NmbCursorIsMarked(cur_, 7), 0);
  EXPECT_EQ(NmbCursorToggleMark(cur_, 7), 0);
  std::vector<int32_t> marks;
  EXPECT_EQ(NmbCursorGetMarks(cur_, marks), 3);
  EXPECT_EQ(marks, (std::vector<int32_t>{2, 7, 9}));  // record-number order
  ASSERT_EQ(NmbCursorSortMarks(cur_, "Name"), 0);
  NmbCursorGetMarks(cur_, marks);
  EXPECT_EQ(marks, (std::vector<int32_t>{2, 7, 9}));  // Berg, Dahl, Lund
  ASSERT_EQ(NmbCursorSortMarks(cur_, "-Pts"), 0);
  NmbCursorGetMarks(cur_, marks);
  EXPECT_EQ(marks, (std::vector<int32_t>{7, 2, 9}));  // 150, 80, 75
  EXPECT_EQ(NmbCursorSortMarks(cur_, "Nope"), -18);

  // GotoMark walks the cursor's order, skipping unmarked records.
  ASSERT_EQ(NmbCursorSetIndex(cur_, "byname", false), 0);
  std::vector<std::string> seen;
  for (int32_t rc = NmbCursorGotoMark(cur_, 1, true); rc == 1; rc = NmbCursorGotoMark(cur_, 1, false))
    seen.push_back(Field(cur_, "Name"));
  EXPECT_EQ(seen, (Names{"Berg", "Dahl", "Lund"}));
  EXPECT_EQ(Field(cur_, "Name"), "Lund");  // not found leaves the cursor where it was
  ASSERT_EQ(NmbCursorGotoMark(cur_, -1, true), 1);
  EXPECT_EQ(Field(cur_, "Name"), "Lund");
  ASSERT_EQ(NmbCursorGotoMark(cur_, -1, false), 1);
  EXPECT_EQ(Field(cur_, "Name"), "Dahl");
  ASSERT_EQ(NmbCursorUnmark(cur_), 0);
  EXPECT_EQ(NmbCursorCountMarks(cur_), 0);
  EXPECT_EQ(NmbCursorGotoMark(cur_, 1, true), -11);
}

TEST_F(CursorTest, ADeletedRecordLeavesTheSelectionAndTheMovedOneIsRenumbered) {
  // Record 10 (Cortez) is the last: deleting record 3 moves it to number 3.
  for (int32_t r : {3, 5, 10}) ASSERT_EQ(NmbCursorAddMark(cur_, r), 0);
  std::vector<std::array<int32_t, 2>> calls;
  NmbCursorSetChangeCallback(cur_, [&](int16_t, int32_t, int32_t deleted, int32_t moved) {
    calls.push_back({deleted, moved});
  });
  int32_t other = NmbCursorCreate(sess_, rltn_, "deleter");
  ASSERT_EQ(NmbCursorSetRecordNo(other, 3), 3);
  ASSERT_EQ(Field(other, "Name"), "Keller");
  ASSERT_EQ(NmbCursorDeleteRecord(other), 0) << Error();
  std::vector<int32_t> marks;
  NmbCursorGetMarks(cur_, marks);
  EXPECT_EQ(marks, (std::vector<int32_t>{5, 3}));
  EXPECT_EQ(NamesOf(marks), (Names{"Zeller", "Cortez"}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::array<int32_t, 2>{3, 10}));
  // The last record goes without a move.
  ASSERT_EQ(NmbCursorSetRecordNo(other, 9), 9);
  ASSERT_EQ(NmbCursorDeleteRecord(other), 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::array<int32_t, 2>{9, 0}));

  // The active static list follows deletions as well, and Refresh reports
  // the cursor dirty once.
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Nation = 'AUT'", tcsSql, false, kNmbFilterStatic), 0);
  EXPECT_EQ(NmbCursorRefresh(cur_, false), 0);
  ASSERT_EQ(NmbCursorSetRecordNo(other, 1), 1);  // Moser
  ASSERT_EQ(NmbCursorDeleteRecord(other), 0);
  EXPECT_EQ(NmbCursorRefresh(cur_, false), 1);
  EXPECT_EQ(NmbCursorRefresh(cur_, false), 0);
  EXPECT_EQ(Walk(cur_), (Names{"Zeller", "Huber"}));
}

// After the current record is deleted there is no current record (a data
// set then moves on), and the walk goes on from the deleted record's place:
// in record-number order to the record that moved into its number, in a
// list to its neighbours there, also when the moved record is in the list.
TEST_F(CursorTest, AfterDeletingTheCurrentRecordTheWalkGoesOnFromItsPlace) {
  // Deletes the record of `name` through cur_, then moves by `delta`: the
  // name of the record it reaches.
  auto deleteAndMove = [&](const std::string& name, int32_t delta) {
    EXPECT_EQ(NmbCursorLocate(cur_, "Name = '" + name + "'", tcsSql, kNmbLocateMove), 1) << name;
    EXPECT_EQ(NmbCursorDeleteRecord(cur_), 0) << Error();
    EXPECT_EQ(NmbCursorMoveBy(cur_, 0), -11);
    EXPECT_EQ(NmbCursorMoveBy(cur_, delta), 0);
    return Field(cur_, "Name");
  };
  // The last record moves into the deleted number: Cortez into Moser's.
  EXPECT_EQ(deleteAndMove("Moser", 1), "Cortez");
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Pts < 100", tcsSql, false, kNmbFilterStatic), 0) << Error();
  ASSERT_EQ(Walk(cur_), (Names{"Cortez", "Berg", "Keller", "Zeller", "Huber", "Frei", "Lund"}));
  // Lund moves into Keller's number, Frei into Berg's.
  EXPECT_EQ(deleteAndMove("Keller", 1), "Zeller");
  EXPECT_EQ(deleteAndMove("Berg", -1), "Cortez");
}

TEST_F(CursorTest, DeleteMarkedRecordsDeletesExactlyTheSelection) {
  // Marks include the last records, which move into freed numbers.
  for (int32_t r : {2, 4, 9, 10}) ASSERT_EQ(NmbCursorAddMark(cur_, r), 0);
  std::vector<std::pair<int32_t, int32_t>> progress;
  int32_t n = NmbCursorDeleteMarkedRecords(
      cur_,
      [&](int32_t done, int32_t total) {
        progress.emplace_back(done, total);
        return 0;
      },
      false);
  EXPECT_EQ(n, 4) << Error();
  EXPECT_EQ(progress.front(), (std::pair<int32_t, int32_t>{0, 4}));
  EXPECT_EQ(progress.back(), (std::pair<int32_t, int32_t>{4, 4}));
  EXPECT_EQ(NmbCursorCountMarks(cur_), 0);
  Names left = Walk(cur_);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"Dahl", "Frei", "Huber", "Keller", "Moser", "Zeller"}));

  // A progress answer of 1 stops after the first step.
  for (int32_t r : {1, 2, 3}) ASSERT_EQ(NmbCursorAddMark(cur_, r), 0);
  n = NmbCursorDeleteMarkedRecords(
      cur_, [](int32_t done, int32_t) { return done > 0 ? 1 : 0; }, false);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(NmbCursorRowCount(cur_), 5);
  EXPECT_EQ(NmbCursorCountMarks(cur_), 2);
}

TEST_F(CursorTest, ExportIntoCopiesMappedColumnsAndNumbersAutoIncItself) {
  int32_t u = Open("U");
  ASSERT_GT(u, 0);
  int32_t dest = NmbCursorCreate(sess_, u, "dest");
  ASSERT_GT(dest, 0);
  ASSERT_EQ(NmbCursorSetUserSqlFilter(cur_, "Nation = 'NOR'", tcsSql, false, kNmbFilterIncremental), 0);
  // U(Seq autoinc, Name char, Pts char, Id integer) <- T(Id, Name, Nation, Pts): Seq from Id is skipped,
  // Pts converts from integer to text.
  std::vector<std::pair<int32_t, int32_t>> progress;
  int32_t n = NmbCursorExportInto(cur_, dest,
                                  [&](int32_t done, int32_t total) {
                                    progress.emplace_back(done, total);
                                    return 0;
                                  },
                                  false, 1, {1, 2, 4, 1});
  ASSERT_EQ(n, 3) << Error();
  EXPECT_EQ(progress.front(), (std::pair<int32_t, int32_t>{0, 3}));
  EXPECT_EQ(progress.back(), (std::pair<int32_t, int32_t>{100, 100}));
  EXPECT_EQ(Walk(dest, "Seq"), (Names{"1", "2", "3"}));
  EXPECT_EQ(Walk(dest, "Name"), (Names{"Berg", "Dahl", "Lund"}));
  EXPECT_EQ(Walk(dest, "Pts"), (Names{"80", "150", "75"}));
  EXPECT_EQ(Walk(dest, "Id"), (Names{"2", "7", "9"}));
  // Other modes copy nothing.
  EXPECT_EQ(NmbCursorExportInto(cur_, dest, {}, false, 0, {1, 2, 4, 1}), 0);
  EXPECT_EQ(NmbCursorRowCount(dest), 3);
  EXPECT_EQ(NmbCursorExportInto(cur_, 999, {}, false, 1, {}), -101);
  // A table copied into itself takes its records once.
  ASSERT_EQ(NmbCursorExportInto(dest, dest, {}, false, 1, {1, 2, 3, 4}), 3) << Error();
  EXPECT_EQ(Walk(dest, "Seq"), (Names{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(Walk(dest, "Name"), (Names{"Berg", "Dahl", "Lund", "Berg", "Dahl", "Lund"}));
}

// With the transaction flag, deleting the selection is all or nothing: a
// record that cannot go (a parent with a child row) rolls back those deleted
// before it and keeps the selection. Inside a transaction the session already
// runs, that transaction decides.
TEST_F(CursorTest, DeleteMarkedRecordsInATransactionIsAllOrNothing) {
  ASSERT_GE(Run("create table P(id integer not null, primary key (id));"
                "create table C(pid integer, foreign key (pid) references P (id));"
                "insert into P values (1); insert into P values (2); insert into P values (3);"
                "insert into P values (4); insert into C values (3)"),
            0)
      << Error();
  int32_t p = NmbCursorCreate(sess_, Open("P"), "parents");
  ASSERT_GT(p, 0) << Error();
  auto marks = [&] {
    std::vector<int32_t> m;
    NmbCursorGetMarks(p, m);
    return m;
  };

  ASSERT_EQ(NmbSessBeginTransaction(sess_), 0) << Error();
  ASSERT_EQ(NmbCursorAddMark(p, 4), 0);
  EXPECT_EQ(NmbCursorDeleteMarkedRecords(p, {}, true), 1) << Error();
  EXPECT_EQ(Walk(p, "id"), (Names{"1", "2", "3"}));
  ASSERT_EQ(NmbSessCancelTransaction(sess_), 0) << Error();
  EXPECT_EQ(Walk(p, "id"), (Names{"1", "2", "3", "4"}));

  NmbCursorUnmark(p);
  for (int32_t r : {1, 2, 3}) ASSERT_EQ(NmbCursorAddMark(p, r), 0);
  EXPECT_EQ(NmbCursorDeleteMarkedRecords(p, {}, true), -20);
  EXPECT_EQ(Walk(p, "id"), (Names{"1", "2", "3", "4"}));
  EXPECT_EQ(marks(), (std::vector<int32_t>{1, 2, 3}));
  // The transaction has ended: the session can begin its own.
  ASSERT_EQ(NmbSessBeginTransaction(sess_), 0) << Error();
  ASSERT_EQ(NmbSessCancelTransaction(sess_), 0) << Error();

  // Without the flag the records before the refused one stay deleted.
  EXPECT_EQ(NmbCursorDeleteMarkedRecords(p, {}, false), -20);
  Names left = Walk(p, "id");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"3", "4"}));

  // A success is committed: a rollback of the session afterwards finds nothing to undo.
  NmbCursorUnmark(p);
  for (int32_t r = 1; r <= 2; ++r)
    if (NmbCursorSetRecordNo(p, r) == r && Field(p, "id") == "4") ASSERT_EQ(NmbCursorAddMark(p, r), 0);
  ASSERT_EQ(NmbCursorCountMarks(p), 1);
  EXPECT_EQ(NmbCursorDeleteMarkedRecords(p, {}, true), 1) << Error();
  ASSERT_EQ(NmbSessCancelTransaction(sess_), 0) << Error();
  EXPECT_EQ(Walk(p, "id"), (Names{"3"}));
  NmbCursorDelete(p);
}

// ExportInto with the transaction flag copies all rows or none: a row the
// destination refuses (a duplicate key) rolls back the rows before it.
TEST_F(CursorTest, ExportIntoInATransactionIsAllOrNothing) {
  ASSERT_EQ(Run("create table V(K char(20) not null, primary key (K))"), 0) << Error();
  int32_t dest = NmbCursorCreate(sess_, Open("V"), "dest");
  ASSERT_GT(dest, 0) << Error();
  // T's nations in record order: AUT NOR SUI FIN AUT ...: the fifth is a duplicate.
  EXPECT_LT(NmbCursorExportInto(cur_, dest, {}, true, 1, {3}), 0);
  EXPECT_EQ(ErrorCode(), 30) << Error();
  EXPECT_EQ(NmbCursorRowCount(dest), 0);
  ASSERT_EQ(NmbSessBeginTransaction(sess_), 0) << Error();
  ASSERT_EQ(NmbSessCancelTransaction(sess_), 0) << Error();

  EXPECT_LT(NmbCursorExportInto(cur_, dest, {}, false, 1, {3}), 0);
  EXPECT_EQ(Walk(dest, "K"), (Names{"AUT", "NOR", "SUI", "FIN"}));

  // Rows that all fit are committed.
  ASSERT_EQ(Run("delete from V"), 4) << Error();
  EXPECT_EQ(NmbCursorExportInto(cur_, dest, {}, true, 1, {2}), 10) << Error();
  EXPECT_EQ(NmbSessCancelTransaction(sess_), 0);
  EXPECT_EQ(NmbCursorRowCount(dest), 10);
}

// A single-file database has no transactions: with the flag, both bulk
// operations are refused before they change anything.
TEST(CursorTransaction, RefusedInASingleFileDatabase) {
  nmbtest::TempDir dir;
  std::string location = dir / "single.nmbd";
  int16_t sess = NmbSessCreate(location);
  ASSERT_EQ(NmbSessCreateDatabase(sess, dbtSingleFile, location, tmlUnmanaged, temNone, ""), 0);
  ASSERT_EQ(NmbSessOpenDb(sess, location, "", "", 0, 40960), 0);
  auto& local = dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(sess));
  ASSERT_GE(NmbSqlExecuteText(local.Catalog(), local.Services(),
                              "create table A(x integer); create table B(x integer);"
                              "insert into A values (1); insert into A values (2)"),
            0);
  int32_t a = NmbCursorCreate(sess, NmbSessFindRltnHdl(sess, "A"), "a");
  int32_t b = NmbCursorCreate(sess, NmbSessFindRltnHdl(sess, "B"), "b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_EQ(NmbCursorAddMark(a, 1), 0);
  EXPECT_EQ(NmbCursorDeleteMarkedRecords(a, {}, true), nmbApiEngineError);
  EXPECT_EQ(local.Services().LastError.Get().Code, 187);
  EXPECT_LT(NmbCursorExportInto(a, b, {}, true, 1, {1}), 0);
  EXPECT_EQ(local.Services().LastError.Get().Code, 187);
  EXPECT_EQ(NmbCursorRowCount(a), 2);
  EXPECT_EQ(NmbCursorRowCount(b), 0);
  EXPECT_EQ(NmbCursorCountMarks(a), 1);
  NmbCursorShutdown();
  NmbSessCloseDb(sess);
  NmbSessDelete(sess);
}

TEST_F(CursorTest, BlobsAndMemosByTransfer) {
  ASSERT_EQ(NmbCursorFirst(cur_), 1);
  EXPECT_EQ(NmbCursorInitSetBlob(cur_, 5, 4), -57);  // not editing
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  EXPECT_EQ(NmbCursorInitSetBlob(cur_, 2, 4), -10);   // no memo or blob
  EXPECT_EQ(NmbCursorInitSetBlob(cur_, 99, 4), -10);  // no such column
  const char note[] = "fast on ice";
  ASSERT_EQ(NmbCursorSetBlob(cur_, 5, note, 11), 0) << Error();
  ASSERT_EQ(NmbCursorInitSetBlob(cur_, 6, 4), 0);
  const uint8_t pic[] = {1, 2, 3, 4};
  ASSERT_EQ(NmbCursorSetBlobChunk(cur_, 0, 2, pic), 0);
  ASSERT_EQ(NmbCursorSetBlobChunk(cur_, 2, 2, pic + 2), 0);
  EXPECT_EQ(NmbCursorSetBlobChunk(cur_, 3, 2, pic), -100);  // past the declared size
  // A pending value reads as a reference the components take as not null.
  std::vector<uint8_t> buf(static_cast<size_t>(NmbCursorGetRecordSize(cur_)));
  ASSERT_GE(NmbCursorGetRecord(cur_, buf.data()), 0);
  TNmbFieldSpec spec;
  ASSERT_EQ(NmbCursorGetFieldSpec(cur_, 5, spec), 0);
  int32_t ref;
  std::memcpy(&ref, buf.data() + spec.InternalPosition, 4);
  EXPECT_EQ(ref, -1);
  ASSERT_EQ(NmbCursorSetRecord(cur_, buf.data()), 0);  // -1 is not stored
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();

  int32_t other = NmbCursorCreate(sess_, rltn_, "reader");
  ASSERT_EQ(NmbCursorFirst(other), 1);
  int16_t type = -1;
  ASSERT_EQ(NmbCursorInitGetBlob(other, 5, -1, type), 11);
  std::string text(11, '\0');
  EXPECT_EQ(NmbCursorPerformGetBlob(other, text.data(), 11), 11);
  EXPECT_EQ(text, "fast on ice");
  ASSERT_EQ(NmbCursorInitGetBlob(other, 6, -1, type), 4);
  uint8_t got[2] = {};
  EXPECT_EQ(NmbCursorGetBlobChunk(other, 2, 2, got), 2);
  EXPECT_EQ(got[0], 3);
  EXPECT_EQ(got[1], 4);
  EXPECT_EQ(NmbCursorInitGetBlob(other, 0, -1, type), -10);
}

// A Blob value may carry a format code of its own, as the data sets' linked
// blobs do (an odd code, then a 16-bit length and a file name): it is read
// back with that code while pending and once posted, an edit of another
// column keeps it, and so does a duplicate of the record. A plain value, or
// one set plainly after a typed one, takes the column's code (0).
TEST_F(CursorTest, ABlobValueKeepsAFormatCodeOfItsOwn) {
  const std::string link("\x07\x00pic.bin", 9);
  const std::string plain("\x01\x02\x03", 3);
  constexpr int kPic = 6, kNote = 5, kName = 2;
  // "code:bytes" of the Pic value where cursor `c` stands.
  auto pic = [&](int32_t c) {
    int16_t type = -1;
    int32_t n = NmbCursorInitGetBlob(c, kPic, -1, type);
    if (n < 0) return "error " + std::to_string(n);
    std::string bytes(static_cast<size_t>(n), '\0');
    if (n > 0) EXPECT_EQ(NmbCursorPerformGetBlob(c, bytes.data(), n), n);
    return std::to_string(type) + ":" + bytes;
  };
  auto typed = [&](int16_t code, const std::string& v) {
    return NmbCursorSetBlobTyped(cur_, kPic, code, v.data(), static_cast<int32_t>(v.size()));
  };

  ASSERT_EQ(NmbCursorFirst(cur_), 1);
  EXPECT_EQ(typed(1, link), -57);  // not editing
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  struct Refused {
    int field;
    int32_t size;
    int32_t result;
    int code;  // recorded, for -100
  };
  for (const Refused& r : {Refused{kNote, 9, -100, 168}, Refused{kName, 9, -100, 168}, Refused{99, 9, -10, 0},
                           Refused{kPic, -1, -100, nmbErrValueOutOfRange}}) {
    SCOPED_TRACE(r.field);
    EXPECT_EQ(NmbCursorSetBlobTyped(cur_, r.field, 1, link.data(), r.size), r.result);
    if (r.result == -100) EXPECT_EQ(ErrorCode(), r.code) << Error();
  }
  ASSERT_EQ(typed(1, link), 0) << Error();
  EXPECT_EQ(pic(cur_), "1:" + link);  // pending
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();

  int32_t reader = NmbCursorCreate(sess_, rltn_, "reader");
  ASSERT_EQ(NmbCursorFirst(reader), 1);
  EXPECT_EQ(pic(reader), "1:" + link);
  // Another column edited: the stored value and its code stay.
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  Set(cur_, {{"Name", "Mosar"}});
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();
  ASSERT_EQ(NmbCursorFirst(reader), 1);
  EXPECT_EQ(pic(reader), "1:" + link);
  // The duplicate of the record is a link too.
  ASSERT_EQ(NmbCursorAppendDuplicate(cur_), 0) << Error();
  ASSERT_EQ(NmbCursorAppendConfirm(cur_), 0) << Error();
  ASSERT_EQ(NmbCursorLast(reader), 1);
  EXPECT_EQ(Field(reader, "Name"), "Mosar");
  EXPECT_EQ(pic(reader), "1:" + link);

  // Plain values take the column's code, also over a typed one not posted.
  ASSERT_EQ(NmbCursorSetRecordNo(cur_, 2), 2);
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  ASSERT_EQ(typed(3, link), 0);
  ASSERT_EQ(NmbCursorSetBlob(cur_, kPic, plain.data(), 3), 0) << Error();
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();
  ASSERT_EQ(NmbCursorSetRecordNo(reader, 2), 2);
  EXPECT_EQ(pic(reader), "0:" + plain);
  NmbCursorDelete(reader);
}

TEST_F(CursorTest, FieldsDescribeTheRelation) {
  EXPECT_EQ(NmbCursorGetCountFields(cur_), 6);
  std::string name;
  ASSERT_EQ(NmbCursorGetFieldName(cur_, 3, name), 0);
  EXPECT_EQ(name, "Nation");
  EXPECT_EQ(NmbCursorGetDataType(cur_, 4), nmbLongInt);
  EXPECT_EQ(NmbCursorGetDataType(cur_, 5), nmbMemo);
  EXPECT_EQ(NmbCursorGetFieldName(cur_, 7, name), -10);
  int32_t base = 0;
  int baseField = 0;
  ASSERT_EQ(NmbCursorGetBaseField(cur_, 2, base, baseField), 0);
  EXPECT_EQ(base, rltn_);
  EXPECT_EQ(baseField, 2);
  ASSERT_EQ(NmbCursorGetPhysicalColumnName(cur_, 2, name), 0);
  EXPECT_EQ(name, "Name");
  EXPECT_EQ(NmbCursorCanModify(cur_), 1);
  // Not built here: model links and word filters fail with a recorded reason.
  EXPECT_EQ(NmbCursorSetLink(cur_, cur_, 1, "", ""), -100);
  EXPECT_EQ(ErrorCode(), 187);
  EXPECT_EQ(NmbCursorSetWordFilter(cur_, "ski", "Name", true), -100);
  EXPECT_EQ(ErrorCode(), 187);
  EXPECT_EQ(NmbCursorFindLinkedRecordId(cur_, 2, "x"), -10);
  EXPECT_EQ(ErrorCode(), 49);
}

TEST_F(CursorTest, AStaticLinkShowsTheChildrenOfTheParentRecord) {
  ASSERT_EQ(Run("create table N(Code char(3), Title char(20))"), 0) << Error();
  int32_t parent = NmbCursorCreate(sess_, Open("N"), "parent");
  ASSERT_GT(parent, 0) << Error();
  for (const char* code : {"AUT", "NOR", "ITA"}) {
    ASSERT_EQ(NmbCursorAppend(parent), 0);
    Set(parent, {{"Code", code}});
    ASSERT_EQ(NmbCursorAppendConfirm(parent), 0);
  }
  const std::string link = "$N[Code]=$T[Nation]";
  ASSERT_EQ(NmbCursorSetLink(cur_, parent, 2, "byname", link), 0) << Error();
  EXPECT_EQ(Walk(cur_), (Names{"Berg", "Dahl", "Lund"}));
  ASSERT_EQ(NmbCursorSetLink(cur_, parent, 1, "-Pts", link), 0) << Error();
  EXPECT_EQ(Walk(cur_), (Names{"Moser", "Huber", "Zeller"}));
  ASSERT_EQ(NmbCursorSetLink(cur_, parent, 3, "", link), 0);
  EXPECT_EQ(NmbCursorFirst(cur_), -11);

  // A new child takes the link values of the parent's current record.
  ASSERT_EQ(NmbCursorSetRecordNo(parent, 3), 3);
  ASSERT_EQ(NmbCursorAppendLinked(cur_, parent), 0) << Error();
  Set(cur_, {{"Name", "Rossi"}});
  ASSERT_EQ(NmbCursorAppendConfirm(cur_), 0) << Error();
  EXPECT_EQ(Walk(cur_), (Names{"Rossi"}));
  ASSERT_EQ(NmbCursorFirst(cur_), 1);
  EXPECT_EQ(Field(cur_, "Nation"), "ITA");
  // A child whose link column changes leaves the view.
  ASSERT_EQ(NmbCursorSetLink(cur_, parent, 1, "byname", "$T[Nation] = $N[Code]"), 0) << Error();
  ASSERT_EQ(NmbCursorFirst(cur_), 1);
  ASSERT_EQ(NmbCursorEdit(cur_), 0);
  Set(cur_, {{"Nation", "GER"}});
  ASSERT_EQ(NmbCursorEditConfirm(cur_), 0) << Error();
  EXPECT_EQ(Field(cur_, "Name"), "Moser");
  EXPECT_EQ(Walk(cur_), (Names{"Moser", "Zeller"}));

  // A link on a column no index leads with gets an index of its own; a NULL
  // parent value has no children.
  ASSERT_EQ(NmbCursorSetRecordNo(parent, 3), 3);
  ASSERT_EQ(NmbCursorEdit(parent), 0);
  Set(parent, {{"Title", "10"}});
  ASSERT_EQ(NmbCursorEditConfirm(parent), 0) << Error();
  ASSERT_EQ(NmbCursorSetLink(cur_, parent, 3, "", "$N[Title]=$T[Id]"), 0) << Error();
  EXPECT_EQ(Walk(cur_), (Names{"Cortez"}));
  ASSERT_EQ(NmbCursorSetLink(cur_, parent, 1, "", "$N[Title]=$T[Id]"), 0) << Error();
  EXPECT_EQ(NmbCursorFirst(cur_), -11);

  // Bad link texts; a null parent removes the link.
  EXPECT_EQ(NmbCursorSetLink(cur_, parent, 1, "", "$N[Nope]=$T[Nation]"), -100);
  EXPECT_EQ(ErrorCode(), 49);
  EXPECT_EQ(NmbCursorSetLink(cur_, parent, 1, "", "Code=Nation"), -100);
  EXPECT_EQ(NmbCursorSetLink(cur_, 0, 0, "", ""), 0);
  EXPECT_EQ(NmbCursorRowCount(cur_), 11);

  // A parent of another session cannot be linked.
  nmbtest::TempDir other;
  int16_t s2 = NmbSessCreate(other / "db");
  ASSERT_EQ(NmbSessCreateDatabase(s2, dbtDirectory, other / "db", tmlUnmanaged, temNone, ""), 0);
  ASSERT_EQ(NmbSessOpenDb(s2, other / "db", "", "", 0, 40960), 0);
  auto& local2 = dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(s2));
  ASSERT_EQ(NmbSqlExecuteText(local2.Catalog(), local2.Services(), "create table N(Code char(3))"), 0);
  int32_t n2 = NmbSessFindRltnHdl(s2, "N");
  if (n2 <= 0) n2 = NmbSessOpenTable(s2, "N", "", kNmbRightsWrite, true, false);
  int32_t foreign = NmbCursorCreate(s2, n2, "foreign");
  ASSERT_GT(foreign, 0);
  EXPECT_EQ(NmbCursorSetLink(cur_, foreign, 1, "", link), -16);
  EXPECT_EQ(ErrorCode(), 16);
  NmbSessCloseDb(s2);
  NmbSessDelete(s2);
  EXPECT_EQ(NmbCursorRowCount(foreign), -101);
}

TEST_F(CursorTest, SequenceNumbersAndMoves) {
  ASSERT_EQ(NmbCursorSetIndex(cur_, "byname", false), 0);
  EXPECT_EQ(NmbCursorSetSequenceNo(cur_, 3), 3);
  EXPECT_EQ(Field(cur_, "Name"), "Cortez");
  EXPECT_EQ(NmbCursorSetSequenceNo(cur_, 11), -11);
  EXPECT_EQ(Field(cur_, "Name"), "Cortez");
  ASSERT_EQ(NmbCursorSetRecordNo(cur_, 1), 1);  // Moser, 9th by name
  EXPECT_EQ(NmbCursorGetSequenceNo(cur_), 9);
  EXPECT_EQ(NmbCursorMoveBy(cur_, -2), 0);
  EXPECT_EQ(Field(cur_, "Name"), "Keller");
  EXPECT_EQ(NmbCursorMoveBy(cur_, 5), -11);
  EXPECT_EQ(NmbCursorSetRecordNo(cur_, -5), -11);
  EXPECT_EQ(NmbCursorSetRecordNo(cur_, 42), -11);
  EXPECT_EQ(NmbCursorSetRecordNo(cur_, -1), 0);
  EXPECT_EQ(NmbCursorRecordNo(cur_), -1);
}

// Every operation on a handle that names no cursor gives -101, whether the
// handle was never given out, is out of range, or was deleted.
TEST_F(CursorTest, EveryOperationOnABadHandleGivesMinus101) {
  int32_t closed = NmbCursorCreate(sess_, rltn_, "closed");
  ASSERT_GT(closed, 0);
  ASSERT_EQ(NmbCursorDelete(closed), 0);
  std::vector<uint8_t> buf(4096);
  std::string s;
  std::vector<int32_t> v;
  TNmbFieldSpec spec;
  int32_t h32 = 0;
  int i = 0;
  int16_t t = 0;
  const std::vector<std::pair<const char*, std::function<int32_t(int32_t)>>> ops = {
      {"Delete", [&](int32_t h) { return NmbCursorDelete(h); }},
      {"Refresh", [&](int32_t h) { return NmbCursorRefresh(h, true); }},
      {"CanModify", [&](int32_t h) { return NmbCursorCanModify(h); }},
      {"SetChangeCallback", [&](int32_t h) { return NmbCursorSetChangeCallback(h, {}); }},
      {"First", [&](int32_t h) { return NmbCursorFirst(h); }},
      {"Last", [&](int32_t h) { return NmbCursorLast(h); }},
      {"MoveBy", [&](int32_t h) { return NmbCursorMoveBy(h, 2); }},
      {"Next", [&](int32_t h) { return NmbCursorNext(h); }},
      {"RecordNo", [&](int32_t h) { return NmbCursorRecordNo(h); }},
      {"SetRecordNo", [&](int32_t h) { return NmbCursorSetRecordNo(h, 1); }},
      {"GetSequenceNo", [&](int32_t h) { return NmbCursorGetSequenceNo(h); }},
      {"SetSequenceNo", [&](int32_t h) { return NmbCursorSetSequenceNo(h, 1); }},
      {"RowCount", [&](int32_t h) { return NmbCursorRowCount(h); }},
      {"IsSequenced", [&](int32_t h) { return NmbCursorIsSequenced(h); }},
      {"CompareBookmarks", [&](int32_t h) { return NmbCursorCompareBookmarks(h, "", 1, 2); }},
      {"GetRecord", [&](int32_t h) { return NmbCursorGetRecord(h, buf.data()); }},
      {"SetRecord", [&](int32_t h) { return NmbCursorSetRecord(h, buf.data()); }},
      {"GetRecordSize", [&](int32_t h) { return NmbCursorGetRecordSize(h); }},
      {"GetRecordField", [&](int32_t h) { return NmbCursorGetRecordField(h, buf.data(), 1, s); }},
      {"SetFieldAsString", [&](int32_t h) { return NmbCursorSetFieldAsString(h, buf.data(), "Name", s); }},
      {"SetFieldAsStringW", [&](int32_t h) { return NmbCursorSetFieldAsStringW(h, buf.data(), "Name", u"x"); }},
      {"Append", [&](int32_t h) { return NmbCursorAppend(h); }},
      {"AppendDuplicate", [&](int32_t h) { return NmbCursorAppendDuplicate(h); }},
      {"AppendLinked", [&](int32_t h) { return NmbCursorAppendLinked(h, cur_); }},
      {"AppendWithIdInfo", [&](int32_t h) { return NmbCursorAppendWithIdInfo(h, "x"); }},
      {"AppendConfirm", [&](int32_t h) { return NmbCursorAppendConfirm(h); }},
      {"AppendCancel", [&](int32_t h) { return NmbCursorAppendCancel(h); }},
      {"Edit", [&](int32_t h) { return NmbCursorEdit(h); }},
      {"EditConfirm", [&](int32_t h) { return NmbCursorEditConfirm(h); }},
      {"EditCancel", [&](int32_t h) { return NmbCursorEditCancel(h); }},
      {"DeleteRecord", [&](int32_t h) { return NmbCursorDeleteRecord(h); }},
      {"DeleteMarkedRecords", [&](int32_t h) { return NmbCursorDeleteMarkedRecords(h, {}, false); }},
      {"GetCountFields", [&](int32_t h) { return NmbCursorGetCountFields(h); }},
      {"GetFieldSpec", [&](int32_t h) { return NmbCursorGetFieldSpec(h, 1, spec); }},
      {"GetFieldName", [&](int32_t h) { return NmbCursorGetFieldName(h, 1, s); }},
      {"GetDataType", [&](int32_t h) { return NmbCursorGetDataType(h, 1); }},
      {"GetEnumValue", [&](int32_t h) { return NmbCursorGetEnumValue(h, 1, "x"); }},
      {"GetLinkInfo", [&](int32_t h) { return NmbCursorGetLinkInfo(h, 1, 1, s); }},
      {"FindLinkedRecordId", [&](int32_t h) { return NmbCursorFindLinkedRecordId(h, 1, "x"); }},
      {"GetBaseField", [&](int32_t h) { return NmbCursorGetBaseField(h, 1, h32, i); }},
      {"GetPhysicalColumnName", [&](int32_t h) { return NmbCursorGetPhysicalColumnName(h, 1, s); }},
      {"SetIndex", [&](int32_t h) { return NmbCursorSetIndex(h, "byname", false); }},
      {"SetSortOrder", [&](int32_t h) { return NmbCursorSetSortOrder(h, "Name"); }},
      {"SetUserRange", [&](int32_t h) { return NmbCursorSetUserRange(h, buf.data(), buf.data(), 0, 0); }},
      {"ClearUserRange", [&](int32_t h) { return NmbCursorClearUserRange(h); }},
      {"FindKey", [&](int32_t h) { return NmbCursorFindKey(h, buf.data(), 0, true); }},
      {"GetRelationHandle", [&](int32_t h) { return NmbCursorGetRelationHandle(h); }},
      {"SetLink", [&](int32_t h) { return NmbCursorSetLink(h, cur_, 1, "", ""); }},
      {"SetUserSqlFilter", [&](int32_t h) { return NmbCursorSetUserSqlFilter(h, "Pts > 1", 0, true, 1); }},
      {"ActivateFilter", [&](int32_t h) { return NmbCursorActivateFilter(h); }},
      {"DeactivateFilter", [&](int32_t h) { return NmbCursorDeactivateFilter(h); }},
      {"SetWordFilter", [&](int32_t h) { return NmbCursorSetWordFilter(h, "x", "Name", true); }},
      {"AddMark", [&](int32_t h) { return NmbCursorAddMark(h, 1); }},
      {"RemoveMark", [&](int32_t h) { return NmbCursorRemoveMark(h, 1); }},
      {"ToggleMark", [&](int32_t h) { return NmbCursorToggleMark(h, 1); }},
      {"IsMarked", [&](int32_t h) { return NmbCursorIsMarked(h, 1); }},
      {"Unmark", [&](int32_t h) { return NmbCursorUnmark(h); }},
      {"GetMarks", [&](int32_t h) { return NmbCursorGetMarks(h, v); }},
      {"CountMarks", [&](int32_t h) { return NmbCursorCountMarks(h); }},
      {"SortMarks", [&](int32_t h) { return NmbCursorSortMarks(h, "Name"); }},
      {"GotoMark", [&](int32_t h) { return NmbCursorGotoMark(h, 1, true); }},
      {"Locate", [&](int32_t h) { return NmbCursorLocate(h, "Pts > 1", 0, 5); }},
      {"SearchAndReplace", [&](int32_t h) { return NmbCursorSearchAndReplace(h, "x", "y", false, {}); }},
      {"ExportInto", [&](int32_t h) { return NmbCursorExportInto(h, cur_, {}, false, 1, {}); }},
      {"InitGetBlob", [&](int32_t h) { return NmbCursorInitGetBlob(h, 5, -1, t); }},
      {"PerformGetBlob", [&](int32_t h) { return NmbCursorPerformGetBlob(h, buf.data(), 1); }},
      {"GetBlobChunk", [&](int32_t h) { return NmbCursorGetBlobChunk(h, 0, 1, buf.data()); }},
      {"InitSetBlob", [&](int32_t h) { return NmbCursorInitSetBlob(h, 5, 1); }},
      {"SetBlobChunk", [&](int32_t h) { return NmbCursorSetBlobChunk(h, 0, 1, buf.data()); }},
      {"SetBlob", [&](int32_t h) { return NmbCursorSetBlob(h, 5, buf.data(), 1); }},
      {"SetBlobTyped", [&](int32_t h) { return NmbCursorSetBlobTyped(h, 6, 1, buf.data(), 1); }},
  };
  for (int32_t bad : {closed, 0, -3, 65535, 65536, 70000})
    for (const auto& [name, op] : ops) EXPECT_EQ(op(bad), -101) << name << " on handle " << bad;
  // The good cursor is untouched by all of that.
  EXPECT_EQ(NmbCursorRowCount(cur_), 10);
}

TEST_F(CursorTest, CreationChecksTheSessionAndTheRelation) {
  EXPECT_EQ(NmbCursorCreate(77, rltn_, "x"), -105);
  EXPECT_EQ(NmbCursorCreate(sess_, 0, "x"), -17);
  EXPECT_EQ(NmbCursorCreate(sess_, rltn_ + 200, "x"), -17);      // an empty slot
  EXPECT_EQ(NmbCursorCreate(sess_, rltn_ + 256 * 3, "x"), -17);  // another session's handle
  // The lowest free slot is reused.
  int32_t a = NmbCursorCreate(sess_, rltn_, "a");
  int32_t b = NmbCursorCreate(sess_, rltn_, "b");
  ASSERT_EQ(b, a + 1);
  ASSERT_EQ(NmbCursorDelete(a), 0);
  EXPECT_EQ(NmbCursorCreate(sess_, rltn_, "c"), a);
  // A relation in use by a cursor cannot be closed; closing the database
  // disposes of the session's cursors.
  EXPECT_EQ(NmbRltnClose(rltn_), -51);
  ASSERT_EQ(NmbSessCloseDb(sess_), 0);
  EXPECT_EQ(NmbCursorRowCount(b), -101);
  EXPECT_EQ(NmbCursorRowCount(cur_), -101);
}

// A session kept in a static made before the first cursor is deleted at
// exit after the statics made later: deleting it (which disposes of its
// cursors) must not touch a cursor table that is gone. Run alone, as the
// test runner does, this test's process makes the cursor table itself.
TEST(CursorShutdown, ASessionDeletedAtExitAfterTheCursorsIsSafe) {
  nmbtest::TempDir dir;
  const std::string location = dir / "db";
  EXPECT_EXIT(
      {
        struct THolder {
          int16_t Sess;
          ~THolder() { NmbSessDelete(Sess); }
        };
        static THolder holder{NmbSessCreate(location)};
        NmbSessCreateDatabase(holder.Sess, dbtDirectory, location, tmlUnmanaged, temNone, "");
        NmbSessOpenDb(holder.Sess, location, "", "", 0, 40960);
        auto& local = dynamic_cast<TNmbLocalSession&>(*TSessionList::Instance().Get(holder.Sess));
        NmbSqlExecuteText(local.Catalog(), local.Services(), "create table T(Id integer)");
        int32_t rltn = NmbSessFindRltnHdl(holder.Sess, "T");
        if (rltn <= 0) rltn = NmbSessOpenTable(holder.Sess, "T", "", kNmbRightsWrite, true, false);
        int32_t cur = NmbCursorCreate(holder.Sess, rltn, "kept");
        std::exit(cur > 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CursorHandleTable, GivesTheLowestFreeSlotAndMinus2WhenFull) {
  TNmbHandleTable<int, kNmbMaxCursors> table;
  for (int32_t h = 1; h <= kNmbMaxCursors; ++h) ASSERT_EQ(table.Reserve(), h);
  EXPECT_EQ(table.Reserve(), -2);
  table.Set(300, std::make_shared<int>(7));
  EXPECT_EQ(*table.Get(300), 7);
  EXPECT_EQ(*table.Release(300), 7);
  EXPECT_EQ(table.Release(300), nullptr);
  table.Release(12);
  EXPECT_EQ(table.Reserve(), 12);
  EXPECT_EQ(table.Reserve(), 300);
  EXPECT_EQ(table.Reserve(), -2);
  EXPECT_EQ(table.Get(0), nullptr);
  EXPECT_EQ(table.Get(kNmbMaxCursors + 1), nullptr);
}

// A borrowed item lives as long as the borrow, even when its slot is
// emptied meanwhile; a released item is not kept alive by the releasing
// thread's memo, and a borrow after a release sees the slot's new state.
TEST(CursorHandleTable, BorrowsSeeReleasesAndKeepNothingAlive) {
  TNmbHandleTable<int, 8> table;
  int32_t h = table.Reserve();
  auto item = std::make_shared<int>(5);
  std::weak_ptr<int> watch = item;
  table.Set(h, std::move(item));
  for (int i = 0; i < 3; ++i) {
    auto b = table.Borrow(h);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, 5);
  }
  {
    auto b = table.Borrow(h);
    EXPECT_NE(table.Release(h), nullptr);
    EXPECT_EQ(*b, 5);  // still lent out
    EXPECT_FALSE(table.Borrow(h));
  }
  EXPECT_FALSE(table.Borrow(h));
  EXPECT_TRUE(watch.expired());
  // Another thread's release: this thread's memo lets go at its next borrow.
  int32_t g = table.Reserve();
  table.Set(g, std::make_shared<int>(6));
  std::weak_ptr<int> watch2 = table.Get(g);
  EXPECT_EQ(*table.Borrow(g), 6);
  std::thread([&] { table.Release(g); }).join();
  EXPECT_FALSE(table.Borrow(g));
  EXPECT_TRUE(watch2.expired());
  // A slot filled again under the same handle lends its new item.
  int32_t again = table.Reserve();
  ASSERT_EQ(again, h);
  table.Set(again, std::make_shared<int>(9));
  EXPECT_EQ(*table.Borrow(h), 9);
  EXPECT_FALSE(table.Borrow(0));
}

}  // namespace
