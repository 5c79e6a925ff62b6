// Bad and hostile input: deep nesting, texts that would make a backtracking
// parser exponential, reuse after errors; and the shape of arithmetic chains.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "NmbSqlParser.h"
#include "sql_test_util.h"

namespace nmb::test {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Nested "NOT (" levels that take the parser just past its nesting limit.
constexpr int kMaxNestingText = TSqlParser::kMaxNesting;

TEST(SqlParserRobustness, DeepNestingIsAnErrorNotACrash) {
  const std::string tooDeep = "error 60 at ";
  for (TParseMode mode : {kExpression, kCondition, kStatements}) {
    for (const std::string open : {"(", "-(", "upper("}) {
      std::string text = (mode == kStatements ? "SELECT " : "") + Repeat(open, 100000) + "a";
      EXPECT_EQ(ParseToText(mode, text).rfind(tooDeep, 0), 0u) << open;
    }
  }
  // Too deep a condition: going back to read a "(" as the start of an
  // expression must not turn the limit into a syntax error, whether the
  // nesting just passes the limit or goes far beyond it.
  for (int depth : {kMaxNestingText, 100000}) {
    std::string text = Repeat("NOT (", depth) + "a = 1" + Repeat(")", depth);
    EXPECT_EQ(ParseToText(kCondition, text).rfind(tooDeep, 0), 0u) << depth;
    EXPECT_EQ(ParseToText(kStatements, "SELECT a FROM t WHERE " + text).rfind(tooDeep, 0), 0u) << depth;
  }
  EXPECT_EQ(ParseToText(kStatements, "SELECT a FROM " + Repeat("(", 100000) + "t").rfind(tooDeep, 0), 0u);
  EXPECT_EQ(ParseToText(kStatements, Repeat("SELECT a FROM t UNION ", 100000) + "SELECT a FROM t").rfind(tooDeep, 0),
            0u);
  EXPECT_EQ(ParseToText(kStatements, "SELECT a FROM t" + Repeat(" CROSS JOIN t", 100000)).rfind(tooDeep, 0), 0u);
  // Nesting well inside the limit parses.
  EXPECT_EQ(ParseToText(kCondition, Repeat("(", 40) + "a" + Repeat(")", 40) + " = 1"),
            Repeat("(", 40) + "a" + Repeat(")", 40) + " = 1\n");
  EXPECT_EQ(ParseToText(kCondition, Repeat("NOT (", 40) + "a = 1" + Repeat(")", 40)).rfind("NOT ", 0), 0u);
}

TEST(SqlParserRobustness, LongFlatChainsNeedNoDepth) {
  std::string sum = "1" + Repeat(" + 1", 200000);
  std::string cond = "a = 1" + Repeat(" AND a = 1", 50000) + Repeat(" OR b = 2", 50000);
  EXPECT_EQ(ParseToText(kExpression, sum).rfind("[1 + 1 + 1", 0), 0u);
  EXPECT_EQ(ParseToText(kCondition, cond).rfind("OR\n  AND\n", 0), 0u);
}

// Parenthesised conditions inside CASE inside parentheses: a parser that
// re-reads a parenthesis after trying it as a condition takes 2^depth steps.
TEST(SqlParserRobustness, NestedAmbiguousParenthesesStayLinear) {
  std::string ok = "a > 0", bad = "a >";
  for (int i = 0; i < 40; ++i) {
    ok = "(CASE WHEN " + ok + " THEN 1 END) > 0";
    bad = "(CASE WHEN " + bad + " THEN 1 END) > 0";
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ParseToText(kCondition, ok).rfind("(CASE WHEN (CASE WHEN", 0), 0u);
  EXPECT_EQ(ParseToText(kCondition, bad).rfind("error 56 at 1:", 0), 0u);
  // CASE operands are copied per WHEN; nested operands must not multiply.
  std::string operand = "x";
  for (int i = 0; i < 40; ++i) operand = "CASE " + operand + " WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END";
  EXPECT_EQ(ParseToText(kExpression, operand).rfind("error 60 at ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Evaluates an integer expression tree by its chains, left to right.
int64_t Eval(const TNmbExpression& e);

int64_t EvalFactor(const TNmbFactor& f) {
  const auto& s = dynamic_cast<const TNmbSimpleFactor&>(f);
  int64_t v = s.FType == sftExpression ? Eval(*s.FExpression) : s.FLiteralInt;
  return s.FSign == sfsMinus ? -v : v;
}

int64_t EvalTerm(const TNmbTerm& t) {
  int64_t v = EvalFactor(*t.FFactor);
  for (const auto& i : t.FRest) {
    int64_t r = EvalFactor(*i.FFactor);
    v = i.FOperator == sqoMultiply ? v * r : i.FOperator == sqoMod ? v % r : v / r;
  }
  return v;
}

int64_t Eval(const TNmbExpression& e) {
  int64_t v = EvalTerm(*e.FTerm);
  for (const auto& i : e.FRest) v = i.FOperator == sqoPlus ? v + EvalTerm(*i.FTerm) : v - EvalTerm(*i.FTerm);
  return v;
}

TEST(SqlParserRobustness, ChainsEvaluateLeftToRight) {
  struct {
    const char* Text;
    int64_t Value;
  } cases[] = {{"8 / 4 / 2", 1},   {"10 - 2 - 3", 5},  {"2 - 3 + 4", 3},   {"100 / 10 * 2", 20},
               {"1 - (2 - 3)", 2}, {"-2 * -3 - 1", 5}, {"17 MOD 5 * 2", 4}};
  for (const auto& c : cases) {
    TSqlParser p;
    p.SetStatementText(c.Text);
    p.InitParsing(nullptr);
    auto e = p.ParseExpression();
    p.ParseEnd();
    EXPECT_EQ(Eval(*e), c.Value) << c.Text;
  }
}

TEST(SqlParserRobustness, ParserIsReusableAfterAnError) {
  TSqlParser p;
  p.SetStatementText("SELECT a FROM t WHERE (b = 1 AND");
  EXPECT_THROW(p.ParseFirstStatement(nullptr), ESqlParser);
  p.SetStatementText("SELECT a FROM t WHERE (b = 1)");
  auto cmd = p.ParseFirstStatement(nullptr);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(p.ParseNextStatement(nullptr), nullptr);
}

// Every parser error is an engine error: recorded as a session's last error
// it must stay an error, so its code is never 0 ("no error").
TEST(SqlParserRobustness, EveryErrorRecordsAsAnEngineError) {
  const char* texts[] = {"currentrecordid(t + 1)", "a +", "a # b", "1.2.3.4", "extract(foo from d)", "12abc", "'open"};
  for (const char* text : texts) {
    TSqlParser p;
    p.SetStatementText(text);
    try {
      p.InitParsing(nullptr);
      p.ParseExpression();
      p.ParseEnd();
      ADD_FAILURE() << "no error: " << text;
    } catch (const ESqlParser& e) {
      EXPECT_GT(e.Code(), 0) << text;
      TNmbLastError last;
      EXPECT_EQ(last.SetLastError(e), -e.Code()) << text;
      std::optional<ENmbEngine> again = last.CreateLastErrorExc();
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(again->Message(), e.Message()) << text;
    }
  }
}

TEST(SqlParserRobustness, ErrorCarriesLineTextAndPosition) {
  TSqlParser p;
  p.SetStatementText("select *\r\nfrom t\r\nwhere \xC3\xA4 = 1 and ! b");
  try {
    p.ParseFirstStatement(nullptr);
    FAIL() << "no error";
  } catch (const ENmbSqlUnexpectedToken& e) {
    EXPECT_EQ(e.Code(), 56);
    EXPECT_EQ(e.ErrorLineNo, 3);
    EXPECT_EQ(e.ErrorCharNo, 17);  // characters, not bytes
    EXPECT_EQ(e.ErrorLine, "where \xC3\xA4 = 1 and ! b");
    EXPECT_EQ(e.ErrorUnitName, "SQL command");
    EXPECT_EQ(e.TokenFound, "!");
    EXPECT_EQ(e.Desc, "<identifier>");
  }
}

}  // namespace
}  // namespace nmb::test
