// TSqlParser: turns NimbraSQL text into syntax trees.
//
// One hand-written recursive-descent parser with one token of lookahead. It
// has three entry points: a list of statements (ParseFirstStatement, then
// ParseNextStatement until it returns null), one search condition
// (ParseCondition) and one expression (InitParsing, ParseExpression,
// ParseEnd). Every error is an ESqlParser (ENmbSqlUnexpectedToken for a token
// that does not fit) carrying the engine code, the row, the column and the
// text of the offending line; the partial tree is freed on the way out and
// the parser can start a new parse at once.
//
// Backtracking: a parenthesis where a condition may stand can open either a
// condition, `(a = 1 OR b = 2)`, or the first operand of a predicate,
// `(a + b) > 3`. The parser reads its content once as a condition that may
// turn out to be a bare expression, and continues with whichever it was;
// only when that fails does it go back to the position saved in that call
// and read a predicate there, so that the error is the predicate's. A
// failure is remembered per position, so a text is never read more than a
// bounded number of times. The select-list form `t.*` also saves and
// restores its own position.
//
// Limits: nesting deeper than kMaxNesting levels, a parse that would read
// more than kMaxWork tokens (counting those read again after going back), or
// one that would copy more than kMaxCopied tokens' worth of CASE operands,
// fails with code 60.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "NmbSqlCommands.h"
#include "NmbSqlLexer.h"
#include "NmbSqlNodes.h"

namespace nmb {

class TSqlParser {
 public:
  static constexpr int kMaxNesting = 200;
  static constexpr uint64_t kMaxWork = 10'000'000;
  static constexpr uint64_t kMaxCopied = 200'000;

  TSqlParser() = default;

  // "?" is a positional parameter ("Param1", "Param2" ...) and ":" is refused.
  bool FIsOdbcCompatible = false;
  // Numbers may use the local decimal separator (always ".").
  bool FAllowLocalFormats = false;

  void SetStatementText(std::string text) { L.SetText(std::move(text)); }
  const std::string& StatementText() const { return L.Text(); }

  // Parses the first statement of the text.
  std::unique_ptr<TNmbSqlCommand> ParseFirstStatement(TNmbCatalog* catalog);
  // Parses the next statement; null at the end of the text.
  std::unique_ptr<TNmbSqlCommand> ParseNextStatement(TNmbCatalog* catalog);

  // Starts reading the text: stores the catalog and reads the first token.
  void InitParsing(TNmbCatalog* catalog);
  // InitParsing, then one search condition; text after it is not examined.
  std::unique_ptr<TNmbSearchCondition> ParseCondition(TNmbCatalog* catalog);
  // One expression from the current token.
  std::unique_ptr<TNmbExpression> ParseExpression();
  // Fails unless the whole text has been read.
  void ParseEnd();

 private:
  friend class TSqlNestingGuard;

  // Tokens.
  bool Is(TSqlTokenType t) const { return L.Is(t); }
  bool Accept(TSqlTokenType t);
  void Expect(TSqlTokenType t);
  bool IsName() const;
  std::string ParseName();
  std::string ParseLabel(bool allowString);
  [[noreturn]] void Fail(int code, const std::string& arg, size_t at) const;
  void ChargeWork(uint64_t units);

  // Statements and queries (NmbSqlParser.cpp).
  std::unique_ptr<TNmbSqlCommand> ParseStatement();
  std::unique_ptr<TNmbSqlQuery> ParseQuery();
  std::unique_ptr<TNmbSqlTableExpression> ParseTableExpression();
  std::unique_ptr<TNmbSqlTableTerm> ParseTableTerm();
  std::unique_ptr<TNmbSqlTablePrimitive> ParseTablePrimitive();
  void ParseCorresponding(bool& corresponding, std::vector<std::string>& fields);
  std::unique_ptr<TNmbSqlSelectExpression> ParseSelectExpression();
  void ParseSelectItem(TNmbSqlSelectExpression& select);
  std::unique_ptr<TNmbSqlTableReference> ParseTableReference();
  std::unique_ptr<TNmbSqlSortSpecification> ParseSortItem();
  std::unique_ptr<TNmbSqlCommand> ParseInsert();
  std::unique_ptr<TNmbSqlCommand> ParseUpdate();
  std::unique_ptr<TNmbSqlCommand> ParseDelete();
  std::unique_ptr<TNmbExpression> ParseBareColumn();

  // Data definition (NmbSqlParserDdl.cpp).
  std::unique_ptr<TNmbSqlCommand> ParseCreate();
  std::unique_ptr<TNmbSqlCommand> ParseDrop();
  std::unique_ptr<TNmbSqlCommand> ParseUpdateIndex();
  std::unique_ptr<TNmbSqlCommand> ParseCreateTable();
  std::unique_ptr<TNmbSqlCommand> ParseAlterTable();
  std::unique_ptr<TNmbSqlCommand> ParseCreateIndex(bool unique);
  std::unique_ptr<TNmbSqlCommand> ParseCreateFulltextIndex();
  void ParseTableOptions(int32_t& level, TNmbEncryptionMethod& method, std::string& key, std::string& language,
                         bool* methodGiven = nullptr);
  bool ParseConstraint(TNmbSqlConstraints& c, std::string name);
  std::vector<std::string> ParseKeyColumns();
  std::unique_ptr<TNmbSqlColumnDefinition> ParseColumnDefinition();
  std::unique_ptr<TNmbSqlColumnDefinition> ParseColumnType();
  int32_t ParseIntegerNumber();

  // Expressions and conditions (NmbSqlParserExpr.cpp).
  std::unique_ptr<TNmbExpression> ParseExpr(std::unique_ptr<TNmbFactor> first = nullptr);
  std::unique_ptr<TNmbTerm> ParseTerm(std::unique_ptr<TNmbFactor> first);
  std::unique_ptr<TNmbFactor> ParseFactor();
  std::unique_ptr<TNmbSimpleFactor> ParsePrimary();
  std::unique_ptr<TNmbSqlCaseOperation> ParseCase();
  void ParseLiteralNumber(TNmbSimpleFactor& f);
  void ParseTypedLiteral(TNmbSimpleFactor& f, TNmbSqlType type);
  std::unique_ptr<TNmbFunction> ParseBuiltinCall(const TNmbSqlFunctionDef& def);
  std::unique_ptr<TNmbFunction> ParseDataFunctionCall(const TNmbDataFunctionDef& def);
  std::string ParseColumnReference();
  // A condition; with `bare` given, a content that is a single expression
  // followed by ")" is handed back there instead (the condition is then null).
  std::unique_ptr<TNmbSearchCondition> ParseSearchCondition(std::unique_ptr<TNmbExpression>* bare = nullptr);
  std::unique_ptr<TNmbBooleanFactor> ParseBooleanFactor(std::unique_ptr<TNmbExpression>* bare);
  std::unique_ptr<TNmbBooleanFactor> ParseParenthesisFactor(std::unique_ptr<TNmbExpression>* bare);
  std::unique_ptr<TNmbBooleanFactor> ParsePredicate(std::unique_ptr<TNmbExpression> left,
                                                    std::unique_ptr<TNmbExpression>* bare);
  std::unique_ptr<TNmbBooleanFactor> ParseFulltextPredicate();

  TSqlLexer L;
  TNmbCatalog* FCatalog = nullptr;
  int FDepth = 0;
  uint64_t FWork = 0;  // tokens' worth of CASE operands copied so far
  // Positions (token position * 2 + bare flag) where a parenthesis read as
  // a condition and then as a predicate failed, with the error raised.
  std::unordered_map<size_t, std::exception_ptr> FFailedGroups;
};

// Counts one level of nesting for as long as it lives; too deep a nesting or
// too much work fails with code 60 at the current token.
class TSqlNestingGuard {
 public:
  explicit TSqlNestingGuard(TSqlParser& p);
  ~TSqlNestingGuard() { --P.FDepth; }
  TSqlNestingGuard(const TSqlNestingGuard&) = delete;
  TSqlNestingGuard& operator=(const TSqlNestingGuard&) = delete;

 private:
  TSqlParser& P;
};

}  // namespace nmb
