// Expressions on stored tables: check constraints and computed columns take
// effect once the SQL layer is installed, and index bounds chosen for a
// condition hold every row the condition accepts.
#include <gtest/gtest.h>

#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbRecordValues.h"
#include "NmbSessionApi.h"
#include "NmbSqlCondition.h"
#include "NmbSqlExecute.h"
#include "TempDir.h"
#include "TestDatabase.h"

using namespace nmb;

namespace {

// Test database whose constructor turns on the SQL expression layer before the database is opened,
// so that check constraints and computed columns in the DDL below take effect.
class Db : public nmbtest::TTestDatabase {
 public:
  // The comma expression runs NmbInstallSqlExpressions() while the base-class argument is
  // evaluated, so the SQL layer is installed before TTestDatabase is constructed with the
  // location.
  explicit Db(const std::string& location) : TTestDatabase((NmbInstallSqlExpressions(), location)) {}
  // DDL statements here are expected to return 0; the engine's message is then read through
  // Error().
  int32_t Run(const std::string& sql) { return NmbSqlExecuteText(Catalog(), Services(), sql); }
  std::string Error() { return LastError().Msg; }
  int16_t ErrorCode() { return LastError().Code; }
  TNmbBaseTable& Table(const std::string& name) {
    TNmbBaseTable* t = FindTable(name);
    EXPECT_NE(t, nullptr) << Error();
    return *t;
  }
};

// Appends a row given as texts (none: NULL) after computing its
// calculations the way a new record is posted; the result of AppendRecord.
int32_t Append(TNmbBaseTable& t, const std::vector<std::optional<std::string>>& values) {
  // The buffer holds one raw record of the table's record size. It is reused for both calculation
  // passes and for the append.
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  EXPECT_GE(t.InitRecord(rec.data(), true), 0);
  TNmbPendingBlobs blobs;
  // The initialization pass runs before any field is set, which is where defaults land. In
  // ComputedAndDefaultColumnsGetTheirValues, row 1 gives no nation and reads back 'SUI'. Row 2
  // then overwrites it with 'AUT'.
  EXPECT_EQ(t.BerechneFormeln(rec.data(), kNmbCalcInitialization), 0);
  for (size_t c = 0; c < values.size(); ++c)
    if (values[c]) NmbSetFieldText(t, rec.data(), static_cast<int>(c), values[c], blobs);
  // This second pass sees the values just set. It fills computed columns and tests check and NOT
  // NULL rules. A negative code such as -167, -178 or -47 returns here, so the record is never
  // appended.
  int16_t rc = t.BerechneFormeln(rec.data(), kNmbCalcAppending | kNmbCalcUpdating);
  if (rc < 0) return rc;
  return t.AppendRecord(rec.data(), blobs);
}

// Walks the records by record number until a non-positive number ends the chain. Each record gives
// the text of column c, or "NULL".
std::vector<std::string> Column(TNmbBaseTable& t, int c) {
  std::vector<std::string> out;
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
    EXPECT_GE(t.ReadRecord(n, rec.data()), 0);
    out.push_back(NmbGetFieldText(t, rec.data(), c).value_or("NULL"));
  }
  return out;
}

}  // namespace

TEST(ExprTable, CheckConstraintRefusesTheRecordWithCode167) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_EQ(db.Run("create table T(id integer not null, rank integer, name char(10), "
                   "check (rank > 0 and rank < 1000), check (name <> 'bad'))"),
            0)
      << db.Error();
  TNmbBaseTable& t = db.Table("T");
  EXPECT_GT(Append(t, {"1", "5", "ok"}), 0) << db.Error();
  // A rank of 0 fails "rank > 0". The error message names the failing condition text, as the next
  // line checks.
  EXPECT_EQ(Append(t, {"2", "0", "ok"}), -167);
  EXPECT_NE(db.Error().find("rank > 0"), std::string::npos) << db.Error();
  EXPECT_EQ(Append(t, {"3", "5", "bad"}), -167);
  // A NULL makes the condition unknown, which is not true: refused as well.
  EXPECT_EQ(Append(t, {"4", std::nullopt, "ok"}), -167);
  // Only the first record was stored, so every refused append left nothing behind.
  EXPECT_EQ(t.RecordCount(), 1);
}

TEST(ExprTable, ComputedAndDefaultColumnsGetTheirValues) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_EQ(db.Run("create table T(id integer not null, pts integer, "
                   "ptsstr char(10) set str(pts / 100, 2, 2, ''), "
                   "twice integer set pts * 2, "
                   "nation char(3) default 'SUI', "
                   "quad integer set twice * 2)"),
            0)
      << db.Error();
  TNmbBaseTable& t = db.Table("T");
  // Only id and pts are given; the computed columns and the default fill the rest. ptsstr is
  // str(1234 / 100, 2, 2, '') = "12.34", twice is 2468, and quad, computed from twice, is 4936.
  ASSERT_GT(Append(t, {"1", "1234"}), 0) << db.Error();
  // Values passed for computed columns are recalculated from pts. A NULL pts makes every computed
  // column NULL, while the given nation 'AUT' is kept.
  ASSERT_GT(Append(t, {"2", std::nullopt, std::nullopt, std::nullopt, "AUT"}), 0) << db.Error();
  EXPECT_EQ(Column(t, 2), (std::vector<std::string>{"12.34", "NULL"}));
  EXPECT_EQ(Column(t, 3), (std::vector<std::string>{"2468", "NULL"}));
  EXPECT_EQ(Column(t, 4), (std::vector<std::string>{"SUI", "AUT"}));
  EXPECT_EQ(Column(t, 5), (std::vector<std::string>{"4936", "NULL"}));
}

TEST(ExprTable, ComputedValueErrorsAreRecorded) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_EQ(db.Run("create table T(id integer not null, pts integer, r integer not null set 100 div pts)"), 0)
      << db.Error();
  TNmbBaseTable& t = db.Table("T");
  // 100 div 0 refuses the record with -178. A NULL pts makes r NULL, which breaks its NOT NULL
  // rule with -47. A pts of 7 gives 100 div 7 = 14.
  EXPECT_EQ(Append(t, {"1", "0"}), -178);
  EXPECT_EQ(Append(t, {"1", std::nullopt}), -47);
  EXPECT_EQ(Append(t, {"1", "7"}), 1);
  EXPECT_EQ(Column(t, 2), std::vector<std::string>{"14"});
}

// For every condition, the chosen index and bounds hold every row the
// condition accepts (checked against all rows), and literals are never
// narrowed to the column type.
TEST(ExprTable, IndexBoundsCoverEveryMatchingRow) {
  nmbtest::TempDir dir;
  Db db(dir / "db");
  ASSERT_EQ(db.Run("create table T(id integer not null, rank smallint, name char(6), pts float, born date)"), 0)
      << db.Error();
  ASSERT_EQ(db.Run("create index byrank on T (rank)"), 0) << db.Error();
  ASSERT_EQ(db.Run("create index byname on T (name)"), 0) << db.Error();
  ASSERT_EQ(db.Run("create index bypts on T (pts)"), 0) << db.Error();
  ASSERT_EQ(db.Run("create index byborn on T (born)"), 0) << db.Error();
  TNmbBaseTable& t = db.Table("T");
  // The names differ only in case, so bounds on name must hold rows that compare equal without
  // regard to case.
  const char* names[] = {"abel", "Abel", "BERT", "bert", "carl", "Zoe", "zz"};
  // The rank is i - 10, giving -9..59, with every tenth row NULL. The name cycles through the
  // seven texts. The born day cycles through 01..09 of January 2001.
  for (int i = 0; i < 70; ++i)
    ASSERT_GT(Append(t, {std::to_string(i), i % 10 ? std::optional<std::string>(std::to_string(i - 10)) : std::nullopt,
                         names[i % 7], std::to_string(i * 0.1), "0" + std::to_string(1 + i % 9) + ".01.2001"}),
              0)
        << db.Error();
  struct TCase {
    const char* Condition;
    // An empty name means the condition is expected to choose no index at all.
    const char* Index;  // "" for none
  };
  const TCase cases[] = {
      {"rank >= 30.5", "byrank"},
      {"rank > 30.5", "byrank"},
      {"rank <= 30.5", "byrank"},
      {"rank < -3.5", "byrank"},
      {"rank = 30.5", "byrank"},
      {"rank = 12", "byrank"},
      {"rank = 100000", "byrank"},
      {"rank <= 100000", ""},
      {"rank >= -100000 AND rank < 3", "byrank"},
      {"rank BETWEEN 2.5 AND 7.5", "byrank"},
      {"30.5 <= rank", "byrank"},
      {"rank > 9223372036854775807", "byrank"},
      {"rank = NULL", "byrank"},
      {"rank = 5 OR rank = 6", ""},
      {"NOT (rank = 5)", ""},
      {"name = 'bert'", "byname"},
      {"name >= 'B' AND name < 'C'", "byname"},
      {"name = 'abelxxxxxx'", ""},
      {"name < 'carlxxxxxx'", ""},
      {"name LIKE 'BE%'", "byname"},
      {"name LIKE '%e%'", ""},
      {"pts = 0.3", "bypts"},
      {"pts > 1 AND pts <= 2.2", "bypts"},
      {"pts >= 6", "bypts"},
      {"born = '03.01.2001'", "byborn"},
      {"born > 03.01.2001_12:00:00.000", "byborn"},
      {"rank > 3 AND name = 'carl'", "byname"},
      {"id = 5", ""},
  };
  std::vector<uint8_t> rec(static_cast<size_t>(t.GetRecordSize()));
  for (const TCase& c : cases) {
    // A fresh context for each case, so the table numbers and names from the previous condition do
    // not carry over.
    TNmbExprContext ctx;
    ctx.Level = t.Level();
    // The returned number identifies this table to both FindBestIndexAndBounds and Evaluate.
    int no = ctx.AddBaseTable(t);
    TNmbSqlCondition cond(c.Condition);
    cond.Prepare(ctx);
    TNmbIndexBounds b;
    // A negative result means no usable index. Then only the expected empty name is checked.
    int idx = cond.FindBestIndexAndBounds(no, t, b);
    EXPECT_EQ(idx < 0 ? std::string() : t.IndexName(idx), c.Index) << c.Condition;
    if (idx < 0) continue;
    const TNmbColumnDef& col = t.Schema().Columns.GetColumnDef(b.Column);
    for (int32_t n = t.GetFirstRecordNo(); n > 0; n = t.GetNextRecordNo(n)) {
      ASSERT_GE(t.ReadRecord(n, rec.data()), 0);
      // Only rows the condition makes true must fall inside the bounds. Rows that are false or
      // unknown may lie anywhere.
      if (cond.Evaluate(no, rec.data()) != tbvTrue) continue;
      EXPECT_FALSE(b.Empty) << c.Condition;
      TNmbDataValue v;
      col.DataType->ReadField(rec, static_cast<size_t>(col.Position), static_cast<size_t>(col.Size), v);
      std::string text = col.DataType->ConvertToString(v);
      if (b.HasLower) {
        // The row's value must be above the lower bound, or equal to it when that bound is
        // inclusive. The comparison uses the bound's KeyType.
        int cmp = col.DataType->CompareTo(v, b.Lower, b.KeyType);
        EXPECT_TRUE(cmp == kNmbCmpGreater || (cmp == kNmbCmpEqual && b.LowerInclusive)) << c.Condition << " " << text;
      }
      if (b.HasUpper) {
        int cmp = col.DataType->CompareTo(v, b.Upper, b.KeyType);
        EXPECT_TRUE(cmp == kNmbCmpLess || (cmp == kNmbCmpEqual && b.UpperInclusive)) << c.Condition << " " << text;
      }
    }
  }
  // The literal keeps its value: 30.5 bounds at 31 from below and 30 from above.
  TNmbExprContext ctx;
  int no = ctx.AddBaseTable(t);
  // Each tuple gives the condition, whether the lower or the upper bound is checked, and the
  // integer expected there. For example, "rank < 30" becomes an inclusive upper bound of 29.
  for (auto [text, lower, expected] : {std::tuple{"rank >= 30.5", true, 31}, std::tuple{"rank > 30.5", true, 31},
                                       std::tuple{"rank <= 30.5", false, 30}, std::tuple{"rank < 30", false, 29}}) {
    TNmbSqlCondition cond(text);
    cond.Prepare(ctx);
    TNmbIndexBounds b;
    ASSERT_GE(cond.FindBestIndexAndBounds(no, t, b), 0) << text;
    EXPECT_EQ(b.KeyType->GetInteger(lower ? b.Lower : b.Upper), expected) << text;
    // A fractional or strict literal is turned into an inclusive integer bound, so the flag is
    // true in all four cases.
    EXPECT_TRUE(lower ? b.LowerInclusive : b.UpperInclusive) << text;
  }
}

TEST(ExprTable, SqlConditionTextErrors) {
  TNmbSqlCondition bad("rank >");
  TNmbExprContext ctx;
  try {
    // Text that ends in the middle of a condition throws ENmbEngine with code 25 from Parse.
    bad.Parse();
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 25);
  }
  TNmbSqlCalculation calc("1 +");
  try {
    calc.Parse();
    FAIL();
  } catch (const ENmbEngine& e) {
    EXPECT_EQ(e.Code(), 25);
  }
  TNmbSqlCalculation ok("2 * 21");
  ok.Prepare(ctx);
  TNmbDataValue v;
  ok.Calculate(v);
  EXPECT_EQ(ok.ResultType()->GetInteger(v), 42);
  // Forcing a string result type makes the same calculation deliver its value as the text "42".
  ok.ForceResultType(TNmbDataType::GetStringType(nmbString, true, 6, 10));
  ok.Calculate(v);
  EXPECT_EQ(ok.ResultType()->GetAnsiString(v), "42");
  TNmbSqlCondition empty("  ");
  empty.Prepare(ctx);
  // A condition of only blanks evaluates to true.
  EXPECT_EQ(empty.Evaluate(), tbvTrue);
}
