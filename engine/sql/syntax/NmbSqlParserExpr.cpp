// Expressions, function calls, literals and search conditions.
#include <algorithm>

#include "NmbSqlLiterals.h"
#include "NmbSqlParser.h"

namespace nmb {

namespace {

// Counts the characters of a UTF-8 text and tells whether all are below 256.
size_t CountChars(const std::string& s, bool& allNarrow) {
  // n counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
  // once whatever its length. For example "é" as C3 A9 gives n = 1 and stays narrow, while any
  // three-byte character clears allNarrow.
  size_t n = 0;
  allNarrow = true;
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    ++n;
    // Lead bytes 0xC2/0xC3 start U+0080..U+00FF; any longer sequence is wide.
    if (b >= 0xC4) allNarrow = false;
  }
  return n;
}

// Wraps a string in the minimal expression chain of expression, term and literal factor. The
// literal type follows the text: nmbString when every character is below 256, else nmbWideString,
// the same rule ParsePrimary applies to string tokens.
std::unique_ptr<TNmbExpression> StringLiteral(const std::string& text) {
  auto f = std::make_unique<TNmbSimpleFactor>();
  f->FType = sftLiteral;
  bool narrow;
  CountChars(text, narrow);
  f->FLiteralType = narrow ? nmbString : nmbWideString;
  f->FColumnNameOrLiteral = text;
  auto e = std::make_unique<TNmbExpression>();
  e->FTerm = std::make_unique<TNmbTerm>();
  e->FTerm->FFactor = std::move(f);
  return e;
}

// Builds an int64 literal that carries its decimal text; COUNT(*) is stored as COUNT over this
// literal with the value 1.
std::unique_ptr<TNmbExpression> IntegerLiteral(int64_t v) {
  auto f = std::make_unique<TNmbSimpleFactor>();
  f->FType = sftLiteral;
  f->FLiteralType = nmbInt64;
  f->FLiteralInt = v;
  f->FColumnNameOrLiteral = std::to_string(v);
  auto e = std::make_unique<TNmbExpression>();
  e->FTerm = std::make_unique<TNmbTerm>();
  e->FTerm->FFactor = std::move(f);
  return e;
}

// tcoNone makes ParsePredicate go on to LIKE, BETWEEN, IN and IS; only these seven tokens are
// binary comparisons that may also take ALL, ANY or SOME.
TNmbComparisonOperator ComparisonOf(TSqlTokenType t) {
  switch (t) {
    case sqltEqual:
      return tcoEqual;
    case sqltNotEqual:
      return tcoUnequal;
    case sqltLess:
      return tcoLess;
    case sqltEqualOrLess:
      return tcoLessOrEqual;
    case sqltGreater:
      return tcoGreater;
    case sqltEqualOrGreater:
      return tcoGreaterOrEqual;
    case sqltHas:
      return tcoHas;
    default:
      return tcoNone;
  }
}

// The table part of a qualified column reference: without a path, and
// without a ".dat" extension.
std::string Qualifier(std::string q) {
  // Example: "C:\data\Orders.DAT" keeps "Orders.DAT" after the last "\", its lowered copy holds
  // ".dat", and the last four characters are cut, giving "Orders". The case test runs on a copy so
  // that the returned name keeps its case.
  size_t sep = q.find_last_of("/\\:");
  if (sep != std::string::npos) q.erase(0, sep + 1);
  std::string lower = q;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (lower.find(".dat") != std::string::npos && q.size() >= 4) q.resize(q.size() - 4);
  return q;
}

}  // namespace

// ------------------------------------------------------------- expressions

std::unique_ptr<TNmbExpression> TSqlParser::ParseExpr(std::unique_ptr<TNmbFactor> first) {
  // first, when given, is a factor the caller has already read (a parenthesised expression from
  // ParseParenthesisFactor) and starts the first term. Terms join left to right: "a - b + c" gives
  // FTerm a and FRest (-, b), (+, c). Because each FRest entry is a whole term, *, /, DIV and MOD
  // bind tighter than + and -.
  TSqlNestingGuard guard(*this);
  auto e = std::make_unique<TNmbExpression>();
  e->FTerm = ParseTerm(std::move(first));
  while (Is(sqltPlus) || Is(sqltMinus)) {
    TNmbSqlOperator op = Is(sqltPlus) ? sqoPlus : sqoMinus;
    L.Next();
    e->FRest.push_back({op, ParseTerm(nullptr)});
  }
  return e;
}

// Same shape as ParseExpr one level down: factors joined by multiplicative operators; any other
// token ends the term and is left for the caller.
std::unique_ptr<TNmbTerm> TSqlParser::ParseTerm(std::unique_ptr<TNmbFactor> first) {
  auto t = std::make_unique<TNmbTerm>();
  t->FFactor = first ? std::move(first) : ParseFactor();
  for (;;) {
    TNmbSqlOperator op;
    switch (L.Type()) {
      case sqltAsterisk:
        op = sqoMultiply;
        break;
      case sqltDivisor:
        op = sqoDivide;
        break;
      case sqltDiv:
        op = sqoDiv;
        break;
      case sqltMod:
        op = sqoMod;
        break;
      default:
        return t;
    }
    L.Next();
    t->FRest.push_back({op, ParseFactor()});
  }
}

// At most one sign, then a CASE or a primary. The sign is stored on the factor, not as an
// operator, so in "-x * y" only x carries FSign minus.
std::unique_ptr<TNmbFactor> TSqlParser::ParseFactor() {
  TSqlFactorSign sign = sfsNone;
  if (Accept(sqltPlus)) {
    sign = sfsPlus;
  } else if (Accept(sqltMinus)) {
    sign = sfsMinus;
  }
  std::unique_ptr<TNmbFactor> f;
  if (Is(sqltCase)) {
    f = ParseCase();
  } else {
    f = ParsePrimary();
  }
  f->FSign = sign;
  return f;
}

std::unique_ptr<TNmbSimpleFactor> TSqlParser::ParsePrimary() {
  auto f = std::make_unique<TNmbSimpleFactor>();
  switch (L.Type()) {
    // A parenthesised expression stays its own factor, so the grouping survives and the text
    // writer puts the parentheses back.
    case sqltLeftParenthesis:
      L.Next();
      f->FType = sftExpression;
      f->FExpression = ParseExpr();
      Expect(sqltRightParenthesis);
      return f;
    case sqltTrue:
    case sqltFalse:
      f->FType = sftLiteral;
      f->FLiteralType = nmbBoolean;
      // FLiteralInt holds the boolean as 1 or 0, and FColumnNameOrLiteral keeps the token as
      // written.
      f->FLiteralInt = Is(sqltTrue) ? 1 : 0;
      f->FColumnNameOrLiteral = L.TokenText();
      L.Next();
      return f;
    case sqltNull:
      f->FType = sftLiteral;
      f->FLiteralType = nmbNullType;
      f->FColumnNameOrLiteral = L.TokenText();
      L.Next();
      return f;
    case sqltNumber:
      // ParseLiteralNumber only classifies and converts the token; the token is consumed here
      // after it returns.
      ParseLiteralNumber(*f);
      L.Next();
      return f;
    case sqltParameter:
      f->FType = sftParameter;
      f->FParameterName = L.TokenText();
      L.Next();
      return f;
    case sqltString: {
      f->FType = sftLiteral;
      bool narrow;
      CountChars(L.TokenText(), narrow);
      f->FLiteralType = narrow ? nmbString : nmbWideString;
      f->FColumnNameOrLiteral = L.TokenText();
      L.Next();
      return f;
    }
    // The order of tests matters: a DATE, TIME or TIMESTAMP type word starts a typed literal, then
    // built-in function names are tried, then data function names, and only a word matching none
    // of them is a column. A column with such a name must therefore be quoted, which
    // NmbSqlNameText does when writing.
    case sqltIdentifier: {
      TNmbSqlType type;
      if (NmbFindSqlType(L.TokenText(), type) && (type == sqlDate || type == sqlTime || type == sqlTimeStamp)) {
        L.Next();
        ParseTypedLiteral(*f, type);
        return f;
      }
      if (const TNmbSqlFunctionDef* def = NmbFindSqlFunction(L.TokenText())) {
        f->FType = sftFunction;
        f->FColumnNameOrLiteral = L.TokenText();
        f->FSqlFunction = ParseBuiltinCall(*def);
        return f;
      }
      if (const TNmbDataFunctionDef* def = NmbFindDataFunction(L.TokenText())) {
        f->FType = sftFunction;
        f->FColumnNameOrLiteral = L.TokenText();
        f->FSqlFunction = ParseDataFunctionCall(*def);
        return f;
      }
      f->FType = sftColumn;
      f->FColumnNameOrLiteral = ParseColumnReference();
      return f;
    }
    case sqltReference:
      f->FType = sftColumn;
      f->FColumnNameOrLiteral = ParseColumnReference();
      return f;
    default:
      // Any other token ends the parse here with an error naming an identifier as expected.
      L.FailExpected(sqltIdentifier);
  }
}

// A single name is returned as read. For "q.name" the qualifier is reduced by Qualifier, so a
// quoted qualifier dir/Orders.dat with column Id gives "Orders.Id", the same as Orders.Id. Only
// one dot is taken.
std::string TSqlParser::ParseColumnReference() {
  std::string first = L.TokenText();
  L.Next();
  if (!Accept(sqltDot)) return first;
  if (!Is(sqltIdentifier) && !Is(sqltReference)) L.FailExpected(sqltIdentifier);
  std::string r = Qualifier(std::move(first)) + "." + L.TokenText();
  L.Next();
  return r;
}

void TSqlParser::ParseLiteralNumber(TNmbSimpleFactor& f) {
  // The local decimal separator is ".", so the text needs no rewriting.
  const std::string& t = L.TokenText();
  f.FType = sftLiteral;
  f.FColumnNameOrLiteral = t;
  const size_t dots = std::count(t.begin(), t.end(), '.');
  // The tests run in order, so "_" wins over dots and colons: the text before the first "_" is
  // read as a date, the rest as a time of day, and their sum is the value. Exactly two dots mean a
  // date, a ":" a time, and three or more dots fail. Anything else tries int64 before float, so
  // "12" becomes nmbInt64 and "1.5" nmbFloat.
  if (t.find('_') != std::string::npos) {
    f.FLiteralType = nmbDateTime;
    size_t u = t.find('_');
    double date, time;
    if (!NmbSqlTextToDate(std::string_view(t).substr(0, u), date) ||
        !NmbSqlTextToTime(std::string_view(t).substr(u + 1), time))
      Fail(158, t, L.TokenPos());
    f.FLiteralFloat = date + time;
  } else if (dots == 2) {
    f.FLiteralType = nmbDate;
    if (!NmbSqlTextToDate(t, f.FLiteralFloat)) Fail(158, t, L.TokenPos());
  } else if (t.find(':') != std::string::npos) {
    f.FLiteralType = nmbTime;
    if (!NmbSqlTextToTime(t, f.FLiteralFloat)) Fail(158, t, L.TokenPos());
  } else if (dots > 1) {
    Fail(41, t, L.TokenPos());
  } else if (NmbSqlTextToInt64(t, f.FLiteralInt)) {
    f.FLiteralType = nmbInt64;
  } else if (NmbSqlTextToFloat(t, f.FLiteralFloat)) {
    f.FLiteralType = nmbFloat;
  } else {
    Fail(46, t, L.TokenPos());
  }
}

// Called with the type word already consumed, so the current token must be the string that follows
// it, as in TIME '...'. TIMESTAMP gives nmbDateTime, the same type a number literal with "_" gets.
void TSqlParser::ParseTypedLiteral(TNmbSimpleFactor& f, TNmbSqlType type) {
  if (!Is(sqltString)) L.FailExpected(sqltString);
  const std::string& t = L.TokenText();
  f.FType = sftLiteral;
  f.FColumnNameOrLiteral = t;
  bool ok;
  if (type == sqlDate) {
    f.FLiteralType = nmbDate;
    ok = NmbSqlTextToDate(t, f.FLiteralFloat);
  } else if (type == sqlTime) {
    f.FLiteralType = nmbTime;
    ok = NmbSqlTextToTime(t, f.FLiteralFloat);
  } else {
    f.FLiteralType = nmbDateTime;
    ok = NmbSqlTextToTimeStamp(t, f.FLiteralFloat);
  }
  if (!ok) Fail(158, t, L.TokenPos());
  L.Next();
}

std::unique_ptr<TNmbFunction> TSqlParser::ParseBuiltinCall(const TNmbSqlFunctionDef& def) {
  L.Next();  // the name
  // def.Id picks the syntax. CAST, EXTRACT, SUBSTRING, TRIM and CurrentRecordId have their own
  // forms with keywords inside the parentheses; every other function falls through to the comma
  // list below.
  switch (def.Id) {
    case sftCast: {
      auto fn = std::make_unique<TSqlCastFunction>();
      Expect(sqltLeftParenthesis);
      fn->FArgumentList.push_back(ParseExpr());
      Expect(sqltAs);
      fn->FTargetType = ParseColumnType();
      Expect(sqltRightParenthesis);
      return fn;
    }
    case sftExtract: {
      Expect(sqltLeftParenthesis);
      if (!Is(sqltIdentifier)) L.FailExpected(sqltIdentifier);
      // The part word chooses the function id itself, so EXTRACT(part FROM d) is stored as a
      // standard function with that part's id and a single argument.
      TFunctionId part;
      if (!NmbFindExtractPart(L.TokenText(), part)) Fail(50, L.TokenText(), L.TokenPos());
      L.Next();
      auto fn = std::make_unique<TSqlStdFunction>(part);
      Expect(sqltFrom);
      fn->FArgumentList.push_back(ParseExpr());
      Expect(sqltRightParenthesis);
      return fn;
    }
    case sftSubString: {
      auto fn = std::make_unique<TSqlStdFunction>(sftSubString);
      Expect(sqltLeftParenthesis);
      // Arguments are kept in order: the string, the start and, only with FOR, the length, so a
      // SUBSTRING has two or three arguments.
      fn->FArgumentList.push_back(ParseExpr());
      Expect(sqltFrom);
      fn->FArgumentList.push_back(ParseExpr());
      if (Accept(sqltFor)) fn->FArgumentList.push_back(ParseExpr());
      Expect(sqltRightParenthesis);
      return fn;
    }
    case sftTrim: {
      Expect(sqltLeftParenthesis);
      TFunctionId id = sftTrim;
      std::unique_ptr<TNmbExpression> chars;
      // LEADING and TRAILING map to their own ids and BOTH to plain sftTrim. Characters are read
      // only when the token after the keyword is a string, and after a keyword FROM must follow.
      // So "TRIM(BOTH FROM x)" and "TRIM(LEADING 'x' FROM y)" are read, while without a keyword
      // the call is just TRIM(x).
      if (Is(sqltBoth) || Is(sqltLeading) || Is(sqltTrailing)) {
        id = Is(sqltLeading) ? sftTrimLeading : Is(sqltTrailing) ? sftTrimTrailing : sftTrim;
        L.Next();
        if (Is(sqltString)) chars = ParseExpr();
        Expect(sqltFrom);
      }
      auto fn = std::make_unique<TSqlStdFunction>(id);
      fn->FArgumentList.push_back(ParseExpr());
      // Every TRIM ends with two arguments, the source first and the characters second; when no
      // characters are given, a single blank is used.
      fn->FArgumentList.push_back(chars ? std::move(chars) : StringLiteral(" "));
      Expect(sqltRightParenthesis);
      return fn;
    }
    case sftCurrentRecordId: {
      auto fn = std::make_unique<TSqlCurrentRecordIdFunction>();
      Expect(sqltLeftParenthesis);
      auto arg = ParseExpr();
      // The argument must be a bare column name with no qualifier, which is how a table name
      // arrives here.
      if (!arg->BareColumnName() || arg->BareColumnName()->find('.') != std::string::npos) {
        // No position; code 135 ("%s") carries the text as it is. A code of 0
        // would read as "no error" once recorded as the session's last error.
        const std::string text = "Argument to CurrentRecordId must be a table name literal";
        throw ESqlParser(135, text, "", 0, 0, text);
      }
      fn->FArgumentList.push_back(std::move(arg));
      Expect(sqltRightParenthesis);
      return fn;
    }
    default:
      break;
  }
  auto fn = std::make_unique<TSqlStdFunction>(def.Id);
  // With MaxArgs 0 the call is the bare name, and a "(" after it is left to the caller.
  if (def.MaxArgs == 0) return fn;  // no arguments; a "(" is not taken
  Expect(sqltLeftParenthesis);
  if (def.Id == sftCount && Accept(sqltAsterisk)) {
    fn->FArgumentList.push_back(IntegerLiteral(1));
    Expect(sqltRightParenthesis);
    return fn;
  }
  // Up to MinArgs arguments a comma is required; after that a comma is taken only while the count
  // is below MaxArgs. With MinArgs 1 and MaxArgs 3, "f(a, b, c)" reads three arguments and then
  // expects ")", so "f(a, b, c, d)" fails at the third comma.
  for (;;) {
    fn->FArgumentList.push_back(ParseExpr());
    const int n = static_cast<int>(fn->FArgumentList.size());
    if (n < def.MinArgs) {
      Expect(sqltComma);
    } else if (n >= def.MaxArgs || !Accept(sqltComma)) {
      Expect(sqltRightParenthesis);
      return fn;
    }
  }
}

std::unique_ptr<TNmbFunction> TSqlParser::ParseDataFunctionCall(const TNmbDataFunctionDef& def) {
  L.Next();  // the name
  auto fn = std::make_unique<TNimbraPlFunction>(&def);
  // A data function with MinArgs 0 is read without parentheses even if it accepts arguments; the
  // text writer writes it back the same way.
  if (def.MinArgs == 0) return fn;
  Expect(sqltLeftParenthesis);
  for (int i = 0; i < def.MinArgs; ++i) {
    if (i > 0) Expect(sqltComma);
    fn->FArgumentList.push_back(ParseExpr());
  }
  // Optional arguments follow only while fewer than MaxArgs are stored and a comma comes next.
  while (static_cast<int>(fn->FArgumentList.size()) < def.MaxArgs && Accept(sqltComma)) {
    fn->FArgumentList.push_back(ParseExpr());
  }
  Expect(sqltRightParenthesis);
  return fn;
}

std::unique_ptr<TNmbSqlCaseOperation> TSqlParser::ParseCase() {
  TSqlNestingGuard guard(*this);
  Expect(sqltCase);
  auto c = std::make_unique<TNmbSqlCaseOperation>();
  // The searched form (CASE WHEN condition ...) stores each condition as written. The simple form
  // below turns each WHEN value into an equality with the operand.
  if (Is(sqltWhen)) {
    while (Accept(sqltWhen)) {
      c->FWhenConditions.push_back(ParseSearchCondition());
      Expect(sqltThen);
      c->FThenExpressions.push_back(ParseExpr());
    }
  } else {
    // CASE operand WHEN value ...: each WHEN compares its own copy of the operand.
    const uint64_t before = FWork + L.FTokensRead;
    auto operand = ParseExpr();
    const uint64_t operandSize = FWork + L.FTokensRead - before;
    if (!Is(sqltWhen)) L.FailExpected(sqltWhen);
    while (Accept(sqltWhen)) {
      auto f = std::make_unique<TNmbBooleanFactor>();
      f->FComparisonOperator = tcoEqual;
      ChargeWork(operandSize);
      f->FExpressionLeft = operand->Clone();
      f->FExpressionRight = ParseExpr();
      auto term = std::make_unique<TNmbBooleanTerm>();
      term->FBooleanFactors.push_back(std::move(f));
      auto cond = std::make_unique<TNmbSearchCondition>();
      cond->FBooleanTerms.push_back(std::move(term));
      c->FWhenConditions.push_back(std::move(cond));
      Expect(sqltThen);
      c->FThenExpressions.push_back(ParseExpr());
    }
  }
  // An ELSE is stored as one extra expression after the THEN results, so FThenExpressions has as
  // many entries as FWhenConditions, or one more with ELSE.
  if (Accept(sqltElse)) c->FThenExpressions.push_back(ParseExpr());
  Expect(sqltEnd);
  return c;
}

// -------------------------------------------------------------- conditions

std::unique_ptr<TNmbSearchCondition> TSqlParser::ParseSearchCondition(std::unique_ptr<TNmbExpression>* bare) {
  // The result is OR over terms and AND inside each term, so AND binds tighter: "a OR b AND c"
  // gives two terms, {a} and {b, c}.
  TSqlNestingGuard guard(*this);
  auto sc = std::make_unique<TNmbSearchCondition>();
  for (;;) {
    auto term = std::make_unique<TNmbBooleanTerm>();
    for (;;) {
      auto f = ParseBooleanFactor(bare);
      if (!f) return nullptr;  // the content was one expression, now in *bare
      bare = nullptr;          // only the very first factor may be one
      term->FBooleanFactors.push_back(std::move(f));
      if (!Accept(sqltAnd)) break;
    }
    sc->FBooleanTerms.push_back(std::move(term));
    if (!Accept(sqltOr)) break;
  }
  return sc;
}

std::unique_ptr<TNmbBooleanFactor> TSqlParser::ParseBooleanFactor(std::unique_ptr<TNmbExpression>* bare) {
  bool isNot = false;
  // After NOT the content must be a condition, so a bare expression is no longer allowed.
  if (Accept(sqltNot)) {
    isNot = true;
    bare = nullptr;
  }
  std::unique_ptr<TNmbBooleanFactor> f;
  if (Is(sqltLeftParenthesis)) {
    f = ParseParenthesisFactor(bare);
  } else if (Is(sqltContains)) {
    f = ParseFulltextPredicate();
  } else if (Accept(sqltExists)) {
    auto sub = std::make_unique<TNmbSqlSubQueryComparison>();
    sub->FComparisonOperator = tcoExists;
    Expect(sqltLeftParenthesis);
    sub->FSubQuery = ParseQuery();
    Expect(sqltRightParenthesis);
    f = std::move(sub);
  } else {
    f = ParsePredicate(nullptr, bare);
  }
  // A NOT before the factor and a NOT inside the predicate cancel: "NOT a NOT LIKE b" leaves
  // FIsNot false.
  if (f) f->FIsNot = f->FIsNot != isNot;
  return f;
}

std::unique_ptr<TNmbBooleanFactor> TSqlParser::ParseParenthesisFactor(std::unique_ptr<TNmbExpression>* bare) {
  // A "(" may open a nested condition such as "(a = b)", or an expression that is only one side of
  // a predicate, such as "(a + 1) * 2 > b". The condition reading is tried first. When it yields
  // only one expression, that expression becomes the first factor and the predicate is read on
  // from after the ")".
  const TSqlLexState start = L.Save();
  // Failures are remembered per token position and per whether a bare expression was allowed. A
  // repeated attempt at the same key rethrows the stored error at once, so a failed inner group is
  // not parsed again each time an outer group is retried. A "(" at position 7 with bare allowed
  // gives key 15.
  const size_t key = start.TokenPos * 2 + (bare ? 1 : 0);
  if (auto it = FFailedGroups.find(key); it != FFailedGroups.end()) std::rethrow_exception(it->second);
  try {
    L.Next();  // "("
    std::unique_ptr<TNmbExpression> inner;
    auto cond = ParseSearchCondition(&inner);
    Expect(sqltRightParenthesis);
    if (cond) {
      auto f = std::make_unique<TNmbBooleanFactor>();
      f->FSearchCondition = std::move(cond);
      return f;
    }
    // "(expression)" followed by the rest of a predicate.
    auto first = std::make_unique<TNmbSimpleFactor>();
    first->FType = sftExpression;
    first->FExpression = std::move(inner);
    return ParsePredicate(ParseExpr(std::move(first)), bare);
  } catch (const ESqlParser& e) {
    // The nesting and work limits end the whole parse: reading the text
    // another way would only hide them behind a later syntax error.
    if (e.Code() == 60) throw;
    L.Restore(start);
  }
  // Neither reading worked: read a predicate from the "(" so that the error
  // reported is the predicate's, and remember it for this position.
  try {
    // Reading from the "(" again lets ParsePrimary take the group as a parenthesised expression.
    return ParsePredicate(nullptr, bare);
  } catch (const ESqlParser& e) {
    if (e.Code() != 60) FFailedGroups[key] = std::current_exception();
    throw;
  }
}

std::unique_ptr<TNmbBooleanFactor> TSqlParser::ParsePredicate(std::unique_ptr<TNmbExpression> left,
                                                              std::unique_ptr<TNmbExpression>* bare) {
  // left is already set when ParseParenthesisFactor has read the left operand.
  if (!left) left = ParseExpr();
  // A NOT after the left operand, as in "a NOT IN (...)", is stored as FIsNot on the factor built
  // below.
  const bool isNot = Accept(sqltNot);
  // Only here may a plain expression stand alone: the caller allows it, no NOT came, and the next
  // token is the ")" closing the group.
  if (bare && !isNot && Is(sqltRightParenthesis)) {
    *bare = std::move(left);
    return nullptr;
  }
  std::unique_ptr<TNmbBooleanFactor> f;
  const TNmbComparisonOperator op = ComparisonOf(L.Type());
  if (op != tcoNone) {
    L.Next();
    // ALL sets FIsAll; ANY and SOME both leave it false, so the two are stored alike.
    if (Is(sqltAll) || Is(sqltAny) || Is(sqltSome)) {
      auto sub = std::make_unique<TNmbSqlSubQueryComparison>();
      sub->FIsAll = Is(sqltAll);
      L.Next();
      Expect(sqltLeftParenthesis);
      sub->FSubQuery = ParseQuery();
      Expect(sqltRightParenthesis);
      f = std::move(sub);
    } else {
      f = std::make_unique<TNmbBooleanFactor>();
      f->FExpressionRight = ParseExpr();
    }
    f->FComparisonOperator = op;
  } else if (Accept(sqltLike)) {
    f = std::make_unique<TNmbBooleanFactor>();
    f->FComparisonOperator = tcoLike;
    f->FExpressionRight = ParseExpr();
    if (Accept(sqltEscape)) {
      if (!Is(sqltString)) L.FailExpected(sqltString);
      bool narrow;
      // CountChars counts a multi-byte UTF-8 character as one, so any single character passes as
      // the escape.
      if (CountChars(L.TokenText(), narrow) != 1) Fail(25, L.TokenText(), L.TokenPos());
      f->FLikeEscapeChar = L.TokenText();
      L.Next();
    }
  } else if (Accept(sqltBetween)) {
    f = std::make_unique<TNmbBooleanFactor>();
    f->FComparisonOperator = tcoBetween;
    // The lower bound goes to FExpressionRightEx and the upper bound to FExpressionRight. The AND
    // between them is taken here, before ParseSearchCondition could read it as a conjunction.
    f->FExpressionRightEx = ParseExpr();
    Expect(sqltAnd);
    f->FExpressionRight = ParseExpr();
  } else if (Accept(sqltIn)) {
    Expect(sqltLeftParenthesis);
    // A SELECT or TABLE keyword makes the list a subquery; otherwise it is a list of at least one
    // expression.
    if (Is(sqltSelect) || Is(sqltTable)) {
      auto sub = std::make_unique<TNmbSqlSubQueryComparison>();
      sub->FSubQuery = ParseQuery();
      f = std::move(sub);
    } else {
      f = std::make_unique<TNmbBooleanFactor>();
      f->FValueSet = std::make_unique<TNmbSqlValueSet>();
      do {
        f->FValueSet->FExpressions.push_back(ParseExpr());
      } while (Accept(sqltComma));
    }
    f->FComparisonOperator = tcoIn;
    Expect(sqltRightParenthesis);
  } else if (Accept(sqltIs)) {
    f = std::make_unique<TNmbBooleanFactor>();
    // IS NOT NULL is its own operator, not FIsNot; FIsNot comes only from a NOT before the
    // operator.
    f->FComparisonOperator = Accept(sqltNot) ? tcoIsNotNull : tcoIsNull;
    Expect(sqltNull);
  } else {
    L.FailExpected(sqltEqual);
  }
  f->FIsNot = isNot;
  f->FExpressionLeft = std::move(left);
  return f;
}

std::unique_ptr<TNmbBooleanFactor> TSqlParser::ParseFulltextPredicate() {
  // The syntax read is CONTAINS(text IN (columns)). The text is a string or a parameter, and each
  // column is "*", a name, "name.name" or "name.*". The last two ")" close the column list and the
  // call.
  Expect(sqltContains);
  auto f = std::make_unique<TNmbSqlFulltextPredicate>();
  f->FComparisonOperator = tcoContains;
  Expect(sqltLeftParenthesis);
  if (Is(sqltString)) {
    f->FExpressionLeft = StringLiteral(L.TokenText());
  } else if (Is(sqltParameter)) {
    auto p = std::make_unique<TNmbSimpleFactor>();
    p->FType = sftParameter;
    p->FParameterName = L.TokenText();
    f->FExpressionLeft = std::make_unique<TNmbExpression>();
    f->FExpressionLeft->FTerm = std::make_unique<TNmbTerm>();
    f->FExpressionLeft->FTerm->FFactor = std::move(p);
  } else {
    L.FailExpected(sqltString);
  }
  // Consumes the string or parameter token that one of the branches above used.
  L.Next();
  Expect(sqltIn);
  Expect(sqltLeftParenthesis);
  do {
    std::string col;
    if (Accept(sqltAsterisk)) {
      col = "*";
    } else {
      col = ParseName();
      if (Accept(sqltDot)) col += "." + (Accept(sqltAsterisk) ? std::string("*") : ParseName());
    }
    f->FSearchColumnNames.push_back(std::move(col));
  } while (Accept(sqltComma));
  Expect(sqltRightParenthesis);
  Expect(sqltRightParenthesis);
  return f;
}

}  // namespace nmb
