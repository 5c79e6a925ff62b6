/*
 * Writes parsed SQL trees back as SQL text: expressions, search conditions, queries and column
 * types. TSqlWriter walks a tree from the top, each method rendering one node kind and calling the
 * methods for its children, so the text follows the same nesting the parser built. It keeps only
 * the column map, which renames column references on the way. Names and strings are quoted where
 * needed through NmbSqlNameText and NmbSqlStringText. Any node with no text form ends the whole
 * write in CannotWrite's not-supported error. The rewrite functions chain both directions: parse a
 * text, then write its tree back with the map applied.
 */
#include "NmbSqlText.h"

#include <cmath>
#include <cstdio>

#include "NmbError.h"
#include "NmbSqlLexer.h"
#include "NmbSqlParser.h"

namespace nmb {

namespace {

// Every node the writer cannot render ends in this not-supported engine error instead of in
// partial text; the message names what could not be written.
[[noreturn]] void CannotWrite(const std::string& what) {
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"SQL text of " + what});
}

// The blanks around each operator keep a following sign apart, so a minus before the literal -1 is
// written "a - -1", not "a--1".
const char* OperatorText(TNmbSqlOperator op) {
  switch (op) {
    case sqoPlus:
      return " + ";
    case sqoMinus:
      return " - ";
    case sqoMultiply:
      return " * ";
    case sqoDivide:
      return " / ";
    case sqoDiv:
      return " DIV ";
    case sqoMod:
      return " MOD ";
  }
  CannotWrite("operator " + std::to_string(op));
}

// Year, month and day of a day number counted from 1899-12-30.
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // The count is shifted to years that start in March, so February is the last month and a leap
  // day falls at a year's end. era is a 400-year cycle of 146097 days, floored for negative z. mp
  // counts months from March, so mp 10 and 11 become months 1 and 2 of the next calendar year,
  // which is why (m <= 2) is added to y.
  const int64_t z = days - 25569 + 719468;  // days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// The date part (dd.mm.yyyy) of a date-time value: its whole days counted
// down, as the parser adds a time of day to the date.
std::string DateLiteral(double value) {
  // Values beyond 4e6 days either way are refused before the cast to int64; years outside 1 to
  // 9999 are refused after conversion, as they do not fit the four-digit field.
  if (!std::isfinite(value) || std::fabs(value) > 4e6) CannotWrite("the date value " + std::to_string(value));
  int64_t y;
  unsigned m, d;
  // floor, not truncation: a value of -0.25 lands on the day before day 0, and TimeLiteral writes
  // its time as 18:00:00.000.
  CivilFromDays(static_cast<int64_t>(std::floor(value)), y, m, d);
  if (y < 1 || y > 9999) CannotWrite("the date value " + std::to_string(value));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld", d, m, static_cast<long long>(y));
  return buf;
}

// The time of day (hh:nn:ss.zzz) of a date-time value: its fraction above
// the whole days, to the millisecond the parser reads.
std::string TimeLiteral(double value) {
  if (!std::isfinite(value)) CannotWrite("the time value " + std::to_string(value));
  // Example: 0.5 gives 43200000 ms, written 12:00:00.000. A fraction that rounds up to a whole day
  // is held at 23:59:59.999, so the date DateLiteral writes for the same value stays right.
  int64_t ms = std::llround((value - std::floor(value)) * 86400000.0);
  if (ms >= 86400000) ms = 86400000 - 1;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

// 17 significant digits, with a "." or an exponent so that the number reads
// back as a float.
std::string FloatLiteral(double v) {
  if (!std::isfinite(v)) CannotWrite("a float that is not finite");
  char buf[64];
  // With 17 significant digits the double reads back unchanged. "2" becomes "2.0", while "0.5" and
  // "1e+20" stay as they are, because the parser tries text without a "." as an integer first.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string r = buf;
  if (r.find_first_of(".e") == std::string::npos) r += ".0";
  return r;
}

// Both tests accept ASCII only, so non-ASCII letters never count as plain.
bool IsParameterStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsPlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Holds only the column map. Each method returns the text of one node kind and calls the methods
// for its children, and CannotWrite aborts the whole write on a node with no text form.
class TSqlWriter {
 public:
  explicit TSqlWriter(const TNmbSqlColumnMap& columns) : Columns(columns) {}

  // ---------------------------------------------------------- expressions

  std::string Expr(const TNmbExpression& e) {
    // Terms and factors are joined in stored order with no parentheses added; the grouping the
    // parser saw lives in sftExpression factors, which Simple writes with parentheses.
    std::string r = Term(*e.FTerm);
    for (const auto& i : e.FRest) r += OperatorText(i.FOperator) + Term(*i.FTerm);
    return r;
  }

  std::string Term(const TNmbTerm& t) {
    std::string r = Factor(*t.FFactor);
    for (const auto& i : t.FRest) r += OperatorText(i.FOperator) + Factor(*i.FFactor);
    return r;
  }

  std::string Factor(const TNmbFactor& f) {
    std::string body;
    if (auto c = dynamic_cast<const TNmbSqlCaseOperation*>(&f)) {
      body = Case(*c);
    } else {
      // Any factor that is not a CASE must be a simple factor; for other kinds the reference cast
      // throws std::bad_cast.
      body = Simple(dynamic_cast<const TNmbSimpleFactor&>(f));
    }
    if (f.FSign == sfsNone) return body;
    // A blank keeps "- -1" from turning into a comment.
    std::string sign = f.FSign == sfsMinus ? "-" : "+";
    // Example: FSign minus with the body "-1" gives "- -1", and with the body "x" gives "-x".
    return !body.empty() && (body[0] == '-' || body[0] == '+') ? sign + " " + body : sign + body;
  }

  std::string Case(const TNmbSqlCaseOperation& c) {
    // The valid shapes are n WHEN conditions with n THEN results, or n + 1 results when the last
    // is the ELSE, matching how ParseCase stores them.
    if (c.FWhenConditions.empty() || c.FThenExpressions.size() < c.FWhenConditions.size() ||
        c.FThenExpressions.size() > c.FWhenConditions.size() + 1)
      CannotWrite("a CASE without matching WHEN and THEN parts");
    std::string r = "CASE";
    for (size_t i = 0; i < c.FWhenConditions.size(); ++i)
      r += " WHEN " + Cond(*c.FWhenConditions[i]) + " THEN " + Expr(*c.FThenExpressions[i]);
    if (c.FThenExpressions.size() > c.FWhenConditions.size()) r += " ELSE " + Expr(*c.FThenExpressions.back());
    return r + " END";
  }

  std::string Simple(const TNmbSimpleFactor& s) {
    switch (s.FType) {
      case sftExpression:
        return "(" + Expr(*s.FExpression) + ")";
      case sftColumn:
        // Columns, when set, maps each column name before it is written; otherwise the stored name
        // is used.
        return Column(Columns ? Columns(s.FColumnNameOrLiteral) : s.FColumnNameOrLiteral);
      case sftParameter:
        return Parameter(s.FParameterName);
      case sftFunction:
        return Function(*s.FSqlFunction);
      case sftLiteral:
        return Literal(s);
      default:
        CannotWrite("an expression node of kind " + std::to_string(s.FType));
    }
  }

  // A column reference: "name" or "qualifier.name". The parser drops a path
  // and a ".dat" from a qualifier, so a text whose qualifier would change is
  // written as one quoted name, which the tree cannot tell apart.
  static std::string Column(const std::string& ref) {
    size_t dot = ref.find('.');
    if (dot != std::string::npos && dot > 0) {
      std::string q = ref.substr(0, dot);
      // Example: "dir/t.Id" has a "/" in its qualifier and is written as one quoted name, while
      // "T.Id" is written as T.Id.
      bool keeps = q.find_first_of("/\\:") == std::string::npos;
      std::string lower = q;
      for (char& ch : lower) ch = NmbLowerAscii(ch);
      if (keeps && lower.find(".dat") == std::string::npos)
        return NmbSqlNameText(q) + "." + NmbSqlNameText(ref.substr(dot + 1));
    }
    return NmbSqlNameText(ref);
  }

  static std::string Parameter(const std::string& name) {
    // A parameter name must start with an ASCII letter and hold only letters, digits, "_" and "-";
    // no other name can follow the ":".
    bool ok = !name.empty() && IsParameterStart(name[0]);
    for (char c : name) ok = ok && (IsPlainNameChar(c) || c == '-');
    if (!ok) CannotWrite("the parameter name \"" + name + "\"");
    return ":" + name;
  }

  std::string Literal(const TNmbSimpleFactor& s) {
    switch (s.FLiteralType) {
      case nmbNullType:
        return "NULL";
      case nmbBoolean:
        return s.FLiteralInt ? "TRUE" : "FALSE";
      case nmbInt64:
        return std::to_string(s.FLiteralInt);
      case nmbFloat:
        return FloatLiteral(s.FLiteralFloat);
      case nmbString:
      case nmbWideString:
        // Strings are written from the kept text, so narrow and wide strings come out alike.
        return NmbSqlStringText(s.FColumnNameOrLiteral);
      case nmbDate:
        return DateLiteral(s.FLiteralFloat);
      case nmbTime:
        return TimeLiteral(s.FLiteralFloat);
      case nmbDateTime:
        // Both parts are joined by "_", which ParseLiteralNumber splits at the first "_".
        return DateLiteral(s.FLiteralFloat) + "_" + TimeLiteral(s.FLiteralFloat);
      default:
        CannotWrite("a literal of type " + std::to_string(s.FLiteralType));
    }
  }

  std::string Args(const TNmbFunction& fn, size_t from = 0) {
    std::string r;
    // Writes the arguments from index from onwards, separated by ", ".
    for (size_t i = from; i < fn.FArgumentList.size(); ++i) r += (i > from ? ", " : "") + Expr(*fn.FArgumentList[i]);
    return r;
  }

  const TNmbExpression& Arg(const TNmbFunction& fn, size_t i, const char* name) {
    // A missing or null argument ends the write rather than being dereferenced.
    if (i >= fn.FArgumentList.size() || !fn.FArgumentList[i]) CannotWrite(std::string(name) + " without its arguments");
    return *fn.FArgumentList[i];
  }

  // The character argument of TRIM is only recognised when it starts with a
  // string token.
  std::string TrimCharacters(const TNmbExpression& e) {
    // Only the first factor of the first term is tested; the rest of the expression is written as
    // it stands.
    auto lit = dynamic_cast<const TNmbSimpleFactor*>(e.FTerm->FFactor.get());
    if (!lit || lit->FSign != sfsNone || lit->FType != sftLiteral ||
        (lit->FLiteralType != nmbString && lit->FLiteralType != nmbWideString))
      CannotWrite("TRIM with a character argument that does not start with a string");
    return Expr(e);
  }

  std::string Function(const TNmbFunction& fn) {
    if (auto c = dynamic_cast<const TSqlCastFunction*>(&fn)) {
      if (!c->FTargetType) CannotWrite("CAST without a target type");
      return "CAST(" + Expr(Arg(fn, 0, "CAST")) + " AS " + NmbSqlColumnTypeText(*c->FTargetType) + ")";
    }
    if (dynamic_cast<const TSqlCurrentRecordIdFunction*>(&fn)) {
      const std::string* table = Arg(fn, 0, "CURRENTRECORDID").BareColumnName();
      if (!table || table->find('.') != std::string::npos) CannotWrite("CURRENTRECORDID without a table name");
      return "CURRENTRECORDID(" + NmbSqlNameText(*table) + ")";
    }
    if (auto p = dynamic_cast<const TNimbraPlFunction*>(&fn)) {
      // Without a minimum argument count the parser reads no parentheses.
      if (p->FDataFunc->MinArgs == 0) {
        if (!fn.FArgumentList.empty()) CannotWrite(std::string("arguments of ") + p->FDataFunc->Name);
        return p->FDataFunc->Name;
      }
      return std::string(p->FDataFunc->Name) + "(" + Args(fn) + ")";
    }
    auto s = dynamic_cast<const TSqlStdFunction*>(&fn);
    if (!s) CannotWrite("a function of an unknown kind");
    const TFunctionId id = s->FSqlFunction;
    // Every id from sftExtractYear up is written as an EXTRACT part: the name, like
    // "EXTRACT(YEAR)", loses its ")" and gets " FROM arg)", giving EXTRACT(YEAR FROM arg).
    if (id >= sftExtractYear) {
      std::string name = NmbSqlFunctionName(id);  // EXTRACT(YEAR)
      return name.substr(0, name.size() - 1) + " FROM " + Expr(Arg(fn, 0, "EXTRACT")) + ")";
    }
    switch (id) {
      case sftSubString: {
        std::string r = "SUBSTRING(" + Expr(Arg(fn, 0, "SUBSTRING")) + " FROM " + Expr(Arg(fn, 1, "SUBSTRING"));
        if (fn.FArgumentList.size() > 2) r += " FOR " + Expr(*fn.FArgumentList[2]);
        return r + ")";
      }
      case sftTrim:
        // The parser stores the source first and the characters second, so they are swapped back
        // here. BOTH is always written, even when the characters are the blank the parser added.
        return "TRIM(BOTH " + TrimCharacters(Arg(fn, 1, "TRIM")) + " FROM " + Expr(Arg(fn, 0, "TRIM")) + ")";
      case sftTrimLeading:
        return "LTRIM(" + Args(fn) + ")";
      case sftTrimTrailing:
        // With fewer than two arguments the RTRIM form is written; otherwise the TRAILING form
        // with its characters.
        if (fn.FArgumentList.size() < 2) return "RTRIM(" + Args(fn) + ")";
        return "TRIM(TRAILING " + TrimCharacters(*fn.FArgumentList[1]) + " FROM " + Expr(Arg(fn, 0, "TRIM")) + ")";
      default:
        break;
    }
    // A standard function is written only when its name leads back to a definition. With MaxArgs 0
    // only the bare name is written, since the parser then reads no parentheses.
    const TNmbSqlFunctionDef* def = FindFunction(id) < 0 ? nullptr : NmbFindSqlFunction(NmbSqlFunctionName(id));
    if (!def || def->MinArgs < 0) CannotWrite("the function " + std::to_string(id));
    if (def->MaxArgs == 0) {
      if (!fn.FArgumentList.empty()) CannotWrite("arguments of " + NmbSqlFunctionName(id));
      return NmbSqlFunctionName(id);
    }
    return NmbSqlFunctionName(id) + "(" + Args(fn) + ")";
  }

  // ----------------------------------------------------------- conditions

  std::string Cond(const TNmbSearchCondition& c) {
    // ORs between terms and ANDs inside them, with no parentheses, give the precedence
    // ParseSearchCondition reads; nested conditions get their parentheses in BooleanFactor.
    if (c.FBooleanTerms.empty()) CannotWrite("an empty search condition");
    std::string r;
    for (const auto& t : c.FBooleanTerms) {
      if (t->FBooleanFactors.empty()) CannotWrite("an empty search condition");
      if (!r.empty()) r += " OR ";
      for (size_t i = 0; i < t->FBooleanFactors.size(); ++i)
        r += (i ? " AND " : "") + BooleanFactor(*t->FBooleanFactors[i]);
    }
    return r;
  }

  std::string BooleanFactor(const TNmbBooleanFactor& f) {
    const std::string no = f.FIsNot ? "NOT " : "";
    // The tests run in order: a nested condition first, then CONTAINS, then the subquery forms,
    // then predicates over a left operand.
    if (f.FSearchCondition) return no + "(" + Cond(*f.FSearchCondition) + ")";
    if (auto ft = dynamic_cast<const TNmbSqlFulltextPredicate*>(&f)) {
      std::string cols;
      for (const std::string& c : ft->FSearchColumnNames) {
        if (!cols.empty()) cols += ", ";
        cols += FulltextColumn(c);
      }
      return no + "CONTAINS (" + Expr(*f.FExpressionLeft) + " IN (" + cols + "))";
    }
    auto sub = dynamic_cast<const TNmbSqlSubQueryComparison*>(&f);
    if (sub && !sub->FSubQuery) CannotWrite("a subquery comparison without its query");
    if (f.FComparisonOperator == tcoExists) {
      if (!sub) CannotWrite("EXISTS without a subquery");
      return no + "EXISTS (" + Query(*sub->FSubQuery) + ")";
    }
    if (!f.FExpressionLeft) CannotWrite("a predicate without its left operand");
    std::string r = no + Expr(*f.FExpressionLeft);
    switch (f.FComparisonOperator) {
      case tcoIsNull:
      case tcoIsNotNull:
        // IS NULL and IS NOT NULL take their text from FindComparisonString and have no right
        // operand.
        return r + " " + FindComparisonString(f.FComparisonOperator);
      case tcoBetween:
        if (!f.FExpressionRightEx || !f.FExpressionRight) CannotWrite("BETWEEN without both bounds");
        // The lower bound, kept in FExpressionRightEx, is written first.
        return r + " BETWEEN " + Expr(*f.FExpressionRightEx) + " AND " + Expr(*f.FExpressionRight);
      case tcoIn: {
        if (sub) return r + " IN (" + Query(*sub->FSubQuery) + ")";
        if (!f.FValueSet || f.FValueSet->FExpressions.empty()) CannotWrite("IN without values");
        std::string list;
        for (const auto& e : f.FValueSet->FExpressions) list += (list.empty() ? "" : ", ") + Expr(*e);
        return r + " IN (" + list + ")";
      }
      case tcoLike:
        if (!f.FExpressionRight) CannotWrite("LIKE without a pattern");
        r += " LIKE " + Expr(*f.FExpressionRight);
        if (!f.FLikeEscapeChar.empty()) r += " ESCAPE " + NmbSqlStringText(f.FLikeEscapeChar);
        return r;
      case tcoEqual:
      case tcoUnequal:
      case tcoLess:
      case tcoLessOrEqual:
      case tcoGreater:
      case tcoGreaterOrEqual:
      case tcoHas:
        r += " " + FindComparisonString(f.FComparisonOperator) + " ";
        // ANY is written for both ANY and SOME, which the parser stores alike.
        if (sub) return r + (sub->FIsAll ? "ALL (" : "ANY (") + Query(*sub->FSubQuery) + ")";
        if (!f.FExpressionRight) CannotWrite("a comparison without its right operand");
        return r + Expr(*f.FExpressionRight);
      default:
        CannotWrite("the comparison operator " + std::to_string(f.FComparisonOperator));
    }
  }

  // "*", "name", "name.name" or "name.*".
  static std::string FulltextColumn(const std::string& c) {
    // Each name part is quoted on its own, while "*" stays bare.
    if (c == "*") return c;
    size_t dot = c.find('.');
    if (dot == std::string::npos) return NmbSqlNameText(c);
    std::string rest = c.substr(dot + 1);
    return NmbSqlNameText(c.substr(0, dot)) + "." + (rest == "*" ? rest : NmbSqlNameText(rest));
  }

  // -------------------------------------------------------------- queries

  std::string Query(const TNmbSqlQuery& q) {
    if (!q.FTableExpression) CannotWrite("a query without a body");
    std::string r = TableExpression(*q.FTableExpression);
    // The ORDER BY items come after all set operations of the body.
    for (size_t i = 0; i < q.FSortSpecificationList.size(); ++i) {
      const TNmbSqlSortSpecification& s = *q.FSortSpecificationList[i];
      r += (i ? ", " : " ORDER BY ") + SortItem(s.FColumnNameOrIdx) + (s.FAsc ? "" : " DESC");
    }
    return r;
  }

  // A column number, a name, or "qualifier.name" (joined as written).
  static std::string SortItem(const std::string& item) {
    // A text of digits only is a column number and is written unquoted.
    bool digits = !item.empty();
    for (char c : item) digits = digits && c >= '0' && c <= '9';
    if (digits) return item;
    size_t dot = item.find('.');
    if (dot == std::string::npos || dot == 0) return NmbSqlNameText(item);
    return NmbSqlNameText(item.substr(0, dot)) + "." + NmbSqlNameText(item.substr(dot + 1));
  }

  // Writes ALL, then CORRESPONDING with an optional BY list of field names.
  static std::string SetOptions(bool all, bool corresponding, const std::vector<std::string>& fields) {
    std::string r = all ? " ALL" : "";
    if (!corresponding) return r;
    r += " CORRESPONDING";
    if (fields.empty()) return r;
    r += " BY (";
    for (size_t i = 0; i < fields.size(); ++i) r += (i ? ", " : "") + NmbSqlNameText(fields[i]);
    return r + ")";
  }

  std::string TableExpression(const TNmbSqlTableExpression& te) {
    if (!te.FTableTerm) CannotWrite("a query body without its term");
    std::string r = TableTerm(*te.FTableTerm);
    if (!te.FTableExpression) return r;
    // The right operand is itself a whole table expression, so chains are written right-nested
    // with no parentheses added.
    return r + (te.FIsUnion ? " UNION" : " EXCEPT") + SetOptions(te.FAll, te.FCorresponding, te.FCorrespondingFields) +
           " " + TableExpression(*te.FTableExpression);
  }

  std::string TableTerm(const TNmbSqlTableTerm& tt) {
    if (!tt.FTablePrimitive) CannotWrite("a query term without its operand");
    std::string r = TablePrimitive(*tt.FTablePrimitive);
    if (!tt.FTableTerm) return r;
    return r + " INTERSECT" + SetOptions(tt.FAll, tt.FCorresponding, tt.FCorrespondingFields) + " " +
           TableTerm(*tt.FTableTerm);
  }

  std::string TablePrimitive(const TNmbSqlTablePrimitive& p) {
    if (auto s = dynamic_cast<const TNmbSqlSelectExpression*>(&p)) return Select(*s);
    if (auto te = dynamic_cast<const TNmbSqlTableExpression*>(&p)) return "(" + TableExpression(*te) + ")";
    // A simple primitive holds either a parenthesised table expression or a table name, written as
    // TABLE name.
    const auto& sp = dynamic_cast<const TNmbSqlTableSimplePrimitive&>(p);
    if (sp.FTableExpression) return "(" + TableExpression(*sp.FTableExpression) + ")";
    return "TABLE " + NmbSqlNameText(sp.FTableName);
  }

  std::string Select(const TNmbSqlSelectExpression& s) {
    std::string r = "SELECT";
    // TOP is written only when FTopCount is zero or more.
    if (s.FTopCount >= 0) r += " TOP " + std::to_string(s.FTopCount);
    if (s.FDistinct) r += " DISTINCT";
    if (s.FSelectElements.empty() || s.FTableReferences.empty()) CannotWrite("a SELECT without columns or tables");
    for (size_t i = 0; i < s.FSelectElements.size(); ++i) {
      const TNmbSqlSelectElement& e = *s.FSelectElements[i];
      r += i ? ", " : " ";
      if (e.FScalarExpression) {
        r += Expr(*e.FScalarExpression);
        // FLabelList is indexed like FSelectElements; a missing or empty label writes no AS.
        if (i < s.FLabelList.size() && !s.FLabelList[i].empty()) r += " AS " + NmbSqlNameText(s.FLabelList[i]);
      } else {
        // An element without an expression is "*" or "table.*".
        r += e.FTableName.empty() ? "*" : NmbSqlNameText(e.FTableName) + ".*";
      }
    }
    r += " FROM ";
    for (size_t i = 0; i < s.FTableReferences.size(); ++i)
      r += (i ? ", " : "") + TableReference(*s.FTableReferences[i]);
    if (s.FSearchCondition) r += " WHERE " + Cond(*s.FSearchCondition);
    for (size_t i = 0; i < s.FGroupByExpressions.size(); ++i)
      r += (i ? ", " : " GROUP BY ") + Expr(*s.FGroupByExpressions[i]);
    if (s.FHavingCondition) r += " HAVING " + Cond(*s.FHavingCondition);
    return r;
  }

  // A join operand that is itself a join is parenthesised: without an ON of
  // its own between them, a following join would bind to the right operand.
  std::string TableReference(const TNmbSqlTableReference& r) {
    if (!r.FIsJoinedTable) {
      std::string t = NmbSqlNameText(r.FTableName);
      // AS alias is written only when the alias differs from the table name.
      if (r.FTableAlias != r.FTableName) t += " AS " + NmbSqlNameText(r.FTableAlias);
      return t;
    }
    if (!r.FSqlTableReferenceLeft || !r.FSqlTableReferenceRight) CannotWrite("a join without both operands");
    auto operand = [&](const TNmbSqlTableReference& o) {
      return o.FIsJoinedTable ? "(" + TableReference(o) + ")" : TableReference(o);
    };
    const char* kind = nullptr;
    switch (r.FJoinType) {
      case tjtCrossJoin:
        kind = " CROSS JOIN ";
        break;
      case tjtInnerJoin:
        kind = " INNER JOIN ";
        break;
      case tjtLeftOuterJoin:
        kind = " LEFT OUTER JOIN ";
        break;
      case tjtRightOuterJoin:
        kind = " RIGHT OUTER JOIN ";
        break;
      case tjtFullOuterJoin:
        kind = " FULL OUTER JOIN ";
        break;
      default:
        CannotWrite("a join of kind " + std::to_string(r.FJoinType));
    }
    std::string t = operand(*r.FSqlTableReferenceLeft) + kind + operand(*r.FSqlTableReferenceRight);
    // CROSS JOIN has no ON; every other join requires its condition.
    if (r.FJoinType == tjtCrossJoin) return t;
    if (!r.FSearchCondition) CannotWrite("a join without its ON condition");
    return t + " ON " + Cond(*r.FSearchCondition);
  }

 private:
  const TNmbSqlColumnMap& Columns;
};

// Whether `name` is one plain identifier to the lexer (a word of ASCII
// letters, digits and "_" that starts with a letter and is no keyword) and no
// word the parser reads as something else where a column may stand.
bool IsPlainName(const std::string& name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name)
    if (!IsPlainNameChar(c)) return false;  // also keeps "-" and non-ASCII letters quoted
  TNmbSqlType type;
  // Type, function and data function names and the word SEPARATORS are quoted too, as ParsePrimary
  // or the parser would read them as something other than a column.
  return NmbSqlKeywordType(name) == sqltIdentifier && !NmbFindSqlType(name, type) && !NmbFindSqlFunction(name) &&
         !NmbFindDataFunction(name) && !NmbSqlSameText(name, "SEPARATORS");
}

}  // namespace

// Example: a"b is written "a""b", with each quote doubled; plain names are left unchanged.
std::string NmbSqlNameText(const std::string& name) {
  if (IsPlainName(name)) return name;
  std::string r = "\"";
  for (char c : name) {
    r += c;
    if (c == '"') r += c;
  }
  return r + "\"";
}

// Example: it's is written 'it''s', with each single quote doubled.
std::string NmbSqlStringText(const std::string& text) {
  std::string r = "'";
  for (char c : text) {
    r += c;
    if (c == '\'') r += c;
  }
  return r + "'";
}

std::string NmbSqlColumnTypeText(const TNmbSqlColumnDefinition& d) {
  // The type name comes first, then parameters by type. NOT NULL is appended unless FMayBeNull,
  // and every number must lie in 0 to 999999999.
  std::string r = GetSqlTypeName(d.FSqlType);
  if (r.empty()) CannotWrite("a column definition without a type");
  auto number = [](int32_t v, const char* what) {
    if (v < 0 || v > 999999999) CannotWrite(std::string(what) + " " + std::to_string(v));
    return std::to_string(v);
  };
  switch (d.FSqlType) {
    case sqlDouble:
      r += "(" + number(d.FPrecision, "the precision") + ")";
      break;
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      r += "(" + number(d.FSize, "the length") + ")";
      if (!d.FStringParam.empty()) r += " COLLATE " + NmbSqlNameText(d.FStringParam);
      break;
    case sqlTime:
      if (d.FPrecision != 0) r += "(" + number(d.FPrecision, "the time precision") + ")";
      break;
    case sqlAutoInc:
      // With a string parameter both it and the start value are written; otherwise the start value
      // is written only when it is not 1. Here FMayBeNull writes UNIQUE, and NOT NULL is never
      // added.
      if (!d.FStringParam.empty()) {
        r += "(" + NmbSqlStringText(d.FStringParam) + ", " + number(d.FPrecision, "the start value") + ")";
      } else if (d.FPrecision != 1) {
        r += "(" + number(d.FPrecision, "the start value") + ")";
      }
      return d.FMayBeNull ? r + " UNIQUE" : r;
    case sqlLink:
    case sqlRelation:
      r += "(" + NmbSqlNameText(d.FStringParam) + ")";
      break;
    case sqlEnum: {
      // The parser joins the values with ","; a value cannot hold one.
      std::string items;
      size_t start = 0;
      for (;;) {
        size_t comma = d.FStringParam.find(',', start);
        // Each comma-separated value becomes its own name: "a,b c" gives a, "b c", with the second
        // quoted for its blank.
        std::string item = d.FStringParam.substr(start, comma == std::string::npos ? comma : comma - start);
        items += (items.empty() ? "" : ", ") + NmbSqlNameText(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      r += "(" + items + ")";
      break;
    }
    default:
      break;
  }
  return d.FMayBeNull ? r : r + " NOT NULL";
}

std::string GetSqlText(const TNmbExpression& expr, const TNmbSqlColumnMap& columns) {
  // Each entry point builds a fresh writer around the given column map.
  return TSqlWriter(columns).Expr(expr);
}

std::string GetSqlText(const TNmbSearchCondition& cond, const TNmbSqlColumnMap& columns) {
  return TSqlWriter(columns).Cond(cond);
}

std::string GetSqlText(const TNmbSqlQuery& query, const TNmbSqlColumnMap& columns) {
  return TSqlWriter(columns).Query(query);
}

std::string NmbSqlRewriteExpression(const std::string& text, const TNmbSqlColumnMap& columns) {
  // The text is parsed, closed with ParseEnd, and its tree written back with the column map
  // applied to each column reference.
  TSqlParser parser;
  parser.SetStatementText(text);
  parser.InitParsing(nullptr);
  auto e = parser.ParseExpression();
  parser.ParseEnd();
  return GetSqlText(*e, columns);
}

std::string NmbSqlRewriteCondition(const std::string& text, const TNmbSqlColumnMap& columns) {
  TSqlParser parser;
  parser.SetStatementText(text);
  auto c = parser.ParseCondition(nullptr);
  parser.ParseEnd();
  return GetSqlText(*c, columns);
}

}  // namespace nmb
