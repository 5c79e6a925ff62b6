// SQL text of syntax trees: every text is parsed, written back, parsed again,
// and the two trees must print the same; the written text must also be
// stable (writing the second tree gives the same text).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NmbSqlParser.h"
#include "NmbSqlText.h"
#include "NmbSqlTreePrinter.h"
#include "sql_test_util.h"

namespace nmb::test {
namespace {

// Parses exactly one expression. A parser error is thrown to the caller, so a bad case fails the
// test through gtest's exception handling.
std::unique_ptr<TNmbExpression> ParseExpr(const std::string& text) {
  TSqlParser p;
  p.SetStatementText(text);
  p.InitParsing(nullptr);
  auto e = p.ParseExpression();
  p.ParseEnd();
  return e;
}

// Same as ParseExpr for a search condition; ParseEnd is called after ParseCondition returns.
std::unique_ptr<TNmbSearchCondition> ParseCond(const std::string& text) {
  TSqlParser p;
  p.SetStatementText(text);
  auto c = p.ParseCondition(nullptr);
  p.ParseEnd();
  return c;
}

// Parses `text`, writes it, parses the written text and compares the trees;
// returns the written text.
std::string RoundTrip(TParseMode mode, const std::string& text) {
  std::string written, again;
  // Both texts are written first. If parsing the original or the written text throws, the tree
  // comparisons below never run.
  if (mode == kExpression) {
    written = GetSqlText(*ParseExpr(text));
    again = GetSqlText(*ParseExpr(written));
  } else {
    written = GetSqlText(*ParseCond(text));
    again = GetSqlText(*ParseCond(written));
  }
  // Trees are compared through their printed form, so two trees count as equal exactly when the
  // tree printer gives the same text.
  const std::string before = ParseToText(mode, text);
  // Guards the comparison below: two identical error messages would otherwise pass as equal trees.
  EXPECT_EQ(before.rfind("error", 0), std::string::npos) << text << "\n" << before;
  EXPECT_EQ(ParseToText(mode, written), before) << "text:    " << text << "\nwritten: " << written;
  // Writing the reparsed tree must reproduce the written text exactly, so the writer's output is a
  // fixed point after one pass.
  EXPECT_EQ(again, written) << text;
  return written;
}

TEST(SqlText, ExpressionsReadBackToTheSameTree) {
  const char* cases[] = {
      "1 + 2 * 3 - 4 / 5 DIV 6 MOD 7 % 8",
      "a-b - c",
      "-a - -b + +c * -(d)",
      "-1 - -2 + -a * +b",
      "'it''s' + \"my \"\"col\"\"\" + ''",
      "[a b] + [select] + \"from\" + [count] + [Year] + [date] + [Größe] + [1st]",
      "Lastname || ', ' || Firstname",
      "1.5e-3 + 0.1 + 2.0 + 1e300 + 123456789012345678 + 9223372036854775807 + 1.7976931348623157e308",
      "31.12.2005 + 12:30 + 31.12.2005_12:30:15.250 + 1.1.05",
      "DATE '2005-12-31' + TIME '23:59:59.999' + TIMESTAMP '1850-06-01 06:00' + 29.12.1899_06:00",
      "CAST(a AS CHAR(8)) + CAST(b AS DECIMAL(2) NOT NULL) + CAST(c AS TIME(3)) + CAST(d AS TIME)",
      "CAST(a AS VARCHAR(10) COLLATE German) + CAST(b AS ENUM(x, y, [z w])) + CAST(c AS LINK([other t]))",
      "CAST(a AS AUTOINC('$[a]', 5) UNIQUE) + CAST(b AS AUTOINC(7)) + CAST(c AS AUTOINC NOT NULL)",
      "CAST(a AS FLOAT) + CAST(b AS REAL PRECISION (3)) + CAST(c AS WCHAR(4) NOT NULL) + CAST(d AS GUID)",
      "EXTRACT(YEAR FROM d) + EXTRACT(millisecond FROM t) + EXTRACT(WeekDayName FROM d)",
      "SUBSTRING(s FROM 2 FOR 3) || SUBSTRING(s FROM a + 1)",
      "TRIM(s) || TRIM(LEADING 'x' FROM s) || TRIM(TRAILING FROM s) || TRIM(BOTH 'ab' + c FROM s)",
      "LTRIM(s) || LTRIM(s, 'y') || RTRIM(s) || TRIM(TRAILING 'z' FROM s)",
      "COUNT(*) + SUM(a) + AVG(b) + CURRENT_DATE + NOW + TODAY + CURRENT_TIMESTAMP",
      "STR(a, 2, 3) + ROUND(b, 2) + NTIMES('x', 3) + FILLSTR('a', 3, 'b') + length(s)",
      "CURRENTRECORDID(A_listdef) + CURRENTRECORDID([my table])",
      "Sin(x) + NewGuid + Pos('a', s) + HexStr(1) + HexStr(1, 2)",
      "CASE WHEN a > 1 THEN 'x' WHEN a IS NULL THEN 'y' ELSE 'z' END",
      "CASE a + 1 WHEN 1 THEN 'one' WHEN 2 THEN 'two' END",
      "-CASE WHEN b = 1 OR c = 2 AND d = 3 THEN 1 END * 2",
      "((a + b)) * (c) / (-(d))",
      ":p1 + :Param2 + :x-y",
      "A_competitor.competitorid + \"my table\".\"my col\" + [c:\\data\\t.dat].x + t.\"a.b\" + [x.data].c + [c:\\t.x]",
      "NULL",
      "TRUE",
      "'Ünïcode ✓ text'",
  };
  // Each case mixes precedence, quoting, literals and function forms that the writer must spell so
  // that the same tree comes back.
  for (const char* text : cases) RoundTrip(kExpression, text);
}

TEST(SqlText, ConditionsReadBackToTheSameTree) {
  const char* cases[] = {
      "a = 1 AND b <> 2 OR c < 3 AND d <= 4 OR e > 5 AND f >= 6 AND g HAS 'x' AND h != 7",
      "NOT a = 1 AND a NOT LIKE 'x%' ESCAPE '\\' AND b LIKE c",
      "(a = 1 OR b = 2) AND NOT (c = 3) AND ((d = 4))",
      "(a + b) > 3 AND (a) = 1 AND ((a)) IS NULL AND NOT (a) LIKE 'x' AND (a) * 2 IN (1, 2)",
      "a BETWEEN 1 AND 10 AND b NOT BETWEEN c AND d + 1 OR e BETWEEN (f) AND g",
      "a IN (1, 2, 'x') AND b NOT IN (SELECT x FROM t WHERE y = 1)",
      "a = ALL (SELECT b FROM t) AND c > ANY (SELECT d FROM u) AND e < SOME ((SELECT f FROM v))",
      "EXISTS (SELECT * FROM t WHERE t.a = u.a) AND NOT EXISTS (TABLE t)",
      "CONTAINS ('ski' IN (a, t.b, t.*, *)) OR NOT CONTAINS (:p IN (c))",
      "a IS NOT NULL AND NOT b IS NULL AND c NOT IS NULL",
      "CASE WHEN a = 1 THEN b END = 2",
      "x IN (SELECT TOP 5 DISTINCT a AS aa, b \"my label\", t.*, c AS 'str' FROM t AS tt, u LEFT OUTER JOIN v ON "
      "u.a = v.a JOIN w ON v.b = w.b, (p CROSS JOIN q) RIGHT JOIN r ON q.a = r.a, a1 JOIN (b1 FULL JOIN c1 ON "
      "b1.x = c1.x) ON a1.x = b1.x WHERE a > 1 GROUP BY a, b HAVING COUNT(*) > 1 UNION ALL SELECT c, d FROM z "
      "EXCEPT CORRESPONDING BY (a, t.b) SELECT e FROM y INTERSECT ALL CORRESPONDING SELECT f FROM x ORDER BY "
      "1 DESC, a.b, [my col] ASC)",
      "a = ANY ((SELECT a FROM t) UNION (TABLE [u v]))",
      "a IN (SELECT * FROM t CROSS JOIN u INNER JOIN w ON t.a = w.a)",
  };
  for (const char* text : cases) RoundTrip(kCondition, text);
}

// Every query and condition the application sends reads back the same from
// its written text.
TEST(SqlText, ApplicationQueriesReadBackToTheSameTree) {
  // Counts only query commands that were actually checked, for the lower bound at the end.
  int queries = 0;
  for (const TAppText& t : LoadAppTexts()) {
    TSqlParser p;
    // The block's lines are joined with newlines, so a block may hold several statements.
    p.SetStatementText(JoinLines(t.Lines, "\n"));
    for (auto cmd = p.ParseFirstStatement(nullptr); cmd; cmd = p.ParseNextStatement(nullptr)) {
      auto q = dynamic_cast<TNmbSqlQuery*>(cmd.get());
      // Statements that are not queries are skipped without a check.
      if (!q) continue;
      ++queries;
      const std::string written = GetSqlText(*q);
      // ParseToText joins statements with newlines, so this also requires the written text to
      // parse as exactly one statement.
      EXPECT_EQ(ParseToText(kStatements, written), NmbSqlPrintCommand(*q)) << t.Name << "\n" << written;
    }
  }
  // An absent or empty data file yields no blocks and would pass silently; the lower bound makes
  // that fail.
  EXPECT_GE(queries, 30);
}

TEST(SqlText, WrittenForms) {
  struct TCase {
    TParseMode Mode;
    const char* Text;
    const char* Written;
  };
  // Expected outputs pin the writer's normal forms: brackets become double quotes, floats are
  // written with seventeen significant digits, a simple CASE becomes a searched CASE, NOT IN
  // becomes NOT ... IN, SOME becomes ANY, COUNT(*) becomes COUNT(1), and nested joins get explicit
  // parentheses.
  const TCase cases[] = {
      {kExpression, "'it''s'", "'it''s'"},
      {kExpression, "[select] + [a b] + \"a\"\"b\" + Year_1 + [Year] + [date] + [a-b]",
       "\"select\" + \"a b\" + \"a\"\"b\" + Year_1 + \"Year\" + \"date\" + \"a-b\""},
      {kExpression, "0.1 + 2.0 + 1e300 + 100", "0.10000000000000001 + 2.0 + 1.0000000000000001e+300 + 100"},
      {kExpression, "a-b - -1 - -c", "\"a-b\" - -1 - -c"},
      {kExpression, "DATE '2005-12-31' + TIME '7:05' + TIMESTAMP '2005-12-31 23:59:59.500'",
       "31.12.2005 + 07:05:00.000 + 31.12.2005_23:59:59.500"},
      {kExpression, "CASE a WHEN 1 THEN 'x' ELSE 'y' END", "CASE WHEN a = 1 THEN 'x' ELSE 'y' END"},
      {kExpression, "count(*) + now + ltrim(s) + trim(s)",
       "COUNT(1) + CURRENT_TIME + LTRIM(s) + TRIM(BOTH ' ' FROM s)"},
      {kExpression, "[c:\\data\\t.dat].x + [x.dat.y].z + [c:\\t.x]", "t.x + x.\"d.z\" + \"c:\\t.x\""},
      {kCondition, "NOT (a) = 1 AND b NOT IN (1,2) OR c = SOME (TABLE t)",
       "NOT (a) = 1 AND NOT b IN (1, 2) OR c = ANY (TABLE t)"},
      {kCondition, "a IN (SELECT x FROM t LEFT JOIN u ON t.a = u.a JOIN v ON u.b = v.b)",
       "a IN (SELECT x FROM (t LEFT OUTER JOIN u ON t.a = u.a) INNER JOIN v ON u.b = v.b)"},
  };
  // RoundTrip also checks that each normal form reparses to the original tree, so these rewrites
  // must keep the meaning.
  for (const TCase& c : cases) EXPECT_EQ(RoundTrip(c.Mode, c.Text), c.Written) << c.Text;
}

TEST(SqlText, ColumnMapRenamesReferences) {
  // The callback is given each column reference's text and returns its replacement; references it
  // does not match are returned unchanged.
  auto rename = [](const std::string& ref) { return NmbSqlSameText(ref, "a") ? std::string("new name") : ref; };
  // Per the expected text, "A" matches "a" regardless of case, the qualified t.a is left alone,
  // references inside CASE are renamed too, and a replacement containing a space is written
  // quoted.
  EXPECT_EQ(NmbSqlRewriteCondition("A = 1 AND t.a > b AND CASE WHEN a IS NULL THEN 0 ELSE a END < 2", rename),
            "\"new name\" = 1 AND t.a > b AND CASE WHEN \"new name\" IS NULL THEN 0 ELSE \"new name\" END < 2");
  EXPECT_EQ(NmbSqlRewriteExpression("a + (SUBSTRING(a FROM 1))", rename),
            "\"new name\" + (SUBSTRING(\"new name\" FROM 1))");
}

TEST(SqlText, RewriteRefusesTextAfterTheCondition) {
  try {
    // The trailing "b" must make the rewrite throw instead of being dropped.
    NmbSqlRewriteCondition("a = 1 b");
    FAIL() << "accepted";
  } catch (const ESqlParser& e) {
    // Only the error code is checked here, not the message.
    EXPECT_EQ(e.Code(), 56);
  }
}

// Trees no text can give are refused with the engine's "not supported" code
// instead of being written as something else.
TEST(SqlText, NodesWithoutATextAreRefused) {
  struct TCase {
    const char* Name;
    std::function<void()> Write;
  };
  // Parses "1.5" so the expression's first factor is a simple literal factor. The callback then
  // overwrites its fields to build a literal no SQL text could produce, and the result is written.
  auto literal = [](auto set) {
    auto e = ParseExpr("1.5");
    set(static_cast<TNmbSimpleFactor&>(*e->FTerm->FFactor));
    return GetSqlText(*e);
  };
  const TCase cases[] = {
      {"infinite float",
       [&] { literal([](TNmbSimpleFactor& f) { f.FLiteralFloat = std::numeric_limits<double>::infinity(); }); }},
      {"NaN float", [&] { literal([](TNmbSimpleFactor& f) { f.FLiteralFloat = std::nan(""); }); }},
      {"literal of type Blob", [&] { literal([](TNmbSimpleFactor& f) { f.FLiteralType = nmbBlob; }); }},
      {"date out of range",
       [&] {
         literal([](TNmbSimpleFactor& f) {
           f.FLiteralType = nmbDate;
           // A date literal holding this value must be refused, as the case name says.
           f.FLiteralFloat = 3e6;
         });
       }},
      {"TRIM characters not a string",
       [] {
         auto e = ParseExpr("TRIM(BOTH 'x' FROM s)");
         auto& fn = *static_cast<TNmbSimpleFactor&>(*e->FTerm->FFactor).FSqlFunction;
         // Replaces the argument at index 1, which the case treats as the trim characters, with a
         // column reference.
         fn.FArgumentList[1] = ParseExpr("c");
         GetSqlText(*e);
       }},
      {"parameter name",
       [] {
         auto e = ParseExpr(":p");
         // A parameter name starting with a digit, which the ":name" form cannot carry.
         static_cast<TNmbSimpleFactor&>(*e->FTerm->FFactor).FParameterName = "1x";
         GetSqlText(*e);
       }},
      {"operator EqualNull",
       [] {
         auto c = ParseCond("a = 1");
         // Changes the first comparison of the first term in place to an operator that has no text
         // form.
         c->FBooleanTerms[0]->FBooleanFactors[0]->FComparisonOperator = tcoEqualNull;
         GetSqlText(*c);
       }},
  };
  // Each writer must throw ENmbEngine. A normal return is recorded as a failure and the loop goes
  // on, while any other exception type ends the test.
  for (const TCase& c : cases) {
    try {
      c.Write();
      ADD_FAILURE() << c.Name << ": written";
    } catch (const ENmbEngine& e) {
      // The code and the message prefix together show that the writer refused the node rather than
      // failing in some other way.
      EXPECT_EQ(e.Code(), 187) << c.Name;
      EXPECT_NE(std::string(e.what()).find("This feature is not supported: SQL text of"), std::string::npos)
          << c.Name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace nmb::test
