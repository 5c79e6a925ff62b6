// The parser's edge cases as a table: text, entry point, expected printed
// tree or error.
#include <gtest/gtest.h>

#include "sql_test_util.h"

namespace nmb::test {
namespace {

// One row of the table: the entry point to parse with, whether ODBC-style parameters are on, the
// SQL text, and the expected output. Expected is one of two forms. The first is the printed tree,
// with each node on its own line, children indented two more spaces, and a final newline. The
// second is an error as "error CODE at LINE:COL: message" with no trailing newline.
struct TCase {
  // The mode changes what a parenthesis may hold. In C mode, "(a)" fails with "=" expected,
  // because a parenthesised condition must close a comparison. "((a)+b)>3" still passes by reading
  // the outer parenthesis as part of an expression.
  TParseMode Mode;
  // With true, each "?" becomes :Param1, :Param2 and so on, in text order, and a ":name" is
  // refused at its colon. With false, "?" is refused and ":p1" is kept as written.
  bool Odbc;
  // The text is UTF-8. A quoted character below 256, such as "ä", stays an ANSI string, while "€"
  // prints as a W'...' wide string. CRLF ends a line for error positions, so "select a\r\nfrom
  // t\r\nwhere b = = 1" fails at 3:11, on the second "=".
  const char* Text;
  // Error lines and columns count from 1 and point at the offending token; for example, "a | b"
  // fails at 1:3 on "|". A check made after parsing reports 0:0, as for currentrecordid(t + 1).
  // Two statements print separated by one empty line.
  const char* Expected;
};

// Short aliases for the three entry points keep most rows on one line: S parses whole statements,
// C one condition and E one expression.
constexpr TParseMode S = kStatements, C = kCondition, E = kExpression;

// Cases are grouped under headings by feature. Some worked examples follow. "a-b" lexes as one
// name, while "a - b" and "a -b" are subtractions. "1.2.3" reads day.month.year as 01.02.2003, and
// "1.2.85" puts the year in 1985. "2005-12-31" is two subtractions, not a date. An integer too
// large for 64 bits, such as 99999999999999999999, becomes Float(1e+20), but "1e999" is an error.
// TOP accepts 9223372036854775807, the largest signed 64-bit value, and refuses one more.
const TCase kCases[] = {
    // Lexer: names, comments, strings, quoted names.
    {E, false, "a-b", "a-b\n"},
    {E, false, "a - b", "[a - b]\n"},
    {E, false, "a -b", "[a - b]\n"},
    {E, false, "-- x\n1", "1\n"},
    {E, false, "// x\n2", "2\n"},
    {E, false, "/* x\ny */ 3", "3\n"},
    {E, false, "4 /* never closed", "4\n"},
    {E, false, "'it''s'", "'it''s'\n"},
    {E, false, "\"my \"\"col\"\"\"", "my \"col\"\n"},
    {E, false, "[a b]", "a b\n"},
    {E, false, "'open", "error 56 at 1:5: \"'\" expected but \"<end of statement>\" found"},
    {E, false, "[open", "error 56 at 1:5: \"]\" expected but \"<end of statement>\" found"},
    {E, false, "a || b", "[a + b]\n"},
    {E, false, "a | b", "error 45 at 1:3: The character \"|\" is not allowed here"},
    {E, false, "a # b", "error 45 at 1:3: The character \"#\" is not allowed here"},
    {E, false, "'\xC3\xA4'", "'\xC3\xA4'\n"},           // ä is below 256: ANSI string
    {E, false, "'\xE2\x82\xAC'", "W'\xE2\x82\xAC'\n"},  // € is not: wide string
    // Parameters in both modes.
    {C, true, "x = ?", "x = :Param1\n"},
    {C, true, "(? + 1) > ? OR x = ?", "OR\n  ([:Param1 + 1]) > :Param2\n  x = :Param3\n"},
    {C, false, "x = ?", "error 45 at 1:5: The character \"?\" is not allowed here"},
    {C, false, ":1abc = 1", "error 45 at 1:1: The character \"1\" is not allowed here"},
    {C, false, ":p1 = 1", ":p1 = 1\n"},
    {C, true, ":p1 = 1", "error 45 at 1:1: The character \":\" is not allowed here"},
    // Numbers and date-time literals.
    {E, false, "12abc", "error 45 at 1:1: The character \"a\" is not allowed here"},
    {E, false, "1.5e-3", "Float(0.0015)\n"},
    {E, false, "31.12.2005", "Date(31.12.2005)\n"},
    {E, false, "1.2.3", "Date(01.02.2003)\n"},
    {E, false, "1.2.85", "Date(01.02.1985)\n"},
    {E, false, "12:30", "Time(12:30:00.000)\n"},
    {E, false, "31.12.2005_12:30:15.250", "TimeStamp(31.12.2005 12:30:15.250)\n"},
    {E, false, "2005-12-31", "[2005 - 12 - 31]\n"},
    {E, false, "1.2.3.4", "error 41 at 1:1: Expression not complete"},
    {E, false, "31.02.2005", "error 158 at 1:1: \"31.02.2005\" is not a valid timestamp"},
    {E, false, "1e999", "error 46 at 1:1: \"1e999\" is not a valid number"},
    {E, false, "99999999999999999999", "Float(1e+20)\n"},
    {E, false, "DATE '2005-12-31' + TIME '1:05 PM'", "[Date(31.12.2005) + Time(13:05:00.000)]\n"},
    {E, false, "TIMESTAMP '12/31/2005 23:59:59'", "TimeStamp(31.12.2005 23:59:59.000)\n"},
    {E, false, "DATE 5", "error 56 at 1:6: \"<string>\" expected but \"5\" found"},
    // Arithmetic chains keep their operands in order, left to right.
    {E, false, "8 / 4 / 2", "[8 / 4 / 2]\n"},
    {E, false, "10 - 2 - 3", "[10 - 2 - 3]\n"},
    {E, false, "a + b * c - -d", "[a + [b * c] - -d]\n"},
    {E, false, "a DIV b MOD c % d", "[a DIV b MOD c MOD d]\n"},
    // Functions.
    {E, false, "count(*)", "COUNT(1)\n"},
    {E, false, "upper", "error 56 at 1:5: \"(\" expected but \"<end of statement>\" found"},
    {E, false, "upper + 1", "error 56 at 1:7: \"(\" expected but \"+\" found"},
    {E, false, "now", "CURRENT_TIME()\n"},
    {E, false, "round(1)", "error 56 at 1:8: \",\" expected but \")\" found"},
    {E, false, "str(1,2,3,4,5,6,7)", "error 56 at 1:16: \")\" expected but \",\" found"},
    {E, false, "str(a/100,2,2,'')", "STR([a / 100], 2, 2, '')\n"},
    {E, false, "year(c.birthdate)", "Year(c.birthdate)\n"},
    {E, false, "MakeTime(1, 2, 3, 4, 5)", "error 56 at 1:20: \")\" expected but \",\" found"},
    {E, false, "cast(a as real)", "CAST(a AS DECIMAL precision=4)\n"},
    {E, false, "cast(a as char(8))", "CAST(a AS CHAR(8))\n"},
    {E, false, "extract(year from d)", "EXTRACT(YEAR FROM d)\n"},
    {E, false, "extract(foo from d)", "error 50 at 1:9: Unknown identifier \"foo\""},
    {E, false, "substring(a from 2 for 3)", "SUBSTRING(a, 2, 3)\n"},
    {E, false, "trim(leading 'x' from a) || trim(a)", "[LTRIM(a, 'x') + TRIM(a, ' ')]\n"},
    {E, false, "currentrecordid(t)", "CURRENTRECORDID(t)\n"},
    {E, false, "currentrecordid(t + 1)", "error 135 at 0:0: Argument to CurrentRecordId must be a table name literal"},
    {E, false, "\"c:/data/t.dat\".col", "t.col\n"},
    {E, false, "CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' ELSE 'z' END",
     "CASE WHEN a = 1 THEN 'x' WHEN a = 2 THEN 'y' ELSE 'z' END\n"},
    {E, false, "CASE WHEN a > 1 OR b THEN 2 END", "error 56 at 1:22: \"=\" expected but \"THEN\" found"},
    // Conditions, including the parenthesis that may open either.
    {C, false, "((a)+b)>3", "([(a) + b]) > 3\n"},
    {C, false, "(a = 1 OR b = 2) AND NOT (c + d) * 2 > 3",
     "AND\n  Group\n    OR\n      a = 1\n      b = 2\n  NOT [([c + d]) * 2] > 3\n"},
    {C, false, "(a)", "error 56 at 1:3: \"=\" expected but \"<end of statement>\" found"},
    {C, false, "(a = 1", "error 56 at 1:4: \")\" expected but \"=\" found"},
    {C, false, "(NOT a)", "error 56 at 1:2: \"<identifier>\" expected but \"NOT\" found"},
    {C, false, "NOT a NOT IN (1, 2)", "a IN (1, 2)\n"},
    {C, false, "a NOT LIKE 'x%' ESCAPE '\\'", "NOT a LIKE 'x%' ESCAPE '\\'\n"},
    {C, false, "a LIKE 'x' ESCAPE ''", "error 25 at 1:19: Syntax error in expression \"\""},
    {C, false, "a BETWEEN 1 AND 2 AND b IS NOT NULL", "AND\n  a BETWEEN 1 AND 2\n  b IS NOT NULL\n"},
    {C, false, "a HAS b OR c <> d OR e <= f", "OR\n  a HAS b\n  c != d\n  e <= f\n"},
    {C, false, "a b", "error 56 at 1:3: \"=\" expected but \"b\" found"},
    {C, false, "x = 1 garbage", "x = 1\n"},
    {C, false, "CONTAINS('ski' IN (t.*, a))", "CONTAINS('ski' IN (t.*, a))\n"},
    {C, false, "a = ANY (SELECT b FROM t)",
     "a = ANY <subquery 1>\n  Subquery 1\n    Query\n      Select\n        Columns\n          b\n        From\n"
     "          Table t\n"},
    {C, false, " $name like 'abc%' and $b=5 and  c is null", "AND\n  name LIKE 'abc%'\n  b = 5\n  c IS NULL\n"},
    // Statements.
    {S, false, "select * from A_competitor as a, A_fispoints as b where a.competitorid=b.competitorid",
     "Query\n  Select\n    Columns\n      *\n    From\n      Table A_competitor AS a\n      Table A_fispoints AS b\n"
     "    Where\n      a.competitorid = b.competitorid\n"},
    {S, false, "SELECT t.*, u.a x, b AS 'lbl', c AS d.e FROM t, u",
     "Query\n  Select\n    Columns\n      t.*\n      u.a AS x\n      b AS lbl\n      c AS d.e\n    From\n      Table "
     "t\n"
     "      Table u\n"},
    {S, false, "SELECT TOP 2.5 * FROM t", "error 25 at 1:12: Syntax error in expression \"2.5\""},
    // TOP takes any count that fits 64 bits, and no larger one.
    {S, false, "SELECT TOP 9223372036854775807 * FROM t",
     "Query\n  Select TOP 9223372036854775807\n    Columns\n      *\n    From\n      Table t\n"},
    {S, false, "SELECT TOP 9223372036854775808 * FROM t",
     "error 25 at 1:12: Syntax error in expression \"9223372036854775808\""},
    {S, false, "SELECT TOP 99999999999999999999999 * FROM t",
     "error 25 at 1:12: Syntax error in expression \"99999999999999999999999\""},
    {S, false, "SELECT TOP 1_0 * FROM t", "error 25 at 1:12: Syntax error in expression \"1_0\""},
    {S, false, "SELECT TOP 10 DISTINCT a FROM t",
     "Query\n  Select TOP 10 DISTINCT\n    Columns\n      a\n    From\n      Table t\n"},
    {S, false, "SELECT DISTINCT TOP 10 a FROM t", "error 56 at 1:17: \"<identifier>\" expected but \"TOP\" found"},
    {S, false, "SELECT a FROM A JOIN B ON c1 = 1 JOIN C ON c2 = 2",
     "Query\n  Select\n    Columns\n      a\n    From\n      InnerJoin\n        InnerJoin\n          Table A\n"
     "          Table B\n          On\n            c1 = 1\n        Table C\n        On\n          c2 = 2\n"},
    {S, false, "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1 DESC, t.a",
     "Query\n  Union ALL\n    Select\n      Columns\n        a\n      From\n        Table t\n    Select\n      "
     "Columns\n"
     "        b\n      From\n        Table u\n  OrderBy\n    1 DESC\n    t.a ASC\n"},
    {S, false, "SELECT a FROM t; SELECT b FROM u;",
     "Query\n  Select\n    Columns\n      a\n    From\n      Table t\n\nQuery\n  Select\n    Columns\n      b\n"
     "    From\n      Table u\n"},
    {S, false, "SELECT a FROM t SELECT b FROM u",
     "error 56 at 1:17: \"<end of statement>\" expected but \"SELECT\" found"},
    {S, false, "", "error 56 at 1:1: \"SELECT\" expected but \"<end of statement>\" found"},
    {S, false, "select a\r\nfrom t\r\nwhere b = = 1", "error 56 at 3:11: \"<identifier>\" expected but \"=\" found"},
    {S, false, "CREATE TABLE t (a CHAR)", "error 56 at 1:23: \"(\" expected but \")\" found"},
    {S, false, "CREATE TABLE t (a NUMERIC)", "error 56 at 1:19: \"<identifier>\" expected but \"NUMERIC\" found"},
    {S, false, "CREATE TABLE t (a FOO)", "error 56 at 1:19: \"<data type>\" expected but \"FOO\" found"},
    {S, false, "CREATE TABLE t (CONSTRAINT x a INTEGER)", "error 56 at 1:30: \"PRIMARY\" expected but \"a\" found"},
    {S, false, "CREATE TABLE t PASSWORD 'k' (a INTEGER)", "error 56 at 1:29: \"ENCRYPTION\" expected but \"(\" found"},
    {S, false, "CREATE TABLE t ENCRYPTION Blowfish (a INTEGER)",
     "error 56 at 1:36: \"PASSWORD\" expected but \"(\" found"},
    {S, false, "CREATE TABLE t ENCRYPTION Foo (a INTEGER)", "error 50 at 1:27: Unknown identifier \"Foo\""},
    {S, false,
     "CREATE TABLE t LEVEL 4 COLLATE de ENCRYPTION 'AES' PASSWORD 'k' (id AUTOINC('id', 5) UNIQUE, "
     "d DOUBLE PRECISION(2), e ENUM(red, green blue) NOT NULL, l LINK(other), c VARCHAR(20) COLLATE fr "
     "DEFAULT 'x', s INTEGER SET a + 1, CONSTRAINT pk PRIMARY KEY (id), UNIQUE (c, e), CONSTRAINT fk FOREIGN "
     "KEY (l) REFERENCES other (id) ON DELETE CASCADE, CHECK (d > 0))",
     "CreateTable t level=4 encryption=Rijndael password='k' collate=de\n"
     "  Column id AUTOINC precision=5 param='id'\n  Column d DECIMAL precision=2\n"
     "  Column e ENUM param='red,green,blue' NOT NULL\n  Column l LINK param='other'\n"
     "  Column c VARCHAR(20) param='fr' DEFAULT 'x'\n  Column s INTEGER SET [a + 1]\n  PrimaryKey pk (id)\n"
     "  Unique (c, e)\n  ForeignKey fk (l) REFERENCES other (id) ON DELETE CASCADE ON UPDATE NO ACTION\n"
     "  Check\n    d > 0\n"},
    {S, false, "ALTER TABLE t ADD COLUMN x INTEGER, DROP y DROP CONSTRAINT c1 MODIFY a b SMALLINT RENAME p TO q",
     "AlterTable t level=0 encryption=None\n  Add\n    Column x INTEGER\n  DropColumn y\n  Modify a\n"
     "    Column b SMALLINT\n  Rename p TO q\n  DropConstraint c1\n"},
    {S, false, "CREATE UNIQUE INDEX i ON t (a DESC, b ASC c)",
     "CreateUniqueIndex i ON t\n  a DESC\n  b ASC\n  c ASC\n"},
    {S, false, "INSERT INTO t (a) VALUES (1, 2)",
     "error 150 at 1:30: The value list contains more items the the column list"},
    {S, false, "INSERT INTO t (a + 1) VALUES (1)",
     "error 56 at 1:16: \"<name of table, index, column etc.>\" expected but \"a\" found"},
    {S, false, "INSERT INTO t (a) 5", "error 56 at 1:19: \"VALUES\" expected but \"5\" found"},
    {S, false, "INSERT INTO t 5", "error 56 at 1:15: \"(\" expected but \"5\" found"},
    {S, false, "UPDATE t SET a = (b + 1)", "error 56 at 1:19: \"SELECT\" expected but \"b\" found"},
    {S, false, "UPDATE t SET a = b + 1", "Update t\n  Set a = [b + 1]\n"},
    {S, false, "DROP VIEW v", "error 56 at 1:6: \"TABLE\" expected but \"VIEW\" found"},
    {S, false, "DROP INDEX t.i; UPDATE INDEX t.*", "DropIndex t.i\n\nUpdateIndex t.*\n"},
};

// One test walks the whole table. EXPECT_EQ does not stop the loop, so every failing case is
// reported, each tagged with its text.
TEST(SqlParserCases, Table) {
  for (const TCase& c : kCases) {
    // Output is compared as whole strings, so a change in spacing, indentation or brackets shows
    // up in many rows at once. Arithmetic chains print flat in one bracket, as [8 / 4 / 2]. Higher
    // precedence shows as an inner bracket, as in [a + [b * c] - -d].
    EXPECT_EQ(ParseToText(c.Mode, c.Text, c.Odbc), c.Expected) << "text: " << c.Text;
  }
}

}  // namespace
}  // namespace nmb::test
