// Expressions and conditions over one in-memory row: every operator,
// predicate and function, NULL logic, CAST and STR, as a table of cases.
#include <gtest/gtest.h>

#include <set>

#include "NmbSqlParser.h"
#include "NmbSqlText.h"
#include "expr_test_util.h"

using namespace nmb;
using namespace nmb::test;

namespace {

// Expected is the result as text: a value, "NULL", "error " plus the engine code, or for
// conditions "true", "false" or "unknown".
struct TCase {
  const char* Text;
  const char* Expected;
};

// Name 'Müller', Gender 'M', Rank 12, P 1234, Birth 15.03.2001 (a
// Thursday), Pts 30.5, Nothing NULL, W 'Wide', Big the largest Int64.
class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The texts follow the column order Name, Gender, Rank, P, Birth, Pts, Nothing, W, Big, which
    // the cases use by name.
    t.AddRow({"Müller", "M", "12", "1234", "15.03.2001", "30.5", std::nullopt, "Wide", "9223372036854775807"});
  }
  // Holds the row, the expression context ctx and the parameter variables vars that the tests
  // below reach into.
  TExprTable t;
};

}  // namespace

TEST_F(ExprTest, Expressions) {
  // Worked numbers follow. DIV truncates toward zero, so -7 DIV 2 is -3, and MOD takes the sign of
  // the dividend, so -7 MOD 2 is -1. Birth - 15.03.2000 counts 365 days. round rounds halves away
  // from zero, so -2.5 becomes -3. Big + 1 exceeds Int64 and gives error 43. Applying arithmetic
  // to a text or a date gives error 44.
  const TCase cases[] = {
      // Chains run left to right; "/" is always a float division.
      {"8 / 4 / 2", "1"},
      {"10 - 2 - 3", "5"},
      {"2 + 3 * 4", "14"},
      {"7 / 2", "3.5"},
      {"P / 100", "12.34"},
      {"7 DIV 2", "3"},
      {"-7 DIV 2", "-3"},
      {"-7 MOD 2", "-1"},
      {"7 MOD -2", "1"},
      {"Rank * 2", "24"},
      {"-(Rank)", "-12"},
      {"-Rank + 1", "-11"},
      {"'ab' + 'cd'", "abcd"},
      {"Birth + 1", "16.03.2001"},
      {"Birth - 15.03.2000", "365"},
      // NULL operands, division by zero, overflow.
      {"Rank + NULL", "NULL"},
      {"Nothing * 2", "NULL"},
      {"1 / 0", "error 178"},
      {"1 DIV 0", "error 178"},
      {"1 MOD 0", "error 178"},
      {"Pts / 0", "error 178"},
      {"Big + 1", "error 43"},
      {"Big * 2", "error 43"},
      {"-Big - 2", "error 43"},
      {"Name * 2", "error 44"},
      {"Birth * 2", "error 44"},
      // Names.
      {"a.Rank", "12"},
      {"A_FISPOINTS.rank", "12"},
      {"RANK", "12"},
      {"x.Rank", "error 50"},
      {"Nope", "error 50"},
      {":p + 1", "error 144"},
      {":p", "error 144"},
      // CASE.
      {"CASE WHEN NULL = 1 THEN 'a' ELSE 'b' END", "b"},
      {"CASE WHEN Rank > 100 THEN 'a' END", "NULL"},
      {"CASE Gender WHEN 'L' THEN 1 WHEN 'M' THEN 2 END", "2"},
      {"CASE WHEN Nothing > 1 THEN 1 WHEN Rank > 1 THEN 2.5 END", "2.5"},
      {"CASE WHEN 1 = 1 THEN 1 ELSE 'x' END", "error 44"},
      // CAST in the directions the application uses, and failures.
      {"cast('12.5' as real)", "12.5"},
      {"cast(P as real) / 100", "12.34"},
      {"cast(Rank as char(8))", "12"},
      {"cast(count(Rank) as char(8))", "0"},
      {"cast('x' as integer)", "NULL"},
      {"cast('x' as integer not null)", "0"},
      {"cast(300 as byte)", "NULL"},
      {"cast('abcdef' as char(3))", "abc"},
      {"cast(30.4 as integer)", "30"},
      {"cast('31.12.2005' as date)", "31.12.2005"},
      {"cast(Birth as char(10))", "15.03.2001"},
      {"cast(Birth as integer)", "error 44"},
      // Numeric functions; no NaN or infinity ever comes out.
      {"abs(-2)", "2"},
      {"ceiling(1.2)", "2"},
      {"floor(-1.2)", "-2"},
      {"exp(0)", "1"},
      {"exp(1000)", "NULL"},
      {"sqrt(16)", "4"},
      {"sqrt(-1)", "NULL"},
      {"log(0)", "NULL"},
      {"log(-1)", "NULL"},
      {"log(1)", "0"},
      {"frac(2.75)", "0.75"},
      {"int(-2.75)", "-2"},
      {"round(2.5, 0)", "3"},
      {"round(-2.5, 0)", "-3"},
      {"round(1234.5678, 2)", "1234.57"},
      {"round(1234.5678, -2)", "1200"},
      {"round(1e308, 2)", "1E308"},
      {"round(1.7e308, -308)", "NULL"},
      {"realval('12.5')", "12.5"},
      {"realval('abc')", "error 46"},
      {"random(1)", "0"},
      {"random(0)", "NULL"},
      {"random(-5)", "NULL"},
      {"sqrt('abc')", "error 46"},
      {"sqrt(Name)", "error 44"},
      // Texts work on characters.
      {"chr(65)", "A"},
      {"chr(252)", "ü"},
      {"chr(0)", "NULL"},
      {"chr(55296)", "NULL"},
      {"chr(1114112)", "NULL"},
      {"len(Name)", "6"},
      {"length('Müller')", "6"},
      {"char_length('')", "0"},
      {"len(W)", "4"},
      {"len(Rank)", "error 44"},
      {"upper('müller')", "MÜLLER"},
      {"lower(Name)", "müller"},
      {"substring(Name from 2 for 3)", "üll"},
      {"substring('abc' from 0 for 2)", "a"},
      {"substring('abc' from 2)", "bc"},
      {"substring('abc' from 5)", ""},
      {"substring('abc' from 2 for -1)", ""},
      {"trim('  ab  ')", "ab"},
      {"trim(leading 'x' from 'xxabx')", "abx"},
      {"trim(trailing 'x' from 'xxabx')", "xxab"},
      {"trim(both 'ü' from 'üaü')", "a"},
      {"ltrim('  a')", "a"},
      {"rtrim('a  ')", "a"},
      {"exchange('banana', 'an', 'AN')", "bANANa"},
      {"exchange('abc', NULL, 'x')", "abc"},
      {"exchange(NULL, 'a', 'b')", "NULL"},
      {"fillstr('ab', '*', 5)", "ab***"},
      {"fillstr('ab', '', 5)", "ab"},
      {"fillstr('ab', '*', 2000000)", "error 43"},
      {"ntimes('ab', 3)", "ababab"},
      {"ntimes('ab', 0)", ""},
      {"ntimes('ab', 1000000)", "error 43"},
      {"upper(1)", "error 44"},
      // STR.
      {"STR(-0.5, 2, 2, '')", "-0.50"},
      {"STR(1234567.891, 0, 2, ',')", "1,234,567.89"},
      {"STR(5, 4, 0, '', '0')", "0005"},
      {"STR(7, 4, 0)", "7"},
      {"str(a.P/100, 2, 2, '')", "12.34"},
      {"STR(2.5, 8, 2, '', '*', ',')", "****2,50"},
      {"STR(1234567, 0, 0, '.')", "1.234.567"},
      {"STR(-0.001, 0, 2)", "0.00"},
      {"STR(1.5, 0, -1)", "NULL"},
      {"STR(NULL, 2, 2)", "NULL"},
      {"STR(1, NULL, 2)", "NULL"},
      {"STR(1, 0, 2, NULL)", "1.00"},
      {"STR(1e50, 0, 2)", "error 43"},
      {"STR(1.23456789012345, 0, 20)", "1.23456789012"},
      {"digitstr(-123.7)", "123"},
      // Dates and times.
      {"extract(year from Birth)", "2001"},
      {"extract(month from Birth)", "3"},
      {"extract(day from Birth)", "15"},
      {"extract(weekday from Birth)", "4"},
      {"extract(weekdayname from Birth)", "Thursday"},
      {"extract(week from Birth)", "11"},
      {"extract(hour from 12:30:15.250)", "12"},
      {"extract(minute from 12:30:15.250)", "30"},
      {"extract(second from 12:30:15.250)", "15"},
      {"extract(millisecond from 12:30:15.250)", "250"},
      {"extract(year from Rank)", "error 44"},
      {"year(Birth)", "2001"},
      {"YEAR(a.Birth)", "2001"},
      {"month(Birth)", "3"},
      {"day(Birth)", "15"},
      {"week(01.01.2005)", "53"},
      {"weekdayno(Birth)", "4"},
      {"dayofweek(Birth)", "Thursday"},
      {"year('31.12.2005')", "2005"},
      {"year(NULL)", "NULL"},
      {"year(Rank)", "error 44"},
      {"year('x')", "error 137"},
      {"hour(31.12.2005_13:14:15.016)", "13"},
      {"millisecond(31.12.2005_13:14:15.016)", "16"},
      {"combinedatetime(Birth, 12:00:00.000)", "15.03.2001_12:00:00.000"},
      {"makedate(2020, 2, 29)", "29.02.2020"},
      {"makedate(2021, 2, 29)", "error 137"},
      {"maketime(25, 0)", "error 140"},
      {"maketime(300, 0)", "error 81"},
      {"datestr(Birth)", "15.03.2001"},
      {"timestr(12:30:15.250, 3)", "12:30:15"},
      // Other data functions.
      {"pos('ll', Name)", "3"},
      {"scan(Name, 'ler')", "4"},
      {"leftstr(Name, 2)", "Mü"},
      {"rightstr(Name, 3)", "ler"},
      {"leftstr(Name, -1)", ""},
      {"ascii('A')", "65"},
      {"ascii('')", "NULL"},
      {"hexstr(255, 4)", "00FF"},
      {"sin(0)", "0"},
      {"arctan(0)", "0"},
  };
  // EvalExpr turns the value or the engine error into the one string compared here. The text is
  // streamed on failure, so the failing case is named.
  for (const TCase& c : cases) EXPECT_EQ(EvalExpr(t, c.Text), c.Expected) << c.Text;
}

TEST_F(ExprTest, Conditions) {
  // AND with a false side is false even when the other side is unknown, and OR with a true side is
  // true. For example, "Rank BETWEEN NULL AND 10" is false because 12 <= 10 fails, while "Rank
  // BETWEEN NULL AND 20" stays unknown. Text comparisons ignore case, as 'MÜLLER' and 'wide' show.
  // A lone parameter gives error 144, while ":x = Rank" takes Rank's type and, being unset, is
  // unknown.
  const TCase cases[] = {
      // NULL logic.
      {"NULL = NULL", "unknown"},
      {"Nothing = Nothing", "unknown"},
      {"Nothing = Nothing OR (Nothing IS NULL AND Nothing IS NULL)", "true"},
      {"Rank = Nothing OR (Nothing IS NULL AND Rank IS NULL)", "false"},
      {"NOT (Rank > 100)", "true"},
      {"NOT (Nothing > 1)", "unknown"},
      {"Rank > 1 AND Nothing > 1", "unknown"},
      {"Rank > 100 AND Nothing > 1", "false"},
      {"Rank > 1 OR Nothing > 1", "true"},
      {"Rank > 100 OR Nothing > 1", "unknown"},
      {"NOT (Rank > 100 OR Nothing > 1)", "unknown"},
      // Comparisons.
      {"Rank = 12", "true"},
      {"Rank != 12", "false"},
      {"Rank <> 13", "true"},
      {"Rank < 13", "true"},
      {"Rank <= 12", "true"},
      {"Rank > 12", "false"},
      {"Rank >= 11.5", "true"},
      {"Rank <= 12.0", "true"},
      {"Rank >= 12.5", "false"},
      {"12.5 > Rank", "true"},
      {"Birth = '15.03.2001'", "true"},
      {"Birth > 01.01.2001", "true"},
      {"Name = 'MÜLLER'", "true"},
      {"Name < 'N'", "true"},
      {"W = 'wide'", "true"},
      {"Name = W", "false"},
      {"Name = 1", "error 44"},
      {"Rank = Nope", "error 50"},
      {":x = 1", "error 144"},
      {":x = Rank", "unknown"},
      {"Birth = 'x'", "error 137"},
      // IN.
      {"Gender IN ('L', 'M')", "true"},
      {"2 IN (1, 3)", "false"},
      {"2 IN (1, NULL)", "unknown"},
      {"2 IN (NULL, 1)", "unknown"},
      {"1 IN (NULL, 1)", "true"},
      {"NULL IN (1, 2)", "unknown"},
      {"2 NOT IN (1, NULL)", "unknown"},
      {"2 NOT IN (1, 3)", "true"},
      {"Birth IN ('15.03.2001')", "true"},
      // BETWEEN.
      {"Rank BETWEEN 10 AND 20", "true"},
      {"Rank BETWEEN 13 AND 20", "false"},
      {"Rank NOT BETWEEN 13 AND 20", "true"},
      {"Nothing BETWEEN 1 AND 2", "unknown"},
      {"Rank BETWEEN NULL AND 10", "false"},
      {"Rank BETWEEN NULL AND 20", "unknown"},
      // LIKE, HAS: on characters, unknown with a NULL.
      {"Name LIKE 'M_ller'", "true"},
      {"Name LIKE 'm%'", "true"},
      {"Name LIKE 'M%r'", "true"},
      {"Name LIKE 'M_e%'", "false"},
      {"Name NOT LIKE 'X%'", "true"},
      {"W LIKE 'W%'", "true"},
      {"'a%b' LIKE 'a!%b' ESCAPE '!'", "true"},
      {"'axb' LIKE 'a!%b' ESCAPE '!'", "false"},
      {"Name LIKE NULL", "unknown"},
      {"Nothing LIKE 'x'", "error 44"},
      {"Name LIKE 1", "error 44"},
      {"'abc' HAS 'b'", "true"},
      {"'abc' HAS 'B'", "false"},
      {"Name HAS NULL", "unknown"},
      {"NOT (Name HAS NULL)", "unknown"},
      // IS NULL.
      {"Nothing IS NULL", "true"},
      {"Rank IS NULL", "false"},
      {"Rank IS NOT NULL", "true"},
      {"NOT Nothing IS NULL", "false"},
      // Without a subquery source the query layer is needed.
      {"Rank IN (SELECT Rank FROM A_fispoints)", "error 187"},
      {"CONTAINS ('x' IN (Name))", "error 187"},
  };
  for (const TCase& c : cases) EXPECT_EQ(EvalCond(t, c.Text), c.Expected) << c.Text;
}

TEST_F(ExprTest, WildcardOption) {
  // With tpoUseJokers, a '*' in the compared text matches any rest. Without the option the star is
  // an ordinary character, so the same comparison is false.
  EXPECT_EQ(EvalCond(t, "Name = 'MÜL*'", tpoUseJokers), "true");
  EXPECT_EQ(EvalCond(t, "Name = 'XY*'", tpoUseJokers), "false");
  EXPECT_EQ(EvalCond(t, "Name = 'MÜL*'"), "false");
}

TEST_F(ExprTest, ParametersTakeTheirReferenceType) {
  // A parameter compared with a date column becomes a date variable.
  TSqlParser p;
  p.SetStatementText("Birth = :d AND Rank > :r");
  auto c = p.ParseCondition(nullptr);
  // Preparing types each parameter from the other side of its comparison, so :d gets Birth's date
  // type and :r gets Rank's type.
  auto node = NmbPrepareCondition(*c, t.ctx, 0);
  // The variable is written as :d but found as "D", and later as "r", so variable lookup ignores
  // case.
  TNmbSqlVariable* d = t.vars.Find("D");
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->DataType(), nullptr);
  EXPECT_EQ(d->DataType()->ColumnType(), nmbDate);
  const TNmbDataType* text = TNmbDataType::GetStringType(nmbString, true, 6, 20);
  TNmbDataValue v;
  text->SetAnsiString(v, "15.03.2001");
  // Assigning a text value to the date variable converts it. The first comparison is true only
  // because "15.03.2001" becomes Birth's date.
  d->Assign(v, text);
  const TNmbDataType* i64 = TNmbDataType::GetDataType(nmbInt64, true, 6);
  TNmbDataValue r;
  i64->SetInteger(r, 5);
  t.vars.Find("r")->Assign(r, i64);
  // Birth matches and 12 > 5, so both factors are true.
  EXPECT_EQ(node->Evaluate(t.ctx), tbvTrue);
  t.vars.Find("r")->SetNull();
  // A NULL :r makes "Rank > :r" unknown, and true AND unknown is unknown.
  EXPECT_EQ(node->Evaluate(t.ctx), tbvUnknown);
}

TEST_F(ExprTest, OptimizeRewritesTheNullSafeEquality) {
  // The same null-safe equality, written with != under NOT, with the IS NULL sides swapped, with
  // extra parentheses and with upper-case names. Every one must collapse into a single
  // tcoEqualNull factor.
  for (const char* text : {"a = b OR (a IS NULL AND b IS NULL)", "NOT a != b OR (b IS NULL AND a IS NULL)",
                           "((a = b)) OR (A IS NULL AND B IS NULL)"}) {
    TSqlParser p;
    p.SetStatementText(text);
    auto c = p.ParseCondition(nullptr);
    NmbOptimizeCondition(*c);
    ASSERT_EQ(c->FBooleanTerms.size(), 1u) << text;
    ASSERT_EQ(c->FBooleanTerms[0]->FBooleanFactors.size(), 1u) << text;
    EXPECT_EQ(c->FBooleanTerms[0]->FBooleanFactors[0]->FComparisonOperator, tcoEqualNull) << text;
  }
  // Different sides are left alone; NOT around a single factor folds in.
  TSqlParser p;
  // The IS NULL part names c instead of b, so the two terms of the OR remain separate.
  p.SetStatementText("a = b OR (a IS NULL AND c IS NULL)");
  auto c = p.ParseCondition(nullptr);
  NmbOptimizeCondition(*c);
  EXPECT_EQ(c->FBooleanTerms.size(), 2u);
  p.SetStatementText("NOT (NOT (a = 1))");
  c = p.ParseCondition(nullptr);
  NmbOptimizeCondition(*c);
  ASSERT_EQ(c->FBooleanTerms[0]->FBooleanFactors.size(), 1u);
  // The double NOT cancels, leaving a plain equality without the NOT flag.
  EXPECT_FALSE(c->FBooleanTerms[0]->FBooleanFactors[0]->FIsNot);
  EXPECT_EQ(c->FBooleanTerms[0]->FBooleanFactors[0]->FComparisonOperator, tcoEqual);
}

TEST_F(ExprTest, ReplaceAliasRequalifiesColumns) {
  TSqlParser p;
  p.SetStatementText("a.Rank > 1 AND year(a.Birth) > 2000 AND b.x = a.y");
  auto c = p.ParseCondition(nullptr);
  // Qualifier A is replaced wherever it appears, including lower-case a and inside the year()
  // argument. Column b.x keeps its own qualifier.
  NmbReplaceAlias(*c, "A", "T1");
  EXPECT_EQ(GetSqlText(*c), "T1.Rank > 1 AND Year(T1.Birth) > 2000 AND b.x = T1.y");
}

namespace {

// A subquery that yields a fixed column of LongInt values (none: NULL).
class TFixedValues : public TNmbSubQueryValues {
 public:
  explicit TFixedValues(std::vector<std::optional<int>> v) : values_(std::move(v)) {}
  const TNmbDataType* ColumnType() const override { return TNmbDataType::GetDataType(nmbLongInt, true, 6); }
  // Rewinds the values, so each evaluation of the subquery reads them from the start.
  void Open(TNmbExprContext&) override { pos_ = 0; }
  // Returns false once every value has been handed out. An empty entry is delivered as a NULL
  // value rather than ending the column.
  bool Next(TNmbDataValue& v) override {
    if (pos_ >= values_.size()) return false;
    auto x = values_[pos_++];
    if (x)
      ColumnType()->SetInteger(v, *x);
    else
      ColumnType()->SetNull(v);
    return true;
  }

 private:
  std::vector<std::optional<int>> values_;
  size_t pos_ = 0;
};

}  // namespace

TEST_F(ExprTest, SubqueryPredicatesFollowSqlWithNulls) {
  struct TSub {
    const char* Text;
    std::vector<std::optional<int>> Values;
    const char* Expected;
  };
  // With an empty set, ALL is true and ANY or SOME is false. "Rank > ALL" with {1, NULL} is
  // unknown, since no comparison is false but one is unknown. With {20, NULL} it is false because
  // 12 > 20 fails. EXISTS is true even when its only row is NULL.
  const TSub cases[] = {
      {"Rank > ALL (SELECT x FROM s)", {1, 5}, "true"},
      {"Rank > ALL (SELECT x FROM s)", {1, std::nullopt}, "unknown"},
      {"Rank > ALL (SELECT x FROM s)", {20, std::nullopt}, "false"},
      {"Rank > ALL (SELECT x FROM s)", {}, "true"},
      {"Rank < ANY (SELECT x FROM s)", {20, std::nullopt}, "true"},
      {"Rank < ANY (SELECT x FROM s)", {1, std::nullopt}, "unknown"},
      {"Rank < SOME (SELECT x FROM s)", {}, "false"},
      {"Rank IN (SELECT x FROM s)", {std::nullopt, 12}, "true"},
      {"Rank IN (SELECT x FROM s)", {std::nullopt, 1}, "unknown"},
      {"Rank IN (SELECT x FROM s)", {2, 1}, "false"},
      {"Rank NOT IN (SELECT x FROM s)", {std::nullopt, 1}, "unknown"},
      {"Nothing IN (SELECT x FROM s)", {1}, "unknown"},
      {"Nothing IN (SELECT x FROM s)", {}, "false"},
      {"EXISTS (SELECT x FROM s)", {std::nullopt}, "true"},
      {"NOT EXISTS (SELECT x FROM s)", {}, "true"},
  };
  for (const TSub& c : cases) {
    // The callback is replaced on each iteration, so the subquery in this case's text yields this
    // case's values.
    t.ctx.SubQueries = [&](const TNmbSqlQuery&, TNmbExprContext&) { return std::make_unique<TFixedValues>(c.Values); };
    EXPECT_EQ(EvalCond(t, c.Text), c.Expected) << c.Text;
  }
}

TEST_F(ExprTest, AggregatesOverAGroup) {
  // The two extra rows make Rank 12, 3 and NULL, and P 1234, 10 and 20. So SUM(Rank) is 15,
  // COUNT(Rank) is 2, and AVG(P) is 1264 / 3. SUM(Pts) is 30.5 + 1.5 + 2 = 34, and Big plus 1 plus
  // 2 overflows with error 43.
  t.AddRow({"Abel", "L", "3", "10", std::nullopt, "1.5", std::nullopt, "x", "1"});
  // The last row has a NULL Gender, yet LAST(Gender) expects 'L' from the second row.
  t.AddRow({"Zoe", std::nullopt, std::nullopt, "20", std::nullopt, "2", std::nullopt, "y", "2"});
  const TCase cases[] = {
      {"SUM(Rank)", "15"},
      {"COUNT(*)", "3"},
      {"COUNT(Rank)", "2"},
      {"COUNT(Nothing)", "0"},
      {"SUM(Nothing)", "NULL"},
      {"AVG(Nothing)", "NULL"},
      {"AVG(P)", "421.333333333333"},
      {"MAX(Name)", "Zoe"},
      {"MIN(Name)", "Abel"},
      {"MIN(Rank)", "3"},
      {"MAX(Birth)", "15.03.2001"},
      {"FIRST(Gender)", "M"},
      {"LAST(Gender)", "L"},
      {"SUM(Pts)", "34"},
      {"SUM(Big)", "error 43"},
      {"SUM(Name)", "error 44"},
      {"cast(count(Rank) as char(8))", "2"},
  };
  for (const TCase& c : cases) {
    std::string got;
    try {
      TSqlParser p;
      p.SetStatementText(c.Text);
      p.InitParsing(nullptr);
      auto e = p.ParseExpression();
      auto node = NmbPrepareExpression(*e, t.ctx, 0);
      // Clears the running totals before the rows are fed. In the single-row Expressions table,
      // without this loop, count(Rank) reads 0.
      NmbResetAggregations(*node);
      for (size_t r = 0; r < t.RowCount(); ++r) {
        t.Select(r);
        // Each selected row adds to every aggregate in the expression tree. The value is read only
        // after all rows.
        NmbCalcAggregations(*node, t.ctx);
      }
      const TNmbDataValue& v = node->Calculate(t.ctx);
      got = node->DataType()->IsNull(v) ? "NULL" : node->DataType()->ConvertToString(v);
    } catch (const ENmbEngine& e) {
      got = "error " + std::to_string(e.Code());
    }
    EXPECT_EQ(got, c.Expected) << c.Text;
  }
}

TEST_F(ExprTest, NoRecordReadsEveryColumnAsNull) {
  // Table 0 is given no record, so every column reads as NULL. The comparison with 12 then becomes
  // unknown.
  t.ctx.SetRecord(0, nullptr);
  EXPECT_EQ(EvalExpr(t, "Rank"), "NULL");
  EXPECT_EQ(EvalCond(t, "Name IS NULL"), "true");
  EXPECT_EQ(EvalCond(t, "Rank = 12"), "unknown");
}

// Every built-in and data function with NULLs, empty strings, the limits of
// the numeric types and wrong types: each call gives a value or an engine
// error, never a crash, a NaN or an infinity.
TEST_F(ExprTest, FunctionsWithBadInputs) {
  // Each entry is a function name and its argument count as text. str is tried with both 6 and 3
  // arguments.
  const char* const functions[][2] = {
      {"abs", "1"},
      {"ceiling", "1"},
      {"floor", "1"},
      {"exp", "1"},
      {"sqrt", "1"},
      {"log", "1"},
      {"frac", "1"},
      {"int", "1"},
      {"round", "2"},
      {"realval", "1"},
      {"random", "1"},
      {"chr", "1"},
      {"len", "1"},
      {"upper", "1"},
      {"lower", "1"},
      {"ltrim", "2"},
      {"rtrim", "1"},
      {"exchange", "3"},
      {"fillstr", "3"},
      {"ntimes", "2"},
      {"str", "6"},
      {"str", "3"},
      {"digitstr", "1"},
      {"sin", "1"},
      {"cos", "1"},
      {"arctan", "1"},
      {"ascii", "1"},
      {"pos", "2"},
      {"scan", "2"},
      {"leftstr", "2"},
      {"rightstr", "2"},
      {"hexstr", "2"},
      {"year", "1"},
      {"month", "1"},
      {"week", "1"},
      {"day", "1"},
      {"weekdayno", "1"},
      {"dayofweek", "1"},
      {"hour", "1"},
      {"minute", "1"},
      {"second", "1"},
      {"millisecond", "1"},
      {"combinedatetime", "2"},
      {"maketime", "4"},
      {"makedate", "3"},
      {"makedatetime", "7"},
      {"timestr", "2"},
      {"datestr", "1"},
      {"datetimestr", "2"},
  };
  // The inputs cover NULL, empty and plain texts, the edges of the integer types, the largest and
  // smallest doubles, each column type, a time and the last possible date.
  const char* const args[] = {"NULL",
                              "''",
                              "'x'",
                              "0",
                              "-1",
                              "255",
                              "32767",
                              "2147483647",
                              "-2147483648",
                              "9223372036854775807",
                              "-9223372036854775807",
                              "1.7976931348623157e308",
                              "-1.7976931348623157e308",
                              "4.9e-324",
                              "Name",
                              "W",
                              "Rank",
                              "Big",
                              "Nothing",
                              "Birth",
                              "Pts",
                              "12:30:00.000",
                              "31.12.9999"};
  // An error outside this set fails the case.
  const std::set<std::string> allowedErrors = {"error 43",  "error 44",  "error 46",  "error 81",
                                               "error 137", "error 140", "error 158", "error 187"};
  for (auto& f : functions) {
    const int n = std::atoi(f[1]);
    for (const char* a : args) {
      // The argument at every position in turn, the others a sound value.
      for (int pos = 0; pos < n; ++pos) {
        std::string text = std::string(f[0]) + "(";
        // For example, round with the argument "NULL" gives "round(NULL, 1)" at position 0 and
        // "round(1, NULL)" at position 1.
        for (int i = 0; i < n; ++i) text += std::string(i ? ", " : "") + (i == pos ? a : "1");
        text += ")";
        std::string r = EvalExpr(t, text);
        // rfind from position 0 tests only whether the result starts with "error ".
        if (r.rfind("error ", 0) == 0) {
          EXPECT_TRUE(allowedErrors.count(r)) << text << " -> " << r;
        } else {
          // Successful results are scanned for the lower- and upper-case spellings of NaN and
          // infinity.
          EXPECT_EQ(r.find("nan"), std::string::npos) << text << " -> " << r;
          EXPECT_EQ(r.find("inf"), std::string::npos) << text << " -> " << r;
          EXPECT_EQ(r.find("NAN"), std::string::npos) << text << " -> " << r;
          EXPECT_EQ(r.find("INF"), std::string::npos) << text << " -> " << r;
        }
      }
    }
  }
}
