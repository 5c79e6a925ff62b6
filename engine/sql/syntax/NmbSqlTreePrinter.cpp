/*
 * Renders a parsed command, search condition or expression as an indented outline rather than as
 * SQL text. Each node becomes one line, two spaces deeper per nesting level, and expressions and
 * predicates fold into single lines, with [..] around operator chains and {..} around OR/AND
 * groups. TPrinter walks the tree from Command through Query, TableExpression, Select and Cond,
 * appending to Out. A subquery met inside one-line text becomes a numbered placeholder queued in
 * Pending, and the next Line call prints it beneath the line that named it.
 */
#include "NmbSqlTreePrinter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace nmb {

namespace {

// An operator value the switch does not list falls through to "?".
const char* OperatorText(TNmbSqlOperator op) {
  switch (op) {
    case sqoPlus:
      return "+";
    case sqoMinus:
      return "-";
    case sqoMultiply:
      return "*";
    case sqoDivide:
      return "/";
    case sqoDiv:
      return "DIV";
    case sqoMod:
      return "MOD";
  }
  return "?";
}

// Any join kind not listed prints as the generic label "Join".
const char* JoinText(TNmbJoinType t) {
  switch (t) {
    case tjtCrossJoin:
      return "CrossJoin";
    case tjtInnerJoin:
      return "InnerJoin";
    case tjtLeftOuterJoin:
      return "LeftJoin";
    case tjtRightOuterJoin:
      return "RightJoin";
    case tjtFullOuterJoin:
      return "FullJoin";
    default:
      return "Join";
  }
}

// An encryption method the switch does not list prints as "?".
const char* MethodText(TNmbEncryptionMethod m) {
  switch (m) {
    case temDefault:
      return "Default";
    case temNone:
      return "None";
    case temProtection:
      return "Protection";
    case temClassic:
      return "Classic";
    case temFastEncrypt:
      return "Fast";
    case temBlowfish:
      return "Blowfish";
    case temRijndael:
      return "Rijndael";
  }
  return "?";
}

// Doubles every single quote inside the text, so it's becomes 'it''s'.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    r += c;
    if (c == '\'') r += c;
  }
  return r + "'";
}

// std::to_chars without a format writes the shortest digits that read back as the same double, so
// 0.1 prints as "0.1"; 64 bytes hold any double.
std::string FormatDouble(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// dd.mm.yyyy of a day number counted from 1899-12-30.
std::string DateText(double days) {
  // floor makes a day count with a time part use its own day (1.75 is day 1) and makes -0.5 count
  // as day -1. Worked example: day 0 gives z = 693899, era 4, doe 109511, yoe 299, doy 304, mp 9,
  // d 30, m 12, y 1899, printed 30.12.1899.
  int64_t z = static_cast<int64_t>(std::floor(days)) - 25569 + 719468;  // to 0000-03-01 based days
  // Splits into eras of 146097 days (400 years); subtracting 146096 first makes the division round
  // down for negative z, so doe stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three divisions remove the leap days of the 4-, 100- and 400-year cycles before dividing
  // by 365, giving the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Day of year counted from 1 March, so a leap day falls at the end of that year and needs no
  // special case.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index 0 is March and 11 is February; 153 days span five months of 31, 30, 31, 30 and 31
  // days, which the 5/153 scaling maps back and forth.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Index 10 and 11 are January and February, which belong to the next calendar year, hence the
  // added 1 when m <= 2.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld", d, m, static_cast<long long>(y));
  return buf;
}

std::string TimeText(double fraction) {
  // Keeps only the fraction of the day count and rounds it to milliseconds of the day. A negative
  // value counts back from the next midnight: -0.25 becomes 0.75, 64800000 ms, printed
  // 18:00:00.000.
  int64_t ms = std::llround((fraction - std::floor(fraction)) * 86400000.0);
  char buf[32];
  // Splits the milliseconds into hours, minutes, seconds and a remainder; 0.5 gives 43200000 ms
  // and prints 12:00:00.000.
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

// Outline form of a column type: type name, then (size) for character types, precision=n for
// double, time and autoinc types, the quoted string parameter when present, and NOT NULL when
// nulls are disallowed.
std::string TypeText(const TNmbSqlColumnDefinition& d) {
  std::string r = GetSqlTypeName(d.FSqlType);
  switch (d.FSqlType) {
    case sqlChar:
    case sqlVarChar:
    case sqlWChar:
    case sqlVarWChar:
      r += "(" + std::to_string(d.FSize) + ")";
      break;
    case sqlDouble:
    case sqlTime:
    case sqlAutoInc:
      r += " precision=" + std::to_string(d.FPrecision);
      break;
    default:
      break;
  }
  if (!d.FStringParam.empty()) r += " param=" + Quote(d.FStringParam);
  if (!d.FMayBeNull) r += " NOT NULL";
  return r;
}

// Out collects the outline; Pending and SubqueryCount carry subqueries from the methods that
// return text to Line, the only method that writes them out.
class TPrinter {
 public:
  std::string Out;

  // Writes one indented line, then prints every subquery queued while building that line's text.
  void Line(int indent, const std::string& text) {
    Out.append(static_cast<size_t>(indent) * 2, ' ');
    Out += text;
    Out += '\n';
    // Subqueries met while writing this line follow it, one level deeper.
    std::vector<std::pair<int, const TNmbSqlQuery*>> pending;
    // Swapping empties Pending before recursing: the Query call below reaches Line again, and each
    // of those lines must flush only subqueries from its own text, while appends during the loop
    // leave the local copy untouched.
    pending.swap(Pending);
    for (const auto& [label, q] : pending) {
      // The label line sits one level below the referring line and the query one level further,
      // with n matching the "<subquery n>" placeholder.
      Line(indent + 1, "Subquery " + std::to_string(label));
      Query(indent + 2, *q);
    }
  }

  // ---------------------------------------------------------- one-liners

  std::string Expr(const TNmbExpression& e) {
    // Brackets only chains of two or more terms: a + b * c prints as [a + [b * c]], while a lone
    // factor prints bare.
    std::string r = Term(*e.FTerm);
    for (const auto& i : e.FRest) r += std::string(" ") + OperatorText(i.FOperator) + " " + Term(*i.FTerm);
    return e.FRest.empty() ? r : "[" + r + "]";
  }

  std::string Term(const TNmbTerm& t) {
    std::string r = Factor(*t.FFactor);
    for (const auto& i : t.FRest) r += std::string(" ") + OperatorText(i.FOperator) + " " + Factor(*i.FFactor);
    return t.FRest.empty() ? r : "[" + r + "]";
  }

  std::string Factor(const TNmbFactor& f) {
    // The unary sign prefixes whatever the factor renders to, CASE and literals included.
    std::string sign = f.FSign == sfsMinus ? "-" : f.FSign == sfsPlus ? "+" : "";
    // WHEN conditions and THEN expressions pair by index; a THEN list longer than the WHEN list
    // supplies its last entry as ELSE.
    if (auto c = dynamic_cast<const TNmbSqlCaseOperation*>(&f)) {
      std::string r = sign + "CASE";
      for (size_t i = 0; i < c->FWhenConditions.size(); ++i) {
        r += " WHEN " + CondInline(*c->FWhenConditions[i]) + " THEN " + Expr(*c->FThenExpressions[i]);
      }
      if (c->FThenExpressions.size() > c->FWhenConditions.size()) r += " ELSE " + Expr(*c->FThenExpressions.back());
      return r + " END";
    }
    // Any factor that is not a CASE must be a TNmbSimpleFactor; the reference cast throws
    // std::bad_cast otherwise.
    const auto& s = dynamic_cast<const TNmbSimpleFactor&>(f);
    switch (s.FType) {
      case sftExpression:
        return sign + "(" + Expr(*s.FExpression) + ")";
      case sftColumn:
        // Column references print exactly as the tree stores them, without name quoting.
        return sign + s.FColumnNameOrLiteral;
      case sftParameter:
        return sign + ":" + s.FParameterName;
      case sftFunction:
        return sign + Function(*s.FSqlFunction);
      case sftLiteral:
        return sign + Literal(s);
      default:
        return sign + "?";
    }
  }

  // Tags each literal with its kind so floats, dates and times are told apart from integers; Date,
  // Time and TimeStamp all read FLiteralFloat as a day count whose fraction is the time of day.
  std::string Literal(const TNmbSimpleFactor& s) {
    switch (s.FLiteralType) {
      case nmbNullType:
        return "NULL";
      case nmbBoolean:
        return s.FLiteralInt ? "TRUE" : "FALSE";
      case nmbInt64:
        return std::to_string(s.FLiteralInt);
      case nmbFloat:
        return "Float(" + FormatDouble(s.FLiteralFloat) + ")";
      case nmbString:
        return Quote(s.FColumnNameOrLiteral);
      case nmbWideString:
        return "W" + Quote(s.FColumnNameOrLiteral);
      case nmbDate:
        return "Date(" + DateText(s.FLiteralFloat) + ")";
      case nmbTime:
        return "Time(" + TimeText(s.FLiteralFloat) + ")";
      case nmbDateTime:
        return "TimeStamp(" + DateText(s.FLiteralFloat) + " " + TimeText(s.FLiteralFloat) + ")";
      default:
        return "?";
    }
  }

  // Arguments in order, comma separated; a function without arguments yields an empty string.
  std::string Args(const TNmbFunction& fn) {
    std::string r;
    for (const auto& a : fn.FArgumentList) r += (r.empty() ? "" : ", ") + Expr(*a);
    return r;
  }

  // Derived function kinds are tested before the generic TSqlStdFunction check so each keeps its
  // own form.
  std::string Function(const TNmbFunction& fn) {
    if (auto c = dynamic_cast<const TSqlCastFunction*>(&fn)) {
      return "CAST(" + Args(fn) + " AS " + TypeText(*c->FTargetType) + ")";
    }
    if (dynamic_cast<const TSqlCurrentRecordIdFunction*>(&fn)) return "CURRENTRECORDID(" + Args(fn) + ")";
    if (auto p = dynamic_cast<const TNimbraPlFunction*>(&fn))
      return std::string(p->FDataFunc->Name) + "(" + Args(fn) + ")";
    if (auto s = dynamic_cast<const TSqlStdFunction*>(&fn)) {
      std::string name = NmbSqlFunctionName(s->FSqlFunction);
      // Every code from sftExtractYear onward gets the FROM form: the registered name loses its
      // last character, then " FROM ", the arguments and ")" follow. This relies on those codes
      // being ordered last.
      if (s->FSqlFunction >= sftExtractYear) return name.substr(0, name.size() - 1) + " FROM " + Args(fn) + ")";
      return name + "(" + Args(fn) + ")";
    }
    return "?(" + Args(fn) + ")";
  }

  // NOT prefixes the whole predicate, and a nested condition is printed inline inside parentheses.
  std::string Predicate(const TNmbBooleanFactor& f) {
    std::string r = f.FIsNot ? "NOT " : "";
    if (f.FSearchCondition) return r + "(" + CondInline(*f.FSearchCondition) + ")";
    // sub is non-null only for subquery comparisons; EXISTS, and the subquery branches of IN and
    // the other comparisons, expect the factor to be one.
    auto sub = dynamic_cast<const TNmbSqlSubQueryComparison*>(&f);
    if (auto ft = dynamic_cast<const TNmbSqlFulltextPredicate*>(&f)) {
      std::string cols;
      for (const auto& c : ft->FSearchColumnNames) cols += (cols.empty() ? "" : ", ") + c;
      return r + "CONTAINS(" + Expr(*f.FExpressionLeft) + " IN (" + cols + "))";
    }
    if (f.FComparisonOperator == tcoExists) return r + "EXISTS " + Subquery(*sub->FSubQuery);
    r += Expr(*f.FExpressionLeft);
    switch (f.FComparisonOperator) {
      case tcoIsNull:
      case tcoIsNotNull:
        return r + " " + FindComparisonString(f.FComparisonOperator);
      case tcoBetween:
        // The first bound comes from FExpressionRightEx and the second from FExpressionRight.
        return r + " BETWEEN " + Expr(*f.FExpressionRightEx) + " AND " + Expr(*f.FExpressionRight);
      case tcoIn: {
        // A subquery comparison prints a placeholder; otherwise the expressions of FValueSet form
        // the list.
        if (sub) return r + " IN " + Subquery(*sub->FSubQuery);
        std::string list;
        for (const auto& e : f.FValueSet->FExpressions) list += (list.empty() ? "" : ", ") + Expr(*e);
        return r + " IN (" + list + ")";
      }
      case tcoLike:
        r += " LIKE " + Expr(*f.FExpressionRight);
        if (!f.FLikeEscapeChar.empty()) r += " ESCAPE " + Quote(f.FLikeEscapeChar);
        return r;
      default:
        r += " " + FindComparisonString(f.FComparisonOperator) + " ";
        // Comparisons against a subquery choose ALL or ANY from FIsAll.
        if (sub) return r + (sub->FIsAll ? "ALL " : "ANY ") + Subquery(*sub->FSubQuery);
        return r + Expr(*f.FExpressionRight);
    }
  }

  // Factors join with AND and terms with OR. Braces appear only with more than one OR term, around
  // the whole condition and around each term of several factors: p1 OR p2 AND p3 prints as {p1 OR
  // {p2 AND p3}}, while a plain AND chain stays unbraced.
  std::string CondInline(const TNmbSearchCondition& c) {
    std::string r;
    for (const auto& t : c.FBooleanTerms) {
      std::string term;
      for (const auto& f : t->FBooleanFactors) term += (term.empty() ? "" : " AND ") + Predicate(*f);
      if (c.FBooleanTerms.size() > 1 && t->FBooleanFactors.size() > 1) term = "{" + term + "}";
      r += (r.empty() ? "" : " OR ") + term;
    }
    return c.FBooleanTerms.size() > 1 ? "{" + r + "}" : r;
  }

  // Queues q for the next Line call; numbers increase across the whole printout, starting at 1.
  std::string Subquery(const TNmbSqlQuery& q) {
    Pending.emplace_back(++SubqueryCount, &q);
    return "<subquery " + std::to_string(SubqueryCount) + ">";
  }

  // -------------------------------------------------------------- blocks

  void Cond(int indent, const TNmbSearchCondition& c) {
    // A single-term condition skips the OR line and prints its term at the same depth; at least
    // one term is expected.
    if (c.FBooleanTerms.size() > 1) {
      Line(indent, "OR");
      for (const auto& t : c.FBooleanTerms) BoolTerm(indent + 1, *t);
    } else {
      BoolTerm(indent, *c.FBooleanTerms[0]);
    }
  }

  void BoolTerm(int indent, const TNmbBooleanTerm& t) {
    // Likewise the AND line appears only for two or more factors.
    if (t.FBooleanFactors.size() > 1) {
      Line(indent, "AND");
      for (const auto& f : t.FBooleanFactors) BoolFactor(indent + 1, *f);
    } else {
      BoolFactor(indent, *t.FBooleanFactors[0]);
    }
  }

  // A parenthesised condition becomes a Group block with its own OR/AND structure; any other
  // factor stays one line.
  void BoolFactor(int indent, const TNmbBooleanFactor& f) {
    if (f.FSearchCondition) {
      Line(indent, f.FIsNot ? "NOT Group" : "Group");
      Cond(indent + 1, *f.FSearchCondition);
    } else {
      Line(indent, Predicate(f));
    }
  }

  void Query(int indent, const TNmbSqlQuery& q) {
    Line(indent, "Query");
    TableExpression(indent + 1, *q.FTableExpression);
    if (!q.FSortSpecificationList.empty()) {
      Line(indent + 1, "OrderBy");
      for (const auto& s : q.FSortSpecificationList)
        Line(indent + 2, s->FColumnNameOrIdx + (s->FAsc ? " ASC" : " DESC"));
    }
  }

  // Suffix shared by Union, Except and Intersect lines; BY (...) follows only when corresponding
  // fields are listed.
  static std::string SetOptions(bool all, bool corresponding, const std::vector<std::string>& fields) {
    std::string r = all ? " ALL" : "";
    if (corresponding) {
      r += " CORRESPONDING";
      if (!fields.empty()) {
        r += " BY (";
        for (size_t i = 0; i < fields.size(); ++i) r += (i ? ", " : "") + fields[i];
        r += ")";
      }
    }
    return r;
  }

  void TableExpression(int indent, const TNmbSqlTableExpression& te) {
    // A table expression without a further expression is just its term, printed at the same depth.
    if (!te.FTableExpression) return TableTerm(indent, *te.FTableTerm);
    // The chain is right-nested: the left term prints one level down, then the rest of the chain,
    // so three operands nest two levels deep.
    Line(indent, (te.FIsUnion ? "Union" : "Except") + SetOptions(te.FAll, te.FCorresponding, te.FCorrespondingFields));
    TableTerm(indent + 1, *te.FTableTerm);
    TableExpression(indent + 1, *te.FTableExpression);
  }

  void TableTerm(int indent, const TNmbSqlTableTerm& tt) {
    // Intersect chains nest the same way as Union and Except.
    if (!tt.FTableTerm) return TablePrimitive(indent, *tt.FTablePrimitive);
    Line(indent, "Intersect" + SetOptions(tt.FAll, tt.FCorresponding, tt.FCorrespondingFields));
    TablePrimitive(indent + 1, *tt.FTablePrimitive);
    TableTerm(indent + 1, *tt.FTableTerm);
  }

  void TablePrimitive(int indent, const TNmbSqlTablePrimitive& p) {
    // Select and table expressions dispatch first; anything else must be a simple primitive,
    // either a parenthesised table expression or a table name.
    if (auto s = dynamic_cast<const TNmbSqlSelectExpression*>(&p)) return Select(indent, *s);
    if (auto te = dynamic_cast<const TNmbSqlTableExpression*>(&p)) return TableExpression(indent, *te);
    const auto& sp = dynamic_cast<const TNmbSqlTableSimplePrimitive&>(p);
    if (sp.FTableExpression) {
      Line(indent, "Parenthesised");
      TableExpression(indent + 1, *sp.FTableExpression);
    } else {
      Line(indent, "Table " + sp.FTableName);
    }
  }

  void Select(int indent, const TNmbSqlSelectExpression& s) {
    std::string head = "Select";
    // A negative FTopCount means no TOP clause.
    if (s.FTopCount >= 0) head += " TOP " + std::to_string(s.FTopCount);
    if (s.FDistinct) head += " DISTINCT";
    Line(indent, head);
    Line(indent + 1, "Columns");
    for (size_t i = 0; i < s.FSelectElements.size(); ++i) {
      const auto& e = *s.FSelectElements[i];
      // An element without a scalar expression is a star, qualified when it names a table;
      // FLabelList runs parallel to FSelectElements and needs as many entries.
      std::string text = e.FScalarExpression    ? Expr(*e.FScalarExpression)
                         : e.FTableName.empty() ? "*"
                                                : e.FTableName + ".*";
      if (!s.FLabelList[i].empty()) text += " AS " + s.FLabelList[i];
      Line(indent + 2, text);
    }
    Line(indent + 1, "From");
    for (const auto& r : s.FTableReferences) TableReference(indent + 2, *r);
    if (s.FSearchCondition) {
      Line(indent + 1, "Where");
      Cond(indent + 2, *s.FSearchCondition);
    }
    if (!s.FGroupByExpressions.empty()) {
      Line(indent + 1, "GroupBy");
      for (const auto& e : s.FGroupByExpressions) Line(indent + 2, Expr(*e));
    }
    if (s.FHavingCondition) {
      Line(indent + 1, "Having");
      Cond(indent + 2, *s.FHavingCondition);
    }
  }

  void TableReference(int indent, const TNmbSqlTableReference& r) {
    if (!r.FIsJoinedTable) {
      // The alias prints only when it differs from the table name.
      Line(indent, "Table " + r.FTableName + (r.FTableAlias != r.FTableName ? " AS " + r.FTableAlias : ""));
      return;
    }
    // The join label comes first, then both sides one level deeper, then the ON condition.
    Line(indent, JoinText(r.FJoinType));
    TableReference(indent + 1, *r.FSqlTableReferenceLeft);
    TableReference(indent + 1, *r.FSqlTableReferenceRight);
    if (r.FSearchCondition) {
      Line(indent + 1, "On");
      Cond(indent + 2, *r.FSearchCondition);
    }
  }

  void ColumnDefinition(int indent, const TNmbSqlColumnDefinition& d) {
    std::string text = "Column " + d.FColumnName + " " + TypeText(d);
    // FExpressionIsDefault separates a default value (DEFAULT) from a computed column (SET).
    if (d.FExpression) text += (d.FExpressionIsDefault ? " DEFAULT " : " SET ") + Expr(*d.FExpression);
    Line(indent, text);
  }

  static std::string Names(const std::vector<std::string>& v) {
    std::string r = "(";
    for (size_t i = 0; i < v.size(); ++i) r += (i ? ", " : "") + v[i];
    return r + ")";
  }

  void Constraints(int indent, const TNmbSqlConstraints& c) {
    // Names are optional; an unnamed constraint prints nothing between its label and its columns.
    auto named = [](const std::string& n) { return n.empty() ? std::string() : " " + n; };
    for (const auto& k : c.FCandidateKeys)
      Line(indent, (k.FPrimary ? "PrimaryKey" : "Unique") + named(k.FName) + " " + Names(k.FColumnNames));
    for (const auto& f : c.FForeignKeys) {
      // Any action other than traCascade prints as NO ACTION.
      Line(indent, "ForeignKey" + named(f.FName) + " " + Names(f.FColumnNames) + " REFERENCES " + f.FParentTable +
                       (f.FParentColumnNames.empty() ? "" : " " + Names(f.FParentColumnNames)) + " ON DELETE " +
                       (f.FDeleteAction == traCascade ? "CASCADE" : "NO ACTION") + " ON UPDATE " +
                       (f.FUpdateAction == traCascade ? "CASCADE" : "NO ACTION"));
    }
    for (const auto& ch : c.FCheckConstraints) {
      Line(indent, "Check" + named(ch->FName));
      Cond(indent + 1, *ch->FSearchCondition);
    }
  }

  // Dispatches on the dynamic type, queries first; a command of an unlisted kind prints "?".
  void Command(const TNmbSqlCommand& cmd) {
    if (auto q = dynamic_cast<const TNmbSqlQuery*>(&cmd)) return Query(0, *q);
    if (auto c = dynamic_cast<const TNmbSqlInsertCommand*>(&cmd)) {
      Line(0, "Insert " + c->FTableName);
      if (!c->FColumns.empty()) {
        Line(1, "Columns");
        for (const auto& e : c->FColumns) Line(2, Expr(*e));
      }
      // With a source query, no Values block is written.
      if (c->FSourceQuery) return Query(1, *c->FSourceQuery);
      Line(1, "Values");
      for (const auto& e : c->FValues) Line(2, Expr(*e));
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlUpdateCommand*>(&cmd)) {
      Line(0, "Update " + c->FTableName);
      // FColumns, FExpressions and FSubQueries run parallel; a null expression means the value
      // comes from the subquery at the same index, whose placeholder is flushed under this Set
      // line.
      for (size_t i = 0; i < c->FColumns.size(); ++i) {
        if (c->FExpressions[i]) {
          Line(1, "Set " + Expr(*c->FColumns[i]) + " = " + Expr(*c->FExpressions[i]));
        } else {
          Line(1, "Set " + Expr(*c->FColumns[i]) + " = " + Subquery(*c->FSubQueries[i]));
        }
      }
      if (c->FSearchCondition) {
        Line(1, "Where");
        Cond(2, *c->FSearchCondition);
      }
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlDeleteCommand*>(&cmd)) {
      Line(0, "Delete " + c->FTableName);
      if (c->FSearchCondition) {
        Line(1, "Where");
        Cond(2, *c->FSearchCondition);
      }
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlCreateTableCommand*>(&cmd)) {
      std::string head = "CreateTable " + c->FTableName + " level=" + std::to_string(c->FLevel) +
                         " encryption=" + MethodText(c->FSecurityLevel);
      if (!c->FKey.empty()) head += " password=" + Quote(c->FKey);
      if (!c->FLanguage.empty()) head += " collate=" + c->FLanguage;
      Line(0, head);
      for (const auto& d : c->FColumnDefinitions) ColumnDefinition(1, *d);
      // The command itself supplies the constraint lists, so keys, foreign keys and checks follow
      // the columns.
      Constraints(1, *c);
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlAlterTableCommand*>(&cmd)) {
      std::string head = "AlterTable " + c->FTableName + " level=" + std::to_string(c->FLevel) +
                         " encryption=" + MethodText(c->FEncryptionMethod);
      if (!c->FKey.empty()) head += " password=" + Quote(c->FKey);
      if (!c->FLanguage.empty()) head += " collate=" + c->FLanguage;
      Line(0, head);
      // Each name pairs with the definition at the same index, and their shape picks the action:
      // empty name adds, null definition drops, type sqlNone renames to the definition's
      // FColumnName, and anything else modifies.
      for (size_t i = 0; i < c->FColumnNames.size(); ++i) {
        const auto& def = c->FColumnDefinitions[i];
        if (c->FColumnNames[i].empty()) {
          Line(1, "Add");
          ColumnDefinition(2, *def);
        } else if (!def) {
          Line(1, "DropColumn " + c->FColumnNames[i]);
        } else if (def->FSqlType == sqlNone) {
          Line(1, "Rename " + c->FColumnNames[i] + " TO " + def->FColumnName);
        } else {
          Line(1, "Modify " + c->FColumnNames[i]);
          ColumnDefinition(2, *def);
        }
      }
      // Dropped constraints print before those added by the same command.
      for (const auto& n : c->FDeletedConstraintNames) Line(1, "DropConstraint " + n);
      Constraints(1, *c);
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlCreateIndexCommand*>(&cmd)) {
      Line(0, std::string(c->FUnique ? "CreateUniqueIndex " : "CreateIndex ") + c->FIndexName + " ON " + c->FTableName);
      for (const auto& s : c->FSortSpecifications) Line(1, s->FColumnNameOrIdx + (s->FAsc ? " ASC" : " DESC"));
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlCreateFulltextIndexCommand*>(&cmd)) {
      std::string head = "CreateFulltextIndex " + c->FIndexName + " ON " + c->FTableName + " " + Names(c->FFieldNames) +
                         " DICTIONARY " + c->FDictionaryName;
      if (c->FCreateDictionary) head += " CREATE";
      if (c->FUpdateDictionary) head += " UPDATE";
      if (!c->FSeparators.empty()) head += " SEPARATORS " + Quote(c->FSeparators);
      Line(0, head);
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlDropCommand*>(&cmd)) {
      // An empty index name means the whole table is dropped.
      Line(0,
           c->FIndexName.empty() ? "DropTable " + c->FTableName : "DropIndex " + c->FTableName + "." + c->FIndexName);
      return;
    }
    if (auto c = dynamic_cast<const TNmbSqlUpdateIndexCommand*>(&cmd)) {
      Line(0,
           std::string(c->FIsFulltext ? "UpdateFulltextIndex " : "UpdateIndex ") + c->FTableName + "." + c->FIndexName);
      return;
    }
    Line(0, "?");
  }

 private:
  std::vector<std::pair<int, const TNmbSqlQuery*>> Pending;
  int SubqueryCount = 0;
};

}  // namespace

// Each entry point uses a fresh printer, so subquery numbers start at 1 per call.
std::string NmbSqlPrintCommand(const TNmbSqlCommand& cmd) {
  TPrinter p;
  p.Command(cmd);
  return p.Out;
}

std::string NmbSqlPrintCondition(const TNmbSearchCondition& cond) {
  TPrinter p;
  p.Cond(0, cond);
  return p.Out;
}

std::string NmbSqlPrintExpression(const TNmbExpression& expr) {
  TPrinter p;
  // Expr runs before Line so subqueries inside the expression are queued first and then printed
  // under its line.
  std::string text = p.Expr(expr);
  p.Line(0, text);
  return p.Out;
}

}  // namespace nmb
