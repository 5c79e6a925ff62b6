// The query data set over a directory database: reading, the upsert the
// import does, joins, errors, Locate, parameters, editing states, filters,
// blobs and the refresh from other sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "DbError.h"
#include "NmbDataSet.h"
#include "NmbDatabase.h"
#include "NmbSessionApi.h"
#include "TempDir.h"
#include "TestErrors.h"

using namespace nmb;
using namespace nmb::components;
using nmbtest::MessageOf;

namespace {

// A directory database with the list tables, reached under the alias "Pistorae".
class QueryTest : public ::testing::Test {
 protected:
  // The database must be connected under the alias before any table is made, because every Query
  // reaches it only by that alias. The rows are chosen for later tests: list seasons and numbers
  // that sort non-trivially, a name with an apostrophe, a NULL birthdate, a lower-case "smithers",
  // and points for list 1 only.
  void SetUp() override {
    db.SetDatabaseName("Pistorae");
    db.SetLocation(tmp.Path());
    db.SetConnected(true);
    Exec(
        "create table A_listdef (fisid integer not null, seasoncode integer, listnumber integer, listname char(60), "
        "primary key (fisid))");
    Exec(
        "create table A_competitor (competitorid integer not null, fiscode char(10), lastname char(40), "
        "firstname char(40), nationcode char(3), gender char(1), birthdate date, primary key (competitorid))");
    Exec(
        "create table A_fispoints (listid integer not null, competitorid integer not null, dhpoints float(2), "
        "primary key (listid, competitorid))");
    for (const char* row : {"(1, 2025, 1, 'First list')", "(2, 2026, 3, 'Third list')", "(3, 2026, 2, 'Second list')"})
      Exec(std::string("insert into A_listdef values ") + row);
    for (const char* row : {"(10, '100', 'SMITH', 'Ann', 'USA', 'L', DATE '2001-02-01')",
                            "(11, '101', 'O''Neil', 'Bob', 'IRL', 'M', NULL)",
                            "(12, '102', 'smithers', 'Cy', 'CAN', 'M', DATE '1999-04-03')",
                            "(13, '103', 'Berg', 'Di', 'NOR', 'L', DATE '2000-06-05')"})
      Exec(std::string("insert into A_competitor values ") + row);
    for (const char* row : {"(1, 10, 12.5)", "(1, 11, 20)", "(1, 12, 33.25)"})
      Exec(std::string("insert into A_fispoints values ") + row);
  }

  // Returns what Execute reports, which the other-session test expects to be 1 for a one-row
  // insert.
  int Exec(const std::string& sql) { return db.Execute(sql); }

  // A new query on the alias with the given lines.
  std::unique_ptr<TNmbQuery> Query(const std::vector<std::string>& lines, bool live = true) {
    // The query is returned unopened so tests can set parameters, filters or sources first. live
    // defaults to true, and Scalar passes false.
    auto q = std::make_unique<TNmbQuery>();
    q->SetName("q");
    q->SetDatabaseName("Pistorae");
    q->SetSQL(lines);
    q->RequestLive = live;
    return q;
  }

  std::string Scalar(const std::string& sql) {
    auto q = Query({sql}, false);
    q->Open();
    return q->Eof() ? "<none>" : q->Fields(0).AsString();
  }

  nmbtest::TempDir tmp;
  TNmbDatabase db;
};

}  // namespace

TEST_F(QueryTest, LiveOneTableQueryIsEditedAndPosted) {
  // The text is split over lines, ends with an empty one, and has no space after select. All three
  // must still parse.
  auto q = Query({"select* from A_listdef", "order by seasoncode desc,listnumber desc", ""});
  q->Open();
  EXPECT_TRUE(q->CanModify());
  ASSERT_EQ(q->RecordCount(), 3);
  // The order of the text: season 2026 list 3 first.
  EXPECT_EQ(q->FieldByName("listname").AsString(), "Third list");
  // Traced order: (2026,3) Third, (2026,2) Second, (2025,1) First. So the second row has
  // listnumber 2 and fisid 3, which the Scalar below checks.
  q->Next();
  EXPECT_EQ(q->FieldByName("listnumber").AsInteger(), 2);
  q->Edit();
  EXPECT_EQ(q->State(), dsEdit);
  q->FieldByName("listname").SetAsString("Renamed");
  q->Post();
  EXPECT_EQ(q->State(), dsBrowse);
  EXPECT_EQ(q->FieldByName("listname").AsString(), "Renamed");
  q->Close();
  // Reading through a new query after Close confirms that Post wrote to the table, not only to the
  // result.
  EXPECT_EQ(Scalar("select listname from A_listdef where fisid = 3"), "Renamed");
}

TEST_F(QueryTest, UpsertByKeyAsTheImportDoesIt) {
  // Eof on a query filtered by the key decides between Insert and Edit. The key is set in both
  // branches.
  auto upsert = [&](int id, const std::string& name) {
    auto q = Query({"select * from A_competitor", "where competitorid=" + std::to_string(id)});
    q->Open();
    if (q->Eof())
      q->Insert();
    else
      q->Edit();
    q->FieldByName("competitorid").SetAsInteger(id);
    q->FieldByName("lastname").SetAsString(name);
    // The date is given as day.month.year text. It must be stored as a real date, as the decode
    // below shows.
    q->FieldByName("birthdate").SetAsString("24.12.1990");
    q->Post();
    q->Close();
  };
  upsert(20, "NEW");
  EXPECT_EQ(Scalar("select lastname from A_competitor where competitorid = 20"), "NEW");
  // The second call finds the row and so edits it: the count stays 1.
  upsert(20, "CHANGED");
  EXPECT_EQ(Scalar("select count(*) from A_competitor where competitorid = 20"), "1");
  EXPECT_EQ(Scalar("select lastname from A_competitor where competitorid = 20"), "CHANGED");
  // The date went in as a date: it reads back as one.
  auto q = Query({"select birthdate from A_competitor where competitorid = 20"});
  q->Open();
  TDateParts p = DecodeDateTime(q->Fields(0).AsDateTime());
  // The packed value is 1990*10000 + 12*100 + 24 = 19901224.
  EXPECT_EQ(p.Year * 10000 + p.Month * 100 + p.Day, 19901224);
}

TEST_F(QueryTest, JoinIsReadOnlyAndNamesTheSecondKeyColumn) {
  auto q =
      Query({"select * from A_competitor,A_fispoints", "where A_competitor.competitorid=A_fispoints.competitorid"});
  // The join stays read-only even though RequestLive is true by default.
  q->RequestStable = true;
  q->Open();
  EXPECT_FALSE(q->CanModify());
  // Both tables have competitorid, so the second one is named with the suffix _1.
  ASSERT_NE(q->FindField("competitorid_1"), nullptr);
  // Three rows: one per A_fispoints row, each matching one competitor.
  EXPECT_EQ(q->RecordCount(), 3);
  int rows = 0;
  for (q->First(); !q->Eof(); q->Next()) {
    EXPECT_EQ(q->FieldByName("competitorid").AsInteger(), q->FieldByName("competitorid_1").AsInteger());
    ++rows;
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(MessageOf([&] { q->Edit(); }), "Cannot modify a read-only dataset");
}

TEST_F(QueryTest, TextsWithoutResultAndEmptyTexts) {
  const std::string insert = "insert into A_listdef values (9, 2020, 9, 'x')";
  auto q = Query({insert});
  try {
    // An INSERT given to Open raises ENoResultSet, with the statement as its message. The
    // statement still runs (the count becomes 4), and the query stays inactive.
    q->Open();
    FAIL() << "an INSERT opened";
  } catch (const ENoResultSet& e) {
    EXPECT_EQ(std::string(e.what()), insert);
  }
  EXPECT_FALSE(q->Active());
  EXPECT_EQ(Scalar("select count(*) from A_listdef"), "4");  // it did run

  // ExecSQL of a SELECT runs it without opening and counts its rows.
  auto s = Query({"select * from A_competitor where gender = 'L'"});
  // Two rows: Ann and Di have gender 'L'.
  EXPECT_EQ(s->ExecSQL(), 2);
  EXPECT_FALSE(s->Active());

  // Lines that are empty or blank count as no text, for Open and ExecSQL alike.
  auto empty = Query({"", "  "});
  EXPECT_EQ(MessageOf([&] { empty->Open(); }), "The SQL statement contains no text");
  EXPECT_EQ(MessageOf([&] { empty->ExecSQL(); }), "The SQL statement contains no text");
}

TEST_F(QueryTest, SyntaxErrorCarriesRowColumnAndLine) {
  // The misspelt keyword is on the second line, hence ErrorRow 2.
  auto q = Query({"select *", "from A_listdef wher fisid = 1"});
  try {
    q->Open();
    FAIL() << "opened";
  } catch (const ENimbraSQLError& e) {
    EXPECT_EQ(e.NmbError, -59);
    EXPECT_EQ(e.ErrorRow, 2);
    EXPECT_GT(e.ErrorCol, 1);
    const std::string m = e.what();
    // rfind with position 0 tests only for the message prefix.
    EXPECT_EQ(m.rfind("The SQL command has an error at row 2, column " + std::to_string(e.ErrorCol) + ": \r\n", 0), 0u)
        << m;
    // The error line up to the column follows.
    EXPECT_NE(m.find("\r\nfrom A_listdef wher"), std::string::npos) << m;
  }
  // A failed Open leaves the query unprepared.
  EXPECT_FALSE(q->Prepared());
  auto bad = Query({"update A_listdef set nosuchcolumn = 1"});
  EXPECT_NE(MessageOf([&] { bad->ExecSQL(); }), "");
  // A failed ExecSQL leaves RowsAffected at -1.
  EXPECT_EQ(bad->RowsAffected(), -1);
}

TEST_F(QueryTest, LocateQuotesValuesAndFollowsTheCursorOrder) {
  auto q = Query({"select * from A_competitor order by lastname"});
  q->Open();
  struct Case {
    std::string fields;
    std::vector<TVariant> values;
    TLocateOptions options;
    int found;  // competitorid, 0: not found
  } const cases[] = {
      // Partial and case-insensitive: the first in the query's order.
      {"lastname", {TVariant("smi")}, loPartialKey | loCaseInsensitive, 10},
      {"lastname", {TVariant("smithers")}, 0, 12},
      {"lastname", {TVariant("SMI")}, 0, 0},
      {"lastname", {TVariant("O'Neil")}, 0, 11},
      {"birthdate", {TVariant()}, 0, 11},
      {"nationcode;gender", {TVariant("NOR"), TVariant("L")}, 0, 13},
      {"competitorid", {TVariant(12)}, 0, 12},
  };
  // Each case starts from the first row, so "first match" means the first in the lastname order.
  for (const Case& c : cases) {
    q->First();
    const bool found = q->Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.found != 0) << c.fields << " " << c.values[0].AsString();
    if (found) EXPECT_EQ(q->FieldByName("competitorid").AsInteger(), c.found) << c.fields;
  }
  // A failed Locate leaves the data set where it was.
  q->First();
  q->Next();
  const int before = q->FieldByName("competitorid").AsInteger();
  EXPECT_FALSE(q->Locate("lastname", {TVariant("nobody")}, 0));
  EXPECT_EQ(q->FieldByName("competitorid").AsInteger(), before);
  // String and enum values are wrapped in single quotes, with any inner apostrophe doubled.
  EXPECT_EQ(TNmbDataSet::FormatConditionValue(dtString, 0, TVariant("it's")), "'it''s'");
  EXPECT_EQ(TNmbDataSet::FormatConditionValue(dtEnum, 0, TVariant("a'b")), "'a''b'");
}

TEST_F(QueryTest, ParametersOfEveryTypeReachTheEngine) {
  // One column per parameter type, read back field by field below.
  Exec(
      "create table P (i integer, s char(20), w wchar(20), f float(2), b boolean, d date, t time(4), "
      "ts timestamp, bi bigint, m longvarchar, bl longvarbinary)");
  auto q = Query({"insert into P values (:i, :s, :w, :f, :b, :d, :t, :ts, :bi, :m, :bl)"});
  // Eleven named parameters are parsed from the text.
  ASSERT_EQ(q->Params().Count(), 11);
  q->ParamByName("i").SetAsInteger(-7);
  q->ParamByName("s").SetAsString("O'Hara");
  q->ParamByName("w").SetAsWideString(u"\u00e9t\u00e9");
  q->ParamByName("f").SetAsFloat(2.5);
  q->ParamByName("b").SetAsBoolean(true);
  q->ParamByName("d").SetAsDate(EncodeDateTime({2024, 2, 29}));
  q->ParamByName("t").SetAsTime(EncodeDateTime({1899, 12, 30, 12, 34, 56, 789}));
  q->ParamByName("ts").SetAsDateTime(EncodeDateTime({2001, 1, 2, 3, 4, 5, 6}));
  // 9007199254740993 is 2^53+1, which a double cannot hold exactly. Reading it back unchanged
  // shows it went through as a 64-bit integer.
  q->ParamByName("bi").SetAsLargeInt(9007199254740993LL);
  q->ParamByName("m").SetAsMemo("line 1\r\nline 2");
  // The explicit length 3 keeps the leading zero byte in the blob.
  q->ParamByName("bl").SetAsBlob(std::string("\x00\x01\xff", 3));
  EXPECT_EQ(q->ExecSQL(), 1);
  auto r = Query({"select * from P"});
  r->Open();
  EXPECT_EQ(r->FieldByName("i").AsInteger(), -7);
  EXPECT_EQ(r->FieldByName("s").AsString(), "O'Hara");
  // The UTF-16 value comes back through AsString as the UTF-8 bytes of the same text.
  EXPECT_EQ(r->FieldByName("w").AsString(), "\xc3\xa9t\xc3\xa9");
  EXPECT_DOUBLE_EQ(r->FieldByName("f").AsFloat(), 2.5);
  EXPECT_TRUE(r->FieldByName("b").AsBoolean());
  EXPECT_EQ(r->FieldByName("d").AsString(), "29.02.2024");
  TDateParts t = DecodeDateTime(r->FieldByName("t").AsDateTime());
  // time(4) keeps milliseconds: 12*10000000 + 34*100000 + 56*1000 + 789 = 123456789.
  EXPECT_EQ(t.Hour * 10000000 + t.Minute * 100000 + t.Second * 1000 + t.Millisecond, 123456789);
  TDateParts ts = DecodeDateTime(r->FieldByName("ts").AsDateTime());
  EXPECT_EQ(ts.Year * 10000 + ts.Month * 100 + ts.Day, 20010102);
  // 3*10000000 + 4*100000 + 5*1000 + 6 = 30405006.
  EXPECT_EQ(ts.Hour * 10000000 + ts.Minute * 100000 + ts.Second * 1000 + ts.Millisecond, 30405006);
  EXPECT_EQ(r->FieldByName("bi").AsLargeInt(), 9007199254740993LL);
  EXPECT_EQ(r->FieldByName("m").AsString(), "line 1\r\nline 2");
  EXPECT_EQ(r->FieldByName("bl").Value().RawBytes(), std::string("\x00\x01\xff", 3));
  r->Close();

  // An unsigned value is no parameter type; a null goes in as NULL.
  q->ParamByName("i").SetValue(TVariant::Integer(varWord, 5));
  EXPECT_EQ(MessageOf([&] { q->ExecSQL(); }), "Unknown SQL parameter type.");
  EXPECT_EQ(q->RowsAffected(), -1);
  q->ParamByName("i").Clear();
  EXPECT_EQ(q->ExecSQL(), 1);
  EXPECT_EQ(Scalar("select count(*) from P where i is null"), "1");
}

TEST_F(QueryTest, ALongerTextParameterLaterIsNotCut) {
  auto q = Query({"select competitorid from A_competitor where lastname = :n"});
  // Preparing happens before the parameter has any value. The later value "smithers" is longer
  // than "Berg" and must still match whole.
  q->Prepare();  // declared with the length of the value then: none
  q->ParamByName("n").SetAsString("Berg");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->Fields(0).AsInteger(), 13);
  q->Close();
  q->ParamByName("n").SetAsString("smithers");
  q->Open();
  ASSERT_FALSE(q->Eof()) << "the longer value was cut";
  EXPECT_EQ(q->Fields(0).AsInteger(), 12);
}

TEST_F(QueryTest, InsertCancelAndDeleteLeaveTheStatedPosition) {
  auto q = Query({"select * from A_listdef order by fisid"});
  q->Open();
  // After Next the current row is fisid 2.
  q->Next();  // fisid 2
  q->Insert();
  EXPECT_EQ(q->State(), dsInsert);
  // Cancel returns to the row current before Insert, and the row count stays 3.
  q->Cancel();
  EXPECT_EQ(q->State(), dsBrowse);
  EXPECT_EQ(q->FieldByName("fisid").AsInteger(), 2);
  EXPECT_EQ(q->RecordCount(), 3);

  // Delete every row; the last delete leaves after-last and no rows.
  q->First();
  while (!q->IsEmpty()) q->Delete();
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(q->RecordCount(), 0);
  // Cancelling an insert into the empty table leaves it empty.
  q->Insert();
  q->Cancel();
  EXPECT_TRUE(q->Eof());
  EXPECT_TRUE(q->IsEmpty());
  q->Close();
  // The deletes reached the table, not just the result.
  EXPECT_EQ(Scalar("select count(*) from A_listdef"), "0");
}

TEST_F(QueryTest, RequiredFieldsRefuseNullWhenCleared) {
  auto q = Query({"select * from A_listdef where fisid = 1"});
  q->Open();
  q->Edit();
  // fisid is declared not null, so clearing it raises at once. listname is nullable.
  EXPECT_EQ(MessageOf([&] { q->FieldByName("fisid").Clear(); }), "Field 'fisid' must have a value");
  q->FieldByName("listname").Clear();  // nullable: stores null
  q->Post();
  q->Close();
  EXPECT_EQ(Scalar("select count(*) from A_listdef where listname is null"), "1");
}

TEST_F(QueryTest, TimePrecisionAndEnumerationValues) {
  // Only id is inserted, so t3, t2 and e start as null. The bracketed item name contains a space.
  Exec("create table T (id integer, t3 time(3), t2 time(2), e enum(red, green, [dark blue]))");
  Exec("insert into T (id) values (1)");
  auto q = Query({"select * from T"});
  q->Open();
  // Item values count from 1; a name that is no item is refused.
  EXPECT_EQ(q->GetEnumValue(4, "green"), 2);
  // Names match without regard to case: "RED" gives 1.
  EXPECT_EQ(q->GetEnumValue(4, "RED"), 1);
  EXPECT_NE(MessageOf([&] { q->GetEnumValue(4, "purple"); }), "");
  q->Edit();
  q->FieldByName("t3").SetAsDateTime(EncodeDateTime({1899, 12, 30, 12, 34, 56, 789}));
  // By these checks, time(3) keeps whole seconds and time(2) whole minutes. So 12:34:56.789
  // becomes 12:34:57, and 23:59:40 rounds to 24:00, which wraps to 0.
  q->FieldByName("t2").SetAsDateTime(EncodeDateTime({1899, 12, 30, 23, 59, 40, 0}));  // rounds past midnight
  EXPECT_EQ(MessageOf([&] { q->FieldByName("e").SetAsString("purple"); }),
            "'purple' is not a valid enumeration value for this field");
  q->FieldByName("e").SetAsString("dark blue");
  q->Post();
  TDateParts p = DecodeDateTime(q->FieldByName("t3").AsDateTime());
  EXPECT_EQ(p.Hour * 10000 + p.Minute * 100 + p.Second, 123457);
  EXPECT_EQ(p.Millisecond, 0);
  EXPECT_EQ(q->FieldByName("e").AsString(), "dark blue");
  p = DecodeDateTime(q->FieldByName("t2").AsDateTime());
  EXPECT_EQ(p.Hour * 10000 + p.Minute * 100 + p.Second, 0);
}

TEST_F(QueryTest, AFailedPostKeepsTheStateTheBufferAndTheTable) {
  auto q = Query({"select * from A_listdef order by fisid"});
  q->Open();
  q->Insert();
  // Key 2 already exists, so Post fails. The state, the field values and the table count stay as
  // they were.
  q->FieldByName("fisid").SetAsInteger(2);  // the key of an existing row
  q->FieldByName("listname").SetAsString("Duplicate");
  EXPECT_NE(MessageOf([&] { q->Post(); }), "");
  EXPECT_EQ(q->State(), dsInsert);
  EXPECT_EQ(q->FieldByName("fisid").AsInteger(), 2);
  EXPECT_EQ(q->FieldByName("listname").AsString(), "Duplicate");
  EXPECT_EQ(Scalar("select count(*) from A_listdef"), "3");
  // Corrected, the same insert posts.
  q->FieldByName("fisid").SetAsInteger(4);
  q->Post();
  EXPECT_EQ(q->State(), dsBrowse);
  EXPECT_EQ(Scalar("select listname from A_listdef where fisid = 4"), "Duplicate");

  q->First();
  q->Edit();
  // Editing row 1 to key 3 also collides. The state stays dsEdit, Cancel restores 1, and row 1
  // still exists.
  q->FieldByName("fisid").SetAsInteger(3);
  EXPECT_NE(MessageOf([&] { q->Post(); }), "");
  EXPECT_EQ(q->State(), dsEdit);
  EXPECT_EQ(q->FieldByName("fisid").AsInteger(), 3);
  q->Cancel();
  EXPECT_EQ(q->FieldByName("fisid").AsInteger(), 1);
  EXPECT_EQ(Scalar("select count(*) from A_listdef where fisid = 1"), "1");
}

TEST_F(QueryTest, RecordFilterCountsAcceptedRowsAndKeepsThePosition) {
  auto q = Query({"select * from A_competitor order by competitorid"});
  // The filter is set before Open and accepts only "M": competitors 11 and 12. Open lands on 11,
  // the first accepted row.
  q->SetFiltered(true);
  q->OnFilterRecord = [](TDataSet& ds, bool& accept) { accept = ds.FieldByName("gender").AsString() == "M"; };
  q->Open();
  EXPECT_EQ(q->FieldByName("competitorid").AsInteger(), 11);
  q->Next();
  EXPECT_EQ(q->FieldByName("competitorid").AsInteger(), 12);
  // RecordCount counts only accepted rows and does not move the current row, which stays on 12.
  EXPECT_EQ(q->RecordCount(), 2);
  EXPECT_EQ(q->FieldByName("competitorid").AsInteger(), 12);
  q->Next();
  EXPECT_TRUE(q->Eof());

  // A filter text works in the cursor.
  auto f = Query({"select * from A_competitor"});
  f->Open();
  // A filter text set after Open: USA and CAN give 2, and turning filtering off gives back all 4.
  f->SetFilter("nationcode = 'USA' or nationcode = 'CAN'");
  f->SetFiltered(true);
  EXPECT_EQ(f->RecordCount(), 2);
  f->SetFiltered(false);
  EXPECT_EQ(f->RecordCount(), 4);
}

TEST_F(QueryTest, MemosWideMemosAndBlobsRoundTrip) {
  // Only id is inserted, so the memo, wide memo and blob start null.
  Exec("create table B (id integer not null, m longvarchar, w longvarwchar, bl longvarbinary, primary key (id))");
  Exec("insert into B (id) values (1)");
  auto q = Query({"select * from B"});
  q->Open();
  EXPECT_TRUE(q->FieldByName("m").IsNull());
  q->Edit();
  // A 700-character memo with a CRLF prefix. It is read back after Close and Open, so it was
  // stored whole.
  const std::string memo(700, 'x');
  q->FieldByName("m").SetAsString("cr\r\n" + memo);
  q->FieldByName("w").SetValue(TVariant(std::u16string(u"\u20ac uro")));
  q->FieldByName("bl").SetValue(TVariant::Bytes(std::string("\x00\x10\x20", 3)));
  q->Post();
  q->Close();
  q->Open();
  EXPECT_EQ(q->FieldByName("m").AsString(), "cr\r\n" + memo);
  EXPECT_EQ(q->FieldByName("w").Value().AsWide(), u"\u20ac uro");
  EXPECT_EQ(q->FieldByName("bl").Value().RawBytes(), std::string("\x00\x10\x20", 3));
  // Streams: a write stream replaces the value.
  q->Edit();
  {
    // The block ends the stream before Post. Its write replaces the whole earlier memo with
    // "short".
    auto s = q->CreateBlobStream(q->FieldByName("m"), bmWrite);
    s->Write("short", 5);
  }
  q->Post();
  EXPECT_EQ(q->FieldByName("m").AsString(), "short");
  // Links name files inside the database folder only.
  q->Edit();
  // An empty name, an absolute path outside the folder and a relative path leading out are all
  // refused.
  EXPECT_EQ(MessageOf([&] { q->LinkBlob(q->FieldByName("bl"), ""); }), "Blob file name to link must not be empty");
  EXPECT_NE(MessageOf([&] { q->LinkBlob(q->FieldByName("bl"), "/etc/passwd"); }), "");
  EXPECT_NE(MessageOf([&] { q->LinkBlob(q->FieldByName("bl"), "../outside"); }), "");
  { std::ofstream(tmp / "pic.bin", std::ios::binary) << "PICTURE"; }
  // After the link and a reopen, the stored name is relative ("pic.bin") and the value is the
  // file's content.
  q->LinkBlob(q->FieldByName("bl"), tmp / "pic.bin");
  q->Post();
  q->Close();
  q->Open();
  EXPECT_EQ(q->GetLinkedBlobFileName(q->FieldByName("bl")), "pic.bin");
  EXPECT_EQ(q->FieldByName("bl").Value().RawBytes(), "PICTURE");
}

TEST_F(QueryTest, ALiveResultKeepsItsTableWhenUnneededTablesAreClosed) {
  auto q = Query({"select * from A_listdef where fisid = 1"});
  q->Open();  // not prepared: the statement is gone, the result stays
  // Closing the cached tables still lets the open, unprepared result edit and post.
  db.CloseCachedTables();
  q->Edit();
  q->FieldByName("listname").SetAsString("after sweep");
  q->Post();
  q->Close();
  EXPECT_EQ(Scalar("select listname from A_listdef where fisid = 1"), "after sweep");
}

TEST_F(QueryTest, RefreshShowsChangesOfAnotherSession) {
  auto q = Query({"select * from A_listdef"});
  q->Open();
  ASSERT_EQ(q->RecordCount(), 3);
  {
    // A second database with another alias on the same folder. The block closes it before the
    // refresh.
    TNmbDatabase other;
    other.SetDatabaseName("other");
    other.SetLocation(tmp.Path());
    other.SetConnected(true);
    EXPECT_EQ(other.Execute("insert into A_listdef values (7, 2027, 1, 'From elsewhere')"), 1);
  }
  // After the refresh, the open query sees the row the other session inserted.
  db.RefreshDataSets();
  EXPECT_EQ(q->RecordCount(), 4);
  EXPECT_TRUE(q->Locate("fisid", {TVariant(7)}, 0));
}

TEST_F(QueryTest, MasterDataSourceSuppliesParameters) {
  auto master = Query({"select * from A_listdef order by fisid"});
  TDataSource source;
  source.SetDataSet(master.get());
  auto detail = Query({"select * from A_fispoints where listid = :fisid order by competitorid"});
  detail->SetDataSource(&source);
  // Refused, because the source's data set is master itself.
  EXPECT_NE(MessageOf([&] { master->SetDataSource(&source); }), "");
  master->Open();
  detail->Open();
  // Master starts on fisid 1, which has three points. Moving master re-reads the detail with the
  // new current fisid.
  EXPECT_EQ(detail->RecordCount(), 3);
  master->Next();  // list 2 has no points
  EXPECT_TRUE(detail->Active());
  EXPECT_EQ(detail->RecordCount(), 0);
  master->First();
  EXPECT_EQ(detail->RecordCount(), 3);
}

TEST_F(QueryTest, CheckOpensTheReportAndOpenFiresTheScrollOnce) {
  TNmbQuery report;
  // Check fills the report query. A sound table yields no rows but still has the Description
  // field, and an unknown table raises.
  db.Check("A_listdef", report);
  ASSERT_TRUE(report.Active());
  EXPECT_EQ(report.RecordCount(), 0);  // a sound table: no fault
  EXPECT_NE(report.FindField("Description"), nullptr);
  EXPECT_NE(MessageOf([&] { db.Check("nosuchtable", report); }), "");

  std::string log;
  auto q = Query({"select * from A_listdef"});
  q->BeforeScroll = [&](TDataSet&) { log += "B"; };
  q->AfterScroll = [&](TDataSet&) { log += "S"; };
  q->AfterOpen = [&](TDataSet&) { log += "O"; };
  q->Open();
  // Open fires AfterOpen and then one AfterScroll, and never BeforeScroll.
  EXPECT_EQ(log, "OS");
}
